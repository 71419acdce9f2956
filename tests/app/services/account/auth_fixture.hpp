#pragma once
// Shared set-up of the account-client tests: the stand-in's account API over TLS with two accounts, an
// AuthManager wired to it, an in-memory secret store with failure switches, and an in-memory account record.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/services/account/auth_manager.hpp"
#include "app/services/http/http_client.hpp"
#include "app/services/secrets/secret_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/account_api.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing {

inline const std::string kOwnerEmail = "owner@studio.test";
inline const std::string kOwnerKey = "key-owner";
inline const std::string kTwoFactorEmail = "twofa@studio.test";
inline const std::string kTwoFactorKey = "key-2fa";
inline const std::string kTwoFactorCode = "123456";

// Keeps the blob in memory; each switch makes one kind of call fail the way a broken keyring does.
class MemorySecretStore final : public ISecretStore {
public:
    std::optional<std::string> Load() override {
        std::lock_guard lock(m_mutex);
        if (FailLoad) throw SecurityException("keyring locked");
        return m_bytes;
    }
    void Save(std::string_view bytes) override {
        std::lock_guard lock(m_mutex);
        if (FailSave) throw SecurityException("keyring refused the item");
        m_bytes = std::string(bytes);
        ++m_saves;
    }
    void VerifyPersistence() override {
        if (FailVerify) throw SecurityException("keyring did not keep the test entry");
    }

    std::optional<std::string> Bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    void SetBytes(std::optional<std::string> bytes) {
        std::lock_guard lock(m_mutex);
        m_bytes = std::move(bytes);
    }
    int Saves() {
        std::lock_guard lock(m_mutex);
        return m_saves;
    }

    std::atomic<bool> FailLoad{false};
    std::atomic<bool> FailSave{false};
    std::atomic<bool> FailVerify{false};

private:
    std::mutex m_mutex;
    std::optional<std::string> m_bytes;
    int m_saves = 0;
};

// The account record as the application stores it, in memory.
class MemoryAccountRecord {
public:
    std::optional<AccountRecord> Load() {
        std::lock_guard lock(m_mutex);
        return m_record;
    }
    void Save(const std::optional<AccountRecord>& record) {
        std::lock_guard lock(m_mutex);
        if (FailSave) throw InvalidOperationException("database is locked");
        m_record = record;
    }

    std::atomic<bool> FailSave{false};

private:
    std::mutex m_mutex;
    std::optional<AccountRecord> m_record;
};

class AuthFixture {
public:
    AuthFixture()
        : Api(std::make_shared<standin::AccountApi>(std::vector<standin::StandInAccount>{
              {kOwnerEmail, "pw", "", kOwnerKey, ""}, {kTwoFactorEmail, "pw", kTwoFactorCode, kTwoFactorKey, ""}})),
          Server(std::vector<std::shared_ptr<standin::IHttpRoute>>{Api}),
          m_database(testkit::CopyTemplateDatabase(Folder / "data" / "app.db")) {}

    // Services against the stand-in, with the in-memory store and record (the store is handed over on opening).
    AuthManager::Services MakeServices(std::string apiBase = {}) {
        AuthManager::Services services;
        services.ApiClient =
            std::make_shared<HttpClient>(Server.ClientOptions(apiBase.empty() ? Server.Origin() + "/api/" : apiBase));
        services.UploadClient = std::make_shared<HttpClient>(Server.ClientOptions());
        services.LoadAccountRecord = [this] { return Record.Load().value_or(AccountRecord{}); };
        services.SaveAccountRecord = [this](const std::optional<AccountRecord>& record) { Record.Save(record); };
        services.OpenSecretStore = [this]() -> std::unique_ptr<ISecretStore> {
            if (FailOpen) throw SecurityException("no Secret Service on the session bus");
            return std::make_unique<StoreHandle>(Store);
        };
        services.Uploader.ConnectionString = m_database;
        services.Uploader.LockFile = Folder / "data" / "audit-upload.lock";
        services.Uploader.FirstWaitLimit = std::chrono::milliseconds(1);
        services.Uploader.CycleWait = std::chrono::minutes(10);
        return services;
    }

    // MakeServices() with the account record kept in the database at `connection`, as the application keeps it.
    AuthManager::Services MakeServicesOverDatabase(const std::string& connection) {
        auto services = MakeServices();
        services.LoadAccountRecord = [connection] { return AccountRecordStore::Load(connection); };
        services.SaveAccountRecord = [connection](const std::optional<AccountRecord>& record) {
            const WorkspacePortPreferencesStore store(connection);
            if (record) {
                store.SaveAccountRecord(*record);
            } else {
                store.ClearAccountRecord();
            }
        };
        services.Uploader.ConnectionString = connection;
        return services;
    }

    // An initialised manager over MakeServices().
    std::unique_ptr<AuthManager> MakeManager(std::string apiBase = {}) {
        auto manager = std::make_unique<AuthManager>(MakeServices(std::move(apiBase)));
        Server.Run(manager->InitializeAsync());
        return manager;
    }

    // A base address where nothing answers.
    static std::string DownBase() { return "https://127.0.0.1:1/api/"; }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return Server.Run(std::move(operation));
    }

    testkit::LogCapture Log;
    testkit::TempDir Folder;
    std::shared_ptr<standin::AccountApi> Api;
    HttpsStandIn Server;
    std::shared_ptr<MemorySecretStore> Store = std::make_shared<MemorySecretStore>();
    MemoryAccountRecord Record;
    std::atomic<bool> FailOpen{false};

private:
    std::string m_database;  // of the audit rows

    // Hands the shared in-memory store to a manager, which owns its handle.
    class StoreHandle final : public ISecretStore {
    public:
        explicit StoreHandle(std::shared_ptr<MemorySecretStore> store) : m_store(std::move(store)) {}
        std::optional<std::string> Load() override { return m_store->Load(); }
        void Save(std::string_view bytes) override { m_store->Save(bytes); }
        void VerifyPersistence() override { m_store->VerifyPersistence(); }

    private:
        std::shared_ptr<MemorySecretStore> m_store;
    };
};

}  // namespace brevantix::testing

#pragma once
// The client of the account API: sign-in (with a two-factor code), signaling tokens, sign-out, e-mail invites and
// the refresh of the stored account record. It keeps the API key and the machine identifier in the secrets blob
// of the desktop secret store, and runs the audit uploader with the same key.
//
// No call surfaces a network, server or parse failure as an exception: each returns a reply whose error text
// the caller shows. Only the caller's own cancellation of GenerateTokenAsync throws.
//
// Thread-safety: every member may be called concurrently from any thread. The synchronous secrets members block
// (D-Bus, a lock file shared with other processes); the asynchronous ones run them on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/machines/token_service_machine.hpp"
#include "app/services/account/audit_uploader.hpp"
#include "app/services/secrets_blob.hpp"
#include "app/utils/account_records.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class HttpClient;
class ISecretStore;

// The timeouts and limits of the account API's HTTP clients.
inline constexpr std::chrono::seconds kAccountApiTimeout{60};

class AuthManager {
public:
    using ApiKeySource = std::function<std::optional<std::string>()>;
    // The stored account record (an empty record when none is stored).
    using AccountRecordLoader = std::function<AccountRecord()>;
    // Stores the account record (none deletes it) together with the workspace port default.
    using AccountRecordSaver = std::function<void(const std::optional<AccountRecord>&)>;
    // Opens the secret store; throws when there is none.
    using SecretStoreOpener = std::function<std::unique_ptr<ISecretStore>()>;

    // What the application wires in; tests replace parts of it.
    struct Services {
        std::shared_ptr<HttpClient> ApiClient;     // base address: the account API
        std::shared_ptr<HttpClient> UploadClient;  // presigned uploads
        ApiKeySource ApiKey;                       // used instead of the secret store when set
        AccountRecordLoader LoadAccountRecord;
        AccountRecordSaver SaveAccountRecord;
        SecretStoreOpener OpenSecretStore;
        AuditUploaderOptions Uploader;
    };

    // The application's client: the account API of ServiceEndpoints with a 60 s time-out, the stored account
    // record, the desktop secret store, and the application's database for the audit rows.
    AuthManager();
    // A client with the given HTTP client, API-key source (none: the secret store's key) and record loader;
    // everything else as in the application.
    AuthManager(std::shared_ptr<HttpClient> apiClient, ApiKeySource apiKey, AccountRecordLoader loader);
    explicit AuthManager(Services services);
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    // The application's services, for the constructors and for tests to start from.
    static Services DefaultServices();

    // Opens the secret store and checks that it keeps what is written. Called once, before anything else.
    boost::asio::awaitable<void> InitializeAsync();

    boost::asio::awaitable<LoginResponse> LoginAsync(std::string email, std::string password,
                                                     std::optional<std::string> otpCode);
    boost::asio::awaitable<TokenResponse> GenerateTokenAsync(CancellationToken cancellationToken = {});
    boost::asio::awaitable<void> LogoutAsync();
    boost::asio::awaitable<SendInviteResponse> SendInviteEmailAsync(std::string email, std::string code,
                                                                    std::int32_t minutes);
    // Asks the API for the account's current record ("GET account"). True when it was stored.
    boost::asio::awaitable<bool> RefreshAccountRecordAsync(CancellationToken cancellationToken = {});

    // Blocking.
    std::optional<std::string> GetApiKey();
    std::string GetOrCreateMachineId();
    SecretsBlob ReadBlob();
    void WriteBlob(std::optional<std::string> apiKey, std::optional<std::string> machineId);
    void SaveApiKey(const std::string& key);
    void ClearApiKey();

    // The audit uploader (see AuditUploader).
    boost::asio::awaitable<void> ProcessPendingUploadsAsync(CancellationToken cancellationToken);
    boost::asio::awaitable<UploadResult> UploadAuditEnvelopeAsync(PendingAuditLog row);
    boost::asio::awaitable<UploadResult> UploadAuditManifestAsync(PendingAuditLog row);
    // True when the stored account record's workspace has audit logging on. Blocking.
    bool ReadAuditUploadEnabled();

private:
    enum class BlobRead { Found, Empty, Failed };

    void FireTokenService(TokenServiceTrigger trigger);
    TokenResponse TokenServiceUnavailable(std::string message);
    // Reads the blob; Failed when the store could not be read (the blob is then empty).
    BlobRead TryReadBlob(SecretsBlob& blob);
    // Writes the blob; false (logged) when it was not stored.
    bool TryWriteBlob(std::optional<std::string> apiKey, std::optional<std::string> machineId);
    ISecretStore* Store();
    const std::string& MemoryMachineId();

    Services m_services;
    AuditUploader m_uploader;
    std::mutex m_tokenMutex;  // serialises the token-service machine
    TokenServiceMachine m_tokenService;
    std::mutex m_storeMutex;  // guards m_store and m_memoryMachineId
    // Held while the key and the record change together (sign-in, refresh, sign-out), so that a refresh never
    // stores a record after a sign-in or sign-out that ran in between.
    std::mutex m_accountMutex;
    std::unique_ptr<ISecretStore> m_store;
    std::string m_memoryMachineId;
};

}  // namespace brevantix

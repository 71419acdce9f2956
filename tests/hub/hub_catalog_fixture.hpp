#pragma once
// Set-up shared by the catalog tests: a real project repository over a migrated temporary database, real folder
// trees, storage behind a seam that can hold or fail reads, a manual clock for the reuse and retry windows, and
// helpers that list pages of a catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "tests/hub/hub_acl_fixture.hpp"
#include "tests/hub/hub_repository_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_test {

using namespace std::chrono_literals;

// The real disk, except that reads of paths ending in a held suffix wait until released (then fail when told
// to), and every read is counted per path.
class SeamStorage final : public IHubStorageFileSystem {
public:
    std::optional<HubStorageEntry> ReadPath(const std::string& path) override {
        Enter(path);
        return HubStorageDisk::Read(path);
    }
    std::vector<HubStorageEntry> ListDirectory(const std::string& path) override {
        Enter(path);
        return HubStorageDisk::List(path);
    }

    void Hold(std::string suffix, bool failAfterwards = false) {
        std::lock_guard lock(m_mutex);
        m_held = std::move(suffix);
        m_fail = failAfterwards;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_held.reset();
        m_changed.notify_all();
    }
    // Whether `count` reads are held at once (within 30 s).
    bool WaitUntilHeld(int count = 1) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_waiting >= count; });
    }
    int Reads(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_reads[path];
    }

private:
    void Enter(const std::string& path) {
        std::unique_lock lock(m_mutex);
        ++m_reads[path];
        if (!m_held || !path.ends_with(*m_held)) return;
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        --m_waiting;
        if (m_fail) throw IOException("The device is not ready.", EIO);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_held;
    bool m_fail = false;
    int m_waiting = 0;
    std::map<std::string, int> m_reads;
};

// Records StorageReady.
class ReadyRecorder {
public:
    void Attach(HubFileCatalogService& catalog) {
        catalog.StorageReady.Add([this](const HubStorageReadyEvent& ready) {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(ready.Revision, ready.ParentToken);
            m_changed.notify_all();
        });
    }
    // The events of one folder (none: of the stored nodes).
    std::size_t CountFor(const std::optional<std::string>& parent) {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_events.begin(), m_events.end(), [&](const auto& event) { return event.second == parent; }));
    }
    bool WaitForFolder(const std::optional<std::string>& parent) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] {
            return std::any_of(m_events.begin(), m_events.end(), [&](const auto& event) { return event.second == parent; });
        });
    }
    std::vector<std::pair<std::int32_t, std::optional<std::string>>> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::int32_t, std::optional<std::string>>> m_events;
};

class HubCatalogTest : public HubRepositoryTest {
protected:
    HubCatalogTest() {
        m_projectId = Create("Catalog").ProjectId;
        HubMember member(m_projectId, "member@example.com", std::nullopt, At(0));
        member.MemberId = Guid::NewGuid();
        m_memberId = Run(m_members.UpsertAsync(member)).MemberId;
    }
    ~HubCatalogTest() override {
        m_storage->Release();
        for (const auto& catalog : m_catalogs) catalog->Dispose();
    }

    // The manual clock drives the reuse and retry windows. A listing waits for running reads as long as a read may
    // take, so that a loaded machine does not turn a quick read into an answer without it; tests of what a listing
    // answers meanwhile pass the real wait, `kLoadingWait`.
    static constexpr std::chrono::milliseconds kLoadingWait{150};
    static HubStorageOptions Options(std::chrono::milliseconds readTimeout = 30s) {
        HubStorageOptions options;
        options.ReadTimeout = readTimeout;
        options.RetryInterval = std::chrono::minutes(1);
        return options;
    }

    std::shared_ptr<HubFileCatalogService> NewCatalog(HubStorageOptions options = Options(),
                                                      std::chrono::milliseconds pendingReadWait = 30s) {
        auto catalog = HubFileCatalogService::Create(m_projects, m_projectId, m_memberId, m_pool.GetExecutor(),
                                                     &m_reader, options, m_clock, pendingReadWait);
        m_catalogs.push_back(catalog);
        return catalog;
    }

    HubVirtualNode Node(int id, std::optional<int> parent, HubNodeKind kind, std::string name,
                        std::optional<std::string> source = std::nullopt, std::int64_t sortOrder = 0,
                        std::string placedAt = "") const {
        HubVirtualNode node(Id(id), m_projectId, parent ? std::optional(Id(*parent)) : std::nullopt, kind,
                            std::move(name), std::move(source), sortOrder, HubUploadPolicy::Disabled, std::nullopt,
                            std::nullopt);
        node.ParentRelativePath = std::move(placedAt);
        return node;
    }

    // Saves the project with these nodes and rules; returns the saved snapshot.
    HubProjectSnapshot SaveProject(HubAccessMode mode, std::vector<HubVirtualNode> nodes,
                                   const std::vector<RuleInput>& rules = {}) {
        HubProjectSnapshot snapshot = Load(m_projectId);
        snapshot.Project.AccessMode = mode;
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::move(nodes));
        snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>();
        for (const RuleInput& input : rules) {
            HubAclRule rule = MakeRule(input);
            rule.ProjectId = m_projectId;
            snapshot.AclRules->push_back(rule);
        }
        return Save(snapshot);
    }

    std::string Folder(const std::string& relative) const { return (m_dir / relative).string(); }
    void Files(const std::string& folder, int count, const std::string& prefix = "f") const {
        std::filesystem::create_directories(m_dir / folder);
        for (int i = 0; i < count; ++i) {
            testkit::WriteFile(m_dir / folder / (prefix + std::to_string(1000 + i) + ".txt"), "x");
        }
    }

    HubFileListRequest Request(std::optional<std::string> parent = std::nullopt,
                               std::optional<std::string> continuation = std::nullopt,
                               HubFileSortOptions sort = {}, bool force = false) const {
        HubFileListRequest request;
        request.RequestId = Guid::NewGuid();
        request.ParentToken = std::move(parent);
        request.ContinuationToken = std::move(continuation);
        request.SortBy = sort.Key;
        request.SortDirection = sort.Direction;
        request.ForceRefresh = force;
        return request;
    }

    HubFileCatalogResult List(HubFileCatalogService& catalog, const HubFileListRequest& request) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), catalog.ListAsync(request));
    }

    // The page, failing the test on an error.
    HubFileListResponse Page(HubFileCatalogService& catalog, const HubFileListRequest& request) {
        const HubFileCatalogResult result = List(catalog, request);
        if (result.Error) {
            ADD_FAILURE() << "listing failed: " << result.Error->Code.value_or("") << " "
                          << result.Error->DisplayMessage.value_or("");
            return {};
        }
        return *result.Response;
    }

    // The answer once the folder's read has finished: a "folder_loading" answer is asked again (each answer
    // has waited for the read first).
    HubFileCatalogResult ListSettled(HubFileCatalogService& catalog, const HubFileListRequest& request) {
        for (int attempt = 0; attempt < 400; ++attempt) {
            HubFileCatalogResult result = List(catalog, request);
            if (!result.Error || result.Error->Code != "folder_loading") return result;
        }
        ADD_FAILURE() << "the folder kept loading";
        return {};
    }
    HubFileListResponse PageWhenReady(HubFileCatalogService& catalog, const HubFileListRequest& request) {
        const HubFileCatalogResult result = ListSettled(catalog, request);
        if (!result.Response) {
            ADD_FAILURE() << "listing failed: " << (result.Error ? result.Error->Code.value_or("") : "");
            return {};
        }
        return *result.Response;
    }

    static std::vector<std::string> Names(const HubFileListResponse& response) {
        std::vector<std::string> names;
        if (response.Entries) {
            for (const HubFileEntry& entry : *response.Entries) names.push_back(entry.Name.value_or(""));
        }
        return names;
    }
    static std::optional<HubFileEntry> Entry(const HubFileListResponse& response, const std::string& name) {
        if (response.Entries) {
            for (const HubFileEntry& entry : *response.Entries) {
                if (entry.Name == name) return entry;
            }
        }
        return std::nullopt;
    }
    static std::string TokenOf(const HubFileListResponse& response, const std::string& name) {
        const auto entry = Entry(response, name);
        if (!entry) throw std::runtime_error("no entry named " + name);
        return entry->NodeToken.value_or("");
    }

    // The token that listings give the item at the display path ("/"-joined names from the project root), each
    // folder on the way listed to its last page. A folder that lacks the name is listed again, since a stored
    // node whose read outlasted a listing's wait is left out of it (each listing waits for the read first).
    std::string TokenAt(HubFileCatalogService& catalog, const std::string& displayPath) {
        std::optional<std::string> parent;
        std::size_t start = 0;
        for (;;) {
            const auto slash = displayPath.find('/', start);
            const std::string name = displayPath.substr(start, slash == std::string::npos ? slash : slash - start);
            std::optional<std::string> token;
            for (int attempt = 0; attempt < 400 && !token; ++attempt) {
                std::optional<std::string> continuation;
                do {
                    const HubFileListResponse page = PageWhenReady(catalog, Request(parent, continuation));
                    if (const auto entry = Entry(page, name)) token = entry->NodeToken;
                    continuation = page.ContinuationToken;
                } while (continuation && !token);
            }
            if (!token) throw std::runtime_error("no listed entry " + displayPath);
            if (slash == std::string::npos) return *token;
            parent = token;
            start = slash + 1;
        }
    }

    // Fires the retry loop's next tick, once the loop is waiting for it.
    bool FireRetryTick() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_clock->AdvanceToNext()) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Declared so that the reader outlives the worker threads that finish its reads.
    testkit::TempDir m_dir;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<SeamStorage> m_storage = std::make_shared<SeamStorage>();
    HubStorageReader m_reader{m_storage};
    WorkerPool m_pool{3};
    Guid m_projectId;
    Guid m_memberId;
    std::vector<std::shared_ptr<HubFileCatalogService>> m_catalogs;
};

}  // namespace brevantix::hub_test

#pragma once
// A scripted catalog listing for the remote tree tests: folders of entries served a page at a time (tokens the
// tests choose), every request recorded, requests optionally held until released, and an override that answers
// or fails a request by hand. ListAsync may run on any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"
#include "engine/hub/hub_catalog_listing.hpp"
#include "engine/hub/hub_file_catalog_result.hpp"

namespace brevantix::hub_tree_test {

inline HubFileEntry FileEntry(const std::string& name, std::int64_t size = 1, std::string token = {}) {
    HubFileEntry entry;
    entry.NodeToken = token.empty() ? "t:" + name : token;
    entry.Name = name;
    entry.Kind = HubFileEntryKind::File;
    entry.Size = size;
    entry.CanDownload = true;
    return entry;
}

inline HubFileEntry FolderEntry(const std::string& name, bool hasChildren = true, std::string token = {}) {
    HubFileEntry entry;
    entry.NodeToken = token.empty() ? "t:" + name : token;
    entry.Name = name;
    entry.Kind = HubFileEntryKind::Folder;
    entry.HasChildren = hasChildren;
    entry.CanDownload = true;
    return entry;
}

inline std::vector<HubFileEntry> Files(const std::string& prefix, int count) {
    std::vector<HubFileEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back(FileEntry(prefix + std::to_string(1000 + i)));
    return entries;
}

class ScriptedCatalog final : public IHubCatalogListing {
public:
    struct Request {
        std::optional<std::string> Parent;
        std::optional<std::string> Continuation;
        bool Force = false;
        HubFileSortOptions Sort;
        std::chrono::steady_clock::duration Timeout{};
    };
    // Answers a request by hand (or throws); none: the folders answer.
    using Override = std::function<std::optional<HubFileListResponse>(const Request&)>;

    ScriptedCatalog() : IHubCatalogListing(m_invalidated, m_folderInvalidated) {}

    boost::asio::awaitable<HubFileListResponse> ListAsync(std::optional<std::string> parentToken,
                                                          std::optional<std::string> continuationToken,
                                                          bool forceRefresh, std::chrono::steady_clock::duration timeout,
                                                          CancellationToken token, HubFileSortOptions sort) override {
        const Request request{std::move(parentToken), std::move(continuationToken), forceRefresh, sort, timeout};
        std::optional<Task<void>> gate;
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            if (m_hold) {
                m_gates.emplace_back("scripted catalog gate");
                gate = m_gates.back().GetTask();
            }
        }
        if (gate) co_await gate->WaitAsync(token);
        token.ThrowIfCancellationRequested();
        co_return Answer(request);
    }

    void SetFolder(const std::string& token, std::vector<HubFileEntry> entries) {
        std::lock_guard lock(m_mutex);
        m_folders[token] = std::move(entries);
    }
    void SetOverride(Override override) {
        std::lock_guard lock(m_mutex);
        m_override = std::move(override);
    }
    // What the pages say of the project's upload folders (true unless set).
    void SetHasUploadFolders(bool value) {
        std::lock_guard lock(m_mutex);
        m_hasUploadFolders = value;
    }
    void SetSupportsSorting(bool value) {
        std::lock_guard lock(m_mutex);
        m_supportsSorting = value;
    }
    void SetPageSize(std::size_t value) {
        std::lock_guard lock(m_mutex);
        m_pageSize = value;
    }

    // Held requests wait until released.
    void Hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    std::size_t Waiting() {
        std::lock_guard lock(m_mutex);
        return m_gates.size();
    }
    // Lets the held requests go and stops holding.
    void Release() {
        std::vector<TaskCompletionSource<void>> gates;
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
            gates.swap(m_gates);
        }
        for (auto& gate : gates) gate.TrySetResult();
    }

    std::vector<Request> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t RequestCount() {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    void ClearRequests() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

    void RaiseInvalidated(std::int32_t revision) { m_invalidated.Raise(revision); }
    void RaiseFolderInvalidated(const std::string& token) { m_folderInvalidated.Raise(token); }

private:
    HubFileListResponse Answer(const Request& request) {
        std::lock_guard lock(m_mutex);
        if (m_override) {
            if (auto answer = m_override(request)) return *answer;
        }
        const std::string folder = request.Parent.value_or("");
        const auto found = m_folders.find(folder);
        if (found == m_folders.end()) {
            throw HubFileCatalogException("folder_not_found", false, "The folder is gone.");
        }
        std::size_t offset = 0;
        if (request.Continuation) {
            // Only this catalog reads its own tokens: "<folder>#<offset>".
            offset = std::stoul(request.Continuation->substr(request.Continuation->rfind('#') + 1));
        }
        HubFileListResponse response;
        response.Revision = m_revision;
        response.SupportsSorting = m_supportsSorting;
        response.HasUploadFolders = m_hasUploadFolders;
        response.ParentToken = request.Parent;
        auto entries = std::make_shared<std::vector<HubFileEntry>>();
        const auto& all = found->second;
        for (std::size_t i = offset; i < all.size() && i < offset + m_pageSize; ++i) entries->push_back(all[i]);
        if (offset + m_pageSize < all.size()) response.ContinuationToken = folder + "#" + std::to_string(offset + m_pageSize);
        response.Entries = std::move(entries);
        return response;
    }

    Event<std::int32_t> m_invalidated;
    Event<std::string> m_folderInvalidated;
    std::mutex m_mutex;
    std::map<std::string, std::vector<HubFileEntry>> m_folders;
    Override m_override;
    bool m_supportsSorting = false;
    std::size_t m_pageSize = 250;
    std::int32_t m_revision = 7;
    bool m_hold = false;
    bool m_hasUploadFolders = true;
    std::vector<TaskCompletionSource<void>> m_gates;
    std::vector<Request> m_requests;
};

}  // namespace brevantix::hub_tree_test

#pragma once
// IHubCatalogListing: what a member's browser uses of a catalog connection. HubFileCatalogClient is the real one;
// tests script it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/hub/hub_file_list_records.hpp"

namespace brevantix {

// Thread-safety: ListAsync may run on any thread with any number of calls outstanding; the events may be raised on
// any thread.
class IHubCatalogListing {
public:
    IHubCatalogListing(const IHubCatalogListing&) = delete;
    IHubCatalogListing& operator=(const IHubCatalogListing&) = delete;
    virtual ~IHubCatalogListing() = default;

    // One page of the folder named by `parentToken` (the project root when none), continuing after
    // `continuationToken` when given; `timeout` bounds the whole call. Fails with HubFileCatalogException.
    virtual boost::asio::awaitable<HubFileListResponse> ListAsync(std::optional<std::string> parentToken,
                                                                  std::optional<std::string> continuationToken,
                                                                  bool forceRefresh,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  CancellationToken token, HubFileSortOptions sort) = 0;

    // The project changed: the new revision.
    Event<std::int32_t>& Invalidated;
    // One folder's listing changed: that folder's token.
    Event<std::string>& FolderInvalidated;

protected:
    // The events live where the implementation keeps them (they may outlive it).
    IHubCatalogListing(Event<std::int32_t>& invalidated, Event<std::string>& folderInvalidated)
        : Invalidated(invalidated), FolderInvalidated(folderInvalidated) {}
};

}  // namespace brevantix

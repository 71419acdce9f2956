#pragma once
// HubFileCatalogClient: the member's side of hub browsing on one peer session with the owner. It sends
// "HUB_FS_LIST_REQUEST:" messages, matches "HUB_FS_LIST_RESPONSE:" and "HUB_FS_ERROR:" replies to the waiting
// callers by request id, and turns "HUB_FS_INVALIDATED:" notices into two events.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/event.hpp"
#include "engine/hub/hub_catalog_listing.hpp"
#include "engine/hub/hub_file_catalog_result.hpp"
#include "engine/hub/hub_file_list_records.hpp"

namespace brevantix {

class QuicPeer;

// Replies complete their callers through the callers' own executors, never on the peer's control reader. A
// caller fails with HubFileCatalogException: the owner's error as sent, "timeout" when its deadline passes or
// the client is disposed, "connection_lost" when the peer cannot take the message (an I/O or invalid-operation
// failure, or a session that has ended). The caller's own cancellation stays a cancellation.
// Thread-safety: ListAsync may run on any thread with any number of calls outstanding; the events are raised
// on the peer's control reader, one message at a time. Dispose may be called from any thread, more than once.
class HubFileCatalogClient final : public IHubCatalogListing {
public:
    // Sets the hub-control capability bit of the peer (never cleared again) and listens to its hub messages.
    // The client uses the peer but never disposes it.
    explicit HubFileCatalogClient(std::shared_ptr<QuicPeer> peer);
    HubFileCatalogClient(const HubFileCatalogClient&) = delete;
    HubFileCatalogClient& operator=(const HubFileCatalogClient&) = delete;
    ~HubFileCatalogClient() override;

    // One page of the folder named by `parentToken` (the project root when none), continuing after
    // `continuationToken` when given; `timeout` bounds the whole call.
    boost::asio::awaitable<HubFileListResponse> ListAsync(std::optional<std::string> parentToken,
                                                          std::optional<std::string> continuationToken,
                                                          bool forceRefresh, std::chrono::steady_clock::duration timeout,
                                                          CancellationToken token, HubFileSortOptions sort) override;

    // Runs `send` and waits for `response`, both under one deadline, mapping failures as described above.
    static boost::asio::awaitable<HubFileListResponse> SendAndReceiveAsync(std::function<Task<void>()> send,
                                                                           Task<HubFileListResponse> response,
                                                                           std::chrono::steady_clock::duration timeout,
                                                                           CancellationToken token);

    // The revision of the last response or invalidation read; 0 at first.
    std::int32_t LastKnownRevision() const;

    // Stops listening to the peer and cancels every waiting call. The capability bit stays set.
    void Dispose() noexcept;

private:
    struct Shared;
    HubFileCatalogClient(std::shared_ptr<QuicPeer> peer, std::shared_ptr<Shared> shared);

    const std::shared_ptr<Shared> m_shared;
    const std::shared_ptr<QuicPeer> m_peer;
    std::uint64_t m_handlerId = 0;  // the peer's hub-message handler, removed by Dispose
};

}  // namespace brevantix

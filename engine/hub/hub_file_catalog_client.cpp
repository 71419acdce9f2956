/*
 * Carries one list call from request to reply over a peer session. ListAsync registers a
 * completion under a new request id, SendAndReceiveAsync sends the message and waits, and
 * Shared::Handle, run by the peer's message event, finds the completion by id and finishes it.
 * Both sides meet only in Shared, which the peer's handler and each running call hold by shared
 * pointer, so it can outlive the client. Dispose marks Shared as detached before it cancels the
 * waiting calls, so no call can register afterwards and be left waiting.
 */
#include "engine/hub/hub_file_catalog_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/task_fault_observer.hpp"

namespace brevantix {
namespace {

constexpr std::int32_t kHubControlCapability = 1;

// Also what a caller gets when Dispose cancels its wait: the caller's own token is not canceled
// then, so SendAndReceiveAsync treats it like a passed deadline.
HubFileCatalogException TimeoutError() {
    return HubFileCatalogException("timeout", true, "The Hub did not respond in time. Please retry.");
}

HubFileCatalogException ConnectionLostError() {
    return HubFileCatalogException("connection_lost", true, "The Hub connection was interrupted. Please retry.");
}

}  // namespace

// What the peer's message handler reaches: it outlives the client for as long as the peer keeps the handler.
struct HubFileCatalogClient::Shared {
    // Guards Detached and Pending; Revision is atomic and is read without it.
    std::mutex Mutex;
    bool Detached = false;
    std::unordered_map<Guid, TaskCompletionSource<HubFileListResponse>> Pending;
    std::atomic<std::int32_t> Revision{0};
    Event<std::int32_t> Invalidated;
    Event<std::string> FolderInvalidated;

    // Finding and removing under one lock gives the completion to a single taker: a response, an
    // error or ListAsync's cleanup. The caller completes it after the lock is released.
    std::optional<TaskCompletionSource<HubFileListResponse>> Take(const Guid& requestId) {
        std::lock_guard lock(Mutex);
        const auto found = Pending.find(requestId);
        if (found == Pending.end()) return std::nullopt;
        auto completion = std::move(found->second);
        Pending.erase(found);
        return completion;
    }

    void Handle(const std::string& text) {
        {
            std::lock_guard lock(Mutex);
            // The lock ends before the message is read, so an event subscriber may start another
            // ListAsync, which takes the same mutex.
            if (Detached) return;
        }
        try {
            if (text.starts_with(HubControlPrefix<HubFileListResponse>())) {
                auto response = ReadHubControlMessage<HubFileListResponse>(text);
                if (!response) return;
                // Stored before the caller is completed, and even when nobody waits for this id
                // any more, so a late reply still moves the known revision.
                Revision.store(response->Revision);
                if (auto completion = Take(response->RequestId)) completion->TrySetResult(std::move(*response));
            } else if (text.starts_with(HubControlPrefix<HubFileError>())) {
                auto error = ReadHubControlMessage<HubFileError>(text);
                if (!error) return;
                if (auto completion = Take(error->RequestId)) {
                    completion->TrySetException(std::make_exception_ptr(HubFileCatalogException(
                        error->Code.value_or(std::string()), error->Retryable,
                        error->DisplayMessage.value_or(std::string()))));
                }
            } else if (text.starts_with(HubControlPrefix<HubFileInvalidated>())) {
                auto notice = ReadHubControlMessage<HubFileInvalidated>(text);
                if (!notice) return;
                Revision.store(notice->Revision);
                // A notice that names a folder raises only the folder event; one without a token
                // raises only the general event. The revision is recorded in both cases.
                if (notice->ParentToken) {
                    FolderInvalidated.Raise(*notice->ParentToken);
                } else {
                    Invalidated.Raise(notice->Revision);
                }
            }
        } catch (const InvalidDataException&) {
            // An unreadable document (malformed, or a required member missing) is ignored.
        }
    }
};

HubFileCatalogClient::HubFileCatalogClient(std::shared_ptr<QuicPeer> peer)
    : HubFileCatalogClient(std::move(peer), std::make_shared<Shared>()) {}

// Shared is created before this constructor runs because the base class is initialized ahead of
// the members and needs references to the two events inside it.
HubFileCatalogClient::HubFileCatalogClient(std::shared_ptr<QuicPeer> peer, std::shared_ptr<Shared> shared)
    : IHubCatalogListing(shared->Invalidated, shared->FolderInvalidated),
      m_shared(std::move(shared)),
      m_peer(std::move(peer)) {
    if (!m_peer) throw ArgumentException("A catalog client needs a peer.", "peer");
    m_peer->AddHubCapabilities(kHubControlCapability);
    // The handler captures Shared and not the client, so a message that arrives during destruction
    // does not reach a dead object.
    m_handlerId =
        m_peer->OnHubControlMessage.Add([shared = m_shared](const std::string& text) { shared->Handle(text); });
}

HubFileCatalogClient::~HubFileCatalogClient() { Dispose(); }

std::int32_t HubFileCatalogClient::LastKnownRevision() const { return m_shared->Revision.load(); }

void HubFileCatalogClient::Dispose() noexcept {
    // Completions are moved out and canceled after the lock is released, since a resumed ListAsync
    // calls Take, which locks the same mutex. A second Dispose finds nothing left to cancel.
    std::vector<TaskCompletionSource<HubFileListResponse>> pending;
    {
        std::lock_guard lock(m_shared->Mutex);
        m_shared->Detached = true;
        for (auto& [id, completion] : m_shared->Pending) pending.push_back(std::move(completion));
        m_shared->Pending.clear();
    }
    for (auto& completion : pending) completion.TrySetCanceled();
    // A message being handled right now still sees the detached state and is dropped.
    try {
        m_peer->OnHubControlMessage.Remove(m_handlerId);
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the detached handler stays inert
    }
}

boost::asio::awaitable<HubFileListResponse> HubFileCatalogClient::ListAsync(
    std::optional<std::string> parentToken, std::optional<std::string> continuationToken, bool forceRefresh,
    std::chrono::steady_clock::duration timeout, CancellationToken token, HubFileSortOptions sort) {
    HubFileListRequest request;
    request.SortBy = sort.Key;
    request.SortDirection = sort.Direction;
    request.RequestId = Guid::NewGuid();
    request.ParentToken = std::move(parentToken);
    request.ContinuationToken = std::move(continuationToken);
    request.KnownRevision = m_shared->Revision.load();
    request.ForceRefresh = forceRefresh;

    TaskCompletionSource<HubFileListResponse> completion("hub list response");
    {
        std::lock_guard lock(m_shared->Mutex);
        if (m_shared->Detached) {
            // Nobody would complete an entry added after Dispose. With the response already
            // canceled, the wait ends as soon as the message is sent.
            completion.TrySetCanceled();
        } else {
            m_shared->Pending.insert_or_assign(request.RequestId, completion);
        }
    }
    // Named locals rather than temporaries in the awaited expression: their lifetime there is fragile.
    const std::shared_ptr<Shared> shared = m_shared;  // the frame may outlive the client
    const Guid requestId = request.RequestId;
    std::function<Task<void>()> send = [peer = m_peer, message = FormatHubControlMessage(request)] {
        return peer->SendHubControlMessageAsync(message);
    };
    Task<HubFileListResponse> response = completion.GetTask();
    std::exception_ptr failure;
    HubFileListResponse result;
    try {
        result = co_await SendAndReceiveAsync(std::move(send), std::move(response), timeout, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike. Without it, a call that timed out or was canceled
    // would leave its entry in Pending until Dispose.
    shared->Take(requestId);
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

boost::asio::awaitable<HubFileListResponse> HubFileCatalogClient::SendAndReceiveAsync(
    std::function<Task<void>()> send, Task<HubFileListResponse> response, std::chrono::steady_clock::duration timeout,
    CancellationToken token) {
    const auto executor = co_await boost::asio::this_coro::executor;
    TaskFaultObserver::Observe(executor, response);
    CancellationSource deadline = CancellationSource::CreateLinked(token);
    // One deadline covers both waits: with a timeout of 10 s, a send that takes 4 s leaves 6 s for
    // the reply.
    deadline.CancelAfter(timeout, executor);
    token.ThrowIfCancellationRequested();

    enum class Failure { None, Timeout, ConnectionLost };
    Failure failure = Failure::None;
    Task<void> sent;
    try {
        sent = send();
        TaskFaultObserver::Observe(executor, sent);
        co_await sent.WaitAsync(deadline.Token());
        co_return co_await response.WaitAsync(deadline.Token());
    } catch (const OperationCanceledException&) {
        // The deadline is linked to the caller's token, so both look canceled here; the caller's
        // token is tested first to keep its cancellation a cancellation.
        token.ThrowIfCancellationRequested();
        // A peer that refused the message because its session has ended has lost the connection; otherwise the
        // deadline or Dispose ended the wait.
        failure = sent.IsCanceled() && !deadline.IsCancellationRequested() ? Failure::ConnectionLost : Failure::Timeout;
    } catch (const IOException&) {
        failure = Failure::ConnectionLost;
    } catch (const InvalidOperationException&) {
        // An owner's HubFileCatalogException matches none of these handlers and reaches the caller
        // as it was sent.
        failure = Failure::ConnectionLost;
    }
    if (failure == Failure::ConnectionLost) throw ConnectionLostError();
    throw TimeoutError();
}

}  // namespace brevantix

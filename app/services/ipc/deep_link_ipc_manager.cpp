/*
 * Claims one of a row of local socket paths for a running instance and lets a second instance ping
 * it or pass it a link. StartServer tries the slots in order, and a successful bind is the claim;
 * a listen loop on a strand then reads one request per connection, answers it and closes. The
 * client calls walk the same slots under one overall deadline and treat an unreachable or silent
 * slot as a reason to try the next. The manager and the loop share ownership of the Impl, so the
 * loop can finish after the manager is gone. Its mutex guards the claim and the handler.
 */
#include "app/services/ipc/deep_link_ipc_manager.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "app/services/ipc/ipc_frame.hpp"
#include "app/services/ipc/user_runtime_folder.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

// These limits nest: each step has its own, and the overall one cuts the walk short. If every slot
// used up its connect and pong limits, 20 x (50 + 200) ms would be 5 s, so the 3 s limit ends such
// a walk at about slot 12.
constexpr auto kConnectLimit = 50ms;
constexpr auto kPongLimit = 200ms;
constexpr auto kHandOffLimit = 2s;
constexpr auto kOverallLimit = 3s;
constexpr auto kStaleProbeLimit = 50ms;
// A client that connects and sends nothing must not hold the one-at-a-time server for ever; every honest client
// gives up after 3 s.
constexpr auto kServerReadLimit = 5s;

bool IsOwnPeer(LocalSocket& socket) { return UserRuntimeFolder::IsOwnPeer(socket.native_handle()); }

// A source cancelled after `limit` or with `outer`.
CancellationSource Limit(const CancellationToken& outer, std::chrono::steady_clock::duration limit,
                         const asio::any_io_executor& executor) {
    auto source = CancellationSource::CreateLinked(outer);
    source.CancelAfter(limit, executor);
    return source;
}

// Connects to `path` within the connect limit and checks that the listener runs as this user.
asio::awaitable<void> ConnectAsync(LocalSocket& socket, const std::string& path, const CancellationToken& overall) {
    const auto executor = co_await asio::this_coro::executor;
    // This limit covers the connect alone; later writes and reads run under the limits their
    // callers pass.
    const auto limit = Limit(overall, kConnectLimit, executor);
    // The deferred token hands over the connect without starting it, so that RunCancellableAsync
    // can tie it to the token.
    co_await RunCancellableAsync(socket.async_connect(Protocol::endpoint(path), asio::deferred), limit.Token());
    // The check must come before the first write, or the link would already have reached another
    // user's process. The exception counts as a slot failure, so the walk goes on.
    if (!IsOwnPeer(socket)) {
        spdlog::warn("[IPC] The listener at {} belongs to another user; it was not contacted.", path);
        throw UnauthorizedAccessException("The pipe's listener belongs to another user.");
    }
}

// Errors that only move a client on to the next slot.
bool IsSlotFailure(const std::exception& e) {
    // Both client walks and ServeAsync use this list to tell the ordinary end of a conversation
    // from an unexpected error. A type left out here gets logged by the server and makes
    // HasExistingInstanceAsync throw.
    return dynamic_cast<const IOException*>(&e) || dynamic_cast<const OperationCanceledException*>(&e) ||
           dynamic_cast<const UnauthorizedAccessException*>(&e) ||
           dynamic_cast<const boost::system::system_error*>(&e);
}

// One hand-off attempt: true when the slot accepted the link.
asio::awaitable<bool> TryHandOffAsync(int slot, const std::string& path, const std::string& link,
                                      const CancellationToken& overall) {
    const auto executor = co_await asio::this_coro::executor;
    LocalSocket socket(executor);
    // Declared outside the try so that the handler below can see how far the attempt came: it is
    // empty until the link has been written.
    std::optional<CancellationSource> read;
    try {
        co_await ConnectAsync(socket, path, overall);
        co_await IpcFrame::WriteAsync(socket, DeepLinkIpcManager::HandLinkPrefix + link, overall);
        IpcFrameReader reader(socket);
        read = Limit(overall, kHandOffLimit, executor);
        const std::string reply = co_await reader.ReadAsync(read->Token());
        if (reply == DeepLinkIpcManager::AcceptedReply) {
            spdlog::info("[IPC] Handoff successful to slot {}. Exiting.", slot);
            co_return true;
        }
        spdlog::debug("[IPC] Slot {} replied 'Busy'.", slot);
    } catch (const OperationCanceledException&) {
        // Three timeouts arrive here as the same exception. A connect that exceeds 50 ms leaves
        // `read` empty and is not logged; a listener silent for 2 s is; an expired overall limit
        // also cancels the linked read token, so the last test keeps the slot from being blamed
        // for it.
        if (read && read->Token().IsCancellationRequested() && !overall.IsCancellationRequested()) {
            spdlog::warn("[IPC] Slot {} timed out on ReadLineAsync", slot);
        }
    } catch (const std::exception& e) {
        if (!IsSlotFailure(e)) {
            spdlog::debug("[IPC] Error knocking on slot {}: {}", slot, DescribeException(e));
        }
    }
    co_return false;
}

}  // namespace

// Owned jointly by the manager and the listen loop's coroutine. Socket work runs on Strand, while
// the claim and the handler are reached from other threads and need Mutex.
class DeepLinkIpcManager::Impl {
public:
    Impl(std::string prefix, asio::any_io_executor executor)
        : Prefix(std::move(prefix)), Executor(std::move(executor)), Strand(asio::make_strand(Executor)) {}

    // Binds, listens and records the claim, or returns false with the members untouched. Each step
    // runs only while `error` is clear, so the first failure skips the rest and ends at the close
    // below.
    bool TryClaim(int slot) {
        const std::string path = Prefix + std::to_string(slot);
        if (!UserRuntimeFolder::FitsSocketAddress(path)) {
            return false;
        }
        // Shared because the Impl, the listen loop and the close posted by Stop each hold it, and
        // they let go at different times.
        auto acceptor = std::make_shared<Protocol::acceptor>(Strand);
        boost::system::error_code error;
        acceptor->open(Protocol(), error);
        if (!error) {
            // The mode of the socket file comes from the socket's own mode: nobody else may ever connect.
            fchmod(acceptor->native_handle(), 0600);
            // Bind fails when anything exists at the path, whether a live listener's socket or a
            // leftover file. That makes it the arbiter between instances starting together: one
            // gets the slot, the others move on.
            acceptor->bind(Protocol::endpoint(path), error);
        }
        if (!error) {
            acceptor->listen(asio::socket_base::max_listen_connections, error);
        }
        struct stat info {};
        // The lstat records which file this bind created, which Stop needs later. errno is read
        // straight after the failing call, before another call can change it.
        if (!error && (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &info) != 0)) {
            error.assign(errno, boost::system::system_category());
        }
        if (error) {
            acceptor->close(error);
            return false;
        }
        // The claim is published in one piece, so Slot and Stop see either no claim or one with
        // its path and file identity filled in.
        std::lock_guard lock(Mutex);
        Acceptor = std::move(acceptor);
        ClaimedSlot = slot;
        SocketPath = path;
        Device = info.st_dev;
        Inode = info.st_ino;
        return true;
    }

    // Takes the claim out under the lock, so a second call, such as the destructor's after an
    // explicit Stop, finds nothing to do. The path disappears first; the listener closes once the
    // strand gets to it.
    void Stop() {
        std::shared_ptr<Protocol::acceptor> acceptor;
        {
            std::lock_guard lock(Mutex);
            acceptor = std::move(Acceptor);
            if (ClaimedSlot) {
                // Only the file this server created: another instance may have bound the path since.
                UserRuntimeFolder::RemoveIfSame(SocketPath, FileIdentity{Device, Inode});
            }
            ClaimedSlot.reset();
        }
        if (acceptor) {
            // The listen loop uses the acceptor on this strand, and asio objects must not be used
            // from two threads at once, so the close is queued there. It aborts the pending
            // accept, which ends ListenAsync.
            asio::post(Strand, [acceptor] {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            });
        }
    }

    // `self` is a parameter so that the coroutine frame holds it from its creation: the manager may be destroyed
    // before the loop first runs.
    asio::awaitable<void> ListenAsync([[maybe_unused]] std::shared_ptr<Impl> self,
                                      std::shared_ptr<Protocol::acceptor> acceptor) {
        // The next accept starts only when the current client is finished; until then further
        // clients wait in the socket's backlog.
        for (;;) {
            LocalSocket client(Strand);
            try {
                co_await acceptor->async_accept(client, asio::use_awaitable);
            } catch (const boost::system::system_error& e) {
                // Stop may close the acceptor while an accept is pending, which gives
                // operation_aborted, or between two accepts, when the next one fails on a closed
                // descriptor. Both end the loop without an error in the log.
                if (!acceptor->is_open() || e.code() == asio::error::operation_aborted ||
                    e.code() == asio::error::bad_descriptor) {
                    spdlog::debug("[IPC] Listen loop stopped (server disposed).");
                    co_return;
                }
                LogException(spdlog::level::err, "[IPC] Server loop error.", e);
                continue;
            }
            co_await ServeAsync(client);
            boost::system::error_code ignored;
            client.close(ignored);
        }
    }

    asio::awaitable<void> ServeAsync(LocalSocket& client) {
        if (!IsOwnPeer(client)) {
            const auto uid = UserRuntimeFolder::PeerUid(client.native_handle());
            spdlog::warn("[IPC] Refused a connection from another user (uid {}).",
                         uid ? std::to_string(*uid) : std::string("unknown"));
            co_return;
        }
        try {
            IpcFrameReader reader(client);
            const auto limit = Limit({}, kServerReadLimit, Strand);
            const std::string request = co_await reader.ReadAsync(limit.Token());
            // Stays empty for a request that is neither a ping nor a link; such a client sees the
            // connection close without an answer.
            std::optional<std::string> reply;
            if (request == PingRequest) {
                reply = PongReply;
            } else if (request.starts_with(HandLinkPrefix)) {
                // Strips the 11 characters of the prefix: "HandleLink|abc" passes "abc" on, and a
                // bare "HandleLink|" passes an empty link.
                const auto result = co_await HandleLinkAsync(request.substr(std::string_view(HandLinkPrefix).size()));
                spdlog::debug("[IPC] Invite handoff result: {}.", EnumName(result));
                // Every result but Accepted goes out as Busy, which sends the client on to the
                // next slot.
                reply = result == QuickTransferInviteResult::Accepted ? AcceptedReply : BusyReply;
            }
            if (reply) {
                co_await IpcFrame::WriteAsync(client, *reply);
            }
        } catch (const std::exception& e) {
            // Nothing derived from std::exception leaves this method, so one failed conversation
            // does not end the listen loop.
            if (!IsSlotFailure(e) && !dynamic_cast<const InvalidOperationException*>(&e)) {
                LogException(spdlog::level::err, "[IPC] Server loop error.", e);
            }
        }
    }

    // Copies the handler under the lock and calls it outside, so that Slot and Stop are not
    // blocked while a link is being handled.
    asio::awaitable<QuickTransferInviteResult> HandleLinkAsync(std::string link) {
        LinkHandler handler;
        {
            std::lock_guard lock(Mutex);
            handler = Handler;
        }
        if (!handler) {
            co_return QuickTransferInviteResult::Busy;
        }
        co_return co_await handler(std::move(link)).WaitAsync();
    }

    const std::string Prefix;
    const asio::any_io_executor Executor;
    // Built from the Executor member, because the constructor's parameter has been moved from by
    // then; Executor must therefore stay declared before it.
    const asio::strand<asio::any_io_executor> Strand;

    mutable std::mutex Mutex;  // guards the members below
    LinkHandler Handler;
    std::shared_ptr<Protocol::acceptor> Acceptor;
    std::optional<int> ClaimedSlot;
    std::string SocketPath;
    // Device and Inode identify the socket file as TryClaim found it and mean something only while
    // ClaimedSlot is set.
    dev_t Device = 0;
    ino_t Inode = 0;
};

// The result is not a complete path: SlotPath appends the slot number, so slot 3 ends in
// "brevantix-pipe-3". Every folder problem leads to nullopt, for which the caller needs a path
// without IPC.
std::optional<std::string> DeepLinkIpcManager::DefaultPrefix(const EnvironmentLookup& environment) {
    const auto folder = UserRuntimeFolder::Resolve(environment);
    switch (folder.Problem) {
        case RuntimeFolderProblem::None: return *folder.Folder + "/brevantix-pipe-";
        case RuntimeFolderProblem::CannotCreate:
            spdlog::warn("[IPC] Could not create the pipe folder {} (errno {}). IPC is disabled for this instance.",
                         folder.Candidate, folder.Errno);
            break;
        case RuntimeFolderProblem::NotOwnFolder:
            spdlog::warn("[IPC] The pipe folder {} is not a folder of this user. IPC is disabled for this instance.",
                         folder.Candidate);
            break;
        case RuntimeFolderProblem::CannotMakePrivate:
            spdlog::warn("[IPC] The pipe folder {} could not be made private. IPC is disabled for this instance.",
                         folder.Candidate);
            break;
    }
    return std::nullopt;
}

DeepLinkIpcManager::LinkHandler DeepLinkIpcManager::InviteLinkHandler(
    QuickTransferInviteHandler& invites, std::function<void()> bringForward,
    std::function<void(std::function<void()>)> post) {
    // The handler keeps a reference to `invites`, which must outlive both the handler and any work
    // still queued through `post`.
    return [&invites, bringForward = std::move(bringForward), post = std::move(post)](std::string link) {
        TaskCompletionSource<QuickTransferInviteResult> result("pipe invitation");
        // The queued work completes the task that the listen loop awaits, so `post` must really
        // run it; dropped work would leave the server waiting on this client. bringForward is
        // copied, since the handler may be called again.
        post([&invites, bringForward, link = std::move(link), result]() mutable {
            try {
                const auto handled = invites.TryHandle(link);
                if (handled == QuickTransferInviteResult::Accepted) {
                    bringForward();
                }
                result.TrySetResult(handled);
            } catch (...) {
                // Carries the failure over to the listen loop. Otherwise it would escape into the
                // thread running the posted work, and the task would stay incomplete.
                result.TrySetException(std::current_exception());
            }
        });
        return result.GetTask();
    };
}

DeepLinkIpcManager::DeepLinkIpcManager(std::string prefix, asio::any_io_executor executor)
    : m_impl(std::make_shared<Impl>(std::move(prefix), std::move(executor))) {}

DeepLinkIpcManager::~DeepLinkIpcManager() { Stop(); }

std::string DeepLinkIpcManager::SlotPath(int slot) const { return m_impl->Prefix + std::to_string(slot); }

std::optional<int> DeepLinkIpcManager::Slot() const {
    std::lock_guard lock(m_impl->Mutex);
    return m_impl->ClaimedSlot;
}

bool DeepLinkIpcManager::StartServer(LinkHandler handler) {
    {
        std::lock_guard lock(m_impl->Mutex);
        // A running server keeps its first handler; the one passed to a repeated call is dropped.
        if (m_impl->ClaimedSlot) {
            return true;
        }
        // Stored before any slot is claimed, because a client may connect as soon as the socket
        // listens and would be told Busy if no handler were set.
        m_impl->Handler = std::move(handler);
    }
    // The highest slot number has the most digits, so when this path fits, the paths of all lower
    // slots fit too.
    if (!UserRuntimeFolder::FitsSocketAddress(SlotPath(SlotCount))) {
        spdlog::warn("[IPC] The pipe path {} is too long for a local socket. IPC is disabled for this instance.",
                     SlotPath(SlotCount));
        return false;
    }
    for (int slot = 1; slot <= SlotCount; ++slot) {
        if (m_impl->TryClaim(slot)) {
            spdlog::info("[IPC] Successfully claimed IPC slot {}", slot);
            std::shared_ptr<Protocol::acceptor> acceptor;
            {
                std::lock_guard lock(m_impl->Mutex);
                acceptor = m_impl->Acceptor;
            }
            // The loop must run on the strand that the acceptor was created with, since Stop
            // closes it there.
            Spawn(m_impl->Strand, m_impl->ListenAsync(m_impl, std::move(acceptor)), "IPC listen loop");
            return true;
        }
        const std::string path = SlotPath(slot);
        // Clears a file whose owner is gone. The walk moves on regardless: with a dead file at
        // slot 1, this instance can take slot 2 and leave slot 1 for a later start.
        UserRuntimeFolder::RemoveStaleSocket(path, kStaleProbeLimit);
    }
    spdlog::warn("[IPC] Failed to claim any of the 20 IPC slots. IPC is disabled for this instance.");
    return false;
}

void DeepLinkIpcManager::Stop() { m_impl->Stop(); }

asio::awaitable<bool> DeepLinkIpcManager::HasExistingInstanceAsync() {
    const auto executor = co_await asio::this_coro::executor;
    CancellationSource overall;
    overall.CancelAfter(kOverallLimit, executor);
    for (int slot = 1; slot <= SlotCount && !overall.Token().IsCancellationRequested(); ++slot) {
        try {
            LocalSocket socket(executor);
            // ConnectAsync takes its path and token by reference. The temporaries live until this
            // co_await expression ends, so it must be awaited here and not spawned.
            co_await ConnectAsync(socket, SlotPath(slot), overall.Token());
            co_await IpcFrame::WriteAsync(socket, PingRequest, overall.Token());
            IpcFrameReader reader(socket);
            const auto limit = Limit(overall.Token(), kPongLimit, executor);
            if (co_await reader.ReadAsync(limit.Token()) == PongReply) {
                co_return true;
            }
        } catch (const std::exception& e) {
            // An unexpected error reaches the caller here, whereas TrySendToExistingInstanceAsync
            // logs it and tries the next slot.
            if (!IsSlotFailure(e)) {
                throw;
            }
        }
    }
    co_return false;
}

asio::awaitable<bool> DeepLinkIpcManager::TrySendToExistingInstanceAsync(std::string link) {
    const auto executor = co_await asio::this_coro::executor;
    CancellationSource overall;
    overall.CancelAfter(kOverallLimit, executor);
    for (int slot = 1; slot <= SlotCount && !overall.Token().IsCancellationRequested(); ++slot) {
        try {
            // Stops at the first acceptance, so no further instance is offered a link that one has
            // already taken.
            if (co_await TryHandOffAsync(slot, SlotPath(slot), link, overall.Token())) {
                co_return true;
            }
        } catch (const std::exception&) {
            spdlog::debug("[IPC] Could not hand off to slot {}.", slot);
        }
    }
    co_return false;
}

}  // namespace brevantix

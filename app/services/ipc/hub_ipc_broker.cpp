/*
 * Connects processes of one user over a Unix domain socket, carrying one JSON envelope per frame.
 * A host writes a fresh secret to a file, binds the socket and gives each accepted connection its
 * own coroutine; a guest reads that file, connects, sends the secret in its hello and waits for
 * the acknowledgement. After that the host passes each guest envelope to the handler and writes
 * back its reply, while the guest's read loop matches replies to waiting requests and raises other
 * envelopes as events. The public methods are thin wrappers that run the static coroutines of the
 * shared state object on its strand.
 */
#include "app/services/ipc/hub_ipc_broker.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "app/services/ipc/ipc_frame.hpp"
#include "app/services/ipc/user_runtime_folder.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/store/app_data_paths.hpp"

namespace brevantix {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

// Passed to the stale-socket check in StartHostAsync, which runs on the strand, so other broker
// work can wait behind it.
constexpr auto kStaleProbeLimit = 50ms;
// Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
// characters.
constexpr std::size_t kSecretBytes = 32;
// A secret file is 44 characters; anything far longer is not one, and is not read whole.
constexpr std::size_t kSecretReadLimit = 4096;

// For log lines only: an envelope without a kind shows as empty text.
std::string KindOf(const HubIpcEnvelope& envelope) { return envelope.Kind.value_or(""); }

// The envelope as one frame's text, or none (logged) when it would not fit in a frame.
std::optional<std::string> FrameText(const HubIpcEnvelope& envelope) {
    // The limit applies to the serialized bytes, not to characters. A text of exactly MaxTextBytes
    // still goes out; one byte more is dropped.
    std::string text = CoreJsonContext::Default().Serialize(envelope);
    if (text.size() > IpcFrame::MaxTextBytes) {
        spdlog::warn("[HubIpc] Dropped an outgoing {} frame of {} bytes (the limit is {}).", KindOf(envelope),
                     text.size(), IpcFrame::MaxTextBytes);
        return std::nullopt;
    }
    return text;
}

// One frame parsed as an envelope; none for a frame that is not a JSON envelope (an empty line included). The end
// of the stream and an over-long frame fail with the frame reader's errors.
asio::awaitable<std::optional<HubIpcEnvelope>> ReadEnvelopeAsync(IpcFrameReader& reader, CancellationToken token) {
    // Stays outside the try, so read errors and cancellation reach the caller. Only a parse
    // failure becomes none, and both read loops take none as a reason to end the connection.
    const std::string text = co_await reader.ReadAsync(std::move(token));
    try {
        co_return CoreJsonContext::Default().Deserialize<HubIpcEnvelope>(text);
    } catch (const JsonException&) {
        co_return std::nullopt;
    }
}

// Failures that mean the other side went away or the connection was closed on purpose.
bool IsConnectionEnd(const std::exception& e) {
    // GuestStalledException counts here too, because it derives from IOException. Callers log
    // these cases quietly or drop one guest; anything else is treated as a real failure.
    return dynamic_cast<const IOException*>(&e) || dynamic_cast<const boost::system::system_error*>(&e) ||
           dynamic_cast<const OperationCanceledException*>(&e) || dynamic_cast<const InvalidOperationException*>(&e);
}

// Also ends a read or write still pending on the socket: Asio completes it with an error, which is
// how closing a connection from elsewhere makes its read loop finish. Calling it twice does no
// harm, since the error codes are ignored.
void CloseQuietly(LocalSocket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(Protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// The whole text of the file (at most the read limit); none when it does not exist. Throws IOException.
std::optional<std::string> ReadSmallFile(const std::string& path) {
    // With O_NOFOLLOW a symbolic link in the last path component makes the open fail, which ends
    // in the IOException below and not in none. An existing but empty file gives an empty string,
    // also distinct from none.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw IOException("The secret file cannot be opened: " + std::string(std::strerror(errno)), errno);
    }
    std::string text;
    std::array<char, 512> chunk{};
    for (;;) {
        const ssize_t count = read(fd, chunk.data(), chunk.size());
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Kept before close, which may overwrite errno.
            const int error = errno;
            close(fd);
            throw IOException("The secret file cannot be read: " + std::string(std::strerror(error)), error);
        }
        // Tested after the read, so a chunk that arrives once the limit is reached is thrown away.
        // With full chunks of 512 bytes, eight of them fill the 4096 and the ninth is dropped.
        if (count == 0 || text.size() >= kSecretReadLimit) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(count));
    }
    close(fd);
    return text;
}

std::string NewSecret() {
    std::array<std::uint8_t, kSecretBytes> bytes{};
    // RAND_bytes reports success only with 1. Any other result must stop the start, or the secret
    // would be made of the zeros the array was filled with.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw SecurityException("The secure random generator failed.");
    }
    return Base64Encode(bytes);
}

// Writes the secret so that it is never readable by others and never seen half-written: a new 0600 file beside the
// target, then renamed over it.
void WriteSecretFile(const std::string& path, const std::string& secret) {
    const std::filesystem::path target(path);
    std::error_code error;
    // An existing folder is not an error here; only a failure to create one is.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
        throw IOException("The folder of the secret file cannot be created: " + error.message(), error.value());
    }
    // The temporary file sits in the same folder because rename replaces a file atomically only
    // within one file system. The new GUID keeps two processes writing at once from sharing a
    // name, and O_EXCL turns any clash into an error.
    const std::string temporary = path + ".tmp-" + Guid::NewGuid().ToStringN();
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw IOException("The secret file cannot be created: " + std::string(std::strerror(errno)), errno);
    }
    try {
        // The mode given to open is reduced by the process umask; this sets it to exactly 0600
        // before any byte of the secret is written.
        HubIpcBroker::RestrictToCurrentUser(fd);
        std::size_t written = 0;
        while (written < secret.size()) {
            // A write may take only part of the data. If it takes 20 of 44 bytes, the next round
            // starts at offset 20 and asks for the remaining 24.
            const ssize_t count = write(fd, secret.data() + written, secret.size() - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                throw IOException("The secret file cannot be written: " + std::string(std::strerror(errno)), errno);
            }
            written += static_cast<std::size_t>(count);
        }
        // Flushed before the rename, so that after a crash the final name does not point to a file
        // whose contents never reached the disk.
        if (fsync(fd) != 0) {
            throw IOException("The secret file cannot be flushed: " + std::string(std::strerror(errno)), errno);
        }
    } catch (...) {
        // The target has not been touched yet, so removing the temporary file leaves the previous
        // secret, if there was one, in place.
        close(fd);
        unlink(temporary.c_str());
        throw;
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = errno;
        unlink(temporary.c_str());
        throw IOException("The secret file cannot be replaced: " + std::string(std::strerror(failure)), failure);
    }
}

// A guest that did not take a frame within the write limit: it stopped reading.
class GuestStalledException : public IOException {
public:
    GuestStalledException() : IOException("The guest did not read within the write limit.") {}
};

// One admitted (or still greeting) guest on the host side.
struct HostConnection {
    HostConnection(LocalSocket socket, std::chrono::milliseconds writeLimit)
        : Socket(std::move(socket)), Reader(Socket), WriteLimit(writeLimit) {}

    // Under the write lock, so that replies and broadcasts to one guest never interleave. False when the envelope
    // was too large to send. GuestStalledException when the lock and the write took longer than the write limit;
    // the frame may then be cut short, so the connection must be closed.
    asio::awaitable<bool> WriteAsync(const HubIpcEnvelope& envelope, CancellationToken token) {
        const auto text = FrameText(envelope);
        if (!text) {
            co_return false;
        }
        // One limit covers both waiting for the lock and writing. With a limit of 100 ms, a wait
        // of 70 ms leaves 30 ms for the write.
        auto limit = CancellationSource::CreateLinked(token);
        limit.CancelAfter(WriteLimit, Socket.get_executor());
        try {
            auto slot = co_await WriteLock.WaitAsync(limit.Token());
            co_await IpcFrame::WriteAsync(Socket, *text, limit.Token());
        } catch (const OperationCanceledException&) {
            // The linked source is cancelled by the caller's token or by the timer. If the
            // caller's token is set, this is a normal cancellation and passes on unchanged;
            // otherwise the timer ran out and the guest counts as stalled.
            if (token.IsCancellationRequested()) {
                throw;
            }
            throw GuestStalledException();
        }
        co_return true;
    }
    void Close() { CloseQuietly(Socket); }

    // Made by the host for each connection. It is the key in Guests, the ConnectionId stamped on
    // the guest's envelopes and the value raised when the guest is gone.
    const Guid Id = Guid::NewGuid();
    // Must stay declared before Reader, which is constructed from it: members are initialized in
    // declaration order.
    LocalSocket Socket;
    IpcFrameReader Reader;
    const std::chrono::milliseconds WriteLimit;
    AsyncSemaphore WriteLock;
};

// The guest's connection to the primary.
struct GuestLink {
    explicit GuestLink(const asio::any_io_executor& executor) : Socket(executor), Reader(Socket) {}
    LocalSocket Socket;
    IpcFrameReader Reader;
};

}  // namespace

// Everything runs on one strand: the public operations hop onto it, so sockets, the acceptor and the maps are
// touched by one coroutine at a time. Only the pending requests (completed by the read loop, registered by
// requesters) and the connected flag are read elsewhere and have their own guards.
class HubIpcBroker::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(Guid instanceId, asio::any_io_executor executor, std::string pipePath, std::string secretPath,
         Limits limits)
        : InstanceId(instanceId),
          Strand(asio::make_strand(executor)),
          PipePath(std::move(pipePath)),
          SecretPath(std::move(secretPath)),
          Limit(limits) {}

    // Starts the operation on the strand and waits for its result, so a caller may be on any
    // executor. An awaitable is lazy: nothing happens until the returned one is awaited. The
    // operations are static and take the state as a shared_ptr by value, so their coroutine frames
    // keep it alive even if the broker is destroyed meanwhile.
    template <class T>
    asio::awaitable<T> OnStrand(asio::awaitable<T> operation, const char* description) {
        Task<T> task = SpawnTask(Strand, std::move(operation), description);
        co_return co_await task.WaitAsync();
    }

    // Host side -------------------------------------------------------------------------------------------------

    static asio::awaitable<void> StartHostAsync(std::shared_ptr<Impl> self, Handler handler, CancellationToken token) {
        // Already hosting: the call does nothing, and the handler passed this time is discarded.
        if (self->Acceptor) {
            co_return;
        }
        std::string secret = NewSecret();
        // The secret is written before the socket listens, so a guest that can connect finds the
        // matching secret in the file. This method never suspends, so no other work on the strand
        // sees a half-started host.
        WriteSecretFile(self->SecretPath, secret);
        auto acceptor = std::make_shared<Protocol::acceptor>(self->Strand);
        try {
            // A socket file outlives the process that bound it, and bind fails while the path
            // exists, so a leftover has to go first.
            UserRuntimeFolder::RemoveStaleSocket(self->PipePath, kStaleProbeLimit);
            acceptor->open(Protocol());
            // The socket file takes the socket's own mode: nobody else may ever connect.
            fchmod(acceptor->native_handle(), 0600);
            acceptor->bind(Protocol::endpoint(self->PipePath));
            acceptor->listen(asio::socket_base::max_listen_connections);
            // The result of this call decides: the start fails unless the mode on the path itself
            // could be set. The accept loop checks the user of each peer as well.
            if (chmod(self->PipePath.c_str(), 0600) != 0) {
                throw IOException("The broker socket cannot be made private.", errno);
            }
        } catch (const boost::system::system_error& e) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            // Without a listening host the secret is of no use, so a failed start takes its file
            // back, unless another process has replaced it in the meantime.
            RemoveOwnSecret(self->SecretPath, secret);
            throw IOException("The broker socket " + self->PipePath + " cannot be bound: " + e.code().message(),
                              e.code().value());
        } catch (...) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            RemoveOwnSecret(self->SecretPath, secret);
            throw;
        }
        // Recorded right after binding, so that a later stop can tell this socket file from one
        // that another host has put at the same path.
        self->SocketIdentity = UserRuntimeFolder::IdentityOf(self->PipePath);
        // Set before the accept loop is started, because every handshake compares against it.
        self->Secret = std::move(secret);
        self->Acceptor = acceptor;
        // The caller's token governs the whole time of hosting, not just the start: cancelling it
        // later ends the accept loop and the guest coroutines, which share this source's token.
        // The files and the acceptor stay until StopHostAsync or Abandon.
        self->AcceptSource = CancellationSource::CreateLinked(token);
        self->AcceptTask = SpawnTask(self->Strand, AcceptLoopAsync(self, acceptor, std::move(handler),
                                                                   self->AcceptSource->Token()),
                                     "hub broker accept loop");
        spdlog::info("[HubIpc] Host broker started on {}", std::filesystem::path(self->PipePath).filename().string());
    }

    static asio::awaitable<void> AcceptLoopAsync(std::shared_ptr<Impl> self,
                                                 std::shared_ptr<Protocol::acceptor> acceptor, Handler handler,
                                                 CancellationToken token) {
        // Each accepted guest gets its own coroutine, so a slow or silent one does not hold up the
        // next accept.
        while (!token.IsCancellationRequested()) {
            // A flag carries the decision out of the catch block, since C++ does not allow
            // co_await inside a handler.
            bool retry = false;
            try {
                LocalSocket socket(self->Strand);
                co_await RunCancellableAsync(acceptor->async_accept(socket, asio::deferred), token);
                // Checked before a single byte is read, so a process of another user does not even
                // get to send a hello.
                if (!UserRuntimeFolder::IsOwnPeer(socket.native_handle())) {
                    const auto uid = UserRuntimeFolder::PeerUid(socket.native_handle());
                    spdlog::warn("[HubIpc] Refused a guest of another user (uid {}).",
                                 uid ? std::to_string(*uid) : std::string("unknown"));
                    CloseQuietly(socket);
                    continue;
                }
                auto connection = std::make_shared<HostConnection>(std::move(socket), self->Limit.GuestWrite);
                Spawn(self->Strand, HandleConnectionAsync(self, connection, handler, token), "hub broker guest");
            } catch (const OperationCanceledException&) {
                co_return;
            } catch (const std::exception& e) {
                // A closed acceptor would fail again at once on every attempt, so the loop ends
                // here instead of retrying.
                if (!acceptor->is_open() || token.IsCancellationRequested()) {
                    co_return;
                }
                LogException(spdlog::level::warn, "[HubIpc] Host accept loop error; retrying.", e);
                retry = true;
            }
            if (retry) {
                try {
                    // The pause keeps a lasting error, such as running out of file descriptors,
                    // from turning into a busy loop with a log line each round.
                    co_await Clock::System()->DelayAsync(AcceptRetryDelay, token);
                } catch (const OperationCanceledException&) {
                    co_return;
                }
            }
        }
    }

    static asio::awaitable<void> HandleConnectionAsync(std::shared_ptr<Impl> self,
                                                       std::shared_ptr<HostConnection> connection, Handler handler,
                                                       CancellationToken token) {
        try {
            // The first frame must be the hello. Anything that is not an envelope, or that
            // AcceptsHubIpcHello rejects, gets one error envelope and then the connection is
            // closed.
            const auto hello = co_await ReadEnvelopeAsync(connection->Reader, token);
            if (!hello || !AcceptsHubIpcHello(*hello, self->Secret)) {
                HubIpcEnvelope refusal;
                refusal.Kind = std::string(hub_ipc_kind::Error);
                refusal.Error = std::string(hub_ipc_error::HandshakeFailed);
                spdlog::debug("[HubIpc] Refused a guest handshake.");
                co_await connection->WriteAsync(refusal, token);
            } else {
                HubIpcEnvelope ack;
                ack.Kind = std::string(hub_ipc_kind::HelloAck);
                ack.InstanceId = self->InstanceId;
                // Listed before the acknowledgement is written: a broadcast that follows then queues behind it on
                // the write lock, and a guest that has its acknowledgement never misses one.
                self->Guests[connection->Id] = connection;
                co_await connection->WriteAsync(ack, token);
                for (;;) {
                    // An unreadable frame ends the connection, as does the end of the stream,
                    // which arrives as an exception.
                    auto envelope = co_await ReadEnvelopeAsync(connection->Reader, token);
                    if (!envelope) {
                        break;
                    }
                    // Overwrites whatever the guest put there, so the handler can rely on the id
                    // to tell its guests apart.
                    envelope->ConnectionId = connection->Id;
                    // The next frame is read only after the handler has finished and its reply is
                    // written, so one guest's envelopes are handled strictly in order. A slow
                    // handler delays that guest, not the others.
                    auto reply = co_await handler(std::move(*envelope), token);
                    if (reply) {
                        co_await connection->WriteAsync(*reply, token);
                    }
                }
            }
        } catch (const std::exception& e) {
            if (IsConnectionEnd(e)) {
                spdlog::debug("[HubIpc] Host connection closed.");
            } else {
                LogException(spdlog::level::warn, "[HubIpc] Host connection failed.", e);
            }
        }
        // Every way out of the try leads here. Erasing does nothing for a guest that was refused
        // or that a broadcast or a stop has already removed.
        self->Guests.erase(connection->Id);
        connection->Close();
        try {
            // Raised once per accepted connection, refused handshakes included, so a subscriber
            // must cope with an id it has never seen. An exception from a subscriber is logged and
            // goes no further.
            self->Disconnected.Raise(connection->Id);
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[HubIpc] GuestDisconnected subscriber failed.", e);
        }
    }

    static asio::awaitable<void> BroadcastAsync(std::shared_ptr<Impl> self, HubIpcEnvelope envelope,
                                                CancellationToken token) {
        // A copy of the list, because each write suspends and other coroutines may add or erase
        // guests meanwhile, which would invalidate an iterator into the map. The shared pointers
        // keep the connections alive until their turn.
        std::vector<std::shared_ptr<HostConnection>> guests;
        for (const auto& [id, guest] : self->Guests) {
            guests.push_back(guest);
        }
        // Guests are served one after another, so each stalled one can delay those behind it by up
        // to the write limit.
        for (const auto& guest : guests) {
            try {
                if (!co_await guest->WriteAsync(envelope, token)) {
                    co_return;  // too large for every guest alike
                }
            } catch (const std::exception& e) {
                if (!IsConnectionEnd(e)) {
                    throw;
                }
                if (dynamic_cast<const GuestStalledException*>(&e)) {
                    spdlog::warn("[HubIpc] A guest stopped reading; it was disconnected.");
                }
                // Closing also makes the guest's pending read fail, so its own coroutine finishes
                // and raises the disconnect event. The erase here only keeps the next broadcast
                // from trying it again.
                guest->Close();
                self->Guests.erase(guest->Id);
            }
        }
    }

    static asio::awaitable<void> StopHostAsync(std::shared_ptr<Impl> self) {
        // Nothing was started, or a stop has already run; disposing a broker that only acted as a
        // guest ends here.
        if (!self->Acceptor && !self->AcceptSource && !self->Secret) {
            co_return;
        }
        if (self->AcceptSource) {
            // Cancels the accept loop and also the guest coroutines, which were given the same
            // token.
            self->AcceptSource->Cancel();
            self->AcceptSource.reset();
        }
        if (self->Acceptor) {
            boost::system::error_code ignored;
            self->Acceptor->close(ignored);
            self->Acceptor.reset();
        }
        // The map is emptied first, so a broadcast that runs while this method waits below finds
        // no guests.
        auto guests = std::move(self->Guests);
        self->Guests.clear();
        for (const auto& [id, guest] : guests) {
            guest->Close();
        }
        if (self->AcceptTask.IsValid()) {
            try {
                // The accept loop is awaited so that it has ended before the files are removed.
                // The guest coroutines are not awaited; they finish on their own after their
                // sockets close.
                co_await self->AcceptTask.WaitAsync();
            } catch (const OperationCanceledException&) {
            }
            self->AcceptTask = {};
        }
        if (self->SocketIdentity) {
            UserRuntimeFolder::RemoveIfSame(self->PipePath, *self->SocketIdentity);
            self->SocketIdentity.reset();
        }
        if (auto secret = std::exchange(self->Secret, std::nullopt)) {
            RemoveOwnSecret(self->SecretPath, *secret);
        }
        spdlog::info("[HubIpc] Host broker stopped.");
    }

    // Deletes the secret file only while it holds `secret`: a newer primary may have replaced it.
    static void RemoveOwnSecret(const std::string& path, const std::string& secret) {
        try {
            // A missing file reads as none, which never equals the secret, so nothing is deleted
            // then.
            if (ReadSmallFile(path) == secret) {
                unlink(path.c_str());
            }
        } catch (const std::exception&) {
            // Left behind; the next primary replaces it.
        }
    }

    // Guest side ------------------------------------------------------------------------------------------------

    static asio::awaitable<bool> TryConnectAsync(std::shared_ptr<Impl> self, std::chrono::milliseconds timeout,
                                                 CancellationToken token) {
        // Held through the whole handshake. Two callers at once therefore make one connection: the
        // second waits, finds the open link and returns true. Cancellation during this wait
        // reaches the caller, while a failure in the steps below gives false.
        auto slot = co_await self->ConnectLock.WaitAsync(token);
        if (self->Guest && self->Guest->Socket.is_open()) {
            co_return true;
        }
        std::optional<std::string> secret;
        try {
            secret = ReadSmallFile(self->SecretPath);
        } catch (const std::exception&) {
            spdlog::debug("[HubIpc] Guest connect failed.");
            co_return false;
        }
        // No secret file means that no primary is hosting, an ordinary outcome that is not logged.
        if (!secret) {
            co_return false;
        }
        // Each attempt gets a new socket and reader, so no bytes buffered from an earlier
        // connection can be taken for this one's answer.
        auto link = std::make_shared<GuestLink>(self->Strand);
        try {
            {
                // The caller's timeout covers only the connect. The handshake below has its own
                // limit, so the call can last up to the sum of both, plus the wait for the lock.
                auto limit = CancellationSource::CreateLinked(token);
                limit.CancelAfter(timeout, self->Strand);
                co_await RunCancellableAsync(
                    link->Socket.async_connect(Protocol::endpoint(self->PipePath), asio::deferred), limit.Token());
            }
            // Verified before the hello goes out, because the hello contains the secret.
            if (!UserRuntimeFolder::IsOwnPeer(link->Socket.native_handle())) {
                spdlog::warn("[HubIpc] The broker socket belongs to another user; the secret was not sent.");
                CloseQuietly(link->Socket);
                co_return false;
            }
            const std::string hello =
                CoreJsonContext::Default().Serialize(HubIpcEnvelope::Hello(self->InstanceId, *secret));
            // A primary that accepts but never answers must not hold the connect lock.
            auto limit = CancellationSource::CreateLinked(token);
            limit.CancelAfter(self->Limit.Handshake, self->Strand);
            co_await IpcFrame::WriteAsync(link->Socket, hello, limit.Token());
            const auto answer = co_await ReadEnvelopeAsync(link->Reader, limit.Token());
            // An answer without a kind compares unequal as well, so only an explicit
            // acknowledgement counts as success.
            if (!answer || answer->Kind != hub_ipc_kind::HelloAck) {
                CloseQuietly(link->Socket);
                co_return false;
            }
        } catch (const std::exception&) {
            CloseQuietly(link->Socket);
            spdlog::debug("[HubIpc] Guest handshake failed.");
            co_return false;
        }
        // Published only after the acknowledgement, so SendAsync cannot slip a frame in front of
        // the hello, and the handshake's read never competes with the read loop.
        self->Guest = link;
        self->GuestConnected = true;
        // The link belongs to the broker, not to the caller that made it (an availability check with its limit,
        // say): it ends with DisconnectAsync, disposal or the stream's end.
        self->ReadSource.emplace();
        self->ReadTask = SpawnTask(self->Strand, GuestReadLoopAsync(self, link, self->ReadSource->Token()),
                                   "hub broker guest read loop");
        spdlog::info("[HubIpc] Guest connected to primary.");
        co_return true;
    }

    // The only reader of the link once the handshake is done. It delivers replies to RequestAsync
    // through Pending, and everything else to the OnEvent subscribers.
    static asio::awaitable<void> GuestReadLoopAsync(std::shared_ptr<Impl> self, std::shared_ptr<GuestLink> link,
                                                    CancellationToken token) {
        try {
            for (;;) {
                auto envelope = co_await ReadEnvelopeAsync(link->Reader, token);
                if (!envelope) {
                    break;
                }
                // The entry is taken out under the mutex and completed after the mutex is
                // released. An id that is no longer pending, such as a reply that arrives after
                // its request timed out or a second reply to the same request, falls through and
                // is raised as an event.
                if (envelope->RequestId) {
                    std::optional<TaskCompletionSource<std::optional<HubIpcEnvelope>>> pending;
                    {
                        std::lock_guard lock(self->PendingMutex);
                        if (auto found = self->Pending.find(*envelope->RequestId); found != self->Pending.end()) {
                            pending = found->second;
                            self->Pending.erase(found);
                        }
                    }
                    if (pending) {
                        pending->TrySetResult(std::move(envelope));
                        continue;
                    }
                }
                try {
                    // A subscriber's exception is caught for each envelope, so it does not end the
                    // connection.
                    self->Events.Raise(*envelope);
                } catch (const std::exception& e) {
                    LogException(spdlog::level::warn, "[HubIpc] OnEvent subscriber failed.", e);
                }
            }
        } catch (const std::exception& e) {
            if (IsConnectionEnd(e)) {
                spdlog::debug("[HubIpc] Guest reader stopped.");
            } else {
                LogException(spdlog::level::warn, "[HubIpc] Guest reader failed.", e);
            }
        }
        CloseQuietly(link->Socket);
        // DisconnectAsync may have cleared the link already, and a new connection may have taken
        // its place; an old loop must not reset the newer one.
        if (self->Guest == link) {
            self->Guest.reset();
            self->GuestConnected = false;
        }
        // No reply can arrive on this link any more, so waiting requesters get none now instead of
        // sitting out their timeouts.
        self->CancelPending();
    }

    void CancelPending() {
        std::map<Guid, TaskCompletionSource<std::optional<HubIpcEnvelope>>> pending;
        {
            std::lock_guard lock(PendingMutex);
            // Swapped out under the mutex and completed outside it. Completing a request can lead
            // to its Forget guard, which locks the same mutex, and std::mutex must not be locked
            // twice by one thread.
            pending.swap(Pending);
        }
        for (auto& [id, request] : pending) {
            request.TrySetResult(std::nullopt);
        }
    }

    // False when nothing was sent (not connected, or too large).
    static asio::awaitable<bool> SendAsync(std::shared_ptr<Impl> self, HubIpcEnvelope envelope,
                                           CancellationToken token) {
        // The local copy keeps the link alive across the suspensions below, even if it is
        // disconnected meanwhile; the write then fails on the closed socket.
        const auto link = self->Guest;
        if (!link) {
            co_return false;
        }
        const auto text = FrameText(envelope);
        if (!text) {
            co_return false;
        }
        // Requests and plain sends share this lock, so two frames never mix on the stream.
        auto slot = co_await self->GuestWriteLock.WaitAsync(token);
        co_await IpcFrame::WriteAsync(link->Socket, *text, token);
        co_return true;
    }

    // Gives none when not connected, when the envelope is too large, when no reply comes in time,
    // on cancellation during the wait and when the link ends. A failure while sending,
    // cancellation included, is thrown instead. The timeout starts only once the frame has been
    // written.
    static asio::awaitable<std::optional<HubIpcEnvelope>> RequestAsync(std::shared_ptr<Impl> self,
                                                                       HubIpcEnvelope envelope,
                                                                       std::chrono::milliseconds timeout,
                                                                       CancellationToken token) {
        if (!self->Guest || !self->Guest->Socket.is_open()) {
            co_return std::nullopt;
        }
        HubIpcEnvelope request = envelope.AsRequest();
        const Guid id = *request.RequestId;
        TaskCompletionSource<std::optional<HubIpcEnvelope>> reply("hub broker request");
        {
            std::lock_guard lock(self->PendingMutex);
            // Registered before sending, since the reply could otherwise reach the read loop
            // before there is an entry to match. The stored copy and the local one must refer to
            // the same result.
            self->Pending.insert_or_assign(id, reply);
        }
        // Removes the entry on every way out, including exceptions, so abandoned requests do not
        // pile up. If the read loop has already taken the entry, the erase does nothing.
        struct Forget {
            Impl& impl;
            Guid id;
            ~Forget() {
                std::lock_guard lock(impl.PendingMutex);
                impl.Pending.erase(id);
            }
        } forget{*self, id};
        if (!co_await SendAsync(self, std::move(request), token)) {
            co_return std::nullopt;
        }
        try {
            auto waiting = WaitWithTimeoutAsync(Clock::System(), self->Strand, reply.GetTask(), timeout, token);
            co_return co_await std::move(waiting);
        } catch (const TimeoutException&) {
        } catch (const OperationCanceledException&) {
        }
        co_return std::nullopt;
    }

    static asio::awaitable<void> DisconnectAsync(std::shared_ptr<Impl> self) {
        // Waits for a running connect to finish, so that its link is the one closed here and not
        // one that appears just afterwards.
        auto slot = co_await self->ConnectLock.WaitAsync();
        if (self->ReadSource) {
            self->ReadSource->Cancel();
            self->ReadSource.reset();
        }
        // Cleared before the read loop is awaited, so new sends see no link at once. The loop then
        // finds that Guest is no longer its own link and leaves it alone, which is why the flag is
        // reset here.
        if (auto link = std::exchange(self->Guest, nullptr)) {
            CloseQuietly(link->Socket);
        }
        self->GuestConnected = false;
        if (self->ReadTask.IsValid()) {
            try {
                // Waiting while holding the connect lock cannot deadlock with the read loop,
                // because the loop never takes that lock.
                co_await self->ReadTask.WaitAsync();
            } catch (const OperationCanceledException&) {
            }
            self->ReadTask = {};
        }
        // Also covers requests registered when there was no read loop left to release them.
        self->CancelPending();
    }

    // What the owner's destruction can do without awaiting: close everything, remove its own files.
    void Abandon() {
        // The coroutines are only told to stop. They hold their own shared pointers to the state
        // and finish after this returns, so nothing they use is reset here.
        if (AcceptSource) {
            AcceptSource->Cancel();
        }
        if (ReadSource) {
            ReadSource->Cancel();
        }
        boost::system::error_code ignored;
        if (Acceptor) {
            Acceptor->close(ignored);
        }
        for (const auto& [id, guest] : Guests) {
            guest->Close();
        }
        if (Guest) {
            CloseQuietly(Guest->Socket);
        }
        if (SocketIdentity) {
            UserRuntimeFolder::RemoveIfSame(PipePath, *SocketIdentity);
        }
        if (Secret) {
            RemoveOwnSecret(SecretPath, *Secret);
        }
        // Callers still waiting in RequestAsync get none, though their broker is gone.
        CancelPending();
    }

    // Sent in the guest's hello and in the host's acknowledgement, so each side can tell the other
    // which instance it is.
    const Guid InstanceId;
    const asio::strand<asio::any_io_executor> Strand;
    const std::string PipePath;
    const std::string SecretPath;
    const Limits Limit;
    Event<Guid> Disconnected;
    Event<HubIpcEnvelope> Events;

    // On the strand only:
    std::optional<std::string> Secret;
    std::shared_ptr<Protocol::acceptor> Acceptor;
    std::optional<FileIdentity> SocketIdentity;
    std::optional<CancellationSource> AcceptSource;
    Task<void> AcceptTask;
    // A guest is listed only once its hello is accepted, so broadcasts do not reach one that is
    // still greeting.
    std::map<Guid, std::shared_ptr<HostConnection>> Guests;
    std::shared_ptr<GuestLink> Guest;
    // When the stream ends by itself, this and ReadTask stay set until the next connect replaces
    // them or DisconnectAsync clears them. Their presence does not mean connected; Guest and
    // GuestConnected tell that.
    std::optional<CancellationSource> ReadSource;
    Task<void> ReadTask;
    // Taken by TryConnectAsync and DisconnectAsync, so making and ending a link never overlap.
    AsyncSemaphore ConnectLock;
    AsyncSemaphore GuestWriteLock;

    std::atomic<bool> GuestConnected = false;
    std::mutex PendingMutex;  // guards Pending
    std::map<Guid, TaskCompletionSource<std::optional<HubIpcEnvelope>>> Pending;
};

namespace {

// An explicit folder wins over the user's runtime folder, and an explicit name over the built one:
// folder "/run/a" with name "hub" gives "/run/a/hub".
std::string DefaultPipePath(const std::optional<std::string>& folder, const std::optional<std::string>& pipeName) {
    const std::string name = pipeName.value_or(HubIpcBroker::BuildPipeName());
    const auto base = folder ? folder : UserRuntimeFolder::Resolve().Folder;
    // Without a private folder the socket path names nothing that exists: hosting fails, guests find no secret.
    return base ? *base + "/" + name : std::string("/nonexistent/") + name;
}

}  // namespace

// Only settles the paths; the socket and the secret file are not created before StartHostAsync.
// Host and guest must arrive at the same socket path and the same secret path, so any override has
// to be given to both sides.
HubIpcBroker::HubIpcBroker(Guid instanceId, asio::any_io_executor executor, std::optional<std::string> folder,
                           std::optional<std::string> pipeName, std::optional<std::string> secretPath, Limits limits)
    : m_instanceId(instanceId),
      m_impl(std::make_shared<Impl>(
          instanceId, std::move(executor), DefaultPipePath(folder, pipeName),
          secretPath ? *secretPath : (std::filesystem::path(AppDataPaths::LocalAppData()) / SecretFileName).string(),
          limits)) {}

// The cleanup is posted and not awaited, so it happens only if the executor keeps running
// afterwards. To be sure that hosting has ended and the files are dealt with, await DisposeAsync
// before destroying the broker.
HubIpcBroker::~HubIpcBroker() {
    // Runs on the strand after the operations already queued there; the coroutines keep the state alive.
    asio::post(m_impl->Strand, [impl = m_impl] { impl->Abandon(); });
}

std::string HubIpcBroker::PipePath() const { return m_impl->PipePath; }
std::string HubIpcBroker::SecretPath() const { return m_impl->SecretPath; }
Event<Guid>& HubIpcBroker::GuestDisconnected() { return m_impl->Disconnected; }
Event<HubIpcEnvelope>& HubIpcBroker::OnEvent() { return m_impl->Events; }
bool HubIpcBroker::IsGuestConnected() const { return m_impl->GuestConnected; }

asio::awaitable<void> HubIpcBroker::StartHostAsync(Handler handler, CancellationToken token) {
    return m_impl->OnStrand(Impl::StartHostAsync(m_impl, std::move(handler), std::move(token)), "hub broker start");
}

asio::awaitable<void> HubIpcBroker::StopHostAsync() {
    return m_impl->OnStrand(Impl::StopHostAsync(m_impl), "hub broker stop");
}

asio::awaitable<void> HubIpcBroker::BroadcastAsync(HubIpcEnvelope envelope, CancellationToken token) {
    return m_impl->OnStrand(Impl::BroadcastAsync(m_impl, std::move(envelope), std::move(token)), "hub broker broadcast");
}

asio::awaitable<bool> HubIpcBroker::TryConnectAsync(std::chrono::milliseconds timeout, CancellationToken token) {
    return m_impl->OnStrand(Impl::TryConnectAsync(m_impl, timeout, std::move(token)), "hub broker connect");
}

asio::awaitable<std::optional<HubIpcEnvelope>> HubIpcBroker::RequestAsync(HubIpcEnvelope envelope,
                                                                          std::chrono::milliseconds timeout,
                                                                          CancellationToken token) {
    return m_impl->OnStrand(Impl::RequestAsync(m_impl, std::move(envelope), timeout, std::move(token)),
                            "hub broker request");
}

// Drops the result, so a caller does not learn that nothing was sent because there was no link or
// the envelope was too large. Write errors still throw.
asio::awaitable<void> HubIpcBroker::SendAsync(HubIpcEnvelope envelope, CancellationToken token) {
    auto sending = m_impl->OnStrand(Impl::SendAsync(m_impl, std::move(envelope), std::move(token)), "hub broker send");
    co_await std::move(sending);
}

asio::awaitable<void> HubIpcBroker::DisconnectAsync() {
    return m_impl->OnStrand(Impl::DisconnectAsync(m_impl), "hub broker disconnect");
}

// Both roles are ended because one broker may have been host and guest. The object must outlive
// this coroutine, which uses it again after the first wait. Calling it again is harmless: the
// second run finds nothing left to close.
asio::awaitable<void> HubIpcBroker::DisposeAsync() {
    co_await StopHostAsync();
    co_await DisconnectAsync();
}

// Host and guest compute the name independently, so it must depend only on things that are the
// same in both processes.
std::string HubIpcBroker::BuildPipeName() { return "brevantix-hub-broker-" + UserRuntimeFolder::UserHash(); }

std::string HubIpcBroker::SerializeSnapshot(const HubRuntimeSnapshot& snapshot) {
    return CoreJsonContext::Default().Serialize(snapshot);
}

// None for another kind, or for a missing or empty payload. A payload that is present but
// malformed throws JsonException, so a caller handling envelopes from the other side must be ready
// for it.
std::optional<HubRuntimeSnapshot> HubIpcBroker::ParseSnapshot(const HubIpcEnvelope& envelope) {
    if (envelope.Kind != hub_ipc_kind::Snapshot || !envelope.Payload || envelope.Payload->empty()) {
        return std::nullopt;
    }
    return CoreJsonContext::Default().Deserialize<HubRuntimeSnapshot>(*envelope.Payload);
}

std::string HubIpcBroker::SerializeProjectAvailability(const HubProjectAvailabilityResult& result) {
    return CoreJsonContext::Default().Serialize(result);
}

// Follows the same rule as ParseSnapshot: none means that there is no result in this envelope,
// while broken JSON throws.
std::optional<HubProjectAvailabilityResult> HubIpcBroker::ParseProjectAvailability(const HubIpcEnvelope& envelope) {
    if (envelope.Kind != hub_ipc_kind::ProjectOnlineResult || !envelope.Payload || envelope.Payload->empty()) {
        return std::nullopt;
    }
    return CoreJsonContext::Default().Deserialize<HubProjectAvailabilityResult>(*envelope.Payload);
}

// Works on the open descriptor and not on a path, so the mode lands on the very file that was
// opened, even if its name is replaced meanwhile. The two flags together are 0600: read and write
// for the owner, nothing for others.
void HubIpcBroker::RestrictToCurrentUser(int fd) {
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        throw IOException("The file's mode cannot be restricted: " + std::string(std::strerror(errno)), errno);
    }
}

}  // namespace brevantix

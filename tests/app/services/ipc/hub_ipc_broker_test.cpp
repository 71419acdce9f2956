/*
 * Exercises the hub broker over real Unix sockets, with brokers in this process, guests that write
 * raw lines, forked children under another user id, and whole application instances. Brokers made
 * by the fixture share one folder and one secret file, which is how a guest finds the host. A
 * guest reads the secret, sends it in a hello line and gets either hello_ack or an error; many
 * checks break one of these steps. Coroutines run on a two-thread pool while the test thread
 * waits, and what the host handles or loses is gathered in recorders.
 */
#include "app/services/ipc/hub_ipc_broker.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "app/services/ipc/ipc_frame.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/base64.hpp"
#include "tests/app/services/ipc/hub_instance_support.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using namespace std::chrono_literals;

// Values raised on some loop, waited for by the test.
template <class T>
class Recorder {
public:
    void Add(const T& value) {
        std::lock_guard lock(m_mutex);
        m_values.push_back(value);
        m_changed.notify_all();
    }
    // The match runs with the mutex held, so it must not call back into the same recorder. Values
    // recorded before the call count too; false means 30 seconds passed without one.
    bool WaitFor(const std::function<bool(const T&)>& match) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return std::ranges::any_of(m_values, match); });
    }
    std::vector<T> Values() const {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_values.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

HubIpcEnvelope Envelope(std::string kind) {
    HubIpcEnvelope envelope;
    envelope.Kind = std::move(kind);
    return envelope;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A guest that speaks raw lines: connects, writes, and reads what the host answers.
class RawGuest {
public:
    // Connects synchronously and throws when nobody listens, so the host has to be started first.
    // The context is never run, because each operation here blocks.
    explicit RawGuest(const std::string& path) : m_socket(m_context) { m_socket.connect(Protocol::endpoint(path)); }
    void Write(const std::string& text) { asio::write(m_socket, asio::buffer(text)); }
    // The next line, or none when the host closed the connection.
    std::optional<std::string> ReadLine() {
        boost::system::error_code error;
        // Returns the length up to and including the line end, though the buffer may already hold
        // the start of the next line.
        const auto size = asio::read_until(m_socket, m_buffer, '\n', error);
        // Any read error counts as closed, and an unfinished line is dropped.
        if (error) return std::nullopt;
        // Leaves out the line end: for "ab" and a newline the size is 3 and the line has 2
        // characters.
        std::string line(asio::buffers_begin(m_buffer.data()), asio::buffers_begin(m_buffer.data()) + size - 1);
        // Removes just this line, so bytes of a following one stay for the next call.
        m_buffer.consume(size);
        return line;
    }
    std::optional<HubIpcEnvelope> ReadEnvelope() {
        const auto line = ReadLine();
        return line ? CoreJsonContext::Default().Deserialize<HubIpcEnvelope>(*line) : std::nullopt;
    }
    void Close() { m_socket.close(); }

private:
    // The socket is built on the context, so the context has to come first and be destroyed last.
    asio::io_context m_context;
    Protocol::socket m_socket;
    asio::streambuf m_buffer;
};

// Public: the edge-case table's bodies take the fixture as an argument.
class HubIpcBrokerTest : public ::testing::Test {
public:
    HubIpcBrokerTest() {
        m_host = Broker();
        // Subscribed before hosting starts, so no departure is missed. A host that replaces this
        // one needs its own subscription.
        m_host->GuestDisconnected().Add([this](const Guid& id) { m_gone.Add(id); });
    }
    ~HubIpcBrokerTest() override {
        // Done in the destructor's body, while the pool and the recorders still exist; members are
        // destroyed after it.
        Run(m_host->DisposeAsync());
    }

    // Each call gives a new instance id but the same folder and secret path, hence the same socket
    // path. The broker neither hosts nor connects until told to.
    std::unique_ptr<HubIpcBroker> Broker(HubIpcBroker::Limits limits = {}) {
        return std::make_unique<HubIpcBroker>(Guid::NewGuid(), m_pool.GetExecutor(), m_dir.Path().string(),
                                              std::nullopt, SecretPath().string(), limits);
    }
    std::filesystem::path SecretPath() const { return m_dir / "data" / HubIpcBroker::SecretFileName; }
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }
    // Hosting with a handler that answers "ping" with "pong" at once and "slow" with "slow_reply" once released.
    void Host() {
        Run(m_host->StartHostAsync([this](HubIpcEnvelope request, CancellationToken) -> asio::awaitable<std::optional<HubIpcEnvelope>> {
            // Recorded before any answer, so a test can wait for a request to arrive even while
            // its reply is held back.
            m_handled.Add(request);
            if (request.Kind == "ping") co_return HubIpcEnvelope::ReplyTo(request, "pong");
            if (request.Kind == "slow") {
                // Suspends the coroutine rather than blocking a pool thread, so the host can go on
                // working meanwhile.
                co_await m_release.GetTask().WaitAsync();
                co_return HubIpcEnvelope::ReplyTo(request, "slow_reply");
            }
            co_return std::nullopt;
        }));
    }
    // Reads the secret at the time of the call, so the host must already have written it.
    std::string HelloLine() const {
        return CoreJsonContext::Default().Serialize(HubIpcEnvelope::Hello(Guid::NewGuid(), ReadText(SecretPath()))) + "\n";
    }

    testkit::TempDir m_dir;
    WorkerPool m_pool{2};
    std::unique_ptr<HubIpcBroker> m_host;
    Recorder<Guid> m_gone;
    Recorder<HubIpcEnvelope> m_handled;
    // Completes once: after that "slow" is answered without waiting, until the source is replaced.
    TaskCompletionSource<void> m_release;
};

TEST_F(HubIpcBrokerTest, SecretFileAndSocketAreTheOwnersOnly) {
    Host();
    struct stat info {};
    // Does not follow links, so the mode is that of the path itself.
    ASSERT_EQ(lstat(SecretPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto secret = ReadText(SecretPath());
    // Base64 turns 32 bytes into 11 groups of 4 characters, which is 44; a line end would make 45.
    EXPECT_EQ(secret.size(), 44u) << "no line end";
    EXPECT_EQ(Base64DecodeStrictToString(secret).value_or("").size(), 32u);
    ASSERT_EQ(lstat(m_host->PipePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(m_host->PipePath()).filename(), HubIpcBroker::BuildPipeName());
    EXPECT_TRUE(HubIpcBroker::BuildPipeName().starts_with("brevantix-hub-broker-"));

    Run(m_host->StopHostAsync());
    EXPECT_FALSE(std::filesystem::exists(SecretPath()));
    EXPECT_FALSE(std::filesystem::exists(m_host->PipePath()));
    // The same broker can host again after a stop.
    Host();
    EXPECT_NE(ReadText(SecretPath()), secret) << "every start writes a new secret";
    std::size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SecretPath().parent_path())) {
        // Anything beside the secret file in its folder counts as a leftover.
        leftovers += entry.path().filename() != HubIpcBroker::SecretFileName ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0u) << "no temporary file stays";

    // A newer primary bound the path since: its socket stays.
    std::filesystem::remove(m_host->PipePath());
    asio::io_context idle;
    // Binding after the removal creates a new socket file at the same path, so the host cannot
    // tell by the path alone whether the file is its own.
    Protocol::acceptor other(idle, Protocol::endpoint(m_host->PipePath()));
    Run(m_host->StopHostAsync());
    EXPECT_TRUE(std::filesystem::exists(m_host->PipePath()));
}

TEST_F(HubIpcBrokerTest, RequestsRepliesAndEvents) {
    Host();
    auto guest = Broker();
    Recorder<HubIpcEnvelope> events;
    guest->OnEvent().Add([&](const HubIpcEnvelope& envelope) { events.Add(envelope); });
    ASSERT_TRUE(Run(guest->TryConnectAsync(1000ms)));
    EXPECT_TRUE(guest->IsGuestConnected());
    auto ping = Envelope("ping");
    ping.Payload = "x";
    const auto reply = Run(guest->RequestAsync(ping, 5000ms));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Kind, "pong");
    ASSERT_TRUE(m_handled.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "ping"; }));
    const auto handled = m_handled.Values().front();
    EXPECT_TRUE(handled.ConnectionId.has_value()) << "the host names the connection";
    // The host sees the id that comes back in the reply, which is what pairs a reply with its
    // request.
    EXPECT_EQ(handled.RequestId, reply->RequestId);
    EXPECT_EQ(handled.Payload, "x");

    Run(m_host->BroadcastAsync(Envelope("activity_changed")));
    ASSERT_TRUE(events.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "activity_changed"; }));
    Run(guest->DisconnectAsync());
    EXPECT_FALSE(guest->IsGuestConnected());
    // The host notices the departure on its own loop, possibly after DisconnectAsync has returned.
    // Matching the id ties the event to this guest's connection.
    ASSERT_TRUE(m_gone.WaitFor([&](const Guid& id) { return id == *handled.ConnectionId; }));
    Run(guest->DisposeAsync());
}

TEST_F(HubIpcBrokerTest, EdgeCases) {
    struct Case {
        const char* Name;
        std::function<void(HubIpcBrokerTest&)> Body;
    };
    const std::vector<Case> cases = {
        {"a stale secret is refused and the connection ends",
         [](HubIpcBrokerTest& t) {
             auto guest = t.Broker();
             // Present before the host starts, so starting has to replace an existing file.
             testkit::WriteFile(t.SecretPath(), "c3SgpPAlg9EjuxF9YK5pGVZoPWJtpwnuQYBwoDKlcXHjiB==");
             t.Host();
             // Kept so that the valid secret can be put back at the end.
             const auto fresh = ReadText(t.SecretPath());
             // Now the guest reads a secret that differs from the one the host holds.
             testkit::WriteFile(t.SecretPath(), "c3SgpPAlg9EjuxF9YK5pGVZoPWJtpwnuQYBwoDKlcXHjiB==");
             EXPECT_FALSE(t.Run(guest->TryConnectAsync(1000ms)));
             EXPECT_FALSE(guest->IsGuestConnected());
             ASSERT_TRUE(t.m_gone.WaitFor([](const Guid&) { return true; })) << "raised for the refused guest";
             // The broker guest reports just false; a raw guest shows the exact answer on the
             // wire.
             RawGuest raw(t.m_host->PipePath());
             raw.Write(CoreJsonContext::Default().Serialize(HubIpcEnvelope::Hello(Guid::NewGuid(), "wrong")) + "\n");
             const auto refusal = raw.ReadEnvelope();
             ASSERT_TRUE(refusal);
             EXPECT_EQ(refusal->Kind, "error");
             EXPECT_EQ(refusal->Error, "handshake_failed");
             EXPECT_FALSE(raw.ReadLine()) << "then the host closes";
             testkit::WriteFile(t.SecretPath(), fresh);
             // The same guest object succeeds once the secret is right, so a refusal leaves
             // nothing blocked on either side.
             EXPECT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             t.Run(guest->DisposeAsync());
         }},
        {"a first frame other than hello is refused",
         [](HubIpcBrokerTest& t) {
             t.Host();
             RawGuest raw(t.m_host->PipePath());
             auto ping = HubIpcEnvelope::Hello(Guid::NewGuid(), ReadText(t.SecretPath()));
             // The secret stays valid and just the kind changes, so the kind must be what the host
             // refuses.
             ping.Kind = "ping";
             raw.Write(CoreJsonContext::Default().Serialize(ping) + "\n");
             const auto refusal = raw.ReadEnvelope();
             ASSERT_TRUE(refusal);
             EXPECT_EQ(refusal->Error, "handshake_failed");
             EXPECT_FALSE(raw.ReadLine());
         }},
        {"connecting while connected reads no secret",
         [](HubIpcBrokerTest& t) {
             t.Host();
             auto guest = t.Broker();
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             // A new attempt would fail without this file, so the true below must come from the
             // existing connection.
             std::filesystem::remove(t.SecretPath());
             EXPECT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             t.Run(guest->DisposeAsync());
         }},
        {"no secret file: false at once, nothing logged",
         [](HubIpcBrokerTest& t) {
             auto guest = t.Broker();
             testkit::LogCapture log;
             EXPECT_FALSE(t.Run(guest->TryConnectAsync(1000ms)));
             EXPECT_TRUE(log.LinesStartingWith("[HubIpc] Guest").empty()) << log.Text();
         }},
        {"a reply after its time-out is an event",
         [](HubIpcBrokerTest& t) {
             t.Host();
             auto guest = t.Broker();
             Recorder<HubIpcEnvelope> events;
             guest->OnEvent().Add([&](const HubIpcEnvelope& envelope) { events.Add(envelope); });
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             // The handler is held until the release below, so the 50 ms run out first.
             EXPECT_FALSE(t.Run(guest->RequestAsync(Envelope("slow"), 50ms)));
             // The reply now carries an id that no request waits for, and the guest raises it as
             // an event.
             t.m_release.TrySetResult();
             ASSERT_TRUE(events.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "slow_reply"; }));
             t.Run(guest->DisposeAsync());
         }},
        {"a request while disconnected sends nothing",
         [](HubIpcBrokerTest& t) {
             t.Host();
             auto guest = t.Broker();
             EXPECT_FALSE(t.Run(guest->RequestAsync(Envelope("ping"), 1000ms)));
             t.Run(guest->SendAsync(Envelope("ping")));
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             EXPECT_TRUE(t.Run(guest->RequestAsync(Envelope("ping"), 5000ms)));
             // Three pings were attempted, two of them before connecting. Had either been queued
             // and sent later, the count would be above one.
             EXPECT_EQ(t.m_handled.Values().size(), 1u) << "only the request made while connected";
             t.Run(guest->DisposeAsync());
         }},
        {"the primary stops while a request waits",
         [](HubIpcBrokerTest& t) {
             t.Host();
             auto guest = t.Broker();
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             testkit::LogCapture log;
             // Started without blocking, because this thread has to stop the host while the
             // request is pending. The 60-second limit is long enough that a lost link, not the
             // time-out, should end it.
             auto waiting = asio::co_spawn(t.m_pool.GetExecutor(), guest->RequestAsync(Envelope("slow"), 60000ms),
                                           asio::use_future);
             // Stopping before the request had arrived would test a different situation.
             ASSERT_TRUE(t.m_handled.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "slow"; }));
             t.Run(t.m_host->StopHostAsync());
             EXPECT_FALSE(waiting.get());
             // The reader notices the closed link on the pool, so the state below is checked after
             // its log line.
             EXPECT_TRUE(log.WaitForLine("[HubIpc] Guest reader stopped.", 30s));
             EXPECT_FALSE(guest->IsGuestConnected());
             EXPECT_FALSE(t.Run(guest->TryConnectAsync(1000ms))) << "until a new primary listens";
             // Lets a "slow" handler that still waits on this source finish.
             t.m_release.TrySetResult();
             t.Run(guest->DisposeAsync());
         }},
        {"a broken guest is dropped from a broadcast, the others receive it",
         [](HubIpcBrokerTest& t) {
             t.Host();
             RawGuest broken(t.m_host->PipePath());
             broken.Write(t.HelloLine());
             // The acknowledgement shows that the host has accepted this guest before it breaks. A
             // missing answer becomes an empty envelope and fails the comparison.
             ASSERT_EQ(broken.ReadEnvelope().value_or(HubIpcEnvelope{}).Kind, "hello_ack");
             auto guest = t.Broker();
             Recorder<HubIpcEnvelope> events;
             guest->OnEvent().Add([&](const HubIpcEnvelope& envelope) { events.Add(envelope); });
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             broken.Close();
             t.Run(t.m_host->BroadcastAsync(Envelope("account_changed")));
             t.Run(t.m_host->BroadcastAsync(Envelope("activity_changed")));
             ASSERT_TRUE(events.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "activity_changed"; }));
             // Both broadcasts reached the healthy guest; the first was sent before the one just
             // waited for.
             EXPECT_EQ(events.Values().size(), 2u);
             ASSERT_TRUE(t.m_gone.WaitFor([](const Guid&) { return true; }));
             t.Run(guest->DisposeAsync());
         }},
        {"a primary that never answers hello is given up after the handshake limit",
         [](HubIpcBrokerTest& t) {
             HubIpcBroker::Limits limits;
             limits.Handshake = 200ms;
             auto guest = t.Broker(limits);
             // Without a secret file the attempt would end before the handshake, so any content
             // will do here.
             testkit::WriteFile(t.SecretPath(), "c2PzchV5EW3yJQSlwBQtvJSuiAZ3eBA8RJ0mzdNqIDTer0iekmB=");
             // Listening, so the connect succeeds, but nothing ever reads or answers.
             asio::io_context idle;
             Protocol::acceptor mute(idle, Protocol::endpoint(guest->PipePath()));
             testkit::LogCapture log;
             // The connect succeeds at once, so the 200 ms handshake limit is what ends the
             // attempt.
             EXPECT_FALSE(t.Run(guest->TryConnectAsync(1000ms)));
             EXPECT_FALSE(guest->IsGuestConnected());
             EXPECT_TRUE(log.Contains(spdlog::level::debug, "[HubIpc] Guest handshake failed."));
             EXPECT_FALSE(t.Run(guest->TryConnectAsync(1000ms))) << "the connect lock was let go";
             mute.close();
             // Closing a Unix socket leaves its file behind, and the next case uses the same path.
             std::filesystem::remove(guest->PipePath());
             t.Run(guest->DisposeAsync());
         }},
        {"a guest that stops reading is dropped within the write limit, the others receive every broadcast",
         [](HubIpcBrokerTest& t) {
             HubIpcBroker::Limits limits;
             limits.GuestWrite = 1000ms;  // the healthy guest reads each frame well within it
             t.m_host = t.Broker(limits);
             // The replaced host took its subscription with it.
             t.m_host->GuestDisconnected().Add([&t](const Guid& id) { t.m_gone.Add(id); });
             t.Host();
             RawGuest stalled(t.m_host->PipePath());
             stalled.Write(t.HelloLine());
             ASSERT_EQ(stalled.ReadEnvelope().value_or(HubIpcEnvelope{}).Kind, "hello_ack");
             auto guest = t.Broker();
             Recorder<HubIpcEnvelope> events;
             guest->OnEvent().Add([&](const HubIpcEnvelope& envelope) { events.Add(envelope); });
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             testkit::LogCapture log;
             // Frames larger than a socket's send buffer: the first one the stalled guest does not take blocks.
             auto big = Envelope("activity_changed");
             big.Payload = std::string(250'000, 'x');
             int sent = 0;
             // How much the kernel buffers for a guest that does not read varies, so frames are
             // sent until the host drops it. The ceiling of 64 ends the loop if it never does.
             while (t.m_gone.Values().empty() && sent < 64) {
                 // Numbers the frames: if the drop comes during the third, sent is 3, and the
                 // healthy guest must end with three events, the last marked "3".
                 big.EventKind = std::to_string(++sent);
                 t.Run(t.m_host->BroadcastAsync(big));
             }
             // Exactly one, so the healthy guest was not dropped with it.
             ASSERT_EQ(t.m_gone.Values().size(), 1u) << "the stalled guest was dropped";
             EXPECT_EQ(log.LinesStartingWith("[HubIpc] A guest stopped reading; it was disconnected.").size(), 1u);
             const std::string last = std::to_string(sent);
             ASSERT_TRUE(events.WaitFor([&](const HubIpcEnvelope& e) { return e.EventKind == last; }));
             EXPECT_EQ(events.Values().size(), static_cast<std::size_t>(sent));
             // Broadcasting still works for the remaining guest after the drop.
             t.Run(t.m_host->BroadcastAsync(Envelope("account_changed")));
             ASSERT_TRUE(events.WaitFor([](const HubIpcEnvelope& e) { return e.Kind == "account_changed"; }));
             t.Run(guest->DisposeAsync());
         }},
        {"stopping leaves a secret file a newer primary wrote",
         [](HubIpcBrokerTest& t) {
             t.Host();
             // The file no longer holds what this host wrote, so stopping has to leave it as it
             // is.
             testkit::WriteFile(t.SecretPath(), "bmY3VPQjvPLtgLFwrBciEKZwH5TroZpoOdRxRst8YHSmEH==");
             t.Run(t.m_host->StopHostAsync());
             EXPECT_EQ(ReadText(t.SecretPath()), "bmY3VPQjvPLtgLFwrBciEKZwH5TroZpoOdRxRst8YHSmEH==");
         }},
        {"an empty line ends the guest's connection quietly",
         [](HubIpcBrokerTest& t) {
             t.Host();
             RawGuest raw(t.m_host->PipePath());
             raw.Write(t.HelloLine());
             ASSERT_EQ(raw.ReadEnvelope().value_or(HubIpcEnvelope{}).Kind, "hello_ack");
             // Captured after the handshake, so that just the end of the connection is judged.
             testkit::LogCapture log;
             // A line end alone is a complete frame of length zero.
             raw.Write("\n");
             EXPECT_FALSE(raw.ReadLine());
             // Waits until the host has finished with the connection; checking for missing log
             // lines earlier would prove nothing.
             ASSERT_TRUE(t.m_gone.WaitFor([](const Guid&) { return true; }));
             EXPECT_TRUE(log.LinesStartingWith("[HubIpc] Host connection").empty()) << log.Text();
             EXPECT_TRUE(t.m_handled.Values().empty());
         }},
        {"an over-long frame ends the connection; an over-long envelope is never sent",
         [](HubIpcBrokerTest& t) {
             t.Host();
             auto guest = t.Broker();
             ASSERT_TRUE(t.Run(guest->TryConnectAsync(1000ms)));
             testkit::LogCapture log;
             auto big = Envelope("ping");
             // The payload alone fills the limit, so the JSON around it pushes the envelope over.
             big.Payload = std::string(IpcFrame::MaxTextBytes, 'x');
             EXPECT_FALSE(t.Run(guest->RequestAsync(big, 5000ms)));
             EXPECT_EQ(log.LinesStartingWith("[HubIpc] Dropped an outgoing ping frame of").size(), 1u);
             // Dropping the frame costs the request but not the connection.
             EXPECT_TRUE(guest->IsGuestConnected());
             RawGuest raw(t.m_host->PipePath());
             raw.Write(t.HelloLine());
             ASSERT_EQ(raw.ReadEnvelope().value_or(HubIpcEnvelope{}).Kind, "hello_ack");
             // One byte over and without a line end: the host has to give up on length, not wait
             // for the line to finish.
             raw.Write(std::string(IpcFrame::MaxTextBytes + 1, 'x'));
             EXPECT_FALSE(raw.ReadLine());
             EXPECT_TRUE(log.WaitForLine("[HubIpc] Host connection closed.", 30s));
             t.Run(guest->DisposeAsync());
         }},
    };
    for (const auto& c : cases) {
        // Adds the case's name to each failure inside its body.
        SCOPED_TRACE(c.Name);
        // Each case starts from a host that is not hosting and a fresh world.
        Run(m_host->StopHostAsync());
        // A case may have overwritten the secret, and stopping leaves a file it did not write.
        std::filesystem::remove(SecretPath());
        m_host = Broker();
        m_gone.Clear();
        m_handled.Clear();
        // A completed source cannot be reset, so each case gets a new one.
        m_release = TaskCompletionSource<void>();
        m_host->GuestDisconnected().Add([this](const Guid& id) { m_gone.Add(id); });
        // A failed ASSERT returns from this body alone, so the remaining cases still run.
        c.Body(*this);
    }
}

// In a forked child: acts as uid 65534 on the socket while the file system still sees root (fsuid), so that it can
// reach the test's folders.
bool BecomeNobody() {
    // The group goes first, because giving up the user id also gives up the right to change
    // groups. The saved ids stay 0, which is what permits the next call.
    if (setresgid(65534, 65534, 0) != 0 || setresuid(65534, 65534, 0) != 0) return false;
    // Changing the effective user id also changes the file system id, so it is set back
    // afterwards.
    setfsuid(0);
    return true;
}

TEST_F(HubIpcBrokerTest, AGuestOfAnotherUserIsRefusedBeforeTheHandshake) {
    // Changing to another user id needs root, so other runs skip instead of failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Before the accept loop starts: its log line is ordered after the capture only by the socket otherwise.
    testkit::LogCapture log;
    Host();
    const std::string path = m_host->PipePath();
    // Built before the fork: the child has just the forking thread, and a lock that another thread
    // held, such as the allocator's, would stay locked there.
    const std::string hello = HelloLine();
    const pid_t child = fork();
    if (child == 0) {
        // Leaves through _exit, so the child runs neither the fixture's destructors nor the rest
        // of the test program.
        if (!BecomeNobody()) _exit(10);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy adds no terminator; the zeroed structure and the byte held back provide it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
        // Even the right secret gets no acknowledgement.
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        char reply[16];
        // Zero is a closed connection and a negative value an error such as a reset; both mean
        // that no reply came.
        _exit(read(fd, reply, sizeof reply) <= 0 ? 0 : 13);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 13: got a reply";
    EXPECT_TRUE(log.WaitForLine("[HubIpc] Refused a guest of another user (uid 65534).", 30s));
    EXPECT_TRUE(m_handled.Values().empty());
}

TEST_F(HubIpcBrokerTest, AHostOfAnotherUserIsNeverSentTheSecret) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // Gives the guest a real file to read, so that it has something it could send.
    testkit::WriteFile(SecretPath(), "c2KqdaB9VCBeRDDdkDPogHKfHVXnznLsMWM8JEY5xTHcqKQjbn==");
    const std::string path = m_host->PipePath();
    // Tells the parent when the child listens; connecting earlier would fail for lack of a
    // listener and prove nothing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (!BecomeNobody()) _exit(10);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // Works in the test's folder because file access still counts as root.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
            _exit(11);
        }
        if (write(ready[1], "r", 1) != 1) _exit(12);
        const int guest = accept(listener, nullptr, nullptr);
        if (guest < 0) _exit(11);
        // The guest closes without a word; whatever arrives is a leak.
        char received[64];
        const ssize_t count = read(guest, received, sizeof received);
        unlink(path.c_str());
        _exit(count <= 0 ? 0 : 13);
    }
    // With this end open, a child that exits early would leave the read below waiting forever;
    // closed, the read returns 0 and the test fails.
    close(ready[1]);
    char mark = 0;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    testkit::LogCapture log;
    // Has the same socket path as the fixture's host, which never starts hosting here, so the
    // child is the one listening.
    auto guest = Broker();
    EXPECT_FALSE(Run(guest->TryConnectAsync(5000ms)));
    int status = 0;
    // The child exits after its read has returned, so its code tells whether the guest sent
    // anything.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no listener, 13: the guest sent something";
    EXPECT_EQ(log.LinesStartingWith("[HubIpc] The broker socket belongs to another user; the secret was not sent.")
                  .size(),
              1u);
}

// Real instances: the primary of the election hosts, a follower reaches it only through the handshake, and when the
// primary is killed the follower that takes over hosts and the third instance reaches it.
TEST(HubIpcBrokerProcesses, FollowersReachThePrimaryAndItsSuccessor) {
    HubInstanceWorld world;
    auto first = world.Start();
    ASSERT_TRUE(first->WriteLine("elect"));
    // The answer and "hosting" are printed by different threads, so their order is not fixed.
    // Waiting for both means that the socket is ready for the second instance.
    ASSERT_TRUE(ReadEach(*first, {"state Primary", "hosting"}));
    auto second = world.Start();
    ASSERT_TRUE(second->WriteLine("elect"));
    ASSERT_EQ(ReadUntil(*second, "state ").back(), "state Follower");
    ASSERT_TRUE(second->WriteLine("connect"));
    ASSERT_EQ(ReadUntil(*second, "connected ").back(), "connected true");
    ASSERT_TRUE(second->WriteLine("request ping"));
    ASSERT_EQ(ReadUntil(*second, "reply ").back(), "reply pong");
    ASSERT_TRUE(first->WriteLine("broadcast activity_changed"));
    ASSERT_FALSE(ReadUntil(*second, "event activity_changed").empty());

    first->Kill();
    first->Wait();
    // No command is sent for this. The lost link and the take-over are noticed independently, so
    // either line may come first.
    ASSERT_TRUE(ReadEach(*second, {"log [HubIpc] Guest reader stopped.", "hosting"}))
        << "the follower lost its link, took over and hosts";
    auto third = world.Start();
    ASSERT_TRUE(third->WriteLine("elect"));
    ASSERT_EQ(ReadUntil(*third, "state ").back(), "state Follower");
    ASSERT_TRUE(third->WriteLine("connect"));
    // Works through the socket and secret of the second instance, as the first one is gone.
    ASSERT_EQ(ReadUntil(*third, "connected ").back(), "connected true");
    ASSERT_TRUE(third->WriteLine("request ping"));
    ASSERT_EQ(ReadUntil(*third, "reply ").back(), "reply pong");

    // An orderly stop says farewell to the followers before the lock goes.
    ASSERT_TRUE(second->WriteLine("stop"));
    // The losing-primary handler broadcasts the farewell before the lock is released; the third
    // instance then wins the election and hosts in turn.
    ASSERT_TRUE(ReadEach(*third, {"event primary_exit", "hosting"}));
}

}  // namespace
}  // namespace brevantix::testing

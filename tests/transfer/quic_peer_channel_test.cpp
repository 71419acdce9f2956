#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "engine/core/async/when.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/peer_fixture.hpp"

namespace brevantix::testing {
namespace {

using namespace std::chrono_literals;

class QuicPeerChannelTest : public PeerPairTest {
protected:
    // Ends one pair of a table before the next connects, once the server has ended its session on its own: only the
    // client is stopped; both are disposed and the listener closed.
    void EndPair() {
        Await(Executor(), m_client->StopAsync());
        m_client->Dispose();
        m_server->Dispose();
        m_client.reset();
        m_server.reset();
        m_listener->Close();
    }
};

// Each text is "<thread>:<index>"; per sending thread the indices must arrive in order, and all must arrive.
void ExpectAllInOrder(const std::vector<std::string>& received, int threads, int perThread) {
    ASSERT_EQ(received.size(), static_cast<size_t>(threads * perThread));
    std::map<int, int> next;
    for (const auto& text : received) {
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        const int thread = std::stoi(text.substr(0, colon));
        const int index = std::stoi(text.substr(colon + 1));
        ASSERT_EQ(index, next[thread]) << "out of order from thread " << thread;
        ++next[thread];
    }
}

// GCC names AddressSanitizer with a macro, clang only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANTIX_CLANG_ASAN 1
#endif
#endif
#ifndef BREVANTIX_CLANG_ASAN
#define BREVANTIX_CLANG_ASAN 0
#endif

TEST_F(QuicPeerChannelTest, TenThousandTextsBothWaysInOrderFromSeveralThreads) {
    Connect();
    constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the QUIC path down to about a hundred texts a second: a tenth of the texts.
    constexpr int kPerThread = 250;
#elif defined(__SANITIZE_ADDRESS__) || BREVANTIX_CLANG_ASAN
    // Under AddressSanitizer on a loaded machine the full count took up to 39 s against the 30 s wait.
    constexpr int kPerThread = 1'000;
#else
    constexpr int kPerThread = 2'500;
#endif
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // A mixture of sizes, including large texts that span many packets.
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                if (i % (kPerThread / 5) == 0) {
                    text += std::string(200'000, 'x');
                }
                EXPECT_TRUE(m_client->QueueControlMessage(text).IsCompletedSuccessfully());
                EXPECT_TRUE(m_server->QueueControlMessage(text).IsCompletedSuccessfully());
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(m_server->WaitForReceived(kThreads * kPerThread)) << m_server->Received().size() << " arrived";
    ASSERT_TRUE(m_client->WaitForReceived(kThreads * kPerThread)) << m_client->Received().size() << " arrived";
    ExpectAllInOrder(m_server->Received(), kThreads, kPerThread);
    ExpectAllInOrder(m_client->Received(), kThreads, kPerThread);
    EXPECT_EQ(m_client->State(), PeerState::Idle);
    EXPECT_EQ(m_server->State(), PeerState::Idle);
}

TEST_F(QuicPeerChannelTest, APeerThatReadsNothingMakesQueueingWaitAndIsDroppedAfterTheStallTimeout) {
    Connect();
    // The server's reader stops inside its dispatcher until the test ends.
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    struct Release {
        std::promise<void>& Promise;
        ~Release() { Promise.set_value(); }
    } releaseAtEnd{release};
    m_server->BeforeRecord = [gate](const std::string&) { gate.wait(); };
    m_client->SetControlQueueLimits({256 * 1024, 1s});

    // Texts that do not compress leave until the transport's windows are full (about 8 MiB on the wire), then
    // fill the queue; the rest wait for room.
    // They are made first: under a sanitizer making them takes longer than the stall limit, which runs from the
    // first text that waits.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('!', '~');
    std::vector<std::string> texts(400, std::string(64 * 1024, ' '));
    for (auto& text : texts) {
        for (auto& c : text) c = static_cast<char>(letter(random));
    }
    std::vector<Task<void>> queued;
    for (auto& text : texts) queued.push_back(m_client->QueueControlMessage(std::move(text)));
    ASSERT_FALSE(queued.back().IsCompleted());
    const auto waiting = queued.back();
    // Later texts wait behind it, in order.
    const auto later = m_client->QueueControlMessage("PAUSE");
    EXPECT_FALSE(later.IsCompleted());

    // Nothing is read for a second: the session ends, and what still waited is canceled.
    const auto ended = m_client->WaitForDisconnect();
    EXPECT_EQ(ended.first, "You got disconnected from your peer.");
    EXPECT_FALSE(ended.second);
    EXPECT_TRUE(waiting.IsCanceled());
    EXPECT_TRUE(later.IsCanceled());
}

TEST_F(QuicPeerChannelTest, AHubSessionAnswersOnlyShortTestPings) {
    const std::string longPing = "TEST_PING:" + std::string(1000, '9');
    struct Case {
        std::int32_t Capabilities;
        std::vector<std::string> Pongs;
    } cases[] = {
        {0, {"TEST_PONG:7", "TEST_PONG:" + std::string(1000, '9'), "TEST_PONG:8"}},  // a Quick Transfer session
        {7, {"TEST_PONG:7", "TEST_PONG:8"}},                                         // a hub session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Capabilities);
        Connect();
        m_server->Dispatch = true;
        m_server->SetHubCapabilities(c.Capabilities);
        for (const std::string& ping : {std::string("TEST_PING:7"), longPing, std::string("TEST_PING:8")}) {
            Await(Executor(), m_client->QueueControlMessage(ping).WaitAsync());
        }
        // Answers come in order: once the last is in, every earlier one was answered or dropped.
        ASSERT_TRUE(m_client->WaitForReceived(c.Pongs.size()));
        ASSERT_TRUE(m_server->WaitForReceived(3));
        EXPECT_EQ(m_client->Received(), c.Pongs);
        Await(Executor(), m_client->StopAsync());
        Await(Executor(), m_server->StopAsync());
        m_client->Dispose();
        m_server->Dispose();
        m_client.reset();
        m_server.reset();
        m_listener->Close();
    }
}

TEST_F(QuicPeerChannelTest, QueueingAfterTheLifetimeEndedIsCanceled) {
    Connect();
    m_client->LifetimeSource()->Cancel();
    EXPECT_TRUE(m_client->QueueControlMessage("PAUSE").IsCanceled());
}

TEST_F(QuicPeerChannelTest, PeerLeavingIsReportedAsPeerLeft) {
    struct Case {
        const char* Name;
        bool CloseConnection;  // otherwise abort the streams
    };
    for (const Case c : {Case{"close with 4608", true}, Case{"abort with 18", false}}) {
        SCOPED_TRACE(c.Name);
        Connect();
        auto leaving = m_client;
        leaving->SetRoomExitInProgress(true);
        if (c.CloseConnection) {
            Await(Executor(), leaving->Connection()->CloseAsync(kLeaveCloseCode));
        } else {
            for (const auto& stream : {leaving->ControlStream(), leaving->FileStream(), leaving->TimeoutStream()}) {
                stream->Abort(quic::QuicAbortDirection::Both, kLeaveAbortCode);
            }
        }
        const auto [message, peerLeft] = m_server->WaitForDisconnect();
        EXPECT_EQ(message, "Your peer has left the session.");
        EXPECT_TRUE(peerLeft);
        EXPECT_EQ(m_server->State(), PeerState::Disconnected);
        EXPECT_FALSE(m_server->ConnectionLost());
        EndPair();
    }
}

// Leaving ends this side's control read through its own abort and close: that read is cancelled, not failed, so
// nothing is logged at Error even when the workers stop before the control loop has wound down (as when the
// application quits right after leaving). The other side, a process of its own in real use, has seen its
// disconnection before the shared workers stop.
TEST(ControlLoopEndTest, LeavingLogsNoErrorWhenTheWorkersStopRightAfter) {
    testkit::LogCapture log;
    for (int round = 0; round < 10; ++round) {
        WorkerPool pool(2);
        const auto executor = pool.GetExecutor();
        LoopbackPair pair = ConnectLoopbackPair(executor, {}, kWait);
        std::vector<std::shared_ptr<LoopbackPeer>> peers;
        for (const bool client : {true, false}) {
            auto peer = std::make_shared<LoopbackPeer>(client ? pair.ClientCertificate : pair.ServerCertificate,
                                                       executor);
            peer->SetOwnsCertificate(false);
            StartLoopbackSession(*peer, client ? pair.ClientConnection : pair.ServerConnection,
                                 client ? pair.ClientStreams : pair.ServerStreams);
            peers.push_back(std::move(peer));
        }
        auto otherSideDone = std::make_shared<std::promise<void>>();
        peers[1]->OnDisconnected.Add([otherSideDone](const PeerDisconnectedEvent&) {
            try {
                otherSideDone->set_value();
            } catch (const std::future_error&) {  // raised twice: the first one counts
            }
        });
        const std::future<void> seen = otherSideDone->get_future();
        Await(executor, peers[0]->LeaveRoomAsync());
        ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
        pool.Stop();
        // As the application does on quit: the sessions release their transports, so nothing waits on the stopped
        // workers for ever.
        for (const auto& peer : peers) peer->Dispose();
        peers.clear();
        pair = LoopbackPair{};
    }
    for (const auto& entry : log.Entries()) {
        EXPECT_LT(entry.Level, spdlog::level::err) << entry.Text;
    }
}

TEST_F(QuicPeerChannelTest, BlackholedConnectionIsReportedAsDisconnected) {
    auto blackhole = std::make_shared<std::atomic<bool>>(false);
    quic::QuicConnectionSettings settings;
    settings.IdleTimeout = 1500ms;
    settings.KeepAliveInterval = 300ms;
    settings.DropIncomingDatagram = [blackhole] { return blackhole->load(); };
    Connect(settings);
    TaskCompletionSource<FileTransferStatus> attempt;
    m_server->SetFileTransferCompleted(attempt);
    blackhole->store(true);

    for (auto* peer : {&m_client, &m_server}) {
        const auto [message, peerLeft] = (*peer)->WaitForDisconnect();
        EXPECT_EQ(message, "You got disconnected from your peer.");
        EXPECT_FALSE(peerLeft);
        EXPECT_TRUE((*peer)->ConnectionLost());
        EXPECT_EQ((*peer)->State(), PeerState::Idle);  // a lost connection keeps the state for a resume
    }
    EXPECT_FALSE(attempt.GetTask().IsCompleted());
    EXPECT_EQ(m_server->LastTransferFailureDetail(), "You got disconnected from your peer.");
}

TEST_F(QuicPeerChannelTest, ReplacementFileStreamIsAdoptedByThePeer) {
    Connect();
    const auto original = m_server->FileStream();
    Await(Executor(), m_server->FileStreamReady().WaitAsync());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_server->ResetFileStreamState();
        m_client->ResetFileStreamState();
        const auto before = m_server->FileStream();
        const Task<void> serverReady = m_server->FileStreamReady();
        EXPECT_FALSE(serverReady.IsCompleted());

        Await(Executor(), m_client->OpenNewFileStreamAsync());
        EXPECT_TRUE(m_client->FileStreamReady().IsCompleted());
        Await(Executor(), WaitAsync(serverReady, kWait));
        const auto adopted = m_server->FileStream();
        ASSERT_NE(adopted, before);

        // The new streams carry the batch bytes.
        const std::string payload = "batch bytes " + std::to_string(round);
        Await(Executor(), m_client->FileStream()->WriteAsync(
                              std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
        std::string got(payload.size(), '\0');
        size_t have = 0;
        while (have < got.size()) {
            have += Await(Executor(), adopted->ReadAsync(std::span(reinterpret_cast<std::uint8_t*>(got.data()) + have,
                                                                   got.size() - have)));
        }
        EXPECT_EQ(got, payload);
    }
    EXPECT_NE(m_server->FileStream(), original);
    EXPECT_EQ(m_server->State(), PeerState::Idle);
}

// Streams the peer resets right after writing their marker (as a file stream dropped at once) end only themselves,
// whether the reset overtakes the marker or not: the file stream opened after them is still adopted.
TEST_F(QuicPeerChannelTest, StreamsResetRightAfterTheirMarkerLeaveTheNextFileStreamAdopted) {
    Connect();
    Await(Executor(), m_server->FileStreamReady().WaitAsync());
    m_server->ResetFileStreamState();
    const Task<void> serverReady = m_server->FileStreamReady();

    const std::uint8_t unknownMarker = 0xEE;  // ignored by the peer when it arrives
    for (int i = 0; i < 40; ++i) {
        const auto dropped = Await(Executor(), m_client->Connection()->OpenBidirectionalStreamAsync());
        Await(Executor(), dropped->WriteAsync(std::span(&unknownMarker, 1)));
        try {
            Await(Executor(), dropped->FlushAsync());
        } catch (const quic::QuicTransportException&) {
            // the peer read the marker and dropped the stream first
        }
        dropped->Abort(quic::QuicAbortDirection::Both, 42);
        dropped->Dispose();
    }
    Await(Executor(), m_client->OpenNewFileStreamAsync());
    Await(Executor(), WaitAsync(serverReady, kWait));
    EXPECT_EQ(m_server->State(), PeerState::Idle);
}

TEST_F(QuicPeerChannelTest, BrokenFramesAndAClosedControlStreamEndTheSession) {
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        bool CloseAfter;
    };
    const Case cases[] = {
        {"length with the top bit set", {0x80, 0, 0, 0}, false},
        {"payload that is not Brotli", {0, 0, 0, 3, 0xFF, 0xFF, 0xFF}, false},
        {"stream closed inside a frame", {0, 0, 0, 9, 1}, true},
        {"stream closed between frames", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Connect();
        // Bytes written under the writer loop's feet; the writer has nothing queued, so frames do not interleave.
        auto control = m_client->ControlStream();
        m_client->SetRoomExitInProgress(true);
        if (!c.Bytes.empty()) {
            Await(Executor(), control->WriteAsync(c.Bytes));
        }
        if (c.CloseAfter) {
            control->CompleteWrites();
        }
        const auto [message, peerLeft] = m_server->WaitForDisconnect();
        EXPECT_EQ(message, "You got disconnected from your peer.");
        EXPECT_FALSE(peerLeft);
        EXPECT_EQ(m_server->State(), PeerState::Idle);
        // The session does not stay up without its reader: it was stopped.
        std::promise<void> stopped;
        auto registration = m_server->LifetimeToken().Register([&stopped] { stopped.set_value(); });
        EXPECT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
        registration.Dispose();
        EndPair();
    }
}

}  // namespace
}  // namespace brevantix::testing

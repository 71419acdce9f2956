// An admitted member turned hostile: it stops reading its control stream while asking for listings, sends hub
// messages that decompress to hundreds of MiB, offers huge batches nobody asked for and knocks again and again.
// The owner's heap, its other sessions' listings and its session table stay bounded.
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/net/hub_signaling_records.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/transfer/control_frame.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "tests/testkit/heap_meter.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_hostile_member_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Holds a member's control reader inside its hub-message handler while closed.
struct ReadGate {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Closed = false;

    void Pass() {
        std::unique_lock lock(Mutex);
        Changed.wait(lock, [&] { return !Closed; });
    }
    void Set(bool closed) {
        std::lock_guard lock(Mutex);
        Closed = closed;
        Changed.notify_all();
    }
};

// One member session, connected on the member's own worker pool.
struct MemberLink {
    std::shared_ptr<IHubLadderTransport> Transport;
    std::shared_ptr<QuicPeer> Peer;
    std::shared_ptr<ReadGate> Gate = std::make_shared<ReadGate>();
    std::shared_ptr<Inbox> Messages = std::make_shared<Inbox>();
    std::unique_ptr<HubFileCatalogClient> Catalog;
    std::shared_ptr<HubHostSession> OwnerSession;  // the owner's side of this session
};

// One frame whose text is `prefix` and then `fill` spaces, compressed piece by piece: the text is never whole in
// this process.
std::vector<std::uint8_t> HugeFrame(std::string_view prefix, std::size_t fill) {
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 1);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22);
    std::vector<std::uint8_t> frame(4);
    const std::string spaces(64 * 1024, ' ');
    std::array<std::uint8_t, 64 * 1024> out{};
    const auto pump = [&](std::string_view input, BrotliEncoderOperation op) {
        std::size_t availableIn = input.size();
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
        do {
            std::size_t availableOut = out.size();
            std::uint8_t* nextOut = out.data();
            BrotliEncoderCompressStream(encoder, op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            frame.insert(frame.end(), out.data(), nextOut);
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder) ||
                 (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
    };
    pump(prefix, BROTLI_OPERATION_PROCESS);
    for (std::size_t left = fill; left > 0;) {
        const std::size_t n = std::min(left, spaces.size());
        pump(std::string_view(spaces).substr(0, n), BROTLI_OPERATION_PROCESS);
        left -= n;
    }
    pump({}, BROTLI_OPERATION_FINISH);
    BrotliEncoderDestroyInstance(encoder);
    const auto length = static_cast<std::uint32_t>(frame.size() - 4);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

// "BATCH_OFFER:" and the manifest of `files` empty files under one folder, written out directly.
std::string EmptyFilesOffer(int files) {
    NetworkManifest manifest;
    manifest.BatchId = std::string(64, 'a');
    manifest.Files.push_back({"d/f", 0, 0, 0, {}});
    const std::string one = CoreJsonContext::Default().Serialize(manifest);
    const auto open = one.find('{', one.find('['));
    const auto close = one.rfind(']');
    const std::string entry = one.substr(open, close - open);  // {"RelativePath":"d/f",...}
    const auto name = entry.find("d/f");
    std::string text = "BATCH_OFFER:" + one.substr(0, open);
    text.reserve(text.size() + static_cast<std::size_t>(files) * (entry.size() + 8));
    for (int i = 0; i < files; ++i) {
        if (i > 0) text += ',';
        text.append(entry, 0, name + 3);
        text += std::to_string(i);
        text.append(entry, name + 3);
    }
    text += one.substr(close);
    return text;
}

struct LogFirst {
    testkit::LogCapture m_log;
};

HubRuntimeTuning Tuning() {
    HubRuntimeTuning tuning;
    // A member that reads nothing is dropped after two seconds here, not thirty.
    tuning.Runtime = [](HubProjectRuntime::Dependencies& deps) { deps.ControlQueue.StallTimeout = 2s; };
    tuning.Tokens["member2-tok"] = standin::Identity{6, "second@example.com", 3, "Client Co", false, ""};
    tuning.Tokens["member3-tok"] = standin::Identity{7, "third@example.com", 3, "Client Co", false, ""};
    return tuning;
}

class HubHostileMember : protected LogFirst, public HubRuntimeEndToEnd {
protected:
    HubHostileMember() : HubRuntimeEndToEnd(Tuning()) {
        for (const char* email : {"second@example.com", "third@example.com"}) {
            HubMember member(m_projectId, email, std::nullopt, hub_test::At(0));
            hub_test::HubCatalogTest::Run(m_members.UpsertAsync(member));
        }
    }

    ~HubHostileMember() override {
        for (auto& link : m_links) {
            link->Gate->Set(false);
            link->Catalog.reset();
        }
        for (auto& link : m_links) {
            try {
                testkit::RunAwaitable(m_memberPool.GetExecutor(), link->Transport->DisposeAsync(), kWait);
            } catch (const std::exception&) {
                // already gone with the owner's close
            }
        }
        m_links.clear();
    }

    // A member session that is browsing: accepted, connected and sent its first invalidation.
    MemberLink& Join(const std::string& token = "member-tok") {
        const int before = m_runtime->ClientCount();
        const auto known = m_runtime->Sessions();
        auto member = Knock(token);
        EXPECT_TRUE(Run(member->JoinOutcomeTask().WaitAsync()).Accepted);
        auto ladder = testkit::MakeLoopbackLadder(m_dir / ("leases-member" + std::to_string(m_links.size())));
        const auto result = testkit::RunAwaitable(m_memberPool.GetExecutor(),
                                                  ladder->RunAsync(HubTransportRole::Client, member, "", {}, {}), kWait);
        EXPECT_TRUE(result.Connected) << result;
        auto link = std::make_unique<MemberLink>();
        link->Transport = result.Transport;
        link->Peer = result.Transport->Peer();
        link->Peer->OnHubControlMessage.Add([gate = link->Gate, inbox = link->Messages](const std::string& message) {
            gate->Pass();
            inbox->Add(message);
        });
        link->Catalog = std::make_unique<HubFileCatalogClient>(link->Peer);
        try {
            m_memberListening.set_value();
        } catch (const std::future_error&) {
            // set by an earlier join
        }
        EXPECT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == before + 1; }));
        EXPECT_TRUE(link->Messages->WaitFor("HUB_FS_INVALIDATED:", 1));
        for (const auto& session : m_runtime->Sessions()) {
            if (std::find(known.begin(), known.end(), session) == known.end()) link->OwnerSession = session;
        }
        m_links.push_back(std::move(link));
        return *m_links.back();
    }

    HubFileListResponse ListOn(MemberLink& link, std::optional<std::string> parent) {
        return Run(link.Catalog->ListAsync(std::move(parent), std::nullopt, false, 30s, {}, {}));
    }

    std::string TokenOf(MemberLink& link, const std::string& name) {
        // A root listed while the catalog still loads may come back empty; its invalidation follows.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::size_t seen = link.Messages->WithPrefix("HUB_FS_INVALIDATED:").size();
            const auto root = ListOn(link, std::nullopt);
            for (const auto& entry : *root.Entries) {
                if (entry.Name == name) return *entry.NodeToken;
            }
            link.Messages->WaitFor("HUB_FS_INVALIDATED:", seen + 1);
        }
        ADD_FAILURE() << "no entry " << name;
        return {};
    }

    // Writes bytes on the member's control stream as they are, beside its own writer.
    void WriteRaw(MemberLink& link, std::vector<std::uint8_t> bytes) {
        auto write = [](std::shared_ptr<quic::QuicStream> stream,
                        std::vector<std::uint8_t> data) -> asio::awaitable<void> { co_await stream->WriteAsync(data); };
        testkit::RunAwaitable(m_memberPool.GetExecutor(), write(link.Peer->ControlStream(), std::move(bytes)), kWait);
    }

    // Completes when the owner's peer of `link`'s session refuses an offer (its machine takes the refusal).
    std::shared_future<void> OwnerRefusal(MemberLink& link) {
        const std::shared_ptr<QuicPeer> owner = link.OwnerSession ? link.OwnerSession->Peer() : nullptr;
        EXPECT_TRUE(owner);
        auto refused = std::make_shared<std::promise<void>>();
        auto done = refused->get_future().share();
        if (owner) {
            owner->OnSessionTransitioned.Add([refused, once = std::make_shared<std::once_flag>()](
                                                 const PeerStateMachine::Transition& transition) {
                if (transition.Trigger == PeerTrigger::Reject) std::call_once(*once, [&] { refused->set_value(); });
            });
        }
        return done;
    }

    WorkerPool m_memberPool{2};
    std::vector<std::unique_ptr<MemberLink>> m_links;
};

TEST_F(HubHostileMember, AMemberThatStopsReadingIsClosedWithTheOwnersHeapBounded) {
    MemberLink& member = Join();
    const std::string big = TokenOf(member, "Big");
    // One request, sent 20,000 times: the owner answers each.
    HubFileListRequest request;
    request.RequestId = Guid::NewGuid();
    request.ParentToken = big;
    const auto frame = EncodeControlFrame(FormatHubControlMessage(request));
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
    member.Gate->Set(true);  // the member reads nothing from here on

    testkit::HeapPeak heap;
    const auto started = std::chrono::steady_clock::now();
    try {
        WriteRaw(member, std::move(burst));
    } catch (const std::exception&) {
        // the owner may have closed the session before the last request left
    }
    EXPECT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 0; }));
    heap.Stop();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[figures] 20,000 listings to a member that reads nothing: heap rise " << heap.Rise() / kMiB
              << " MiB, session closed after " << elapsed.count() << " ms\n";
    EXPECT_LT(heap.Rise(), 64 * kMiB);
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn, "[Control] Closing the session: the peer read nothing"));
}

TEST_F(HubHostileMember, AHugeSmallKindMessageIsDroppedWithoutBeingDecoded) {
    MemberLink& member = Join();
    // Each kind that never needs much room, as one frame of about 37 KiB that decompresses to 200 MiB.
    for (const std::string_view prefix : {"HUB_FS_LIST_REQUEST:", "TEST_PING:", "PAUSE", "NOT_A_KIND:"}) {
        SCOPED_TRACE(prefix);
        auto frame = HugeFrame(prefix, 200 * kMiB);
        testkit::HeapPeak heap;
        const auto started = std::chrono::steady_clock::now();
        WriteRaw(member, std::move(frame));
        // The session still answers, in order, after the frame.
        EXPECT_EQ(ListOn(member, std::nullopt).Entries->size(), 1u);
        heap.Stop();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[figures] a 200 MiB " << prefix << " message: heap rise " << heap.Rise() / 1024 << " KiB, "
                  << elapsed.count() << " ms\n";
        // The decoder's window of 4 MiB is taken before the first byte of text says its kind.
        EXPECT_LT(heap.Rise(), 8 * kMiB);
    }
    EXPECT_EQ(m_runtime->ClientCount(), 1);
}

TEST_F(HubHostileMember, AnOfferNobodyAskedForIsRefusedBeforeItsManifestIsRead) {
    MemberLink& member = Join();
    auto frame = EncodeControlFrame(EmptyFilesOffer(900000));
    const std::size_t wire = frame.size();
    const auto refused = OwnerRefusal(member);
    testkit::HeapPeak heap;
    const auto started = std::chrono::steady_clock::now();
    WriteRaw(member, std::move(frame));
    ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    heap.Stop();
    std::cout << "[figures] an unasked offer of 900,000 empty files (" << wire / 1024 << " KiB on the wire): refused after " << elapsed.count() << " ms, heap rise " << heap.Rise() / 1024
              << " KiB\n";
    // About 40 ms on an idle machine, the 1.4 MiB write included; reading the manifest took over 30 s. The bound
    // leaves room for a loaded two-core machine.
    EXPECT_LT(elapsed, 2s);
    // Under 3 MiB in a plain build and 8.7 MiB under AddressSanitizer; reading the manifest took 1.2 GiB.
    EXPECT_LT(heap.Rise(), 16 * kMiB);
    // The session still serves its member.
    EXPECT_EQ(ListOn(member, std::nullopt).Entries->size(), 1u);
}

TEST_F(HubHostileMember, FourUnaskedOffersLeaveAnotherSessionsListingQuick) {
    std::vector<MemberLink*> offering = {&Join(), &Join(), &Join("member2-tok"), &Join("member2-tok")};
    MemberLink& other = Join("member3-tok");
    const auto frame = EncodeControlFrame(EmptyFilesOffer(900000));
    std::vector<std::shared_future<void>> refusals;
    std::vector<std::future<void>> writes;
    for (MemberLink* link : offering) {
        refusals.push_back(OwnerRefusal(*link));
        writes.push_back(std::async(std::launch::async, [this, link, frame] { WriteRaw(*link, frame); }));
    }
    for (auto& write : writes) write.get();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ListOn(other, std::nullopt).Entries->size(), 1u);
    const auto listing = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    for (auto& refusal : refusals) EXPECT_EQ(refusal.wait_for(kWait), std::future_status::ready);
    std::cout << "[figures] four unasked offers at once: another session's root listing took " << listing.count()
              << " ms\n";
    // Tens of milliseconds on an idle machine; while four manifests held the workers, seconds.
    EXPECT_LT(listing, 1s);
}

// A ladder that never connects: a session stays in negotiation until it is closed.
class EndlessLadder final : public IHubConnectionLadder {
public:
    asio::awaitable<HubLadderResult> RunAsync(HubTransportRole, std::shared_ptr<IHubLadderSignaling>, std::string,
                                              CancellationToken token, HubPhaseCallback) override {
        try {
            co_await Delay(std::chrono::hours(1), token);
        } catch (const OperationCanceledException&) {
        }
        co_return HubLadderResult{};
    }
};

constexpr int kKnockers = 33;  // with two sessions each, one more than the project's ceiling

HubRuntimeTuning KnockTuning() {
    HubRuntimeTuning tuning;
    tuning.Runtime = [](HubProjectRuntime::Dependencies& deps) { deps.Ladder = std::make_shared<EndlessLadder>(); };
    for (int i = 0; i < kKnockers; ++i) {
        tuning.Tokens["knock" + std::to_string(i) + "-tok"] =
            standin::Identity{100 + i, "knock" + std::to_string(i) + "@example.com", 3, "Client Co", false, ""};
    }
    return tuning;
}

class HubKnockingMember : protected LogFirst, public HubRuntimeEndToEnd {
protected:
    HubKnockingMember() : HubRuntimeEndToEnd(KnockTuning()) {
        for (int i = 0; i < kKnockers; ++i) {
            HubMember member(m_projectId, "knock" + std::to_string(i) + "@example.com", std::nullopt, hub_test::At(0));
            hub_test::HubCatalogTest::Run(m_members.UpsertAsync(member));
        }
    }

    std::size_t SessionsOf(const std::string& email) {
        const auto sessions = m_runtime->Sessions();
        return static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(),
                                                      [&](const auto& s) { return s->RemoteEmail() == email; }));
    }
};

TEST_F(HubKnockingMember, AMemberKeepsAtMostTwoSessionsAndTheNewestKnockGetsIn) {
    for (int knock = 1; knock <= 7; ++knock) {
        auto member = Knock("knock0-tok");
        EXPECT_TRUE(Run(member->JoinOutcomeTask().WaitAsync()).Accepted) << knock;
        // The older sessions are closed before the newest is accepted.
        EXPECT_EQ(SessionsOf("knock0@example.com"), std::min<std::size_t>(knock, 2)) << knock;
    }
    std::cout << "[figures] seven knocks of one member: " << SessionsOf("knock0@example.com") << " sessions live\n";
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn, "Closing the oldest Hub session of a member"));
}

TEST_F(HubKnockingMember, AProjectRefusesKnocksBeyondItsCeilingAsABusyOwner) {
    for (int i = 0; i < kKnockers; ++i) {
        for (int twice = 0; twice < 2; ++twice) {
            auto member = Knock("knock" + std::to_string(i) + "-tok");
            const auto outcome = Run(member->JoinOutcomeTask().WaitAsync());
            if (i * 2 + twice < static_cast<int>(HubProjectRuntime::kMaxLiveSessions)) {
                EXPECT_TRUE(outcome.Accepted) << i;
            } else {
                EXPECT_FALSE(outcome.Accepted);
                ASSERT_TRUE(outcome.Rejection);
                EXPECT_EQ(outcome.Rejection->ReasonCode, std::string(hub_join_reason::HostRefreshing));
            }
        }
    }
    EXPECT_EQ(m_runtime->Sessions().size(), HubProjectRuntime::kMaxLiveSessions);
    EXPECT_TRUE(m_log.Contains(spdlog::level::warn, "Refused a Hub join for project"));
}

}  // namespace
}  // namespace brevantix::e2e::hub_hostile_member_test

/*
 * Runs HubConnectionLadder against a fake signaling channel and a fake transport, through its
 * rungs Direct, RoleSwap and Relay. A test plays the remote side in Signaling->OnSend, which
 * reacts to what the ladder sends, and shapes the transport in Configure, which runs when the
 * transport is created. RunWith then blocks until the ladder ends, and the test compares the
 * result, the reported phases, the sent message types and the transport's call list. Hooks have to
 * be in place before the run starts, and table tests call NextCase so that messages settled in one
 * case do not reach the next.
 */
#include "engine/connect/hub_connection_ladder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/core/async/worker_pool.hpp"
#include "tests/connect/hub_ladder_doubles.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testing::FakeLadderSignaling;
using testing::FakeLadderTransport;
using Phases = std::vector<HubConnectionPhase>;
using Strings = std::vector<std::string>;
constexpr auto Client = HubTransportRole::Client;
constexpr auto Server = HubTransportRole::Server;
constexpr auto Direct = HubConnectionPhase::Direct;
constexpr auto RoleSwap = HubConnectionPhase::RoleSwap;
constexpr auto Relay = HubConnectionPhase::Relay;

// The two thumbprints differ so that a test can tell which message the ladder took its remote
// thumbprint from: answers carry the server's, offers the client's.
const std::string kServerThumb = "00112233445566778899AABBCCDDEEFF00112233";
const std::string kClientThumb = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";

std::string AnswerJson(std::vector<std::string> candidates) {
    return WriteJson(Answer{std::move(candidates), kServerThumb});
}
std::string OfferJson() {
    return WriteJson(Offer{{"127.0.0.1"}, {40001}, kClientThumb, std::nullopt});
}

// A complete set of details that the relay rung accepts. RelayRungOutcomes damages one field at a
// time, so a failure there can be traced to that field.
RelayInfo GoodRelay(std::optional<std::string> role = std::nullopt) {
    return RelayInfo{true, "127.0.0.1", 45000, "dG9rZW4=", std::move(role), "http://127.0.0.1:1", "session-1"};
}

// The members are public because the lambdas in CancellationAtEveryRung reach them through a
// HubLadderTest&. From the subclass that TEST_F generates, protected access through a reference to
// the base would not compile.
class HubLadderTest : public ::testing::Test {
public:
    // Real timers still run in these tests. The default waits of 3 to 15 seconds shrink to 200 and
    // 300 ms, so a case that reaches the relay by running out of time stays quick.
    static HubLadderTimings Short() { return {200ms, 300ms, 300ms, 300ms, 300ms}; }

    HubConnectionLadder MakeLadder(HubConnectionLadder::ListenerPoolProvider provider = {}) {
        return HubConnectionLadder(Short(), std::move(provider),
                                   [this](HubTransportRole role, const std::string& stun, const UdpPortPool& pool,
                                          const boost::asio::any_io_executor& executor) {
                                       auto transport =
                                           std::make_shared<FakeLadderTransport>(role, executor, m_allocator);
                                       // Configure runs before the ladder receives the transport,
                                       // so its hooks are ready for the ladder's first call. It
                                       // also runs outside m_factoryMutex, so with two runs at
                                       // once it has to guard its own shared data.
                                       if (Configure) Configure(*transport);
                                       std::lock_guard lock(m_factoryMutex);
                                       m_stun = stun;
                                       m_pool = pool;
                                       // Keeps the latest transport alive for the test. A failed
                                       // run returns a null transport, yet its call list can still
                                       // be checked through this pointer.
                                       m_transport = transport;
                                       return transport;
                                   });
    }

    HubLadderResult Run(HubTransportRole role, CancellationToken token = {}) {
        auto ladder = MakeLadder();
        return RunWith(ladder, role, std::move(token));
    }

    // Takes the ladder by reference, and the caller keeps it alive; blocking here until the
    // coroutine ends means that the run cannot outlast it.
    HubLadderResult RunWith(HubConnectionLadder& ladder, HubTransportRole role, CancellationToken token = {}) {
        return testkit::RunAwaitable(
            m_workers.GetExecutor(),
            ladder.RunAsync(role, Signaling, "stun.test:3478", std::move(token), [this](HubConnectionPhase phase) {
                std::lock_guard lock(m_mutex);
                // The phase is recorded before the handler runs, so it is in the list even when
                // OnPhase throws.
                m_phases.push_back(phase);
                // The handler runs with m_mutex held. It must not call ReportedPhases or NextCase,
                // which lock the same non-recursive mutex. What it throws goes on into the ladder.
                if (OnPhase) OnPhase(phase);
            }));
    }

    Phases ReportedPhases() {
        std::lock_guard lock(m_mutex);
        return m_phases;
    }

    // Starts one case of a table afresh: new signaling and no reported phases. Returns the case's signaling.
    FakeLadderSignaling* NextCase() {
        // A new object is needed because a completion source settles once: an answer left from the
        // previous case would be taken at once by the next run. Configure and OnPhase are not
        // reset here, so a case that must not inherit them clears them itself.
        Signaling = std::make_shared<FakeLadderSignaling>();
        std::lock_guard lock(m_mutex);
        m_phases.clear();
        // A raw pointer is enough for hooks stored in this same object. A shared_ptr captured in
        // its own OnSend would form a cycle and keep the signaling alive.
        return Signaling.get();
    }

    // The member's way to the relay rung: the direct race fails and the swapped offer never comes.
    void MemberToRelay() {
        // The swap request is deliberately left unanswered, so the ladder reaches the relay when
        // its wait for the swapped offer runs out.
        Signaling->OnSend = [this](const std::string& type, const std::string&) {
            if (type == "offer") Signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
        };
    }

    // The relay details arrive on the relay request; the relay connects unless told otherwise.
    void RelayAnswers(RelayInfo details, bool connects = true) {
        // Wraps the OnSend that is set at this moment, so call this after the case has installed
        // its own hook; assigning OnSend later would drop the relay reply. Configure, in contrast,
        // is replaced outright.
        auto previous = Signaling->OnSend;
        Signaling->OnSend = [this, previous, details](const std::string& type, const std::string& data) {
            if (previous) previous(type, data);
            if (type == "relay_request") Signaling->Relay.TrySetResult(details);
        };
        Configure = [connects](FakeLadderTransport& transport) {
            // The peer is marked connected when the ladder starts to wait for the relay, not
            // earlier, so the preceding rungs cannot take the connection for theirs. With connects
            // false the wait runs out.
            transport.OnCall = [&transport, connects](const std::string& call) {
                if (call == "WaitRelay" && connects) transport.TestPeer()->GotConnectedToPeer.TrySetResult(true);
            };
        };
    }

    // Declared before m_allocator, whose initialiser builds its lease path from this directory;
    // members are initialised in the order of declaration.
    testkit::TempDir m_dir;
    std::shared_ptr<UdpPortAllocator> m_allocator =
        std::make_shared<UdpPortAllocator>(m_dir / "leases", std::nullopt, 0);
    WorkerPool m_workers{2};
    std::shared_ptr<FakeLadderSignaling> Signaling = std::make_shared<FakeLadderSignaling>();
    std::function<void(FakeLadderTransport&)> Configure;
    std::function<void(HubConnectionPhase)> OnPhase;
    std::mutex m_factoryMutex;  // two runs may create transports at once
    std::shared_ptr<FakeLadderTransport> m_transport;
    std::string m_stun;
    UdpPortPool m_pool;
    std::mutex m_mutex;
    Phases m_phases;
};

TEST(HubLadderRecords, DefaultsResultTextAndEquality) {
    const HubLadderTimings& defaults = HubLadderTimings::Default();
    // Compares addresses, not values: two equal but separate objects would fail here.
    EXPECT_EQ(&defaults, &HubLadderTimings::Default()) << "one shared instance";
    EXPECT_EQ(defaults, (HubLadderTimings{3s, 8s, 3s, 5s, 15s}));
    EXPECT_EQ(HubConnectionLadder().Timings(), defaults);
    // Pins the numeric values, which would shift if the enumerators were reordered.
    EXPECT_EQ(static_cast<int>(HubTransportRole::Server), 1);
    EXPECT_EQ(static_cast<int>(HubConnectionPhase::Relay), 2);

    const HubLadderResult failed{false, nullptr, Server, false, "relay_failed"};
    // A null transport prints as nothing between "Transport = " and the comma, and booleans print
    // with a capital letter.
    EXPECT_EQ(ToString(failed),
              "HubLadderResult { Connected = False, Transport = , FinalRole = Server, RelayUsed = False, "
              "Error = relay_failed }");
    EXPECT_EQ(failed, (HubLadderResult{false, nullptr, Server, false, "relay_failed"}));
    EXPECT_NE(failed, (HubLadderResult{false, nullptr, Client, false, "relay_failed"}));
}

TEST_F(HubLadderTest, MemberConnectsDirectly) {
    Configure = [](FakeLadderTransport& transport) { transport.RaceOutcome = [] { return true; }; };
    Signaling->OnSend = [this](const std::string& type, const std::string&) {
        // "bogus" has no port and cannot be used. One good candidate beside it is enough for the
        // race to go ahead.
        if (type == "offer") Signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000", "bogus"}));
    };
    const auto result = Run(Client);

    EXPECT_TRUE(result.Connected) << result;
    EXPECT_EQ(result.Transport, m_transport);
    EXPECT_EQ(result.FinalRole, Client);
    EXPECT_FALSE(result.RelayUsed);
    EXPECT_EQ(result.Error, std::nullopt);
    EXPECT_EQ(ReportedPhases(), (Phases{Direct}));
    EXPECT_EQ(Signaling->SentTypes(), (Strings{"offer"}));
    EXPECT_EQ(m_stun, "stun.test:3478");
    EXPECT_EQ(m_pool, UdpPortPool::Empty()) << "no provider: the empty pool";

    const auto offer = ReadOffer(*Signaling->SentData("offer"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->ClientThumbprint, m_transport->LocalThumbprint()) << "the peer certificate's thumbprint";
    EXPECT_EQ(offer->ReconnectCode, std::nullopt);
    EXPECT_EQ(offer->ClientIps, (Strings{"127.0.0.1"}));
    EXPECT_EQ(offer->ClientPorts.size(), 25u) << "automatic port count";
    EXPECT_EQ(m_transport->RemoteThumbprint(), kServerThumb);
    // No "Dispose" in the list: a connected transport passes to the caller through the result.
    EXPECT_EQ(m_transport->Calls(), (Strings{"Create Client", "Race", "Relayed false"}));
    EXPECT_TRUE(m_transport->CandidateExchange()->Leases().empty()) << "the exchange's leases are released";
}

// An ending before the member could race stops the ladder for good. A race that was run and lost
// is different: it leads on to the role swap, as MemberSwapsRolesAndListens shows.
TEST_F(HubLadderTest, MemberFirstRungEndings) {
    struct Case {
        const char* name;
        std::function<void(FakeLadderSignaling&)> onOffer;
        std::string error;
    };
    // An empty error marks the case whose text comes from an exception. For "{" the parser's
    // message becomes the error, so the test asks for some text and one log line instead of exact
    // words. In "no usable candidate" neither entry has a port.
    const std::vector<Case> cases = {
        {"no answer in time", [](FakeLadderSignaling&) {}, "timeout"},
        {"no usable candidate",
         [](FakeLadderSignaling& s) {
             s.Answer.TrySetResult(AnswerJson({"bogus", "10.0.0.1"}));
         },
         "no_candidates"},
        {"signaling closes while waiting", [](FakeLadderSignaling& s) { s.Close(); }, "signaling_disconnected"},
        {"answer is no JSON", [](FakeLadderSignaling& s) { s.Answer.TrySetResult("{"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* signaling = NextCase();
        Signaling->OnSend = [signaling, &c](const std::string& type, const std::string&) {
            if (type == "offer") c.onOffer(*signaling);
        };
        testkit::LogCapture log;
        const auto result = Run(Client);
        EXPECT_FALSE(result.Connected);
        EXPECT_EQ(result.Transport, nullptr);
        EXPECT_EQ(result.FinalRole, Client);
        if (c.error.empty()) {
            ASSERT_TRUE(result.Error);
            EXPECT_FALSE(result.Error->empty());
            EXPECT_EQ(log.LinesStartingWith("[HubLadder] Connection ladder failed unexpectedly.").size(), 1u);
        } else {
            EXPECT_EQ(result.Error, c.error);
        }
        EXPECT_EQ(Signaling->SentTypes(), (Strings{"offer"})) << "no swap request, no relay request";
        EXPECT_EQ(ReportedPhases(), (Phases{Direct}));
        // The transport was disposed as the last step and has dropped its peer; m_transport keeps
        // just the fake itself.
        EXPECT_EQ(m_transport->Calls().back(), "Dispose");
        EXPECT_EQ(m_transport->Peer(), nullptr);
    }
}

// Follows the whole swap from the member's side. The offer is answered, the race fails for want of
// a RaceOutcome, and the swap request brings an offer from the owner. The member then switches to
// server, sends its answer, and that answer makes the peer connect.
TEST_F(HubLadderTest, MemberSwapsRolesAndListens) {
    Signaling->OnSend = [this](const std::string& type, const std::string&) {
        if (type == "offer") Signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
        if (type == "swap_roles") Signaling->Offer.TrySetResult(OfferJson());
        // The owner's client connects once the member answered.
        if (type == "answer") m_transport->TestPeer()->GotConnectedToPeer.TrySetResult(true);
    };
    // Taken during the race, before the switch to server replaces the peer, so the later
    // comparisons can show that the new peer uses the same certificate.
    std::string firstThumb;
    Configure = [&firstThumb](FakeLadderTransport& transport) {
        transport.OnCall = [&](const std::string& call) {
            if (call == "Race") firstThumb = transport.Peer()->Certificate()->Thumbprint();
        };
    };
    const auto result = Run(Client);

    EXPECT_TRUE(result.Connected) << result;
    EXPECT_EQ(result.FinalRole, Server);
    EXPECT_FALSE(result.RelayUsed);
    EXPECT_EQ(ReportedPhases(), (Phases{Direct, RoleSwap}));
    EXPECT_EQ(Signaling->SentTypes(), (Strings{"offer", "swap_roles", "answer"}));
    const auto swap = nlohmann::json::parse(*Signaling->SentData("swap_roles"));
    EXPECT_EQ(swap["requested_by"], "joiner");
    EXPECT_EQ(swap["reason"], "direct_connection_timeout");
    // The time differs from run to run, so the test checks its type and not its value.
    EXPECT_TRUE(swap["requested_at_utc"].is_string());
    EXPECT_EQ(m_transport->Calls(),
              (Strings{"Create Client", "Race", "Switch Server", "CreateAnswer", "WaitServer", "Relayed false"}));
    EXPECT_EQ(m_transport->RemoteThumbprint(), kClientThumb) << "taken from the swapped offer";
    EXPECT_EQ(m_transport->Peer()->Certificate()->Thumbprint(), firstThumb) << "one certificate per run";
    const auto answer = ReadAnswer(*Signaling->SentData("answer"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ServerThumbprint, firstThumb);
}

// Each way the swapped rung can fail for the member leads to the relay and leaves its own log
// line. The member keeps the server role it took in the swap, so the relay peer is a server too.
TEST_F(HubLadderTest, MemberSwappedRungFallsBackToRelay) {
    struct Case {
        const char* name;
        std::function<void(FakeLadderSignaling&)> onSwap;
        const char* log;
    };
    // The cases stop the rung at successive points: no offer comes, an offer comes but no client
    // connects, and an offer comes as JSON null, from which no answer can be made.
    const std::vector<Case> cases = {
        {"no swapped offer", [](FakeLadderSignaling&) {},
         "[HubLadder] Swapped-role offer timed out; falling back to relay."},
        {"swapped client never connects", [](FakeLadderSignaling& s) { s.Offer.TrySetResult(OfferJson()); },
         "[HubLadder] Swapped-role connection timed out; falling back to relay."},
        {"swapped offer unreadable", [](FakeLadderSignaling& s) { s.Offer.TrySetResult("null"); },
         "[HubLadder] Swapped-role answer failed; falling back to relay."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* signaling = NextCase();
        Signaling->OnSend = [signaling, &c](const std::string& type, const std::string&) {
            if (type == "offer") signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
            if (type == "swap_roles") c.onSwap(*signaling);
        };
        // Has to follow the assignment of OnSend above, because it wraps that hook.
        RelayAnswers(GoodRelay());
        testkit::LogCapture log;
        const auto result = Run(Client);
        EXPECT_TRUE(result.Connected) << result;
        EXPECT_EQ(result.FinalRole, Server);
        EXPECT_TRUE(result.RelayUsed);
        EXPECT_EQ(ReportedPhases(), (Phases{Direct, RoleSwap, Relay}));
        EXPECT_EQ(log.LinesStartingWith(c.log).size(), 1u);
        EXPECT_TRUE(m_transport->Called("Reset Server")) << "a fresh peer for the relay";
        EXPECT_TRUE(m_transport->Called("PrepareRelay Server a")) << "the member started as client: latch a";
        EXPECT_EQ(m_transport->Calls().back(), "Relayed true");
        EXPECT_EQ(m_transport->RelayDetails, GoodRelay());
    }
}

TEST_F(HubLadderTest, OwnerAnswersAndListens) {
    // The offer is settled before the run, so the owner finds it at once and does not spend its
    // wait.
    Signaling->Offer.TrySetResult(OfferJson());
    Signaling->OnSend = [this](const std::string& type, const std::string&) {
        // The owner's answer is the trigger, so the connection arrives after the remote side could
        // have learned the server's details. By then the factory has set m_transport.
        if (type == "answer") m_transport->TestPeer()->GotConnectedToPeer.TrySetResult(true);
    };
    const auto result = Run(Server);
    EXPECT_TRUE(result.Connected) << result;
    EXPECT_EQ(result.FinalRole, Server);
    EXPECT_FALSE(result.RelayUsed);
    EXPECT_EQ(ReportedPhases(), (Phases{Direct}));
    EXPECT_EQ(Signaling->SentTypes(), (Strings{"answer"}));
    EXPECT_EQ(m_transport->RemoteThumbprint(), kClientThumb);
    EXPECT_EQ(m_transport->Calls(), (Strings{"Create Server", "CreateAnswer", "WaitServer", "Relayed false"}));
}

TEST_F(HubLadderTest, OwnerServerReportsNoVerifiedConnection) {
    Signaling->Offer.TrySetResult(OfferJson());
    Signaling->OnSend = [this](const std::string& type, const std::string&) {
        // A peer that settles with false differs from one that never settles: it reports a
        // connection that failed verification, and the run ends with its own error instead of a
        // timeout.
        if (type == "answer") m_transport->TestPeer()->GotConnectedToPeer.TrySetResult(false);
    };
    const auto result = Run(Server);
    EXPECT_FALSE(result.Connected);
    EXPECT_EQ(result.Error, "cert_validation_failed");
    EXPECT_EQ(result.FinalRole, Server);
    EXPECT_EQ(m_transport->Calls().back(), "Dispose");
}

// The owner must notice the swap request at two points: while it still waits for an offer, and
// while its server waits after answering. Both report Direct and then RoleSwap, and the owner ends
// as client.
TEST_F(HubLadderTest, OwnerSwapsOnTheMembersRequest) {
    struct Case {
        const char* name;
        bool offerFirst;  // the member's offer arrives, the owner answers, then the swap request comes
    };
    for (const Case c : {Case{"swap before any offer", false}, Case{"swap while the server waits", true}}) {
        SCOPED_TRACE(c.name);
        auto* signaling = NextCase();
        if (c.offerFirst) {
            Signaling->Offer.TrySetResult(OfferJson());
        } else {
            Signaling->SwapRoles.TrySetResult(R"({"requested_by":"joiner","reason":"direct_connection_timeout"})");
        }
        // The hook serves both cases. With the swap request first, the owner sends no answer, so
        // just the offer branch runs. With the offer first, the answer brings the request, and the
        // owner's own offer is then answered.
        Signaling->OnSend = [signaling](const std::string& type, const std::string&) {
            if (type == "answer") {
                signaling->SwapRoles.TrySetResult(R"({"requested_by":"joiner","reason":"direct_connection_timeout"})");
            }
            if (type == "offer") signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
        };
        Configure = [](FakeLadderTransport& transport) { transport.RaceOutcome = [] { return true; }; };
        const auto result = Run(Server);
        EXPECT_TRUE(result.Connected) << result;
        EXPECT_EQ(result.FinalRole, Client);
        EXPECT_FALSE(result.RelayUsed);
        EXPECT_EQ(ReportedPhases(), (Phases{Direct, RoleSwap}));
        // The sent types show the path: "answer" appears before "offer" only if the owner had
        // served the member's offer before it swapped.
        EXPECT_EQ(Signaling->SentTypes(), c.offerFirst ? (Strings{"answer", "offer"}) : (Strings{"offer"}))
            << "the owner never sends a swap request";
        EXPECT_TRUE(m_transport->Called("Switch Client"));
        EXPECT_EQ(m_transport->RemoteThumbprint(), kServerThumb);
        const auto offer = ReadOffer(*Signaling->SentData("offer"));
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->ClientThumbprint, m_transport->LocalThumbprint());
    }
}

// The counterpart of the member's fallback: here the owner is the client after the swap, so it
// sends the offer, and the failures lie in the answer or in the race.
TEST_F(HubLadderTest, OwnerSwappedRungFallsBackToRelay) {
    struct Case {
        const char* name;
        std::function<void(FakeLadderSignaling&)> onOffer;
        const char* log;
    };
    // A null log means that no log line is checked for the case. It still has to pass through all
    // three phases and connect over the relay.
    const std::vector<Case> cases = {
        {"no answer", [](FakeLadderSignaling&) {}, "[HubLadder] Swapped-role answer timed out; falling back to relay."},
        {"answer without candidates", [](FakeLadderSignaling& s) { s.Answer.TrySetResult(AnswerJson({})); }, nullptr},
        {"answer unreadable", [](FakeLadderSignaling& s) { s.Answer.TrySetResult("[1]"); },
         "[HubLadder] Swapped-role answer was invalid; falling back to relay."},
        {"race fails", [](FakeLadderSignaling& s) { s.Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"})); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* signaling = NextCase();
        // An empty JSON object is enough: the owner swaps on the arrival of the request, without
        // needing its fields.
        Signaling->SwapRoles.TrySetResult("{}");
        Signaling->OnSend = [signaling, &c](const std::string& type, const std::string&) {
            if (type == "offer") c.onOffer(*signaling);
        };
        // With the role "server" in the details the owner gets latch b. No RaceOutcome is set
        // here, so in the case "race fails" the valid candidate leads to a lost race.
        RelayAnswers(GoodRelay("server"));
        testkit::LogCapture log;
        const auto result = Run(Server);
        EXPECT_TRUE(result.Connected) << result;
        EXPECT_EQ(result.FinalRole, Client);
        EXPECT_TRUE(result.RelayUsed);
        EXPECT_EQ(ReportedPhases(), (Phases{Direct, RoleSwap, Relay}));
        if (c.log) {
            EXPECT_EQ(log.LinesStartingWith(c.log).size(), 1u);
        }
        EXPECT_TRUE(m_transport->Called("Reset Client"));
        EXPECT_TRUE(m_transport->Called("PrepareRelay Client b")) << "the details' role server: latch b";
    }
}

// Takes the member to the relay rung each time and varies the relay details or the connection.
// Incomplete details end the run before the relay is prepared; with complete details, the error
// depends on the wait for the connection.
TEST_F(HubLadderTest, RelayRungOutcomes) {
    // Takes a pointer to member, so one helper can clear fields of different optional types. The
    // blank helper below sets an empty string instead, which the ladder must refuse just as it
    // refuses a missing value.
    auto without = [](auto member) {
        auto details = GoodRelay();
        details.*member = std::nullopt;
        return details;
    };
    auto blank = [](auto member) {
        auto details = GoodRelay();
        details.*member = std::string();
        return details;
    };
    struct Case {
        const char* name;
        std::optional<RelayInfo> details;  // none: the service never answers
        bool connects;
        std::optional<std::string> reason;
        std::string expected;  // empty: connected
        std::string prepared;  // the PrepareRelay call, when one is expected
    };
    auto unavailable = GoodRelay();
    unavailable.relay_available = false;
    // Availability that is missing passes if the rest is complete, while an explicit false is
    // refused. The last three rows fix the latch: the details' role "server" gives b, "client"
    // gives a, and "Server" is not recognised because case counts, so it ends as a, like details
    // without a role.
    const std::vector<Case> cases = {
        {"available missing but complete", without(&RelayInfo::relay_available), true, {}, "", "PrepareRelay Server a"},
        {"relay not available", unavailable, true, {}, "relay_unavailable", ""},
        {"no host", without(&RelayInfo::relay_host), true, {}, "relay_info_invalid", ""},
        {"empty host", blank(&RelayInfo::relay_host), true, {}, "relay_info_invalid", ""},
        {"no port",
         [] {
             auto d = GoodRelay();
             d.port.reset();
             return d;
         }(),
         true,
         {},
         "relay_info_invalid",
         ""},
        {"empty token", blank(&RelayInfo::token), true, {}, "relay_info_invalid", ""},
        {"no url base", without(&RelayInfo::relay_url_base), true, {}, "relay_info_invalid", ""},
        {"no session", blank(&RelayInfo::session_id), true, {}, "relay_info_invalid", ""},
        {"no details in time", std::nullopt, true, {}, "relay_info_timeout", ""},
        {"no connection, no reason", GoodRelay(), false, {}, "relay_failed", "PrepareRelay Server a"},
        {"no connection with a reason", GoodRelay(), false, "exception: HttpRequestException: 403",
         "exception: HttpRequestException: 403", "PrepareRelay Server a"},
        {"role client", GoodRelay("client"), true, {}, "", "PrepareRelay Server a"},
        {"role server", GoodRelay("server"), true, {}, "", "PrepareRelay Server b"},
        {"role in other letter case", GoodRelay("Server"), true, {}, "", "PrepareRelay Server a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        MemberToRelay();
        if (c.details) {
            RelayAnswers(*c.details, c.connects);
        } else {
            // NextCase leaves Configure alone, so without this the hook of the preceding case
            // would still be active.
            Configure = {};
        }
        // Copied first, because the new hook below replaces Configure. Calling Configure from
        // inside it would call the hook itself without end.
        auto configure = Configure;
        Configure = [configure, &c](FakeLadderTransport& transport) {
            if (configure) configure(transport);
            transport.FailureReason = c.reason;
        };
        const auto result = Run(Client);
        EXPECT_EQ(ReportedPhases(), (Phases{Direct, RoleSwap, Relay}));
        EXPECT_EQ(Signaling->SentTypes().back(), "relay_request");
        if (c.expected.empty()) {
            EXPECT_TRUE(result.Connected) << result;
            EXPECT_TRUE(result.RelayUsed);
        } else {
            EXPECT_FALSE(result.Connected);
            // The transport's own reason, when it has one, is passed on word for word;
            // "relay_failed" stands in when it has none.
            EXPECT_EQ(result.Error, c.expected);
            EXPECT_FALSE(result.RelayUsed);
            // Even a failed run reports the role reached: the member became server in the swap
            // before it asked for the relay.
            EXPECT_EQ(result.FinalRole, Server);
            EXPECT_EQ(m_transport->Calls().back(), "Dispose");
        }
        EXPECT_EQ(m_transport->Called(c.prepared), !c.prepared.empty());
    }
}

TEST_F(HubLadderTest, RelayNeedsSignaling) {
    MemberToRelay();
    // The phase is reported before the relay request is sent, so dropping the connection in the
    // handler hits exactly that gap. The ladder must notice it and send nothing.
    OnPhase = [this](HubConnectionPhase phase) {
        if (phase == Relay) Signaling->SetConnected(false);
    };
    const auto result = Run(Client);
    EXPECT_EQ(result.Error, "signaling_disconnected");
    EXPECT_EQ(Signaling->SentTypes(), (Strings{"offer", "swap_roles"})) << "no relay request";
}

// Signaling fails between two rungs, when the swap request is sent. What counts is whether the
// peer is connected at that moment: if so, the link is kept and the run succeeds; if not, the run
// ends with "signaling_disconnected".
TEST_F(HubLadderTest, SignalingClosingOutsideTheRungs) {
    for (const bool peerConnected : {true, false}) {
        SCOPED_TRACE(peerConnected ? "peer connected" : "peer not connected");
        auto* signaling = NextCase();
        Signaling->OnSend = [signaling](const std::string& type, const std::string&) {
            if (type == "offer") {
                signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
                // Set inside the hook for the offer, so the offer itself still goes out and the
                // next send is the first to fail.
                signaling->SendsFail = true;  // the swap request will fail
            }
        };
        // The race gives up just as its connection arrives.
        Configure = [peerConnected](FakeLadderTransport& transport) {
            // The race reports a loss although the peer may have just connected. Without a last
            // look at the peer, the ladder would throw away a working link.
            transport.RaceOutcome = [&transport, peerConnected] {
                if (peerConnected) transport.TestPeer()->GotConnectedToPeer.TrySetResult(true);
                return false;
            };
        };
        testkit::LogCapture log;
        const auto result = Run(Client);
        if (peerConnected) {
            EXPECT_TRUE(result.Connected) << result;
            EXPECT_EQ(result.FinalRole, Client) << "the role of the connected peer, not the next rung's";
            EXPECT_FALSE(result.RelayUsed);
            EXPECT_EQ(result.Transport, m_transport);
            EXPECT_EQ(log.LinesStartingWith("[HubLadder] Signaling closed after the peer connected; keeping the link.")
                          .size(),
                      1u);
        } else {
            EXPECT_FALSE(result.Connected);
            EXPECT_EQ(result.Error, "signaling_disconnected");
            EXPECT_EQ(log.LinesStartingWith("[HubLadder] Signaling closed before the peer connected.").size(), 1u);
            EXPECT_EQ(m_transport->Calls().back(), "Dispose");
        }
    }
}

// Each case cancels at a different wait, and all of them must end alike: the error "cancelled", no
// transport in the result, and the transport disposed. The phases show how far the run had come.
TEST_F(HubLadderTest, CancellationAtEveryRung) {
    struct Case {
        const char* name;
        HubTransportRole role;
        // Arranges the run so that the source is cancelled at the intended point.
        std::function<void(HubLadderTest&, CancellationSource&)> arrange;
        Phases phases;
    };
    const std::vector<Case> cases = {
        {"member waits for the answer",
         Client,
         [](HubLadderTest& t, CancellationSource& s) {
             // The source is captured by value, and its copies share one state, so cancelling the
             // copy also cancels the token passed to Run. The lambda is mutable because Cancel is
             // called on the captured copy.
             t.Signaling->OnSend = [s](const std::string&, const std::string&) mutable { s.Cancel(); };
         },
         {Direct}},
        {"member races",
         Client,
         [](HubLadderTest& t, CancellationSource& s) {
             auto* signaling = t.Signaling.get();
             t.Signaling->OnSend = [signaling](const std::string& type, const std::string&) {
                 if (type == "offer") signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
             };
             t.Configure = [s](FakeLadderTransport& transport) {
                 // The race does not end by itself here, so the cancellation has to be what stops
                 // it. A race that simply lost would lead on to the role swap.
                 transport.RaceHangs = true;
                 transport.OnCall = [s](const std::string& call) mutable {
                     if (call == "Race") s.Cancel();
                 };
             };
         },
         {Direct}},
        {"owner waits for the offer",
         Server,
         [](HubLadderTest& t, CancellationSource& s) { t.OnPhase = [s](HubConnectionPhase) mutable { s.Cancel(); }; },
         {Direct}},
        {"owner's server waits",
         Server,
         [](HubLadderTest& t, CancellationSource& s) {
             // The offer is already there, so the owner goes straight to its answer; sending that
             // answer cancels the run as the wait for the client is about to begin.
             t.Signaling->Offer.TrySetResult(OfferJson());
             t.Signaling->OnSend = [s](const std::string&, const std::string&) mutable { s.Cancel(); };
         },
         {Direct}},
        {"member waits for the swapped offer",
         Client,
         [](HubLadderTest& t, CancellationSource& s) {
             auto* signaling = t.Signaling.get();
             t.Signaling->OnSend = [signaling, s](const std::string& type, const std::string&) mutable {
                 if (type == "offer") signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
                 // The offer must still be answered so that the race can be lost; the cancellation
                 // waits for the swap request and thus falls in the second rung.
                 if (type == "swap_roles") s.Cancel();
             };
         },
         {Direct, RoleSwap}},
        {"waiting for the relay details",
         Client,
         [](HubLadderTest& t, CancellationSource& s) {
             auto* signaling = t.Signaling.get();
             t.Signaling->OnSend = [signaling, s](const std::string& type, const std::string&) mutable {
                 if (type == "offer") signaling->Answer.TrySetResult(AnswerJson({"127.0.0.1:40000"}));
                 if (type == "relay_request") s.Cancel();
             };
         },
         {Direct, RoleSwap, Relay}},
        {"waiting for the relay connection",
         Server,
         [](HubLadderTest& t, CancellationSource& s) {
             auto* signaling = t.Signaling.get();
             // The owner takes the short way to the relay: the swap request is ready at the start,
             // and its own offer gets no answer, so that wait runs out.
             t.Signaling->SwapRoles.TrySetResult("{}");
             t.Signaling->OnSend = [signaling](const std::string& type, const std::string&) {
                 if (type == "relay_request") signaling->Relay.TrySetResult(GoodRelay());
             };
             t.Configure = [s](FakeLadderTransport& transport) {
                 transport.OnCall = [s](const std::string& call) mutable {
                     // Cancels when the ladder begins to wait for the relay, after the details
                     // were accepted.
                     if (call == "WaitRelay") s.Cancel();
                 };
             };
         },
         {Direct, RoleSwap, Relay}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NextCase();
        // Both hooks outlive NextCase and hold a copy of the earlier case's source, so they are
        // cleared before the case arranges its own.
        Configure = {};
        OnPhase = {};
        CancellationSource source;
        c.arrange(*this, source);
        const auto result = Run(c.role, source.Token());
        EXPECT_FALSE(result.Connected);
        EXPECT_EQ(result.Error, "cancelled");
        EXPECT_EQ(result.Transport, nullptr);
        EXPECT_EQ(ReportedPhases(), c.phases);
        EXPECT_EQ(m_transport->Calls().back(), "Dispose") << "the transport is released";
        OnPhase = {};
    }
}

// Two failures in one run: the phase handler throws inside the ladder, and the clean-up then
// throws as well. The result must carry the first error, and the disposal failure is logged
// without replacing it.
TEST_F(HubLadderTest, UnexpectedFailuresBecomeResults) {
    OnPhase = [](HubConnectionPhase) { throw IOException("phase handler broke"); };
    Configure = [](FakeLadderTransport& transport) { transport.DisposeThrows = true; };
    testkit::LogCapture log;
    const auto result = Run(Server);
    EXPECT_FALSE(result.Connected);
    EXPECT_EQ(result.Error, "phase handler broke");
    EXPECT_EQ(log.LinesStartingWith("[HubLadder] Connection ladder failed unexpectedly.").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[HubLadder] Ignoring transport disposal failure.").size(), 1u);
}

// Failures of the port pool provider or the transport factory happen before a transport exists, so
// they are thrown to the caller. Failures after that point become results, as the test above
// shows.
TEST_F(HubLadderTest, PreparationFailuresReachTheCaller) {
    auto throwing = MakeLadder([]() -> std::optional<UdpPortPool> { throw IOException("settings unreadable"); });
    EXPECT_THROW(RunWith(throwing, Client), IOException);
    EXPECT_EQ(m_transport, nullptr) << "no transport was created";
    EXPECT_TRUE(ReportedPhases().empty());

    auto none = MakeLadder([]() -> std::optional<UdpPortPool> { return std::nullopt; });
    // An answer without candidates ends a run soon after its transport is created, which is all
    // that the pool checks need. It stays settled, so it serves both of the following runs.
    Signaling->Answer.TrySetResult(AnswerJson({}));
    EXPECT_EQ(RunWith(none, Client).Error, "no_candidates");
    EXPECT_EQ(m_pool, UdpPortPool::Empty());

    auto configured = MakeLadder([] { return std::optional(UdpPortPool::Parse("40100-40102")); });
    EXPECT_EQ(RunWith(configured, Client).Error, "no_candidates");
    EXPECT_EQ(m_pool, UdpPortPool::Parse("40100-40102"));

    // The provider is left empty here, so the factory is the one step that can throw before the
    // run gets going.
    HubConnectionLadder factoryFails(std::nullopt, {},
                                     [](HubTransportRole, const std::string&, const UdpPortPool&,
                                        const boost::asio::any_io_executor&) -> std::shared_ptr<IHubLadderTransport> {
                                         throw SecurityException("no certificate");
                                     });
    EXPECT_THROW(RunWith(factoryFails, Server), SecurityException);
}

TEST_F(HubLadderTest, OneLadderRunsBothSidesAtOnce) {
    // Two runs of one ladder object wired to each other: the member's offer reaches the owner, the
    // owner's answer the member, and the member's race connects both peers.
    auto ladder = MakeLadder();
    // Each side has its own signaling object, as two real peers would. The hooks carry the raw
    // message data across, so each side has to read what the other wrote.
    auto memberSignaling = std::make_shared<FakeLadderSignaling>();
    auto ownerSignaling = std::make_shared<FakeLadderSignaling>();
    memberSignaling->OnSend = [&](const std::string& type, const std::string& data) {
        if (type == "offer") ownerSignaling->Offer.TrySetResult(data);
    };
    ownerSignaling->OnSend = [&](const std::string& type, const std::string& data) {
        if (type == "answer") memberSignaling->Answer.TrySetResult(data);
    };
    std::mutex transportsMutex;
    // Collects the transports of both runs so that the race can reach the other side's peer. The
    // runs share worker threads, hence the mutex.
    std::vector<FakeLadderTransport*> transports;
    Configure = [&](FakeLadderTransport& transport) {
        std::lock_guard lock(transportsMutex);
        transports.push_back(&transport);
        // When the member races, the owner's transport is already in the list: the member needs
        // the owner's answer first, and the owner creates its transport before it answers.
        transport.RaceOutcome = [&] {
            std::lock_guard inner(transportsMutex);
            for (auto* other : transports) {
                // Connects the other side's peer and leaves out its own; the racing side succeeds
                // through the returned true.
                if (other != &transport) other->TestPeer()->GotConnectedToPeer.TrySetResult(true);
            }
            return true;
        };
    };
    auto executor = m_workers.GetExecutor();
    auto owner =
        boost::asio::co_spawn(executor, ladder.RunAsync(Server, ownerSignaling, "", {}), boost::asio::use_future);
    auto member =
        boost::asio::co_spawn(executor, ladder.RunAsync(Client, memberSignaling, "", {}), boost::asio::use_future);
    // The bounded wait makes a stuck run fail the test instead of blocking in get().
    ASSERT_EQ(owner.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(member.wait_for(30s), std::future_status::ready);
    const auto ownerResult = owner.get();
    const auto memberResult = member.get();
    EXPECT_TRUE(ownerResult.Connected) << ownerResult;
    EXPECT_EQ(ownerResult.FinalRole, Server);
    EXPECT_TRUE(memberResult.Connected) << memberResult;
    EXPECT_EQ(memberResult.FinalRole, Client);
    EXPECT_NE(ownerResult.Transport, memberResult.Transport);
    auto* ownerTransport = static_cast<FakeLadderTransport*>(ownerResult.Transport.get());
    auto* memberTransport = static_cast<FakeLadderTransport*>(memberResult.Transport.get());
    // Checked crosswise: each side must have stored the thumbprint of the other's certificate,
    // which shows that the offer and the answer went to the right run.
    EXPECT_EQ(ownerTransport->RemoteThumbprint(), memberTransport->LocalThumbprint());
    EXPECT_EQ(memberTransport->RemoteThumbprint(), ownerTransport->LocalThumbprint());
}

}  // namespace
}  // namespace brevantix

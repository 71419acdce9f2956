// The hub connection ladder end to end: an owner's project comes online on the stand-in's hub service, a member
// joins it and is accepted, and both run the ladder over the production signaling (the owner's member connection
// and the member's hub signaling) to connect directly, with swapped roles, or through the relay; the resulting
// sessions carry hub control messages both ways. Candidates are loopback only.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/visitor/hub_client_signaling.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::e2e::hub_ladder_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// The parentheses pick the count-and-character constructor and give 64 letters E; braces would
// make a two-character string instead.
const std::string kServerCode(64, 'E');
// Upper bound for each blocking Run and for each ladder future. It stays well above the 4 s and 6
// s rung timings below, so a ladder that climbs through its rungs ends by itself first.
constexpr auto kLadderWait = std::chrono::seconds(60);

// Collects one side's phases and received hub control messages.
struct SideRecord {
    // Guards both vectors, which callbacks fill while the test thread reads them. Changed is
    // signalled for new messages only, so a wait on Phases would not be woken.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<HubConnectionPhase> Phases;
    std::vector<std::string> Messages;

    // Looks for the whole text anywhere in the list, so a message that came before the call is
    // found at once and others around it do no harm. Returns false when 30 s pass without it.
    bool WaitForMessage(const std::string& text) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, 30s,
                                [&] { return std::find(Messages.begin(), Messages.end(), text) != Messages.end(); });
    }
};

// Brings the owner's project online in the constructor; Meet then joins the member and runs both
// ladders, and ExpectWorkingLink checks and releases what they built. Coroutines run on the worker
// pool while the test thread blocks in Run.
class HubLadderEndToEnd : public ::testing::Test {
protected:
    HubLadderEndToEnd() {
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.test", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_owner = HubOwnerSignaling::Create(
            m_workers.GetExecutor(), m_standIn->WsBase(),
            [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
            },
            {});
        m_channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(m_owner, kServerCode);
        // Subscribed before the project is activated, so no join can come ahead of the handler.
        // TrySetResult keeps the first join and ignores later ones.
        m_channel->JoinRequested().Add([this](const std::shared_ptr<HubOwnerSignaling::OwnerConnection>& connection) {
            m_joined.TrySetResult(connection);
        });
        Run(m_owner->ActivateProjectAsync(m_channel));
        // The member connects with this channel's hub code, so the project has to be online before
        // Meet. EXPECT is used because a fatal ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(Run(m_channel->WaitForOnlineAsync({})).IsOnline());
    }

    ~HubLadderEndToEnd() override {
        if (m_member) Run(m_member->DisposeAsync());
        Run(m_owner->DisposeAsync());
        m_member.reset();
        m_channel.reset();
        m_workers.Stop();
        m_standIn->Stop();
    }

    // Blocks the caller until the pool has finished the operation, and hands back its result. Call
    // it from the test thread: a worker that waits here is one fewer to do the work.
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kLadderWait);
    }

    // A ladder whose transports keep to loopback and to this side's own port-lease folder.
    HubConnectionLadder MakeLadder(const std::string& side) {
        HubLadderTimings timings;
        // Room for a slow handshake on a loaded machine: a rung that should connect must not time out.
        timings.DirectConnect = 4000ms;
        // Longer than the direct attempt, so a side waiting for the swapped answer outlasts the
        // other side's 4 s of direct connecting.
        timings.SwapAnswerWait = 6000ms;
        // One allocator serves all transports of this ladder. The folder differs by side,
        // \"leases-owner\" against \"leases-member\", so two ladders in one process keep separate
        // lease records.
        auto allocator = std::make_shared<UdpPortAllocator>(m_dir / ("leases-" + side), std::nullopt);
        return HubConnectionLadder(timings, {},
                                   [allocator](HubTransportRole role, const std::string& stun, const UdpPortPool& pool,
                                               const asio::any_io_executor& executor) {
                                       HubLadderTransport::Options options;
                                       options.Allocator = allocator;
                                       // Takes the place of the machine's own address list, so the
                                       // result does not depend on the network interfaces of the
                                       // test machine.
                                       options.LocalAddresses = [] {
                                           return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
                                       };
                                       return std::make_shared<HubLadderTransport>(role, stun, pool, executor,
                                                                                   std::move(options));
                                   });
    }

    struct Outcome {
        HubLadderResult Owner;
        HubLadderResult Member;
    };

    // The member joins and is accepted; then both ladders run at once. The first `unreachableAnswers` answers the
    // service relays name only a closed loopback port as candidate.
    Outcome Meet(int unreachableAnswers) {
        // Changes one field of the current faults and writes the whole set back, so a fault a test
        // set before Meet, such as RelayUnavailable, stays in force.
        auto faults = m_standIn->GetFaults();
        faults.UnreachableAnswers = unreachableAnswers;
        m_standIn->SetFaults(faults);
        auto executor = m_workers.GetExecutor();
        m_member = std::make_shared<HubClientSignaling>(executor, m_standIn->WsBase());
        // The first part of the returned pair tells whether the connection succeeded.
        EXPECT_TRUE(Run(m_member->ConnectAsync(m_channel->HubCode(), "member-tok", "MPK")).first);

        // Completed by the JoinRequested handler of the constructor. The member's connect must
        // come first, or nothing would complete this wait.
        auto ownerConnection = Run(m_joined.GetTask().WaitAsync());
        EXPECT_EQ(ownerConnection->MemberPeerInfo()->remote_email, "member@example.test");
        // The member's join outcome below depends on this accept, so it must be sent before that
        // task is awaited.
        Run(ownerConnection->SendAcceptAsync("Ladder", std::nullopt));
        const auto joined = Run(m_member->JoinOutcomeTask().WaitAsync());
        EXPECT_TRUE(joined.Accepted);
        EXPECT_TRUE(joined.Owner && joined.Owner->remote_email == "owner@example.test");

        // The coroutines run on these two local ladders, so Meet must not return before both runs
        // have ended.
        auto ownerLadder = MakeLadder("owner");
        auto memberLadder = MakeLadder("member");
        // Both ladders are started before either is waited for, since each needs the other's
        // offers and answers to get on. Waiting for the owner first would leave it with no
        // partner.
        auto owner = asio::co_spawn(
            executor, ownerLadder.RunAsync(HubTransportRole::Server, ownerConnection, "", {}, Recorder(m_ownerRecord)),
            asio::use_future);
        auto member = asio::co_spawn(
            executor, memberLadder.RunAsync(HubTransportRole::Client, m_member, "", {}, Recorder(m_memberRecord)),
            asio::use_future);
        EXPECT_EQ(member.wait_for(kLadderWait), std::future_status::ready);
        EXPECT_EQ(owner.wait_for(kLadderWait), std::future_status::ready);
        // get() rethrows what a ladder threw. The order follows the fields of Outcome: owner
        // first, then member.
        return {owner.get(), member.get()};
    }

    // The callback keeps a reference, so the record must outlive the ladder run; both records are
    // fixture members for that reason.
    static HubPhaseCallback Recorder(SideRecord& record) {
        return [&record](HubConnectionPhase phase) {
            std::lock_guard lock(record.Mutex);
            record.Phases.push_back(phase);
        };
    }

    // The two sessions carry hub control messages both ways; then both transports are released.
    void ExpectWorkingLink(const Outcome& outcome) {
        // A failed ASSERT leaves only this function, which is why it returns void and why the
        // tests call it as their last step.
        ASSERT_TRUE(outcome.Owner.Connected && outcome.Member.Connected);
        auto ownerPeer = outcome.Owner.Transport->Peer();
        auto memberPeer = outcome.Member.Transport->Peer();
        ASSERT_TRUE(ownerPeer && memberPeer);
        // The peer's own view of the path has to agree with what the ladder reported, for the
        // direct and the relayed case alike.
        EXPECT_EQ(ownerPeer->IsRelayed(), outcome.Owner.RelayUsed);
        EXPECT_EQ(memberPeer->IsRelayed(), outcome.Member.RelayUsed);
        EXPECT_EQ(ownerPeer->State(), PeerState::Idle);
        EXPECT_EQ(memberPeer->State(), PeerState::Idle);
        // Each peer is paired with the record of its own side, and both handlers are in place
        // before the first message is sent. The handlers hold pointers to fixture members, not to
        // locals of this function.
        for (auto [peer, record] : {std::pair{ownerPeer, &m_ownerRecord}, std::pair{memberPeer, &m_memberRecord}}) {
            peer->SetHubCapabilities(1);
            peer->OnHubControlMessage.Add([record](const std::string& message) {
                std::lock_guard lock(record->Mutex);
                record->Messages.push_back(message);
                record->Changed.notify_all();
            });
        }
        Run(ownerPeer->SendHubControlMessageAsync("HUB_QUEUE_SYNC:{\"from\":\"owner\"}").WaitAsync());
        Run(memberPeer->SendHubControlMessageAsync("HUB_QUEUE_SYNC:{\"from\":\"member\"}").WaitAsync());
        // The texts cross over: the owner's message must turn up in the member's record, and the
        // member's in the owner's. Different texts make sure that a side cannot pass by seeing its
        // own message.
        EXPECT_TRUE(m_memberRecord.WaitForMessage("HUB_QUEUE_SYNC:{\"from\":\"owner\"}"));
        EXPECT_TRUE(m_ownerRecord.WaitForMessage("HUB_QUEUE_SYNC:{\"from\":\"member\"}"));

        // Both sides now hold only the port their peer uses, once the race's losing attempts have ended (they give
        // their ports back when the race completes, which may come after the winner); releasing the transport lets
        // that one go.
        for (const auto& result : {outcome.Owner, outcome.Member}) {
            auto peer = result.Transport->Peer();
            // The deadline is set anew for each peer. When it passes, the loop just ends and the
            // check below reports the ports still held.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (peer->PortLeases().Ports().size() > 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();  // no event marks the race's end
            }
            EXPECT_LE(peer->PortLeases().Ports().size(), 1u);
            // The candidate exchange must have nothing left of its own, so the peer's lease count
            // above covers the ports of this side.
            EXPECT_TRUE(result.Transport->CandidateExchange()->Leases().empty());
            Run(result.Transport->DisposeAsync());
            // The peer was fetched before the transport was disposed, so it can still be asked
            // here.
            EXPECT_TRUE(peer->IsDisposed());
        }
    }

    // Returns a copy made under the lock, so the comparison in the test needs no lock.
    std::vector<HubConnectionPhase> PhasesOf(SideRecord& record) {
        std::lock_guard lock(record.Mutex);
        return record.Phases;
    }

    // Members are destroyed in reverse order, so the folder and the pool outlast the signaling
    // objects and records declared below them. The destructor body has stopped the workers before
    // that begins.
    testkit::TempDir m_dir;
    WorkerPool m_workers{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
    TaskCompletionSource<std::shared_ptr<HubOwnerSignaling::OwnerConnection>> m_joined{"member joined"};
    std::shared_ptr<HubClientSignaling> m_member;
    SideRecord m_ownerRecord;
    SideRecord m_memberRecord;
};

using Phases = std::vector<HubConnectionPhase>;

// With no answer spoiled, the member's first attempt as client reaches the owner's server. Each
// side therefore reports the single phase Direct and keeps the role it was started with.
TEST_F(HubLadderEndToEnd, DirectInTheStartingRoles) {
    const auto outcome = Meet(0);
    EXPECT_TRUE(outcome.Member.Connected) << outcome.Member;
    EXPECT_TRUE(outcome.Owner.Connected) << outcome.Owner;
    EXPECT_EQ(outcome.Member.FinalRole, HubTransportRole::Client);
    EXPECT_EQ(outcome.Owner.FinalRole, HubTransportRole::Server);
    EXPECT_FALSE(outcome.Member.RelayUsed || outcome.Owner.RelayUsed);
    EXPECT_EQ(PhasesOf(m_memberRecord), (Phases{HubConnectionPhase::Direct}));
    EXPECT_EQ(PhasesOf(m_ownerRecord), (Phases{HubConnectionPhase::Direct}));
    // Checks the kind of peer actually built, not just the role the ladder reports.
    EXPECT_TRUE(Client::Of(outcome.Member.Transport->Peer()));
    EXPECT_TRUE(Server::Of(outcome.Owner.Transport->Peer()));
    ExpectWorkingLink(outcome);
}

// The count of 1 is used up by the owner's answer in the Direct rung, so the member dials a closed
// port and the rung fails. After the swap the member answers with its real candidate and the
// owner, now the client, connects to it.
TEST_F(HubLadderEndToEnd, SwappedRolesWhenTheMemberCannotReachTheOwner) {
    const auto outcome = Meet(1);  // the owner's answer
    EXPECT_TRUE(outcome.Member.Connected) << outcome.Member;
    EXPECT_TRUE(outcome.Owner.Connected) << outcome.Owner;
    EXPECT_EQ(outcome.Member.FinalRole, HubTransportRole::Server);
    EXPECT_EQ(outcome.Owner.FinalRole, HubTransportRole::Client);
    EXPECT_FALSE(outcome.Member.RelayUsed || outcome.Owner.RelayUsed);
    EXPECT_EQ(PhasesOf(m_memberRecord), (Phases{HubConnectionPhase::Direct, HubConnectionPhase::RoleSwap}));
    EXPECT_EQ(PhasesOf(m_ownerRecord), (Phases{HubConnectionPhase::Direct, HubConnectionPhase::RoleSwap}));
    EXPECT_TRUE(Server::Of(outcome.Member.Transport->Peer()));
    EXPECT_TRUE(Client::Of(outcome.Owner.Transport->Peer()));
    ExpectWorkingLink(outcome);
}

// A count of 2 spoils the answers of both the Direct and the RoleSwap rung, which leaves the
// relay. The roles stay swapped there: the member ends as server and the owner as client.
TEST_F(HubLadderEndToEnd, RelayWhenNeitherSideIsReachable) {
    const auto outcome = Meet(2);  // the owner's answer, then the member's
    EXPECT_TRUE(outcome.Member.Connected) << outcome.Member;
    EXPECT_TRUE(outcome.Owner.Connected) << outcome.Owner;
    EXPECT_EQ(outcome.Member.FinalRole, HubTransportRole::Server);
    EXPECT_EQ(outcome.Owner.FinalRole, HubTransportRole::Client);
    EXPECT_TRUE(outcome.Member.RelayUsed);
    EXPECT_TRUE(outcome.Owner.RelayUsed);
    const Phases all{HubConnectionPhase::Direct, HubConnectionPhase::RoleSwap, HubConnectionPhase::Relay};
    EXPECT_EQ(PhasesOf(m_memberRecord), all);
    EXPECT_EQ(PhasesOf(m_ownerRecord), all);
    EXPECT_GT(m_standIn->ForwardedDatagrams(), 0u) << "the session went through the relay";
    ExpectWorkingLink(outcome);
}

TEST_F(HubLadderEndToEnd, RelayRefusedByTheService) {
    // Set before Meet, which keeps this fault when it adds the two unreachable answers. Both
    // direct rungs then fail and the relay request is refused, so the ladder has no rung left.
    auto faults = m_standIn->GetFaults();
    faults.RelayUnavailable = true;
    m_standIn->SetFaults(faults);
    const auto outcome = Meet(2);
    EXPECT_FALSE(outcome.Member.Connected);
    EXPECT_FALSE(outcome.Owner.Connected);
    // Both sides must end with the same error, so neither is left waiting for the other. There is
    // no link to check, hence no ExpectWorkingLink here.
    EXPECT_EQ(outcome.Member.Error, "relay_unavailable");
    EXPECT_EQ(outcome.Owner.Error, "relay_unavailable");
    EXPECT_EQ(outcome.Member.Transport, nullptr);
}

}  // namespace
}  // namespace brevantix::e2e::hub_ladder_test

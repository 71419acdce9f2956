// The manager's hosting role, its runtimes and the exchange between primary and followers, in one process over a
// real election and broker.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <future>

#include "tests/app/services/hub/hub_runtime_manager_fixture.hpp"

namespace brevantix::hub_test::hub_runtime_manager_test {
namespace {

// A fresh request id on each call lets a test see that a reply echoes the request it belongs to.
// The project id stays unset, so a test that needs one assigns it afterwards.
HubIpcEnvelope Request(std::string kind) {
    HubIpcEnvelope envelope;
    envelope.Kind = std::move(kind);
    envelope.RequestId = Guid::NewGuid();
    envelope.ConnectionId = Guid::NewGuid();
    return envelope;
}

// Builds what a primary would send, with one and the same transfer in both the pending and the
// active list. Having an entry in each is what lets the mirror test see that the reconnecting form
// empties the active list and keeps the pending one. Without projects the snapshot carries an
// empty list, not a null one. The instance id is new on each call, so only epoch and sequence can
// relate two snapshots.
HubRuntimeSnapshot Snapshot(const Guid& epoch, std::int64_t sequence, std::vector<Guid> projects = {}) {
    HubServerMonitoringSnapshot monitoring;
    monitoring.Epoch = epoch;
    monitoring.Sequence = sequence;
    HubServerTransferInfo pending;
    pending.TransferId = Guid::NewGuid();
    monitoring.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>(1, pending);
    monitoring.Active = std::make_shared<const std::vector<HubServerTransferInfo>>(1, pending);
    auto infos = std::make_shared<std::vector<HubProjectRuntimeInfo>>();
    for (const auto& id : projects) {
        infos->push_back(HubProjectRuntimeInfo::Create(id, "P", HubProjectLifecycleState::Online, 1));
    }
    return HubRuntimeSnapshot::Create(monitoring, Guid::NewGuid(), infos);
}

// A guest of the primary's broker that greets and then never reads.
class StalledGuest {
public:
    // All calls are blocking ones, so the context is never run. The constructor returns only once
    // the broker has answered the greeting, which means that the guest is accepted before a test
    // broadcasts to it.
    StalledGuest(const std::string& pipePath, const std::filesystem::path& secretPath) : m_socket(m_context) {
        m_socket.connect(boost::asio::local::stream_protocol::endpoint(pipePath));
        std::ifstream in(secretPath, std::ios::binary);
        // The file is taken byte for byte, without trimming, because the secret goes into the
        // greeting as it is stored.
        const std::string secret{std::istreambuf_iterator<char>(in), {}};
        const std::string hello = CoreJsonContext::Default().Serialize(HubIpcEnvelope::Hello(Guid::NewGuid(), secret));
        // Messages on this link are lines of JSON; without the newline the broker would still be
        // waiting for the end of the greeting.
        boost::asio::write(m_socket, boost::asio::buffer(hello + "\n"));
        boost::asio::streambuf acknowledgement;
        // Taking the acknowledgement off the socket here keeps it from satisfying a later
        // WaitForData, which is meant to see the broadcast.
        boost::asio::read_until(m_socket, acknowledgement, '\n');
    }
    // Whether the primary has written more to it within `limit`.
    bool WaitForData(std::chrono::milliseconds limit) {
        // Polling leaves the bytes unread, so the peer's send buffer stays full. A timeout gives 0
        // and a failure -1, both reported as false; a hang-up by the peer also counts as 1.
        pollfd watched{m_socket.native_handle(), POLLIN, 0};
        return poll(&watched, 1, static_cast<int>(limit.count())) == 1;
    }
    void Close() { m_socket.close(); }

private:
    // Must stay declared before the socket: members are constructed in this order, and the socket
    // is built on the context and has to be destroyed before it.
    boost::asio::io_context m_context;
    boost::asio::local::stream_protocol::socket m_socket;
};

// The system-wide default, in bytes, for a new socket's send buffer. If the file can't be opened
// or parsed the result is 0, which makes the stall test run instead of skip.
std::size_t DefaultSocketSendBuffer() {
    std::ifstream in("/proc/sys/net/core/wmem_default");
    std::size_t bytes = 0;
    in >> bytes;
    return bytes;
}

// ---- hosting role and synchronisation

TEST_F(HubRuntimeManagerTest, FirstSynchronisationAnnouncesNoActiveProjectOnceAndASecondNothing) {
    auto& primary = StartPrimary();
    Await(primary.Manager->SynchronizeAsync());
    Await(primary.Manager->SynchronizeAsync());
    // The whole recorded list is compared, so a second announcement of 0 would fail here as {0,
    // 0}.
    EXPECT_EQ(primary.Active.Values(), std::vector<int>{0});
    EXPECT_TRUE(primary.Manager->HostedRuntimes().empty());
}

TEST_F(HubRuntimeManagerTest, AStoppedPrimaryReleasedLastLeavesItsWeakReferencesSound) {
    // Once primary, the manager has handed the broker a guest handler holding a weak reference to it. Each weak
    // reference taken must be released exactly once: one released twice frees the shared state while the
    // watcher below still holds it.
    auto& primary = StartPrimary();
    Await(primary.Manager->StopAsync());
    std::weak_ptr<HubRuntimeManager> watcher = primary.Manager;
    // After the stop the fixture's pointer has to be the only owner left. Otherwise the reset
    // below would not destroy the manager and the expiry checks would say nothing about its
    // release.
    EXPECT_EQ(watcher.use_count(), 1);
    // Freed memory is overwritten meanwhile, so that a plain build reads the fault too.
    mallopt(M_PERTURB, 0xA5);
    primary.Manager.reset();
    // Both checks read the shared state that the weak reference keeps alive, so they have to run
    // while the overwriting is still switched on.
    EXPECT_TRUE(watcher.expired());
    EXPECT_EQ(watcher.lock(), nullptr);
    // The setting is process-wide, so it is switched off again for the tests that follow.
    mallopt(M_PERTURB, 0);
}

TEST_F(HubRuntimeManagerTest, RuntimesFollowTheActiveProjectsAndTheAccount) {
    // Both projects exist before the primary starts, so its first synchronisation builds both.
    // Alpha carries the later time although it is created first, with At(2) against At(1), and is
    // therefore expected at index 0.
    const auto a = Create("Alpha", At(2));
    const auto b = Create("Beta", At(1));
    auto& primary = StartPrimary();
    ASSERT_EQ(m_factory.Built().size(), 2u);
    // Most recently used first, each started once.
    EXPECT_EQ(m_factory.Built()[0]->ProjectId(), a.ProjectId);
    EXPECT_EQ(m_factory.Built()[1]->Starts.load(), 1);
    EXPECT_EQ(primary.Active.Values().back(), 2);
    const auto hosted = primary.Manager->HostedRuntimes();
    ASSERT_EQ(hosted.size(), 2u);
    EXPECT_EQ(hosted[0].State, "Online");
    EXPECT_TRUE(hosted[0].PersistedActive);

    RecordingGuest guest(m_pool.GetExecutor(), Folder(), m_dir.Path() / "hub-ipc.secret");
    // The guest has to be connected before the deactivation below, since it can only record events
    // sent over an open link.
    ASSERT_TRUE(Await(guest.Broker->TryConnectAsync(2s)));

    // Deactivated: its runtime stops, followers hear of it, the window is told.
    const int changes = primary.HostedChanges;
    Run(m_projects.SetStatusAsync(b.ProjectId, HubProjectStatus::Inactive, b.Revision));
    Await(primary.Manager->SynchronizeAsync());
    EXPECT_EQ(m_factory.For(b.ProjectId)[0]->Stops.load(), 1);
    // Only the deactivated project is touched; the other runtime keeps running through the
    // synchronisation.
    EXPECT_EQ(m_factory.For(a.ProjectId)[0]->Stops.load(), 0);
    EXPECT_TRUE(guest.SawProjectEvent(b.ProjectId, hub_ipc_event_kind::ActivationChanged));
    EXPECT_GT(primary.HostedChanges.load(), changes);
    EXPECT_EQ(primary.Active.Values().back(), 1);

    // The same account without force changes nothing; with force every runtime restarts.
    Await(primary.Manager->SetAccountAsync(" Owner@Example.test ", false));
    EXPECT_EQ(m_factory.Built().size(), 2u);
    Await(primary.Manager->SetAccountAsync("owner@example.test", true));
    // A restart builds a new runtime instead of starting the old one again, so index 0 is the
    // stopped one and index 1 its successor.
    ASSERT_EQ(m_factory.For(a.ProjectId).size(), 2u);
    EXPECT_EQ(m_factory.For(a.ProjectId)[0]->Stops.load(), 1);
    EXPECT_EQ(m_factory.For(a.ProjectId)[1]->Starts.load(), 1);

    // Signing out stops everything and starts nothing.
    Await(primary.Manager->SetAccountAsync("  ", false));
    EXPECT_EQ(m_factory.For(a.ProjectId)[1]->Stops.load(), 1);
    // Two runtimes from the start plus one from the forced restart, which covered only the project
    // still active: 2 + 1 = 3. Signing out adds none.
    EXPECT_EQ(m_factory.Built().size(), 3u);
    EXPECT_TRUE(primary.Manager->HostedRuntimes().empty());
    EXPECT_EQ(primary.Active.Values().back(), 0);
    Await(guest.Broker->DisposeAsync());
}

TEST_F(HubRuntimeManagerTest, ARuntimeThatFailsToStartLeavesNoEntryAndIsStillAnnounced) {
    const auto broken = Create("Broken");
    m_factory.FailStart.insert(broken.ProjectId);
    // Starting signed out delays the first start attempt until the guest is linked; otherwise the
    // announcement could go out before anyone listens.
    auto& primary = StartPrimary(std::nullopt);
    RecordingGuest guest(m_pool.GetExecutor(), Folder(), m_dir.Path() / "hub-ipc.secret");
    ASSERT_TRUE(Await(guest.Broker->TryConnectAsync(2s)));

    Await(primary.Manager->SetAccountAsync("owner@example.test", false));
    ASSERT_EQ(m_factory.Built().size(), 1u);
    // A runtime whose start failed is still stopped once, so that whatever it had begun is ended
    // before it is let go.
    EXPECT_EQ(m_factory.Built()[0]->Stops.load(), 1);
    EXPECT_TRUE(primary.Manager->HostedRuntimes().empty());
    EXPECT_TRUE(guest.SawProjectEvent(broken.ProjectId, hub_ipc_event_kind::ActivationChanged));
    EXPECT_EQ(
        m_log.LinesStartingWith("[HubRuntime] Failed to start project " + broken.ProjectId.ToString() + ".").size(),
        1u);
    // The next synchronisation tries again.
    Await(primary.Manager->SynchronizeAsync());
    // The project is still set to fail, so this counts attempts: each one builds a runtime of its
    // own.
    EXPECT_EQ(m_factory.Built().size(), 2u);
    Await(guest.Broker->DisposeAsync());
}

TEST_F(HubRuntimeManagerTest, ProjectAvailabilityAnswersEveryRole) {
    // Ask is a function so that each question is put when the loop reaches its row, not while the
    // table is being built. The rows depend on this order: one starts the signed-out instance as a
    // follower, and the next stops it.
    struct Case {
        const char* Name;
        std::function<HubProjectAvailabilityResult()> Ask;
        HubProjectAvailabilityStatus Status;
        std::string Error;
    };
    const auto active = Create("Active");
    const auto inactive = Run(m_projects.CreateAsync("Off", HubProjectStatus::Inactive, HubCode::NewServerCode()));
    auto& electing = MakeInstance();  // never started: still electing
    auto& primary = StartPrimary();
    // Gets no account at any point, yet still obtains an answer as a follower, because the primary
    // is the one that has to host the project.
    auto& signedOut = MakeInstance();
    const Case cases[] = {
        {"online", [&] { return Await(primary.Manager->EnsureProjectOnlineAsync(active.ProjectId)); },
         HubProjectAvailabilityStatus::Online, ""},
        {"missing", [&] { return Await(primary.Manager->EnsureProjectOnlineAsync(Guid::NewGuid())); },
         HubProjectAvailabilityStatus::ProjectNotFound, "project_not_found"},
        {"inactive", [&] { return Await(primary.Manager->EnsureProjectOnlineAsync(inactive.ProjectId)); },
         HubProjectAvailabilityStatus::Inactive, "project_inactive"},
        {"electing past the limit",
         [&] { return Await(electing.Manager->EnsureProjectOnlineAsync(active.ProjectId, 150ms)); },
         HubProjectAvailabilityStatus::TimedOut, "hub_registration_timeout"},
        {"follower asks the primary",
         [&] {
             EXPECT_EQ(Await(signedOut.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Follower);
             return Await(signedOut.Manager->EnsureProjectOnlineAsync(active.ProjectId));
         },
         HubProjectAvailabilityStatus::Online, ""},
        {"after stop",
         [&] {
             Await(signedOut.Manager->StopAsync());
             return Await(signedOut.Manager->EnsureProjectOnlineAsync(active.ProjectId));
         },
         HubProjectAvailabilityStatus::Stopped, "hub_host_stopped"},
    };
    for (const auto& c : cases) {
        const auto result = c.Ask();
        EXPECT_EQ(result.Status, c.Status) << c.Name;
        // An absent error and an empty one compare equal here; the rows for the online results
        // rely on it.
        EXPECT_EQ(result.Error.value_or(""), c.Error) << c.Name;
    }
    // The missing project started nothing.
    EXPECT_EQ(m_factory.Built().size(), 1u);
}

TEST_F(HubRuntimeManagerTest, ARuntimeStartedByAnAvailabilityRequestOutlivesTheRequestsLimit) {
    auto& primary = StartPrimary();
    // Created after the primary synchronised, as a new project is: the availability request starts its runtime.
    const auto created = Create("Created");
    const auto asked = Create("Asked by a follower");
    // These runtimes start but do not report being online, so both requests below are bound to run
    // into their limit while the start has already taken place.
    m_factory.NeverOnline = {created.ProjectId, asked.ProjectId};
    const auto result = Await(primary.Manager->EnsureProjectOnlineAsync(created.ProjectId, 150ms));
    EXPECT_EQ(result.Status, HubProjectAvailabilityStatus::TimedOut);
    EXPECT_EQ(result.Error.value_or(""), "hub_registration_timeout");

    // A follower's "ensure_project_online" reaches the primary with the guest connection's token.
    auto guest = CancellationSource();
    // The token is cancelled while the primary is waiting. The guest must still receive a reply
    // saying that the time ran out, not an exception or no reply at all.
    guest.CancelAfter(150ms, m_pool.GetExecutor());
    auto request = Request("ensure_project_online");
    request.ProjectId = asked.ProjectId;
    const auto reply = Await(primary.Manager->HandleGuestMessageAsync(request, guest.Token()));
    ASSERT_TRUE(reply);
    // An unreadable reply falls back to Online, which differs from the expected status, so it
    // fails the check instead of dereferencing an empty value.
    EXPECT_EQ(HubIpcBroker::ParseProjectAvailability(*reply).value_or(HubProjectAvailabilityResult::Online()).Status,
              HubProjectAvailabilityStatus::TimedOut);

    for (const auto& project : {created, asked}) {
        SCOPED_TRACE(*project.Name);
        const auto runtimes = m_factory.For(project.ProjectId);
        ASSERT_EQ(runtimes.size(), 1u);
        // Shows that the runtime was started with a token other than the request's: the request's
        // limit has passed by now, and its token would read as cancelled.
        EXPECT_FALSE(runtimes[0]->StartToken().IsCancellationRequested()) << "its run goes on after the request";
        EXPECT_EQ(runtimes[0]->Stops.load(), 0);
    }
    // A runtime counts as hosted from its start, not from being online; neither of these two ever
    // got that far.
    EXPECT_EQ(primary.Manager->HostedRuntimes().size(), 2u);
    // The run belongs to the manager: stopping it ends the run.
    Await(primary.Manager->StopAsync());
    EXPECT_TRUE(m_factory.For(created.ProjectId)[0]->StartToken().IsCancellationRequested());
}

TEST_F(HubRuntimeManagerTest, AGuestThatStopsReadingHoldsUpNoOtherSynchronisationOrAvailabilityCheck) {
    constexpr std::size_t kFrame = 250'000;
    // A write that fits into the buffer completes without a reader, and then nothing would stall.
    // With a default of 212,992 bytes, for example, the 250,000-byte payload does not fit and the
    // test runs.
    if (DefaultSocketSendBuffer() >= kFrame) GTEST_SKIP() << "a socket's send buffer takes a whole frame here";
    HubIpcBroker::Limits limits;
    // Longer than each of the 30 s waits below, so that during a wait the broker does not drop the
    // guest by its own limit.
    limits.GuestWrite = 60s;  // the test ends the stall itself
    auto& primary = StartPrimary("owner@example.test", limits);
    StalledGuest stalled(primary.Broker->PipePath(), m_dir.Path() / "hub-ipc.secret");
    // A frame larger than the socket's send buffer: its write stays unfinished while the guest does not read, and
    // every later write to that guest waits behind it.
    HubIpcEnvelope big;
    big.Kind = std::string(hub_ipc_kind::ActivityChanged);
    big.Payload = std::string(kFrame, 'x');
    // Spawned with a future instead of awaited, because this broadcast cannot finish before the
    // guest is closed further down.
    auto filling = boost::asio::co_spawn(m_pool.GetExecutor(), primary.Broker->BroadcastAsync(big),
                                         boost::asio::use_future);
    // Arriving bytes prove that the large write has begun. Only from then on does a later message
    // to this guest have to queue behind it.
    ASSERT_TRUE(stalled.WaitForData(30s));

    // This synchronisation starts the new project's runtime; its "activation_changed" waits behind the stalled write.
    const auto project = Create("Alpha");
    // The handler shares ownership of the promise, so the promise outlives this scope if an
    // assertion returns before the handler is removed.
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    const auto handler = primary.Manager->HostedProjectsChanged.Add([started, once = true]() mutable {
        // The event may be raised more than once, and setting a promise a second time throws; the
        // flag lets only the first call through.
        if (std::exchange(once, false)) started->set_value();
    });
    auto first = boost::asio::co_spawn(m_pool.GetExecutor(), primary.Manager->SynchronizeAsync(),
                                       boost::asio::use_future);
    // The hosted projects are announced locally before the followers are told. The signal
    // therefore arrives although the synchronisation is stuck in its publication.
    ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);
    primary.Manager->HostedProjectsChanged.Remove(handler);

    // Meanwhile the next synchronisation and an availability check run to their end.
    Await(primary.Manager->SynchronizeAsync());
    EXPECT_EQ(Await(primary.Manager->EnsureProjectOnlineAsync(project.ProjectId)).Status,
              HubProjectAvailabilityStatus::Online);
    // Without this check the test would also pass if nothing had stalled. It confirms that the two
    // calls above finished while the first synchronisation was still waiting.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the publication still waits for the guest";
    // Two overlapping synchronisations and an availability check met the same new project, and
    // still only one runtime was built for it.
    EXPECT_EQ(m_factory.For(project.ProjectId).size(), 1u);

    // The guest goes: its write fails, it is dropped, and the publication ends.
    stalled.Close();
    ASSERT_EQ(filling.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    // Getting the result rethrows whatever the coroutine threw: losing a guest in mid-write must
    // not make the synchronisation fail.
    EXPECT_NO_THROW(first.get());
}

TEST_F(HubRuntimeManagerTest, AFollowersLinkMadeByAnAvailabilityCheckOutlivesTheChecksLimit) {
    const auto project = Create("Alpha");
    // Keeps the primary waiting for the project, so that the follower's limit of 300 ms is what
    // ends the check.
    m_factory.NeverOnline.insert(project.ProjectId);
    auto& primary = StartPrimary();
    auto& follower = StartFollower();
    // Shared with the handler: the broker may still raise to it while the fixture stops.
    auto pushes = std::make_shared<Recorded<std::string>>();
    const auto handler = follower.Broker->OnEvent().Add(
        [pushes](const HubIpcEnvelope& e) { pushes->Add(e.Kind.value_or("")); });
    // Drops the link that StartFollower made; the check must make a new one itself, because that
    // is the link whose lifetime is tested.
    Await(follower.Broker->DisconnectAsync());
    // The check connects the link again, then its limit runs out while the primary still waits for the project.
    EXPECT_EQ(Await(follower.Manager->EnsureProjectOnlineAsync(project.ProjectId, 300ms)).Status,
              HubProjectAvailabilityStatus::TimedOut);
    HubIpcEnvelope push;
    push.Kind = std::string(hub_ipc_kind::ActivityChanged);
    // Sent after the check has timed out. Its arrival shows that the follower is still reading the
    // new link, which the connected flag alone would not prove.
    Await(primary.Broker->BroadcastAsync(push));
    // Other events may come over the link as well, so the wait looks for this kind among them
    // instead of expecting it first.
    EXPECT_TRUE(pushes->WaitForAny([](const std::string& kind) { return kind == hub_ipc_kind::ActivityChanged; }))
        << "the link to the primary stays";
    EXPECT_TRUE(follower.Broker->IsGuestConnected());
    follower.Broker->OnEvent().Remove(handler);
}

TEST_F(HubRuntimeManagerTest, ProjectAndMemberNoticesReachTheRuntime) {
    const auto project = Create("Alpha");
    auto& primary = StartPrimary();
    auto& follower = StartFollower();
    // Any snapshot will do: its arrival shows that the follower's link works before notices are
    // sent over it.
    ASSERT_TRUE(follower.Snapshots.WaitForAny([](const auto&) { return true; }));
    const auto runtime = m_factory.For(project.ProjectId).at(0);

    Await(primary.Manager->NotifyProjectChangedAsync(project.ProjectId, "project_changed"));
    Await(primary.Manager->MemberRemovedAsync(project.ProjectId, "member@example.com"));
    // On the primary a removed member's sessions are closed by name. The same notice from a
    // follower shows up below as "reconcile" instead.
    EXPECT_EQ(runtime->RecordedCalls(), (std::vector<std::string>{"invalidated 0", "close member@example.com"}));

    // From the follower the notices go to the primary, which applies them.
    Await(follower.Manager->NotifyProjectChangedAsync(project.ProjectId, "project_changed"));
    Await(follower.Manager->MemberRemovedAsync(project.ProjectId, "member@example.com"));
    // The predicate ignores the snapshots and looks at the runtime; the recorder only supplies the
    // waiting. Two calls from the primary and two from the follower make four, so indexes 2 and 3
    // may be read afterwards.
    EXPECT_TRUE(primary.Snapshots.WaitFor([&](const auto&) { return runtime->RecordedCalls().size() >= 4; }));
    EXPECT_EQ(runtime->RecordedCalls()[2], "invalidated 0");
    EXPECT_EQ(runtime->RecordedCalls()[3], "reconcile");
    EXPECT_TRUE(follower.Manager->HostedRuntimes().empty());
    EXPECT_TRUE(follower.Manager->HostedProjects().empty());
}

// ---- the primary's answers

TEST_F(HubRuntimeManagerTest, ThePrimaryAnswersEachRequestKind) {
    auto& primary = StartPrimary();
    // An empty ReplyKind means that no reply is expected at all, which differs from a reply of
    // kind "error".
    struct Case {
        std::string Kind;
        std::optional<Guid> Project;
        std::optional<std::string> ReplyKind;
        std::string Error;
    };
    // "Ping" is refused because kinds are matched with their letter case. An absent and an
    // all-zero project id are both invalid. An unknown but well-formed id is a valid request, so
    // its outcome travels in the result and not as an error.
    const Case cases[] = {
        {"ping", std::nullopt, "pong", ""},
        {"hello", std::nullopt, "pong", ""},
        {"open_project", Guid::NewGuid(), "pong", ""},
        {"project_event", std::nullopt, "pong", ""},
        {"Ping", std::nullopt, "error", "unsupported_message"},
        {"ensure_project_online", std::nullopt, "error", "invalid_project_id"},
        {"ensure_project_online", Guid(), "error", "invalid_project_id"},
        {"ensure_project_online", Guid::NewGuid(), "project_online_result", ""},
        {"account_changed", std::nullopt, std::nullopt, ""},
        {"account_rescan", std::nullopt, std::nullopt, ""},
        {"snapshot_request", std::nullopt, "snapshot", ""},
    };
    for (const auto& c : cases) {
        auto request = Request(c.Kind);
        request.ProjectId = c.Project;
        const auto reply = Await(primary.Manager->HandleGuestMessageAsync(request, CancellationToken{}));
        ASSERT_EQ(reply.has_value(), c.ReplyKind.has_value()) << c.Kind;
        if (!reply) continue;
        EXPECT_EQ(reply->Kind, c.ReplyKind) << c.Kind;
        EXPECT_EQ(reply->RequestId, request.RequestId) << c.Kind;
        EXPECT_EQ(reply->Error.value_or(""), c.Error) << c.Kind;
    }
    // The two account rows in table order: "account_changed" is passed on as true and
    // "account_rescan" as false.
    EXPECT_EQ(primary.AccountRefresh.Values(), (std::vector<bool>{true, false}));

    const auto snapshot = Await(primary.Manager->HandleGuestMessageAsync(Request("snapshot_request"), {}));
    EXPECT_EQ(snapshot->InstanceId, primary.Election->InstanceId());
    const auto parsed = HubIpcBroker::ParseSnapshot(*snapshot);
    ASSERT_TRUE(parsed && parsed->ServerMonitoring);
    EXPECT_EQ(parsed->ServerMonitoring->Epoch, primary.Manager->MonitoringEpoch());

    // Asked again because the loop only compared the envelope; the reason the project is not
    // online sits in the payload.
    const auto missing = Await(primary.Manager->HandleGuestMessageAsync(
        [] {
            auto r = Request("ensure_project_online");
            r.ProjectId = Guid::NewGuid();
            return r;
        }(),
        {}));
    EXPECT_EQ(HubIpcBroker::ParseProjectAvailability(*missing)->Status, HubProjectAvailabilityStatus::ProjectNotFound);
}

TEST_F(HubRuntimeManagerTest, AFollowersAccountChangeReachesThePrimary) {
    auto& primary = StartPrimary();
    auto& follower = StartFollower();
    // Connecting ends with a rescan.
    ASSERT_TRUE(primary.AccountRefresh.WaitForAny([](bool changed) { return !changed; }));
    // Removes the rescan left over from connecting. Clearing before it had arrived would let its
    // false slip into the exact comparison below.
    primary.AccountRefresh.Clear();
    Await(follower.Manager->SetAccountAsync("someone@example.test", false));
    ASSERT_TRUE(primary.AccountRefresh.WaitForAny([](bool changed) { return changed; }));
    EXPECT_EQ(primary.AccountRefresh.Values(), std::vector<bool>{true});

    // Without a link the follower connects first, which ends with a rescan.
    Await(follower.Broker->DisconnectAsync());
    primary.AccountRefresh.Clear();
    Await(follower.Manager->SetAccountAsync("other@example.test", false));
    ASSERT_TRUE(primary.AccountRefresh.WaitForAny([](bool changed) { return !changed; }));
    EXPECT_TRUE(follower.Broker->IsGuestConnected());
}

// ---- the follower's mirror

TEST_F(HubRuntimeManagerTest, TheMirrorOrdersSnapshotsByEpochAndSequence) {
    // Not started, so no broker or election feeds it, and the mirror changes only through the
    // calls made here.
    auto& follower = MakeInstance();
    const auto first = Guid::NewGuid();
    const auto second = Guid::NewGuid();
    const auto project = Guid::NewGuid();
    struct Step {
        const char* Name;
        std::function<void()> Act;
        std::optional<std::pair<Guid, std::int64_t>> Mirrored;  // epoch and sequence after the step
    };
    // The steps build on each other: each works on the mirror left by the one before. A sequence
    // counts only within its epoch, so 1 of the second epoch replaces 6 of the first. Once
    // replaced, an epoch is retired, and even its 99 is refused.
    const Step steps[] = {
        {"first", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 5, {project})); }, {{first, 5}}},
        {"same sequence", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 5)); }, {{first, 5}}},
        {"older", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 4)); }, {{first, 5}}},
        {"newer", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 6, {project})); }, {{first, 6}}},
        {"new epoch", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(second, 1, {project})); }, {{second, 1}}},
        {"retired epoch", [&] { follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 99)); }, {{second, 1}}},
    };
    for (const auto& step : steps) {
        step.Act();
        const auto mirrored = follower.Manager->MirroredSnapshot();
        ASSERT_TRUE(mirrored && mirrored->ServerMonitoring) << step.Name;
        EXPECT_EQ(mirrored->ServerMonitoring->Epoch, step.Mirrored->first) << step.Name;
        EXPECT_EQ(mirrored->ServerMonitoring->Sequence, step.Mirrored->second) << step.Name;
    }
    // One entry for each accepted snapshot: 5 and 6 of the first epoch and 1 of the second. The
    // three refused ones are not published either.
    EXPECT_EQ(follower.Snapshots.Values().size(), 3u);

    // A project event ahead of the next snapshot: the project is gone from the mirror until then.
    HubIpcEnvelope event;
    event.Kind = "project_event";
    event.ProjectId = project;
    event.EventKind = "activation_changed";
    follower.Manager->OnBrokerEvent(event);
    EXPECT_TRUE(follower.Manager->MirroredSnapshot()->Projects->empty());
    EXPECT_TRUE(follower.Snapshots.Values().back().Projects->empty());

    // The primary's exit: the reconnecting form, then whatever epoch comes next is taken.
    HubIpcEnvelope exit;
    exit.Kind = "primary_exit";
    follower.Manager->OnBrokerEvent(exit);
    EXPECT_FALSE(follower.Manager->MirroredSnapshot());
    const auto reconnecting = follower.Snapshots.Values().back();
    ASSERT_TRUE(reconnecting.ServerMonitoring);
    EXPECT_TRUE(reconnecting.ServerMonitoring->Connections->empty());
    EXPECT_TRUE(reconnecting.ServerMonitoring->Active->empty());
    EXPECT_EQ(reconnecting.ServerMonitoring->Pending->size(), 1u);
    EXPECT_EQ(reconnecting.ServerMonitoring->HistoryError, "The Hub host is reconnecting.");
    // The last accepted snapshot of this epoch had sequence 1. The form is one above it under the
    // same epoch, so it ranks as newer than what was shown before.
    EXPECT_EQ(reconnecting.ServerMonitoring->Sequence, 2);
    EXPECT_EQ(reconnecting.ServerMonitoring->Epoch, second);
    EXPECT_TRUE(
        m_log.Contains(spdlog::level::info, "[HubRuntime] Primary announced exit; waiting for the mutex handoff."));
    // The first epoch was refused as retired a few steps earlier, with sequence 99. Taking it now
    // at sequence 1 shows that the exit also clears the memory of retired epochs.
    follower.Manager->ApplyPrimarySnapshot(Snapshot(first, 1));
    EXPECT_EQ(follower.Manager->MirroredSnapshot()->ServerMonitoring->Epoch, first);
}

TEST_F(HubRuntimeManagerTest, AFailedConnectClearsTheMirrorAndSendsNothing) {
    auto& follower = MakeInstance();
    follower.Manager->ApplyPrimarySnapshot(Snapshot(Guid::NewGuid(), 3));
    // No primary is hosting, so the attempt fails; the manager handles that itself and the call
    // returns without throwing.
    Await(follower.Manager->ConnectFollowerAsync());
    EXPECT_FALSE(follower.Manager->MirroredSnapshot());
    EXPECT_FALSE(follower.Broker->IsGuestConnected());
    const auto shown = follower.Snapshots.Values();
    // The snapshot applied above and the reconnecting form, and nothing further.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].ServerMonitoring->HistoryError, "The Hub host is reconnecting.");
    // Commands have nowhere to go.
    EXPECT_EQ(Await(follower.Manager->ExecuteServerCommandAsync(HubServerCommand{})).Error,
              "The Hub host is unavailable. Wait for it to reconnect.");
    EXPECT_EQ(Await(follower.Manager->ExecuteDiagnosticsAsync(HubDiagnosticsCommand{})).Error,
              "The Hub host is unavailable.");
}

TEST_F(HubRuntimeManagerTest, AFollowerMirrorsThePrimaryAndTakesOverWhenItStops) {
    const auto project = Create("Alpha");
    auto& primary = StartPrimary();
    auto& follower = StartFollower();
    // The follower needs the account in order to host after the takeover; without one it would
    // become primary and start no runtime.
    Await(follower.Manager->SetAccountAsync("owner@example.test", false));
    ASSERT_TRUE(follower.Snapshots.WaitForAny([&](const HubRuntimeSnapshot& s) {
        // Both conditions are needed, as a snapshot may arrive before the project is listed.
        return s.InstanceId == primary.Election->InstanceId() && s.Projects->size() == 1;
    }));
    // Has to be read before the stop, because the announced exit clears the mirror and there would
    // be nothing left to dereference.
    const auto firstEpoch = follower.Manager->MirroredSnapshot()->ServerMonitoring->Epoch;

    // An orderly stop announces the exit first; the follower shows the reconnecting form, then hosts.
    const auto lines = m_log.LinesStartingWith(kNowPrimary).size();
    Await(primary.Manager->StopAsync());
    ASSERT_TRUE(follower.Snapshots.WaitForAny([](const HubRuntimeSnapshot& s) {
        return s.ServerMonitoring && s.ServerMonitoring->HistoryError == "The Hub host is reconnecting.";
    }));
    ASSERT_TRUE(WaitForLines(kNowPrimary, lines + 1));
    EXPECT_EQ(follower.Manager->ElectionState(), HubHostElectionState::Primary);
    EXPECT_EQ(follower.Manager->HostedRuntimes().size(), 1u);
    EXPECT_NE(follower.Manager->MonitoringEpoch(), firstEpoch);
    // One runtime built by each primary in turn; index 0 belongs to the one that stopped.
    EXPECT_EQ(m_factory.For(project.ProjectId).size(), 2u);
    EXPECT_EQ(m_factory.For(project.ProjectId)[0]->Stops.load(), 1);
}

// ---- member-side transfers of the followers

TEST_F(HubRuntimeManagerTest, AFollowerReportsEachChangeOfItsDirectionOnceAndAgainAfterConnecting) {
    // A stand-in primary: it holds the election and hosts a broker that records the reports.
    HubHostElection holder(m_pool.GetExecutor(), Folder().string());
    ASSERT_EQ(Await(holder.StartAsync()), HubHostElectionState::Primary);
    auto host = std::make_shared<HubIpcBroker>(holder.InstanceId(), m_pool.GetExecutor(), Folder().string(), "broker",
                                               (m_dir.Path() / "hub-ipc.secret").string());
    Recorded<std::string> reports;
    const auto snapshot = HubRuntimeManager::BuildSnapshotEnvelope(Snapshot(Guid::NewGuid(), 1), holder.InstanceId(),
                                                                   HubRuntimeManager::MaxFollowerFrameBytes());
    Await(host->StartHostAsync([&reports, snapshot](HubIpcEnvelope envelope, CancellationToken)
                                   -> boost::asio::awaitable<std::optional<HubIpcEnvelope>> {
        if (envelope.Kind == hub_ipc_kind::ClientTransferActivity) reports.Add(envelope.Payload.value_or(""));
        if (envelope.Kind == hub_ipc_kind::SnapshotRequest) {
            // A follower with a mirror stays connected and does not connect again.
            auto reply = HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Snapshot);
            reply.InstanceId = snapshot.InstanceId;
            reply.Payload = snapshot.Payload;
            co_return reply;
        }
        co_return HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Pong);
    }));

    auto& follower = MakeInstance();
    // Nothing can be sent yet, but the direction is remembered: the first report after connecting
    // is this upload, with direction 1.
    Await(follower.Manager->NotifyClientTransferActivityAsync(HubTransferDirection::Upload));  // no link yet
    ASSERT_EQ(Await(follower.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Follower);
    // Connecting reports the current direction.
    ASSERT_TRUE(reports.WaitFor([](const auto& values) { return values.size() == 1; }));
    // Each pair is one change and one repeat. With the report made on connecting and the closing
    // upload, six notifications give four reports: 1, 0, null, 1.
    Await(follower.Manager->NotifyClientTransferActivityAsync(HubTransferDirection::Download));
    Await(follower.Manager->NotifyClientTransferActivityAsync(HubTransferDirection::Download));
    Await(follower.Manager->NotifyClientTransferActivityAsync(std::nullopt));
    Await(follower.Manager->NotifyClientTransferActivityAsync(std::nullopt));
    ASSERT_TRUE(reports.WaitFor([](const auto& values) { return values.size() >= 3; }));
    // One more change marks the end: whatever a repeat sent would have arrived before it.
    Await(follower.Manager->NotifyClientTransferActivityAsync(HubTransferDirection::Upload));
    ASSERT_TRUE(reports.WaitFor([](const auto& values) { return values.size() >= 4; }));
    EXPECT_EQ(reports.Values(), (std::vector<std::string>{R"({"direction":1})", R"({"direction":0})",
                                                          R"({"direction":null})", R"({"direction":1})"}));
    // A follower's own direction never makes a wake reason of its own.
    EXPECT_EQ(follower.Manager->RemoteClientTransferWakeReason(), std::nullopt);

    // The follower stops first, since a released election could otherwise pass to it. The broker
    // is disposed before the function returns because its handler refers to the local list of
    // reports.
    Await(follower.Manager->StopAsync());
    Await(host->DisposeAsync());
    Await(holder.StopAsync());
}

TEST_F(HubRuntimeManagerTest, ThePrimaryRefusesMalformedReportsAndIgnoresThemWhileNotHosting) {
    auto& idle = MakeInstance();
    HubIpcEnvelope report;
    report.Kind = std::string(hub_ipc_kind::ClientTransferActivity);
    report.ConnectionId = Guid::NewGuid();
    report.Payload = R"({"direction":0})";
    int changes = 0;
    idle.Manager->RemoteClientTransfersChanged.Add([&changes] { ++changes; });
    // Not hosting: answered, nothing kept.
    auto answer = Await(idle.Manager->HandleGuestMessageAsync(report, {}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Kind, "pong");
    EXPECT_EQ(idle.Manager->RemoteClientTransferWakeReason(), std::nullopt);
    EXPECT_EQ(changes, 0);

    // Each row spoils one part of an otherwise valid report. For the direction, 0 and 1 are the
    // defined values used in these tests, and 7 is neither.
    const struct {
        const char* name;
        std::optional<Guid> connection;
        std::optional<std::string> payload;
    } refused[] = {
        {"no connection id", std::nullopt, R"({"direction":0})"},
        {"no payload", Guid::NewGuid(), std::nullopt},
        {"not JSON", Guid::NewGuid(), "{"},
        {"undefined direction", Guid::NewGuid(), R"({"direction":7})"},
    };
    for (const auto& c : refused) {
        auto bad = report;
        bad.ConnectionId = c.connection;
        bad.Payload = c.payload;
        answer = Await(idle.Manager->HandleGuestMessageAsync(bad, {}));
        ASSERT_TRUE(answer) << c.name;
        // The form of a report is checked before the role: this idle instance ignored the valid
        // report above, yet it answers these with an error.
        EXPECT_EQ(answer->Kind, "error") << c.name;
        EXPECT_EQ(answer->Error, "invalid_transfer_activity") << c.name;
    }
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace brevantix::hub_test::hub_runtime_manager_test

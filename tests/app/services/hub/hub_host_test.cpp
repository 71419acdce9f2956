// The hub host over the stand-in's hub service: one active project of the signed-in owner goes online through
// the host's own graph (election, broker, owner signaling, runtime manager), account changes renew the owner's
// credentials, a host without a signing key still works, and stopping keeps its order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/services/hub/hosting/hub_hosting.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "app/utils/account_records.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/hub/hub_repository_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_host_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Looked up in the captured log at warn level, so a change to the host's wording has to be made
// here as well.
constexpr const char* kSigningWarning =
    "[HubHost] Could not create the Hub signing key; audit-enabled Hubs may reject this host.";

class HubHostTest : public hub_test::HubRepositoryTest {
protected:
    HubHostTest() {
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        // The folder has to exist before its permissions can be set. They are replaced by
        // owner-only access, not added to.
        std::filesystem::create_directories(m_dir.Path() / "run");
        std::filesystem::permissions(m_dir.Path() / "run", std::filesystem::perms::owner_all);
        m_project = Create("Studio");
    }
    ~HubHostTest() override {
        if (m_host) Await(m_host->StopAsync());
        m_host.reset();
        m_pool.Stop();
        m_standIn->Stop();
    }

    HubHostOptions Options() {
        HubHostOptions options;
        options.Executor = m_pool.GetExecutor();
        options.SignalingBaseUrl = m_standIn->WsBase();
        options.StunServer = "";
        options.DataFolder = m_db.Dir().Path().string();
        options.RuntimeFolder = (m_dir.Path() / "run").string();
        // Far longer than the 30 and 60 second waits used here, so the interval does not elapse
        // within a test and what is seen comes from the test's own calls.
        options.ReconcileInterval = 1h;
        // Offers loopback alone, so the result does not depend on the network interfaces of the
        // machine.
        options.LadderTransport.LocalAddresses = [] {
            return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        };
        // Each call is counted, which tells a cached token from a fetched one. The counter is
        // atomic because the fetch runs on the host's executor while the test thread reads it.
        options.FetchToken = [this](CancellationToken) -> asio::awaitable<TokenResponse> {
            ++m_fetches;
            co_return TokenResponse{std::string("owner-tok"), std::nullopt, TokenRequestFailure::None};
        };
        return options;
    }

    // The steps build on each other: the account is set first, the host then has to become
    // primary, and only after that is the project brought online. The reference stays valid until
    // the fixture is destroyed.
    HubHost& Start(HubHostOptions options) {
        m_host = HubHost::Create(nullptr, std::move(options));
        Await(m_host->Runtime().SetAccountAsync(std::string("owner@example.test"), false));
        EXPECT_EQ(Await(m_host->Manager().StartAsync(CancellationToken{})), HubHostElectionState::Primary);
        const auto online = Await(m_host->Manager().EnsureProjectOnlineAsync(m_project.ProjectId));
        EXPECT_TRUE(online.IsOnline()) << online.Error.value_or("");
        return *m_host;
    }

    // The owner connections the service accepted.
    std::vector<std::string> OwnerConnects() const {
        std::vector<std::string> found;
        for (const auto& target : m_standIn->AcceptedTargets()) {
            if (target.find("role=server") != std::string::npos) found.push_back(target);
        }
        return found;
    }

    // The owner connection's host states from now on, until `done` holds for them.
    bool WaitForOwnerStates(const std::function<void()>& act,
                            const std::function<bool(const std::vector<HubHostConnectionState>&)>& done) {
        // Shared with the handler, so a state that arrives after this method has given up waiting
        // is still written to live memory.
        struct Seen {
            std::mutex Mutex;
            std::condition_variable Changed;
            std::vector<HubHostConnectionState> States;
        };
        const auto seen = std::make_shared<Seen>();
        // Subscribed before act() runs, so a state raised during the act is not missed.
        const auto handler = m_host->OwnerSignaling().StateChanged().Add([seen](HubHostConnectionState state) {
            std::lock_guard lock(seen->Mutex);
            seen->States.push_back(state);
            seen->Changed.notify_all();
        });
        act();
        bool ok = false;
        {
            std::unique_lock lock(seen->Mutex);
            // The predicate is tested before the first wait, so states that came in during act()
            // count. After 30 seconds the result is whatever done says of the states seen by then.
            ok = seen->Changed.wait_for(lock, 30s, [&] { return done(seen->States); });
        }
        // The lock is already released here, so a handler that is just running can take the mutex
        // and finish.
        m_host->OwnerSignaling().StateChanged().Remove(handler);
        return ok;
    }

    // Blocks its caller, so it belongs on the test thread; on a pool thread it would hold one of
    // the four workers that the operation may need.
    template <class T>
    T Await(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation), 60s);
    }

    testkit::TempDir m_dir;
    WorkerPool m_pool{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    HubProject m_project;
    std::atomic<int> m_fetches{0};
    std::unique_ptr<HubHost> m_host;
};

// Keeps the e-mail exactly as spelled. Trimming and case folding take place later, which is what
// the tests with two spellings rely on.
AccountRecord Signed(std::string email) {
    AccountRecord record;
    record.CachedEmail = std::move(email);
    return record;
}

TEST_F(HubHostTest, AnEqualAccountSnapshotChangesNothingAndAChangedOneRenewsTheOwnerCredentials) {
    auto& host = Start(Options());
    ASSERT_TRUE(host.PublicKey().has_value());
    ASSERT_TRUE(host.SigningKey());
    ASSERT_EQ(OwnerConnects().size(), 1u);
    EXPECT_EQ(OwnerConnects()[0].find("hardware_hash"), std::string::npos)
        << "an owner without an account client sends no hardware hash";
    ASSERT_TRUE(host.Tokens().TryGetCached());
    // Going online fetched one token and cached it; the later counts build on this one.
    EXPECT_EQ(m_fetches, 1);

    // The host applied the stored (empty) record at construction.
    EXPECT_FALSE(host.ApplyAccountChange(HubAccountSnapshot::From(AccountRecord{})));
    EXPECT_TRUE(host.Tokens().TryGetCached());

    bool changed = false;
    ASSERT_TRUE(WaitForOwnerStates(
        [&] {
            // The host compares this with the empty record from its construction, not with the
            // account that Start gave to the runtime, so this first sign-in counts as a change.
            changed = host.ApplyAccountChange(HubAccountSnapshot::From(Signed(" Owner@Example.TEST ")));
            // Checked right after the change, because the recycled connection fetches a new token
            // and fills the cache again.
            EXPECT_FALSE(host.Tokens().TryGetCached()) << "the token cache is emptied";
        },
        [](const std::vector<HubHostConnectionState>& states) {
            // Recycled: it left Online and came back.
            return states.size() >= 2 && states.back() == HubHostConnectionState::Online;
        }));
    EXPECT_TRUE(changed);
    EXPECT_EQ(OwnerConnects().size(), 2u) << "the owner connection is recycled once";
    EXPECT_TRUE(Await(host.Manager().EnsureProjectOnlineAsync(m_project.ProjectId)).IsOnline());
    // One fetch at the start and one after the change. Bringing the project online again used the
    // cached token.
    EXPECT_EQ(m_fetches, 2);
    // The same account in another spelling is the same snapshot.
    EXPECT_FALSE(host.ApplyAccountChange(HubAccountSnapshot::From(Signed("owner@example.test"))));
    EXPECT_TRUE(host.Tokens().TryGetCached());
    EXPECT_EQ(OwnerConnects().size(), 2u);
}

TEST_F(HubHostTest, EveryWorkspaceFactIsPartOfTheSnapshot) {
    // Filled in completely, so that each change below alters one fact and can dereference the
    // workspace and its settings.
    AccountRecord base = Signed("owner@example.test");
    base.Workspace = WorkspaceInfo{};
    base.Workspace->Id = 9;
    base.Workspace->IsActive = true;
    base.Workspace->PublicName = "Owner Studio";
    base.Workspace->LogoUrl = "https://logo.example.test/a.png";
    base.Workspace->Settings = WorkspaceSettings{};
    base.Workspace->Settings->InternalOnly = false;
    base.Workspace->Settings->BlockUnknown = false;
    base.Workspace->Settings->AuditLogging = false;
    // Each entry gets its own fresh copy of the base record, so the one that removes the workspace
    // does not disturb those after it. A blank e-mail stands for being signed out.
    const std::vector<std::pair<const char*, std::function<void(AccountRecord&)>>> changes{
        {"e-mail", [](AccountRecord& r) { r.CachedEmail = "other@example.test"; }},
        {"signed out", [](AccountRecord& r) { r.CachedEmail = "  "; }},
        {"no workspace", [](AccountRecord& r) { r.Workspace.reset(); }},
        {"workspace id", [](AccountRecord& r) { r.Workspace->Id = 10; }},
        {"active", [](AccountRecord& r) { r.Workspace->IsActive = false; }},
        {"internal only", [](AccountRecord& r) { r.Workspace->Settings->InternalOnly = true; }},
        {"block anonymous", [](AccountRecord& r) { r.Workspace->Settings->BlockUnknown = true; }},
        {"audit logging", [](AccountRecord& r) { r.Workspace->Settings->AuditLogging = true; }},
        {"public name", [](AccountRecord& r) { r.Workspace->PublicName = "Renamed"; }},
        {"logo", [](AccountRecord& r) { r.Workspace->LogoUrl = std::nullopt; }},
    };
    auto& host = Start(Options());
    // Makes the base record the current snapshot, from which each round starts.
    ASSERT_TRUE(host.ApplyAccountChange(HubAccountSnapshot::From(base)));
    for (const auto& [name, change] : changes) {
        AccountRecord changed = base;
        change(changed);
        EXPECT_TRUE(host.ApplyAccountChange(HubAccountSnapshot::From(changed))) << name;
        EXPECT_FALSE(host.ApplyAccountChange(HubAccountSnapshot::From(changed))) << name;
        // Going back to the base is a change too, and it restores the start for the next entry.
        // For the workspace id: 9 to 10 is true, 10 again is false, 10 back to 9 is true.
        EXPECT_TRUE(host.ApplyAccountChange(HubAccountSnapshot::From(base))) << name;
    }
    // What the hub does not compare (the member list, the webhook) changes nothing.
    AccountRecord unrelated = base;
    // The last round left the base as the current snapshot, so a false below means that these two
    // fields are not compared.
    unrelated.Workspace->Members = std::vector<std::string>{"someone@example.test"};
    unrelated.Workspace->Settings->WebhookUrl = "https://hooks.example.test/";
    EXPECT_FALSE(host.ApplyAccountChange(HubAccountSnapshot::From(unrelated)));
}

TEST_F(HubHostTest, AHostWithoutSigningKeyStillHostsAndMakesVisitorSessions) {
    // Must exist before Start, because the warning is logged while the host is being brought up.
    testkit::LogCapture log;
    auto options = Options();
    // The return type is spelled out because a body that only throws would be deduced as void.
    options.GenerateSigningKey = []() -> std::shared_ptr<AuditSigningKey> {
        throw SecurityException("P-256 key generation failed");
    };
    auto& host = Start(std::move(options));
    EXPECT_TRUE(log.Contains(spdlog::level::warn, kSigningWarning));
    EXPECT_FALSE(host.PublicKey().has_value());
    EXPECT_FALSE(host.SigningKey());
    ASSERT_EQ(OwnerConnects().size(), 1u);
    EXPECT_EQ(OwnerConnects()[0].find("public_key"), std::string::npos) << "no blank key in the query";

    // Sessions are independent and not started.
    auto first = host.CreateHubVisitorSession();
    auto second = host.CreateVisitorSession();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The two factory methods return different pointer types, so both are compared through the
    // interface they share.
    EXPECT_NE(static_cast<IHubVisitorSession*>(first.get()), second.get());
    EXPECT_EQ(first->State(), HubVisitorState::Disconnected);
    Await(first->DisposeAsync());
    // DisposeAsync is called on the concrete class, so this cast relies on CreateVisitorSession
    // making a HubVisitorSession.
    Await(std::static_pointer_cast<HubVisitorSession>(second)->DisposeAsync());
}

TEST_F(HubHostTest, StoppingEndsTheRuntimesBeforeTheOwnerConnectionAndThatBeforeTheBroker) {
    auto& host = Start(Options());
    std::vector<std::string> steps;
    bool unregisteredBeforeOwnerStop = false;
    bool ownerClosed = false;
    // Called with the name of a step once that step is done. The observer holds locals of this
    // test by reference, while the host lives on until the fixture stops it again; a second stop
    // reports no steps, so it is not called then.
    host.StopObserver = [&](std::string_view step) {
        steps.emplace_back(step);
        if (step == "runtime") {
            // The project was unregistered over the still-open owner connection (a disposed one sends nothing).
            const auto types = m_standIn->HubEnvelopeTypes();
            // Read before the owner connection is stopped, so an unregister found here was sent
            // while that connection was still open.
            unregisteredBeforeOwnerStop =
                std::find(types.begin(), types.end(), "owner:hub_project_unregister") != types.end();
            EXPECT_TRUE(host.Manager().HostedRuntimes().empty());
        }
        if (step == "owner signaling") {
            ownerClosed = host.OwnerSignaling().State() != HubHostConnectionState::Online;
        }
    };
    Await(host.StopAsync());
    EXPECT_EQ(steps, (std::vector<std::string>{"runtime", "owner signaling", "broker", "signing key"}));
    EXPECT_TRUE(unregisteredBeforeOwnerStop);
    EXPECT_TRUE(ownerClosed);
    EXPECT_FALSE(host.SigningKey());
    // A second stop does nothing.
    steps.clear();
    Await(host.StopAsync());
    EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace brevantix::hub_host_test

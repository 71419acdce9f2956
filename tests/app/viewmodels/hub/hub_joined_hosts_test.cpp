// An owner and a member, each with a real hub host over its own database and runtime folder, in one process
// against the stand-in's hub service on loopback: the member's hub page joins the owner's project by its Hub code,
// follows the phases to browsing and lists the project root; the owner's removal of the member shows the refusal,
// and a retry after the member is restored browses a fresh tree.
#include <gtest/gtest.h>

#include <QPointer>

#include <filesystem>

#include "app/services/hub/hub_hosting.hpp"
#include "app/services/hub/hub_runtime_manager.hpp"
#include "app/viewmodels/hub/hub_remote_node_view_model.hpp"
#include "app/viewmodels/hub/hub_remote_tree_view_model.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_joined_hosts_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kWait = 90s;
constexpr const char* kMember = "member@example.com";

class JoinedHostsTest : public testkit::UiTest {
protected:
    JoinedHostsTest() : m_projects(m_ownerDb.ConnectionString()), m_members(m_ownerDb.ConnectionString()) {
        // The member peer's receive checkpoints live in the application database (under the test's home).
        DatabaseManager::InitializeDatabase();
        DatabaseManager::Migrate(m_ownerDb.ConnectionString());
        DatabaseManager::Migrate(m_memberDb.ConnectionString());
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, kMember, 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);

        // The owner's project: one linked folder with a file, and the member on its list.
        std::filesystem::create_directories(m_dir.Path() / "shared");
        testkit::WriteFile(m_dir.Path() / "shared" / "brief.txt", "hello");
        m_project = Await(m_projects.CreateAsync("Studio", HubProjectStatus::Active, HubCode::NewServerCode(),
                                                 Clock::System()->UtcNow()));
        auto snapshot = *Await(m_projects.LoadSnapshotAsync(m_project.ProjectId));
        snapshot.Project.AccessMode = HubAccessMode::Permissive;
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector<HubVirtualNode>{
            HubVirtualNode(Guid::NewGuid(), m_project.ProjectId, std::nullopt, HubNodeKind::Folder, "Shared",
                           (m_dir.Path() / "shared").string(), 0, HubUploadPolicy::Disabled, std::nullopt,
                           std::nullopt)});
        m_project = Await(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt)).Project;
        AddMember();

        m_owner = StartHost("owner", m_ownerDb, "owner-tok");
        Await(m_owner->Runtime().SetAccountAsync(std::string("owner@example.test"), false));
        EXPECT_EQ(Await(m_owner->Manager().StartAsync(CancellationToken{})), HubHostElectionState::Primary);
        const auto online = Await(m_owner->Manager().EnsureProjectOnlineAsync(m_project.ProjectId));
        EXPECT_TRUE(online.IsOnline()) << online.Error.value_or("");
        m_member = StartHost("member", m_memberDb, "member-tok");
    }

    ~JoinedHostsTest() override {
        if (m_hub) {
            const Task<void> leaving = SpawnTask(Executor(), m_hub->DeactivateJoinedHubAsync(), "leave");
            EXPECT_TRUE(testkit::PumpUntil([&] { return leaving.IsCompleted(); }, kWait));
            m_hub.reset();
        }
        for (auto* host : {m_member.get(), m_owner.get()}) {
            if (host) Await(host->StopAsync());
        }
        m_member.reset();
        m_owner.reset();
        m_pool.Stop();
        m_standIn->Stop();
    }

    template <class T>
    T Await(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation), kWait);
    }

    std::unique_ptr<HubHost> StartHost(const std::string& name, const storetest::TempDatabase& db,
                                       const std::string& token) {
        const auto run = m_dir.Path() / (name + "-run");
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        HubHostOptions options;
        options.Executor = m_pool.GetExecutor();
        options.SignalingBaseUrl = m_standIn->WsBase();
        options.StunServer = "";
        options.DataFolder = db.Dir().Path().string();
        options.RuntimeFolder = run.string();
        options.ReconcileInterval = 1h;
        options.LadderTransport.LocalAddresses = [] {
            return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        };
        options.FetchToken = [token](CancellationToken) -> asio::awaitable<TokenResponse> {
            co_return TokenResponse{token, std::nullopt, TokenRequestFailure::None};
        };
        return HubHost::Create(nullptr, std::move(options));
    }

    void AddMember() {
        HubMember member(m_project.ProjectId, kMember, std::nullopt, Clock::System()->UtcNow());
        member.MemberId = Guid::NewGuid();
        Await(m_members.UpsertAsync(member));
    }

    HubViewModel& Hub() {
        if (!m_hub) {
            HubViewModel::Providers providers;
            providers.IsSignedIn = [] { return true; };
            HubViewModel::Options options;
            options.Database = m_memberDb.ConnectionString();
            options.Dialogs = &m_dialogs;
            options.Ui = Executor();
            m_hub = std::make_unique<HubViewModel>(std::move(providers), std::move(options));
            m_hub->CreateVisitorSession = [this] { return m_member->CreateVisitorSession(); };
            QObject::connect(m_hub.get(), &HubViewModel::joinedPhaseTextChanged, m_hub.get(),
                             [this] { m_phases.push_back(m_hub->JoinedPhaseText()); });
            const Task<void> loading = m_hub->JoinedLoadTask();
            EXPECT_TRUE(testkit::PumpUntil([&] { return loading.IsCompleted(); }));
        }
        return *m_hub;
    }

    bool WaitForPhase(const std::string& phase) {
        return testkit::PumpUntil([&] { return Hub().JoinedPhaseText() == phase; }, kWait);
    }
    std::vector<std::string> RootNames() {
        std::vector<std::string> names;
        HubRemoteTreeViewModel* tree = Hub().RemoteTree();
        for (int row = 0; tree != nullptr && row < tree->Nodes().count(); ++row) {
            names.push_back(tree->Nodes().At(row)->Name().toStdString());
        }
        return names;
    }

    testkit::TempDir m_dir;
    storetest::TempDatabase m_ownerDb;
    storetest::TempDatabase m_memberDb;
    WorkerPool m_pool{4};
    HubProjectRepository m_projects;
    HubMemberRepository m_members;
    std::unique_ptr<standin::StandIn> m_standIn;
    HubProject m_project;
    std::unique_ptr<HubHost> m_owner;
    std::unique_ptr<HubHost> m_member;
    testkit::JoinedDialogs m_dialogs;
    std::unique_ptr<HubViewModel> m_hub;
    std::vector<std::string> m_phases;
};

TEST_F(JoinedHostsTest, AMemberJoinsBrowsesIsRefusedAfterRemovalAndRetriesOnceRestored) {
    Hub().SetNewHubCode(HubCode::DeriveClientCode(m_project.ServerCode));
    const Task<void> adding = SpawnTask(Executor(), Hub().AddJoinedHub(), "add the owner's code");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(testkit::PumpUntil([&] { return adding.IsCompleted(); }, kWait));
    ASSERT_FALSE(m_phases.empty());
    EXPECT_EQ(m_phases.front(), "Connecting to coordination server...");
    EXPECT_EQ(m_phases.back(), "Browsing");
    EXPECT_TRUE(Hub().ShowJoinedConnectionDetails());
    EXPECT_FALSE(Hub().IsJoining());

    // The tree lists the project root; the row and the branding know the owner now.
    ASSERT_TRUE(testkit::PumpUntil([&] { return RootNames() == std::vector<std::string>{"Shared"}; }, kWait));
    JoinedHubDisplay* row = Hub().SelectedJoinedHub();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Title(), "Studio");
    EXPECT_EQ(row->Subtitle(), "owner@example.test");
    EXPECT_EQ(row->Hub().ProjectId, m_project.ProjectId);
    EXPECT_TRUE(Hub().JoinedBranding().HasPeer);
    QPointer<HubRemoteTreeViewModel> first = Hub().RemoteTree();

    // The owner takes the member off the list and closes the connection: the rejoin is refused.
    Await(m_members.DeleteAsync(m_project.ProjectId, kMember));
    Await(m_owner->Runtime().MemberRemovedAsync(m_project.ProjectId.ToString(), m_project.Revision, kMember));
    ASSERT_TRUE(WaitForPhase("Access denied")) << Hub().JoinedPhaseText();
    EXPECT_TRUE(Hub().ShowJoinedRetry());
    EXPECT_TRUE(Hub().ShowJoinedDenied());
    ASSERT_TRUE(Hub().JoinedAccessDeniedMessage().has_value());
    EXPECT_FALSE(Hub().JoinedAccessDeniedMessage()->empty());

    // Restored, a retry browses again on a fresh tree.
    AddMember();
    const Task<void> retrying = SpawnTask(Executor(), Hub().RetryJoinedHub(), "retry");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(testkit::PumpUntil([&] { return retrying.IsCompleted(); }, kWait));
    EXPECT_FALSE(Hub().ShowJoinedRetry());
    EXPECT_EQ(Hub().JoinedAccessDeniedMessage(), std::nullopt);
    ASSERT_NE(Hub().RemoteTree(), nullptr);
    EXPECT_NE(Hub().RemoteTree(), first.data());
    EXPECT_TRUE(testkit::PumpUntil([&] { return RootNames() == std::vector<std::string>{"Shared"}; }, kWait));
}

}  // namespace
}  // namespace brevantix::hub_joined_hosts_test

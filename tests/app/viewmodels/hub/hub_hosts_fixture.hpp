/*
 * Sets up both ends of a hub connection before the test body runs and takes them down in the
 * destructor. The constructor migrates the databases, seeds the project, brings it online on the
 * owner's host and then creates the member's host. Hub() builds the page on demand and hands it
 * sessions from the member's host, so page actions reach the owner through real hosts. Repository
 * and host work runs on the worker pool through Await, while page work runs on the UI executor and
 * is waited for by pumping.
 */
#pragma once
// An owner and a member, each with a real hub host over its own database and runtime folder, in one process
// against the stand-in's hub service on loopback. The owner's project "Studio" has the linked folder "Shared" with
// "brief.txt", and the member on its list; the member's hub page is made on first use.
#include <gtest/gtest.h>

#include <QPointer>

#include <algorithm>
#include <filesystem>

#include "app/services/hub/hosting/hub_hosting.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testkit {

namespace hosts {
constexpr auto kWait = std::chrono::seconds(90);
// Serves both as the identity behind "member-tok" and as the address AddMember lists, so the
// account that joins is the one the owner admitted.
constexpr const char* kMember = "member@example.com";
}  // namespace hosts


class JoinedHostsTest : public UiTest {
protected:
    JoinedHostsTest() : m_projects(m_ownerDb.ConnectionString()), m_members(m_ownerDb.ConnectionString()) {
        // The member peer's receive checkpoints live in the application database (under the test's home).
        DatabaseManager::InitializeDatabase();
        DatabaseManager::Migrate(m_ownerDb.ConnectionString());
        DatabaseManager::Migrate(m_memberDb.ConnectionString());
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, hosts::kMember, 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);

        // The owner's project: one linked folder with a file, and the member on its list.
        std::filesystem::create_directories(m_dir.Path() / "shared");
        std::filesystem::create_directories(m_dir.Path() / "incoming");
        WriteFile(m_dir.Path() / "shared" / "brief.txt", "hello");
        m_project = Await(m_projects.CreateAsync("Studio", HubProjectStatus::Active, HubCode::NewServerCode(),
                                                 Clock::System()->UtcNow()));
        auto snapshot = *Await(m_projects.LoadSnapshotAsync(m_project.ProjectId));
        snapshot.Project.AccessMode = HubAccessMode::Permissive;
        // Kept in a variable because the upload rule further down must point at this same node.
        const Guid incoming = Guid::NewGuid();
        // Replaces the node list as a whole. Roots() must name exactly these folders, so a folder
        // added here belongs there too.
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector<HubVirtualNode>{
            HubVirtualNode(Guid::NewGuid(), m_project.ProjectId, std::nullopt, HubNodeKind::Folder, "Shared",
                           (m_dir.Path() / "shared").string(), 0, HubUploadPolicy::Disabled, std::nullopt,
                           std::nullopt),
            HubVirtualNode(incoming, m_project.ProjectId, std::nullopt, HubNodeKind::Folder, "Incoming",
                           (m_dir.Path() / "incoming").string(), 1, HubUploadPolicy::Allowed, std::nullopt,
                           std::nullopt)});
        // Everyone may upload into "Incoming".
        HubAclRule upload(Guid::NewGuid(), m_project.ProjectId, HubAclTargetKind::StoredNode, incoming, std::nullopt,
                          std::nullopt, HubPermission::Upload, HubAclScope::Recursive, HubAclAudience::Everyone);
        // The audience is Everyone, so the rule names no single member or group and both lists
        // stay empty.
        upload.MemberIds = std::make_shared<std::vector<Guid>>();
        upload.GroupIds = std::make_shared<std::vector<Guid>>();
        snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(std::vector<HubAclRule>{upload});
        // Saves against the revision that was loaded and keeps the returned project, so that tests
        // passing m_project.Revision to the runtime use the saved state and not the one from
        // creation.
        m_project = Await(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt)).Project;
        AddMember();

        m_owner = StartHost("owner", m_ownerDb, "owner-tok");
        // The owner's account is set before the manager starts, and the project goes online only
        // after the host has become primary.
        Await(m_owner->Runtime().SetAccountAsync(std::string("owner@example.test"), false));
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed step is recorded and the setup carries on.
        EXPECT_EQ(Await(m_owner->Manager().StartAsync(CancellationToken{})), HubHostElectionState::Primary);
        const auto online = Await(m_owner->Manager().EnsureProjectOnlineAsync(m_project.ProjectId));
        EXPECT_TRUE(online.IsOnline()) << online.Error.value_or("");
        m_member = StartHost("member", m_memberDb, "member-tok");
    }

    ~JoinedHostsTest() override {
        if (m_hub) {
            // Leaving is page work: it is spawned on the UI executor and pumped from here, while
            // both hosts still run to carry out the disconnect.
            const Task<void> leaving = SpawnTask(Executor(), m_hub->DeactivateJoinedHubAsync(), "leave");
            EXPECT_TRUE(PumpUntil([&] { return leaving.IsCompleted(); }, hosts::kWait));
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

    // Runs the operation on the pool, not on the UI executor. Coroutines of the page go through
    // SpawnTask and PumpUntil instead.
    template <class T>
    T Await(boost::asio::awaitable<T> operation) {
        return RunAwaitable(m_pool.GetExecutor(), std::move(operation), hosts::kWait);
    }

    // Needs m_standIn to exist, since its address goes into the options. The caller owns the host;
    // for the owner, the constructor still has to set the account and start the manager.
    std::unique_ptr<HubHost> StartHost(const std::string& name, const storetest::TempDatabase& db,
                                       const std::string& token) {
        // Each host gets its own folder, for example "owner-run" for "owner", so the two do not
        // share runtime files.
        const auto run = m_dir.Path() / (name + "-run");
        std::filesystem::create_directories(run);
        // Replaces the folder's permissions with read, write and search for the current user
        // alone.
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        HubHostOptions options;
        options.Executor = m_pool.GetExecutor();
        options.SignalingBaseUrl = m_standIn->WsBase();
        options.StunServer = "";
        options.DataFolder = db.Dir().Path().string();
        options.RuntimeFolder = run.string();
        // Far longer than the 90-second waits, so tests rely on explicit calls and not on the
        // periodic pass.
        options.ReconcileInterval = std::chrono::hours(1);
        // Offers loopback alone, which keeps the connection independent of the machine's network
        // interfaces.
        options.LadderTransport.LocalAddresses = [] {
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
        };
        // Captures the token by value because the callback outlives the reference parameter.
        options.FetchToken = [token](CancellationToken) -> boost::asio::awaitable<TokenResponse> {
            co_return TokenResponse{token, std::nullopt, TokenRequestFailure::None};
        };
        return HubHost::Create(nullptr, std::move(options));
    }

    // Usable again after a deletion: the address stays the same, but each call passes a new
    // MemberId.
    void AddMember() {
        HubMember member(m_project.ProjectId, hosts::kMember, std::nullopt, Clock::System()->UtcNow());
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
            // Connected before the load is pumped, so phases from the first join onwards are
            // recorded. With the page as context object, the connection ends when the page does.
            QObject::connect(m_hub.get(), &HubViewModel::joinedPhaseTextChanged, m_hub.get(),
                             [this] { m_phases.push_back(m_hub->JoinedPhaseText()); });
            const Task<void> loading = m_hub->JoinedLoadTask();
            EXPECT_TRUE(PumpUntil([&] { return loading.IsCompleted(); }));
        }
        return *m_hub;
    }

    // The project root's names, sorted.
    static std::vector<std::string> Roots() { return {"Incoming", "Shared"}; }
    // The root's node of that name; none while it is not listed.
    HubRemoteNodeViewModel* RootNode(const std::string& name) {
        // Without a tree the loop body does not run and the result is null. Look the node up again
        // after a retry, which brings a fresh tree.
        HubRemoteTreeViewModel* tree = Hub().RemoteTree();
        for (int row = 0; tree != nullptr && row < tree->Nodes().count(); ++row) {
            if (tree->Nodes().At(row)->Name().toStdString() == name) return tree->Nodes().At(row);
        }
        return nullptr;
    }

    bool WaitForPhase(const std::string& phase) {
        return PumpUntil([&] { return Hub().JoinedPhaseText() == phase; }, hosts::kWait);
    }
    // Sorted so that the comparison with Roots() does not depend on listing order; empty while
    // there is no tree.
    std::vector<std::string> RootNames() {
        std::vector<std::string> names;
        HubRemoteTreeViewModel* tree = Hub().RemoteTree();
        for (int row = 0; tree != nullptr && row < tree->Nodes().count(); ++row) {
            names.push_back(tree->Nodes().At(row)->Name().toStdString());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The folder and databases are declared before the repositories, whose initialisers read the
    // owner's connection string.
    TempDir m_dir;
    storetest::TempDatabase m_ownerDb;
    storetest::TempDatabase m_memberDb;
    WorkerPool m_pool{4};
    HubProjectRepository m_projects;
    HubMemberRepository m_members;
    std::unique_ptr<standin::StandIn> m_standIn;
    HubProject m_project;
    std::unique_ptr<HubHost> m_owner;
    std::unique_ptr<HubHost> m_member;
    JoinedDialogs m_dialogs;
    std::unique_ptr<HubViewModel> m_hub;
    // Joined phase texts in the order they were announced. The list is not cleared between joins,
    // so after a retry it still starts with the first attempt.
    std::vector<std::string> m_phases;
};

}  // namespace brevantix::testkit

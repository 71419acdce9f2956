// The download command of a joined hub: when it is enabled, its two refusals, and the row it records for a
// selection.
#include <gtest/gtest.h>

#include "app/services/app_runtime.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/data_store.hpp"
#include "tests/app/viewmodels/hub/hub_browsing_fixture.hpp"

namespace brevantix {
namespace {

using DownloadCommandTest = testkit::BrowsingHubTest;

TEST_F(DownloadCommandTest, EnabledOnlyWhileBrowsingASelectionWithSomethingToDownload) {
    Browse();
    EXPECT_FALSE(Hub().CanDownloadSelection());  // no selection
    Tree().SetSelectedNode(Node("notes.txt"));
    EXPECT_TRUE(Hub().CanDownloadSelection());

    // The upload wizard takes the page.
    SelectDestination("in");
    Hub().OpenUploadWizard();
    ASSERT_TRUE(Hub().IsUploadWizardOpen());
    EXPECT_FALSE(Hub().CanDownloadSelection());
    Hub().CloseUploadWizard();
    EXPECT_TRUE(Hub().CanDownloadSelection());

    // A departure in progress.
    TaskCompletionSource<void> held("held departure");
    HubViewModel::Continuation action = [&held]() -> boost::asio::awaitable<void> {
        co_await held.GetTask().WaitAsync();
    };
    const Task<bool> departing = SpawnTask(Executor(), Hub().RequestDepartureAsync(action, false), "depart");
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().DepartureState() != HubDepartureState::Idle; }));
    EXPECT_FALSE(Hub().CanDownloadSelection());
    EXPECT_FALSE(Hub().CanUploadToSelection());
    held.TrySetResult();
    ASSERT_TRUE(testkit::PumpUntil([&] { return departing.IsCompleted(); }));
    EXPECT_TRUE(Hub().CanDownloadSelection());

    // A peer without the file capability.
    m_peer->SetHubCapabilities(1);
    EXPECT_FALSE(Hub().CanDownloadSelection());
    m_peer->SetHubCapabilities(7);

    // Not browsing.
    Session().Report(HubVisitorState::Reconnecting);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedPhaseText() == "Trying to reconnect..."; }));
    EXPECT_FALSE(Hub().CanDownloadSelection());
}

TEST_F(DownloadCommandTest, NothingDownloadableInTheSelectionDisablesIt) {
    Seed(testkit::kCodeA, "Alpha");
    Run(Hub().LoadJoinedHubsAsync());
    Select(Row(testkit::kCodeA));
    auto catalog = std::make_shared<hub_tree_test::ScriptedCatalog>();
    auto locked = hub_tree_test::FileEntry("locked.bin");
    locked.CanDownload = false;
    catalog->SetFolder("", {locked});
    Session().SetCatalog(catalog);
    auto peer = std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(), m_worker.Executor());
    peer->SetHubCapabilities(7);
    Session().SetPeer(peer);
    Session().Report(HubVisitorState::Browsing);
    ASSERT_TRUE(testkit::PumpUntil([&] {
        return Hub().RemoteTree() != nullptr && Hub().RemoteTree()->State() == HubRemoteNodeState::Loaded;
    }));
    Tree().SetSelectedNode(Tree().Nodes().At(0));
    ASSERT_TRUE(Tree().HasSelection());
    EXPECT_FALSE(Hub().CanDownloadSelection());
}

TEST_F(DownloadCommandTest, AnEmptySelectionOrABlankFolderOnlyWarns) {
    Browse();
    Run(Hub().DownloadSelection());
    EXPECT_EQ(Toasts, std::vector<std::string>{"Nothing selected|Select at least one file or folder to download.|2|5"});
    // A container presentation without a folder of its own maps the stored placeholder folder to nothing.
    AppConfig config;
    config.ReceiverPath = "/files";
    DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString());
    Hub().SetAppRuntime(AppRuntime(WindowPresentationProfile::Container, "", "/home/u/Desktop"));
    Hub().RefreshDownloadFolderOptions();
    const Task<void> refresh = Hub().DownloadFolderRefreshTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
    Tree().SetSelectedNode(Node("notes.txt"));
    ASSERT_EQ(Hub().DownloadFolder(), "");
    Toasts.clear();
    Run(Hub().DownloadSelection());
    EXPECT_EQ(Toasts, std::vector<std::string>{"No download folder|Choose a download destination.|2|5"});
    EXPECT_EQ(StoredTransfers(testkit::kCodeA), 0u);
}

}  // namespace
}  // namespace brevantix

// The download command of a joined hub: when it is enabled, its two refusals, and the row it records for a
// selection.
#include <gtest/gtest.h>

#include "app/utils/app_config.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/core/clock.hpp"
#include "tests/app/viewmodels/hub/hub_browsing_fixture.hpp"

namespace brevantix {
namespace {

using DownloadCommandTest = testkit::BrowsingHubTest;

// Begins from an enabled command and takes away one condition at a time. Where a condition is put
// back and the command checked again, the refusal in between is known to come from that condition
// alone.
TEST_F(DownloadCommandTest, EnabledOnlyWhileBrowsingASelectionWithSomethingToDownload) {
    Browse();
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());  // no selection
    Tree().SetSelectedNode(Node("notes.txt"));
    EXPECT_TRUE(Hub().MemberTransfers().CanDownloadSelection());

    // The upload wizard takes the page.
    SelectDestination("in");
    // The wizard needs a destination first, which moves the selection to "in". The check after
    // closing the wizard shows that this new selection can be downloaded too, so the refusal in
    // between comes from the open wizard.
    Hub().MemberTransfers().OpenUploadWizard();
    ASSERT_TRUE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
    Hub().MemberTransfers().CloseUploadWizard();
    EXPECT_TRUE(Hub().MemberTransfers().CanDownloadSelection());

    // A departure in progress.
    TaskCompletionSource<void> held("held departure");
    // The action waits on `held`, so the departure stays unfinished until the test completes it.
    // It captures `held` by reference, which is why the departure is awaited to its end before the
    // test goes on.
    HubViewModel::Continuation action = [&held]() -> boost::asio::awaitable<void> {
        co_await held.GetTask().WaitAsync();
    };
    const Task<bool> departing = SpawnTask(Executor(), Hub().RequestDepartureAsync(action, false), "depart");
    // The departure runs as a spawned task, so its state is pumped for. Reading the commands
    // straight after the spawn could still see Idle.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().DepartureState() != HubDepartureState::Idle; }));
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
    EXPECT_FALSE(Hub().MemberTransfers().CanUploadToSelection());
    held.TrySetResult();
    ASSERT_TRUE(testkit::PumpUntil([&] { return departing.IsCompleted(); }));
    EXPECT_TRUE(Hub().MemberTransfers().CanDownloadSelection());

    // A peer without the file capability.
    m_peer->SetHubCapabilities(1);
    // Nothing is pumped between the change and this check, so the command has to reflect the
    // peer's present capabilities at the moment it is asked.
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
    // Restored before the next step, so that the refusal while reconnecting can't be put down to
    // the peer.
    m_peer->SetHubCapabilities(7);

    // Not browsing.
    Session().Report(HubVisitorState::Reconnecting);
    // The phase text shows that the reported state has reached the view model; only then does the
    // command's answer say something about reconnecting.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedPhaseText() == "Trying to reconnect..."; }));
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
}

// Builds the session by hand around a catalog whose root holds one entry with CanDownload off.
// Peer and capabilities match a working session, and the state is Browsing, which leaves the entry
// itself as the reason for the refusal.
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
    // The tree may not exist yet when Browsing is reported, hence the null check before its state
    // is read. Waiting for Loaded also makes sure that At(0) below has a node to return.
    ASSERT_TRUE(testkit::PumpUntil([&] {
        return Hub().RemoteTree() != nullptr && Hub().RemoteTree()->State() == HubRemoteNodeState::Loaded;
    }));
    Tree().SetSelectedNode(Tree().Nodes().At(0));
    // Separates this case from the empty selection, which disables the command as well.
    ASSERT_TRUE(Tree().HasSelection());
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
}

// Runs the command directly, without asking whether it is enabled, so its own refusals are
// reached. Each one has to leave exactly one toast.
TEST_F(DownloadCommandTest, AnEmptySelectionOrABlankFolderOnlyWarns) {
    Browse();
    Run(Hub().MemberTransfers().DownloadSelection());
    EXPECT_EQ(Toasts, std::vector<std::string>{"Nothing selected|Select at least one file or folder to download.|2|5"});
    // A container presentation without a folder of its own maps the stored placeholder folder to nothing.
    AppConfig config;
    config.ReceiverPath = "/files";
    // Saved before the refresh below, which reads the stored folder again. The runtime is replaced
    // before it too, since the mapping of placeholders depends on the presentation.
    DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString());
    Hub().MemberTransfers().SetAppRuntime(AppRuntime(WindowPresentationProfile::Container, "", "/home/u/Desktop"));
    Hub().MemberTransfers().RefreshDownloadFolderOptions();
    // Fetched after the refresh was requested, so that it is the task of that refresh and not of
    // an earlier one.
    const Task<void> refresh = Hub().MemberTransfers().DownloadFolderRefreshTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
    Tree().SetSelectedNode(Node("notes.txt"));
    // Confirms that the folder really is blank; with a usable one the command would go past the
    // refusal under test.
    ASSERT_EQ(Hub().MemberTransfers().DownloadFolder(), "");
    // The first warning is still recorded, and the comparison below is with the whole list.
    Toasts.clear();
    Run(Hub().MemberTransfers().DownloadSelection());
    EXPECT_EQ(Toasts, std::vector<std::string>{"No download folder|Choose a download destination.|2|5"});
    // Counted after both refusals, so it covers the two of them: neither got as far as storing a
    // row.
    EXPECT_EQ(StoredTransfers(testkit::kCodeA), 0u);
}

// Another transfer of this window holds the slot: the bar is disabled, and a download started anyway records its
// row exactly and is then refused by the attempt.
TEST_F(DownloadCommandTest, ASelectionBecomesOneRecordedRowWhileTheSlotDecides) {
    Browse();
    Tree().SetSelectedNode(Node("notes.txt"));
    // Added after notes.txt although it comes first in the tree. The payload checks below rely on
    // this to tell tree order from the order of selecting.
    Tree().ToggleSelection(Node("in"));
    ASSERT_TRUE(Hub().MemberTransfers().CanDownloadSelection());
    const std::string folder = Hub().MemberTransfers().DownloadFolder();

    auto busy = HubTransferSessionRecord::Create();
    busy.TransferId = Guid::NewGuid();
    busy.ProjectRef = testkit::kCodeA;
    HubTransferItemViewModel holder(busy, false, Clock::System());
    // The slot is taken by a row that belongs to no list, directly through the coordinator. The
    // coordinator is given its address, so the holder has to stay alive until it releases the slot
    // at the end.
    ASSERT_TRUE(Run(Hub().TransferCoordinator().TryAcquireAsync(&holder)));
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
    EXPECT_FALSE(Hub().MemberTransfers().CanUploadToSelection());

    // Started in spite of the disabled command. The row is recorded before the slot is asked for,
    // so it exists even though the attempt is refused.
    Run(Hub().MemberTransfers().DownloadSelection());
    ASSERT_EQ(Hub().MemberTransfers().HubTransfers().count(), 1);
    const HubTransferItemViewModel& row = *Hub().MemberTransfers().HubTransfers().At(0);
    const HubTransferSessionRecord record = row.ToRecord();
    EXPECT_EQ(record.Side, HubTransferSide::Client);
    EXPECT_EQ(record.ProjectRef, testkit::kCodeA);
    EXPECT_EQ(record.Direction, HubTransferDirection::Download);
    EXPECT_NE(record.TransferId, Guid());
    const HubTransferPayload& payload = row.Payload();
    EXPECT_EQ(*payload.NodeTokens, (std::vector<std::string>{"t:in", "t:notes.txt"}));  // in tree order
    EXPECT_EQ(*payload.ItemNames, (std::vector<std::string>{"in", "notes.txt"}));
    EXPECT_EQ(payload.Summary, "2 selected items");
    EXPECT_EQ(payload.CatalogRevision, Tree().Revision());
    EXPECT_EQ(payload.DestinationPath, folder);
    EXPECT_EQ(payload.DestinationDisplay, folder);
    // A download ends in a local path and so has no token for a remote destination; the uploads
    // below carry "t:in" instead.
    EXPECT_FALSE(payload.DestinationToken);
    EXPECT_EQ(Hub().SelectedJoinedTab(), HubViewModel::JoinedHubTab::Files);
    EXPECT_EQ(Toasts, std::vector<std::string>{"Transfer already active|Finish, cancel, or save the current transfer "
                                               "for later before starting another one.|2|5"});
    // The folder was remembered for the hub.
    EXPECT_EQ(HubDownloadFolderStore::Get(testkit::kCodeA, m_db.ConnectionString()), folder);

    // Uploads: the wizard does not open and drops are refused while the slot is taken; a submission records its
    // row, named after the staged items.
    SelectDestination("in");
    Hub().MemberTransfers().OpenUploadWizard();
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(Node("empty-in"), {"/dropped"}));
    EXPECT_FALSE(Hub().MemberTransfers().HasUploadStagedItems());
    // Submitted without the wizard, which can't open now. The destination is still the selected
    // node "in". The first call has three sources and the second one, to cover both forms of the
    // summary.
    Run(Hub().MemberTransfers().ConfirmAndStartUploadAsync({"/home/u/Mappe-\xC3\xA4/", "/home/u/b.txt", "/c"}));
    Run(Hub().MemberTransfers().ConfirmAndStartUploadAsync({"/home/u/dir//"}));
    // One download and two uploads: refused attempts stay in the list.
    ASSERT_EQ(Hub().MemberTransfers().HubTransfers().count(), 3);
    struct Expected {
        std::vector<std::string> Sources;
        std::vector<std::string> Names;
        std::string Summary;
    };
    // Newest first, so the second submission is expected at index 0. Names are the last path part
    // without trailing slashes: "/home/u/dir//" gives "dir", while the source path keeps its
    // slashes. One item is summed up by its name, several by their count.
    const Expected uploads[] = {
        {{"/home/u/dir//"}, {"dir"}, "dir"},
        {{"/home/u/Mappe-\xC3\xA4/", "/home/u/b.txt", "/c"}, {"Mappe-\xC3\xA4", "b.txt", "c"}, "3 selected items"},
    };
    // Covers the two uploads only; the download recorded earlier has moved to index 2.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const HubTransferItemViewModel& upload = *Hub().MemberTransfers().HubTransfers().At(i);
        EXPECT_EQ(upload.ToRecord().Direction, HubTransferDirection::Upload);
        EXPECT_EQ(upload.ToRecord().ProjectRef, testkit::kCodeA);
        EXPECT_EQ(*upload.Payload().SourcePaths, uploads[i].Sources);
        EXPECT_EQ(*upload.Payload().ItemNames, uploads[i].Names);
        EXPECT_EQ(upload.Payload().Summary, uploads[i].Summary);
        EXPECT_EQ(upload.Payload().DestinationToken, "t:in");
        EXPECT_EQ(upload.Payload().DestinationDisplay, Tree().UploadDestinationDisplay().toStdString());
    }

    // Released by the same holder that acquired it. The selection is then set back to a file, and
    // the command being enabled again shows that nothing but the slot held it back.
    Run(Hub().TransferCoordinator().ReleaseAsync(&holder));
    Tree().SetSelectedNode(Node("notes.txt"));
    EXPECT_TRUE(Hub().MemberTransfers().CanDownloadSelection());
}

}  // namespace
}  // namespace brevantix

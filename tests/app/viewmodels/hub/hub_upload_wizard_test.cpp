// The upload wizard of a joined hub: opening and closing around the staged items, staging with collapse and
// dedupe, the drops on tree rows, the browse pickers, the texts and the submission's refusal and summaries.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"
#include "tests/app/viewmodels/hub/hub_browsing_fixture.hpp"

namespace brevantix {
namespace {

using namespace hub_tree_test;
using testkit::JoinedHubTest;
using testkit::kCodeA;
using Paths = std::vector<std::string>;

using UploadWizardTest = testkit::BrowsingHubTest;

TEST_F(UploadWizardTest, StagingCollapsesNestedPathsAndKeepsOneOfEach) {
    Browse();
    Hub().MemberTransfers().AddUploadStagedItems({"/a/b", "/a", "/a", "", " ", "/c/file.txt", "relative/x", "file:///y"});
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/a", "/c/file.txt"}));
    // Staged paths are not collapsed against new ones; repeats of staged ones are skipped.
    Hub().MemberTransfers().AddUploadStagedItems({"/a/b", "/c/file.txt", "/d"});
    // "/a/b" is accepted now although "/a" is already staged, because nesting is only resolved
    // among the paths of one call. New paths go to the end in the order given, so the first two
    // keep their places.
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/a", "/c/file.txt", "/a/b", "/d"}));
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedCount(), 4);
    EXPECT_TRUE(Hub().MemberTransfers().HasUploadStagedItems());

    // The picker edits the same list: remove one, add dropped items, clear.
    UploadPickerViewModel& picker = Hub().MemberTransfers().UploadPicker();
    // Asking twice gives the same object, so a reference held by a view goes on editing the live
    // list.
    EXPECT_EQ(&picker, &Hub().MemberTransfers().UploadPicker());
    picker.RemoveItem(QStringLiteral("/a/b"));
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/a", "/c/file.txt", "/d"}));
    // The https URL names no local file and is left out. "/a/inner" stays beside the staged "/a"
    // by the same rule as above: this drop did not contain "/a" itself.
    picker.addDroppedUrls({QUrl::fromLocalFile("/e"), QUrl(QStringLiteral("https://example.com/x")),
                           QUrl::fromLocalFile("/a/inner")});
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/a", "/c/file.txt", "/d", "/e", "/a/inner"}));
    // Attached after the drops, so that only the clearing is counted.
    QSignalSpy count(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::uploadStagedCountChanged);
    picker.Clear();
    EXPECT_FALSE(Hub().MemberTransfers().HasUploadStagedItems());
    EXPECT_GE(count.count(), 1);
}

TEST_F(UploadWizardTest, TheWizardOpensOnlyForAnUploadDestinationAndClosingKeepsTheItems) {
    Browse();
    // No destination: nothing opens.
    Hub().MemberTransfers().OpenUploadWizardCommand()->execute();
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_EQ(Hub().MemberTransfers().UploadWizardDestinationText(), "Select an upload folder in the tree first.");
    // This row is a folder without the upload right, so having a folder selected is not enough to
    // open the wizard.
    SelectDestination("locked");
    Hub().MemberTransfers().OpenUploadWizard();
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());

    SelectDestination("in");
    ASSERT_TRUE(Hub().MemberTransfers().CanUploadToSelection());
    // Selecting the file first shows that downloads are possible before the wizard opens, which
    // gives the later check that they are off its meaning.
    Tree().SetSelectedNode(Node("notes.txt"));
    EXPECT_TRUE(Hub().MemberTransfers().CanDownloadSelection());
    SelectDestination("in");
    EXPECT_EQ(Hub().MemberTransfers().UploadWizardDestinationText(), "Upload to: " + Tree().UploadDestinationDisplay().toStdString());
    EXPECT_TRUE(Hub().MemberTransfers().ShowRemoteTreeCard());
    EXPECT_TRUE(Hub().MemberTransfers().ShowDownloadDestinationRow());
    // The spies are attached once the destination is settled, so the single signal expected from
    // each can only come from opening the wizard.
    QSignalSpy open(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::isUploadWizardOpenChanged);
    QSignalSpy card(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::showRemoteTreeCardChanged);
    QSignalSpy download(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canDownloadSelectionChanged);
    Hub().MemberTransfers().OpenUploadWizardCommand()->execute();
    EXPECT_TRUE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(card.count(), 1);
    EXPECT_EQ(download.count(), 1);
    // Open: the tree card and the download bar are hidden and downloads are off.
    EXPECT_FALSE(Hub().MemberTransfers().ShowRemoteTreeCard());
    EXPECT_FALSE(Hub().MemberTransfers().ShowDownloadDestinationRow());
    EXPECT_FALSE(Hub().MemberTransfers().CanDownloadSelection());
    EXPECT_FALSE(Hub().MemberTransfers().CanSubmitUpload());  // nothing staged yet
    Hub().MemberTransfers().AddUploadStagedItems({"/x", "/y"});
    EXPECT_TRUE(Hub().MemberTransfers().CanSubmitUpload());
    // The command and the property have to agree, since a view may bind its button to one and its
    // look to the other.
    EXPECT_TRUE(Hub().MemberTransfers().SubmitUploadCommand()->canExecute());

    Hub().MemberTransfers().CloseUploadWizardCommand()->execute();
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_TRUE(Hub().MemberTransfers().ShowRemoteTreeCard());
    // Two items are still staged and the destination is unchanged here, so it is the closing alone
    // that turns the command off.
    EXPECT_FALSE(Hub().MemberTransfers().SubmitUploadCommand()->canExecute());
    Hub().MemberTransfers().OpenUploadWizard();
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/x", "/y"}));

    // The visitor going away closes the wizard and drops the staged items: they were meant for this owner.
    QSignalSpy staged(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::uploadStagedCountChanged);
    // Leaving the hub goes further than the close command above, which hid the wizard but kept
    // "/x" and "/y" for the next opening.
    Select(nullptr);
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), Paths{});
    EXPECT_FALSE(Hub().MemberTransfers().HasUploadStagedItems());
    EXPECT_GT(staged.count(), 0);
}

// A selection has to exist before the page is destroyed; without one, the teardown would have no
// selection change to pass on and the test would prove nothing.
TEST_F(UploadWizardTest, ThePageGoesWhileBrowsingWithASelectionWithoutAnnouncingAnything) {
    Browse();
    SelectDestination("in");
    ASSERT_TRUE(Hub().MemberTransfers().CanUploadToSelection());
    // One counter serves the specific signal and the general property signal. It outlives the
    // page, which is destroyed inside this test, so the lambdas can hold it by reference.
    int announced = 0;
    QObject::connect(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canUploadToSelectionChanged, [&announced] { ++announced; });
    QObject::connect(&Hub(), &ViewModelBase::propertyChanged, [&announced](const QByteArray&) { ++announced; });
    // A change that arrives from the tree during this destruction must not be turned into page
    // signals, because their listeners would read properties of an object whose members are
    // already going away.
    m_hub.reset();
    EXPECT_EQ(announced, 0) << "the tree's last selection change reached a page half-destroyed";
}

TEST_F(UploadWizardTest, WithoutFileTransfersOnThePeerNothingOpensOrDrops) {
    // The folder "in" accepts uploads in the other tests, so the refusals below come from the
    // peer's missing file transfers and not from the row.
    Browse(false);
    SelectDestination("in");
    EXPECT_FALSE(Hub().MemberTransfers().CanUploadToSelection());
    Hub().MemberTransfers().OpenUploadWizard();
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(Node("in"), {"/x"}));
}

TEST_F(UploadWizardTest, RefusedDropsLeaveTheStagedListAndAnAcceptedOneReplacesIt) {
    Browse();
    Hub().MemberTransfers().AddUploadStagedItems({"/kept"});
    // The placeholder row under an unexpanded folder.
    HubRemoteNodeViewModel* placeholder = Node("in")->Children().At(0);
    ASSERT_TRUE(placeholder->IsPlaceholder());
    struct Case {
        const char* Name;
        HubRemoteNodeViewModel* Target;
    };
    // Each target fails for a different reason, and the null one stands for a drop that hits no
    // row at all.
    const Case cases[] = {
        {"a file row", Node("notes.txt")},
        {"a folder without the upload right", Node("locked")},
        {"a placeholder row", placeholder},
        {"no row", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The question asked before a drop and the drop itself are checked together, so that a row
        // is not offered as a target and then refused, or the reverse.
        EXPECT_FALSE(Hub().MemberTransfers().CanStageUploadDrop(c.Target));
        EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(c.Target, {"/dropped"}));
        // The path staged beforehand reveals a drop that clears the list before it has checked its
        // target.
        EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), Paths{"/kept"});
        EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    }
    // While the tree lists again, drops wait.
    m_catalog->Hold();
    // The held catalog keeps the new listing unanswered, so the tree is certain to be loading
    // still when the drop is tried. The same row accepts a drop further down, which leaves the
    // loading as the reason for this refusal.
    Tree().RefreshCommand()->execute();
    ASSERT_TRUE(testkit::PumpUntil([&] { return Tree().IsLoading(); }));
    EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(Node("empty-in"), {"/dropped"}));
    m_catalog->Release();
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Tree().IsLoading(); }));
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), Paths{"/kept"});
    // Only blank paths: refused.
    EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(Node("empty-in"), {" ", ""}));

    // Accepted: a folder and a file inside it stage the folder alone, the row becomes the destination, the
    // wizard opens.
    ASSERT_TRUE(Hub().MemberTransfers().CanStageUploadDrop(Node("empty-in")));
    EXPECT_TRUE(Hub().MemberTransfers().StageUploadDrop(Node("empty-in"), {"/drop/dir/", "/drop/dir/inner.txt", "/drop/file.bin"}));
    // "/kept" is gone, as an accepted drop starts a new list instead of adding to the old one.
    // "/drop/dir/" keeps its trailing slash as dropped and is still recognised as the parent of
    // "/drop/dir/inner.txt".
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/drop/dir/", "/drop/file.bin"}));
    EXPECT_EQ(Tree().SelectedNode(), Node("empty-in"));
    EXPECT_EQ(Tree().UploadDestinationToken(), "t:empty-in");
    EXPECT_TRUE(Hub().MemberTransfers().IsUploadWizardOpen());
}

TEST_F(UploadWizardTest, DropsAreRefusedWhileNotBrowsing) {
    Browse();
    Session().Report(HubVisitorState::Reconnecting);
    // The report reaches the page through the event loop, so the phase text is awaited first.
    // Without this wait the drop could be tried while the page still counts as browsing.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedPhaseText() == "Trying to reconnect..."; }));
    EXPECT_FALSE(Hub().MemberTransfers().StageUploadDrop(Node("in"), {"/dropped"}));
    EXPECT_FALSE(Hub().MemberTransfers().IsUploadWizardOpen());
    EXPECT_FALSE(Hub().MemberTransfers().HasUploadStagedItems());
}

TEST_F(UploadWizardTest, BrowsingStagesWhatThePickersChose) {
    Browse();
    testkit::PickerDialogs dialogs;
    Hub().SetDialogs(&dialogs);
    // The answers are handed out in the order of the calls. In the second one "/dirs/a/sub" falls
    // away under "/dirs/a", and the empty third one is what a cancelled dialog returns.
    dialogs.PathAnswers = {{"/f/one.txt", "/f/two.txt"}, {"/dirs/a", "/dirs/b", "/dirs/a/sub"}, {}};
    Run(Hub().MemberTransfers().UploadPicker().BrowseFilesAsync());
    Run(Hub().MemberTransfers().UploadPicker().BrowseFoldersAsync());
    Run(Hub().MemberTransfers().BrowseUploadFoldersAsync());  // cancelled
    // The flag separates a folder dialog from a file dialog. The picker and the transfers model
    // ask with the same title for folders, and both end in the same staged list.
    EXPECT_EQ(dialogs.PathsAsked, (std::vector<std::pair<std::string, bool>>{{"Select files to upload", false},
                                                                         {"Select folders to upload", true},
                                                                         {"Select folders to upload", true}}));
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedPaths(), (Paths{"/f/one.txt", "/f/two.txt", "/dirs/a", "/dirs/b"}));
    // A dialog that fails has to behave like a cancelled one for the list: the four paths stay and
    // none is added.
    dialogs.Fail = true;
    Run(Hub().MemberTransfers().BrowseUploadFilesAsync());
    EXPECT_EQ(Hub().MemberTransfers().UploadStagedCount(), 4);
    // The page outlives this local object, so it must let go of the pointer before the test body
    // ends.
    Hub().SetDialogs(nullptr);
}

TEST_F(UploadWizardTest, TheDestinationWarningFollowsTheTreesUploadFolders) {
    // The joining is done step by step here, because the catalog has to be in place, without
    // upload folders, before the session reports that it is browsing.
    Seed(kCodeA, "Alpha");
    Run(Hub().LoadJoinedHubsAsync());
    Select(Row(kCodeA));
    auto catalog = std::make_shared<ScriptedCatalog>();
    catalog->SetFolder("", {FolderEntry("locked"), FileEntry("notes.txt")});
    catalog->SetHasUploadFolders(false);
    Session().SetCatalog(catalog);
    Session().Report(HubVisitorState::Browsing);
    // The tree comes into being after the report, hence the null check, and the warning is only
    // looked at once the root has been listed.
    ASSERT_TRUE(testkit::PumpUntil([&] {
        return Hub().RemoteTree() != nullptr && Hub().RemoteTree()->State() == HubRemoteNodeState::Loaded;
    }));
    EXPECT_TRUE(Hub().MemberTransfers().ShowUploadDestinationWarning());
    EXPECT_EQ(Hub().MemberTransfers().uploadDestinationWarningText().toStdString(),
              "The project owner has not configured an upload folder.");
    // The warning speaks about the tree being browsed, so it has to go when browsing is
    // interrupted, even though the catalog still has no upload folder.
    Session().Report(HubVisitorState::Reconnecting);
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Hub().MemberTransfers().ShowUploadDestinationWarning(); }));
}

TEST_F(UploadWizardTest, ASubmissionWithoutADestinationOnlyWarns) {
    Browse();
    // Calls the submission directly, past the wizard, which would not have opened without a
    // destination. The submission therefore has to check the destination for itself.
    Run(Hub().MemberTransfers().ConfirmAndStartUploadAsync({"/x"}));
    EXPECT_EQ(Toasts, std::vector<std::string>{
                          "No upload destination|The project owner has not configured an upload-enabled folder.|2|5"});
    // The refusal comes before any transfer row is created, so nothing is left in the list to
    // clean up.
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
}

// The function is static and works on the text alone, so no page, session or fixture is needed.
TEST(UploadItemNames, TrailingSlashesAreTrimmed) {
    EXPECT_EQ(HubMemberTransfersViewModel::UploadItemName("/home/u/dir/"), "dir");
    // All trailing slashes go before the last part is taken: "/home/u/dir//" becomes "/home/u/dir"
    // and then "dir". Removing only one would leave an empty name.
    EXPECT_EQ(HubMemberTransfersViewModel::UploadItemName("/home/u/dir//"), "dir");
    EXPECT_EQ(HubMemberTransfersViewModel::UploadItemName("/home/u/Ärger.txt"), "Ärger.txt");
    EXPECT_EQ(HubMemberTransfersViewModel::UploadItemName("relative"), "relative");
    // The root consists of nothing but a slash, so trimming leaves no name and the result is
    // empty. Callers have to cope with that.
    EXPECT_EQ(HubMemberTransfersViewModel::UploadItemName("/"), "");
}

// The remote tree lists with the page's listing limit, not the default one.
TEST_F(UploadWizardTest, TheRemoteTreeListsWithThePagesListingLimit) {
    // Has to be set before browsing starts, because the requests examined below are the ones made
    // during Browse().
    Timeouts.HubListing = std::chrono::milliseconds(2345);
    Browse();
    const auto requests = m_catalog->Requests();
    // With no requests the loop below would check nothing and still pass.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.Timeout, std::chrono::milliseconds(2345));
    }
}

}  // namespace
}  // namespace brevantix

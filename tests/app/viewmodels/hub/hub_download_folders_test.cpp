// The download bar of a joined hub: the candidate folders from the real stores, the snap-back of a cleared choice,
// picking and remembering a folder per hub, and the refusals of the download command.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringListModel>

#include "app/utils/app_config.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "tests/app/viewmodels/hub/hub_browsing_fixture.hpp"

namespace brevantix {
namespace {

using testkit::JoinedHubTest;
using testkit::kCodeA;
using testkit::kCodeB;

// The two runtimes have the same paths and differ only in the presentation, so a difference in the
// offered folders comes from the profile alone.
const AppRuntime kDesktop(WindowPresentationProfile::Desktop, "/my-stuff", "/home/u/Desktop");
const AppRuntime kContainer(WindowPresentationProfile::Container, "/my-stuff", "/home/u/Desktop");

using Folders = std::vector<std::string>;

// The order is the hub's own folder, the history, the global folder, then the runtime's default. A
// repeat is dropped at its later place and the first spelling stays.
TEST(DownloadFolderOptions, CandidatesInOrderWithoutRepeatsAndNeverEmpty) {
    struct Case {
        const char* Name;
        std::optional<std::string> Project;
        std::optional<std::string> Global;
        Folders History;
        const AppRuntime& Runtime;
        Folders Expected;
    };
    // In the first case "/data/downloads" repeats the hub's folder and goes. "/RECV" from the
    // history stays, so the global "/recv" after it goes. In the container case "/files",
    // "/folder" and "/data/Desktop/" all become "/my-stuff", which is listed once, while
    // "/my-stuff/x" is a real folder and stays.
    const Case cases[] = {
        {"the hub's folder also in the history, other case",
         "/Data/Downloads",
         "/recv",
         {"/other", "/data/downloads", "/RECV"},
         kDesktop,
         {"/Data/Downloads", "/other", "/RECV", "/home/u/Desktop"}},
        {"nothing stored", std::nullopt, "", {}, kDesktop, {"/home/u/Desktop"}},
        {"blanks skipped", "  ", " ", {"", "\t"}, kDesktop, {"/home/u/Desktop"}},
        {"non-ASCII letters compare ignoring case", "/Ärger", std::nullopt, {"/ärger", "/ÄRGER/x"}, kDesktop,
         {"/Ärger", "/ÄRGER/x", "/home/u/Desktop"}},
        {"container placeholders", "/files", "/data/Desktop/", {"/folder", "/my-stuff/x"}, kContainer,
         {"/my-stuff", "/my-stuff/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(HubMemberTransfersViewModel::BuildDownloadFolderOptions(c.Project, c.Global, c.Runtime.DefaultFolder(), c.History,
                                                           c.Runtime),
                  c.Expected);
    }
    // A presentation without any folder still offers one entry.
    const AppRuntime bare(WindowPresentationProfile::Desktop, "", "");
    // The single entry is an empty string, so code that takes the first option has one even here.
    EXPECT_EQ(HubMemberTransfersViewModel::BuildDownloadFolderOptions(std::nullopt, std::nullopt, "", {}, bare), Folders{""});
}

using testkit::PickerDialogs;

// Two joined hubs over one database, with "/recv" stored as the global folder. Tests put hub
// folders and history in the stores before they select a hub, because selecting is what loads
// them.
class DownloadFoldersTest : public JoinedHubTest {
protected:
    DownloadFoldersTest() {
        Seed(kCodeA, "Alpha");
        Seed(kCodeB, "Beta");
        AppConfig config;
        config.ReceiverPath = "/recv";
        DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString());
    }
    std::optional<std::string> Db() const { return m_db.ConnectionString(); }
    // Selects the hub and waits for its folders.
    void SelectHub(const std::string& code) {
        // Set before the selection, so that the refresh it starts already works with the desktop
        // paths.
        Hub().MemberTransfers().SetAppRuntime(kDesktop);
        Select(Row(code));
        WaitForFolders();
    }
    // Waits for the refresh that is current at the time of the call, so call it after the step
    // that starts one. A faulted refresh fails here instead of showing up later as odd options.
    void WaitForFolders() {
        const Task<void> refresh = Hub().MemberTransfers().DownloadFolderRefreshTask();
        ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
        ASSERT_FALSE(refresh.IsFaulted());
    }
};

TEST_F(DownloadFoldersTest, TheStoredFoldersFillTheOptionsInPlaceAndTheFirstIsChosen) {
    HubDownloadFolderStore::Set(kCodeA, "/Srv/Drop", Db());
    SaveFolderHistoryStore::AddMru("/srv/drop", Db());
    SaveFolderHistoryStore::AddMru("/later", Db());
    // Taken before the first load and compared after the second, to prove that bound controls keep
    // the same model.
    QStringListModel* const options = &Hub().MemberTransfers().DownloadFolderOptions();
    SelectHub(kCodeA);
    // The history is newest first: "/later", then "/srv/drop". The latter differs from the hub's
    // "/Srv/Drop" only in case and is dropped.
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolderOptionList(), (Folders{"/Srv/Drop", "/later", "/recv", "/home/u/Desktop"}));
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/Srv/Drop");
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolder(), "/Srv/Drop");

    // Another hub without a folder of its own: the same collection, refilled.
    QSignalSpy selected(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::selectedDownloadFolderChanged);
    SelectHub(kCodeB);
    EXPECT_EQ(&Hub().MemberTransfers().DownloadFolderOptions(), options);
    // This hub has no folder of its own to hide "/srv/drop", so the history entry now appears in
    // its own spelling.
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolderOptionList(), (Folders{"/later", "/srv/drop", "/recv", "/home/u/Desktop"}));
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/later");
    // Chosen, then raised once more for a list control that lost its choice while the list was refilled.
    EXPECT_GE(selected.count(), 2);
}

TEST_F(DownloadFoldersTest, AClearedChoiceSnapsBackToTheFirstOptionExceptDuringARebuild) {
    SaveFolderHistoryStore::AddMru("/later", Db());
    SelectHub(kCodeA);
    Hub().MemberTransfers().SetSelectedDownloadFolder("/recv");
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolder(), "/recv");
    // Covers both forms of a cleared choice, no value and a blank one. The loop goes back to
    // "/recv" at its end, because from "/later" a snap-back would not be noticed.
    for (const std::optional<std::string>& cleared : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        Hub().MemberTransfers().SetSelectedDownloadFolder(cleared);
        EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/later");
        Hub().MemberTransfers().SetSelectedDownloadFolder("/recv");
    }
    // A list control clearing its choice while the list is refilled is left alone until the refill chooses.
    std::vector<std::optional<std::string>> seen;
    // Acts as the list control: the handler runs inside the refill, at the moment the rows go
    // away, and reads the choice back at once. An empty value there means that no snap-back took
    // place.
    QObject::connect(&Hub().MemberTransfers().DownloadFolderOptions(), &QAbstractItemModel::rowsRemoved, &Hub(), [&] {
        Hub().MemberTransfers().SetSelectedDownloadFolder(std::nullopt);
        seen.push_back(Hub().MemberTransfers().SelectedDownloadFolder());
    });
    Hub().MemberTransfers().RefreshDownloadFolderOptions();
    WaitForFolders();
    // One entry means that the rows were removed once, and its empty value that the choice was
    // left alone. The refill then settles on the first option and not on the "/recv" chosen
    // before.
    EXPECT_EQ(seen, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/later");
}

TEST_F(DownloadFoldersTest, APickedFolderLeadsTheOptionsIsStoredForThisHubAndLeadsTheHistory) {
    PickerDialogs dialogs;
    Hub().SetDialogs(&dialogs);
    // Fills the history to its limit, so that adding the picked folder has to push an entry out.
    for (int i = 0; i < SaveFolderHistoryStore::MaxEntries; ++i) {
        SaveFolderHistoryStore::AddMru("/old" + std::to_string(i), Db());
    }
    SelectHub(kCodeA);
    // The folder chosen before the pick is expected as the picker's starting point.
    const std::string before = Hub().MemberTransfers().DownloadFolder();
    dialogs.Answer = "/picked/Ünïcode";
    Run(Hub().MemberTransfers().SelectDownloadFolder(nullptr));
    ASSERT_EQ(dialogs.Asked.size(), 1u);
    EXPECT_EQ(dialogs.Asked[0], std::make_pair(std::string("Select download folder"), before));
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolderOptionList().front(), "/picked/Ünïcode");
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/picked/Ünïcode");
    EXPECT_EQ(HubDownloadFolderStore::Get(kCodeA, Db()), "/picked/Ünïcode");
    EXPECT_EQ(HubDownloadFolderStore::Get(kCodeB, Db()), std::nullopt);
    const Folders history = SaveFolderHistoryStore::LoadAll(Db());
    // The size is still at the limit with the pick in front, so an older entry has made room.
    ASSERT_EQ(history.size(), static_cast<std::size_t>(SaveFolderHistoryStore::MaxEntries));
    EXPECT_EQ(history.front(), "/picked/Ünïcode");

    // Cancelled or failed pickers change nothing.
    dialogs.Answer = std::nullopt;
    Run(Hub().MemberTransfers().SelectDownloadFolder(nullptr));
    dialogs.Fail = true;
    Run(Hub().MemberTransfers().SelectDownloadFolder(nullptr));
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), "/picked/Ünïcode");
    // Compares the whole history, which also catches a changed order after a cancelled or failed
    // picker.
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Db()), history);

    // The other hub offers the shared history but keeps its own folder (none).
    SelectHub(kCodeB);
    // Here the folder leads only as the newest history entry. Offering and choosing it doesn't
    // store it for this hub, as the next check shows.
    EXPECT_EQ(Hub().MemberTransfers().DownloadFolderOptionList().front(), "/picked/Ünïcode");
    EXPECT_EQ(HubDownloadFolderStore::Get(kCodeB, Db()), std::nullopt);
    // The dialogs are local to this test while the hub outlives them, so the hub has to let go of
    // them first.
    Hub().SetDialogs(nullptr);
}

TEST_F(DownloadFoldersTest, ReadsThatFailLeaveTheDefaultFolder) {
    // Without the tables every read fails softly.
    Sql("DROP TABLE SaveFolderHistory; DROP TABLE HubDownloadFolders; DROP TABLE KeyValueStore;");
    // The helper also asserts that the refresh did not fault, so failing reads have to be absorbed
    // within it.
    SelectHub(kCodeA);
    const Folders options = Hub().MemberTransfers().DownloadFolderOptionList();
    ASSERT_FALSE(options.empty());
    // The default comes from the runtime and not from a table, so it is there at the end of the
    // list whatever the reads gave.
    EXPECT_EQ(options.back(), "/home/u/Desktop");
    EXPECT_EQ(Hub().MemberTransfers().SelectedDownloadFolder(), options.front());
}

}  // namespace
}  // namespace brevantix

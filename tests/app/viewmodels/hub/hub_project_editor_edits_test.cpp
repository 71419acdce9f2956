/*
 * Drives a hub project editor through adding, creating, renaming, moving, deleting, opening and
 * expanding items, and checks each result in three places: the stored tree, the visible rows and
 * the files on disk. The fixture writes real files, builds a virtual tree over them and opens it
 * in the editor; each edit then goes through the editor, and asynchronous work is run and settled
 * before the checks. Dialogs and the yield to the UI are replaced through an environment hook,
 * which has to be set before the project is opened. Two plain tests at either end cover the
 * extraction of local paths from URLs and the wording of import failures.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <map>

#include "app/viewmodels/local_paths.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "tests/app/viewmodels/hub/hub_editor_dialogs.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"
#include "tests/testkit/fake_command.hpp"

namespace brevantix::hub_project_editor_edits_test {
namespace {

using namespace hub_editor_test;
using StorageState = HubNodeViewModel::StorageState;

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened yields an
// empty string, so a deleted file shows up as a mismatch against any non-empty content.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HubEditorEditsTest : public HubEditorTest {
protected:
    // The hook puts the scripted dialogs into the environment of the editors these tests open. A
    // test that needs another environment assigns m_environmentHook again before it calls Open,
    // which also drops these dialogs.
    HubEditorEditsTest() {
        m_environmentHook = [this](HubEditorEnvironment& environment) { environment.Dialogs = &m_dialogs; };
    }

    // Docs (virtual) holding notes.txt and readme.txt (linked), report.txt (linked) at the root, and Photos linked
    // to photos/ with a.jpg and sub/b.jpg.
    HubVirtualTree Sample() {
        // The files are written before the nodes that link to them. Building the tree opens
        // nothing: the caller passes the result to Open, or calls this only for the files on disk
        // and the ids kept in the members.
        WriteFile("src/notes.txt", "notes");
        WriteFile("src/readme.txt", "readme");
        WriteFile("src/report.txt", "report");
        WriteFile("photos/a.jpg", "abc");
        WriteFile("photos/sub/b.jpg", "b");
        HubVirtualTree tree(m_project.ProjectId);
        m_docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        m_notes = tree.AddFile("notes.txt", DiskText("src/notes.txt"), m_docs).NodeId;
        m_readme = tree.AddFile("readme.txt", DiskText("src/readme.txt"), m_docs).NodeId;
        m_report = tree.AddFile("report.txt", DiskText("src/report.txt")).NodeId;
        m_photos = tree.AddFolder("Photos", DiskText("photos")).NodeId;
        return tree;
    }

    // Searches the editor's stored tree, not its rows, so a live item that exists only in a linked
    // folder's listing is not found. Names can repeat in different folders, and the first match
    // wins. The pointer refers into the tree's node list, so look the node up again after an edit.
    const HubVirtualNode* Stored(const std::string& name) const {
        for (const HubVirtualNode& node : m_editor->Tree().Nodes()) {
            if (node.Name == name) return &node;
        }
        return nullptr;
    }
    void AddPaths(std::vector<std::string> paths) {
        // No destination is named here, and with true the selection decides it: once Photos is
        // selected, the item lands below Photos. Compare the web link test, which passes false and
        // expects the item at the root.
        Run(Editor().AddLocalPathsCoreAsync(std::move(paths), std::nullopt, true, {}));
        Settle();
    }

    EditorDialogs m_dialogs;
    Guid m_docs;
    Guid m_notes;
    Guid m_readme;
    Guid m_report;
    Guid m_photos;
};

// Each case splits its URLs into accepted paths and refused originals. Percent escapes are
// decoded, so caf%C3%A9%20x.txt becomes a UTF-8 name with a space, and the host localhost counts
// as local while any other host is refused. A refused URL keeps its full text, because that is
// what the user is shown, and one bad URL does not stop the good ones beside it.
TEST(ExtractLocalPathsTest, KeepsAbsoluteLocalFilesAndRefusesTheRest) {
    struct Case {
        QList<QUrl> Urls;
        std::vector<std::string> Paths;
        std::vector<QString> Refused;
    };
    const std::vector<Case> cases{
        {{QUrl(QStringLiteral("file:///tmp/a.txt"))}, {"/tmp/a.txt"}, {}},
        {{QUrl(QStringLiteral("file:///tmp/caf%C3%A9%20x.txt"))}, {"/tmp/caf\xC3\xA9 x.txt"}, {}},
        {{QUrl(QStringLiteral("file://localhost/tmp/b"))}, {"/tmp/b"}, {}},
        {{QUrl(QStringLiteral("file:relative"))}, {}, {QStringLiteral("file:relative")}},
        {{QUrl()}, {}, {QString()}},
        {{QUrl(QStringLiteral("http://example.com/a.txt"))}, {}, {QStringLiteral("http://example.com/a.txt")}},
        {{QUrl(QStringLiteral("file://server/share/a"))}, {}, {QStringLiteral("file://server/share/a")}},
        {{}, {}, {}},
        {{QUrl(QStringLiteral("https://example.com/x")), QUrl(QStringLiteral("file:///x/y"))}, {"/x/y"},
         {QStringLiteral("https://example.com/x")}},
    };
    for (const Case& c : cases) {
        const LocalPathExtraction extracted = ExtractLocalPaths(c.Urls);
        // The first URL labels a failing case; the check for an empty list is needed because
        // front() on one is undefined.
        EXPECT_EQ(extracted.Paths, c.Paths) << (c.Urls.empty() ? std::string() : c.Urls.front().toString().toStdString());
        EXPECT_EQ(extracted.Refused, c.Refused);
    }
}

TEST_F(HubEditorEditsTest, AddingNumbersANameTakenByAStoredOrADiskItem) {
    Open(Sample());
    WriteFile("elsewhere/report.txt", "other report");
    WriteFile("elsewhere/a.jpg", "other a");
    MakeFolder("elsewhere/Docs");

    // Both names are already taken at the root, one by a linked file and one by a virtual folder.
    // The number goes before the extension, giving report (2).txt, and at the end of a folder
    // name, giving Docs (2).
    AddPaths({DiskText("elsewhere/report.txt"), DiskText("elsewhere/Docs")});
    ASSERT_NE(Stored("report (2).txt"), nullptr);
    EXPECT_EQ(Stored("report (2).txt")->SourcePath, DiskText("elsewhere/report.txt"));
    // The length comes from the newly linked file: "other report" is 12 bytes, while the
    // report.txt already in the project holds 6.
    EXPECT_EQ(Stored("report (2).txt")->SourceLength, 12);
    ASSERT_NE(Stored("Docs (2)"), nullptr);
    EXPECT_EQ(Stored("Docs (2)")->Kind, HubNodeKind::Folder);
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    // The last one linked is selected.
    ASSERT_NE(Editor().SelectedNode(), nullptr);
    EXPECT_EQ(Editor().SelectedNode()->Name(), QStringLiteral("Docs (2)"));

    // Into the linked folder, against what it shows on disk.
    HubNodeViewModel* photos = Row("Photos");
    // The name a.jpg is not in the stored tree; it is known only from the listing of photos on
    // disk. Expanding the row first brings in that listing, against which the new name is then
    // checked.
    Expand(photos);
    Editor().SelectSingle(photos);
    AddPaths({DiskText("elsewhere/a.jpg")});
    ASSERT_NE(Stored("a (2).jpg"), nullptr);
    EXPECT_EQ(Stored("a (2).jpg")->ParentNodeId, m_photos);
    EXPECT_NE(Row("Photos/a (2).jpg"), nullptr);
    EXPECT_TRUE(fs::exists(Disk("photos/a.jpg")));
}

TEST_F(HubEditorEditsTest, AddingReportsTheItemsThatFailedAfterLinkingTheOthers) {
    Open(Sample());
    WriteFile("in/one.txt");
    WriteFile("in/three.txt");
    // The missing path sits between two good ones, so the test shows that a failure neither stops
    // the later items nor undoes the earlier ones.
    const std::string missing = DiskText("in/two.txt");
    AddPaths({DiskText("in/one.txt"), missing, DiskText("in/three.txt")});
    EXPECT_NE(Stored("one.txt"), nullptr);
    EXPECT_NE(Stored("three.txt"), nullptr);
    EXPECT_EQ(Editor().ValidationMessage().toStdString(),
              "2 added, 1 could not be added.\n'" + missing + "': The file or folder no longer exists.");

    // A dropped web link beside a local file.
    WriteFile("in/four.txt");
    // Passing false keeps the selection out of the choice of destination, so with no parent given
    // the file goes to the root. The refused link is counted in the same summary as the file that
    // was added.
    Run(Editor().AddStorageItemsAsync(
        {QUrl(QStringLiteral("https://example.com/a.txt")), QUrl::fromLocalFile(QString::fromStdString(DiskText("in/four.txt")))},
        std::nullopt, false));
    Settle();
    ASSERT_NE(Stored("four.txt"), nullptr);
    EXPECT_FALSE(Stored("four.txt")->ParentNodeId.has_value());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("1 added, 1 could not be added.\n'https://example.com/a.txt': Only local files and "
                             "folders can be linked to the Hub."));
}

TEST_F(HubEditorEditsTest, AddingBelowAnUnavailableLinkedFolderIsRefused) {
    HubVirtualTree tree = Sample();
    // Extra is a stored virtual folder below the linked folder Photos. It has no disk location of
    // its own, yet it cannot take new items once the linked folder above it is gone.
    const Guid extra = tree.AddFolder("Extra", std::nullopt, m_photos).NodeId;
    // The callback removes the linked folder as part of opening, so the link is valid while the
    // tree is built and broken by the time the row is checked.
    Open(tree, [&] { fs::remove_all(Disk("photos")); });
    ASSERT_EQ(Row("Photos")->Storage(), StorageState::Unavailable);
    Editor().SelectSingle(Editor().FindNode(extra));
    WriteFile("in/one.txt");
    const std::size_t before = Editor().Tree().Nodes().size();
    // The path itself exists, so only the destination can be the reason for the refusal. The
    // message therefore names no item, and both the node count and the dirty flag must stay as
    // they were.
    AddPaths({DiskText("in/one.txt")});
    EXPECT_EQ(Editor().Tree().Nodes().size(), before);
    EXPECT_FALSE(Editor().IsDirty());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("0 added, 1 could not be added.\nThe destination folder is unavailable. Restore it or "
                             "choose another folder."));

    Editor().NewVirtualFolder();
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("The destination folder is unavailable."));
    EXPECT_EQ(Editor().Tree().Nodes().size(), before);
}

TEST_F(HubEditorEditsTest, PickersStartWhereTheProfileSaysAndTheirFailuresReachTheBanner) {
    Open(Sample());
    WriteFile("in/picked.txt");
    // The scripted dialog returns this list as the user's choice. Clearing it later stands for a
    // cancelled picker, which must leave the banner empty and not report that nothing was added.
    m_dialogs.Picked = {DiskText("in/picked.txt")};
    Run(Editor().AddFiles());
    Settle();
    EXPECT_EQ(m_dialogs.Picks, (std::vector<std::string>{"Add files to the project||files"}));
    EXPECT_NE(Stored("picked.txt"), nullptr);

    // A cancelled picker says nothing.
    m_dialogs.Picked.clear();
    Run(Editor().AddFolders());
    EXPECT_EQ(m_dialogs.Picks.back(), "Add folders and their contents||folders");
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());

    // The first editor was built with the dialogs, so it is dropped and a second one is opened
    // with an empty hook. With no dialogs in its environment, each picker reports a failure under
    // a general label, since there is no path to name.
    m_editor.reset();
    m_environmentHook = {};
    Open(Sample());
    Run(Editor().AddFiles());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("0 added, 1 could not be added.\n'Selected files': The file picker is unavailable."));
    Run(Editor().AddFolders());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("0 added, 1 could not be added.\n'Selected folders': The folder picker is unavailable."));
}

TEST_F(HubEditorEditsTest, NewFoldersGoWhereTheSelectionPoints) {
    Open(Sample());
    Expand(Row("Photos"));
    HubNodeViewModel* sub = Row("Photos/sub");
    ASSERT_NE(sub, nullptr);
    Expand(sub);
    struct Case {
        // Selection is a callback because it has to run just before its own case: rows are looked
        // up by path at that moment, after the earlier cases have changed the tree.
        std::function<void()> Select;
        std::optional<Guid> Parent;
        std::string RelativePath;
        std::string Path;
    };
    // The order of the cases matters. The third expects New Folder (2) only because the second
    // left New Folder at the root. A selected file points to the folder that holds it. The live
    // folder sub has no stored node, so its new child is stored under Photos with the relative
    // path "sub".
    const std::vector<Case> cases{
        {[&] { Editor().SelectSingle(Row("Docs/notes.txt")); }, m_docs, "", "Docs/New Folder"},
        {[&] { Editor().ClearSelection(); }, std::nullopt, "", "New Folder"},
        {[&] { Editor().ClearSelection(); }, std::nullopt, "", "New Folder (2)"},
        {[&] { Editor().SelectSingle(Row("Photos/sub")); }, m_photos, "sub", "Photos/sub/New Folder"},
    };
    int renameRequests = 0;
    Editor().RenameFocusRequested.Add([&] { ++renameRequests; });
    for (const Case& c : cases) {
        c.Select();
        Editor().NewVirtualFolder();
        Settle();
        HubNodeViewModel* row = Row(c.Path);
        ASSERT_NE(row, nullptr) << c.Path;
        EXPECT_EQ(Editor().SelectedNode(), row);
        EXPECT_TRUE(row->IsEditing());
        EXPECT_TRUE(Editor().IsRenaming());
        EXPECT_TRUE(Editor().CanSave());
        const HubVirtualNode* node = nullptr;
        // The search goes by id because several cases create a node called New Folder in different
        // parents, and a search by name would return the first of them.
        for (const HubVirtualNode& candidate : Editor().Tree().Nodes()) {
            if (candidate.NodeId == row->NodeId()) node = &candidate;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->ParentNodeId, c.Parent) << c.Path;
        EXPECT_EQ(node->ParentRelativePath, c.RelativePath) << c.Path;
        EXPECT_FALSE(node->SourcePath.has_value());
        // Cancelling ends only the rename; the new folder stays in the tree under its default
        // name, which is what the next root case relies on.
        Editor().CancelRename(row);
        EXPECT_FALSE(Editor().IsRenaming());
    }
    EXPECT_EQ(renameRequests, 4);
    // The new folder is shown inside a linked folder but exists only in the project, so nothing
    // may appear on disk.
    EXPECT_FALSE(fs::exists(Disk("photos/sub/New Folder")));
}

TEST_F(HubEditorEditsTest, RenamesNumberClashesAndGiveLiveItemsOnlyADisplayName) {
    Open(Sample());
    HubNodeViewModel* readme = Row("Docs/readme.txt");
    Editor().BeginRename(readme);
    EXPECT_TRUE(Editor().IsRenaming());
    // An open rename counts as an unsaved change even before any name has been committed.
    EXPECT_TRUE(Editor().HasUnsavedChanges());
    // SetName changes only the text in the row; the tree takes the name in CommitRename. There the
    // clash with notes.txt in the same folder is settled by numbering, as it is for added files.
    readme->SetName(QStringLiteral("notes.txt"));
    Editor().CommitRename(readme);
    EXPECT_FALSE(Editor().IsRenaming());
    EXPECT_EQ(Stored("notes (2).txt")->NodeId, m_readme);
    EXPECT_NE(Row("Docs/notes (2).txt"), nullptr);
    EXPECT_TRUE(Editor().IsDirty());

    // A refused name keeps the rename open with the rule's text.
    HubNodeViewModel* notes = Row("Docs/notes.txt");
    Editor().BeginRename(notes);
    notes->SetName(QStringLiteral("a/b"));
    Editor().CommitRename(notes);
    EXPECT_TRUE(notes->IsEditing());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("Virtual node names cannot contain path separators or traversal segments."));
    Editor().CancelRename(notes);
    EXPECT_EQ(notes->Name(), QStringLiteral("notes.txt"));
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());

    Expand(Row("Photos"));
    HubNodeViewModel* a = Row("Photos/a.jpg");
    ASSERT_NE(a, nullptr);
    Editor().BeginRename(a);
    a->SetName(QStringLiteral("  Cover.jpg "));
    // Before any display name exists, a cancel restores the name the file has on disk.
    Editor().CancelRename(a);
    EXPECT_EQ(a->Name(), QStringLiteral("a.jpg"));
    Editor().BeginRename(a);
    // The surrounding spaces are trimmed on commit, so "  Cover.jpg " is stored as Cover.jpg.
    a->SetName(QStringLiteral("  Cover.jpg "));
    Editor().CommitRename(a);
    EXPECT_EQ(a->Name(), QStringLiteral("Cover.jpg"));
    // A live item has no node to rename, so its display name is kept as an override, found by the
    // id of the linked folder and the path relative to it. The file on disk keeps its own name.
    const std::optional<HubMountOverride> display = Editor().Tree().FindOverride(m_photos, "a.jpg");
    ASSERT_TRUE(display.has_value());
    EXPECT_EQ(display->VirtualName, "Cover.jpg");
    EXPECT_TRUE(fs::exists(Disk("photos/a.jpg")));
    EXPECT_FALSE(fs::exists(Disk("photos/Cover.jpg")));
    // With a display name, a cancel goes back to it.
    Editor().BeginRename(a);
    a->SetName(QStringLiteral("other.jpg"));
    Editor().CancelRename(a);
    EXPECT_EQ(a->Name(), QStringLiteral("Cover.jpg"));
}

TEST_F(HubEditorEditsTest, MovesTakeTheTreesRulesAndARefusalLeavesTheRows) {
    HubVirtualTree tree = Sample();
    const Guid inner = tree.AddFolder("Inner", std::nullopt, m_docs).NodeId;
    Open(tree);
    const std::vector<std::string> before = Names(Editor().RootNodes());
    const std::vector<std::string> docsBefore = Names(Row("Docs")->Children());

    // Docs contains Inner, so this move would form a cycle. The rows are compared as well as the
    // dirty flag, since a refused move must not leave the view reordered.
    Editor().MoveInto(m_docs, inner);
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("A node cannot be moved beneath one of its descendants."));
    EXPECT_FALSE(Editor().IsDirty());
    EXPECT_EQ(Names(Editor().RootNodes()), before);
    EXPECT_EQ(Names(Row("Docs")->Children()), docsBefore);
    Editor().MoveInto(m_docs, m_docs);
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("A node cannot be moved beneath itself."));

    // A move onto a taken name numbers it; the destination opens and the moved row is selected.
    int focus = 0;
    // The handler is added after the refused moves, so the count of 1 below covers the one
    // successful move alone.
    Editor().SelectionFocusRequested.Add([&] { ++focus; });
    Editor().MoveInto(m_report, m_docs);
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    EXPECT_TRUE(Editor().IsDirty());
    HubNodeViewModel* moved = Row("Docs/report.txt");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(Editor().SelectedNode(), moved);
    EXPECT_TRUE(Row("Docs")->IsExpanded());
    EXPECT_EQ(focus, 1);
    // A destination of nullopt means the root. In the list below report.txt is missing because it
    // now sits in Docs.
    Editor().MoveInto(m_notes, std::nullopt);
    Editor().MoveInto(m_readme, std::nullopt);
    EXPECT_EQ(Names(Editor().RootNodes()), (std::vector<std::string>{"Docs", "Photos", "notes.txt", "readme.txt"}));
}

TEST_F(HubEditorEditsTest, DeletingRemovesFromTheProjectOnlyAndAsksFirst) {
    HubVirtualTree tree = Sample();
    const Guid inner = tree.AddFolder("Inner", std::nullopt, m_docs).NodeId;
    Open(tree);
    // The bytes of every linked file are recorded before the first deletion and compared at the
    // end, after the whole project has been emptied.
    std::map<fs::path, std::string> linked;
    for (const char* file : {"src/notes.txt", "src/readme.txt", "src/report.txt", "photos/a.jpg", "photos/sub/b.jpg"}) {
        linked[Disk(file)] = ReadBytes(Disk(file));
    }

    // Only a live item: the hint, no question.
    Expand(Row("Photos"));
    Editor().SelectSingle(Row("Photos/a.jpg"));
    Run(Editor().DeleteSelection());
    EXPECT_TRUE(m_dialogs.Confirms.empty());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("Items inside a linked folder are managed on disk. Remove them in your file manager."));
    EXPECT_FALSE(Editor().IsDirty());

    // A folder and its own selected child: the subtree goes once, silently.
    Editor().SelectSingle(Row("Docs"));
    // Inner lies inside Docs, so the selection overlaps. The question counts both selected items,
    // but removing Docs already takes Inner with it, and the second removal must not raise an
    // error.
    Editor().ToggleSelection(Row("Docs/Inner"));
    // The same deletion is run twice: a refusal must leave the row in place, and only the
    // confirmed run removes it.
    m_dialogs.Answer = false;
    Run(Editor().DeleteSelection());
    EXPECT_EQ(m_dialogs.Confirms.back(), "Delete selected items|Remove 2 selected items and their nested project "
                                         "items? Files on disk are not affected.");
    EXPECT_NE(Row("Docs"), nullptr);
    m_dialogs.Answer = true;
    Run(Editor().DeleteSelection());
    EXPECT_EQ(Row("Docs"), nullptr);
    EXPECT_EQ(Editor().FindNode(inner), nullptr);
    EXPECT_EQ(Stored("notes.txt"), nullptr);
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_TRUE(Editor().SelectedIds().empty());

    Editor().SelectSingle(Row("report.txt"));
    Run(Editor().DeleteSelection());
    EXPECT_EQ(m_dialogs.Confirms.back(), "Delete selected items|Remove 'report.txt' and its nested project items? "
                                         "Files on disk are not affected.");
    // Selecting the root stands for the whole project, so the question has its own wording and the
    // deletion takes what is left, here Photos, leaving no nodes.
    Editor().SelectRoot();
    Run(Editor().DeleteSelection());
    EXPECT_EQ(m_dialogs.Confirms.back(),
              "Delete selected items|Delete everything in this project? Files on disk are not affected.");
    EXPECT_TRUE(Editor().Tree().Nodes().empty());
    EXPECT_FALSE(Editor().HasNodes());

    for (const auto& [path, bytes] : linked) EXPECT_EQ(ReadBytes(path), bytes) << path;
}

TEST_F(HubEditorEditsTest, OpeningALocationThatIsGoneRefreshesTheProject) {
    // Takes the place of the xdg-open command, so the test can read the arguments of the launch.
    // For a file, the folder that contains it is passed: src, not src/report.txt.
    testkit::FakeCommand xdgOpen("xdg-open");
    Open(Sample());
    Run(Editor().OpenLocation(Row("report.txt")));
    const auto call = xdgOpen.WaitForCall();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(*call, (std::vector<std::string>{DiskText("src")}));
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());

    fs::remove(Disk("src/report.txt"));
    Run(Editor().OpenLocation(Row("report.txt")));
    // A stored link whose file has vanished keeps its row and is marked unavailable, whereas the
    // vanished live item further down loses its row.
    EXPECT_EQ(Row("report.txt")->Storage(), StorageState::Unavailable);
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("'report.txt' no longer exists on disk. The project was refreshed."));

    // A live item re-lists its folder.
    Expand(Row("Photos"));
    // The count is taken after the expansion, so the first listing of photos is already included
    // and exactly one more is expected from the refresh.
    const int listings = m_disk->Listings(DiskText("photos"));
    fs::remove(Disk("photos/a.jpg"));
    Run(Editor().OpenLocation(Row("Photos/a.jpg")));
    Settle();
    EXPECT_EQ(m_disk->Listings(DiskText("photos")), listings + 1);
    EXPECT_EQ(Row("Photos/a.jpg"), nullptr);
    EXPECT_EQ(Row("Photos")->Storage(), StorageState::Loaded);
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("'a.jpg' no longer exists on disk. The project was refreshed."));

    // A virtual folder has no location.
    Run(Editor().OpenLocation(Row("Docs")));
    EXPECT_FALSE(xdgOpen.WaitForCall(std::chrono::milliseconds(0)).has_value());
}

TEST_F(HubEditorEditsTest, ExpandingEverythingReturnsToTheEventLoopEvery64Rows) {
    HubVirtualTree tree(m_project.ProjectId);
    // 40 folders with 4 child folders each give 40 + 160 = 200 rows, all of them folders.
    for (int folder = 0; folder < 40; ++folder) {
        const Guid id = tree.AddFolder("F" + std::to_string(folder), std::nullopt).NodeId;
        for (int child = 0; child < 4; ++child) tree.AddFolder("C" + std::to_string(child), std::nullopt, id);
    }
    std::vector<int> expandedAtYield;
    std::vector<QString> messages;
    m_environmentHook = [&](HubEditorEnvironment& environment) {
        // The replacement records how many rows are expanded at each yield, then posts itself to
        // the executor and resumes from there, so that work queued in the meantime gets its turn.
        environment.YieldToUi = [&]() -> boost::asio::awaitable<void> {
            int expanded = 0;
            for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_editor->RootNodes())) {
                if (row->IsExpanded()) ++expanded;
            }
            expandedAtYield.push_back(expanded);
            co_await boost::asio::post(Executor(), boost::asio::use_awaitable);
        };
    };
    Open(tree);
    ASSERT_EQ(HubProjectEditorViewModel::CollectNodes(Editor().RootNodes()).size(), 200u);
    // Work queued on the UI thread runs while the rows are expanded.
    bool ranBetween = false;
    // The task is spawned and kept, not run to its end, so that a probe can be queued behind it.
    // The probe must find it unfinished, with the progress message still showing.
    const Task<void> expanding = SpawnTask(Executor(), Editor().ExpandAll(), "expand all");
    Executor().execute([&] {
        ranBetween = !expanding.IsCompleted();
        messages.push_back(Editor().ProcessingMessage());
    });
    ASSERT_TRUE(testkit::PumpUntil([&] { return expanding.IsCompleted(); }));
    // Yields come after 64, 128 and 192 rows; the last 8 do not fill another batch, so there is no
    // fourth.
    EXPECT_EQ(expandedAtYield, (std::vector<int>{64, 128, 192}));
    EXPECT_TRUE(ranBetween);
    EXPECT_EQ(messages, (std::vector<QString>{QStringLiteral("Expanding all folders...")}));
    EXPECT_TRUE(Editor().ProcessingMessage().isEmpty());
    for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
        EXPECT_TRUE(row->IsExpanded());
    }

    expandedAtYield.clear();
    Run(Editor().CollapseAll());
    // Collapsing counts the same way from the other end: 136, 72 and 8 rows are still expanded at
    // the three yields.
    EXPECT_EQ(expandedAtYield, (std::vector<int>{200 - 64, 200 - 128, 200 - 192}));
    EXPECT_TRUE(Editor().ProcessingMessage().isEmpty());
}

TEST_F(HubEditorEditsTest, ExpandingAMixedTreeOpensEveryFolderAndCountsFoldersBetweenReturns) {
    // 70 virtual folders each holding a linked file, and the linked folder Photos: 71 folders among 141 rows
    // (and Photos' expander).
    Sample();
    HubVirtualTree tree(m_project.ProjectId);
    for (int folder = 0; folder < 70; ++folder) {
        const Guid id = tree.AddFolder("F" + std::to_string(folder), std::nullopt).NodeId;
        tree.AddFile("notes.txt", DiskText("src/notes.txt"), id);
    }
    m_photos = tree.AddFolder("Photos", DiskText("photos")).NodeId;
    int yields = 0;
    m_environmentHook = [&](HubEditorEnvironment& environment) {
        environment.YieldToUi = [&]() -> boost::asio::awaitable<void> {
            ++yields;
            co_await boost::asio::post(Executor(), boost::asio::use_awaitable);
        };
    };
    Open(tree);
    Run(Editor().ExpandAll());
    Settle();
    // Only folders count towards a batch: 71 folders pass 64 once. If all 141 rows counted, there
    // would be a second yield at 128.
    EXPECT_EQ(yields, 1);  // after the 64th folder
    EXPECT_TRUE(Editor().ProcessingMessage().isEmpty());
    HubNodeViewModel* photos = Row("Photos");
    EXPECT_EQ(photos->Storage(), StorageState::Loaded);
    for (int folder = 0; folder < 70; ++folder) {
        EXPECT_TRUE(Row("F" + std::to_string(folder))->IsExpanded());
    }
    EXPECT_TRUE(photos->IsExpanded());
    // The rows its listing added were not there when the expansion began.
    ASSERT_NE(Row("Photos/sub"), nullptr);
    EXPECT_FALSE(Row("Photos/sub")->IsExpanded());

    // Collapsing takes the live folder that is there now too.
    Row("Photos/sub")->SetIsExpanded(true);
    Settle();
    yields = 0;
    Run(Editor().CollapseAll());
    EXPECT_EQ(yields, 1);
    for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
        EXPECT_FALSE(row->IsExpanded()) << row->VirtualPathDisplay().toStdString();
    }
}

TEST(HubImportFailureTest, DescribesEachKindOfError) {
    const QString item = QStringLiteral("x");
    struct Case {
        // An exception_ptr lets one table hold unrelated exception types as well as a null
        // pointer.
        std::exception_ptr Error;
        const char* Text;
    };
    // Validation and invalid operation errors pass their own text on to the user. The storage
    // errors are given fixed advice, so "gone", "no", "slow" and "bad" never appear. An unknown
    // exception and a null pointer both end in the same general text.
    const std::vector<Case> cases{
        {std::make_exception_ptr(HubValidationException("A virtual node name is required.")),
         "'x': A virtual node name is required."},
        {std::make_exception_ptr(FileNotFoundException("gone")), "'x': The file or folder no longer exists."},
        {std::make_exception_ptr(DirectoryNotFoundException("gone")), "'x': The file or folder no longer exists."},
        {std::make_exception_ptr(UnauthorizedAccessException("no")),
         "'x': Access was denied. Check the file or folder permissions."},
        {std::make_exception_ptr(TimeoutException("slow")),
         "'x': The storage did not respond in time. Check the drive or network connection and try again."},
        {std::make_exception_ptr(IOException("bad", EIO)),
         "'x': The file or folder could not be read. Check that the storage is connected and accessible."},
        {std::make_exception_ptr(InvalidOperationException("Not now.")), "'x': Not now."},
        {std::make_exception_ptr(std::runtime_error("boom")), "'x': The item could not be added. Try again."},
        {nullptr, "'x': The item could not be added. Try again."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HubProjectEditorViewModel::DescribeImportFailure(item, c.Error).toStdString(), c.Text);
    }
}

}  // namespace
}  // namespace brevantix::hub_project_editor_edits_test

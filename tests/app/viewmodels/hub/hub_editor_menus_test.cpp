/*
 * Builds the editor's context menus over a sample project with real files and checks their
 * entries, their effect on the selection and what a clicked entry does. The fixture saves a tree,
 * opens an editor over it and expands the top folders, so that rows can be looked up by virtual
 * path. Menus are built from the editor and a row, and entries are run by their text while the
 * event loop is pumped until the work ends. The dialogs object stands in for the user, supplying
 * picked files and recording confirmations. The last test needs no editor and checks where the
 * toolbar actions go for a given width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/viewmodels/hub/editor/hub_editor_menus.hpp"
#include "tests/app/viewmodels/hub/hub_editor_dialogs.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_editor_menus_test {
namespace {

using namespace hub_editor_test;
using Texts = std::vector<std::string>;

// Docs (virtual) with notes.txt and readme.txt (linked files), report.txt (linked) at the root and Photos linked to
// photos/ with a.jpg and sub/.
class HubEditorMenusTest : public HubEditorTest {
protected:
    HubEditorMenusTest() {
        // Open runs this hook each time it builds an editor, so it must be set beforehand and also
        // serves the editors reopened within one test.
        m_environmentHook = [this](HubEditorEnvironment& environment) { environment.Dialogs = &m_dialogs; };
    }

    void OpenSample() {
        WriteFile("src/notes.txt", "n");
        WriteFile("src/readme.txt", "r");
        WriteFile("src/report.txt", "p");
        WriteFile("photos/a.jpg", "a");
        WriteFile("photos/sub/b.jpg", "b");
        HubVirtualTree tree(m_project.ProjectId);
        // A folder added without a disk path is virtual, and its id then serves as the parent of
        // the two linked files; Photos gets a path and is therefore linked.
        const Guid docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        tree.AddFile("notes.txt", DiskText("src/notes.txt"), docs);
        tree.AddFile("readme.txt", DiskText("src/readme.txt"), docs);
        tree.AddFile("report.txt", DiskText("src/report.txt"));
        tree.AddFolder("Photos", DiskText("photos"));
        Open(tree);
        // Both folders are expanded so that their children have rows to look up. Photos/sub stays
        // collapsed, which is why its menus below offer "Expand".
        Expand(Row("Docs"));
        Expand(Row("Photos"));
    }

    // Runs the menu's entry of that text and waits until the editor's commands are done.
    void Click(const HubEditorMenu& menu, const std::string& text) {
        const Texts texts = menu.Texts();
        const auto found = std::find(texts.begin(), texts.end(), text);
        ASSERT_NE(found, texts.end()) << text;
        // Separators appear in the texts as "-" and take up a position, so the place in this list
        // is also the index to trigger.
        menu.trigger(static_cast<int>(found - texts.begin()));
        // Adding files and deleting go on after trigger returns, so checks made right away could
        // still see the old rows.
        ASSERT_TRUE(testkit::PumpUntil([&] {
            return !Editor().AddFilesCommand()->running() && !Editor().DeleteSelectionCommand()->running();
        }));
        Settle();
    }

    EditorDialogs m_dialogs;
};

TEST_F(HubEditorMenusTest, NodeMenusFollowTheRowKindThePresentationAndTheUploadState) {
    // The menu of a collapsed Docs, compared near the end. In the table Docs is expanded, so
    // "Collapse" stands in the same place.
    const Texts virtualFolder{"Link Files Here", "Link Folders Here", "New Virtual Folder Here", "-",
                              "Virtual Rename", "Expand", "Delete"};
    struct Case {
        const char* Path;
        WindowPresentationProfile Presentation;
        bool Permissive;  // only then can uploads be toggled
        Texts Expected;
    };
    using P = WindowPresentationProfile;
    // Three rules show in the table. "Delete" is offered for items saved in the project, not for
    // those that merely appear inside a linked folder, such as Photos/a.jpg. File manager entries
    // need the desktop presentation. The upload toggle and its separator need permissive mode and
    // a linked folder or a folder inside one.
    const std::vector<Case> cases{
        {"Docs", P::Desktop, true, {"Link Files Here", "Link Folders Here", "New Virtual Folder Here", "-",
                                     "Virtual Rename", "Collapse", "Delete"}},
        {"Docs", P::Container, false, {"Link Files Here", "Link Folders Here", "New Virtual Folder Here", "-",
                                        "Virtual Rename", "Collapse", "Delete"}},
        {"Photos", P::Desktop, true, {"Virtual Rename", "Collapse", "Open folder in file manager", "Delete", "-",
                                       "Allow Uploads"}},
        {"Photos", P::Desktop, false, {"Virtual Rename", "Collapse", "Open folder in file manager", "Delete"}},
        {"Photos", P::Container, true, {"Virtual Rename", "Collapse", "Delete", "-", "Allow Uploads"}},
        {"Photos", P::Container, false, {"Virtual Rename", "Collapse", "Delete"}},
        {"Photos/sub", P::Desktop, true, {"Virtual Rename", "Expand", "Open folder in file manager", "-",
                                           "Allow Uploads"}},
        {"Photos/sub", P::Desktop, false, {"Virtual Rename", "Expand", "Open folder in file manager"}},
        {"Photos/sub", P::Container, true, {"Virtual Rename", "Expand", "-", "Allow Uploads"}},
        {"Photos/sub", P::Container, false, {"Virtual Rename", "Expand"}},
        {"Docs/notes.txt", P::Desktop, true, {"Virtual Rename", "Show in File Manager", "Delete"}},
        {"Docs/notes.txt", P::Container, false, {"Virtual Rename", "Delete"}},
        {"report.txt", P::Desktop, false, {"Virtual Rename", "Show in File Manager", "Delete"}},
        {"Photos/a.jpg", P::Desktop, true, {"Virtual Rename", "Show in File Manager"}},
        {"Photos/a.jpg", P::Desktop, false, {"Virtual Rename", "Show in File Manager"}},
        {"Photos/a.jpg", P::Container, true, {"Virtual Rename"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.Presentation == P::Desktop ? " desktop" : " container") +
                     (c.Permissive ? " permissive" : " restrictive"));
        // The old editor goes first, and the presentation is set before OpenSample, because the
        // editor receives it only when it is created.
        m_editor.reset();
        m_presentation = c.Presentation;
        // Saving replaces the stored nodes with those of a new tree, so repeated openings do not
        // pile up rows.
        OpenSample();
        if (!c.Permissive) Editor().Access().UseRestrictiveMode();
        HubNodeViewModel* row = Row(c.Path);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(BuildNodeMenu(&Editor(), row)->Texts(), c.Expected);
        // Nothing was clicked: building the menu is what selected the row.
        EXPECT_EQ(Editor().SelectedNode(), row);
    }

    // A collapsed virtual folder offers "Expand"; the upload toggle reads the rule when the menu is built.
    m_editor.reset();
    m_presentation = P::Desktop;
    OpenSample();
    Row("Docs")->SetIsExpanded(false);
    EXPECT_EQ(BuildNodeMenu(&Editor(), Row("Docs"))->Texts(), virtualFolder);
    const std::unique_ptr<HubEditorMenu> photos = BuildNodeMenu(&Editor(), Row("Photos"));
    Click(*photos, "Allow Uploads");
    EXPECT_TRUE(Row("Photos")->ShowUploadIcon());
    // The menu already built keeps its old text after the click; only one built afterwards shows
    // the new state.
    EXPECT_EQ(photos->Texts().back(), "Allow Uploads");
    EXPECT_EQ(BuildNodeMenu(&Editor(), Row("Photos"))->Texts().back(), "Disable Uploads");
    // An unavailable linked folder cannot take uploads.
    fs::remove_all(Disk("photos"));
    // The folder was deleted behind the editor's back, so the row learns of it only through a
    // refresh.
    Run(Editor().Refresh());
    Settle();
    ASSERT_TRUE(Row("Photos")->IsBrokenMount());
    // The separator goes together with the toggle, while "Collapse" stays because the row is still
    // expanded.
    EXPECT_EQ(BuildNodeMenu(&Editor(), Row("Photos"))->Texts(),
              (Texts{"Virtual Rename", "Collapse", "Open folder in file manager", "Delete"}));
}

TEST_F(HubEditorMenusTest, BuildingSelectsAndItsActionsKeepTheirNodeAndEditor) {
    OpenSample();
    // A missing editor or row gives an empty menu, not a null one, so callers can read the count
    // without checking.
    EXPECT_EQ(BuildNodeMenu(nullptr, Row("Docs"))->count(), 0);
    EXPECT_EQ(BuildRootMenu(nullptr)->count(), 0);
    EXPECT_EQ(BuildNodeMenu(&Editor(), nullptr)->count(), 0);

    // An unselected row becomes the only selected one; dropping the menu keeps it so.
    HubNodeViewModel* notes = Row("Docs/notes.txt");
    HubNodeViewModel* readme = Row("Docs/readme.txt");
    Editor().SelectSingle(Row("report.txt"));
    // The menu is destroyed at once, so the selection checked next can come only from building it.
    BuildNodeMenu(&Editor(), notes).reset();
    EXPECT_EQ(Editor().SelectedNode(), notes);
    EXPECT_EQ(Editor().SelectedCount(), 1);

    // Around the primary row of a multi-selection the selection stays and "Delete" removes every selected item.
    Editor().ToggleSelection(readme);
    ASSERT_EQ(Editor().SelectedNode(), readme);
    ASSERT_EQ(Editor().SelectedCount(), 2);
    const std::unique_ptr<HubEditorMenu> both = BuildNodeMenu(&Editor(), readme);
    EXPECT_EQ(Editor().SelectedCount(), 2);
    Click(*both, "Delete");
    // The dialog records title and message joined by "|". The count of 2 shows that both rows were
    // covered, not just the one the menu was built for.
    EXPECT_EQ(m_dialogs.Confirms.back(),
              "Delete selected items|Remove 2 selected items and their nested project items? Files on disk are not "
              "affected.");
    EXPECT_EQ(Row("Docs/notes.txt"), nullptr);
    EXPECT_EQ(Row("Docs/readme.txt"), nullptr);
    EXPECT_NE(Row("report.txt"), nullptr);

    // "Virtual Rename" and "Expand" act on the node the menu was built for, whatever is selected when clicked.
    HubNodeViewModel* docs = Row("Docs");
    const std::unique_ptr<HubEditorMenu> docsMenu = BuildNodeMenu(&Editor(), docs);
    ASSERT_EQ(docsMenu->Texts()[5], "Collapse");
    // Another row is selected first, so an entry that acted on the current selection would leave
    // Docs expanded and fail the next check.
    Editor().SelectSingle(Row("report.txt"));
    Click(*docsMenu, "Collapse");
    EXPECT_FALSE(docs->IsExpanded());
    // The text is still "Collapse" because the menu is not rebuilt, yet the second click expands
    // the folder again.
    Click(*docsMenu, "Collapse");
    EXPECT_TRUE(docs->IsExpanded()) << "flips the value it finds when clicked";
    Click(*docsMenu, "Virtual Rename");
    EXPECT_TRUE(docs->IsEditing());
    // Renaming also moves the selection back from report.txt to the node of the menu.
    EXPECT_EQ(Editor().SelectedNode(), docs);
    Editor().CancelRename(docs);

    // A menu that outlives its editor does nothing.
    const std::unique_ptr<HubEditorMenu> late = BuildRootMenu(&Editor());
    m_editor.reset();
    // Index 0 is a real entry and must do nothing without its editor; -1 and 99 are outside the
    // menu and must be ignored as well.
    late->trigger(0);
    late->trigger(-1);
    late->trigger(99);
    EXPECT_FALSE(late->isSeparatorAt(99));
    EXPECT_TRUE(late->textAt(99).isEmpty());
}

TEST_F(HubEditorMenusTest, TheRootMenuClearsTheSelectionAndLinksIntoTheRoot) {
    OpenSample();
    Editor().SelectSingle(Row("Docs"));
    const std::unique_ptr<HubEditorMenu> menu = BuildRootMenu(&Editor());
    EXPECT_EQ(menu->Texts(), (Texts{"Link Files", "Link Folders", "New Virtual Folder", "-", "Expand All",
                                    "Collapse All", "-", "Refresh"}));
    EXPECT_TRUE(menu->isSeparatorAt(3));
    EXPECT_FALSE(menu->isSeparatorAt(0));
    EXPECT_EQ(menu->textAt(7), QStringLiteral("Refresh"));
    EXPECT_EQ(Editor().SelectedNode(), nullptr);
    EXPECT_EQ(Editor().SelectedCount(), 0);
    // Clearing the selection does not make the root the selected item; both checks are needed to
    // tell the two apart.
    EXPECT_FALSE(Editor().IsRootSelected());

    // Something selected again before the click: "Link Files" still goes to the root, as the menu was built.
    WriteFile("in/picked.txt");
    // Set before the click, because the entry asks the dialogs for files while it runs.
    m_dialogs.Picked = {DiskText("in/picked.txt")};
    Click(*menu, "Link Files");
    HubNodeViewModel* picked = Row("picked.txt");
    ASSERT_NE(picked, nullptr);
    // Having no parent folder id is what marks a node as lying at the root.
    EXPECT_FALSE(picked->ParentFolderId().has_value());
}

TEST(HubEditorToolbarReflow, TheActionsGoUnderTheToolsBelow520) {
    struct Case {
        double Width;
        HubToolbarActionsPlace Place;
    };
    // The first number is the row, so {1, 0, 2} puts the actions in the second row, under the
    // tools, and {0, 1, 1} keeps them in the first.
    const HubToolbarActionsPlace below{1, 0, 2};
    const HubToolbarActionsPlace beside{0, 1, 1};
    // The nextafter value is the largest double under 520, which pins the limit exactly: it still
    // goes below, while 520 itself goes beside.
    for (const Case& c : {Case{0, below}, Case{519.9, below}, Case{std::nextafter(520.0, 0.0), below},
                          Case{520, beside}, Case{520.1, beside}, Case{1600, beside}}) {
        SCOPED_TRACE(c.Width);
        EXPECT_EQ(PlaceToolbarActions(c.Width), c.Place);
        // The view logic has to reach the same decision as the placement function, or the two
        // would disagree at some widths.
        EXPECT_EQ(HubEditorViewLogic().actionsBelowAt(c.Width), c.Place.Row == 1);
    }
}

}  // namespace
}  // namespace brevantix::hub_editor_menus_test

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_project_editor_selection_test {
namespace {

using namespace hub_editor_test;

// Docs (virtual) with notes.txt, Photos (linked) with a.jpg and sub/, and Music (virtual, empty).
class HubEditorSelectionTest : public HubEditorTest {
protected:
    void OpenSample() {
        WriteFile("src/notes.txt", "n");
        WriteFile("photos/a.jpg", "a");
        WriteFile("photos/sub/b.jpg", "b");
        HubVirtualTree tree(m_project.ProjectId);
        const Guid docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        tree.AddFile("notes.txt", DiskText("src/notes.txt"), docs);
        tree.AddFolder("Music", std::nullopt);
        tree.AddFolder("Photos", DiskText("photos"));
        Open(tree);
    }
    // The rows whose mark is set, by virtual path, in tree order.
    std::vector<std::string> Marked(bool (HubNodeViewModel::*mark)() const) {
        std::vector<std::string> paths;
        for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
            if (!row->IsPlaceholder() && (row->*mark)()) paths.push_back(row->VirtualPathDisplay().toStdString());
        }
        return paths;
    }
    std::vector<std::string> Selected() { return Marked(&HubNodeViewModel::IsSelectedScope); }
    std::vector<std::string> Hovered() { return Marked(&HubNodeViewModel::IsHoverScope); }
};

using Paths = std::vector<std::string>;

TEST_F(HubEditorSelectionTest, SelectionHighlightsAndDropFeedbackFollowTheirRules) {
    OpenSample();
    HubNodeViewModel* docs = Row("Docs");
    HubNodeViewModel* notes = Row("Docs/notes.txt");
    HubNodeViewModel* music = Row("Music");
    HubNodeViewModel* photos = Row("Photos");
    ASSERT_TRUE(docs && notes && music && photos);
    auto& editor = Editor();

    struct Case {
        std::string Name;
        std::function<void()> Act;
        std::function<void()> Check;
    };
    const std::vector<Case> cases{
        {"Ctrl-click on the primary moves it to the first selected row in tree order",
         [&] {
             editor.SelectSingle(photos);
             editor.ToggleSelection(notes);
             ASSERT_EQ(editor.SelectedNode(), notes);
             editor.ToggleSelection(music);
             editor.ToggleSelection(music);
         },
         [&] {
             EXPECT_EQ(editor.SelectedNode(), notes);  // notes (inside Docs) comes before Photos
             EXPECT_EQ(editor.SelectedCount(), 2);
             editor.ToggleSelection(notes);
             EXPECT_EQ(editor.SelectedNode(), photos);
             EXPECT_EQ(editor.SelectedCount(), 1);
             EXPECT_TRUE(editor.ShowMultiSelectHint());
         }},
        {"root, then a row",
         [&] { editor.SelectRoot(); },
         [&] {
             EXPECT_TRUE(editor.IsRootSelected());
             EXPECT_EQ(editor.SelectedNode(), nullptr);
             EXPECT_EQ(editor.DeleteButtonText(), QStringLiteral("Delete all"));
             EXPECT_TRUE(editor.CanDelete());
             EXPECT_FALSE(editor.HasSingleSelectionActions());
             EXPECT_EQ(Selected(), (Paths{"Docs", "Docs/notes.txt", "Music", "Photos"}));
             QSignalSpy text(&editor, &HubProjectEditorViewModel::deleteButtonTextChanged);
             editor.setSelectedNodeObject(music);
             EXPECT_FALSE(editor.IsRootSelected());
             EXPECT_EQ(editor.DeleteButtonText(), QStringLiteral("Delete"));
             EXPECT_GE(text.count(), 1);
             EXPECT_EQ(Selected(), (Paths{"Music"}));
         }},
        {"button texts by count",
         [&] { editor.ApplySelection({docs, music, photos}, docs); },
         [&] {
             EXPECT_EQ(editor.DeleteButtonText(), QStringLiteral("Delete (3)"));
             EXPECT_FALSE(editor.ShowMultiSelectHint());
             EXPECT_EQ(Selected(), (Paths{"Docs", "Docs/notes.txt", "Music", "Photos"}));
             editor.SelectSingle(docs);
             EXPECT_EQ(editor.DeleteButtonText(), QStringLiteral("Delete"));
             editor.ClearSelection();
             EXPECT_EQ(editor.DeleteButtonText(), QStringLiteral("Delete"));
             EXPECT_FALSE(editor.CanDelete());
             EXPECT_EQ(Selected(), Paths{});
         }},
        {"hovering inside a selected folder changes nothing; the root strip marks every unselected row",
         [&] { editor.SelectSingle(docs); },
         [&] {
             editor.setHoveredNodeObject(notes);
             EXPECT_EQ(Hovered(), Paths{});
             EXPECT_EQ(Selected(), (Paths{"Docs", "Docs/notes.txt"}));
             editor.SetHoveredNode(nullptr);
             editor.SetIsRootHovered(true);
             EXPECT_EQ(Hovered(), (Paths{"Music", "Photos"}));
             editor.ClearSelection();
             EXPECT_EQ(Hovered(), (Paths{"Docs", "Docs/notes.txt", "Music", "Photos"}));
             editor.SetIsRootHovered(false);
             EXPECT_EQ(Hovered(), Paths{});
         }},
        {"rows listed under the hovered folder arrive marked; a live child blocks deleting",
         [&] {
             editor.SetHoveredNode(photos);
             Expand(photos);
         },
         [&] {
             EXPECT_EQ(Hovered(), (Paths{"Photos", "Photos/sub", "Photos/a.jpg"}));
             HubNodeViewModel* a = Row("Photos/a.jpg");
             ASSERT_NE(a, nullptr);
             editor.ApplySelection({music, a}, music);
             EXPECT_TRUE(editor.HasLiveChildSelection());
             EXPECT_FALSE(editor.CanDelete());
             EXPECT_EQ(editor.SelectionHint(), QStringLiteral("Items inside a linked folder are managed on disk. "
                                                              "Remove them in your file manager."));
             EXPECT_EQ(Hovered(), (Paths{"Photos", "Photos/sub"}));  // a.jpg is selected, not hovered
             editor.ClearSelection();
             EXPECT_EQ(editor.SelectionHint(), QString());
             editor.SetHoveredNode(nullptr);
         }},
        {"drop texts at the root for a move and for an add",
         [&] { editor.DragMachine().Set(HubBrowserDragState::InternalMove); },
         [&] {
             EXPECT_TRUE(editor.IsRootDropTarget());
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("Drop to move at the project root"));
             editor.SetIsExternalDragActive(true);
             EXPECT_TRUE(editor.IsExternalDragActive());
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("Drop to add at the project root"));
             editor.SetDropTargetFolder(docs);
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("Drop to add into \"Docs\""));
             EXPECT_EQ(Marked(&HubNodeViewModel::IsDropTarget), (Paths{"Docs"}));
             editor.SetIsExternalDragActive(false);  // a target is set: an internal move
             EXPECT_EQ(editor.DragMachine().State(), HubBrowserDragState::InternalMove);
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("Drop to move into \"Docs\""));
         }},
        {"clearing the target of an internal move returns to Idle",
         [&] { editor.SetDropTargetFolder(nullptr); },
         [&] {
             EXPECT_EQ(editor.DragMachine().State(), HubBrowserDragState::Idle);
             EXPECT_FALSE(editor.HasDragFeedback());
             EXPECT_EQ(editor.DropTargetText(), QString());
             EXPECT_EQ(Marked(&HubNodeViewModel::IsDropTarget), Paths{});
             editor.SetDropTargetFolder(music);  // from Idle: a move starts
             EXPECT_EQ(editor.DragMachine().State(), HubBrowserDragState::InternalMove);
             editor.SetDropTargetFolder(nullptr);
             EXPECT_EQ(editor.DragMachine().State(), HubBrowserDragState::Idle);
         }},
        {"a refusal reads its reason or the default, and leaving Rejected clears the reason",
         [&] { editor.DragMachine().Set(HubBrowserDragState::Rejected); },
         [&] {
             EXPECT_TRUE(editor.HasDragFeedback());
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("This item cannot be dropped here."));
             QSignalSpy text(&editor, &HubProjectEditorViewModel::dropTargetTextChanged);
             editor.setDropRejectionReasonText(QStringLiteral("A folder cannot go inside itself."));
             EXPECT_EQ(text.count(), 1);
             EXPECT_EQ(editor.DropTargetText(), QStringLiteral("A folder cannot go inside itself."));
             editor.DragMachine().Set(HubBrowserDragState::Idle);
             EXPECT_EQ(editor.DropRejectionReason(), std::nullopt);
             EXPECT_EQ(editor.DropTargetText(), QString());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Act();
        c.Check();
    }
}

TEST_F(HubEditorSelectionTest, ARebuildKeepsTheSelectionByIdAndExpandAncestorsOpensTheWay) {
    OpenSample();
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);
    HubNodeViewModel* sub = Row("Photos/sub");
    Expand(sub);
    HubNodeViewModel* b = Row("Photos/sub/b.jpg");
    Editor().SelectSingle(sub);
    EXPECT_EQ(Selected(), (Paths{"Photos/sub", "Photos/sub/b.jpg"}));
    Editor().RebuildNodes();
    Settle();
    EXPECT_EQ(Selected(), (Paths{"Photos/sub", "Photos/sub/b.jpg"}));
    EXPECT_TRUE(Editor().SelectedIds().contains(sub->NodeId()));

    photos->SetIsExpanded(false);
    sub->SetIsExpanded(false);
    Editor().ExpandAncestors(b->ParentFolderId());
    Settle();
    EXPECT_TRUE(sub->IsExpanded());
    EXPECT_TRUE(photos->IsExpanded());
    // Permissive mode, one real folder that is reachable.
    EXPECT_TRUE(Editor().SelectedCanToggleUploads());
    Editor().ToggleSelection(photos);
    EXPECT_FALSE(Editor().SelectedCanToggleUploads());
}

}  // namespace
}  // namespace brevantix::hub_project_editor_selection_test

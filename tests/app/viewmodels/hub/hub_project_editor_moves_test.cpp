// Moves in the project editor move one row with its subtree in place; what every row shows afterwards, the flat
// rows and the index are what a rebuild of the same tree gives, and a rebuild afterwards changes nothing.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/hub/hub_monitoring_records.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_project_editor_moves_test {
namespace {

using namespace hub_editor_test;

// What one row shows, and where it stands.
struct RowFacts {
    Guid Id;
    std::optional<Guid> Owner;  // the row whose list holds it; none at the top level
    bool Placeholder = false;
    QString Name;
    QString Path;
    std::optional<Guid> ParentFolderId;
    int ChildCount = 0;
    bool Expanded = false;
    bool LiveChild = false;
    int Storage = 0;
    std::optional<QString> Source;
    std::optional<std::int64_t> Length;
    QString Badge;
    QString BadgeTip;
    bool UploadIcon = false;
    QString UploadTip;
    bool UploadTarget = false;
    bool PreviewVisible = false;
    bool PreviewBlocked = false;
    // Compared in order, so two editors must list the same transfer ids in the same sequence to be
    // equal.
    std::vector<Guid> Transfers;
    // Marks of this editor's selection, hover and drop target; left out between two editors.
    std::tuple<bool, bool, bool, bool> Marks;

    // Compares every field, Marks included. When FactsOf leaves the marks out they stay all false
    // on both sides, so they cannot make two rows differ.
    bool operator==(const RowFacts&) const = default;
};

// GoogleTest prints a row through this when a comparison fails. It shows path, name and id only,
// so two rows that differ in, say, the badge print alike.
std::ostream& operator<<(std::ostream& out, const RowFacts& facts) {
    return out << facts.Path.toStdString() << " '" << facts.Name.toStdString() << "' " << facts.Id.ToString();
}

// Three views of one editor, which the tests compare one by one so that a failure tells whether
// the rows, the flat rows or the index went wrong.
struct EditorFacts {
    std::vector<RowFacts> Rows;
    std::vector<std::pair<Guid, int>> Flat;  // the flat rows: node and depth
    std::map<std::string, std::string> Index;  // id to the path of the row it names

    bool operator==(const EditorFacts&) const = default;
};

// Walks the tree with a stack of lists and writes out each list whole before the lists below it.
// With A, B and C at the root, the root rows come first, then the rows of A, then those of A1, and
// the rows of B after everything under A. Expansion is not looked at, so Rows also holds children
// of collapsed folders if their list exists.
EditorFacts FactsOf(const HubProjectEditorViewModel& editor, bool withMarks) {
    EditorFacts facts;
    std::vector<std::pair<const HubNodeList*, std::optional<Guid>>> lists{{&editor.RootNodes(), std::nullopt}};
    while (!lists.empty()) {
        // Copied rather than bound by reference, because pop_back destroys the entry and the
        // emplace_back below may move the others.
        const auto [list, owner] = lists.back();
        lists.pop_back();
        // Pushed from last to first, so the list of the first folder is on top of the stack and is
        // read next.
        for (int i = list->count() - 1; i >= 0; --i) {
            const HubNodeViewModel* row = list->At(i);
            if (row->ChildRows()) lists.emplace_back(row->ChildRows(), row->NodeId());
        }
        for (int i = 0; i < list->count(); ++i) {
            const HubNodeViewModel* row = list->At(i);
            // The values are matched to the fields of RowFacts by position. Several neighbours are
            // plain bools, so a field added or moved there must be added or moved here too; a swap
            // would still compile.
            RowFacts r{row->NodeId(),
                       owner,
                       row->IsPlaceholder(),
                       row->Name(),
                       row->VirtualPathDisplay(),
                       row->ParentFolderId(),
                       row->ChildCount(),
                       row->IsExpanded(),
                       row->IsLiveChild(),
                       static_cast<int>(row->Storage()),
                       row->SourcePath(),
                       row->SourceLength(),
                       row->AccessBadge(),
                       row->AccessBadgeTip(),
                       row->ShowUploadIcon(),
                       row->UploadIconTip(),
                       row->IsUploadTarget(),
                       row->IsPreviewVisible(),
                       row->IsPreviewDownloadBlocked(),
                       row->ActiveTransferIds(),
                       {}};
            if (withMarks) {
                r.Marks = {row->IsSelectedScope(), row->IsHoverScope(), row->IsDropTarget(), row->IsEditing()};
            }
            // Placeholders have no identity of their own.
            if (r.Placeholder) r.Id = Guid();
            facts.Rows.push_back(std::move(r));
        }
    }
    for (int i = 0; i < editor.TreeRows().count(); ++i) {
        const HubNodeViewModel* row = editor.TreeRows().NodeAt(i);
        facts.Flat.emplace_back(row->IsPlaceholder() ? Guid() : row->NodeId(), editor.TreeRows().DepthAt(i));
    }
    // The map sorts by id text, which makes the comparison independent of the order in which the
    // editor's own index is walked.
    for (const auto& [id, row] : editor.NodeIndex()) {
        EXPECT_EQ(row->NodeId(), id);
        facts.Index.emplace(id.ToString(), row->VirtualPathDisplay().toStdString());
    }
    // The index names exactly the rows in the tree.
    std::size_t rows = 0;
    // Finding every row under its own id and then matching the counts proves both directions: no
    // row is left out of the index, and no entry remains for a row that has left the tree. These
    // are EXPECTs because a fatal assertion cannot be used in a function that returns a value.
    for (const HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(editor.RootNodes())) {
        if (row->IsPlaceholder()) continue;
        ++rows;
        EXPECT_EQ(editor.FindNode(row->NodeId()), row) << row->VirtualPathDisplay().toStdString();
    }
    EXPECT_EQ(rows, editor.NodeIndex().size());
    return facts;
}

// The signals of the flat rows that change their rows.
struct RowSignals {
    // The spies count from construction on, so the object is made right before the action under
    // test. Changes to the data of a row that stays in place are not counted.
    explicit RowSignals(QAbstractItemModel& model)
        : Inserted(&model, &QAbstractItemModel::rowsInserted),
          Removed(&model, &QAbstractItemModel::rowsRemoved),
          Moved(&model, &QAbstractItemModel::rowsMoved),
          Reset(&model, &QAbstractItemModel::modelReset) {}
    int Count() const { return Inserted.count() + Removed.count() + Moved.count() + Reset.count(); }
    QSignalSpy Inserted;
    QSignalSpy Removed;
    QSignalSpy Moved;
    QSignalSpy Reset;
};

// Holds a sample tree whose important nodes have ids fixed per test, so the tests can find a row
// again after its path and name have changed.
class HubEditorMovesTest : public HubEditorTest {
protected:
    // The contents have different lengths, 3, 6, 4, 2 and 8 bytes under src, which gives the sort
    // by size something to order. No gone.txt is written, and that makes its node a file with a
    // missing source.
    HubEditorMovesTest() {
        WriteFile("src/a1.txt", "one");
        WriteFile("src/deep.txt", "deeper");
        WriteFile("src/a.txt", "aaaa");
        WriteFile("src/b.txt", "bb");
        WriteFile("src/top.txt", "top file");
        WriteFile("share/sub/x.txt", "x");
        WriteFile("share/y.txt", "yy");
    }

    // A/A1/{a1.txt, gone.txt (missing), A1x/deep.txt}, A/a.txt; B/b.txt; C (empty); Shared linked to share/;
    // b.txt and top.txt at the root. Restrictive, with rules on A, B, A1 and Shared (uploads).
    HubVirtualTree Sample() {
        HubVirtualTree tree(m_project.ProjectId);
        tree.AddFolder("A", std::nullopt, std::nullopt, m_a);
        tree.AddFolder("A1", std::nullopt, m_a, m_a1);
        tree.AddFile("a1.txt", DiskText("src/a1.txt"), m_a1);
        tree.AddFile("gone.txt", DiskText("src/gone.txt"), m_a1, std::nullopt, std::nullopt, m_gone);
        tree.AddFolder("A1x", std::nullopt, m_a1);
        // A1x gets its id from the tree, so it is looked up by name. The lookup is dereferenced
        // unchecked and relies on the folder having been added just before.
        tree.AddFile("deep.txt", DiskText("src/deep.txt"), *FolderNamed(tree, "A1x"));
        tree.AddFile("a.txt", DiskText("src/a.txt"), m_a, std::nullopt, std::nullopt, m_aTxt);
        tree.AddFolder("B", std::nullopt, std::nullopt, m_b);
        tree.AddFile("b.txt", DiskText("src/b.txt"), m_b);
        tree.AddFolder("C", std::nullopt, std::nullopt, m_c);
        tree.AddFolder("Shared", DiskText("share"), std::nullopt, m_shared);
        // Has the same name as the file in B, so moving it there later forces a numbered name.
        tree.AddFile("b.txt", DiskText("src/b.txt"), std::nullopt, std::nullopt, std::nullopt, m_rootB);
        tree.AddFile("top.txt", DiskText("src/top.txt"), std::nullopt, std::nullopt, std::nullopt, m_top);
        return tree;
    }
    // Returns the first node with that name, whatever its kind or parent. It suits names that
    // occur once, such as A1x, but not b.txt, which the sample holds twice.
    static std::optional<Guid> FolderNamed(const HubVirtualTree& tree, const std::string& name) {
        for (const HubVirtualNode& node : tree.Nodes()) {
            if (node.Name == name) return node.NodeId;
        }
        return std::nullopt;
    }
    // The audience is everyone, so the rule carries empty member and group lists, not null ones.
    HubAclRule OnNode(Guid node, HubPermission permission, HubAclScope scope) const {
        HubAclRule rule(Guid::NewGuid(), m_project.ProjectId, HubAclTargetKind::StoredNode, node, std::nullopt,
                        std::nullopt, permission, scope, HubAclAudience::Everyone);
        rule.MemberIds = std::make_shared<std::vector<Guid>>();
        rule.GroupIds = std::make_shared<std::vector<Guid>>();
        return rule;
    }

    // Puts nodes, access mode, group and rules into the store and then opens the editor. The main
    // test calls it once per setting, which brings back the starting tree, as the moves there are
    // never saved.
    void OpenSample() {
        const HubVirtualTree tree = Sample();
        // Loaded afresh on each call because the save below must name the revision now stored, and
        // an earlier call has already raised it.
        HubProjectSnapshot snapshot = *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId));
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
        snapshot.Project.AccessMode = HubAccessMode::Restrictive;
        snapshot.Groups =
            std::make_shared<std::vector<HubGroup>>(std::vector{HubGroup(m_editors, m_project.ProjectId, "Editors")});
        // A passes on Download and B passes on Browse, so carrying A1 from one to the other puts
        // its whole subtree under a different rule, and what those rows show has to be worked out
        // again.
        snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(
            std::vector{OnNode(m_a, HubPermission::Download, HubAclScope::Recursive),
                        OnNode(m_b, HubPermission::Browse, HubAclScope::Recursive),
                        OnNode(m_a1, HubPermission::Download, HubAclScope::ItemOnly),
                        OnNode(m_shared, HubPermission::Upload, HubAclScope::Recursive)});
        // Open is handed only the tree, so the mode, group and rules have to be in the store
        // before it runs.
        m_worker.Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
        Open(tree);
    }

    // Pumps events until no row has an unfinished storage check or is still listing its children.
    // The rows are collected anew on every try, as a listing can add rows meanwhile. If the wait
    // times out, the assertion ends only this function; the calling test goes on, marked as
    // failed.
    static void SettleEditor(const HubProjectEditorViewModel& editor) {
        ASSERT_TRUE(testkit::PumpUntil([&] {
            for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(editor.RootNodes())) {
                if (row->StorageTask.IsValid() && !row->StorageTask.IsCompleted()) return false;
                if (row->IsLoadingChildren()) return false;
            }
            return true;
        }));
    }

    // A new editor over the working copy of this one, sorted and expanded as it is, with the same transfers.
    std::unique_ptr<HubProjectEditorViewModel> Rebuilt(const std::vector<HubServerTransferInfo>& transfers) {
        // The access snapshot comes from the open editor and not from the store, so it contains
        // the unsaved moves. The caller owns the new editor and disposes it.
        auto fresh = std::make_unique<HubProjectEditorViewModel>(
            HubEditorEnvironment{Executor(), m_pool.GetExecutor(), m_clock}, Editor().Access().BuildAclSnapshot(),
            m_projects, &m_reader, HubStorageOptions{},
            AppRuntime(m_presentation, "/my-stuff", m_root.Path().string()));
        fresh->Columns()->SetSort(Editor().Columns()->Sort());
        SettleEditor(*fresh);
        if (Editor().Access().SelectedPreviewPrincipal())
            fresh->Access().SetSelectedPreviewPrincipal(Editor().Access().SelectedPreviewPrincipal());
        // Live rows appear once their folder is listed: the folders listed here are opened level by level, then
        // each row takes the expansion it has here.
        const auto listed = [](const HubNodeViewModel& row) {
            // A live child shows that the folder has been listed. A row without a child list ends
            // the loop at once and counts as not listed.
            const HubNodeList* children = row.ChildRows();
            for (int i = 0; children && i < children->count(); ++i) {
                if (children->At(i)->IsLiveChild()) return true;
            }
            return false;
        };
        // Each pass can open only the rows that exist by then, and settling lets their children
        // appear for the next one. The deepest folders in these tests are three levels down, such
        // as A/A1/A1x, so six passes are enough.
        for (int pass = 0; pass < 6; ++pass) {
            for (const HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
                // A folder that was listed and then collapsed still holds its live rows, and
                // FactsOf reads them. It is therefore opened here as well, or the new editor would
                // lack those rows.
                if (row->IsPlaceholder() || (!row->IsExpanded() && !listed(*row))) continue;
                if (HubNodeViewModel* same = fresh->FindNode(row->NodeId())) same->SetIsExpanded(true);
            }
            SettleEditor(*fresh);
        }
        // Sets the final expansion, which closes the folders that were opened above just to have
        // them listed.
        for (const HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
            if (HubNodeViewModel* same = row->IsPlaceholder() ? nullptr : fresh->FindNode(row->NodeId())) {
                same->SetIsExpanded(row->IsExpanded());
            }
        }
        fresh->Access().UpdateTransferActivity(transfers);
        return fresh;
    }

    HubServerTransferInfo Download(Guid node) const {
        HubServerTransferInfo info;
        info.ProjectId = m_project.ProjectId;
        // The id is new on each call. The test therefore builds its transfers once per setting and
        // gives the same list to both editors; separate calls would make the rows differ in their
        // transfer ids.
        info.TransferId = Guid::NewGuid();
        info.Direction = HubTransferDirection::Download;
        info.Nodes =
            std::make_shared<const std::vector<HubTransferNodeRef>>(std::vector{HubTransferNodeRef{node, std::nullopt}});
        return info;
    }

public:
    // Public because the test bodies are classes derived from this one and name the ids as
    // &HubEditorMovesTest::m_a. The language does not let a derived class form such a pointer to a
    // protected member of its base.
    const Guid m_a = Guid::NewGuid();
    const Guid m_a1 = Guid::NewGuid();
    const Guid m_gone = Guid::NewGuid();
    const Guid m_aTxt = Guid::NewGuid();
    const Guid m_b = Guid::NewGuid();
    const Guid m_c = Guid::NewGuid();
    const Guid m_shared = Guid::NewGuid();
    const Guid m_rootB = Guid::NewGuid();
    const Guid m_top = Guid::NewGuid();
    const Guid m_editors = Guid::NewGuid();
};

// Runs eleven moves under each of three settings. After every move the editor's facts are compared
// with those after its own rebuild, and then with those of a new editor built from the same
// working copy.
TEST_F(HubEditorMovesTest, AMoveShowsWhatARebuildOfTheSameTreeShows) {
    struct Setting {
        const char* Name;
        HubFileSortOptions Sort;
        bool Transfers;
        bool Preview;
    };
    const std::vector<Setting> settings{
        {"project order", {}, false, false},
        {"size descending, transfers", {HubFileSortKey::Size, HubSortDirection::Descending}, true, false},
        {"name descending, preview", {HubFileSortKey::Name, HubSortDirection::Descending}, false, true},
    };
    struct Step {
        const char* Name;
        // A pointer to member lets the table name a node without holding its id; the id is read
        // from the fixture when the step runs.
        const Guid HubEditorMovesTest::*Node;
        // Empty means the root.
        std::optional<const Guid HubEditorMovesTest::*> Into;
        QString MovedPath;  // where the moved row is afterwards
    };
    // The steps build on each other, so their order fixes the expected paths. The fourth puts
    // a.txt into A1 while A1 is in C, which gives C/A1/a.txt, and the fifth carries it along when
    // A1 returns to A.
    const std::vector<Step> steps{
        {"a folder into a collapsed folder with another rule", &HubEditorMovesTest::m_a1, &HubEditorMovesTest::m_b,
         QStringLiteral("B/A1")},
        {"the same folder to the root", &HubEditorMovesTest::m_a1, std::nullopt, QStringLiteral("A1")},
        {"into an empty expanded folder", &HubEditorMovesTest::m_a1, &HubEditorMovesTest::m_c,
         QStringLiteral("C/A1")},
        {"a file into a folder of the moved folder", &HubEditorMovesTest::m_aTxt, &HubEditorMovesTest::m_a1,
         QStringLiteral("C/A1/a.txt")},
        {"back home", &HubEditorMovesTest::m_a1, &HubEditorMovesTest::m_a, QStringLiteral("A/A1")},
        {"a taken name is numbered", &HubEditorMovesTest::m_rootB, &HubEditorMovesTest::m_b,
         QStringLiteral("B/b (2).txt")},
        {"a folder deeper into another subtree", &HubEditorMovesTest::m_b, &HubEditorMovesTest::m_a1,
         QStringLiteral("A/A1/B")},
        {"into a listed linked folder", &HubEditorMovesTest::m_c, &HubEditorMovesTest::m_shared,
         QStringLiteral("Shared/C")},
        {"a listed linked folder into a folder", &HubEditorMovesTest::m_shared, &HubEditorMovesTest::m_a,
         QStringLiteral("A/Shared")},
        {"the file with the missing source to the root", &HubEditorMovesTest::m_gone, std::nullopt,
         QStringLiteral("gone.txt")},
        {"and back", &HubEditorMovesTest::m_gone, &HubEditorMovesTest::m_a1, QStringLiteral("A/A1/gone.txt")},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.Name);
        OpenSample();
        Editor().Columns()->SetSort(setting.Sort);
        // Checked before the moves, because the steps with gone.txt are meant to carry a row that
        // already shows a missing source.
        ASSERT_EQ(Editor().FindNode(m_gone)->Storage(), HubNodeViewModel::StorageState::Unavailable);
        // A and C are opened while B is left as it is, so the first step meets a collapsed target
        // and the third an empty expanded one.
        Editor().FindNode(m_a)->SetIsExpanded(true);
        Editor().FindNode(m_c)->SetIsExpanded(true);
        Expand(Editor().FindNode(m_shared));
        // With A hovered, the first move takes A1 out of the hovered folder, so the hover marks of
        // the moved rows are tested too.
        Editor().SetHoveredNode(Editor().FindNode(m_a));
        std::vector<HubServerTransferInfo> transfers;
        if (setting.Transfers) transfers = {Download(m_gone), Download(m_b)};
        Editor().Access().UpdateTransferActivity(transfers);
        if (setting.Preview) Editor().Access().SetSelectedPreviewPrincipal(Editor().Access().PreviewPrincipals().at(0));
        for (const Step& step : steps) {
            SCOPED_TRACE(step.Name);
            const Guid node = this->*step.Node;
            // The id is reached in two steps: the optional is dereferenced to the pointer to
            // member, which is then applied to this fixture.
            Editor().MoveInto(node, step.Into ? std::optional<Guid>(this->**step.Into) : std::nullopt);
            EXPECT_TRUE(Editor().ValidationMessage().isEmpty()) << Editor().ValidationMessage().toStdString();
            Settle();
            HubNodeViewModel* moved = Editor().FindNode(node);
            ASSERT_NE(moved, nullptr);
            EXPECT_EQ(moved->VirtualPathDisplay(), step.MovedPath);
            EXPECT_EQ(Editor().SelectedNode(), moved);
            // Taken before the rebuild below, which would otherwise cover up a row that the move
            // left wrong.
            const EditorFacts after = FactsOf(Editor(), true);

            // A rebuild of the same editor finds nothing to change and leaves the flat rows alone.
            RowSignals changes(Editor().TreeRows());
            Editor().RebuildNodes();
            Settle();
            EXPECT_EQ(changes.Count(), 0) << changes.Inserted.count() << " " << changes.Removed.count() << " "
                                          << changes.Moved.count() << " " << changes.Reset.count();
            const EditorFacts rebuilt = FactsOf(Editor(), true);
            EXPECT_EQ(after.Flat, rebuilt.Flat);
            EXPECT_EQ(after.Index, rebuilt.Index);
            // Fatal, because the loop uses one index for both lists. Comparing row by row makes a
            // failure print the path of the row that differs.
            ASSERT_EQ(after.Rows.size(), rebuilt.Rows.size());
            for (std::size_t i = 0; i < after.Rows.size(); ++i) EXPECT_EQ(after.Rows[i], rebuilt.Rows[i]);

            // A new editor over the same tree shows the same.
            const std::unique_ptr<HubProjectEditorViewModel> fresh = Rebuilt(transfers);
            const EditorFacts anew = FactsOf(*fresh, false);
            // Read again without marks, since the facts above hold this editor's selection and
            // hover, which the new editor does not have.
            const EditorFacts mine = FactsOf(Editor(), false);
            EXPECT_EQ(mine.Flat, anew.Flat);
            EXPECT_EQ(mine.Index, anew.Index);
            ASSERT_EQ(mine.Rows.size(), anew.Rows.size());
            for (std::size_t i = 0; i < mine.Rows.size(); ++i) EXPECT_EQ(mine.Rows[i], anew.Rows[i]);
            fresh->Dispose();
        }
    }
}

// Checks that the view is told of one removed and one inserted range, and that every row keeps its
// object, the moved rows as well as the others.
TEST_F(HubEditorMovesTest, AMoveChangesOnlyTheMovedRowsOfTheFlatRows) {
    OpenSample();
    for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(Editor().RootNodes())) {
        // Linked folders are skipped, so the flat rows are made up from the virtual folders opened
        // here.
        if (row->IsFolder() && !row->IsRealFolder()) row->SetIsExpanded(true);
    }
    Settle();
    std::vector<QObject*> before;
    // Keeps the row objects themselves, so the comparison at the end is by identity and not by
    // what the rows show.
    for (int i = 0; i < Editor().TreeRows().count(); ++i) before.push_back(Editor().TreeRows().nodeAt(i));
    RowSignals changes(Editor().TreeRows());
    // A1 with its four rows leaves A and joins B.
    Editor().MoveInto(m_a1, m_b);
    EXPECT_EQ(changes.Removed.count(), 1);
    EXPECT_EQ(changes.Inserted.count(), 1);
    EXPECT_EQ(changes.Moved.count() + changes.Reset.count(), 0);
    // The count is checked again, now fatally, because the lines below read the first recorded
    // signal.
    ASSERT_EQ(changes.Inserted.count(), 1);
    // The arguments of rowsInserted are parent, first and last, so the range is at positions 1 and
    // 2.
    const int first = changes.Inserted.at(0).at(1).toInt();
    const int last = changes.Inserted.at(0).at(2).toInt();
    // The range includes both ends, so rows 4 to 8 would be five: A1, a1.txt, gone.txt, A1x and
    // deep.txt.
    EXPECT_EQ(last - first + 1, 5);
    std::vector<QObject*> others = before;
    // Drops from the old rows those objects that now stand in the inserted range. Had the move
    // made new objects, the old ones would stay in this list and the comparison below would fail.
    std::erase_if(others, [&](QObject* row) {
        for (int i = first; i <= last; ++i) {
            if (Editor().TreeRows().nodeAt(i) == row) return true;
        }
        return false;
    });
    std::vector<QObject*> now;
    for (int i = 0; i < Editor().TreeRows().count(); ++i) {
        if (i < first || i > last) now.push_back(Editor().TreeRows().nodeAt(i));
    }
    EXPECT_EQ(now, others);
    EXPECT_EQ(qobject_cast<HubNodeViewModel*>(Editor().TreeRows().nodeAt(first))->VirtualPathDisplay(),
              QStringLiteral("B/A1"));
}

}  // namespace
}  // namespace brevantix::hub_project_editor_moves_test

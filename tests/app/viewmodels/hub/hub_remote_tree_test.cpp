/*
 * Tests the remote tree view model against a scripted catalog that records each request. A test
 * sets folder listings, reloads the tree, then checks rows, states, selection and the requests
 * that were sent. Where timing matters, Hold parks the catalog's answers so that a test can act in
 * the middle of a load, and Release lets them through. Many checks compare node pointers, because
 * a reload has to keep the node object of an entry whose token and kind are unchanged. Others
 * cover paging, invalidation, hover and selection highlights, failures and disposal.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_listing_budget.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "tests/app/viewmodels/hub/hub_tree_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_remote_tree_test {
namespace {

using namespace hub_tree_test;
using namespace std::chrono_literals;

std::vector<HubFileEntry> TopEntries() {
    std::vector<HubFileEntry> entries{FolderEntry("docs"), FolderEntry("art"), FileEntry("readme", 10)};
    // Only docs is marked here as taking uploads; the checks on upload folders and on the upload
    // destination rest on it.
    entries[0].CanUpload = true;
    return entries;
}

TEST_F(HubTreeTest, FirstReloadListsTheRootAndAskedWithTheTimeoutAndSort) {
    Catalog().SetFolder("", TopEntries());
    Catalog().SetSupportsSorting(true);
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Unloaded);
    EXPECT_EQ(Catalog().RequestCount(), 0U);  // the constructor sends nothing
    // The catalog already supports sorting, but the tree learns that from its first answer.
    EXPECT_FALSE(Tree().Columns()->CanSort());
    Reload();
    EXPECT_EQ(TopNames(), (std::vector<std::string>{"docs", "art", "readme"}));
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Loaded);
    EXPECT_EQ(Tree().Revision(), 7);
    EXPECT_TRUE(Tree().HasUploadFolders());
    EXPECT_TRUE(Tree().Columns()->CanSort());
    const auto requests = Catalog().Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_FALSE(requests[0].Parent);
    EXPECT_TRUE(requests[0].Force);
    EXPECT_EQ(requests[0].Timeout, 15s);
    EXPECT_EQ(requests[0].Sort, (HubFileSortOptions{HubFileSortKey::Name, HubSortDirection::Ascending}));
    // docs has not been opened, yet it already holds one placeholder child.
    EXPECT_EQ(Tree().Nodes().At(0)->Children().At(0)->Name(), QStringLiteral("Loading\u2026"));

    // A sort change lists again from the first page.
    Catalog().ClearRequests();
    Tree().Columns()->SortBy(HubFileSortKey::Date);
    // Both conditions are needed: the request is counted before its answer has been applied.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Catalog().RequestCount() == 1 && !Tree().IsLoading(); }));
    EXPECT_EQ(Catalog().Requests()[0].Sort.Key, HubFileSortKey::Date);
    EXPECT_FALSE(Catalog().Requests()[0].Continuation);
}

TEST_F(HubTreeTest, ReloadReconcilesKeepingIdentityMovingAndReplacingKindChanges) {
    // The last argument is the token, kept apart from the name so that the next listing can rename
    // an entry without changing its identity.
    Catalog().SetFolder("", {FileEntry("a", 1, "A"), FileEntry("b", 1, "B"), FolderEntry("c", true, "C")});
    Reload();
    auto* a = Tree().Nodes().At(0);
    auto* b = Tree().Nodes().At(1);
    auto* c = Tree().Nodes().At(2);
    QPointer<HubRemoteNodeViewModel> oldB(b);
    QSignalSpy removed(&Tree().Nodes(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&Tree().Nodes(), &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&Tree().Nodes(), &QAbstractItemModel::modelReset);
    // Each entry tests one case: C moves to the front, N is new, A has a new name under its old
    // token, and B keeps its token but turns from file to folder. With the old b gone the held
    // rows are A, C, so bringing C up takes a move, while N and the new B are inserts.
    Catalog().SetFolder("", {FolderEntry("c", true, "C"), FileEntry("n", 1, "N"), FileEntry("a2", 1, "A"),
                             FolderEntry("b", true, "B")});
    Reload();
    ASSERT_EQ(Tree().Nodes().count(), 4);
    EXPECT_EQ(Tree().Nodes().At(0), c);
    EXPECT_EQ(Tree().Nodes().At(2), a);
    EXPECT_EQ(a->Name(), QStringLiteral("a2"));
    EXPECT_NE(Tree().Nodes().At(3), b);
    EXPECT_TRUE(Tree().Nodes().At(3)->IsFolder());
    EXPECT_EQ(removed.count(), 1);  // b, whose kind changed
    EXPECT_GE(moved.count(), 1);
    // A reset would make attached views drop their state, so the changes have to arrive as single
    // row signals.
    EXPECT_EQ(reset.count(), 0);
    EXPECT_TRUE(Tree().Contains(a));
    EXPECT_TRUE(!oldB || !Tree().Contains(oldB));  // removed, deleted once the event loop ran
}

// Whatever order a reload brings, each position out of place takes one move of the row held further on (or an
// insert of the new row), position by position from the top, and the flat rows end in the same order.
TEST_F(HubTreeTest, AReloadInAnyOrderMovesEachHeldRowOnceIntoPlaceFromTheTop) {
    // At this size even a full reversal is expected as single moves. The next test uses 2000 rows
    // to get the reorder at once.
    constexpr int kCount = 300;
    std::vector<std::string> base;
    for (int i = 0; i < kCount; ++i) base.push_back("e" + std::to_string(i));
    struct Case {
        std::string Name;
        std::vector<std::string> Order;
    };
    // Reversed, the row wanted next is at index 299 each time: e299 goes from 299 to 0, then e298,
    // pushed down to 299, goes to 1, and so on. That makes 299 moves, as e0 ends in place. The
    // unchanged order must give none.
    std::vector<Case> cases{{"reversed", {base.rbegin(), base.rend()}}, {"unchanged", base}};
    // Rotated by seven, the row for position p is found at p + 7, so e7 goes from 7 to 0 and e8
    // from 8 to 1. After 293 such moves e0 to e6 are in place at the end.
    std::vector<std::string> rotated(base.begin() + 7, base.end());
    rotated.insert(rotated.end(), base.begin(), base.begin() + 7);
    cases.push_back({"rotated", rotated});
    std::mt19937 random(7);
    for (int seed = 0; seed < 3; ++seed) {
        std::vector<std::string> order = base;
        std::shuffle(order.begin(), order.end(), random);
        // Seed 0 keeps all 300 names and adds none, seed 1 keeps 260 and adds 10, and seed 2 keeps
        // 220 and adds 20.
        order.resize(static_cast<std::size_t>(kCount - 40 * seed));  // some removed
        for (int n = 0; n < 10 * seed; ++n) {  // some new
            order.insert(order.begin() + static_cast<long>(random() % (order.size() + 1)),
                         "new" + std::to_string(n));
        }
        cases.push_back({"shuffled " + std::to_string(seed), order});
    }
    const auto entries = [](const std::vector<std::string>& names) {
        std::vector<HubFileEntry> out;
        for (const std::string& name : names) out.push_back(FileEntry(name));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Larger than any of the listings, so each arrives as one page and paging plays no part in
        // the moves.
        Catalog().SetPageSize(2 * kCount);
        Catalog().SetFolder("", entries(base));
        // A new tree for each case, so that rows left by the case before cannot be matched or
        // moved.
        m_tree = std::make_unique<HubRemoteTreeViewModel>(m_catalog, Executor(), m_pool.GetExecutor());
        HubRemoteTreeRows* rows = Tree().Rows();
        Reload();
        // Keeps the node of each name before the reload, to show afterwards that the same objects
        // were moved and not rebuilt.
        std::map<std::string, HubRemoteNodeViewModel*> before;
        for (int i = 0; i < Tree().Nodes().count(); ++i) {
            before[Tree().Nodes().At(i)->Name().toStdString()] = Tree().Nodes().At(i);
        }

        // The moves expected: the held rows, in their order after the removals, brought into place one by one.
        std::vector<std::string> held;
        // Removed rows leave first, so the expected indexes count only the rows that stay.
        for (const std::string& name : base) {
            if (std::find(c.Order.begin(), c.Order.end(), name) != c.Order.end()) held.push_back(name);
        }
        std::vector<std::pair<int, int>> expectedMoves;
        int inserts = 0;
        for (int position = 0; position < static_cast<int>(c.Order.size()); ++position) {
            const std::string& name = c.Order[static_cast<std::size_t>(position)];
            // Positions above this one are final, so the search starts here and a move can only
            // bring a row up.
            const auto at = std::find(held.begin() + position, held.end(), name);
            if (at == held.end()) {
                // The new row goes into the model of the list too, since it pushes the rows below
                // it down by one and so shifts their later source indexes.
                held.insert(held.begin() + position, name);
                ++inserts;
                continue;
            }
            const int from = static_cast<int>(at - held.begin());
            if (from == position) continue;
            expectedMoves.emplace_back(from, position);
            held.erase(at);
            held.insert(held.begin() + position, name);
        }

        std::vector<std::pair<int, int>> moves;
        // Context object for both connections. It goes at the end of the case, so the lambdas
        // cannot run later with references to locals that are gone.
        QObject listening;
        QObject::connect(&Tree().Nodes(), &QAbstractItemModel::rowsMoved, &listening,
                         [&](const QModelIndex&, int start, int, const QModelIndex&, int row) {
                             // Qt gives the target as a row in the list before the move. For a row
                             // going down, the final index is therefore one less: from 2 with
                             // target 6 it ends at 5. Going up, from 5 with target 2, it ends at
                             // 2.
                             moves.emplace_back(start, row > start ? row - 1 : row);
                         });
        int inserted = 0;
        QObject::connect(&Tree().Nodes(), &QAbstractItemModel::rowsInserted, &listening,
                         [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
        Catalog().SetFolder("", entries(c.Order));
        Reload();
        EXPECT_EQ(TopNames(), c.Order);
        // Compares the whole sequence, so an extra move, or the right moves in another order,
        // fails as well.
        EXPECT_EQ(moves, expectedMoves);
        EXPECT_EQ(inserted, inserts);
        ASSERT_EQ(rows->count(), static_cast<int>(c.Order.size()));
        for (int i = 0; i < Tree().Nodes().count(); ++i) {
            HubRemoteNodeViewModel* node = Tree().Nodes().At(i);
            // There are only files here, so each flat row has the same index as its top-level row.
            EXPECT_EQ(rows->NodeAt(i), node);
            const auto old = before.find(node->Name().toStdString());
            if (old != before.end()) {
                EXPECT_EQ(old->second, node) << node->Name().toStdString();
            }
        }
    }
}

// A reload that would move most rows one by one (a flipped sort) reorders the list at once: no row moves alone,
// every held row is kept, new rows are inserted, and the flat rows follow with an open folder's rows below it.
TEST_F(HubTreeTest, AReloadThatReordersMostRowsReordersTheListAtOnceAndTheFlatRowsFollow) {
    constexpr int kCount = 2000;
    std::vector<HubFileEntry> base{FolderEntry("open")};
    for (int i = 0; i < kCount; ++i) base.push_back(FileEntry("e" + std::to_string(i)));
    Catalog().SetPageSize(4 * kCount);
    Catalog().SetFolder("", base);
    Catalog().SetFolder("t:open", {FileEntry("inner1"), FileEntry("inner2")});
    HubRemoteTreeRows* rows = Tree().Rows();
    Reload();
    HubRemoteNodeViewModel* open = Tree().Nodes().At(0);
    Expand(*open);
    std::map<std::string, HubRemoteNodeViewModel*> before;
    for (int i = 0; i < Tree().Nodes().count(); ++i) {
        before[Tree().Nodes().At(i)->Name().toStdString()] = Tree().Nodes().At(i);
    }

    // The flip puts e1999 first and the open folder last, which takes the folder's two child rows
    // from the top of the flat list to its end.
    std::vector<HubFileEntry> flipped(base.rbegin(), base.rend());
    flipped.insert(flipped.begin() + 10, FileEntry("new1"));
    flipped.insert(flipped.begin() + 11, FileEntry("new2"));
    // With the two new rows above it, index 500 holds what was at 498 of the flipped list, which
    // is e1501. The listing ends with 2001 + 2 - 1 = 2002 entries.
    flipped.erase(flipped.begin() + 500);
    QSignalSpy moved(&Tree().Nodes(), &QAbstractItemModel::rowsMoved);
    QSignalSpy reordered(&Tree().Nodes(), &QAbstractItemModel::layoutChanged);
    QSignalSpy reset(&Tree().Nodes(), &QAbstractItemModel::modelReset);
    Catalog().SetFolder("", flipped);
    Reload();

    EXPECT_EQ(moved.count(), 0);
    // layoutChanged is Qt's signal for a reorder that keeps the rows, and it has to come exactly
    // once for the whole list.
    EXPECT_EQ(reordered.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    std::vector<std::string> expected;
    for (const HubFileEntry& entry : flipped) expected.push_back(*entry.Name);
    EXPECT_EQ(TopNames(), expected);
    // The flat rows expected, built from the nested lists: each top node, and right after the open
    // folder its children. That is 2002 + 2 = 2004 rows.
    std::vector<HubRemoteNodeViewModel*> shown;
    for (int i = 0; i < Tree().Nodes().count(); ++i) {
        HubRemoteNodeViewModel* node = Tree().Nodes().At(i);
        const auto old = before.find(node->Name().toStdString());
        if (old != before.end()) {
            EXPECT_EQ(old->second, node) << node->Name().toStdString();
        }
        shown.push_back(node);
        if (node == open) {
            ASSERT_TRUE(open->IsExpanded());
            for (int j = 0; j < open->Children().count(); ++j) shown.push_back(open->Children().At(j));
        }
    }
    ASSERT_EQ(rows->count(), static_cast<int>(shown.size()));
    for (int i = 0; i < rows->count(); ++i) {
        EXPECT_EQ(rows->NodeAt(i), shown[static_cast<std::size_t>(i)]) << i;
        // A top-level node has the tree's own list as its QObject parent. The others here are
        // children of the open folder, at depth 1.
        EXPECT_EQ(rows->DepthAt(i), shown[static_cast<std::size_t>(i)]->parent() == &Tree().Nodes() ? 0 : 1) << i;
    }
}

TEST_F(HubTreeTest, ReloadAfterThreePagesPagesBackAndKeepsOpenFoldersBeyondTheFirstPage) {
    // Seven entries in pages of two: after three pages six rows are loaded, f6 is still to come,
    // and deep sits on the third page.
    Catalog().SetPageSize(2);
    Catalog().SetFolder("", {FolderEntry("p1"), FileEntry("f1"), FileEntry("f2"), FileEntry("f3"),
                             FolderEntry("deep"), FileEntry("f5"), FileEntry("f6")});
    Catalog().SetFolder("t:deep", {FolderEntry("inner"), FileEntry("x")});
    Catalog().SetFolder("t:inner", {FileEntry("y")});
    Catalog().SetFolder("t:p1", {FileEntry("z")});
    Reload();
    Run(Tree().LoadMoreAsync());
    Run(Tree().LoadMoreAsync());
    ASSERT_EQ(Tree().Nodes().count(), 6);
    auto* deep = Top("deep");
    ASSERT_NE(deep, nullptr);
    Expand(*deep);
    auto* inner = Child(*deep, "inner");
    ASSERT_NE(inner, nullptr);
    Expand(*inner);
    Expand(*Top("p1"));
    // Selects a row two folders down, which can only come back as selected once deep and inner
    // have been listed again.
    Tree().SelectSingle(Child(*inner, "y"));

    Catalog().ClearRequests();
    Reload();
    EXPECT_EQ(Tree().Nodes().count(), 6);  // three pages back
    EXPECT_EQ(Top("deep"), deep);
    EXPECT_TRUE(deep->IsExpanded());
    EXPECT_TRUE(inner->IsExpanded());
    ASSERT_NE(Child(*inner, "y"), nullptr);
    EXPECT_EQ(Tree().SelectedNode(), Child(*inner, "y"));
    // A multiset, so that a folder asked for twice is seen. The root needs three requests for its
    // three pages, while each open folder fits on one page and may be asked for once.
    std::multiset<std::string> parents;
    for (const auto& request : Catalog().Requests()) parents.insert(request.Parent.value_or("<root>"));
    EXPECT_EQ(parents.count("<root>"), 3U);
    EXPECT_EQ(parents.count("t:deep"), 1U);
    EXPECT_EQ(parents.count("t:inner"), 1U);
    EXPECT_EQ(parents.count("t:p1"), 1U);

    // Open folders beyond the first page survive a reload that starts from one page, too: a fresh tree whose
    // nodes are new objects re-expands them.
    HubRemoteTreeViewModel fresh(m_catalog, Executor(), m_pool.GetExecutor());
    Run(fresh.ReloadAsync());
    Run(fresh.LoadMoreAsync());
    Run(fresh.LoadMoreAsync());
    auto* freshDeep = fresh.Nodes().Find([](const HubRemoteNodeViewModel& n) { return n.Name() == "deep"; });
    Expand(*freshDeep);
    // Two folders now share the name deep, and the one opened before, with token t:deep, comes
    // second. Matching by name would open the wrong one.
    Catalog().SetFolder("", {FolderEntry("p1"), FileEntry("f1"), FileEntry("f2"), FileEntry("f3"),
                             FolderEntry("deep", true, "t:deep2"), FolderEntry("deep", true, "t:deep")});
    Catalog().SetFolder("t:deep2", {});
    Run(fresh.ReloadAsync());
    // Looked up by token. The folder is on the third page again, so finding it open and loaded
    // shows that the reload paged on as far as before.
    auto* again = fresh.FindNode("t:deep");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsExpanded());
    EXPECT_EQ(again->State(), HubRemoteNodeState::Loaded);
}

TEST_F(HubTreeTest, InvalidationDuringALoadRerunsOnceAndCollapsedFolderInvalidationSendsNothing) {
    Catalog().SetFolder("", TopEntries());
    Catalog().SetFolder("t:docs", {FileEntry("d1")});
    Catalog().SetFolder("t:art", {FileEntry("a1")});
    Reload();
    Catalog().ClearRequests();

    Catalog().Hold();
    const Task<void> reload = StartReload();
    // The request has to be waiting in the catalog before the invalidations are raised, otherwise
    // they would not fall inside a load.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Catalog().Waiting() == 1; }));
    Catalog().RaiseInvalidated(8);
    Catalog().RaiseInvalidated(9);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Tree().State() == HubRemoteNodeState::ReloadQueued; }));
    // The two invalidations have only queued a rerun so far; nothing more is sent while the first
    // load runs.
    EXPECT_EQ(Catalog().RequestCount(), 1U);
    Catalog().Release();
    ASSERT_TRUE(Finish(reload));
    WaitIdle();
    EXPECT_EQ(Catalog().RequestCount(), 2U);  // the load and exactly one rerun
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Loaded);

    // A collapsed, loaded folder only turns stale; it reloads with force refresh when next expanded.
    auto* docs = Top("docs");
    // Opening and closing docs leaves it loaded but collapsed, the state in which an invalidation
    // marks it without listing it.
    Expand(*docs);
    docs->SetIsExpanded(false);
    Catalog().ClearRequests();
    Catalog().RaiseFolderInvalidated("t:docs");
    ASSERT_TRUE(testkit::PumpUntil([&] { return docs->State() == HubRemoteNodeState::Stale; }));
    Catalog().RaiseFolderInvalidated("t:art");      // never loaded: ignored
    Catalog().RaiseFolderInvalidated("no-such");   // unknown: ignored
    Expand(*docs);
    // The log was cleared before all three invalidations, so a single request here also shows that
    // none of them sent anything by itself.
    const auto requests = Catalog().Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].Parent, "t:docs");
    EXPECT_TRUE(requests[0].Force);

    // An expanded folder is refreshed in place.
    Catalog().SetFolder("t:docs", {FileEntry("d1"), FileEntry("d2")});
    Catalog().RaiseFolderInvalidated("t:docs");
    // Nothing opens or reloads docs here, so the second row can only come from the refresh that
    // the invalidation starts.
    ASSERT_TRUE(testkit::PumpUntil([&] { return docs->Children().count() == 2; }));
}

TEST_F(HubTreeTest, SelectionRulesAndTheirFallbacks) {
    Catalog().SetFolder("", {FileEntry("a"), FileEntry("b"), FileEntry("c")});
    // The root on an empty tree clears instead.
    Tree().SelectRoot();
    EXPECT_FALSE(Tree().IsRootSelected());
    Reload();

    auto* a = Top("a");
    auto* b = Top("b");
    auto* c = Top("c");
    Tree().ToggleSelection(b);
    // The hint shows while one row is selected and is gone below, once there are three.
    EXPECT_TRUE(Tree().ShowMultiSelectHint());
    Tree().ToggleSelection(b);  // Ctrl on the only selected row
    EXPECT_TRUE(Tree().SelectedTokens().empty());
    EXPECT_EQ(Tree().SelectedNode(), nullptr);
    EXPECT_FALSE(Tree().HasSelection());

    Tree().ToggleSelection(c);
    Tree().ToggleSelection(a);
    Tree().ToggleSelection(b);
    // The row toggled on last becomes the primary one.
    EXPECT_EQ(Tree().SelectedNode(), b);
    EXPECT_FALSE(Tree().ShowMultiSelectHint());
    EXPECT_EQ(Tree().GetSelectionSummary(), QStringLiteral("3 selected items"));
    // The names come in display order, although the rows were picked as c, a, b.
    EXPECT_EQ(Tree().GetSelectedItemNames(), (QStringList{"a", "b", "c"}));
    Tree().ToggleSelection(b);
    EXPECT_EQ(Tree().SelectedNode(), a);  // the first remaining in display order

    // After a reload the tokens that still exist stay; the primary falls back in display order.
    Tree().ToggleSelection(b);
    Catalog().SetFolder("", {FileEntry("c"), FileEntry("a")});
    Reload();
    EXPECT_EQ(Tree().SelectedTokens(), (std::unordered_set<std::string>{"t:a", "t:c"}));
    EXPECT_EQ(Tree().SelectedNode(), c);

    Tree().SelectRoot();
    EXPECT_TRUE(Tree().IsRootSelected());
    EXPECT_EQ(Tree().GetSelectionSummary(), QStringLiteral("Entire project"));
    // A selected root is not tied to any row, so it stays selected, and the rows listed again are
    // still within its scope.
    Reload();
    EXPECT_TRUE(Tree().IsRootSelected());
    EXPECT_TRUE(Tree().Nodes().At(0)->IsSelectedScope());
    Tree().SetSelectedNode(a);
    EXPECT_FALSE(Tree().IsRootSelected());
    EXPECT_EQ(Tree().GetSelectionSummary(), QStringLiteral("a"));
    // A null node clears the selection, and the summary falls back to its general text.
    Tree().SelectSingle(nullptr);
    EXPECT_EQ(Tree().GetSelectionSummary(), QStringLiteral("Selected project items"));
}

TEST_F(HubTreeTest, WholeProjectSelectionFetchesEveryPage) {
    Catalog().SetPageSize(2);
    Catalog().SetFolder("", Files("f", 7));
    Reload();
    Tree().SelectRoot();
    const Task<std::vector<std::string>> tokens =
        SpawnTask(Executor(), Tree().GetSelectionForTransferAsync(), "selection");
    ASSERT_TRUE(Finish(tokens));
    const auto result = tokens.TryGetResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 7U);
    EXPECT_EQ(result->back(), "t:f1006");
    // The pages fetched for the transfer are kept as rows of the tree, so nothing is left to load
    // and all seven names can be listed.
    EXPECT_FALSE(Tree().HasMore());
    EXPECT_EQ(Tree().GetSelectedItemNames().size(), 7);
}

TEST_F(HubTreeTest, HoverAndSelectionScopes) {
    Catalog().SetFolder("", {FolderEntry("top"), FileEntry("other")});
    Catalog().SetFolder("t:top", {FolderEntry("sub"), FileEntry("leaf")});
    Catalog().SetFolder("t:sub", {FileEntry("deep")});
    Reload();
    auto* top = Top("top");
    Expand(*top);
    auto* sub = Child(*top, "sub");
    Expand(*sub);
    auto* deep = Child(*sub, "deep");
    auto* leaf = Child(*top, "leaf");

    // Hovering a folder marks the folder and everything below it, at any depth, but not its
    // siblings.
    Tree().SetHoveredNode(top);
    EXPECT_TRUE(top->IsHoverScope());
    EXPECT_TRUE(deep->IsHoverScope());
    EXPECT_FALSE(Top("other")->IsHoverScope());

    // A hovered folder that is also selected shows only the selection highlight; its parent is unaffected.
    Tree().SelectSingle(sub);
    Tree().SetHoveredNode(sub);
    EXPECT_TRUE(sub->IsSelectedScope());
    EXPECT_FALSE(sub->IsHoverScope());
    // deep is not selected itself; it lies in the scope of the selected sub, and that takes
    // precedence over the hover too.
    EXPECT_TRUE(deep->IsSelectedScope());
    EXPECT_FALSE(deep->IsHoverScope());
    EXPECT_FALSE(top->IsHoverScope());
    EXPECT_FALSE(top->IsSelectedScope());
    EXPECT_FALSE(leaf->IsHoverScope());

    Tree().SetHoveredNode(nullptr);
    Tree().SetIsRootHovered(true);
    // Root hover reaches every row except those already in the selected scope, so top and leaf
    // light up while deep does not.
    EXPECT_TRUE(top->IsHoverScope());
    EXPECT_TRUE(leaf->IsHoverScope());
    EXPECT_FALSE(deep->IsHoverScope());  // selected
    Tree().SetIsRootHovered(false);
    EXPECT_FALSE(top->IsHoverScope());
    EXPECT_FALSE(leaf->IsHoverScope());
}

TEST_F(HubTreeTest, UploadDestinationDisplayHoldsDuringAReload) {
    auto entries = TopEntries();
    Catalog().SetFolder("", entries);
    Reload();
    auto* docs = Top("docs");
    Tree().SelectSingle(docs);
    EXPECT_TRUE(Tree().HasUploadDestination());
    EXPECT_EQ(Tree().UploadDestinationToken(), "t:docs");
    EXPECT_EQ(Tree().UploadDestinationDisplay(), QStringLiteral("docs"));

    entries[0].CanUpload = false;
    // Set before the reload starts, so that the waiting answer is the one that takes away the
    // right to upload.
    Catalog().SetFolder("", entries);
    Catalog().Hold();
    const Task<void> reload = StartReload();
    ASSERT_TRUE(testkit::PumpUntil([&] { return Catalog().Waiting() == 1; }));
    // During the load there is no destination to upload to, yet the name shown stays. It is
    // emptied only after the answer says that docs takes no uploads.
    EXPECT_FALSE(Tree().HasUploadDestination());
    EXPECT_EQ(Tree().UploadDestinationDisplay(), QStringLiteral("docs"));
    Catalog().Release();
    ASSERT_TRUE(Finish(reload));
    // Losing the upload right does not touch the selection: docs remains the selected node.
    EXPECT_EQ(Tree().SelectedNode(), docs);
    EXPECT_TRUE(Tree().UploadDestinationDisplay().isEmpty());

    // The drop-target mark follows the drag state.
    Tree().SetUploadDropTarget(docs, HubBrowserDragState::Upload);
    EXPECT_TRUE(docs->IsDropTarget());
    EXPECT_EQ(Tree().Drag().State(), HubBrowserDragState::Upload);
    Tree().SetUploadDropTarget(nullptr, HubBrowserDragState::Idle);
    EXPECT_FALSE(docs->IsDropTarget());
}

TEST_F(HubTreeTest, SupersededReloadAndRemovedRowChangeNothing) {
    Catalog().SetFolder("", TopEntries());
    Catalog().SetFolder("t:docs", {FolderEntry("old")});
    Catalog().SetFolder("t:old", {FileEntry("o1")});
    Reload();
    auto* docs = Top("docs");
    Expand(*docs);
    auto* old = Child(*docs, "old");

    // The folder's row goes while its own load waits: its late answer is dropped.
    Catalog().Hold();
    // Expanded directly, without waiting for the children, because the catalog holds the answer
    // back.
    old->SetIsExpanded(true);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Catalog().Waiting() == 1; }));
    QPointer<HubRemoteNodeViewModel> watched(old);
    // The new listing of docs no longer has the row whose load is waiting, so the refresh below
    // removes that row.
    Catalog().SetFolder("t:docs", {FileEntry("new")});
    Catalog().Release();
    Run(docs->RefreshAsync({}));
    ASSERT_TRUE(testkit::PumpUntil([] { return true; }));
    EXPECT_EQ(Child(*docs, "old"), nullptr);
    // The removed node may already be deleted, which clears the QPointer. If it still exists, its
    // placeholder must be there, since the late answer may not fill it.
    EXPECT_TRUE(!watched || watched->Children().At(0)->IsLoadingPlaceholder());

    // A reload cancelled by a newer one leaves everything to the newer one.
    Catalog().Hold();
    const Task<void> first = StartReload();
    ASSERT_TRUE(testkit::PumpUntil([&] { return Catalog().Waiting() == 1; }));
    Catalog().SetFolder("", {FileEntry("only")});
    const Task<void> second = StartReload();
    // The first reload has ended, but its request still waits in the catalog beside that of the
    // second, hence two.
    ASSERT_TRUE(testkit::PumpUntil([&] { return first.IsCompleted() && Catalog().Waiting() == 2; }));
    EXPECT_EQ(TopNames(), (std::vector<std::string>{"docs", "art", "readme"}));
    // The end of the cancelled reload must neither touch the rows nor switch off the loading
    // state, which now belong to the second one.
    EXPECT_TRUE(Tree().IsLoading());
    Catalog().Release();
    ASSERT_TRUE(Finish(second));
    EXPECT_EQ(TopNames(), std::vector<std::string>{"only"});
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Loaded);
}

TEST_F(HubTreeTest, FailureKeepsRowsAndHostilePagingEndsWithinTheBound) {
    testkit::LogCapture log;
    Catalog().SetFolder("", TopEntries());
    Reload();
    // Throws for every request, so the reload fails before it gets any page.
    Catalog().SetOverride([](const ScriptedCatalog::Request&) -> std::optional<HubFileListResponse> {
        throw HubFileCatalogException("timeout", true, "The Hub did not respond in time. Please retry.");
    });
    Reload();
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Failed);
    // The message shown to the user is the text of the exception, unchanged.
    EXPECT_EQ(Tree().ErrorMessage(), QStringLiteral("The Hub did not respond in time. Please retry."));
    EXPECT_EQ(Tree().Nodes().count(), 3);
    EXPECT_FALSE(Tree().ShowErrorState());  // rows remain
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[HubClient] Root catalog request failed."));

    struct Case {
        const char* what;
        // Answers a request for a further page; the int counts those requests from 0 within one
        // case.
        std::function<HubFileListResponse(const ScriptedCatalog::Request&, int)> page;
    };
    const auto withEntries = [](int count) {
        auto entries = std::make_shared<std::vector<HubFileEntry>>();
        for (int i = 0; i < count; ++i) entries->push_back(FileEntry("e" + std::to_string(i)));
        return entries;
    };
    const Case cases[] = {
        {"an endless token",
         [&](const ScriptedCatalog::Request&, int n) {
             HubFileListResponse page;
             page.Entries = withEntries(1);
             // A fresh token each time, so comparing tokens would never end the paging; a bound
             // has to.
             page.ContinuationToken = "next-" + std::to_string(n);
             return page;
         }},
        {"empty pages with a token",
         [&](const ScriptedCatalog::Request&, int n) {
             HubFileListResponse page;
             // Only the first of these pages has an entry. The later ones bring nothing and still
             // promise more.
             page.Entries = withEntries(n == 0 ? 1 : 0);
             page.ContinuationToken = "empty-" + std::to_string(n);
             return page;
         }},
        {"a repeated token",
         [&](const ScriptedCatalog::Request&, int) {
             HubFileListResponse page;
             page.Entries = withEntries(1);
             // The token handed back is the one just asked with, so the listing makes no progress.
             page.ContinuationToken = "same";
             return page;
         }},
    };
    // The override above fails every request, so it has to go before the scripted catalog can
    // answer a first page again.
    Catalog().SetOverride({});
    Catalog().SetPageSize(2);
    Catalog().SetFolder("", Files("f", 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree().Clear();
        Reload();
        // Five files in pages of two leave more to load, and without that no further page would be
        // asked for.
        ASSERT_TRUE(Tree().HasMore());
        auto counter = std::make_shared<int>(0);
        Catalog().SetOverride([&c, counter](const ScriptedCatalog::Request& request) -> std::optional<HubFileListResponse> {
            // A request without a continuation is left to the scripted catalog, so each case
            // starts from a proper first page and goes wrong only after it.
            if (!request.Continuation) return std::nullopt;
            return c.page(request, (*counter)++);
        });
        Tree().SelectRoot();
        const Task<std::vector<std::string>> tokens =
            SpawnTask(Executor(), Tree().GetSelectionForTransferAsync(), "hostile selection");
        // Paging may run up to the limit before it gives up, so this wait gets a time limit of its
        // own.
        ASSERT_TRUE(testkit::PumpUntil([&] { return tokens.IsCompleted(); }, 60s));
        ASSERT_TRUE(tokens.IsFaulted());
        try {
            std::rethrow_exception(tokens.Exception());
        } catch (const HubFileCatalogException& e) {
            // All three cases must end in the same retryable error rather than hand over a part of
            // the project as if it were the whole.
            EXPECT_EQ(e.Code(), "listing_incomplete");
            EXPECT_TRUE(e.Retryable());
            EXPECT_STREQ(e.what(), "The Hub sent an incomplete listing. Please retry.");
        }
        // The counter holds the further pages only, not the first, and one request above the page
        // limit is allowed.
        EXPECT_LE(*counter, static_cast<int>(HubListingBudget::kMaxPages) + 1);
        // The rows loaded before stay.
        EXPECT_GE(Tree().Nodes().count(), 1);
        // The override refers to this case and its counter, so it is taken out before the next one
        // starts.
        Catalog().SetOverride({});
    }
}

TEST_F(HubTreeTest, DisposeEmptiesAndIgnoresLaterInvalidations) {
    Catalog().SetFolder("", TopEntries());
    Reload();
    // Selected first, so that the check below shows Dispose clearing a root selection that was
    // really there.
    Tree().SelectRoot();
    Tree().Dispose();
    EXPECT_EQ(Tree().Nodes().count(), 0);
    EXPECT_FALSE(Tree().IsRootSelected());
    EXPECT_EQ(Tree().State(), HubRemoteNodeState::Unloaded);
    // Cleared after Dispose, so the final count covers only what the late invalidation and the
    // late reload would send, which must be nothing.
    Catalog().ClearRequests();
    Catalog().RaiseInvalidated(3);
    Reload();
    ASSERT_TRUE(testkit::PumpUntil([] { return true; }));
    EXPECT_EQ(Catalog().RequestCount(), 0U);
}

}  // namespace
}  // namespace brevantix::hub_remote_tree_test

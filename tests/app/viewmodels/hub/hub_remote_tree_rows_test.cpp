/*
 * Checks that the flat row model of the remote tree shows the rows a plain depth-first walk of the
 * nested lists gives. One test follows a fixed script of expanding, paging, reordering and
 * collapsing, and the other takes 150 random steps over a generated project. In both, listings go
 * into the scripted catalog, the tree loads them, and the row model follows through its own
 * updates while Qt's model tester watches its signals. After the steps the rows are compared with
 * a fresh walk by node and depth.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "tests/app/viewmodels/hub/hub_tree_fixture.hpp"

namespace brevantix::hub_remote_tree_rows_test {
namespace {

using namespace hub_tree_test;

class HubRemoteTreeRowsTest : public HubTreeTest {
protected:
    // The visible rows built afresh, depth first.
    static void Naive(const HubRemoteNodeList& list, int depth,
                      std::vector<std::pair<const HubRemoteNodeViewModel*, int>>& out) {
        for (int i = 0; i < list.count(); ++i) {
            const HubRemoteNodeViewModel* node = list.At(i);
            out.emplace_back(node, depth);
            // A placeholder such as "Loading…" takes a row of its own but is not descended into.
            // ChildRows can be null, so it is tested before it is dereferenced.
            if (node->IsExpanded() && node->ChildRows() && !node->IsPlaceholder()) Naive(*node->ChildRows(), depth + 1, out);
        }
    }
    // The ASSERT macros return from this helper only, not from the test that calls it. A caller
    // that loops has to check HasFatalFailure itself.
    void ExpectMatchesNaive(const HubRemoteTreeRows& rows) {
        std::vector<std::pair<const HubRemoteNodeViewModel*, int>> expected;
        Naive(Tree().Nodes(), 0, expected);
        ASSERT_EQ(rows.count(), static_cast<int>(expected.size()));
        for (int i = 0; i < rows.count(); ++i) {
            ASSERT_EQ(rows.NodeAt(i), expected[static_cast<std::size_t>(i)].first) << "row " << i;
            ASSERT_EQ(rows.DepthAt(i), expected[static_cast<std::size_t>(i)].second) << "row " << i;
        }
    }
    // Collects the real folders at every loaded level, whether their parents are open or closed,
    // with a stack of lists instead of recursion. The random steps can therefore also expand or
    // refresh a folder that has no visible row.
    std::vector<HubRemoteNodeViewModel*> Folders() {
        std::vector<HubRemoteNodeViewModel*> folders;
        std::vector<const HubRemoteNodeList*> lists{&Tree().Nodes()};
        while (!lists.empty()) {
            const HubRemoteNodeList* list = lists.back();
            lists.pop_back();
            for (int i = 0; i < list->count(); ++i) {
                HubRemoteNodeViewModel* node = list->At(i);
                if (!node->IsFolder() || node->IsPlaceholder()) continue;
                folders.push_back(node);
                if (node->ChildRows()) lists.push_back(node->ChildRows());
            }
        }
        return folders;
    }
};

// A project of nested folders whose listings the random steps change.
class RandomProject {
public:
    explicit RandomProject(unsigned seed) : m_random(seed) {
        // NewEntry can add keys to m_folders while this list is being filled. That works because
        // inserting into a std::map leaves references to its other values valid.
        for (int i = 0; i < 6; ++i) m_folders[""].push_back(NewEntry(0));
    }
    void Publish(ScriptedCatalog& catalog) {
        for (const auto& [folder, entries] : m_folders) catalog.SetFolder(folder, entries);
    }
    // Moves, adds, removes and retypes entries of one random folder.
    void Mutate() {
        std::vector<std::string> keys;
        for (const auto& [folder, entries] : m_folders) keys.push_back(folder);
        // This reference stays valid when the retype branch below adds a new folder key, because
        // map values do not move.
        auto& entries = m_folders[keys[Pick(keys.size())]];
        const int change = static_cast<int>(Pick(4));
        if (change == 0 && entries.size() > 1) {
            std::shuffle(entries.begin(), entries.end(), m_random);
        } else if (change == 1) {
            // Pick gets the size plus one, so the new entry can also land after the last one.
            // Starting at level 1 leaves room for two levels of folders in it.
            entries.insert(entries.begin() + static_cast<long>(Pick(entries.size() + 1)), NewEntry(1));
        } else if (change == 2 && !entries.empty()) {
            entries.erase(entries.begin() + static_cast<long>(Pick(entries.size())));
        } else if (!entries.empty()) {
            // Reached for change 3, and also for change 0 when the folder holds a single entry,
            // which a shuffle could not alter.
            HubFileEntry& entry = entries[Pick(entries.size())];
            entry.Kind = entry.Kind == HubFileEntryKind::File ? HubFileEntryKind::Folder : HubFileEntryKind::File;
            entry.HasChildren = entry.Kind == HubFileEntryKind::Folder;
            // The entry keeps its token when its kind flips. A folder that became a file and then
            // a folder again finds its earlier listing, and only a token without one gets an empty
            // list.
            if (entry.HasChildren && !m_folders.contains(*entry.NodeToken)) m_folders[*entry.NodeToken] = {};
        }
    }
    // Zero is answered apart because count - 1 would wrap round to the largest size_t.
    std::size_t Pick(std::size_t count) { return count == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, count - 1)(m_random); }

private:
    // Builds an entry and, for a folder, its whole subtree of up to seven children a level. Levels
    // 0 to 2 may be folders and level 3 is a file, which ends the recursion.
    HubFileEntry NewEntry(int level) {
        const std::string name = "n" + std::to_string(m_next++);
        if (level < 3 && Pick(2) == 0) {
            auto& children = m_folders["t:" + name];
            const std::size_t count = Pick(8);
            for (std::size_t i = 0; i < count; ++i) children.push_back(NewEntry(level + 1));
            return FolderEntry(name, true);
        }
        return FileEntry(name);
    }

    std::mt19937 m_random;
    // Only counts up, so no name, and no folder key made from one, is used twice.
    int m_next = 0;
    std::map<std::string, std::vector<HubFileEntry>> m_folders;
};

TEST_F(HubRemoteTreeRowsTest, FollowsExpandCollapseMovesPagesAndReloads) {
    Catalog().SetPageSize(3);
    Catalog().SetFolder("", {FolderEntry("a"), FolderEntry("b"), FileEntry("c"), FileEntry("d")});
    Catalog().SetFolder("t:a", {FolderEntry("a1"), FileEntry("a2"), FileEntry("a3"), FileEntry("a4")});
    Catalog().SetFolder("t:a1", {FileEntry("x")});
    Catalog().SetFolder("t:b", {FileEntry("b1")});
    // Attached while the tree is still empty, so every row below has to arrive through the list's
    // change signals.
    HubRemoteTreeRows rows(Tree().Nodes());
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Reload();
    EXPECT_EQ(rows.count(), 3);  // a, b, c; d is on the next page
    Run(Tree().LoadMoreAsync());
    ExpectMatchesNaive(rows);

    auto* a = Top("a");
    Expand(*a);
    ExpectMatchesNaive(rows);
    EXPECT_EQ(rows.count(), 4 + 4);  // a1, a2, a3 and "Load more"
    EXPECT_TRUE(rows.data(rows.index(4), HubRemoteTreeRows::IsLoadMoreRole).toBool());
    EXPECT_EQ(rows.data(rows.index(1), HubRemoteTreeRows::DepthRole).toInt(), 1);
    // Opening a1 before the next page of a arrives puts an open subtree above the place where a4
    // is added.
    Expand(*Child(*a, "a1"));
    Run(a->LoadMorePageAsync());
    ExpectMatchesNaive(rows);

    // Reorder with open subtrees, a kind change and a removal.
    Catalog().SetFolder("", {FileEntry("d"), FolderEntry("a"), FolderEntry("c"), FolderEntry("b")});
    Catalog().SetFolder("t:c", {FileEntry("c1")});
    Reload();
    ExpectMatchesNaive(rows);
    EXPECT_TRUE(a->IsExpanded());
    a->SetIsExpanded(false);
    ExpectMatchesNaive(rows);
    a->SetIsExpanded(true);
    ExpectMatchesNaive(rows);
    Tree().CollapseAll();
    ExpectMatchesNaive(rows);
    // Page size is 3, so four top rows also show that the reload fetched the second page again.
    EXPECT_EQ(rows.count(), 4);
    Tree().Clear();
    EXPECT_EQ(rows.count(), 0);
}

TEST_F(HubRemoteTreeRowsTest, RandomStepsMatchANaiveRebuild) {
    RandomProject project(20261219);
    project.Publish(Catalog());
    Catalog().SetPageSize(4);
    HubRemoteTreeRows rows(Tree().Nodes());
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Reload();
    // The steps have a generator of their own, so they do not draw from the one that builds and
    // changes the project.
    std::mt19937 random(7);
    const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    int most = 0;
    int deepest = 0;
    for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Gathered anew each step, since a reload or refresh may have removed nodes found earlier.
        const auto folders = Folders();
        const int action = static_cast<int>(pick(6));
        if (action <= 1 && !folders.empty()) {
            HubRemoteNodeViewModel* folder = folders[pick(folders.size())];
            if (!folder->IsExpanded()) {
                Expand(*folder);
            } else {
                folder->SetIsExpanded(false);
            }
        } else if (action == 2 && !folders.empty()) {
            HubRemoteNodeViewModel* folder = folders[pick(folders.size())];
            if (folder->HasMore()) Run(folder->LoadMorePageAsync());
        } else if (action == 3) {
            if (Tree().HasMore()) Run(Tree().LoadMoreAsync());
        } else if (action == 4) {
            project.Mutate();
            project.Publish(Catalog());
            Reload();
        } else if (!folders.empty()) {
            // The folder refreshed below is picked apart from the one changed here, so a change
            // can stay unseen until a later step lists that folder.
            project.Mutate();
            project.Publish(Catalog());
            HubRemoteNodeViewModel* folder = folders[pick(folders.size())];
            Run(folder->RefreshAsync({}));
        }
        ExpectMatchesNaive(rows);
        if (HasFatalFailure()) return;
        // These two maxima guard against a walk that passes because hardly anything was ever open.
        // A depth of 2 needs an open folder inside another open folder.
        most = std::max(most, rows.count());
        for (int i = 0; i < rows.count(); ++i) deepest = std::max(deepest, rows.DepthAt(i));
    }
    // The walk reached open subtrees of some size.
    EXPECT_GE(most, 20);
    EXPECT_GE(deepest, 2);
}

}  // namespace
}  // namespace brevantix::hub_remote_tree_rows_test

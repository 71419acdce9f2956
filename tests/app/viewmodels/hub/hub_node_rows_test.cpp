/*
 * Checks that the flat row model over a tree of hub nodes shows exactly the rows that a plain
 * recursive walk of the tree would give. Tests change the nodes and their lists, the model follows
 * through its own notifications, and the result is compared with that walk row by row, node and
 * depth. Fixed scenarios cover hiding, lookup and keyboard moves; seeded random steps cover
 * mixtures of changes, with and without batches. Qt's model tester is attached in the tests that
 * compare against the walk, so a wrong signal stops the run at once. The model refers to the
 * fixture's root list, so it must be destroyed before that list.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <algorithm>
#include <QSignalSpy>
#include <random>
#include <utility>
#include <vector>

#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_node_rows_test {
namespace {

// The editor's tree as flat rows: expansion and the preview's hidden flag, checked against a rebuild from scratch
// after every step.
class HubNodeRowsTest : public ::testing::Test {
protected:
    HubNodeRowsTest() { testkit::EnsureGuiApplication(); }

    // Creates the node and records it, but puts it in no list: the caller must append or insert
    // it. The parent passed here is the list that will hold it.
    HubNodeViewModel* Make(HubNodeKind kind, const char* name, QObject* parent) {
        auto* node = new HubNodeViewModel(Guid::NewGuid(), kind, QString::fromUtf8(name), std::nullopt, std::nullopt,
                                          HubUploadPolicy::Disabled, parent);
        m_all.push_back(node);
        return node;
    }
    HubNodeViewModel* Folder(HubNodeList& list, const char* name) {
        HubNodeViewModel* folder = Make(HubNodeKind::Folder, name, &list);
        list.Append(folder);
        return folder;
    }
    HubNodeViewModel* File(HubNodeList& list, const char* name) {
        HubNodeViewModel* file = Make(HubNodeKind::File, name, &list);
        list.Append(file);
        return file;
    }

    // The reference result: a depth-first walk in list order. A hidden node is skipped together
    // with everything below it, whatever its expansion; a collapsed folder gives just its own row.
    // With docs and drafts expanded, docs is at depth 0, drafts at 1 and draft.txt at 2.
    static void Naive(const HubNodeList& list, int depth, std::vector<std::pair<const HubNodeViewModel*, int>>& out) {
        for (int i = 0; i < list.count(); ++i) {
            const HubNodeViewModel* node = list.At(i);
            if (!node->IsPreviewVisible()) continue;
            out.emplace_back(node, depth);
            if (node->IsExpanded() && node->IsFolder() && !node->IsPlaceholder()) Naive(node->Children(), depth + 1, out);
        }
    }
    void ExpectMatchesNaive(const HubNodeRows& rows) {
        std::vector<std::pair<const HubNodeViewModel*, int>> expected;
        Naive(m_roots, 0, expected);
        // The count is checked first, so the loop can't index past the expected list. A fatal
        // assertion leaves just this helper, which is why the random tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(rows.count(), static_cast<int>(expected.size()));
        for (int i = 0; i < rows.count(); ++i) {
            ASSERT_EQ(rows.NodeAt(i), expected[static_cast<std::size_t>(i)].first) << "row " << i;
            ASSERT_EQ(rows.DepthAt(i), expected[static_cast<std::size_t>(i)].second) << "row " << i;
        }
    }

    // One random step: expansion, the hidden flag, new folders and files, moves and removals.
    void RandomStep(std::mt19937& random, std::vector<HubNodeViewModel*>& folders) {
        HubNodeViewModel* folder = folders[random() % folders.size()];
        HubNodeList& children = folder->Children();
        switch (random() % 7) {
            case 0:
                folder->SetIsExpanded(!folder->IsExpanded());
                break;
            case 1: {
                // Picks among all live nodes, folders included, so whole subtrees get hidden and
                // changes also happen inside hidden ones. The list must not be empty; the random
                // tests create four folders before the first step.
                HubNodeViewModel* node = m_all[random() % m_all.size()];
                node->SetIsPreviewVisible(!node->IsPreviewVisible());
                break;
            }
            case 2:
                // The cap keeps the tree small; once 40 folders exist this step does nothing.
                if (folders.size() < 40) folders.push_back(Folder(children, "sub"));
                break;
            case 3: {
                HubNodeViewModel* file = Make(HubNodeKind::File, "f", &children);
                // The + 1 lets the file also land after the last child, and makes the modulus
                // valid for an empty folder.
                children.Insert(static_cast<int>(random() % (children.count() + 1)), file);
                break;
            }
            case 4:
                if (children.count() > 1) {
                    children.Move(static_cast<int>(random() % children.count()),
                                  static_cast<int>(random() % children.count()));
                }
                break;
            case 5:
                // Files only, so that the folders kept here stay alive.
                for (int i = 0; i < children.count(); ++i) {
                    if (!children.At(i)->IsFolder()) {
                        // Taking the node out of its list comes before deleting it, so the rows
                        // can drop it while it still exists. It also leaves m_all, since later
                        // steps pick from there and the batch test treats that list as the set of
                        // live nodes.
                        HubNodeViewModel* file = children.Take(i);
                        std::erase(m_all, file);
                        delete file;
                        break;
                    }
                }
                break;
            default: {
                HubNodeViewModel* file = Make(HubNodeKind::File, "top-file", &m_roots);
                m_roots.Insert(static_cast<int>(random() % (m_roots.count() + 1)), file);
                break;
            }
        }
    }

    HubNodeList m_roots;
    // The live nodes, not owned here. A node that is deleted must be erased from it first.
    std::vector<HubNodeViewModel*> m_all;
};

TEST_F(HubNodeRowsTest, HidesARowWithItsSubtreeAndShowsItBackInPlace) {
    HubNodeViewModel* docs = Folder(m_roots, "docs");
    HubNodeViewModel* drafts = Folder(docs->Children(), "drafts");
    File(drafts->Children(), "draft.txt");
    File(docs->Children(), "readme.txt");
    HubNodeViewModel* photos = Folder(m_roots, "photos");
    File(m_roots, "notes.txt");
    HubNodeRows rows(m_roots);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy counts(&rows, &HubTreeRowsBase::countChanged);
    EXPECT_EQ(rows.count(), 3);

    docs->SetIsExpanded(true);
    drafts->SetIsExpanded(true);
    ExpectMatchesNaive(rows);
    EXPECT_EQ(rows.count(), 6);

    // Hiding a folder takes its shown subtree along in one removal; its own expansion is kept.
    QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
    docs->SetIsPreviewVisible(false);
    // Checked fatally because the next lines read the first recorded signal. Its arguments 1 and 2
    // are the first and last removed rows: 0 to 3 stand for docs, drafts, draft.txt and
    // readme.txt.
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 0);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 3);
    ExpectMatchesNaive(rows);
    // A hidden node's changes show nothing, and a new sibling after it lands where the naive list puts it.
    drafts->SetIsExpanded(false);
    HubNodeViewModel* late = Make(HubNodeKind::File, "late.txt", &m_roots);
    // Index 1 in the list is right after the hidden docs, so late.txt becomes row 0: list
    // positions and row numbers differ as soon as something is hidden.
    m_roots.Insert(1, late);
    ExpectMatchesNaive(rows);
    docs->SetIsPreviewVisible(true);
    ExpectMatchesNaive(rows);
    // The collapse made while docs was hidden must count now: drafts returns at row 1, but
    // draft.txt stays out.
    EXPECT_EQ(rows.NodeAt(0), docs);
    EXPECT_EQ(rows.NodeAt(1), drafts);
    // Hidden rows under a collapsed folder stay out when it expands.
    photos->SetIsPreviewVisible(false);
    File(photos->Children(), "a.jpg");
    photos->SetIsExpanded(true);
    ExpectMatchesNaive(rows);
    EXPECT_EQ(rows.data(rows.index(0), HubTreeRowsBase::IsFolderRole).toBool(), true);
    EXPECT_EQ(rows.roleNames().value(HubTreeRowsBase::DepthRole), "depth");
    EXPECT_GT(counts.count(), 0);
}

TEST_F(HubNodeRowsTest, RandomStepsMatchANaiveRebuild) {
    // A fixed seed makes a failure repeatable, and the step number in the message tells how far to
    // replay.
    std::mt19937 random(83);
    std::vector<HubNodeViewModel*> folders;
    for (int i = 0; i < 4; ++i) folders.push_back(Folder(m_roots, "top"));
    HubNodeRows rows(m_roots);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (int step = 0; step < 600; ++step) {
        RandomStep(random, folders);
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesNaive(rows)) << "step " << step;
    }
}

// Inside a batch the rows keep no removed node (each removal leaves at once) and change in no other way; its end
// brings them to the naive list in one reset, and an end with nothing noted changes nothing.
TEST_F(HubNodeRowsTest, ABatchAppliesRemovalsAtOnceAndTheRestInOneReset) {
    std::mt19937 random(84);
    std::vector<HubNodeViewModel*> folders;
    for (int i = 0; i < 4; ++i) folders.push_back(Folder(m_roots, "top"));
    HubNodeRows rows(m_roots);
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy moved(&rows, &QAbstractItemModel::rowsMoved);
    for (int round = 0; round < 40; ++round) {
        // Opened twice to check nesting: the first EndBatch must leave the batch open, and just
        // the second may bring the rows up to date.
        rows.BeginBatch();
        rows.BeginBatch();
        for (int step = 0; step < 15; ++step) {
            RandomStep(random, folders);
            for (int row = 0; row < rows.count(); ++row) {
                // Compares pointers without touching the nodes, so a row that still held a deleted
                // node would be reported instead of read.
                ASSERT_NE(std::find(m_all.begin(), m_all.end(), rows.NodeAt(row)), m_all.end()) << "round " << round;
            }
        }
        rows.EndBatch();
        // The spies are not cleared between rounds, so zero here also shows that no earlier round
        // ended with separate inserts or moves.
        EXPECT_EQ(inserted.count(), 0);
        EXPECT_EQ(moved.count(), 0);
        rows.EndBatch();
        ASSERT_NO_FATAL_FAILURE(ExpectMatchesNaive(rows)) << "round " << round;
    }
    EXPECT_GT(resets.count(), 0);
    // There are 40 rounds and each may end in one reset at most; a round needing none is allowed.
    EXPECT_LE(resets.count(), 40);

    const int before = static_cast<int>(resets.count());
    {
        // The scoped form of a batch: it ends at the closing brace, and as no node changed
        // meanwhile, the reset count must stay the same.
        const HubTreeRowsBatch<HubNodeViewModel> quiet(&rows);
    }
    EXPECT_EQ(resets.count(), before);
}

TEST_F(HubNodeRowsTest, FindsRowsNodesAndParentRows) {
    HubNodeViewModel* docs = Folder(m_roots, "docs");
    HubNodeViewModel* drafts = Folder(docs->Children(), "drafts");
    HubNodeViewModel* draft = File(drafts->Children(), "draft.txt");
    HubNodeViewModel* notes = File(m_roots, "notes.txt");
    docs->SetIsExpanded(true);
    drafts->SetIsExpanded(true);
    HubNodeRows rows(m_roots);
    EXPECT_EQ(rows.rowOf(draft), 2);
    EXPECT_EQ(rows.rowOf(notes), 3);
    EXPECT_EQ(rows.rowOf(nullptr), -1);
    EXPECT_EQ(rows.nodeAt(1), drafts);
    EXPECT_EQ(rows.nodeAt(4), nullptr);
    // The rows are docs, drafts, draft.txt and notes.txt, at depths 0, 1, 2 and 0. Top-level rows
    // have no parent, and a row past the end gives the same -1.
    EXPECT_EQ(rows.parentRowOf(2), 1);
    EXPECT_EQ(rows.parentRowOf(1), 0);
    EXPECT_EQ(rows.parentRowOf(0), -1);
    EXPECT_EQ(rows.parentRowOf(3), -1);
    EXPECT_EQ(rows.parentRowOf(9), -1);

    // The keys: Up and Down stop at the ends and start there without a selection; Right expands, then enters;
    // Left collapses, then leaves; a file takes neither.
    using Move = HubTreeRowsBase::Move;
    EXPECT_EQ(rows.moveFrom(-1, Move::MoveDown), 0);
    EXPECT_EQ(rows.moveFrom(-1, Move::MoveUp), 3);
    EXPECT_EQ(rows.moveFrom(-1, Move::MoveRight), -1);
    EXPECT_EQ(rows.moveFrom(0, Move::MoveUp), 0);
    EXPECT_EQ(rows.moveFrom(3, Move::MoveDown), 3);
    EXPECT_EQ(rows.moveFrom(2, Move::MoveRight), 2);
    EXPECT_EQ(rows.moveFrom(2, Move::MoveLeft), 1);
    // A Left that collapses keeps the selection where it is: row 1 is returned and the count falls
    // from 4 to 3. The next Left finds drafts collapsed and moves to its parent, row 0.
    EXPECT_EQ(rows.moveFrom(1, Move::MoveLeft), 1);
    EXPECT_FALSE(drafts->IsExpanded());
    EXPECT_EQ(rows.count(), 3);
    EXPECT_EQ(rows.moveFrom(1, Move::MoveLeft), 0);
    EXPECT_EQ(rows.moveFrom(1, Move::MoveRight), 1);
    EXPECT_TRUE(drafts->IsExpanded());
    EXPECT_EQ(rows.moveFrom(1, Move::MoveRight), 2);
    EXPECT_EQ(rows.moveFrom(0, Move::MoveLeft), 0);
    EXPECT_FALSE(docs->IsExpanded());
    // Collapsing docs also removes the row of drafts, which itself remains expanded, leaving docs
    // and notes.txt.
    EXPECT_EQ(rows.count(), 2);
    EXPECT_EQ(rows.moveFrom(1, Move::MoveRight), 1);
    // Row 0 is now a collapsed top-level folder, with nothing to collapse and no parent to go to,
    // so the selection stays.
    EXPECT_EQ(rows.moveFrom(0, Move::MoveLeft), 0);
}

}  // namespace
}  // namespace brevantix::hub_node_rows_test

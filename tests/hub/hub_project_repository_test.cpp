/*
 * Tests project creation, loading, saving, settings, listing and deletion in HubProjectRepository
 * against temporary SQLite databases. The typical path creates a project, loads its snapshot,
 * replaces or extends the snapshot's lists, saves it and loads again, then compares contents or
 * reads the rows through raw SQL. The project's revision ties the steps together: a successful
 * save or setting change raises it by one, and a write based on another revision is refused. State
 * the repository would not write itself is planted with SQL, and a load hook lets a save or a
 * cancellation happen in the middle of a load.
 */
#include "engine/hub/hub_project_repository.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_virtual_tree.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/hub/hub_repository_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_project_repository_test {
namespace {

using namespace hub_test;

// Each call allocates a new list. Assigning it to a snapshot field therefore leaves alone any copy
// of the snapshot that still points to the old list, whereas a push_back through the shared
// pointer would show up in both.
template <class T>
HubList<T> ListOf(std::vector<T> items) {
    return std::make_shared<std::vector<T>>(std::move(items));
}

// Extends the shared repository fixture with a richly filled project, raw transfer sessions and a
// scratch folder for linked paths.
class HubProjectRepositoryTest : public HubRepositoryTest {
protected:
    // A loaded project edited with the virtual tree: a virtual folder holding a linked folder (with one
    // override), a linked file at the top, two members, a group and two rules.
    struct Edited {
        // Holds edits that are not stored yet: only the project and its two members have rows
        // until a test saves this snapshot.
        HubProjectSnapshot Snapshot;
        HubMember Alice, Bob;
        // Group is generated before the group record exists, so that the group, its membership and
        // the first rule can all name the same id. Folder is the id the tree gave to "Deliveries".
        Guid Group, Folder;
    };
    Edited EditedProject(const std::string& name = "Studio") {
        const HubProject created = Create(name);
        Edited e;
        // The members must be added before the load. The snapshot then lists them already, and the
        // membership and the rule built below refer to stored members.
        e.Alice = AddMember(created.ProjectId, "alice@example.com", At(1));
        e.Bob = AddMember(created.ProjectId, "bob@example.com", At(2));
        e.Group = Guid::NewGuid();
        e.Snapshot = Load(created.ProjectId);
        const Guid pid = created.ProjectId;
        HubVirtualTree tree(pid, e.Snapshot.Nodes, e.Snapshot.Overrides);
        e.Folder = tree.AddFolder("Deliveries", std::nullopt).NodeId;
        // Nesting the linked folder under "Deliveries" gives the save a parent reference to keep,
        // and the override below needs this node's id as its mount.
        const HubVirtualNode linked = tree.AddFolder("Live", (m_files.Path() / "live").string(), e.Folder);
        tree.AddFile("Brief.pdf", (m_files.Path() / "brief.pdf").string(), std::nullopt, 1234, At(-5));
        tree.UpsertOverride(linked.NodeId, "cut/a.mov", "Final.mov", HubUploadPolicy::Allowed);
        // Both lists are taken after the last tree edit, so the override and the linked node it
        // refers to reach the snapshot together.
        e.Snapshot.Nodes = ListOf(tree.Nodes());
        e.Snapshot.Overrides = ListOf(tree.Overrides());
        e.Snapshot.Groups = ListOf(std::vector{HubGroup(e.Group, pid, "Clients")});
        e.Snapshot.GroupMembers = ListOf(std::vector{HubGroupMember(pid, e.Group, e.Bob.MemberId)});
        // The first rule names two members and one group, the second nobody, so saving covers the
        // member subjects, the group subjects and a rule without either.
        e.Snapshot.AclRules = ListOf(std::vector{
            Rule(Guid::NewGuid(), pid, HubAclTargetKind::StoredNode, e.Folder, HubPermission::Download,
                 HubAclAudience::Selected, {e.Alice.MemberId, e.Bob.MemberId}, {e.Group}),
            Rule(Guid::NewGuid(), pid, HubAclTargetKind::ProjectRoot, std::nullopt, HubPermission::Browse,
                 HubAclAudience::Everyone),
        });
        return e;
    }

    // Inserts the row directly and takes the project reference as plain text, so a session can
    // point to a project that has no row, as the deletion test needs.
    void SeedSession(const std::string& transferId, const std::string& side, const std::string& projectRef) {
        m_db.Exec("INSERT INTO HubTransferSessions (TransferId, Side, ProjectRef, Direction, State, PayloadJson, "
                  "CreatedAtUtc, UpdatedAtUtc) VALUES ('" +
                  transferId + "', '" + side + "', '" + projectRef +
                  "', 'Download', 'Running', 'null', '2025-01-01T00:00:00.0000000+00:00', "
                  "'2025-01-01T00:00:00.0000000+00:00');");
    }

    // Serves only to build paths. The tests create nothing beneath it, which is why a database
    // path inside its "missing" folder cannot be opened.
    testkit::TempDir m_files;
};

// Compares three states of one save: the edited input, the snapshot the save returns and what a
// fresh load reads. The returned snapshot must equal the input in content without sharing a list
// with it, so that later edits to one cannot reach the other.
TEST_F(HubProjectRepositoryTest, EditedSnapshotRoundTripsThroughTheDatabase) {
    Edited e = EditedProject();
    const HubProject before = e.Snapshot.Project;
    // The outer spaces are there to be trimmed: "  Studio 2 " has to come back as "Studio 2".
    e.Snapshot.Project.Name = "  Studio 2 ";
    e.Snapshot.Project.ReceiveStoragePolicy = ReceiveStoragePolicy::Overwrite;

    const HubProjectSnapshot saved = Save(e.Snapshot, At(60));
    // A new project starts at revision 0, so its first save gives 1.
    EXPECT_EQ(saved.Project.Revision, 1);
    EXPECT_EQ(saved.Project.Name, "Studio 2");
    EXPECT_EQ(saved.Project.UpdatedAtUtc, At(60));
    EXPECT_EQ(saved.Project.LastAccessedAtUtc, before.LastAccessedAtUtc);  // kept, though the row has the save time
    EXPECT_EQ(saved.Project.CreatedAtUtc, before.CreatedAtUtc);
    // New lists with the same records; rules copied with subject lists of their own.
    EXPECT_NE(saved.Nodes, e.Snapshot.Nodes);
    // Dereferenced lists are compared by content, while the bare pointers above and below are
    // compared by identity.
    EXPECT_EQ(*saved.Nodes, *e.Snapshot.Nodes);
    EXPECT_NE(saved.Overrides, e.Snapshot.Overrides);
    EXPECT_EQ(*saved.Overrides, *e.Snapshot.Overrides);
    EXPECT_NE(saved.Members, e.Snapshot.Members);
    EXPECT_EQ(*saved.Members, *e.Snapshot.Members);
    // Groups and memberships are checked only for separate lists here; their contents are compared
    // after the reload.
    EXPECT_NE(saved.Groups, e.Snapshot.Groups);
    EXPECT_NE(saved.GroupMembers, e.Snapshot.GroupMembers);
    ASSERT_EQ(saved.AclRules->size(), 2u);
    // The subject lists are held by pointer too, so copying the rule records alone would still
    // leave them shared between both snapshots.
    EXPECT_NE(saved.AclRules->at(0).MemberIds, e.Snapshot.AclRules->at(0).MemberIds);
    EXPECT_NE(saved.AclRules->at(0).GroupIds, e.Snapshot.AclRules->at(0).GroupIds);
    ExpectSameRules(*saved.AclRules, *e.Snapshot.AclRules);

    const HubProjectSnapshot reloaded = Load(before.ProjectId);
    HubProject expected = saved.Project;
    // The row carries the save time as last access while the returned project keeps the older
    // value. This is the one field to adjust before comparing the two.
    expected.LastAccessedAtUtc = At(60);
    EXPECT_EQ(reloaded.Project, expected);
    EXPECT_EQ(reloaded.Project.ServerCode, before.ServerCode);
    EXPECT_EQ(reloaded.Project.ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);
    const auto nodeKey = [](const HubVirtualNode& n) { return n.NodeId; };
    // A load returns nodes in its own order and not in that of the saved list, so both sides are
    // sorted by id first.
    EXPECT_EQ(Sorted(reloaded.Nodes, nodeKey), Sorted(e.Snapshot.Nodes, nodeKey));
    EXPECT_EQ(*reloaded.Overrides, *e.Snapshot.Overrides);
    // Members load oldest first: Alice was added at At(1), Bob at At(2).
    EXPECT_EQ(*reloaded.Members, (std::vector{e.Alice, e.Bob}));
    EXPECT_EQ(*reloaded.Groups, *e.Snapshot.Groups);
    EXPECT_EQ(*reloaded.GroupMembers, *e.Snapshot.GroupMembers);
    ExpectSameRules(*reloaded.AclRules, *e.Snapshot.AclRules);

    // A second load reads the same content.
    const HubProjectSnapshot again = Load(before.ProjectId);
    EXPECT_EQ(again.Project, reloaded.Project);
    EXPECT_EQ(*again.Nodes, *reloaded.Nodes);
    ExpectSameRules(*again.AclRules, *reloaded.AclRules);
}

// Both snapshots are copies of one load and carry revision 0. The first save raises the row to 1,
// so the second no longer matches and has to be refused as a whole.
TEST_F(HubProjectRepositoryTest, SecondSaveFromTheSameRevisionConflictsAndLeavesTheFirst) {
    const HubProject project = Create("Race");
    const HubProjectSnapshot loaded = Load(project.ProjectId);
    // The copies start with the same list pointers. Each gets a new group list below, which keeps
    // the two edits apart.
    HubProjectSnapshot first = loaded;
    first.Groups = ListOf(std::vector{HubGroup(Id(1), project.ProjectId, "First")});
    HubProjectSnapshot second = loaded;
    second.Groups = ListOf(std::vector{HubGroup(Id(2), project.ProjectId, "Second")});
    // The losing snapshot also brings a node, so a save that wrote some rows before refusing would
    // be noticed in the final load.
    second.Nodes = ListOf(std::vector{HubVirtualNode(Id(3), project.ProjectId, std::nullopt, HubNodeKind::Folder,
                                                     "Folder", std::nullopt, 0, HubUploadPolicy::Disabled,
                                                     std::nullopt, std::nullopt)});

    EXPECT_EQ(Save(first).Project.Revision, 1);
    try {
        Save(second);
        FAIL() << "the second save was accepted";
    } catch (const HubRevisionConflictException& conflict) {
        EXPECT_EQ(conflict.ProjectId(), project.ProjectId);
        // The exception reports the revision the caller worked from, 0, and not the stored 1.
        EXPECT_EQ(conflict.ExpectedRevision(), 0);
    }
    const HubProjectSnapshot stored = Load(project.ProjectId);
    EXPECT_EQ(stored.Project.Revision, 1);
    EXPECT_EQ(*stored.Groups, *first.Groups);
    // Together with the group check this shows that nothing of the second snapshot was written.
    EXPECT_TRUE(stored.Nodes->empty());
}

// Saves and deletes run with foreign keys enforced: a broken reference of one project is that project's own,
// and a membership of a member deleted since the load is a stale snapshot.
TEST_F(HubProjectRepositoryTest, SavesCheckOnlyTheirOwnReferences) {
    const HubProject damaged = Create("Damaged");
    const HubProject healthy = Create("Healthy");
    const HubMember member = AddMember(healthy.ProjectId, "member@example.com");
    // The same group id is used in both projects, so a lookup by group id alone would also find
    // the damaged project's row.
    const Guid group = Guid::NewGuid();
    // Enforcement has to be off on this connection, or SQLite would reject a membership whose
    // member does not exist.
    m_db.Exec("PRAGMA foreign_keys = OFF; INSERT INTO HubGroups (ProjectId, GroupId, Name) VALUES ('" +
              damaged.ProjectId.ToString() + "', '" + group.ToString() + "', 'Gone'); " +
              "INSERT INTO HubGroupMembers (ProjectId, GroupId, MemberId) VALUES ('" + damaged.ProjectId.ToString() +
              "', '" + group.ToString() + "', 'no-such-member');");

    HubProjectSnapshot snapshot = Load(healthy.ProjectId);
    // The loaded lists are extended in place, so the snapshot itself serves as the expected value
    // after the save.
    snapshot.Groups->push_back(HubGroup(group, healthy.ProjectId, "Team"));
    snapshot.GroupMembers->push_back(HubGroupMember(healthy.ProjectId, group, member.MemberId));
    const HubProjectSnapshot saved = Save(snapshot);
    EXPECT_EQ(saved.Project.Revision, 1);
    EXPECT_EQ(*Load(healthy.ProjectId).GroupMembers, *snapshot.GroupMembers);

    // The member goes before the next save: the snapshot that still names it is stale.
    const HubProjectSnapshot stale = Load(healthy.ProjectId);
    ASSERT_TRUE(Run(m_members.DeleteAsync(healthy.ProjectId, "member@example.com")));
    EXPECT_EQ(Count("HubGroupMembers", healthy.ProjectId), "0");  // the delete cascaded
    // Deleting a member does not raise the project's revision. The revision check would therefore
    // let the stale snapshot pass, and the refusal below has to come from the missing member.
    ASSERT_EQ(Load(healthy.ProjectId).Project.Revision, stale.Project.Revision);
    EXPECT_THROW(Save(stale), HubRevisionConflictException);
    // The refused save must not have raised the revision either.
    EXPECT_EQ(Load(healthy.ProjectId).Project.Revision, 1);

    // Deleting a project with nested nodes takes every row of it and leaves the other project alone.
    HubProjectSnapshot tree = Load(healthy.ProjectId);
    // This project has no nodes so far, so "Top" becomes the first element and the next line can
    // take its id as the parent of "Inner". Swapping the two would break that.
    tree.Nodes->push_back(HubVirtualNode(Guid::NewGuid(), healthy.ProjectId, std::nullopt, HubNodeKind::Folder, "Top",
                                         std::nullopt, 0, HubUploadPolicy::Disabled, std::nullopt, std::nullopt));
    tree.Nodes->push_back(HubVirtualNode(Guid::NewGuid(), healthy.ProjectId, tree.Nodes->front().NodeId,
                                         HubNodeKind::Folder, "Inner", std::nullopt, 0, HubUploadPolicy::Disabled,
                                         std::nullopt, std::nullopt));
    Save(tree);
    Run(m_projects.DeleteAsync(healthy.ProjectId));
    // The team group and both nodes were stored just before, so a zero means that the deletion
    // removed rows. HubGroupMembers was already emptied by the cascade above.
    for (const std::string table : {"HubVirtualNodes", "HubGroups", "HubGroupMembers", "HubMembers", "HubProjects"}) {
        EXPECT_EQ(Count(table, healthy.ProjectId), "0") << table;
    }
    // The damaged membership survives, which shows that the deletion neither removed it nor failed
    // because of it.
    EXPECT_EQ(Count("HubGroupMembers", damaged.ProjectId), "1");
}

// The exception type tells how far each call got. A request that passes the checks reaches the
// open and fails with SqliteException, so any other type proves that the refusal came earlier.
TEST_F(HubProjectRepositoryTest, RefusalsThatComeBeforeTheDatabaseIsOpened) {
    // The folder does not exist, so any attempt to open the database fails with SqliteException.
    const HubProjectRepository unreachable(FormatConnectionString((m_files.Path() / "missing" / "x.db").string()));
    HubProjectSnapshot snapshot(HubProject(Id(100), "Project", HubCode::NewServerCode(), HubProjectStatus::Active, 3,
                                           At(0), At(0), At(0)),
                                ListOf(std::vector<HubVirtualNode>{}));
    // Control case: the snapshot is valid and its revision 3 matches the argument, so only opening
    // the database can fail.
    EXPECT_THROW(Run(unreachable.SaveSnapshotAsync(snapshot, 3)), SqliteException);

    // The argument 2 differs from the snapshot's own revision 3, which is a conflict even without
    // a stored row to compare with.
    EXPECT_THROW(Run(unreachable.SaveSnapshotAsync(snapshot, 2)), HubRevisionConflictException);
    HubProjectSnapshot orphan = snapshot;
    // The parent Id(99) is not in the list, so the hierarchy can be refused from the snapshot
    // alone.
    orphan.Nodes = ListOf(std::vector{TestNode(Id(1), Id(99), HubNodeKind::Folder, "Orphan", std::nullopt)});
    EXPECT_THROW(Run(unreachable.SaveSnapshotAsync(orphan, 3)), HubValidationException);
    HubProjectSnapshot last = snapshot;
    // The next revision would be 2147483648, one more than a 32-bit signed integer can hold.
    last.Project.Revision = std::numeric_limits<std::int32_t>::max();
    EXPECT_THROW(Run(unreachable.SaveSnapshotAsync(last, last.Project.Revision)), OverflowException);
    CancellationSource cancelled;
    // The token is cancelled before the call starts, so the same request that reached the open
    // above must now stop before it.
    cancelled.Cancel();
    EXPECT_THROW(Run(unreachable.SaveSnapshotAsync(snapshot, 3, std::nullopt, cancelled.Token())),
                 OperationCanceledException);
}

TEST_F(HubProjectRepositoryTest, NodesAreWrittenParentsFirstWhateverTheirListOrder) {
    const HubProject project = Create("Tree");
    HubProjectSnapshot snapshot = Load(project.ProjectId);
    // A missing parent makes the node a root. All nodes share sort order 0, so only the parent
    // links tell them apart in rank.
    auto node = [&](int id, std::optional<int> parent, const char* name) {
        return HubVirtualNode(Id(id), project.ProjectId, parent ? std::optional(Id(*parent)) : std::nullopt,
                              HubNodeKind::Folder, name, std::nullopt, 0, HubUploadPolicy::Disabled, std::nullopt,
                              std::nullopt);
    };
    // The list runs from the deepest node upwards: 3 lies under 2, and 2 under 1. Inserting in
    // list order would name parents that have no row yet.
    snapshot.Nodes = ListOf(std::vector{node(3, 2, "Grandchild"), node(2, 1, "Child"), node(1, std::nullopt, "Top")});
    Save(snapshot);
    const HubProjectSnapshot stored = Load(project.ProjectId);
    const auto key = [](const HubVirtualNode& n) { return n.NodeId; };
    // Sorting both sides by id leaves the loaded order out of this test, which is only about every
    // node and parent link surviving.
    EXPECT_EQ(Sorted(stored.Nodes, key), Sorted(snapshot.Nodes, key));
}

// Roots first, then siblings by parent id text, sort order and name with only ASCII letters folded.
TEST_F(HubProjectRepositoryTest, LoadedNodesComeInParentSortOrderAndNameOrder) {
    const HubProject project = Create("Order");
    HubProjectSnapshot snapshot = Load(project.ProjectId);
    auto node = [&](int id, std::optional<int> parent, const char* name, std::int64_t order) {
        return HubVirtualNode(Id(id), project.ProjectId, parent ? std::optional(Id(*parent)) : std::nullopt,
                              HubNodeKind::Folder, name, std::nullopt, order, HubUploadPolicy::Disabled,
                              std::nullopt, std::nullopt);
    };
    // The nodes are listed almost in reverse of the expected result, so keeping the insertion
    // order cannot pass.
    snapshot.Nodes = ListOf(std::vector{
        node(9, 2, "late", 0), node(8, 1, "\u00C9t\u00E9", 0), node(7, 1, "B", 0), node(6, 1, "a2", 0),
        node(5, 1, "A", 0), node(4, 1, "first", 1), node(2, std::nullopt, "Second", 1),
        node(1, std::nullopt, "Top", 0)});
    Save(snapshot);
    const HubProjectSnapshot loaded = Load(project.ProjectId);
    std::vector<Guid> ids;
    for (const HubVirtualNode& n : *loaded.Nodes) ids.push_back(n.NodeId);
    // Roots 1 and 2 come by sort order. Under 1, the nodes with order 0 follow by name: "A" (5),
    // "a2" (6), "B" (7), then the accented name (8), which sorts after the ASCII letters. Node 4
    // has order 1 and comes after them despite its name, and 9 belongs to the later parent 2. A
    // plain byte comparison would put "B" before "a2".
    EXPECT_EQ(ids, (std::vector{Id(1), Id(2), Id(5), Id(6), Id(7), Id(8), Id(4), Id(9)}));
}

// Parent ids that differ in their first, eighth, ninth and last bytes: siblings follow the full text order of
// the parent id, not the order of either half alone.
TEST_F(HubProjectRepositoryTest, LoadedNodesFollowTheWholeParentIdText) {
    const HubProject project = Create("Parents");
    HubProjectSnapshot snapshot = Load(project.ProjectId);
    // In text order these four ids rise from first to fourth. They differ in the last, ninth,
    // eighth and first byte in turn, so a comparison that reads the halves in the wrong order or
    // skips one of them misplaces a child.
    const Guid first = Guid::Parse("00000000-0000-0000-0000-0000000000ff");
    const Guid second = Guid::Parse("00000000-0000-0000-ff00-000000000000");
    const Guid third = Guid::Parse("00000000-0000-0001-0000-000000000000");
    const Guid fourth = Guid::Parse("01000000-0000-0000-0000-000000000000");
    auto node = [&](Guid id, std::optional<Guid> parent, std::int64_t order) {
        return HubVirtualNode(id, project.ProjectId, parent, HubNodeKind::Folder, "n" + id.ToStringN(),
                              std::nullopt, order, HubUploadPolicy::Disabled, std::nullopt, std::nullopt);
    };
    // The roots' sort orders run against their id text: fourth has 0 and first has 3. The children
    // therefore cannot get their expected order by following the order of their parents in the
    // result.
    snapshot.Nodes = ListOf(std::vector{node(Id(4), fourth, 0), node(fourth, std::nullopt, 0), node(Id(1), first, 0),
                                        node(Id(3), third, 0), node(third, std::nullopt, 1), node(Id(2), second, 0),
                                        node(second, std::nullopt, 2), node(first, std::nullopt, 3)});
    Save(snapshot);
    const HubProjectSnapshot loaded = Load(project.ProjectId);
    std::vector<Guid> ids;
    for (const HubVirtualNode& n : *loaded.Nodes) ids.push_back(n.NodeId);
    // The roots follow their sort order, 0 to 3. Their children then follow the parent id text, so
    // Id(1) under first leads and Id(4) under fourth comes last.
    EXPECT_EQ(ids, (std::vector{fourth, third, second, first, Id(1), Id(2), Id(3), Id(4)}));
}

TEST_F(HubProjectRepositoryTest, EmptySnapshotClearsTheDocumentButKeepsTheMembers) {
    Edited e = EditedProject();
    const HubProjectSnapshot saved = Save(e.Snapshot);
    const Guid pid = saved.Project.ProjectId;
    HubProjectSnapshot empty(saved.Project, ListOf(std::vector<HubVirtualNode>{}));
    // Members are carried over from the saved snapshot, so the lists being emptied are those of
    // the document alone.
    empty.Members = saved.Members;
    empty.Project.ReceiveStoragePolicy = ReceiveStoragePolicy::Legacy;
    const HubProjectSnapshot cleared = Save(empty, At(90));
    // The filling save gave revision 1 and the emptying save counts like any other.
    EXPECT_EQ(cleared.Project.Revision, 2);
    // A save turns Legacy into Rename, and the column holds 0 for it. The query needs no filter
    // because this is the only project in the database.
    EXPECT_EQ(cleared.Project.ReceiveStoragePolicy, ReceiveStoragePolicy::Rename);
    EXPECT_EQ(m_db.Scalar("SELECT ReceiveStoragePolicy FROM HubProjects;"), "0");
    for (const char* table : {"HubVirtualNodes", "HubMountOverrides", "HubGroups", "HubGroupMembers", "HubAclRules",
                              "HubAclUserSubjects", "HubAclGroupSubjects"}) {
        EXPECT_EQ(Count(table, pid), "0") << table;
    }
    // Alice and Bob are still stored although the group and the rules that named them are gone.
    EXPECT_EQ(Count("HubMembers", pid), "2");
}

TEST_F(HubProjectRepositoryTest, SettingChangesRaiseTheRevisionAndStoreTheReceivePolicy) {
    const HubProject created = Create("Settings");
    const Guid pid = created.ProjectId;
    // Passing no values still counts as a change: the revision rises from 0 to 1 and both times
    // are stamped, while status and webhook keep their values.
    const HubProject plain = Run(m_projects.SetSettingsAsync(pid, std::nullopt, std::nullopt, 0, At(10)));
    EXPECT_EQ(plain.Revision, 1);
    EXPECT_EQ(plain.UpdatedAtUtc, At(10));
    // Unlike a snapshot save, a settings change returns the new last access time.
    EXPECT_EQ(plain.LastAccessedAtUtc, At(10));
    EXPECT_EQ(plain.Status, HubProjectStatus::Active);
    EXPECT_TRUE(plain.WebhookEnabled);

    // Each call has to pass the revision the previous one produced: 1 here, 2 for the webhook, and
    // 3 at the start of the loop.
    EXPECT_EQ(Run(m_projects.SetStatusAsync(pid, HubProjectStatus::Inactive, 1)).Status, HubProjectStatus::Inactive);
    EXPECT_FALSE(Run(m_projects.SetWebhookEnabledAsync(pid, false, 2)).WebhookEnabled);
    struct Case {
        std::optional<ReceiveStoragePolicy> Given;
        const char* Stored;
    };
    std::int32_t revision = 3;
    // Covers a policy stored under its own number, Legacy stored as 0, and no policy, which clears
    // the column to NULL. The revision goes from 3 to 6 over the three rounds.
    for (const Case c : {Case{ReceiveStoragePolicy::RejectItems, "4"}, Case{ReceiveStoragePolicy::Legacy, "0"},
                         Case{std::nullopt, "<null>"}}) {
        const HubProject changed = Run(m_projects.SetReceiveStoragePolicyAsync(pid, c.Given, revision));
        // The increment also prepares the expected revision for the next round.
        EXPECT_EQ(changed.Revision, ++revision);
        EXPECT_EQ(m_db.Scalar("SELECT ReceiveStoragePolicy FROM HubProjects;"), c.Stored);
    }
    // The status set earlier has to survive the later webhook and policy changes.
    EXPECT_EQ(Run(m_projects.GetProjectAsync(pid))->Status, HubProjectStatus::Inactive);

    // The current revision is passed, so the invalid status is the only possible reason for the
    // refusal.
    EXPECT_THROW(Run(m_projects.SetStatusAsync(pid, static_cast<HubProjectStatus>(0), revision)),
                 HubValidationException);
    EXPECT_THROW(Run(m_projects.SetWebhookEnabledAsync(pid, true, revision - 1)), HubRevisionConflictException);
    // A project without a row is reported as a conflict and not ignored.
    EXPECT_THROW(Run(m_projects.SetWebhookEnabledAsync(Id(7), true, 0)), HubRevisionConflictException);
    EXPECT_EQ(Run(m_projects.GetProjectAsync(pid))->Revision, revision);
}

TEST_F(HubProjectRepositoryTest, TheLargestRevisionCanNoLongerBeRaised) {
    const HubProject created = Create("Old");
    const auto max = std::numeric_limits<std::int32_t>::max();
    // The limit, 2147483647, is written straight into the row, as it cannot practically be reached
    // by saving.
    m_db.Exec("UPDATE HubProjects SET Revision = " + std::to_string(max) + ";");
    const HubProjectSnapshot loaded = Load(created.ProjectId);
    EXPECT_THROW(Save(loaded), OverflowException);
    EXPECT_THROW(Run(m_projects.SetStatusAsync(created.ProjectId, HubProjectStatus::Inactive, max, At(5))),
                 OverflowException);
    const HubProject stored = *Run(m_projects.GetProjectAsync(created.ProjectId));
    // Comparing the whole project shows that neither refused call left a partial change such as a
    // new status or time.
    EXPECT_EQ(stored, loaded.Project);
    EXPECT_EQ(stored.Revision, max);
    // At(0) is the creation time; the refused status change would have stamped At(5).
    EXPECT_EQ(stored.UpdatedAtUtc, At(0));
}

// Each case expects the exact message, so both the rule that refuses and its place in the sequence
// are checked.
TEST_F(HubProjectRepositoryTest, CreationChecksItsArgumentsInOrder) {
    struct Case {
        std::string Name;
        HubProjectStatus Status;
        std::string Code;
        const char* Error;
    };
    const std::string code = HubCode::NewServerCode();
    // The first case breaks two rules, an invalid status and an empty name, and expects the status
    // message, so the status is checked first. The third has 201 characters between its spaces,
    // one over the limit. The last is a valid code with its first character removed.
    const Case cases[] = {
        {"", static_cast<HubProjectStatus>(0), code, "A valid project status is required."},
        {" \t", HubProjectStatus::Active, code, "A project name is required."},
        {" " + std::string(201, 'n') + " ", HubProjectStatus::Active, code,
         "Project names cannot exceed 200 characters."},
        {"Name", HubProjectStatus::Inactive, code.substr(1), "A valid 256-bit Hub server code is required."},
    };
    for (const auto& c : cases) {
        try {
            Run(m_projects.CreateAsync(c.Name, c.Status, c.Code));
            // This failure does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.Error;
        } catch (const HubValidationException& refused) {
            EXPECT_STREQ(refused.what(), c.Error);
        }
    }
    // No refused creation may leave a row behind.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubProjects;"), "0");
    // The boundary that is accepted: 200 characters count as within the limit because the outer
    // spaces are trimmed first. The code is trimmed as well and converted to upper case.
    const HubProject longest =
        Run(m_projects.CreateAsync(" " + std::string(200, 'n') + " ", HubProjectStatus::Inactive,
                                   "  " + std::string(64, 'a') + " ", At(3), false));
    EXPECT_EQ(longest.Name, std::string(200, 'n'));
    EXPECT_EQ(longest.ServerCode, std::string(64, 'A'));
    EXPECT_EQ(longest.Revision, 0);
    EXPECT_FALSE(longest.WebhookEnabled);
    EXPECT_EQ(*Run(m_projects.GetProjectAsync(longest.ProjectId)), longest);
}

TEST_F(HubProjectRepositoryTest, DeletionRemovesTheProjectAndOnlyItsOwnerSessions) {
    Edited e = EditedProject("Doomed");
    // Saving the edited project puts rows into all the document tables counted below, so their
    // zeros result from the deletion.
    const Guid pid = Save(e.Snapshot).Project.ProjectId;
    const HubProject other = Create("Other");
    // Only t1 is an owner session of the deleted project. t2 has the same project but the client
    // side, t3 belongs to another project, and t4 names a project that was never created.
    SeedSession("t1", "Owner", pid.ToString());
    SeedSession("t2", "Client", pid.ToString());
    SeedSession("t3", "Owner", other.ProjectId.ToString());
    SeedSession("t4", "Owner", Id(55).ToString());

    Run(m_projects.DeleteAsync(pid));
    for (const char* table : {"HubProjects", "HubVirtualNodes", "HubMountOverrides", "HubMembers", "HubGroups",
                              "HubGroupMembers", "HubAclRules", "HubAclUserSubjects", "HubAclGroupSubjects"}) {
        EXPECT_EQ(Count(table, pid), "0") << table;
    }
    EXPECT_EQ(m_db.Column("SELECT TransferId FROM HubTransferSessions ORDER BY TransferId;"),
              (std::vector<std::string>{"t2", "t3", "t4"}));
    EXPECT_TRUE(Run(m_projects.GetProjectAsync(other.ProjectId)).has_value());
    // A project that does not exist: no error, and its owner rows still go.
    Run(m_projects.DeleteAsync(Id(55)));
    // t4 is gone now, while the client session t2 stays although its project no longer exists.
    EXPECT_EQ(m_db.Column("SELECT TransferId FROM HubTransferSessions ORDER BY TransferId;"),
              (std::vector<std::string>{"t2", "t3"}));
    // Touching a missing project is not an error either.
    Run(m_projects.TouchAsync(Id(55)));
}

TEST_F(HubProjectRepositoryTest, TouchStampsOnlyTheLastAccess) {
    const HubProject created = Create("Touched");
    // This is At(30) expressed at UTC+2: the ticks are moved forward by 120 minutes and the offset
    // says 120. The instant is 14:30+02:00, which has to be stored as 12:30 with a zero offset.
    Run(m_projects.TouchAsync(created.ProjectId, DateTimeOffset{At(30).Ticks + 120 * 60 * kTicksPerSecond, 120}));
    // Only the last access differs from the created project, so the comparison also fails if a
    // touch changes the revision or the update time.
    HubProject expected = created;
    expected.LastAccessedAtUtc = At(30);
    EXPECT_EQ(*Run(m_projects.GetProjectAsync(created.ProjectId)), expected);
    EXPECT_EQ(m_db.Scalar("SELECT LastAccessedAtUtc FROM HubProjects;"), "2025-03-09T12:30:00.0000000+00:00");
}

TEST_F(HubProjectRepositoryTest, ListingOrdersByLastUseThenByNameIgnoringCase) {
    // Times are given in minutes, so Monday is created two days before At(0) and Tuesday one day
    // before.
    const Guid monday = Create("Monday", At(-2 * 1440)).ProjectId;
    const Guid tuesday = Create("Tuesday", At(-1440)).ProjectId;
    // Without a last access time the project has to be ranked by another of its times. A bare NULL
    // would sort last in descending order, behind Monday.
    m_db.Exec("UPDATE HubProjects SET LastAccessedAtUtc = NULL WHERE ProjectId = '" + tuesday.ToString() + "';");
    const Guid beta = Create("Beta", At(0)).ProjectId;
    const Guid alpha = Create("alpha", At(0)).ProjectId;
    std::vector<Guid> order;
    for (const auto& p : Run(m_projects.ListProjectsAsync())) order.push_back(p.ProjectId);
    // Beta and alpha share the same time, so the name decides. Comparing bytes would put the
    // upper-case "B" first.
    EXPECT_EQ(order, (std::vector{alpha, beta, tuesday, monday}));
}

TEST_F(HubProjectRepositoryTest, LoadsTablesInTheirOrdersAndAttachesSubjectsByRule) {
    const HubProject project = Create("Orders");
    const Guid pid = project.ProjectId;
    // The insertion order b, a, c and the id order a, b, c both differ from the expected c, a, b.
    // c is one minute older, and the tie between a and b is settled by address.
    const HubMember b = AddMember(pid, "b@example.com", At(0), Id(20));
    const HubMember a = AddMember(pid, "a@example.com", At(0), Id(10));
    const HubMember c = AddMember(pid, "c@example.com", At(-1), Id(30));
    HubProjectSnapshot snapshot = Load(pid);
    EXPECT_EQ(*snapshot.Members, (std::vector{c, a, b}));  // oldest first, then by e-mail

    // Groups are given as "beta" then "Alpha" and have to load by name, with case ignored.
    snapshot.Groups = ListOf(std::vector{HubGroup(Id(41), pid, "beta"), HubGroup(Id(40), pid, "Alpha")});
    // The Download rule comes first and lists its members in reverse id order, so the rules and
    // the subjects both have to be reordered on loading.
    snapshot.AclRules = ListOf(std::vector{
        Rule(Id(61), pid, HubAclTargetKind::ProjectRoot, std::nullopt, HubPermission::Download,
             HubAclAudience::Selected, {b.MemberId, a.MemberId}, {Id(41)}),
        Rule(Id(60), pid, HubAclTargetKind::ProjectRoot, std::nullopt, HubPermission::Browse,
             HubAclAudience::Selected),
    });
    Save(snapshot);
    const HubProjectSnapshot loaded = Load(pid);
    ASSERT_EQ(loaded.Groups->size(), 2u);
    EXPECT_EQ(loaded.Groups->at(0).Name, "Alpha");
    ASSERT_EQ(loaded.AclRules->size(), 2u);
    const HubAclRule& browse = loaded.AclRules->at(0);  // permission order
    EXPECT_EQ(browse.RuleId, Id(60));
    // A rule without subject rows gets empty lists and not null pointers, so callers can
    // dereference them.
    EXPECT_TRUE(browse.MemberIds->empty());
    EXPECT_TRUE(browse.GroupIds->empty());
    const HubAclRule& download = loaded.AclRules->at(1);
    EXPECT_EQ(*download.MemberIds, (std::vector{a.MemberId, b.MemberId}));  // text order of the ids
    EXPECT_EQ(*download.GroupIds, (std::vector{Id(41)}));
}

// Overrides by mount id and path, rules by kind, node id, mount id, path and permission; paths compare by their
// bytes ("B" before "a"), ids by their text.
TEST_F(HubProjectRepositoryTest, LoadedOverridesAndRulesComeInTheirKeyOrder) {
    const HubProject project = Create("Keys");
    const Guid pid = project.ProjectId;
    HubProjectSnapshot snapshot = Load(pid);
    // The id doubles as the sort order. Both folders have a linked path, so the overrides and
    // live-path rules below can use them as mounts.
    const auto linked = [&](int id, const char* name) {
        return HubVirtualNode(Id(id), pid, std::nullopt, HubNodeKind::Folder, name,
                              (m_files.Path() / name).string(), id, HubUploadPolicy::Disabled, std::nullopt,
                              std::nullopt);
    };
    snapshot.Nodes = ListOf(std::vector{linked(2, "Second"), linked(1, "First")});
    const auto item = [&](int mount, const char* path) {
        return HubMountOverride(pid, Id(mount), path, std::nullopt, HubUploadPolicy::Disabled);
    };
    snapshot.Overrides = ListOf(std::vector{item(2, "a/x"), item(1, "a"), item(1, "B"), item(1, "a/b")});
    // Node and mount are optional because each target kind fills different fields: a stored node
    // uses the node id, a live path the mount id and path, and the project root none of them.
    const auto rule = [&](int id, HubAclTargetKind kind, std::optional<int> node, std::optional<int> mount,
                          std::optional<std::string> path, HubPermission permission) {
        return HubAclRule(Id(id), pid, kind, node ? std::optional(Id(*node)) : std::nullopt,
                          mount ? std::optional(Id(*mount)) : std::nullopt, std::move(path), permission,
                          HubAclScope::Recursive, HubAclAudience::Everyone);
    };
    const auto live = HubAclTargetKind::LivePath;
    const auto stored = HubAclTargetKind::StoredNode;
    snapshot.AclRules = ListOf(std::vector{
        rule(71, live, std::nullopt, 1, "a", HubPermission::Browse),
        rule(72, stored, 2, std::nullopt, std::nullopt, HubPermission::Download),
        rule(73, stored, 1, std::nullopt, std::nullopt, HubPermission::Download),
        rule(74, stored, 1, std::nullopt, std::nullopt, HubPermission::Browse),
        rule(75, HubAclTargetKind::ProjectRoot, std::nullopt, std::nullopt, std::nullopt, HubPermission::Browse),
        rule(76, live, std::nullopt, 1, "B", HubPermission::Download),
        rule(77, live, std::nullopt, 2, "B", HubPermission::Browse),
        rule(78, live, std::nullopt, 1, "B", HubPermission::Browse),
    });
    Save(snapshot);

    const HubProjectSnapshot loaded = Load(pid);
    std::vector<std::pair<Guid, std::string>> overrides;
    for (const HubMountOverride& o : *loaded.Overrides) overrides.emplace_back(o.MountNodeId, *o.RelativePath);
    // Mount 1 comes before mount 2. Within it the upper-case "B" precedes "a", and "a" precedes
    // "a/b", which it is a prefix of.
    EXPECT_EQ(overrides, (std::vector<std::pair<Guid, std::string>>{
                             {Id(1), "B"}, {Id(1), "a"}, {Id(1), "a/b"}, {Id(2), "a/x"}}));
    std::vector<Guid> rules;
    for (const HubAclRule& r : *loaded.AclRules) rules.push_back(r.RuleId);
    // The project root rule 75 leads. Stored nodes follow: node 1 with Browse (74) before Download
    // (73), then node 2 (72). Live paths come last: mount 1 with "B" as Browse (78) and Download
    // (76), then "a" (71), and finally mount 2 (77).
    EXPECT_EQ(rules, (std::vector{Id(75), Id(74), Id(73), Id(72), Id(78), Id(76), Id(71), Id(77)}));
}

// Feeds MapProject a row made of literals, so values can be tried without a HubProjects table. The
// selected columns have to stand in the order the mapping reads them.
TEST(HubProjectMappingTest, MapProjectTakesEnumsAsStoredAndNormalisesThePolicy) {
    storetest::TempDatabase db;
    SqliteConnection connection(db.ConnectionString());
    struct Case {
        const char* Status;
        const char* AccessMode;
        const char* Policy;
        // Status and access mode are compared as integers so that numbers such as the 7 and 3 of
        // the third case can be seen to pass through unchanged.
        std::int32_t ExpectedStatus;
        std::int32_t ExpectedAccessMode;
        std::optional<ReceiveStoragePolicy> ExpectedPolicy;
    };
    // The policy is treated differently from the other two numbers: 2 and 4 keep their meaning,
    // the unrecognised 5 and -1 become Rename, and NULL stays empty.
    const Case cases[] = {
        {"1", "0", "NULL", 1, 0, std::nullopt},
        {"2", "1", "4", 2, 1, ReceiveStoragePolicy::RejectItems},
        {"7", "3", "5", 7, 3, ReceiveStoragePolicy::Rename},
        {"1", "0", "-1", 1, 0, ReceiveStoragePolicy::Rename},
        {"1", "0", "2", 1, 0, ReceiveStoragePolicy::Overwrite},
    };
    for (const auto& c : cases) {
        SqliteStatement select(
            connection, std::string("SELECT '0123456789abcdef0123456789ABCDEF', 'Name', 'CODE', ") + c.Status +
                            ", 9, '2025-03-09T12:00:00.0000000+00:00', '2025-03-09T14:00:00.0000000+02:00', NULL, 0, " +
                            c.AccessMode + ", " + c.Policy + ";");
        select.Bind(nullptr);
        ASSERT_TRUE(select.Step());
        const HubProject p = HubProjectRepository::MapProject(select.Row());
        // The identifier is accepted without hyphens and in mixed case.
        EXPECT_EQ(p.ProjectId, Guid::Parse("01234567-89ab-cdef-0123-456789abcdef"));
        EXPECT_EQ(static_cast<std::int32_t>(p.Status), c.ExpectedStatus) << c.Status;
        EXPECT_EQ(static_cast<std::int32_t>(p.AccessMode), c.ExpectedAccessMode) << c.AccessMode;
        EXPECT_EQ(p.ReceiveStoragePolicy, c.ExpectedPolicy) << c.Policy;
        EXPECT_EQ(p.Revision, 9);
        // 12:00 at offset zero and 14:00 at +02:00 are the same instant and compare equal; the
        // next line shows that the offset read from the text is kept all the same.
        EXPECT_EQ(p.UpdatedAtUtc, p.CreatedAtUtc);
        EXPECT_EQ(p.UpdatedAtUtc.OffsetMinutes, 120);
        EXPECT_FALSE(p.LastAccessedAtUtc.has_value());
        EXPECT_FALSE(p.WebhookEnabled);
    }
}

// One bad row has to make the entire load throw instead of being skipped. Data that cannot be read
// raises InvalidDataException, while a readable rule that breaks the model's rules raises
// HubValidationException.
TEST_F(HubProjectRepositoryTest, InvalidStoredDataFailsTheWholeLoad) {
    struct Case {
        const char* Name;
        std::string Sql;
        bool Validation;  // HubValidationException, else a read failure
    };
    const HubProject project = Create("Broken");
    const std::string pid = project.ProjectId.ToString();
    // The rows are inserted by SQL so that malformed values reach the tables. The three member
    // cases hold an unparsable id, a time without "T" and offset, and a NULL id.
    const Case cases[] = {
        {"member id that is no identifier",
         "INSERT INTO HubMembers VALUES ('" + pid + "', 'x@y', 'x@y', '2025-03-09T12:00:00.0000000+00:00', 'xyz');",
         false},
        {"member time in another form",
         "INSERT INTO HubMembers VALUES ('" + pid + "', 'x@y', 'x@y', '2025-03-09 12:00:00', '" +
             Id(5).ToString() + "');",
         false},
        {"member without an id",
         "INSERT INTO HubMembers VALUES ('" + pid + "', 'x@y', 'x@y', '2025-03-09T12:00:00.0000000+00:00', NULL);",
         false},
        {"exception list without subjects",
         "INSERT INTO HubAclRules VALUES ('" + pid + "', '" + Id(6).ToString() + "', 0, NULL, NULL, NULL, 0, 1, 2);",
         true},
    };
    for (const auto& c : cases) {
        m_db.Exec(c.Sql);
        if (c.Validation) {
            EXPECT_THROW(Load(project.ProjectId), HubValidationException) << c.Name;
        } else {
            EXPECT_THROW(Load(project.ProjectId), InvalidDataException) << c.Name;
        }
        // Clearing both tables keeps each case down to a single bad row and leaves the project
        // loadable for the check after the loop.
        m_db.Exec("DELETE FROM HubMembers; DELETE FROM HubAclRules;");
    }
    EXPECT_NO_THROW(Load(project.ProjectId));
    // A missing project is an empty result, in contrast to a damaged one, which throws.
    EXPECT_FALSE(Run(m_projects.LoadSnapshotAsync(Id(404))).has_value());
    EXPECT_FALSE(Run(m_projects.GetProjectAsync(Id(404))).has_value());
}

TEST(HubServerCodePassTest, GivesAMissingCodeOnceAndKeepsIt) {
    // This test needs a database of its own, because the fixture's HubProjects table would not
    // accept a NULL server code.
    storetest::TempDatabase db;
    // A table like HubProjects but without NOT NULL on ServerCode, as a database the migrations did not build.
    db.Exec("CREATE TABLE HubProjects (ProjectId TEXT NOT NULL PRIMARY KEY, Name TEXT NOT NULL, ServerCode TEXT UNIQUE, "
            "Status INTEGER NOT NULL, DefaultUploadFolderId TEXT, Revision INTEGER NOT NULL, CreatedAtUtc TEXT NOT "
            "NULL, UpdatedAtUtc TEXT NOT NULL, LastAccessedAtUtc TEXT, WebhookEnabled INTEGER NOT NULL DEFAULT 1, "
            "AccessMode INTEGER NOT NULL DEFAULT 0, ReceiveStoragePolicy INTEGER);"
            "INSERT INTO HubProjects (ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc, UpdatedAtUtc) VALUES "
            "('00000000-0000-0000-0000-000000000001', 'Old', NULL, 1, 0, '2025-03-09T12:00:00.0000000+00:00', "
            "'2025-03-09T12:00:00.0000000+00:00'),"
            "('00000000-0000-0000-0000-000000000002', 'Kept', '', 1, 0, '2025-03-09T12:00:00.0000000+00:00', "
            "'2025-03-09T12:00:00.0000000+00:00');");
    storetest::Worker worker;
    const HubProjectRepository repository(db.ConnectionString());
    // Reading the project is enough to give it a code: the row starts with NULL and no explicit
    // update is made.
    const auto first = worker.Run(repository.GetProjectAsync(Id(1)));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->ServerCode.has_value());
    EXPECT_TRUE(HubCode::IsValidServerCode(*first->ServerCode));
    // Normalising the generated code changes nothing, so it is already in the form used for
    // comparison.
    EXPECT_EQ(*first->ServerCode, HubCode::NormalizeServerCode(*first->ServerCode));
    const auto listed = worker.Run(repository.ListProjectsAsync());
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& p : listed) {
        // The listing is a second, separate read and has to return the same code for the first
        // project. A code made up for each read without being stored would differ. The second
        // row's code is not NULL and is returned as it is.
        EXPECT_EQ(p.ServerCode, p.ProjectId == Id(1) ? *first->ServerCode : std::string()) << p.Name.value_or("");
    }
}

TEST_F(HubProjectRepositoryTest, LegacyIdsAreHyphenatedAtStartUpAndCanBeSavedAgain) {
    const HubProject project = Create("Legacy");
    const std::string pid = project.ProjectId.ToString();
    const HubProject other = Create("Other");
    // Identifiers of 32 digits without hyphens, one of them in mixed case, as the older rows hold
    // them.
    const std::string memberN = "0123456789ABCDEF0123456789abcdef";
    const std::string ruleN = "fedcba9876543210fedcba9876543210";
    // The row with the unreadable id goes into the other project, because it would make every load
    // of this one fail.
    m_db.Exec("INSERT INTO HubMembers VALUES ('" + pid + "', 'Old@Example.com', 'old@example.com', "
              "'2024-01-01T00:00:00.0000000+00:00', '" + memberN + "');"
              "INSERT INTO HubAclRules VALUES ('" + pid + "', '" + ruleN + "', 0, NULL, NULL, NULL, 0, 0, 0);"
              "INSERT INTO HubMembers VALUES ('" + other.ProjectId.ToString() +
              "', 'odd@example.com', 'odd@example.com', '2024-01-01T00:00:00.0000000+00:00', 'not-an-id');");
    // The legacy forms read as the same identifiers before the fix-up too.
    const HubProjectSnapshot before = Load(project.ProjectId);
    ASSERT_EQ(before.Members->size(), 1u);
    EXPECT_EQ(before.Members->at(0).MemberId, Guid::Parse(memberN));

    // Running the migration again stands for the next start of the program, now with the older
    // rows present.
    DatabaseManager::Migrate(m_db.ConnectionString());
    // The member id is rewritten with hyphens and in lower case, so the text changes while the
    // identifier stays the same.
    EXPECT_EQ(m_db.Scalar("SELECT MemberId FROM HubMembers WHERE ProjectId = '" + pid + "';"),
              "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(m_db.Scalar("SELECT RuleId FROM HubAclRules;"), "fedcba98-7654-3210-fedc-ba9876543210");
    // Text that cannot be read as an identifier is left exactly as it was.
    EXPECT_EQ(m_db.Scalar("SELECT MemberId FROM HubMembers WHERE ProjectId = '" + other.ProjectId.ToString() + "';"),
              "not-an-id");

    HubProjectSnapshot snapshot = Load(project.ProjectId);
    EXPECT_EQ(*snapshot.Members, *before.Members);
    snapshot.Groups = ListOf(std::vector{HubGroup(Id(8), project.ProjectId, "Old friends")});
    // The membership names the member whose id was rewritten, so this save shows that the new text
    // still works as a reference.
    snapshot.GroupMembers = ListOf(std::vector{HubGroupMember(project.ProjectId, Id(8), Guid::Parse(memberN))});
    EXPECT_EQ(Save(snapshot).Project.Revision, 1);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubGroupMembers;"), "1");
    ExpectSameRules(*Load(project.ProjectId).AclRules, *before.AclRules);

    // Joins the ids of all three tables into one sorted string, so a single comparison detects a
    // change to any of them.
    const std::string dump = "SELECT group_concat(MemberId) FROM (SELECT MemberId FROM HubMembers UNION ALL "
                             "SELECT MemberId FROM HubGroupMembers UNION ALL SELECT RuleId FROM HubAclRules "
                             "ORDER BY 1);";
    const std::string once = m_db.Scalar(dump);
    // Another run must find nothing left to rewrite.
    DatabaseManager::Migrate(m_db.ConnectionString());
    EXPECT_EQ(m_db.Scalar(dump), once);
}

// Commits a save while a load is under way. The load has to return revision 1 throughout, never
// the old project combined with the new groups or rules.
TEST_F(HubProjectRepositoryTest, ALoadSeesOneCommittedStateWhileASaveCommitsBetweenItsReads) {
    Edited e = EditedProject("Consistent");
    const HubProjectSnapshot saved = Save(e.Snapshot);
    const Guid pid = saved.Project.ProjectId;
    // Every list changed below is replaced and not edited in place, so saved keeps its contents
    // and can serve as the expected state.
    HubProjectSnapshot change = saved;
    change.Project.Name = "Changed";
    change.Groups = ListOf(std::vector{HubGroup(Id(9), pid, "Newcomers")});
    change.GroupMembers = ListOf(std::vector<HubGroupMember>{});
    change.AclRules = ListOf(std::vector<HubAclRule>{});
    change.Nodes = ListOf(std::vector<HubVirtualNode>{});
    change.Overrides = ListOf(std::vector<HubMountOverride>{});

    // The save gets a worker of its own because the hook fires while the fixture's Run is still
    // busy with the load.
    storetest::Worker writer;
    // The hook is set on a separate repository, so the loads made through the fixture run without
    // it.
    HubProjectRepository loader(m_db.ConnectionString());
    std::atomic<bool> savedBetween{false};
    loader.SetLoadStepHook([&](std::string_view table) {
        // The exchange sets the flag and lets the save run once only; a second attempt would
        // conflict, as the revision has moved on by then. Other tables return before the flag is
        // touched.
        if (table != "HubVirtualNodes" || savedBetween.exchange(true)) return;
        writer.Run(m_projects.SaveSnapshotAsync(change, change.Project.Revision, At(120)));
    });
    const HubProjectSnapshot during = *Run(loader.LoadSnapshotAsync(pid));
    // Without this check the test would also pass if the hook never fired and nothing happened
    // between the reads.
    ASSERT_TRUE(savedBetween.load());
    HubProject stored = saved.Project;
    // The returned snapshot still has the older last access, whereas the row that the load reads
    // has the save time.
    stored.LastAccessedAtUtc = At(60);
    EXPECT_EQ(during.Project, stored);
    EXPECT_EQ(*during.Groups, *saved.Groups);
    EXPECT_EQ(*during.GroupMembers, *saved.GroupMembers);
    EXPECT_EQ(*during.Overrides, *saved.Overrides);
    ExpectSameRules(*during.AclRules, *saved.AclRules);

    const HubProjectSnapshot after = Load(pid);
    // A load started after the commit sees the other state in full, so the save during the load
    // did succeed.
    EXPECT_EQ(after.Project.Revision, 2);
    EXPECT_EQ(*after.Groups, *change.Groups);
    EXPECT_TRUE(after.AclRules->empty());
}

TEST_F(HubProjectRepositoryTest, ACancelledLoadEndsWithoutAResult) {
    // The project is saved with content first, so the load has tables to go through before and
    // after the point of cancellation.
    const Guid pid = Save(EditedProject("Cancelled").Snapshot).Project.ProjectId;
    CancellationSource source;
    HubProjectRepository loader(m_db.ConnectionString());
    loader.SetLoadStepHook([&](std::string_view table) {
        // Cancels only when the load reaches the members, so the token is still valid at the start
        // and has to be checked again along the way.
        if (table == "HubMembers") source.Cancel();
    });
    EXPECT_THROW(Run(loader.LoadSnapshotAsync(pid, source.Token())), OperationCanceledException);
    // The project can still be loaded afterwards and its revision has not changed.
    EXPECT_EQ(Load(pid).Project.Revision, 1);
}

}  // namespace
}  // namespace brevantix::hub_project_repository_test

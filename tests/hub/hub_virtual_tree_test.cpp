/*
 * Runs edits, override lookups and constructor checks of HubVirtualTree against one small sample
 * tree. The edit tests are tables of rows, and RunEdits plays each row on a tree of its own: an
 * optional setup, the edit, then either a check of the result or a comparison of the refusal text.
 * Around the edit it also compares the loaded list and a copy of the tree with their earlier
 * contents, so a change that leaks through shared storage shows up in the row that causes it.
 * Refusal texts are compared in full, so rewording a message or changing the order of the checks
 * in the tree fails a row here.
 */
#include "engine/hub/hub_virtual_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/hub/hub_exceptions.hpp"
#include "tests/hub/hub_model_fixture.hpp"

namespace brevantix::hub_virtual_tree_test {
namespace {

using namespace hub_test;

// Rows use ids 50 and 51 for nodes they add and 999 for a node that must not exist, so the sample
// has to stay clear of these numbers.
const Guid kInner = Id(4);
const Guid kChild = Id(5);

// Mount (linked) and Virtual at the root; Virtual holds File.txt (order 0) and the linked folder Inner
// (order 5), which holds Child.txt. Overrides: two on Mount, one on Inner.
std::vector<HubVirtualNode> SampleNodes() {
    // The order of this list matters: rows read Nodes()[1] as Virtual and Nodes()[2] as File.txt,
    // and Remove is expected to return ids in this order. The gap between the sort orders 0 and 5
    // under Virtual shows that a new sibling gets the highest order plus one, 6, and not the
    // number of siblings, 2.
    return {
        TestNode(kMount, std::nullopt, HubNodeKind::Folder, "Mount", "/src/mount", 0),
        TestNode(kVirtual, std::nullopt, HubNodeKind::Folder, "Virtual", std::nullopt, 1),
        TestNode(kFile, kVirtual, HubNodeKind::File, "File.txt", "/src/file.txt", 0),
        TestNode(kInner, kVirtual, HubNodeKind::Folder, "Inner", "/src/inner", 5),
        TestNode(kChild, kInner, HubNodeKind::File, "Child.txt", "/src/inner/c.txt", 0),
    };
}

// Rows index into this list, so its order counts too: a/b is 0, up is 1, and the one on Inner is
// 2. The first two differ on purpose-relevant points: a/b has a name and is Disabled, up has no
// name and is Allowed.
std::vector<HubMountOverride> SampleOverrides() {
    return {
        HubMountOverride(kProject, kMount, "a/b", "Shown", HubUploadPolicy::Disabled),
        HubMountOverride(kProject, kMount, "up", std::nullopt, HubUploadPolicy::Allowed),
        HubMountOverride(kProject, kInner, "x", "X", HubUploadPolicy::Disabled),
    };
}

// Builds from plain vectors, for a test that only reads. RunEdits passes shared lists instead,
// because it has to look at the loaded list after the edit.
HubVirtualTree SampleTree() {
    return HubVirtualTree(kProject, SampleNodes(), SampleOverrides());
}

// The result refers to an element of the list that Nodes() gives, so use it before the tree is
// edited again or goes away.
const HubVirtualNode& Find(const HubVirtualTree& tree, Guid id) {
    for (const HubVirtualNode& node : tree.Nodes()) {
        if (node.NodeId == id) return node;
    }
    // RunEdits does not catch this type, so a node that a check misses ends the test with an error
    // and cannot pass for a refused edit.
    throw std::logic_error("no such node");
}

using Edit = std::function<void(HubVirtualTree&)>;

// One row of an edit table. Expected decides which way the row must go: with an empty text the
// edit has to be accepted, with any other text it has to be refused with exactly that message.
// Check has a default, so rows that expect a refusal can end after Expected.
struct EditCase {
    const char* Name;
    Edit Setup;                                        // runs first; may be empty
    Edit Apply;                                        // the edit under test
    std::string Expected;                              // refusal text; empty when the edit succeeds
    std::function<void(const HubVirtualTree&)> Check = {};  // after a successful edit; may be empty
};

// Each case runs on a tree made from a snapshot's lists, which it shares until it changes: neither the
// snapshot's list nor a copy of the tree taken before the edit may see the edit.
void RunEdits(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new list for each row, so no row sees the edits of the one before. The pointer is kept
        // here as well as handed to the tree, which lets the end of the loop look at the list the
        // tree started from.
        const HubList<HubVirtualNode> loaded = std::make_shared<std::vector<HubVirtualNode>>(SampleNodes());
        HubVirtualTree tree(kProject, loaded, std::make_shared<std::vector<HubMountOverride>>(SampleOverrides()));
        // Stays outside the try block: a refusal during setup means the row itself is wrong and
        // must not be compared with Expected.
        if (c.Setup) c.Setup(tree);
        // Taken after Setup, since the copy stands for the state just before the edit. The two
        // vectors below hold elements of their own, so they keep the old contents even if an edit
        // were to write into a list that the tree and the copy share.
        const HubVirtualTree copy = tree;
        const std::vector<HubVirtualNode> nodesBefore = tree.Nodes();
        const std::vector<HubMountOverride> overridesBefore = tree.Overrides();
        try {
            c.Apply(tree);
            // Reached only when Apply did not throw. If the row expects a refusal, Expected holds
            // its text and this comparison fails.
            EXPECT_EQ(c.Expected, "") << "the edit was accepted";
            if (c.Check) c.Check(tree);
        } catch (const HubValidationException& e) {
            // With an empty Expected this fails as well and prints the text of the unexpected
            // refusal. Exceptions of other types pass through and end the test.
            EXPECT_EQ(std::string(e.what()), c.Expected);
            // A refused edit leaves both lists as they were after Setup. An edit that wrote one
            // field before a later check threw would be caught here.
            EXPECT_EQ(tree.Nodes(), nodesBefore) << "a refused edit changed the nodes";
            EXPECT_EQ(tree.Overrides(), overridesBefore) << "a refused edit changed the overrides";
        }
        // Compared with a newly built sample and not with nodesBefore: Setup may already have
        // changed the tree, while the loaded list must still hold the five original nodes.
        EXPECT_EQ(*loaded, SampleNodes()) << "an edit reached the loaded list";
        EXPECT_EQ(copy.Nodes(), nodesBefore) << "an edit reached a copy of the tree";
    }
}

// Makes a Check for rows that care about one number. Both values are captured by copy, because the
// check runs later inside RunEdits, when the parameters of this function are gone.
std::function<void(const HubVirtualTree&)> SortOrderIs(Guid id, std::int64_t order) {
    return [=](const HubVirtualTree& tree) { EXPECT_EQ(Find(tree, id).SortOrder, order); };
}

// Two mistakes share this text: a path that is not in normalized form, such as a\b or a/, and a
// relative path under a folder that is not linked. An empty segment, as in a//b, gets a different
// text.
const char* const kLiveParent = "A live parent must be a normalized directory path inside a linked folder.";

// Names clash only between nodes with the same parent node and the same live subfolder, after
// trimming and without regard to case. So ' Docs ' clashes with docs at the root, but Docs may
// exist under Virtual, and in subfolder b of Mount beside docs in subfolder a.
TEST(HubVirtualTreeEdits, AddAndRename) {
    RunEdits({
        {"first node at a location gets 0", {},
         [](HubVirtualTree& t) { t.AddFolder("New", "", kMount, Id(50), "a"); }, "", SortOrderIs(Id(50), 0)},
        {"after siblings at 0 and 5 comes 6", {},
         [](HubVirtualTree& t) { t.AddFile("B.txt", "/src/b.txt", kVirtual, std::nullopt, std::nullopt, Id(50)); },
         "", SortOrderIs(Id(50), 6)},
        {"a file keeps what it was given, its name trimmed and its path made full", {},
         [](HubVirtualTree& t) {
             // The name loses its outer blanks, and the path becomes /src/b.txt: the blanks around
             // it go, and the '..' cancels the segment a.
             t.AddFile(" B.txt ", "  /src/a/../b.txt ", kMount, -5, DateTimeOffset{7, 0}, Id(50), "x/y");
         },
         "",
         [](const HubVirtualTree& t) {
             const HubVirtualNode& node = Find(t, Id(50));
             EXPECT_EQ(node.Name, "B.txt");
             EXPECT_EQ(node.SourcePath, "/src/b.txt");
             EXPECT_EQ(node.SourceLength, -5) << "only the snapshot rules refuse a negative length";
             // A location is the parent node together with the path inside it, so checking the
             // parent id alone would miss a lost x/y.
             EXPECT_EQ(node.ParentLocation(), HubFolderLocation(kMount, "x/y"));
             EXPECT_EQ(node.Kind, HubNodeKind::File);
             // New nodes go to the end of the list. List position is separate from SortOrder, and
             // Remove reports ids by list position.
             EXPECT_EQ(t.Nodes().back().NodeId, Id(50));
         }},
        {"a blank source makes a virtual folder; a relative one resolves against the working folder", {},
         [](HubVirtualTree& t) {
             // One blank counts as no source for a folder, while the same text is refused for a
             // file.
             t.AddFolder("Plain", " ", std::nullopt, Id(50));
             t.AddFolder("Relative", "rel/../linked", std::nullopt, Id(51));
         },
         "",
         [](const HubVirtualTree& t) {
             EXPECT_FALSE(Find(t, Id(50)).SourcePath);
             // The segment rel disappears together with the '..', leaving linked below the working
             // folder. The expected path is computed because that folder depends on where the test
             // is started.
             EXPECT_EQ(Find(t, Id(51)).SourcePath, (std::filesystem::current_path() / "linked").string());
         }},
        {"a blank file source is refused before a wrong parent or name", {},
         [](HubVirtualTree& t) { t.AddFile("", " ", Id(999)); }, "A file source path is required."},
        {"a source path holding NUL", {},
         [](HubVirtualTree& t) { t.AddFile("A", std::string_view("/src/a\0b", 8)); }, "The source path is invalid."},
        {"Docs beside docs",
         [](HubVirtualTree& t) { t.AddFolder("docs", ""); },
         [](HubVirtualTree& t) { t.AddFolder(" Docs ", ""); }, "A node named 'Docs' already exists in this folder."},
        {"Docs under another parent", [](HubVirtualTree& t) { t.AddFolder("docs", ""); },
         [](HubVirtualTree& t) { t.AddFolder("Docs", "", kVirtual); }, ""},
        {"Docs in another live subfolder", [](HubVirtualTree& t) { t.AddFolder("docs", "", kMount, {}, "a"); },
         [](HubVirtualTree& t) { t.AddFolder("Docs", "", kMount, {}, "b"); }, ""},
        {"an empty node id", {}, [](HubVirtualTree& t) { t.AddFolder("New", "", std::nullopt, Guid()); },
         "Node IDs must be unique and non-empty."},
        {"a used node id", {}, [](HubVirtualTree& t) { t.AddFile("New", "/x", kVirtual, {}, {}, kChild); },
         "Node IDs must be unique and non-empty."},
        {"a missing parent", {}, [](HubVirtualTree& t) { t.AddFolder("New", "", Id(999)); },
         "Virtual node 00000000-0000-0000-0000-000000000999 was not found."},
        {"a file as parent", {}, [](HubVirtualTree& t) { t.AddFolder("New", "", kFile); },
         "A node can only be placed inside a folder."},
        {"a live parent path with a back-slash", {}, [](HubVirtualTree& t) { t.AddFolder("New", "", kMount, {}, "a\\b"); },
         kLiveParent},
        {"a live parent path with a trailing slash", {},
         [](HubVirtualTree& t) { t.AddFolder("New", "", kMount, {}, "a/"); }, kLiveParent},
        {"a live parent path with an empty segment", {},
         [](HubVirtualTree& t) { t.AddFolder("New", "", kMount, {}, "a//b"); },
         "ACL live paths cannot contain traversal segments."},
        {"a relative path under a virtual folder", {},
         [](HubVirtualTree& t) { t.AddFolder("New", "", kVirtual, {}, "a"); }, kLiveParent},
        {"a relative path at the root", {}, [](HubVirtualTree& t) { t.AddFolder("New", "", std::nullopt, {}, "a"); },
         "A root item cannot have a parent relative path."},
        {"a name with a separator", {}, [](HubVirtualTree& t) { t.AddFolder("a/b", ""); },
         "Virtual node names cannot contain path separators or traversal segments."},
        {"renaming to a case variant of its own name", {}, [](HubVirtualTree& t) { t.Rename(kVirtual, "VIRTUAL"); },
         "",
         [](const HubVirtualTree& t) {
             // The node being renamed is left out of the clash test, or a change of case alone
             // would be refused. Index 1 and order 1 show that a rename moves the node neither in
             // the list nor among its siblings.
             EXPECT_EQ(t.Nodes()[1].Name, "VIRTUAL");
             EXPECT_EQ(t.Nodes()[1].SortOrder, 1);
         }},
        {"renaming to a sibling's name", {}, [](HubVirtualTree& t) { t.Rename(kVirtual, "mount"); },
         "A node named 'mount' already exists in this folder."},
    });
}

// The rows that would make a cycle cover three depths: the node itself, a folder inside it, and a
// live subfolder of that inner folder. The last one shows that the check follows the parent node
// whatever the relative path says.
TEST(HubVirtualTreeEdits, MoveAndRemove) {
    RunEdits({
        {"a move within its location puts the node last", {},
         [](HubVirtualTree& t) { t.Move(kFile, HubFolderLocation(kVirtual, "")); }, "",
         [](const HubVirtualTree& t) {
             EXPECT_EQ(t.Nodes()[2].NodeId, kFile) << "the list position stays";
             // Inner has order 5 in the same location, so File.txt goes from 0 to 5 + 1 = 6.
             EXPECT_EQ(t.Nodes()[2].SortOrder, 6);
         }},
        {"a move into a live subfolder with a new name", {},
         [](HubVirtualTree& t) { t.Move(kInner, HubFolderLocation(kMount, "a/b"), " Renamed "); }, "",
         [](const HubVirtualTree& t) {
             const HubVirtualNode& node = Find(t, kInner);
             EXPECT_EQ(node.ParentLocation(), HubFolderLocation(kMount, "a/b"));
             EXPECT_EQ(node.Name, "Renamed");
             // No other node sits in a/b of Mount, so numbering starts at 0 there and the old
             // order 5 is not carried over.
             EXPECT_EQ(node.SortOrder, 0);
             EXPECT_EQ(Find(t, kChild).ParentNodeId, kInner) << "children move with it";
             // Overrides refer to their mount by node id, which a move does not change, so the one
             // on Inner survives along with the two on Mount.
             EXPECT_EQ(t.Overrides().size(), 3u);
         }},
        {"into a file, before the self test", {}, [](HubVirtualTree& t) { t.Move(kFile, HubFolderLocation(kFile, "")); },
         "A node can only be placed inside a folder."},
        {"into itself", {}, [](HubVirtualTree& t) { t.Move(kVirtual, HubFolderLocation(kVirtual, "")); },
         "A node cannot be moved beneath itself."},
        {"into a descendant", {}, [](HubVirtualTree& t) { t.Move(kVirtual, HubFolderLocation(kInner, "")); },
         "A node cannot be moved beneath one of its descendants."},
        {"into a live subfolder of a descendant", {},
         [](HubVirtualTree& t) { t.Move(kVirtual, HubFolderLocation(kInner, "deep")); },
         "A node cannot be moved beneath one of its descendants."},
        {"with an empty new name", {}, [](HubVirtualTree& t) { t.Move(kFile, HubFolderLocation::Root(), ""); },
         "A virtual node name is required."},
        {"onto a name taken at the destination", {},
         [](HubVirtualTree& t) { t.Move(kFile, HubFolderLocation::Root(), "MOUNT"); },
         "A node named 'MOUNT' already exists in this folder."},
        {"a node that does not exist", {}, [](HubVirtualTree& t) { t.Move(Id(999), HubFolderLocation::Root()); },
         "Virtual node 00000000-0000-0000-0000-000000000999 was not found."},
        {"remove returns the subtree in list order and drops the overrides of inner mounts", {},
         [](HubVirtualTree& t) { EXPECT_EQ(t.Remove(kVirtual), (std::vector<Guid>{kVirtual, kFile, kInner, kChild})); },
         "",
         [](const HubVirtualTree& t) {
             // Virtual takes its three descendants with it, so one of five nodes remains. The
             // assertion also guards the index in the next line.
             ASSERT_EQ(t.Nodes().size(), 1u);
             EXPECT_EQ(t.Nodes()[0].NodeId, kMount);
             // The override x belonged to Inner, which was inside the removed subtree. Left
             // behind, it would point to a node that no longer exists.
             ASSERT_EQ(t.Overrides().size(), 2u);
             EXPECT_EQ(t.Overrides()[0].MountNodeId, kMount);
             EXPECT_EQ(t.Overrides()[1].MountNodeId, kMount);
         }},
        {"remove of a missing node", {}, [](HubVirtualTree& t) { t.Remove(Id(999)); },
         "Virtual node 00000000-0000-0000-0000-000000000999 was not found."},
    });
}

// An override is found by mount node and normalized path, and carries an optional name and an
// upload policy. A blank name takes the name away; what then happens depends on the policy, since
// a Disabled entry without a name has nothing left to say and is dropped.
TEST(HubVirtualTreeEdits, Overrides) {
    RunEdits({
        {"a blank name drops a Disabled override", {}, [](HubVirtualTree& t) { t.SetVirtualName(kMount, "a/b", ""); },
         "",
         [](const HubVirtualTree& t) {
             // With a/b gone, up moves from index 1 to index 0.
             ASSERT_EQ(t.Overrides().size(), 2u);
             EXPECT_EQ(t.Overrides()[0].RelativePath, "up");
         }},
        {"a blank name keeps an Allowed override without name", {},
         [](HubVirtualTree& t) { t.SetVirtualName(kMount, "up", " "); }, "",
         [](const HubVirtualTree& t) {
             // Nothing is dropped, because the entry still carries Allowed. The name must be
             // absent and not an empty text, which the comparison with nullopt checks.
             ASSERT_EQ(t.Overrides().size(), 3u);
             EXPECT_EQ(t.Overrides()[1],
                       HubMountOverride(kProject, kMount, "up", std::nullopt, HubUploadPolicy::Allowed));
         }},
        {"a name replaces in place, found through a path in another spelling", {},
         [](HubVirtualTree& t) { t.SetVirtualName(kMount, "\\a\\b\\", " Other "); }, "",
         [](const HubVirtualTree& t) {
             EXPECT_EQ(t.Overrides()[0], HubMountOverride(kProject, kMount, "a/b", "Other", HubUploadPolicy::Disabled));
         }},
        {"a name on a new item is appended, keeping the Allowed flag of the item", {},
         [](HubVirtualTree& t) {
             // Two edits in one row: the first path has no entry yet and gets one at the end, the
             // second has an entry that must be changed where it is.
             t.SetVirtualName(kMount, "new/item", "Named");
             t.SetVirtualName(kMount, "up", "Uploads");
         },
         "",
         [](const HubVirtualTree& t) {
             // Three sample entries plus new/item make four; naming up adds none.
             ASSERT_EQ(t.Overrides().size(), 4u);
             EXPECT_EQ(t.Overrides()[1].VirtualName, "Uploads");
             EXPECT_EQ(t.Overrides()[1].UploadPolicy, HubUploadPolicy::Allowed);
             // A name alone does not allow uploads: an entry created by SetVirtualName starts as
             // Disabled.
             EXPECT_EQ(t.Overrides()[3],
                       HubMountOverride(kProject, kMount, "new/item", "Named", HubUploadPolicy::Disabled));
         }},
        {"a name on a file node", {}, [](HubVirtualTree& t) { t.SetVirtualName(kFile, "a", "N"); },
         "Only a linked real folder can have curated overrides."},
        {"a name on a virtual folder", {}, [](HubVirtualTree& t) { t.SetVirtualName(kVirtual, "a", "N"); },
         "Only a linked real folder can have curated overrides."},
        {"a name with a control character", {}, [](HubVirtualTree& t) { t.SetVirtualName(kMount, "a/b", "N\x7f" "M"); },
         "Virtual node names cannot contain control characters."},
        {"a path that climbs", {}, [](HubVirtualTree& t) { t.SetVirtualName(kMount, "a/../b", "N"); },
         "Mount override paths cannot contain traversal segments."},
        {"removing an override that does not exist", {},
         [](HubVirtualTree& t) { EXPECT_EQ(t.RemoveOverride(kMount, "nothing"), 0); }, "",
         [](const HubVirtualTree& t) { EXPECT_EQ(t.Overrides().size(), 3u); }},
        {"removing an override by another spelling of its path", {},
         [](HubVirtualTree& t) { EXPECT_EQ(t.RemoveOverride(kMount, "/up/"), 1); }, "",
         [](const HubVirtualTree& t) { EXPECT_EQ(t.Overrides().size(), 2u); }},
    });
}

// Lookup has to normalize its path in the same way as the edits, or an override set through one
// spelling could not be found through another.
TEST(HubVirtualTreeEdits, FindOverrideNormalisesItsPath) {
    const HubVirtualTree tree = SampleTree();
    for (const char* path : {"a/b", "\\a\\b", "/a/b/"}) {
        const auto found = tree.FindOverride(kMount, path);
        // Stops the test on a miss, because the next line reads through the result.
        ASSERT_TRUE(found) << path;
        EXPECT_EQ(found->VirtualName, "Shown");
    }
    EXPECT_FALSE(tree.FindOverride(kMount, "A/B")) << "the case must match";
    // The path exists on Mount only, so this shows that the mount id is part of the key.
    EXPECT_FALSE(tree.FindOverride(kInner, "a/b"));
    // An empty path is an error, whereas a well-formed path without an override just gives an
    // empty result.
    EXPECT_THROW(tree.FindOverride(kMount, ""), HubValidationException);
}

// The constructor checks the lists it is given, so a bad tree is refused before any edit. In each
// block FAIL() leaves the test if the constructor returns; otherwise the handler compares the
// message.
TEST(HubVirtualTreeConstruction, ValidatesWhatItIsGiven) {
    try {
        HubVirtualTree tree(Guid{});
        FAIL();
    } catch (const HubValidationException& e) {
        EXPECT_STREQ(e.what(), "A virtual tree requires a project ID.");
    }
    try {
        // A node that is its own parent is the shortest possible cycle.
        HubVirtualTree tree(kProject, {TestNode(kMount, kMount, HubNodeKind::Folder, "Loop", std::nullopt, 0)});
        FAIL();
    } catch (const HubValidationException& e) {
        EXPECT_STREQ(e.what(), "The virtual tree contains a parent cycle.");
    }
    try {
        // M has no source path and is therefore a virtual folder. SetVirtualName keeps the same
        // rule for edits, with a different message.
        HubVirtualTree tree(kProject, {TestNode(kMount, std::nullopt, HubNodeKind::Folder, "M", std::nullopt, 0)},
                            {HubMountOverride(kProject, kMount, "a", std::nullopt, HubUploadPolicy::Allowed)});
        FAIL();
    } catch (const HubValidationException& e) {
        EXPECT_STREQ(e.what(), "Mount overrides must target a linked real folder.");
    }
    // Default-constructed lists count as empty: the constructor accepts them, and Nodes() still
    // gives a list that can be read.
    const HubVirtualTree fromNullLists(kProject, HubList<HubVirtualNode>(), HubList<HubMountOverride>());
    EXPECT_TRUE(fromNullLists.Nodes().empty());
}

}  // namespace
}  // namespace brevantix::hub_virtual_tree_test

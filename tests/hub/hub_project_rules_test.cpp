/*
 * Exercises project snapshot validation through tables of small mutations, with a few direct tests
 * of path helpers beside them. Each table row starts from a fresh valid snapshot, applies one
 * change to it, and compares the text of the resulting refusal with the exact text expected, an
 * empty text meaning acceptance. The helpers at the top build nodes, rules and changes, and
 * changes compose, so a row can break two rules at once and thereby pin which check runs first.
 * Because whole messages are compared, rewording a validator message or reordering its checks
 * makes rows fail here. The later tests put a CPU limit on a very deep tree and check path
 * containment and path normalising without a snapshot.
 */
#include "engine/hub/hub_project_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/hub/hub_acl_validation.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_path_safety.hpp"
#include "engine/hub/hub_virtual_tree.hpp"
#include "tests/hub/hub_model_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_project_rules_test {
namespace {

using namespace hub_test;

// The numbers passed to Id keep the records apart: members 11 and 12, groups 21 and 22, added
// nodes 50 and 51, rules 70 and 71, chain folders from 1001 up. Id(999) is given to no record in
// the snapshot, so rows use it as the missing node, unknown member or foreign project.
const Guid kMember = Id(11);
const Guid kOtherMember = Id(12);
const Guid kGroup = Id(21);

// The source decides which kind of folder the rules see: with a path it is a linked real folder
// that may take uploads and overrides, without one it is a purely virtual folder that may not.
// Without a parent the folder sits at the root.
HubVirtualNode Folder(Guid id, std::string name, std::optional<std::string> source = std::nullopt,
                      std::optional<Guid> parent = std::nullopt) {
    return TestNode(id, parent, HubNodeKind::Folder, std::move(name), std::move(source));
}

// Returns a reference into the snapshot's own list, so edits through it land in the snapshot;
// adding nodes afterwards may invalidate it. With a repeated id the first node wins.
HubVirtualNode& NodeOf(HubProjectSnapshot& s, Guid id) {
    for (HubVirtualNode& node : *s.Nodes) {
        if (node.NodeId == id) return node;
    }
    // Run catches only HubValidationException, so a mistyped id in a row fails the test as a stray
    // exception and cannot pass for a refusal by the rules.
    throw std::logic_error("no such node");
}

// Takes node, mount and path independently of the kind, so that rows can build contradictory
// rules, such as a project-root rule that names a node. The defaults, Everyone with no subjects
// and a recursive scope, are valid, which leaves the row's own change as the one broken thing.
HubAclRule Rule(int id, HubAclTargetKind kind, std::optional<Guid> node, std::optional<Guid> mount,
                std::optional<std::string> path, HubPermission permission,
                HubAclAudience audience = HubAclAudience::Everyone) {
    return HubAclRule(Id(id), kProject, kind, node, mount, std::move(path), permission, HubAclScope::Recursive,
                      audience);
}
HubAclRule RootRule(int id, HubPermission permission) {
    return Rule(id, HubAclTargetKind::ProjectRoot, std::nullopt, std::nullopt, std::nullopt, permission);
}
HubAclRule NodeRule(int id, Guid node, HubPermission permission, HubAclAudience audience = HubAclAudience::Everyone) {
    return Rule(id, HubAclTargetKind::StoredNode, node, std::nullopt, std::nullopt, permission, audience);
}
// The path is optional so that a row can leave it out altogether, which is refused just like a
// live rule whose mount is a virtual folder.
HubAclRule LiveRule(int id, std::optional<std::string> path, HubPermission permission, Guid mount = kMount) {
    return Rule(id, HubAclTargetKind::LivePath, std::nullopt, mount, std::move(path), permission);
}

// A valid snapshot: a linked folder "Mount" and a virtual folder "Virtual" at the root, a linked file inside
// "Virtual", two members, one group holding the first member, no rules.
HubProjectSnapshot BaseSnapshot(const std::string& mountPath) {
    HubProject project(kProject, "Project", std::string(64, 'A'), HubProjectStatus::Active, 0, {}, {}, std::nullopt);
    // A new list for each call: the snapshot holds its lists through pointers, and a list shared
    // between rows would carry one row's change into the next.
    auto nodes = std::make_shared<std::vector<HubVirtualNode>>();
    nodes->push_back(Folder(kMount, "Mount", mountPath));
    nodes->push_back(Folder(kVirtual, "Virtual"));
    nodes->push_back(TestNode(kFile, kVirtual, HubNodeKind::File, "File.txt", mountPath + "/file.txt"));
    HubProjectSnapshot snapshot(project, nodes);
    // Both members get the same text fields and differ only in id. The unchanged snapshot must be
    // accepted, so member uniqueness has to rest on the id.
    for (const Guid member : {kMember, kOtherMember}) {
        HubMember record(kProject, "m@x.io", "m@x.io", {});
        record.MemberId = member;
        snapshot.Members->push_back(record);
    }
    snapshot.Groups->push_back(HubGroup(kGroup, kProject, "Editors"));
    // Only the first member joins the group. Adding this same triple again is what the repeated
    // membership row does.
    snapshot.GroupMembers->push_back(HubGroupMember(kProject, kGroup, kMember));
    return snapshot;
}

using Change = std::function<void(HubProjectSnapshot&)>;

// One table row. Apply receives the base snapshot and edits it in place before validation runs.
struct RuleCase {
    const char* Name;
    Change Apply;
    std::string Expected;  // empty: the snapshot is valid
    // Passed on as the second argument of ValidateSnapshot. While it is false, an upload rule
    // aimed at an existing file is accepted.
    bool DiskCheck = false;
};

// The node is captured by value, since the row runs long after the argument is gone. It goes
// behind the base nodes, so a node reusing the id of kVirtual is the second holder of that id.
Change AddNode(HubVirtualNode node) {
    return [node](HubProjectSnapshot& s) { s.Nodes->push_back(node); };
}
Change AddRule(HubAclRule rule) {
    return [rule](HubProjectSnapshot& s) { s.AclRules->push_back(rule); };
}
// Project and upload policy are fixed to valid values; rows that need a bad one build the override
// by hand. A missing name and an empty name differ: the first is accepted, the second is refused
// as a missing node name.
Change AddOverride(std::optional<std::string> path, std::optional<std::string> name = std::nullopt,
                   Guid mount = kMount) {
    return [=](HubProjectSnapshot& s) {
        s.Overrides->push_back(HubMountOverride(kProject, mount, path, name, HubUploadPolicy::Allowed));
    };
}
// Runs the changes strictly in order on the same snapshot. That matters when the second looks up
// what the first added: InSubfolder on Id(50) works only after AddNode has put Id(50) in the list,
// otherwise NodeOf throws.
Change Both(Change first, Change second) {
    return [=](HubProjectSnapshot& s) {
        first(s);
        second(s);
    };
}
Change SetName(std::optional<std::string> name) {
    return [name](HubProjectSnapshot& s) { s.Project.Name = name; };
}
// The lookup happens when the row runs and not when the table is built, because the snapshot does
// not exist before then.
Change NodeChange(Guid id, std::function<void(HubVirtualNode&)> change) {
    return [=](HubProjectSnapshot& s) { change(NodeOf(s, id)); };
}
// Places a stored node in a real subdirectory of a linked folder that has no node of its own. With
// kFile, kMount and "a/b" the file's parent node is Mount, and "a/b" says where below it the file
// appears. Parent and path are set together because the rules judge them as a pair.
Change InSubfolder(Guid id, Guid parent, std::string path) {
    return NodeChange(id, [=](HubVirtualNode& n) {
        n.ParentNodeId = parent;
        n.ParentRelativePath = path;
    });
}
// Replaces the contents of the rule's subject lists through their pointers, so the rule passed in
// must have non-null lists. The audience is left as given, which lets a row pair Everyone with a
// member.
Change WithSubjects(HubAclRule rule, std::vector<Guid> members, std::vector<Guid> groups) {
    *rule.MemberIds = std::move(members);
    *rule.GroupIds = std::move(groups);
    return AddRule(rule);
}

// 10,000 folders, each the parent of the one before it in the list: the deepest comes first.
Change DeepChain() {
    // The base nodes are dropped, which leaves nothing dangling because the base snapshot has no
    // overrides or rules that point at them. Every folder is named "n", yet no sibling names
    // clash, since each one has a different parent.
    return [](HubProjectSnapshot& s) {
        s.Nodes->clear();
        constexpr int kDepth = 10'000;
        // The first folder pushed is Id(11000) with parent Id(10999), which comes next; the last
        // is Id(1001), at the root. A validator that climbed from every node to the root without
        // remembering visited nodes would take about 10,000 * 10,001 / 2, or 50 million, steps,
        // and one that recursed per level would go 10,000 calls deep.
        for (int i = kDepth; i >= 1; --i) {
            s.Nodes->push_back(Folder(Id(1000 + i), "n", std::nullopt,
                                      i == 1 ? std::nullopt : std::optional<Guid>(Id(1000 + i - 1))));
        }
    };
}

// Gives each test its own directory with a mount inside it, so the disk check has a real file, a
// real folder and links to look at.
class HubProjectRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mount = (m_dir / "mount").string();
        testkit::WriteFile(m_dir / "mount" / "file.txt", "data");
        std::filesystem::create_directories(m_dir / "mount" / "folder");
        std::filesystem::create_directories(m_dir / "outside");
        // A relative link target is resolved from the directory that holds the link, so this leads
        // to mount/file.txt.
        std::filesystem::create_symlink("file.txt", m_dir / "mount" / "link-to-file");
        // Leads to a directory beside the mount, so a path that is textually below the mount ends
        // up elsewhere on disk.
        std::filesystem::create_symlink(m_dir / "outside", m_dir / "mount" / "escape");
    }

    // The checks in the loop are non-fatal, so one wrong row does not hide the rows after it. An
    // exception of another type leaves the loop and fails the whole test at that row.
    void Run(const std::vector<RuleCase>& cases) {
        for (const RuleCase& c : cases) {
            // Adds the row's name to failures reported within this iteration; without it they
            // would all point at the same two lines.
            SCOPED_TRACE(c.Name);
            HubProjectSnapshot snapshot = BaseSnapshot(m_mount);
            c.Apply(snapshot);
            try {
                HubProjectRules::ValidateSnapshot(snapshot, c.DiskCheck);
                // Reached only if validation did not throw, so it fails exactly when the row
                // expected a refusal, and prints the text that never came.
                EXPECT_EQ(c.Expected, "") << "accepted";
            } catch (const HubValidationException& e) {
                // Also covers rows that should be valid: their expected text is empty, so the
                // comparison fails and shows the unexpected message.
                EXPECT_EQ(std::string(e.what()), c.Expected);
            }
        }
    }

    testkit::TempDir m_dir;
    std::string m_mount;
};

// Covers the project fields, then the fields of single nodes, then the relations between nodes:
// parents, live subfolders, sibling names and cycles.
TEST_F(HubProjectRulesTest, ProjectAndNodeRules) {
    // Name length is counted in UTF-16 units: 198 plus a surrogate pair makes 200, the longest
    // name accepted. Counting UTF-8 bytes would give 202 and refuse it; counting code points would
    // give 199 and let the 201-unit name through as 200.
    const std::string name200 = std::string(198, 'n') + "\U0001F600";  // the astral character counts 2
    // Names are trimmed before they are judged: outer spaces do not count towards the 200, and "
    // .. " is refused as a traversal segment. Siblings are nodes with the same parent and the same
    // relative path, so "Docs" in "a" and "docs" in "b" of one mount may coexist, while both in
    // "a" may not. Their names are compared without regard to case, by upper-casing: the long s
    // becomes S, so "Straſse" equals "STRASSE", whereas lower-casing would keep them apart.
    Run({
        {"the base snapshot", [](HubProjectSnapshot&) {}, ""},
        {"empty id beats negative revision",
         [](HubProjectSnapshot& s) {
             // Both fields are broken and the ID text is expected, which fixes the order: the ID
             // is checked before the revision.
             s.Project.ProjectId = Guid();
             s.Project.Revision = -1;
         },
         "A project ID is required."},
        {"no name", SetName(std::nullopt), "A project name is required."},
        {"blank name", SetName(" \u3000\t"), "A project name is required."},
        {"200 characters", SetName(name200), ""},
        {"200 characters inside spaces", SetName("  " + name200 + "   "), ""},
        {"201 characters", SetName("n" + name200), "Project names cannot exceed 200 characters."},
        {"negative revision", [](HubProjectSnapshot& s) { s.Project.Revision = -1; },
         "Project revisions cannot be negative."},
        {"status 0", [](HubProjectSnapshot& s) { s.Project.Status = HubProjectStatus{0}; },
         "Project status is invalid."},
        {"status 7", [](HubProjectSnapshot& s) { s.Project.Status = HubProjectStatus{7}; },
         "Project status is invalid."},
        {"node of another project", NodeChange(kFile, [](HubVirtualNode& n) { n.ProjectId = Id(999); }),
         "All virtual nodes must belong to the same project."},
        {"repeated node id", AddNode(Folder(kVirtual, "Other")), "Virtual node IDs must be unique and non-empty."},
        {"empty node id", AddNode(Folder(Guid(), "Other")), "Virtual node IDs must be unique and non-empty."},
        {"node kind 2", NodeChange(kFile, [](HubVirtualNode& n) { n.Kind = HubNodeKind{2}; }),
         "Virtual node kinds are invalid."},
        {"upload policy 2", NodeChange(kMount, [](HubVirtualNode& n) { n.UploadPolicy = HubUploadPolicy{2}; }),
         "Virtual node upload policies are invalid."},
        {"negative sort order", NodeChange(kFile, [](HubVirtualNode& n) { n.SortOrder = -1; }),
         "Virtual node sort orders cannot be negative."},
        {"negative source length", NodeChange(kFile, [](HubVirtualNode& n) { n.SourceLength = -1; }),
         "Source file lengths cannot be negative."},
        {"no parent relative path", NodeChange(kFile, [](HubVirtualNode& n) { n.ParentRelativePath.reset(); }),
         "Parent relative paths cannot be null."},
        {"blank node name", NodeChange(kFile, [](HubVirtualNode& n) { n.Name = " "; }),
         "A virtual node name is required."},
        {"two dots between spaces", NodeChange(kFile, [](HubVirtualNode& n) { n.Name = " .. "; }),
         "Virtual node names cannot contain path separators or traversal segments."},
        {"back-slash in a name", NodeChange(kFile, [](HubVirtualNode& n) { n.Name = "a\\b"; }),
         "Virtual node names cannot contain path separators or traversal segments."},
        {"C1 control in a name", NodeChange(kFile, [](HubVirtualNode& n) { n.Name = "a\u0085b"; }),
         "Virtual node names cannot contain control characters."},
        {"file without source", NodeChange(kFile, [](HubVirtualNode& n) { n.SourcePath = " "; }),
         "File nodes require a local source path."},
        {"file as upload target",
         NodeChange(kFile, [](HubVirtualNode& n) { n.UploadPolicy = HubUploadPolicy::Allowed; }),
         "File nodes cannot be upload targets."},
        {"upload into a virtual folder",
         NodeChange(kVirtual, [](HubVirtualNode& n) { n.UploadPolicy = HubUploadPolicy::Allowed; }),
         "An upload-enabled folder requires a local destination path."},
        {"upload into a linked folder",
         NodeChange(kMount, [](HubVirtualNode& n) { n.UploadPolicy = HubUploadPolicy::Allowed; }), ""},
        {"root item with a relative path", NodeChange(kVirtual, [](HubVirtualNode& n) { n.ParentRelativePath = "a"; }),
         "A root item cannot have a parent relative path."},
        {"missing parent", NodeChange(kFile, [](HubVirtualNode& n) { n.ParentNodeId = Id(999); }),
         "Every node parent must be an existing folder."},
        {"file as parent", NodeChange(kVirtual, [](HubVirtualNode& n) { n.ParentNodeId = kFile; }),
         "Every node parent must be an existing folder."},
        {"live subfolder of a linked folder", InSubfolder(kFile, kMount, "a/b"), ""},
        {"live path with a leading slash", InSubfolder(kFile, kMount, "/a"),
         "A live parent must be a normalized directory path inside a linked folder."},
        {"live path with a back-slash", InSubfolder(kFile, kMount, "a\\b"),
         "A live parent must be a normalized directory path inside a linked folder."},
        {"live path a/../b", InSubfolder(kFile, kMount, "a/../b"), "ACL live paths cannot contain traversal segments."},
        {"live path a//b", InSubfolder(kFile, kMount, "a//b"), "ACL live paths cannot contain traversal segments."},
        {"live path under a virtual folder", InSubfolder(kFile, kVirtual, "a"),
         "A live parent must be a normalized directory path inside a linked folder."},
        {"Docs and docs at the root", Both(AddNode(Folder(Id(50), "Docs")), AddNode(Folder(Id(51), "docs"))),
         "Sibling virtual node names must be unique."},
        {"\u00c4pfel and \u00e4pfel at the root",
         Both(AddNode(Folder(Id(50), "\u00c4pfel")), AddNode(Folder(Id(51), "\u00e4pfel"))),
         "Sibling virtual node names must be unique."},
        {"a long s that upper-cases to the ASCII name",
         Both(AddNode(Folder(Id(50), "Stra\u017fse")), AddNode(Folder(Id(51), "STRASSE"))),
         "Sibling virtual node names must be unique."},
        {"Docs and Doc at the root", Both(AddNode(Folder(Id(50), "Docs")), AddNode(Folder(Id(51), "Doc"))), ""},
        {"Docs and docs in different folders",
         Both(AddNode(Folder(Id(50), "Docs", std::nullopt, kVirtual)), AddNode(Folder(Id(51), "docs"))), ""},
        {"Docs and docs in two live subfolders of one mount",
         Both(Both(AddNode(Folder(Id(50), "Docs", std::nullopt, kMount)), InSubfolder(Id(50), kMount, "a")),
              Both(AddNode(Folder(Id(51), "docs", std::nullopt, kMount)), InSubfolder(Id(51), kMount, "b"))),
         ""},
        {"Docs and docs in one live subfolder",
         Both(Both(AddNode(Folder(Id(50), "Docs", std::nullopt, kMount)), InSubfolder(Id(50), kMount, "a")),
              Both(AddNode(Folder(Id(51), "docs", std::nullopt, kMount)), InSubfolder(Id(51), kMount, "a"))),
         "Sibling virtual node names must be unique."},
        {"a node that is its own parent", NodeChange(kVirtual, [](HubVirtualNode& n) { n.ParentNodeId = kVirtual; }),
         "The virtual tree contains a parent cycle."},
        {"two folders that name each other",
         Both(NodeChange(kVirtual, [](HubVirtualNode& n) { n.ParentNodeId = kMount; }),
              NodeChange(kMount, [](HubVirtualNode& n) { n.ParentNodeId = kVirtual; })),
         "The virtual tree contains a parent cycle."},
        {"a 10,000-deep chain", DeepChain(), ""},
    });
}

// An override must name a linked folder of the same project and carry a path that is already in
// normal form.
TEST_F(HubProjectRulesTest, OverrideRules) {
    // The stored path is not tidied up on the way in: "a/" is refused although the normaliser
    // could turn it into "a". Paths are compared with case, so "A" and "a" on one mount are two
    // overrides, unlike node names, where they would collide. The last row breaks an override and
    // the access mode together and expects the override text, so overrides are checked first.
    Run({
        {"an override", AddOverride("a/b", "Shown"), ""},
        {"override of another project",
         [](HubProjectSnapshot& s) {
             // Mount, path and policy are valid here, so the foreign project id is the only thing
             // left to refuse.
             s.Overrides->push_back(HubMountOverride(Id(999), kMount, "a", std::nullopt, HubUploadPolicy::Allowed));
         },
         "All mount overrides must belong to the same project."},
        {"override on a virtual folder", AddOverride("a", std::nullopt, kVirtual),
         "Mount overrides must target a linked real folder."},
        {"override on a missing node", AddOverride("a", std::nullopt, Id(999)),
         "Mount overrides must target a linked real folder."},
        {"override upload policy 5",
         [](HubProjectSnapshot& s) {
             s.Overrides->push_back(HubMountOverride(kProject, kMount, "a", std::nullopt, HubUploadPolicy{5}));
         },
         "Upload policies are invalid."},
        {"override without path", AddOverride(std::nullopt), "A mount override requires a relative path."},
        {"override path a/./b", AddOverride("a/./b"), "Mount override paths cannot contain traversal segments."},
        {"override path with a tab", AddOverride("a\tb"), "Mount override paths cannot contain control characters."},
        {"override path with a trailing slash", AddOverride("a/"), "Mount override paths must be normalized."},
        {"A and a on one mount", Both(AddOverride("A"), AddOverride("a")), ""},
        {"a twice on one mount", Both(AddOverride("a"), AddOverride("a")),
         "Mount override paths must be unique per mount."},
        {"empty virtual name", AddOverride("a", ""), "A virtual node name is required."},
        {"access mode 2 after a broken override",
         Both(AddOverride("a/"), [](HubProjectSnapshot& s) { s.Project.AccessMode = HubAccessMode{2}; }),
         "Mount override paths must be normalized."},
    });
}

// Covers the access mode, members, groups, memberships and rules, where each kind of rule target
// has its own demands on node, mount and path.
TEST_F(HubProjectRulesTest, AccessRules) {
    // The id is new, so the group passes the uniqueness check on ids and is refused for its name
    // alone: trimmed and compared without case, " editors " equals "Editors".
    HubGroup editorsAgain(Id(22), kProject, " editors ");
    // Audience and subjects must fit together. Everyone takes no subjects and EveryoneExcept needs
    // at least one, while Selected with none is accepted and simply grants nobody. Subjects must
    // exist in the project and may appear once per list. Upload is the strictest permission: it
    // needs a linked real folder, so the root, file nodes and virtual folders are refused.
    Run({
        {"access mode 2 before members",
         [](HubProjectSnapshot& s) {
             // The mode is broken together with the member list, and the mode's text is expected,
             // so the mode is checked before the members.
             s.Project.AccessMode = HubAccessMode{2};
             s.Members->push_back(s.Members->front());
         },
         "The Hub access mode is invalid."},
        {"repeated member", [](HubProjectSnapshot& s) { s.Members->push_back(s.Members->front()); },
         "ACL members must be unique and belong to this project."},
        {"member without id", [](HubProjectSnapshot& s) { s.Members->front().MemberId = Guid(); },
         "ACL members must be unique and belong to this project."},
        {"group without id", [](HubProjectSnapshot& s) { s.Groups->front().GroupId = Guid(); },
         "ACL groups must be unique and belong to this project."},
        {"Editors and ' editors '", [=](HubProjectSnapshot& s) { s.Groups->push_back(editorsAgain); },
         "Group names must be unique, non-empty, and at most 100 characters."},
        {"group name of 100", [](HubProjectSnapshot& s) { s.Groups->front().Name = std::string(100, 'g'); }, ""},
        {"group name of 101", [](HubProjectSnapshot& s) { s.Groups->front().Name = std::string(101, 'g'); },
         "Group names must be unique, non-empty, and at most 100 characters."},
        {"membership of an unknown member",
         [](HubProjectSnapshot& s) { s.GroupMembers->push_back(HubGroupMember(kProject, kGroup, Id(999))); },
         "Group memberships must reference unique members and groups in this project."},
        {"repeated membership",
         [](HubProjectSnapshot& s) { s.GroupMembers->push_back(HubGroupMember(kProject, kGroup, kMember)); },
         "Group memberships must reference unique members and groups in this project."},
        {"repeated rule id", Both(AddRule(RootRule(70, HubPermission::Browse)), AddRule(RootRule(70, HubPermission::Download))),
         "ACL rules must be unique and belong to this project."},
        {"permission 3", AddRule(RootRule(70, HubPermission{3})), "The ACL permission is invalid."},
        {"scope 2",
         [](HubProjectSnapshot& s) {
             HubAclRule rule = RootRule(70, HubPermission::Browse);
             // Set after construction because the helper gives every rule the Recursive scope.
             rule.Scope = HubAclScope{2};
             s.AclRules->push_back(rule);
         },
         "The ACL scope is invalid."},
        {"audience 3",
         [](HubProjectSnapshot& s) {
             HubAclRule rule = RootRule(70, HubPermission::Browse);
             rule.Audience = HubAclAudience{3};
             s.AclRules->push_back(rule);
         },
         "The ACL audience is invalid."},
        {"root rule naming a node",
         AddRule(Rule(70, HubAclTargetKind::ProjectRoot, kMount, std::nullopt, std::nullopt, HubPermission::Browse)),
         "Project-root ACL rules cannot reference a node or path."},
        {"upload on the root", AddRule(RootRule(70, HubPermission::Upload)),
         "The virtual project root cannot accept uploads."},
        {"stored-node rule on a missing node", AddRule(NodeRule(70, Id(999), HubPermission::Browse)),
         "A stored-node ACL rule must target an item in this project."},
        {"upload on a file node", AddRule(NodeRule(70, kFile, HubPermission::Upload)),
         "Upload permission requires a linked real folder."},
        {"upload on a virtual folder", AddRule(NodeRule(70, kVirtual, HubPermission::Upload)),
         "Upload permission requires a linked real folder."},
        {"upload on a linked folder", AddRule(NodeRule(70, kMount, HubPermission::Upload)), ""},
        {"live rule naming a node",
         AddRule(Rule(70, HubAclTargetKind::LivePath, kMount, kMount, "x", HubPermission::Browse)),
         "A live-path ACL rule must target a child of a linked real folder."},
        {"live rule below a virtual folder", AddRule(LiveRule(70, "x", HubPermission::Browse, kVirtual)),
         "A live-path ACL rule must target a child of a linked real folder."},
        {"live rule without path", AddRule(LiveRule(70, std::nullopt, HubPermission::Browse)),
         "A live-path ACL rule must target a child of a linked real folder."},
        {"live path x/y", AddRule(LiveRule(70, "x/y", HubPermission::Browse)), ""},
        {"live path a//b", AddRule(LiveRule(70, "a//b", HubPermission::Browse)),
         "ACL live paths cannot contain traversal segments."},
        {"live path with a control character", AddRule(LiveRule(70, "a\x7f", HubPermission::Browse)),
         "ACL live paths cannot contain control characters."},
        {"live path with an outer slash", AddRule(LiveRule(70, "x/", HubPermission::Browse)),
         "ACL live paths must be normalized."},
        {"live path through a link that leaves the folder", AddRule(LiveRule(70, "escape/x", HubPermission::Upload)),
         "", true},
        {"target kind 3",
         AddRule(Rule(70, HubAclTargetKind{3}, std::nullopt, std::nullopt, std::nullopt, HubPermission::Browse)),
         "The ACL target kind is invalid."},
        {"two Browse rules on one node",
         [](HubProjectSnapshot& s) {
             // The two rules differ in id, audience, scope and subjects, yet the pair is refused:
             // a target and a permission together may occur once, whatever else differs. The next
             // row changes the permission to Download and is accepted.
             s.AclRules->push_back(NodeRule(70, kMount, HubPermission::Browse));
             HubAclRule other = NodeRule(71, kMount, HubPermission::Browse, HubAclAudience::Selected);
             other.Scope = HubAclScope::ItemOnly;
             other.MemberIds->push_back(kMember);
             s.AclRules->push_back(other);
         },
         "Each ACL target can have only one rule per permission."},
        {"Browse and Download on one node",
         Both(AddRule(NodeRule(70, kMount, HubPermission::Browse)),
              AddRule(NodeRule(71, kMount, HubPermission::Download))),
         ""},
        {"unknown member subject",
         WithSubjects(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::Selected), {Id(999)}, {}),
         "ACL subjects must be unique members and groups in this project."},
        {"repeated group subject",
         WithSubjects(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::Selected), {}, {kGroup, kGroup}),
         "ACL subjects must be unique members and groups in this project."},
        {"Selected with one group",
         WithSubjects(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::Selected), {}, {kGroup}), ""},
        {"Everyone with a member",
         WithSubjects(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::Everyone), {kMember}, {}),
         "Everyone rules cannot contain selected subjects."},
        {"Selected without subjects grants nobody and is valid",
         AddRule(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::Selected)), ""},
        {"EveryoneExcept without subjects",
         AddRule(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::EveryoneExcept)),
         "Selected and Everyone-except audiences require at least one subject."},
        {"EveryoneExcept with a member",
         WithSubjects(NodeRule(70, kMount, HubPermission::Browse, HubAclAudience::EveryoneExcept), {kOtherMember}, {}),
         ""},
    });
}

// Runs every target with the disk check off and on, to show that the check adds one refusal and
// changes nothing else.
TEST_F(HubProjectRulesTest, TheDiskCheckRefusesOnlyUploadsOntoFiles) {
    struct Target {
        const char* Path;
        HubPermission Permission;
        // The verdict with the check on. With it off, every target in the table is accepted.
        bool RefusedWithCheck;
    };
    // The link is followed to its target, so it is refused like the file itself. Download on the
    // file is fine because only Upload needs a directory, and a path that does not exist yet is
    // accepted, so a rule may be written before its folder is there.
    for (const Target& t : std::vector<Target>{{"file.txt", HubPermission::Upload, true},
                                               {"link-to-file", HubPermission::Upload, true},
                                               {"file.txt", HubPermission::Download, false},
                                               {"folder", HubPermission::Upload, false},
                                               {"missing/deeper", HubPermission::Upload, false}}) {
        for (const bool diskCheck : {false, true}) {
            // For "file.txt" with Upload this gives false and then true; for "folder" it is false
            // both times.
            const bool refused = diskCheck && t.RefusedWithCheck;
            // A table of one row, so that each combination gets a fresh snapshot and a trace with
            // its path.
            Run({{t.Path, AddRule(LiveRule(70, t.Path, t.Permission)),
                  refused ? "Upload permission cannot target a file." : "", diskCheck}});
        }
    }
}

// A null list must end in a validation message. Reading through the pointer instead would be
// undefined behaviour and could bring down the whole test program.
TEST_F(HubProjectRulesTest, NullListsAreRefusedNotRead) {
    Run({
        {"null node list", [](HubProjectSnapshot& s) { s.Nodes = nullptr; }, "Snapshot lists cannot be null."},
        {"null member list", [](HubProjectSnapshot& s) { s.Members = nullptr; }, "Snapshot lists cannot be null."},
        {"null subject list",
         [](HubProjectSnapshot& s) {
             HubAclRule rule = RootRule(70, HubPermission::Browse);
             // Here the null sits inside one rule whose other fields are valid, so the snapshot's
             // own lists pass and the rule's subject lists are what gets refused, with a different
             // text.
             rule.GroupIds = nullptr;
             s.AclRules->push_back(rule);
         },
         "ACL subject lists cannot be null."},
    });
}

// Needs no directory on disk: the mount path is mere text, the disk check is off, and the chain
// replaces the nodes that used the path.
TEST(HubProjectRules, DeepChainIsLinear) {
    HubProjectSnapshot snapshot = BaseSnapshot("/data/mount");
    DeepChain()(snapshot);
    // CPU time of this thread: a loaded machine stretches wall time, not the work done.
    const auto cpuNow = [] {
        // This clock counts the calling thread only, so work that validation handed to other
        // threads would not show up in the measurement.
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes the checks about eight times slower (1 s in a debug build, 8 under it).
    constexpr auto kBudget = std::chrono::seconds(40);
#else
    // A wide margin over the debug-build time of about a second: it is there to catch work that
    // grows with the square of the depth, not small slowdowns.
    constexpr auto kBudget = std::chrono::seconds(5);
#endif
    // Taken after the snapshot is built, so creating the 10,000 nodes does not count against the
    // budget.
    const auto started = cpuNow();
    // The chain is valid, so a refusal would throw and fail the test before the time is compared.
    HubProjectRules::ValidateSnapshot(snapshot, false);
    EXPECT_LT(cpuNow() - started, kBudget);
}

// Containment is decided by whole path components after dots are resolved, not by string prefix.
// "/data/rootx" starts with "/data/root" but is another directory, and "..x" is an ordinary name.
// "/data/root/a/../../root/b" climbs to "/data" and comes back to "/data/root/b", so it is inside.
// The root contains itself, case matters, and a relative root does not contain an absolute path.
TEST(HubPathSafety, IsContainedPath) {
    struct Case {
        const char* Root;
        const char* Candidate;
        bool Contained;
    };
    for (const Case& c : std::vector<Case>{
             {"/data/root", "/data/root", true},
             {"/data/root/", "/data/root", true},
             {"/data/root", "/data/root/a/b", true},
             {"/data/root", "/data/rootx", false},
             {"/data/root", "/data/root/../rootx", false},
             {"/data/root", "/data/root/..", false},
             {"/data/root", "/data", false},
             {"/data/root", "/elsewhere", false},
             {"/data/root", "/data/root/a/../../root/b", true},
             {"/data/root", "/data/root/..x", true},
             {"/data/root", "/data/Root/a", false},
             {"rel/root", "rel/root/a", true},
             {"rel/root", "/rel/root/a", false},
         }) {
        EXPECT_EQ(HubPathSafety::IsContainedPath(c.Root, c.Candidate), c.Contained) << c.Root << " " << c.Candidate;
    }
}

// Two normalisers, for access rules and for mount overrides, must take the same steps in the same
// order and differ in the wording of their refusals.
TEST(HubPathNormalisers, SharedStepsWithTheirOwnTexts) {
    // Back-slashes become slashes, then the outer slashes go, however many there are. Spaces
    // inside the path belong to the names and stay, so the middle segment is still " b ".
    EXPECT_EQ(HubAclPath::NormalizeRelativePath("\\a\\ b /c//"), "a/ b /c");
    EXPECT_EQ(HubVirtualTree::NormalizeRelativePath("/a/b/"), "a/b");
    struct Case {
        std::optional<std::string> Path;
        const char* AclText;
        const char* MountText;
    };
    // Blank input counts as a missing path, but "//" does not: once its slashes are gone an empty
    // segment remains, which is refused as traversal. The string with a zero byte is given its
    // length of 3, because built from a plain literal it would end at the zero and be just "a".
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "An ACL live target requires a relative path.",
              "A mount override requires a relative path."},
             {"  ", "An ACL live target requires a relative path.", "A mount override requires a relative path."},
             {"//", "ACL live paths cannot contain traversal segments.",
              "Mount override paths cannot contain traversal segments."},
             {"a/./b", "ACL live paths cannot contain traversal segments.",
              "Mount override paths cannot contain traversal segments."},
             // The traversal check runs before the control-character check.
             {"a\x01/../b", "ACL live paths cannot contain traversal segments.",
              "Mount override paths cannot contain traversal segments."},
             {std::string("a\0b", 3), "ACL live paths cannot contain control characters.",
              "Mount override paths cannot contain control characters."},
         }) {
        // Both normalisers see each input, so a change to the steps of one shows up as a
        // difference from the other.
        for (const bool acl : {true, false}) {
            try {
                if (acl) {
                    HubAclPath::NormalizeRelativePath(c.Path);
                } else {
                    HubVirtualTree::NormalizeRelativePath(c.Path);
                }
                // Reached only if nothing was thrown. It records the failure and goes on with the
                // next input; value_or is needed because the first row has no path to print.
                ADD_FAILURE() << "accepted " << c.Path.value_or("<none>");
            } catch (const HubValidationException& e) {
                // Compares the characters. EXPECT_EQ on two char pointers would compare addresses.
                EXPECT_STREQ(e.what(), acl ? c.AclText : c.MountText);
            }
        }
    }
}

}  // namespace
}  // namespace brevantix::hub_project_rules_test

#include "engine/hub/hub_project_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix::hub_records_test {
namespace {

const Guid kProject = Guid::Parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
const Guid kNode = Guid::Parse("11111111-2222-3333-4444-555555555555");

// 2026-12-17T10:00 at +02:00 and the same instant at +00:00.
DateTimeOffset AtPlusTwo() {
    const std::int64_t utc = *ParseRoundTrip("2026-12-17T08:00:00.0000000Z");
    return {utc + 120 * 60 * kTicksPerSecond, 120};
}
DateTimeOffset AtUtc() { return {*ParseRoundTrip("2026-12-17T08:00:00.0000000Z"), 0}; }

HubProject Project(DateTimeOffset time = AtUtc()) {
    return HubProject(kProject, "Project", "AB", HubProjectStatus::Active, 3, time, time, time);
}

HubVirtualNode Node() {
    return HubVirtualNode(kNode, kProject, std::nullopt, HubNodeKind::File, "Docs", "/src/a.txt", 0,
                          HubUploadPolicy::Disabled, 12, AtUtc());
}

HubAclRule Rule() {
    return HubAclRule(kNode, kProject, HubAclTargetKind::StoredNode, kNode, std::nullopt, std::nullopt,
                      HubPermission::Browse, HubAclScope::Recursive, HubAclAudience::Selected);
}

template <typename T>
void ExpectEquality(const T& a, const T& b, bool equal) {
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(a != b, !equal);
    if (equal) {
        EXPECT_EQ(std::hash<T>{}(a), std::hash<T>{}(b));
    }
}

// Each case builds two values of one record type and checks equality, inequality and hash agreement.
struct EqualityCase {
    const char* Name;
    std::function<void()> Check;
};

TEST(HubRecordEquality, Table) {
    const std::vector<EqualityCase> cases = {
        {"instants across offsets are equal",
         [] {
             ExpectEquality(Project(AtPlusTwo()), Project(AtUtc()), true);
             HubVirtualNode a = Node();
             HubVirtualNode b = Node();
             a.SourceLastWriteTimeUtc = AtPlusTwo();
             ExpectEquality(a, b, true);
             ExpectEquality(JoinedHub("C", std::nullopt, AtPlusTwo(), AtPlusTwo(), std::nullopt, std::nullopt,
                                      std::nullopt),
                            JoinedHub("C", std::nullopt, AtUtc(), AtUtc(), std::nullopt, std::nullopt, std::nullopt),
                            true);
         }},
        {"a different instant differs",
         [] {
             HubProject later = Project();
             later.UpdatedAtUtc.Ticks += 1;
             ExpectEquality(Project(), later, false);
         }},
        {"name case counts",
         [] {
             HubVirtualNode lower = Node();
             lower.Name = "docs";
             ExpectEquality(Node(), lower, false);
             ExpectEquality(HubGroup(kNode, kProject, "Editors"), HubGroup(kNode, kProject, "editors"), false);
             ExpectEquality(HubMember(kProject, "A@x.io", "a@x.io", AtUtc()),
                            HubMember(kProject, "a@x.io", "a@x.io", AtUtc()), false);
         }},
        {"none differs from empty text",
         [] {
             HubVirtualNode none = Node();
             HubVirtualNode empty = Node();
             none.SourcePath = std::nullopt;
             empty.SourcePath = "";
             ExpectEquality(none, empty, false);
             HubVirtualNode noParentPath = Node();
             noParentPath.ParentRelativePath = std::nullopt;
             ExpectEquality(Node(), noParentPath, false);
             ExpectEquality(JoinedHub("C", std::nullopt, AtUtc(), std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt),
                            JoinedHub("C", std::nullopt, AtUtc(), std::nullopt, AtUtc(), std::nullopt, std::nullopt),
                            false);
         }},
        {"parent relative path counts; the computed location follows it",
         [] {
             HubVirtualNode inSubfolder = Node();
             inSubfolder.ParentRelativePath = "a/b";
             ExpectEquality(Node(), inSubfolder, false);
             EXPECT_EQ(Node().ParentLocation(), HubFolderLocation::Root());
             EXPECT_EQ(inSubfolder.ParentLocation(), HubFolderLocation(std::nullopt, "a/b"));
             ExpectEquality(HubFolderLocation(kNode, "a"), HubFolderLocation(kNode, "a"), true);
             ExpectEquality(HubFolderLocation(kNode, ""), HubFolderLocation::Root(), false);
         }},
        {"snapshot lists compare by identity and copies share them",
         [] {
             const auto nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector{Node()});
             HubProjectSnapshot snapshot(Project(), nodes);
             HubProjectSnapshot copy = snapshot;
             ExpectEquality(snapshot, copy, true);
             snapshot.Overrides->push_back(
                 HubMountOverride(kProject, kNode, "a", std::nullopt, HubUploadPolicy::Allowed));
             ASSERT_EQ(copy.Overrides->size(), 1u);
             ExpectEquality(snapshot, copy, true);
             HubProjectSnapshot rebuilt(Project(), std::make_shared<std::vector<HubVirtualNode>>(*nodes));
             rebuilt.Overrides = std::make_shared<std::vector<HubMountOverride>>(*snapshot.Overrides);
             rebuilt.Members = snapshot.Members;
             rebuilt.Groups = snapshot.Groups;
             rebuilt.GroupMembers = snapshot.GroupMembers;
             rebuilt.AclRules = snapshot.AclRules;
             ExpectEquality(snapshot, rebuilt, false);
         }},
        {"server code counts in equality but is not printed",
         [] {
             HubProject other = Project();
             other.ServerCode = "CD";
             ExpectEquality(Project(), other, false);
             EXPECT_EQ(ToString(Project()), ToString(other));
         }},
        {"two rules from the same arguments differ; a copy shares the subject lists",
         [] {
             ExpectEquality(Rule(), Rule(), false);
             const HubAclRule rule = Rule();
             HubAclRule copy = rule;
             ExpectEquality(rule, copy, true);
             rule.MemberIds->push_back(kNode);
             EXPECT_EQ(copy.MemberIds->size(), 1u);
             copy.Scope = HubAclScope::ItemOnly;
             ExpectEquality(rule, copy, false);
             EXPECT_NE(Rule().MemberIds, Rule().MemberIds);
         }},
        {"undefined status values can be built, copied and compared",
         [] {
             for (const int value : {0, 7}) {
                 HubProject project = Project();
                 project.Status = static_cast<HubProjectStatus>(value);
                 const HubProject copy = project;
                 ExpectEquality(project, copy, true);
                 ExpectEquality(project, Project(), false);
                 EXPECT_NE(ToString(project).find("Status = " + std::to_string(value) + ","), std::string::npos);
             }
         }},
    };
    for (const EqualityCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Check();
    }
}

TEST(HubRecordConstruction, CodeDefaultsAndJsonStartingValues) {
    const HubProject built = Project();
    EXPECT_TRUE(built.WebhookEnabled);
    EXPECT_FALSE(built.ReceiveStoragePolicy);
    EXPECT_EQ(built.AccessMode, HubAccessMode::Permissive);
    const HubProject empty;
    EXPECT_FALSE(empty.WebhookEnabled);
    EXPECT_FALSE(empty.Name);
    EXPECT_EQ(empty.CreatedAtUtc.UtcTicks(), 0);

    EXPECT_EQ(Node().ParentRelativePath, std::optional<std::string>(""));
    EXPECT_FALSE(HubVirtualNode().ParentRelativePath);

    const HubProjectSnapshot snapshot(Project(), nullptr);
    for (const bool present : {!!snapshot.Overrides, !!snapshot.Members, !!snapshot.Groups,
                               !!snapshot.GroupMembers, !!snapshot.AclRules}) {
        EXPECT_TRUE(present);
    }
    EXPECT_NE(static_cast<const void*>(snapshot.Members.get()), static_cast<const void*>(snapshot.Groups.get()));
    EXPECT_FALSE(HubProjectSnapshot().Members);
    EXPECT_FALSE(HubAclRule().MemberIds);

    EXPECT_TRUE(HubMember(kProject, "a@x.io", "a@x.io", AtUtc()).MemberId.IsEmpty());
}

TEST(HubRecordText, GenericFormAndProjectForm) {
    EXPECT_EQ(ToString(Project()),
              "HubProject { ProjectId = 3f2504e0-4f89-11d3-9a0c-0305e82c3301, Name = Project, Status = Active, "
              "Revision = 3 }");
    HubVirtualNode node = Node();
    node.ParentNodeId = kProject;
    node.ParentRelativePath = "a/b";
    node.SourceLength = std::nullopt;
    EXPECT_EQ(ToString(node),
              "HubVirtualNode { NodeId = 11111111-2222-3333-4444-555555555555, "
              "ProjectId = 3f2504e0-4f89-11d3-9a0c-0305e82c3301, ParentNodeId = 3f2504e0-4f89-11d3-9a0c-0305e82c3301, "
              "Kind = File, Name = Docs, SourcePath = /src/a.txt, SortOrder = 0, UploadPolicy = Disabled, "
              "SourceLength = , SourceLastWriteTimeUtc = 2026-12-17T08:00:00+00:00, ParentRelativePath = a/b, "
              "ParentLocation = HubFolderLocation { NodeId = 3f2504e0-4f89-11d3-9a0c-0305e82c3301, "
              "RelativePath = a/b } }");
    HubAclRule rule = Rule();
    rule.MemberIds->push_back(kProject);
    rule.Audience = static_cast<HubAclAudience>(9);
    const std::string text = ToString(rule);
    EXPECT_NE(text.find("Audience = 9, MemberIds = Guid list, GroupIds = Guid list }"), std::string::npos) << text;
    EXPECT_EQ(text.find(kProject.ToString() + ", GroupIds"), std::string::npos) << "list elements are not printed";

    HubProjectSnapshot snapshot(Project(), nullptr);
    snapshot.Project.ServerCode = "0123456789ABCDEF";
    const std::string snapshotText = ToString(snapshot);
    EXPECT_EQ(snapshotText.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(snapshotText.find("Nodes = , Overrides = HubMountOverride list"), std::string::npos) << snapshotText;
}

TEST(HubModelErrors, MessagesMembersAndKinds) {
    try {
        throw HubRevisionConflictException(Guid(), 0);
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Project 00000000-0000-0000-0000-000000000000 changed since revision 0 was loaded.");
        const auto& conflict = dynamic_cast<const HubRevisionConflictException&>(e);
        EXPECT_TRUE(conflict.ProjectId().IsEmpty());
        EXPECT_EQ(conflict.ExpectedRevision(), 0);
    }
    const HubRevisionConflictException conflict(kProject, 4);
    EXPECT_STREQ(conflict.what(),
                 "Project 3f2504e0-4f89-11d3-9a0c-0305e82c3301 changed since revision 4 was loaded.");
    EXPECT_EQ(conflict.ProjectId(), kProject);

    try {
        throw HubValidationException("Names: 'a', \"b\" -- ok?");
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Names: 'a', \"b\" -- ok?");
    }
}

}  // namespace
}  // namespace brevantix::hub_records_test

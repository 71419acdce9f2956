// The hub project and membership records in the core JSON context: exact bytes, and what a read takes from a
// text. Expected texts are written out by hand from the record format.
#include <gtest/gtest.h>

#include "engine/hub/hub_member_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "tests/hub/hub_json_cases.hpp"
#include "tests/hub/hub_model_fixture.hpp"

namespace brevantix::hub_records_json_test {
namespace {

using hub_test::Id;
using hub_test::kFile;
using hub_test::kMount;
using hub_test::kProject;
using hubtest::At;
using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

HubProject Project() {
    return HubProject(kProject, "Photos & more", std::string(64, 'a'), HubProjectStatus::Active, 3,
                      At("2025-01-02T03:04:05.5+00:00"), At("2025-01-02T03:04:06+00:00"), std::nullopt);
}

const std::string kProjectJson =
    R"({"ProjectId":"00000000-0000-0000-0000-000000000100","Name":"Photos \u0026 more","Status":1,"Revision":3,)"
    R"("CreatedAtUtc":"2025-01-02T03:04:05.5+00:00","UpdatedAtUtc":"2025-01-02T03:04:06+00:00",)"
    R"("LastAccessedAtUtc":null,"webhook_enabled":true,"receive_storage_policy":null,"AccessMode":0})";

TEST(HubRecordJson, SnapshotBytes) {
    HubVirtualNode file(kFile, kProject, kMount, HubNodeKind::File, "a.txt", "/data/linked/sub/a.txt", 4294967296,
                        HubUploadPolicy::Allowed, 7, At("2024-12-31T23:59:59.9999999+00:00"));
    file.ParentRelativePath = "sub";
    HubProjectSnapshot snapshot(Project(), std::make_shared<std::vector<HubVirtualNode>>(1, file));
    snapshot.Overrides->push_back(
        HubMountOverride(kProject, kMount, "sub/b.txt", std::nullopt, HubUploadPolicy::Allowed));
    snapshot.Groups->push_back(HubGroup(Id(7), kProject, "Editors"));
    snapshot.GroupMembers->push_back(HubGroupMember(kProject, Id(7), Id(8)));
    HubAclRule rule(Id(9), kProject, HubAclTargetKind::LivePath, std::nullopt, kMount, "sub", HubPermission::Download,
                    HubAclScope::Recursive, HubAclAudience::Selected);
    rule.MemberIds->push_back(Id(8));
    snapshot.AclRules->push_back(rule);

    const std::string expected =
        R"({"Project":)" + kProjectJson +
        R"(,"Nodes":[{"NodeId":"00000000-0000-0000-0000-000000000003",)"
        R"("ProjectId":"00000000-0000-0000-0000-000000000100","ParentNodeId":"00000000-0000-0000-0000-000000000001",)"
        R"("Kind":1,"Name":"a.txt","SourcePath":"/data/linked/sub/a.txt","SortOrder":4294967296,"UploadPolicy":1,)"
        R"("SourceLength":7,"SourceLastWriteTimeUtc":"2024-12-31T23:59:59.9999999+00:00",)"
        R"("parent_relative_path":"sub"}],)"
        R"("Overrides":[{"ProjectId":"00000000-0000-0000-0000-000000000100",)"
        R"("MountNodeId":"00000000-0000-0000-0000-000000000001","RelativePath":"sub/b.txt","VirtualName":null,)"
        R"("UploadPolicy":1}],"Members":[],)"
        R"("Groups":[{"GroupId":"00000000-0000-0000-0000-000000000007",)"
        R"("ProjectId":"00000000-0000-0000-0000-000000000100","Name":"Editors"}],)"
        R"("GroupMembers":[{"ProjectId":"00000000-0000-0000-0000-000000000100",)"
        R"("GroupId":"00000000-0000-0000-0000-000000000007","MemberId":"00000000-0000-0000-0000-000000000008"}],)"
        R"("AclRules":[{"RuleId":"00000000-0000-0000-0000-000000000009",)"
        R"("ProjectId":"00000000-0000-0000-0000-000000000100","TargetKind":2,"NodeId":null,)"
        R"("MountNodeId":"00000000-0000-0000-0000-000000000001","RelativePath":"sub","Permission":1,"Scope":1,)"
        R"("Audience":1,"MemberIds":["00000000-0000-0000-0000-000000000008"],"GroupIds":[]}]})";
    EXPECT_EQ(Write(snapshot), expected);

    // Read back: the same bytes, new lists, and a project without its server code.
    const auto back = Read<HubProjectSnapshot>(expected);
    EXPECT_EQ(Write(back), expected);
    EXPECT_EQ(back.Project.ServerCode, std::nullopt);
    HubProject withCode = back.Project;
    withCode.ServerCode = snapshot.Project.ServerCode;
    EXPECT_EQ(withCode, snapshot.Project);
    ASSERT_TRUE(back.Nodes && back.Members && back.AclRules);
    EXPECT_NE(back.Nodes, snapshot.Nodes);
    EXPECT_EQ(back.Nodes->front(), file);
    EXPECT_TRUE(back.Members->empty());
    EXPECT_EQ(*back.AclRules->front().MemberIds, std::vector<Guid>{Id(8)});
}

TEST(HubRecordJson, ProjectMemberAndJoinedHubBytes) {
    const HubProject project = Project();
    EXPECT_EQ(Write(project), kProjectJson);  // the server code never appears
    HubProject restricted = project;
    restricted.WebhookEnabled = false;
    restricted.ReceiveStoragePolicy = ReceiveStoragePolicy::Legacy;
    restricted.AccessMode = HubAccessMode::Restrictive;
    restricted.LastAccessedAtUtc = At("2025-01-03T00:00:00-08:00");
    EXPECT_EQ(Write(restricted),
              R"({"ProjectId":"00000000-0000-0000-0000-000000000100","Name":"Photos \u0026 more","Status":1,)"
              R"("Revision":3,"CreatedAtUtc":"2025-01-02T03:04:05.5+00:00","UpdatedAtUtc":"2025-01-02T03:04:06+00:00",)"
              R"("LastAccessedAtUtc":"2025-01-03T00:00:00-08:00","webhook_enabled":false,"receive_storage_policy":5,)"
              R"("AccessMode":1})");

    HubMember member(kProject, " Ann@Example.com ", "ann@example.com", At("2025-01-02T03:04:05.5+00:00"));
    member.MemberId = Id(8);
    EXPECT_EQ(Write(std::vector<HubMember>{member}),
              R"([{"ProjectId":"00000000-0000-0000-0000-000000000100","EnteredEmail":" Ann@Example.com ",)"
              R"("NormalizedEmail":"ann@example.com","CreatedAtUtc":"2025-01-02T03:04:05.5+00:00",)"
              R"("MemberId":"00000000-0000-0000-0000-000000000008"}])");

    const JoinedHub joined("0123-4567-89AB-CDEF-0123", std::nullopt, At("2025-02-03T04:05:06+01:00"), std::nullopt,
                           At("2025-02-03T04:05:07.1+01:00"), "owner@example.com", kProject);
    const std::string joinedJson =
        R"({"Code":"0123-4567-89AB-CDEF-0123","DisplayName":null,"AddedAtUtc":"2025-02-03T04:05:06+01:00",)"
        R"("LastAccessedAtUtc":null,"LastSuccessfulConnectionAtUtc":"2025-02-03T04:05:07.1+01:00",)"
        R"("CreatorEmail":"owner@example.com","ProjectId":"00000000-0000-0000-0000-000000000100"})";
    EXPECT_EQ(Write(joined), joinedJson);
    EXPECT_EQ(Read<JoinedHub>(joinedJson), joined);
    EXPECT_EQ(Write(HubAclScope::Recursive), "1");
    EXPECT_EQ(CoreJsonContext::Default().Deserialize<std::vector<HubVirtualNode>>("null"), std::nullopt);
}

TEST(HubRecordJson, ReadingTable) {
    ExpectReadCases<HubProject>({
        {"revision beyond 32 bits", R"({"Revision":3000000000})", false},
        {"revision null", R"({"Revision":null})", false},
        {"project id null", R"({"ProjectId":null})", false},
        {"project id of 32 digits", R"({"ProjectId":"00000000000000000000000000000100"})", false},
        {"quoted status", R"({"Status":"1"})", false},
        {"webhooks flag as a number", R"({"webhook_enabled":1})", false},
        {"last access null", R"({"LastAccessedAtUtc":null})", true},
        {"undefined status and empty name", R"({"Status":0,"Name":""})", true},
    });
    ExpectReadCases<HubVirtualNode>({
        {"sort order beyond 32 bits", R"({"SortOrder":4294967296})", true},
        {"parent null", R"({"ParentNodeId":null})", true},
        {"kind as a name", R"({"Kind":"File"})", false},
        {"sort order with a fraction", R"({"SortOrder":1.5})", false},
    });
    ExpectReadCases<HubAclRule>({
        {"scope as a name", R"({"Scope":"ItemOnly"})", false},
        {"node id null", R"({"NodeId":null})", true},
        {"member id of 32 digits", R"({"MemberIds":["00000000000000000000000000000008"]})", false},
    });
    ExpectReadCases<HubProjectSnapshot>({
        {"project null", R"({"Project":null})", true},
        {"nodes not a list", R"({"Nodes":{}})", false},
        {"bad node inside", R"({"Nodes":[{"NodeId":null}]})", false},
    });

    // Only the snake_case names count, in any letter case; ServerCode is skipped.
    const auto project = Read<HubProject>(
        R"({"ServerCode":"secret","WebhookEnabled":true,"ReceiveStoragePolicy":2,"Name":"n"})");
    EXPECT_EQ(project.ServerCode, std::nullopt);
    EXPECT_FALSE(project.WebhookEnabled);
    EXPECT_EQ(project.ReceiveStoragePolicy, std::nullopt);
    EXPECT_EQ(project.Name, "n");
    const auto shouted = Read<HubProject>(R"({"WEBHOOK_ENABLED":true,"RECEIVE_STORAGE_POLICY":2,"accessmode":1})");
    EXPECT_TRUE(shouted.WebhookEnabled);
    EXPECT_EQ(shouted.ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);
    EXPECT_EQ(shouted.AccessMode, HubAccessMode::Restrictive);
    EXPECT_FALSE(Read<HubProject>("{}").WebhookEnabled);  // not the true of a project built in code
    EXPECT_EQ(Read<HubProject>("{}").Status, static_cast<HubProjectStatus>(0));

    const auto node = Read<HubVirtualNode>(
        R"({"ParentRelativePath":"x","ParentLocation":{"NodeId":null},"SortOrder":4294967296})");
    EXPECT_EQ(node.ParentRelativePath, std::nullopt);  // not the "" of a node built in code
    EXPECT_EQ(node.SortOrder, 4294967296);
    EXPECT_EQ(Read<HubVirtualNode>(R"({"Parent_Relative_Path":"x"})").ParentRelativePath, "x");

    const auto rule = Read<HubAclRule>(R"({"Scope":7,"MemberIds":null})");
    EXPECT_EQ(rule.MemberIds, nullptr);
    EXPECT_EQ(rule.GroupIds, nullptr);
    EXPECT_NE(Write(rule).find(R"("Scope":7,)"), std::string::npos);

    // A snapshot with only its project and nodes leaves the other lists null, not empty.
    const auto snapshot = Read<HubProjectSnapshot>(
        R"({"Project":{"ProjectId":"00000000-0000-0000-0000-000000000100"},"Nodes":[]})");
    EXPECT_EQ(snapshot.Project.ProjectId, kProject);
    ASSERT_TRUE(snapshot.Nodes);
    EXPECT_TRUE(snapshot.Nodes->empty());
    EXPECT_EQ(snapshot.Overrides, nullptr);
    EXPECT_EQ(snapshot.Members, nullptr);
    EXPECT_EQ(snapshot.Groups, nullptr);
    EXPECT_EQ(snapshot.GroupMembers, nullptr);
    EXPECT_EQ(snapshot.AclRules, nullptr);
    EXPECT_EQ(Read<HubProjectSnapshot>(R"({"Project":null})").Project, HubProject());
}

}  // namespace
}  // namespace brevantix::hub_records_json_test

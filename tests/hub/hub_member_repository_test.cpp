#include "engine/hub/hub_member_repository.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/hub/hub_exceptions.hpp"
#include "tests/hub/hub_repository_fixture.hpp"

namespace brevantix::hub_member_repository_test {
namespace {

using namespace hub_test;

class HubMemberRepositoryTest : public HubRepositoryTest {};

TEST_F(HubMemberRepositoryTest, UpsertNormalisesTheAddressAndKeepsTheFirstIdAndTime) {
    const Guid pid = Create("Members").ProjectId;
    const HubMember first = AddMember(pid, "  Alice@Example.COM \t", At(1), Id(10));
    EXPECT_EQ(first.EnteredEmail, "Alice@Example.COM");
    EXPECT_EQ(first.NormalizedEmail, "alice@example.com");
    EXPECT_EQ(first.MemberId, Id(10));
    EXPECT_EQ(first.CreatedAtUtc, At(1));

    const HubMember again = AddMember(pid, "alice@example.com", At(5), Id(11));
    EXPECT_EQ(again.MemberId, Id(10));
    EXPECT_EQ(again.CreatedAtUtc, At(1));
    EXPECT_EQ(again.EnteredEmail, "alice@example.com");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubMembers;"), "1");
    EXPECT_FALSE(AddMember(pid, "bob@example.com").MemberId.IsEmpty());  // a new id when none is given

    for (const char* form : {"ALICE@example.com", " alice@EXAMPLE.com "}) {
        EXPECT_TRUE(Run(m_members.ContainsAsync(pid, form))) << form;
        EXPECT_EQ(Run(m_members.GetAsync(pid, form)), again) << form;
    }
    EXPECT_FALSE(Run(m_members.ContainsAsync(pid, "  ")));
    EXPECT_FALSE(Run(m_members.GetAsync(Id(404), "alice@example.com")).has_value());
}

TEST_F(HubMemberRepositoryTest, UpsertRefusesAMissingProjectOrAddress) {
    const Guid pid = Create("Members").ProjectId;
    struct Case {
        Guid Project;
        std::optional<std::string> Email;
        const char* Error;
    };
    for (const auto& c : {Case{Guid(), "a@b", "A project ID is required."},
                          Case{pid, std::nullopt, "A member email is required."},
                          Case{pid, " \n ", "A member email is required."}}) {
        try {
            Run(m_members.UpsertAsync(HubMember(c.Project, c.Email, std::nullopt, At(0))));
            ADD_FAILURE() << "accepted: " << c.Error;
        } catch (const HubValidationException& refused) {
            EXPECT_STREQ(refused.what(), c.Error);
        }
    }
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubMembers;"), "0");
}

TEST_F(HubMemberRepositoryTest, ListsNewestFirstAndReadsBothIdForms) {
    const Guid pid = Create("Members").ProjectId;
    EXPECT_TRUE(Run(m_members.ListForProjectAsync(pid)).empty());
    const HubMember older = AddMember(pid, "older@example.com", At(1));
    const HubMember newer = AddMember(pid, "newer@example.com", At(2));
    m_db.Exec("INSERT INTO HubMembers VALUES ('" + pid.ToString() +
              "', 'Legacy@example.com', 'legacy@example.com', '2025-03-09T11:00:00.0000000+00:00', "
              "'00000000000000000000000000000abc');");
    const auto listed = Run(m_members.ListForProjectAsync(pid));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], newer);
    EXPECT_EQ(listed[1], older);
    EXPECT_EQ(listed[2].MemberId, Guid::Parse("00000000-0000-0000-0000-000000000abc"));
    EXPECT_EQ(listed[2].CreatedAtUtc, At(-60));
}

// Deleting a member never widens access: what each kind of rule becomes when its subject goes.
TEST_F(HubMemberRepositoryTest, DeletingAMemberNeverWidensAccess) {
    const Guid pid = Create("Access").ProjectId;
    const HubMember gone = AddMember(pid, "gone@example.com", At(1));
    const HubMember stays = AddMember(pid, "stays@example.com", At(2));
    HubProjectSnapshot snapshot = Load(pid);
    const Guid group = Id(50);
    const Guid folder = Id(51);
    const Guid other = Id(52);
    const auto node = [&](const Guid& id, const char* name) {
        return HubVirtualNode(id, pid, std::nullopt, HubNodeKind::Folder, name, std::nullopt, 0,
                              HubUploadPolicy::Disabled, std::nullopt, std::nullopt);
    };
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector{node(folder, "Folder"), node(other, "Other")});
    snapshot.Groups = std::make_shared<std::vector<HubGroup>>(std::vector{HubGroup(group, pid, "Crew")});
    snapshot.GroupMembers =
        std::make_shared<std::vector<HubGroupMember>>(std::vector{HubGroupMember(pid, group, gone.MemberId),
                                                                  HubGroupMember(pid, group, stays.MemberId)});
    struct Case {
        const char* Name;
        HubAclRule Before;
        HubAclAudience Audience;  // afterwards
        size_t Members;
        size_t Groups;
    };
    const Case cases[] = {
        {"selected, only that member",
         Rule(Id(1), pid, HubAclTargetKind::ProjectRoot, std::nullopt, HubPermission::Browse,
              HubAclAudience::Selected, {gone.MemberId}),
         HubAclAudience::Selected, 0, 0},
        {"selected, that member and a group",
         Rule(Id(2), pid, HubAclTargetKind::ProjectRoot, std::nullopt, HubPermission::Download,
              HubAclAudience::Selected, {gone.MemberId}, {group}),
         HubAclAudience::Selected, 0, 1},
        {"selected, that member and another",
         Rule(Id(3), pid, HubAclTargetKind::StoredNode, folder, HubPermission::Browse, HubAclAudience::Selected,
              {gone.MemberId, stays.MemberId}),
         HubAclAudience::Selected, 1, 0},
        {"everyone except only that member",
         Rule(Id(4), pid, HubAclTargetKind::StoredNode, folder, HubPermission::Download,
              HubAclAudience::EveryoneExcept, {gone.MemberId}),
         HubAclAudience::Everyone, 0, 0},
        {"everyone",
         Rule(Id(5), pid, HubAclTargetKind::StoredNode, other, HubPermission::Browse, HubAclAudience::Everyone),
         HubAclAudience::Everyone, 0, 0},
    };
    snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>();
    for (const auto& c : cases) snapshot.AclRules->push_back(c.Before);
    const HubProjectSnapshot editor = Save(snapshot);  // what a stale editor still holds afterwards

    EXPECT_FALSE(Run(m_members.DeleteAsync(pid, "nobody@example.com")));
    EXPECT_TRUE(Run(m_members.DeleteAsync(pid, " GONE@example.com")));
    EXPECT_FALSE(Run(m_members.ContainsAsync(pid, "gone@example.com")));
    const HubProjectSnapshot after = Load(pid);  // still valid
    EXPECT_EQ(after.Project.Revision, editor.Project.Revision);
    EXPECT_EQ(*after.GroupMembers, (std::vector{HubGroupMember(pid, group, stays.MemberId)}));
    ASSERT_EQ(after.AclRules->size(), std::size(cases));
    for (const auto& c : cases) {
        const HubAclRule* rule = nullptr;
        for (const auto& r : *after.AclRules) {
            if (r.RuleId == c.Before.RuleId) rule = &r;
        }
        ASSERT_NE(rule, nullptr) << c.Name;
        EXPECT_EQ(rule->Audience, c.Audience) << c.Name;
        EXPECT_EQ(rule->MemberIds->size(), c.Members) << c.Name;
        EXPECT_EQ(rule->GroupIds->size(), c.Groups) << c.Name;
    }

    // The editor loaded before the deletion: its save names the removed member and must reload.
    const std::string before = m_db.Scalar("SELECT group_concat(RuleId || Audience) FROM HubAclRules;");
    EXPECT_THROW(Save(editor), HubRevisionConflictException);
    EXPECT_EQ(m_db.Scalar("SELECT group_concat(RuleId || Audience) FROM HubAclRules;"), before);
    EXPECT_EQ(Load(pid).Project.Revision, editor.Project.Revision);
}

}  // namespace
}  // namespace brevantix::hub_member_repository_test

#pragma once
// Shared set-up of the hub repository tests: a database file in a temporary folder shaped by the real start-up
// migration, the three repositories over it, a worker to run their awaitables, and builders of projects and
// snapshots.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/hub/hub_model_fixture.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::hub_test {

// 2025-03-09T12:00:00Z plus the given minutes, at offset zero.
inline DateTimeOffset At(std::int64_t minutes) {
    return DateTimeOffset{*ParseRoundTrip("2025-03-09T12:00:00.0000000Z") + minutes * 60 * kTicksPerSecond, 0};
}

class HubRepositoryTest : public ::testing::Test {
protected:
    HubRepositoryTest()
        : m_projects(m_db.ConnectionString()), m_members(m_db.ConnectionString()), m_joined(m_db.ConnectionString()) {
        DatabaseManager::Migrate(m_db.ConnectionString());
    }

    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return m_worker.Run(std::move(operation));
    }

    HubProject Create(const std::string& name, DateTimeOffset time = At(0)) {
        return Run(m_projects.CreateAsync(name, HubProjectStatus::Active, HubCode::NewServerCode(), time));
    }
    HubMember AddMember(const Guid& projectId, const std::string& email, DateTimeOffset createdAt = At(0),
                        Guid memberId = Guid()) {
        HubMember member(projectId, email, std::nullopt, createdAt);
        member.MemberId = memberId;
        return Run(m_members.UpsertAsync(member));
    }
    HubProjectSnapshot Load(const Guid& projectId) {
        auto snapshot = Run(m_projects.LoadSnapshotAsync(projectId));
        if (!snapshot) throw std::runtime_error("no such project");
        return *snapshot;
    }
    HubProjectSnapshot Save(const HubProjectSnapshot& snapshot, std::optional<DateTimeOffset> time = At(60)) {
        return Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, time));
    }
    std::string Count(const std::string& table, const Guid& projectId) const {
        return m_db.Scalar("SELECT COUNT(*) FROM " + table + " WHERE ProjectId = '" + projectId.ToString() + "';");
    }

    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    HubProjectRepository m_projects;
    HubMemberRepository m_members;
    JoinedHubRepository m_joined;
};

// A rule of `projectId` with the given subjects.
inline HubAclRule Rule(const Guid& ruleId, const Guid& projectId, HubAclTargetKind kind, std::optional<Guid> nodeId,
                       HubPermission permission, HubAclAudience audience, std::vector<Guid> members = {},
                       std::vector<Guid> groups = {}) {
    HubAclRule rule(ruleId, projectId, kind, nodeId, std::nullopt, std::nullopt, permission, HubAclScope::Recursive,
                    audience);
    *rule.MemberIds = std::move(members);
    *rule.GroupIds = std::move(groups);
    return rule;
}

// Rules compared by content, subjects included in any order (record equality compares the subject lists by
// identity).
inline void ExpectSameRules(std::vector<HubAclRule> actual, std::vector<HubAclRule> expected) {
    const auto sortedIds = [](const HubGuidList& ids) {
        std::vector<Guid> sorted = *ids;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    const auto byId = [](const HubAclRule& a, const HubAclRule& b) { return a.RuleId < b.RuleId; };
    std::sort(actual.begin(), actual.end(), byId);
    std::sort(expected.begin(), expected.end(), byId);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        HubAclRule a = actual[i];
        HubAclRule e = expected[i];
        EXPECT_EQ(sortedIds(a.MemberIds), sortedIds(e.MemberIds)) << ToString(e);
        EXPECT_EQ(sortedIds(a.GroupIds), sortedIds(e.GroupIds)) << ToString(e);
        a.MemberIds = e.MemberIds;
        a.GroupIds = e.GroupIds;
        EXPECT_EQ(a, e);
    }
}

// The elements of a list in a stable order, for comparing lists that a load returns in its own order.
template <class T, class Key>
std::vector<T> Sorted(const HubList<T>& list, Key key) {
    std::vector<T> items = *list;
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return items;
}

}  // namespace brevantix::hub_test

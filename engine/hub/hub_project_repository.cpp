// HubProjectRepository: the shared column forms, the server-code pass and the reads. The writes are in
// hub_project_writes.cpp.
#include "engine/hub/hub_project_repository.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_rules.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/database_timestamp.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::ReadId;
using hub_store::ReadOptionalId;
using hub_store::ReadOptionalTime;
using hub_store::ReadTime;

std::optional<HubProject> LoadProject(SqliteConnection& connection, const Guid& projectId,
                                      const CancellationToken& cancel) {
    Command select(connection, fmt::format("SELECT {} FROM HubProjects WHERE ProjectId = @ProjectId;",
                                           hub_store::kProjectColumns),
                   cancel);
    select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
    if (!select.Read()) return std::nullopt;
    return HubProjectRepository::MapProject(select.Row());
}

// The rows of one table of the project, mapped in the order of the query.
template <typename Map>
auto LoadList(SqliteConnection& connection, std::string_view sql, const Guid& projectId,
              const CancellationToken& cancel, Map map) {
    std::vector<decltype(map(std::declval<const SqlRow&>(), projectId))> list;
    Command select(connection, sql, cancel);
    select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
    while (select.Read()) list.push_back(map(select.Row(), projectId));
    return list;
}

// The list loads select the rows whose ProjectId text equals the hyphenated form of the project's id, so
// that column is not parsed again: every row belongs to `projectId`.
HubVirtualNode MapNode(const SqlRow& row, const Guid& projectId) {
    HubVirtualNode node;
    node.NodeId = ReadId(row, 0);
    node.ProjectId = projectId;
    node.ParentNodeId = ReadOptionalId(row, 2);
    node.Kind = static_cast<HubNodeKind>(row.GetInt32(3));
    node.Name = row.GetString(4);
    node.SourcePath = row.GetStringOrNull(5);
    node.SortOrder = row.GetInt64(6);
    node.UploadPolicy = static_cast<HubUploadPolicy>(row.GetInt32(7));
    if (!row.IsNull(8)) node.SourceLength = row.GetInt64(8);
    node.SourceLastWriteTimeUtc = ReadOptionalTime(row, 9);
    node.ParentRelativePath = row.GetString(10);
    return node;
}

HubMountOverride MapOverride(const SqlRow& row, const Guid& projectId) {
    HubMountOverride item;
    item.ProjectId = projectId;
    item.MountNodeId = ReadId(row, 1);
    item.RelativePath = row.GetString(2);
    item.VirtualName = row.GetStringOrNull(3);
    item.UploadPolicy = static_cast<HubUploadPolicy>(row.GetInt32(4));
    return item;
}

HubMember MapMember(const SqlRow& row, const Guid& projectId) {
    HubMember member;
    member.ProjectId = projectId;
    member.MemberId = ReadId(row, 1);
    member.EnteredEmail = row.GetString(2);
    member.NormalizedEmail = row.GetString(3);
    member.CreatedAtUtc = ReadTime(row, 4);
    return member;
}

HubGroup MapGroup(const SqlRow& row, const Guid& projectId) {
    return HubGroup(ReadId(row, 0), projectId, row.GetString(2));
}

HubGroupMember MapGroupMember(const SqlRow& row, const Guid& projectId) {
    return HubGroupMember(projectId, ReadId(row, 1), ReadId(row, 2));
}

HubAclRule MapRule(const SqlRow& row, const Guid& projectId) {
    return HubAclRule(ReadId(row, 0), projectId, static_cast<HubAclTargetKind>(row.GetInt32(2)),
                      ReadOptionalId(row, 3), ReadOptionalId(row, 4), row.GetStringOrNull(5),
                      static_cast<HubPermission>(row.GetInt32(6)), static_cast<HubAclScope>(row.GetInt32(7)),
                      static_cast<HubAclAudience>(row.GetInt32(8)));
}

// Sorted by LoadNodes, not by SQLite (see there).
constexpr std::string_view kNodesQuery =
    "SELECT NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, UploadPolicy, SourceLength, "
    "SourceLastWriteTimeUtc, ParentRelativePath FROM HubVirtualNodes WHERE ProjectId = @ProjectId;";

// SQLite's NOCASE collation: ASCII letters folded to lower case, then bytes compared, the shorter text first.
int CompareNoCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
    };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A node's place in the load order, without the name: the parent as two big-endian halves of its text-order
// bytes (so comparing the numbers compares the Guids), then the sort order. Sorting these small keys instead
// of indices into the wide rows keeps the comparisons in one compact array.
struct NodeOrderKey {
    std::uint64_t ParentHigh = 0;
    std::uint64_t ParentLow = 0;
    std::int64_t SortOrder = 0;
    size_t Index = 0;
    bool HasParent = false;
};

std::uint64_t BigEndianHalf(const std::array<std::uint8_t, 16>& bytes, size_t at) {
    std::uint64_t value = 0;
    for (size_t i = at; i < at + 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

NodeOrderKey OrderKey(const HubVirtualNode& node, size_t index) {
    NodeOrderKey key;
    key.Index = index;
    key.SortOrder = node.SortOrder;
    if (node.ParentNodeId) {
        key.HasParent = true;
        key.ParentHigh = BigEndianHalf(node.ParentNodeId->TextOrderBytes(), 0);
        key.ParentLow = BigEndianHalf(node.ParentNodeId->TextOrderBytes(), 8);
    }
    return key;
}

// The nodes in the order of "ParentNodeId, SortOrder, Name COLLATE NOCASE" (no parent first; ids are stored in
// their one text form, whose order is the order of Guid); rows equal in all three keep the order they were read
// in. The rows are sorted here: SQLite's sorter copies every wide row into a temporary tree, which made the load
// several times slower than reading the rows.
std::vector<HubVirtualNode> LoadNodes(SqliteConnection& connection, const Guid& projectId,
                                      const CancellationToken& cancel) {
    std::vector<HubVirtualNode> rows;
    {
        Command count(connection, "SELECT COUNT(*) FROM HubVirtualNodes WHERE ProjectId = @ProjectId;", cancel);
        count.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
        if (count.Read()) {
            const auto expected = static_cast<size_t>(std::max<std::int64_t>(0, count.Row().GetInt64(0)));
            rows.reserve(expected);
        }
    }
    {
        Command select(connection, kNodesQuery, cancel);
        select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
        while (select.Read()) rows.push_back(MapNode(select.Row(), projectId));
    }
    std::vector<NodeOrderKey> keys(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) keys[i] = OrderKey(rows[i], i);
    std::sort(keys.begin(), keys.end(), [&](const NodeOrderKey& a, const NodeOrderKey& b) {
        if (a.HasParent != b.HasParent) return b.HasParent;
        if (a.ParentHigh != b.ParentHigh) return a.ParentHigh < b.ParentHigh;
        if (a.ParentLow != b.ParentLow) return a.ParentLow < b.ParentLow;
        if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
        const HubVirtualNode& x = rows[a.Index];
        const HubVirtualNode& y = rows[b.Index];
        const int names = CompareNoCase(x.Name ? std::string_view(*x.Name) : std::string_view(),
                                        y.Name ? std::string_view(*y.Name) : std::string_view());
        if (names != 0) return names < 0;
        return a.Index < b.Index;
    });
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = keys[i].Index;
    // Moves the rows into that order in place, one cycle of the permutation at a time: a second list of this
    // size would cost as much as reading the rows.
    std::vector<bool> placed(rows.size());
    for (size_t start = 0; start < rows.size(); ++start) {
        if (placed[start] || order[start] == start) continue;
        HubVirtualNode first = std::move(rows[start]);
        size_t at = start;
        for (;;) {
            placed[at] = true;
            const size_t next = order[at];
            if (next == start) {
                rows[at] = std::move(first);
                break;
            }
            rows[at] = std::move(rows[next]);
            at = next;
        }
    }
    return rows;
}

constexpr std::string_view kOverridesQuery =
    "SELECT ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy FROM HubMountOverrides "
    "WHERE ProjectId = @ProjectId ORDER BY MountNodeId, RelativePath;";
constexpr std::string_view kMembersQuery =
    "SELECT ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc FROM HubMembers "
    "WHERE ProjectId = @ProjectId ORDER BY CreatedAtUtc, NormalizedEmail;";
constexpr std::string_view kGroupsQuery =
    "SELECT GroupId, ProjectId, Name FROM HubGroups WHERE ProjectId = @ProjectId ORDER BY Name COLLATE NOCASE;";
constexpr std::string_view kGroupMembersQuery =
    "SELECT ProjectId, GroupId, MemberId FROM HubGroupMembers WHERE ProjectId = @ProjectId "
    "ORDER BY GroupId, MemberId;";
constexpr std::string_view kRulesQuery =
    "SELECT RuleId, ProjectId, TargetKind, NodeId, MountNodeId, RelativePath, Permission, Scope, Audience "
    "FROM HubAclRules WHERE ProjectId = @ProjectId "
    "ORDER BY TargetKind, NodeId, MountNodeId, RelativePath, Permission;";

// The two subject tables of a rule: the only names joined into a subject query.
struct SubjectTable {
    std::string_view Table;
    std::string_view Column;
    HubGuidList HubAclRule::*List;
};
const std::array<SubjectTable, 2> kSubjectTables{{
    {"HubAclUserSubjects", "MemberId", &HubAclRule::MemberIds},
    {"HubAclGroupSubjects", "GroupId", &HubAclRule::GroupIds},
}};

// Appends the subjects of one table to the loaded rules, in the text order of the subject ids. A row of a rule
// that was not loaded is skipped without reading its id.
void LoadAclSubjects(SqliteConnection& connection, const Guid& projectId, const SubjectTable& subjects,
                     const std::unordered_map<Guid, HubAclRule*>& rulesById, const CancellationToken& cancel) {
    Command select(connection,
                   fmt::format("SELECT RuleId, {1} FROM {0} WHERE ProjectId = @ProjectId ORDER BY RuleId, {1};",
                               subjects.Table, subjects.Column),
                   cancel);
    select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
    while (select.Read()) {
        const SqlRow row = select.Row();
        const auto rule = rulesById.find(ReadId(row, 0));
        if (rule == rulesById.end()) continue;
        (rule->second->*subjects.List)->push_back(ReadId(row, 1));
    }
}

template <typename T>
HubList<T> Share(std::vector<T> list) {
    return std::make_shared<std::vector<T>>(std::move(list));
}

}  // namespace

namespace hub_store {

void EnsureServerCodes(SqliteConnection& connection, const CancellationToken& cancel) {
    std::vector<std::string> ids;
    {
        Command select(connection, "SELECT ProjectId FROM HubProjects WHERE ServerCode IS NULL;", cancel);
        select.Bind({});
        while (select.Read()) ids.push_back(select.Row().GetString(0));
    }
    if (ids.empty()) return;
    Command update(connection,
                   "UPDATE HubProjects SET ServerCode = @ServerCode WHERE ProjectId = @ProjectId AND ServerCode IS NULL;",
                   cancel);
    for (const auto& id : ids) {
        update.Bind({{"@ServerCode", HubCode::NewServerCode()}, {"@ProjectId", id}}).Execute();
    }
}

}  // namespace hub_store

HubProjectRepository::HubProjectRepository() : HubProjectRepository(DatabaseManager::ConnectionString()) {}

HubProjectRepository::HubProjectRepository(std::string connectionString)
    : m_connectionString(std::move(connectionString)) {}

std::string HubProjectRepository::ToDatabaseTimestamp(const DateTimeOffset& value) {
    return brevantix::ToDatabaseTimestamp(value);
}

DateTimeOffset HubProjectRepository::ParseDatabaseTimestamp(std::string_view text) {
    return brevantix::ParseDatabaseTimestamp(text, DatabaseTimestampShapes::Any);
}

HubProject HubProjectRepository::MapProject(const SqlRow& row) {
    HubProject project;
    project.ProjectId = ReadId(row, 0);
    project.Name = row.GetString(1);
    project.ServerCode = row.GetString(2);
    project.Status = static_cast<HubProjectStatus>(row.GetInt32(3));
    project.Revision = row.GetInt32(4);
    project.CreatedAtUtc = ReadTime(row, 5);
    project.UpdatedAtUtc = ReadTime(row, 6);
    project.LastAccessedAtUtc = ReadOptionalTime(row, 7);
    project.WebhookEnabled = row.GetBoolean(8);
    project.AccessMode = static_cast<HubAccessMode>(row.GetInt32(9));
    project.ReceiveStoragePolicy =
        hub_store::NormalizeReceivePolicy(row.IsNull(10) ? std::nullopt : std::optional(row.GetInt64(10)));
    return project;
}

boost::asio::awaitable<std::optional<HubProject>> HubProjectRepository::GetProjectAsync(
    Guid projectId, CancellationToken cancel) const {
    // The job borrows from this frame, which stays alive until the job has finished.
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        hub_store::EnsureServerCodes(connection, cancel);
        return LoadProject(connection, projectId, cancel);
    });
}

boost::asio::awaitable<std::vector<HubProject>> HubProjectRepository::ListProjectsAsync(
    CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        hub_store::EnsureServerCodes(connection, cancel);
        std::vector<HubProject> projects;
        Command select(connection,
                       fmt::format("SELECT {} FROM HubProjects "
                                   "ORDER BY COALESCE(LastAccessedAtUtc, UpdatedAtUtc) DESC, Name COLLATE NOCASE;",
                                   hub_store::kProjectColumns),
                       cancel);
        select.Bind({});
        while (select.Read()) projects.push_back(MapProject(select.Row()));
        return projects;
    });
}

boost::asio::awaitable<std::optional<HubProjectSnapshot>> HubProjectRepository::LoadSnapshotAsync(
    Guid projectId, CancellationToken cancel) const {
    co_return co_await RunBlocking([&]() -> std::optional<HubProjectSnapshot> {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        hub_store::EnsureServerCodes(connection, cancel);
        // Every read below sees the state committed when the project row is read.
        ImmediateTransaction view(connection, ImmediateTransaction::Kind::Read);
        const auto step = [this](std::string_view table) {
            if (m_loadStepHook) m_loadStepHook(table);
        };
        std::optional<HubProject> project = LoadProject(connection, projectId, cancel);
        if (!project) return std::nullopt;
        step("HubProjects");
        auto nodes = LoadNodes(connection, projectId, cancel);
        step("HubVirtualNodes");
        auto overrides = LoadList(connection, kOverridesQuery, projectId, cancel, MapOverride);
        step("HubMountOverrides");
        auto members = LoadList(connection, kMembersQuery, projectId, cancel, MapMember);
        step("HubMembers");
        auto groups = LoadList(connection, kGroupsQuery, projectId, cancel, MapGroup);
        step("HubGroups");
        auto groupMembers = LoadList(connection, kGroupMembersQuery, projectId, cancel, MapGroupMember);
        step("HubGroupMembers");
        auto rules = LoadList(connection, kRulesQuery, projectId, cancel, MapRule);
        step("HubAclRules");
        std::unordered_map<Guid, HubAclRule*> rulesById;
        rulesById.reserve(rules.size());
        for (auto& rule : rules) rulesById.emplace(rule.RuleId, &rule);
        for (const auto& subjects : kSubjectTables) {
            LoadAclSubjects(connection, projectId, subjects, rulesById, cancel);
            step(subjects.Table);
        }
        view.Commit();

        HubProjectSnapshot snapshot(std::move(*project), Share(std::move(nodes)));
        snapshot.Overrides = Share(std::move(overrides));
        snapshot.Members = Share(std::move(members));
        snapshot.Groups = Share(std::move(groups));
        snapshot.GroupMembers = Share(std::move(groupMembers));
        snapshot.AclRules = Share(std::move(rules));
        HubProjectRules::ValidateSnapshot(snapshot, false);
        return snapshot;
    });
}

}  // namespace brevantix

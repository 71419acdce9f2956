// HubProjectRepository: the shared column forms, the server-code pass and the reads. The writes are in
// hub_project_writes.cpp.
#include "engine/hub/hub_project_repository.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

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
void MapNode(const SqlRow& row, const Guid& projectId, HubVirtualNode& node) {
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

// The nodes in the order of "ParentNodeId, SortOrder, Name COLLATE NOCASE" (no parent first; ids are stored in
// their one text form, whose order is the order of Guid); rows equal in all three keep the order they were read
// in. The rows are sorted here: SQLite's sorter copies every wide row into a temporary tree, which made the load
// several times slower than reading the rows. They are mapped in place into fixed-size blocks, which never move
// while the rows are read, and grouped by parent as they come, each group holding (sort order, read position)
// pairs in read order. Only the few parents are sorted; a group is sorted only when its rows did not come in
// sort order, and a run of equal sort orders only by name. Each row is then moved once into its place.
std::vector<HubVirtualNode> LoadNodes(SqliteConnection& connection, const Guid& projectId,
                                      const CancellationToken& cancel) {
    constexpr size_t kBlockSize = 256;
    using Entry = std::pair<std::int64_t, size_t>;  // sort order, read position
    struct Group {
        std::optional<Guid> Parent;
        std::vector<Entry> Entries;
    };
    std::vector<std::vector<HubVirtualNode>> blocks;
    std::vector<Group> groups(1);  // the roots first
    std::unordered_map<Guid, size_t> groupOfParent;
    size_t count = 0;
    {
        Command select(connection, kNodesQuery, cancel);
        select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
        while (select.Read()) {
            if (blocks.empty() || blocks.back().size() == kBlockSize) {
                blocks.emplace_back().reserve(kBlockSize);
            }
            HubVirtualNode& node = blocks.back().emplace_back();
            MapNode(select.Row(), projectId, node);
            size_t group = 0;
            if (node.ParentNodeId) {
                const auto [found, added] = groupOfParent.try_emplace(*node.ParentNodeId, groups.size());
                if (added) groups.push_back(Group{node.ParentNodeId, {}});
                group = found->second;
            }
            groups[group].Entries.emplace_back(node.SortOrder, count++);
        }
    }
    const auto at = [&blocks](size_t index) -> HubVirtualNode& {
        return blocks[index / kBlockSize][index % kBlockSize];
    };
    const auto name = [&at](const Entry& entry) {
        const HubVirtualNode& node = at(entry.second);
        return node.Name ? std::string_view(*node.Name) : std::string_view();
    };
    std::sort(groups.begin() + 1, groups.end(), [](const Group& a, const Group& b) { return *a.Parent < *b.Parent; });
    std::vector<HubVirtualNode> rows;
    rows.reserve(count);
    for (Group& group : groups) {
        std::vector<Entry>& entries = group.Entries;
        if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
        for (auto run = entries.begin(); run != entries.end();) {
            auto end = run + 1;
            while (end != entries.end() && end->first == run->first) ++end;
            if (end - run > 1) {
                std::stable_sort(run, end,
                                 [&](const Entry& a, const Entry& b) { return CompareNoCase(name(a), name(b)) < 0; });
            }
            run = end;
        }
        for (const Entry& entry : entries) rows.push_back(std::move(at(entry.second)));
    }
    return rows;
}

// The overrides and the rules are sorted here too, in the order of the commented ORDER BY, which their unique
// indexes make total. Ids compare as Guids (their one stored text form has the same order), texts by their
// bytes as SQLite's BINARY collation does, and an absent value comes first as NULL does.
// ORDER BY MountNodeId, RelativePath
constexpr std::string_view kOverridesQuery =
    "SELECT ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy FROM HubMountOverrides "
    "WHERE ProjectId = @ProjectId;";
bool OverrideOrder(const HubMountOverride& a, const HubMountOverride& b) {
    return std::tie(a.MountNodeId, a.RelativePath) < std::tie(b.MountNodeId, b.RelativePath);
}
constexpr std::string_view kMembersQuery =
    "SELECT ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc FROM HubMembers "
    "WHERE ProjectId = @ProjectId ORDER BY CreatedAtUtc, NormalizedEmail;";
constexpr std::string_view kGroupsQuery =
    "SELECT GroupId, ProjectId, Name FROM HubGroups WHERE ProjectId = @ProjectId ORDER BY Name COLLATE NOCASE;";
constexpr std::string_view kGroupMembersQuery =
    "SELECT ProjectId, GroupId, MemberId FROM HubGroupMembers WHERE ProjectId = @ProjectId "
    "ORDER BY GroupId, MemberId;";
// ORDER BY TargetKind, NodeId, MountNodeId, RelativePath, Permission
constexpr std::string_view kRulesQuery =
    "SELECT RuleId, ProjectId, TargetKind, NodeId, MountNodeId, RelativePath, Permission, Scope, Audience "
    "FROM HubAclRules WHERE ProjectId = @ProjectId;";
bool RuleOrder(const HubAclRule& a, const HubAclRule& b) {
    return std::tie(a.TargetKind, a.NodeId, a.MountNodeId, a.RelativePath, a.Permission) <
           std::tie(b.TargetKind, b.NodeId, b.MountNodeId, b.RelativePath, b.Permission);
}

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
// that was not loaded is skipped without reading its id. The rows of one rule come together, so the rule is
// looked up again only when the rule id text changes.
void LoadAclSubjects(SqliteConnection& connection, const Guid& projectId, const SubjectTable& subjects,
                     const std::unordered_map<Guid, HubAclRule*>& rulesById, const CancellationToken& cancel) {
    Command select(connection,
                   fmt::format("SELECT RuleId, {1} FROM {0} WHERE ProjectId = @ProjectId ORDER BY RuleId, {1};",
                               subjects.Table, subjects.Column),
                   cancel);
    select.Bind({{"@ProjectId", hub_store::IdValue(projectId)}});
    std::string ruleText;
    HubAclRule* rule = nullptr;
    bool first = true;
    while (select.Read()) {
        const SqlRow row = select.Row();
        const std::string_view text = row.GetText(0);
        if (first || text != ruleText) {
            first = false;
            ruleText.assign(text);
            const auto found = rulesById.find(Guid::Parse(text));
            rule = found == rulesById.end() ? nullptr : found->second;
        }
        if (rule) (rule->*subjects.List)->push_back(ReadId(row, 1));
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
        step("HubProjects");
        if (!project) return std::nullopt;
        auto nodes = LoadNodes(connection, projectId, cancel);
        step("HubVirtualNodes");
        auto overrides = LoadList(connection, kOverridesQuery, projectId, cancel, MapOverride);
        std::sort(overrides.begin(), overrides.end(), OverrideOrder);
        step("HubMountOverrides");
        auto members = LoadList(connection, kMembersQuery, projectId, cancel, MapMember);
        step("HubMembers");
        auto groups = LoadList(connection, kGroupsQuery, projectId, cancel, MapGroup);
        step("HubGroups");
        auto groupMembers = LoadList(connection, kGroupMembersQuery, projectId, cancel, MapGroupMember);
        step("HubGroupMembers");
        auto rules = LoadList(connection, kRulesQuery, projectId, cancel, MapRule);
        std::sort(rules.begin(), rules.end(), RuleOrder);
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

// HubProjectRepository: creation, the snapshot save, setting changes, touching and deletion.
#include <sqlite3.h>

#include <array>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_project_rules.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::IdValue;
using hub_store::TimeValue;

// Guards the increment, because signed overflow is undefined in C++: 2147483646 gives 2147483647,
// while 2147483647 itself throws. Both callers run this before they open the database, so the
// failure leaves the stored row as it was.
std::int32_t NextRevision(std::int32_t expected) {
    if (expected == std::numeric_limits<std::int32_t>::max()) {
        throw OverflowException("Arithmetic operation resulted in an overflow.");
    }
    return expected + 1;
}

// The access-rule document, children before the rows they reference; the only names joined into its deletes.
constexpr std::array<std::string_view, 5> kDocumentTables{"HubAclUserSubjects", "HubAclGroupSubjects",
                                                          "HubGroupMembers", "HubAclRules", "HubGroups"};
// Every table of a project, children before parents.
constexpr std::array<std::string_view, 9> kProjectTables{
    "HubAclUserSubjects", "HubAclGroupSubjects", "HubGroupMembers", "HubAclRules",    "HubGroups",
    "HubMembers",         "HubMountOverrides",   "HubVirtualNodes", "HubProjects"};

// SQLite cannot bind a table name as a parameter, so the name is formatted into the statement;
// pass only constant names, as the callers here do. The project id stays bound. Deleting no rows
// counts as success, so a project with empty tables needs no special case.
void DeleteProjectRows(SqliteConnection& connection, std::string_view table, const SqlParameters& project,
                       const CancellationToken& cancel) {
    Command(connection, fmt::format("DELETE FROM {} WHERE ProjectId = @ProjectId;", table), cancel)
        .Bind(project)
        .Execute();
}

// Inserts the nodes parents first: breadth first from the top-level nodes, each parent's children in list
// order. A node that is never reached (its parent is missing, or it sits in a cycle) fails the save.
void InsertNodes(SqliteConnection& connection, const std::vector<HubVirtualNode>& nodes,
                 const CancellationToken& cancel) {
    // The map holds pointers into `nodes`, so the caller's vector must not change until the last
    // insert has run.
    std::unordered_map<Guid, std::vector<const HubVirtualNode*>> children;
    children.reserve(nodes.size());
    // A node without a parent is filed under the default Guid, which stands for the top level.
    // With A and C at the top and B and D under A, the map is {default: A, C; A: B, D} and the
    // rows are written in the order A, C, B, D.
    for (const auto& node : nodes) children[node.ParentNodeId.value_or(Guid())].push_back(&node);

    // Prepared once and bound again for every node, so a large tree does not pay for parsing the
    // statement per row.
    Command insert(connection,
                   "INSERT INTO HubVirtualNodes (NodeId, ProjectId, ParentNodeId, Kind, Name, SourcePath, SortOrder, "
                   "UploadPolicy, SourceLength, SourceLastWriteTimeUtc, ParentRelativePath) VALUES (@NodeId, "
                   "@ProjectId, @ParentNodeId, @Kind, @Name, @SourcePath, @SortOrder, @UploadPolicy, @SourceLength, "
                   "@SourceLastWriteTimeUtc, @ParentRelativePath);",
                   cancel);
    std::deque<const HubVirtualNode*> queue;
    // Uses find instead of the index operator, which would add an empty group to the map for every
    // leaf.
    const auto enqueueChildren = [&](const Guid& parent) {
        const auto group = children.find(parent);
        if (group != children.end()) queue.insert(queue.end(), group->second.begin(), group->second.end());
    };
    enqueueChildren(Guid());
    std::unordered_set<Guid> written;
    written.reserve(nodes.size());
    while (!queue.empty()) {
        // The queue holds pointers, so this reference is to the caller's node and stays valid
        // after the pop.
        const HubVirtualNode& node = *queue.front();
        queue.pop_front();
        // An absent ParentRelativePath is written as empty text and not as NULL, so a node saved
        // without one has an empty string there once it is loaded again.
        insert
            .Bind({{"@NodeId", IdValue(node.NodeId)},
                   {"@ProjectId", IdValue(node.ProjectId)},
                   {"@ParentNodeId", IdValue(node.ParentNodeId)},
                   {"@Kind", node.Kind},
                   {"@Name", node.Name},
                   {"@SourcePath", node.SourcePath},
                   {"@SortOrder", node.SortOrder},
                   {"@UploadPolicy", node.UploadPolicy},
                   {"@SourceLength", node.SourceLength},
                   {"@SourceLastWriteTimeUtc", TimeValue(node.SourceLastWriteTimeUtc)},
                   {"@ParentRelativePath", node.ParentRelativePath.value_or(std::string())}})
            .Execute();
        written.insert(node.NodeId);
        // The children are queued only after their parent's row is in the table, which is what
        // keeps each ParentNodeId pointing at an existing row.
        enqueueChildren(node.NodeId);
    }
    // Compares distinct written ids with the length of the list. If two of five nodes name each
    // other as parent, neither is reached from the top level, `written` ends at 3 and the save
    // fails. The throw leaves the caller's transaction uncommitted, so the rows already inserted
    // are rolled back.
    if (written.size() != nodes.size()) {
        throw HubValidationException("The virtual tree contains an unresolvable parent relationship.");
    }
}

// Has to run after InsertNodes, because every override names its mount by node id. The project id
// comes from each record, not from the project being saved.
void InsertOverrides(SqliteConnection& connection, const std::vector<HubMountOverride>& overrides,
                     const CancellationToken& cancel) {
    // Without overrides the statement is not even prepared.
    if (overrides.empty()) return;
    Command insert(connection,
                   "INSERT INTO HubMountOverrides (ProjectId, MountNodeId, RelativePath, VirtualName, UploadPolicy) "
                   "VALUES (@ProjectId, @MountNodeId, @RelativePath, @VirtualName, @UploadPolicy);",
                   cancel);
    for (const auto& item : overrides) {
        insert
            .Bind({{"@ProjectId", IdValue(item.ProjectId)},
                   {"@MountNodeId", IdValue(item.MountNodeId)},
                   {"@RelativePath", item.RelativePath},
                   {"@VirtualName", item.VirtualName},
                   {"@UploadPolicy", item.UploadPolicy}})
            .Execute();
    }
}

// Whether the project has a member row with this id.
bool MemberExists(SqliteConnection& connection, const SqlValue& projectId, const SqlValue& memberId,
                  const CancellationToken& cancel) {
    // The selected constant is not read: the answer is whether a row comes back at all.
    Command find(connection, "SELECT 1 FROM HubMembers WHERE ProjectId = @ProjectId AND MemberId = @MemberId;", cancel);
    find.Bind({{"@ProjectId", projectId}, {"@MemberId", memberId}});
    return find.Read();
}

// Inserts a group membership or a user subject. A member whose row has gone (deleted after the snapshot was
// loaded) means the snapshot is stale, reported as a conflict so that the editor reloads; any other broken
// reference is the database's constraint error.
void InsertMemberReference(Command& insert, SqliteConnection& connection, const SqlParameters& values,
                           const HubProject& project, std::int32_t expectedRevision, const CancellationToken& cancel) {
    // `values` must contain @ProjectId and @MemberId under exactly these names, since the handler
    // below reads them back to look for the member.
    try {
        insert.Bind(values).Execute();
    } catch (const SqliteException& e) {
        // SQLite reports that a foreign key failed but not which one, so the member is looked up
        // on the same connection, inside the same transaction. If its row is still there, the
        // group or rule reference was the broken one and the original error goes on. The lookup is
        // skipped for every other error, such as a duplicate key.
        if (e.ExtendedResultCode() != SQLITE_CONSTRAINT_FOREIGNKEY ||
            MemberExists(connection, values.at("@ProjectId"), values.at("@MemberId"), cancel)) {
            throw;
        }
        // Reported as a conflict although the project row did match the expected revision earlier
        // in this transaction. That raise of the revision is rolled back together with the rest.
        throw HubRevisionConflictException(project.ProjectId, expectedRevision);
    }
}

// Groups, then memberships, then each rule followed by its user and group subjects, ids from the records.
void InsertAclDocument(SqliteConnection& connection, const HubProjectSnapshot& snapshot, const HubProject& project,
                       std::int32_t expectedRevision, const CancellationToken& cancel) {
    // Groups go first because both the memberships and the group subjects of the rules refer to
    // them.
    Command insertGroup(connection,
                        "INSERT INTO HubGroups (ProjectId, GroupId, Name) VALUES (@ProjectId, @GroupId, @Name);",
                        cancel);
    for (const auto& group : *snapshot.Groups) {
        insertGroup
            .Bind({{"@ProjectId", IdValue(group.ProjectId)},
                   {"@GroupId", IdValue(group.GroupId)},
                   {"@Name", group.Name}})
            .Execute();
    }
    Command insertMembership(connection,
                             "INSERT INTO HubGroupMembers (ProjectId, GroupId, MemberId) "
                             "VALUES (@ProjectId, @GroupId, @MemberId);",
                             cancel);
    // Members are not written by the save, so a membership can name a member that is no longer
    // stored. That is why these rows go through InsertMemberReference and the groups above do not.
    for (const auto& membership : *snapshot.GroupMembers) {
        InsertMemberReference(insertMembership, connection,
                              {{"@ProjectId", IdValue(membership.ProjectId)},
                               {"@GroupId", IdValue(membership.GroupId)},
                               {"@MemberId", IdValue(membership.MemberId)}},
                              project, expectedRevision, cancel);
    }
    // The rule statement and the two subject statements are prepared outside the loop and take
    // turns inside it, since each rule row must exist before its own subjects are inserted.
    Command insertRule(connection,
                       "INSERT INTO HubAclRules (ProjectId, RuleId, TargetKind, NodeId, MountNodeId, RelativePath, "
                       "Permission, Scope, Audience) VALUES (@ProjectId, @RuleId, @TargetKind, @NodeId, "
                       "@MountNodeId, @RelativePath, @Permission, @Scope, @Audience);",
                       cancel);
    Command insertUser(connection,
                       "INSERT INTO HubAclUserSubjects (ProjectId, RuleId, MemberId) "
                       "VALUES (@ProjectId, @RuleId, @MemberId);",
                       cancel);
    Command insertGroupSubject(connection,
                               "INSERT INTO HubAclGroupSubjects (ProjectId, RuleId, GroupId) "
                               "VALUES (@ProjectId, @RuleId, @GroupId);",
                               cancel);
    for (const auto& rule : *snapshot.AclRules) {
        // Both ids are converted once and shared by the rule's row and all its subject rows.
        const SqlValue projectId = IdValue(rule.ProjectId);
        const SqlValue ruleId = IdValue(rule.RuleId);
        insertRule
            .Bind({{"@ProjectId", projectId},
                   {"@RuleId", ruleId},
                   {"@TargetKind", rule.TargetKind},
                   {"@NodeId", IdValue(rule.NodeId)},
                   {"@MountNodeId", IdValue(rule.MountNodeId)},
                   {"@RelativePath", rule.RelativePath},
                   {"@Permission", rule.Permission},
                   {"@Scope", rule.Scope},
                   {"@Audience", rule.Audience}})
            .Execute();
        // A null subject list is treated like an empty one: the rule is stored without subjects of
        // that kind.
        if (rule.MemberIds) {
            for (const auto& memberId : *rule.MemberIds) {
                InsertMemberReference(insertUser, connection,
                                      {{"@ProjectId", projectId}, {"@RuleId", ruleId}, {"@MemberId", IdValue(memberId)}},
                                      project, expectedRevision, cancel);
            }
        }
        if (rule.GroupIds) {
            // Executed directly, without the stale-member handling: the groups were inserted from
            // this same snapshot a moment ago, so a missing one does not mean that somebody else
            // changed the project. A failure here stays a database error.
            for (const auto& groupId : *rule.GroupIds) {
                insertGroupSubject.Bind({{"@ProjectId", projectId}, {"@RuleId", ruleId}, {"@GroupId", IdValue(groupId)}})
                    .Execute();
            }
        }
    }
}

// Gives the result a vector of its own, and turns a null list into an empty one, so callers can
// use the copy without a null check. Elements are copied by value: a list held inside an element
// would still be shared with the source, which is why rules are copied with CloneRule instead.
template <typename T>
HubList<T> CopyList(const HubList<T>& list) {
    return list ? std::make_shared<std::vector<T>>(*list) : std::make_shared<std::vector<T>>();
}

}  // namespace

HubAclRule HubProjectRepository::CloneRule(const HubAclRule& rule) {
    // This plain copy still points at the subject lists of the source. Both are replaced below;
    // otherwise adding an id to the copy would add it to the source as well.
    HubAclRule copy = rule;
    copy.MemberIds = CopyList(rule.MemberIds);
    copy.GroupIds = CopyList(rule.GroupIds);
    return copy;
}

boost::asio::awaitable<HubProject> HubProjectRepository::CreateAsync(std::string name, HubProjectStatus status,
                                                                     std::string serverCode,
                                                                     std::optional<DateTimeOffset> time,
                                                                     bool webhookEnabled,
                                                                     CancellationToken cancel) const {
    // The job captures the parameters by reference from this coroutine's frame, which the co_await
    // keeps alive until the job ends. The checks are part of the job, so their exceptions reach
    // the caller when it awaits the result.
    co_return co_await RunBlocking([&] {
        if (status != HubProjectStatus::Active && status != HubProjectStatus::Inactive) {
            throw HubValidationException("A valid project status is required.");
        }
        if (IsBlank(name)) throw HubValidationException("A project name is required.");
        // Trimmed before it is measured: 198 letters with three spaces on each side are 204
        // characters as passed in, but they are accepted and stored as 198.
        const std::string trimmed(TrimWhiteSpace(name));
        if (Utf16Length(trimmed) > 200) throw HubValidationException("Project names cannot exceed 200 characters.");
        // The check runs on the normalised code, which is also the form that is stored. The
        // exception text leaves the code out.
        std::string code = HubCode::NormalizeServerCode(serverCode);
        if (!HubCode::IsValidServerCode(code)) {
            throw HubValidationException("A valid 256-bit Hub server code is required.");
        }
        // The clock is taken once, so the three time columns are equal in a new row.
        const DateTimeOffset now = hub_store::WriteTime(time);
        // Starting at revision 0 means that the first save has to expect 0 and raises the row to
        // 1.
        HubProject project(Guid::NewGuid(), trimmed, std::move(code), status, 0, now, now, now);
        project.WebhookEnabled = webhookEnabled;

        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        hub_store::EnsureServerCodes(connection, cancel);
        // ReceiveStoragePolicy is not in the column list, so the row gets that column's default.
        // The insert is a single statement, which SQLite applies whole or not at all, so no
        // transaction is opened for it.
        Command(connection,
                "INSERT INTO HubProjects (ProjectId, Name, ServerCode, Status, Revision, CreatedAtUtc, UpdatedAtUtc, "
                "LastAccessedAtUtc, WebhookEnabled, AccessMode) VALUES (@ProjectId, @Name, @ServerCode, @Status, "
                "@Revision, @CreatedAtUtc, @UpdatedAtUtc, @LastAccessedAtUtc, @WebhookEnabled, @AccessMode);",
                cancel)
            .Bind({{"@ProjectId", IdValue(project.ProjectId)},
                   {"@Name", project.Name},
                   {"@ServerCode", project.ServerCode},
                   {"@Status", project.Status},
                   {"@Revision", project.Revision},
                   {"@CreatedAtUtc", TimeValue(project.CreatedAtUtc)},
                   {"@UpdatedAtUtc", TimeValue(project.UpdatedAtUtc)},
                   {"@LastAccessedAtUtc", TimeValue(project.LastAccessedAtUtc)},
                   {"@WebhookEnabled", project.WebhookEnabled},
                   {"@AccessMode", project.AccessMode}})
            .Execute();
        // Returns the record built above; the row is not read back.
        return project;
    });
}

boost::asio::awaitable<HubProjectSnapshot> HubProjectRepository::SaveSnapshotAsync(
    HubProjectSnapshot snapshot, std::int32_t expectedRevision, std::optional<DateTimeOffset> time,
    CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        // The validation may stat files: it runs here, on the blocking pool, like the rest.
        HubProjectRules::ValidateSnapshot(snapshot, true);
        // Compares two values of the caller with each other. Whether the stored row still has that
        // revision is decided later, by the WHERE clause of the update.
        if (snapshot.Project.Revision != expectedRevision) {
            throw HubRevisionConflictException(snapshot.Project.ProjectId, expectedRevision);
        }
        const DateTimeOffset now = hub_store::WriteTime(time);
        // Works on a copy, so the snapshot keeps its old revision and name while its lists are
        // being written and copied.
        HubProject updated = snapshot.Project;
        // The dereference relies on ValidateSnapshot having refused an absent or blank name.
        updated.Name = std::string(TrimWhiteSpace(*updated.Name));
        updated.Revision = NextRevision(expectedRevision);
        updated.UpdatedAtUtc = now;
        updated.ReceiveStoragePolicy = hub_store::NormalizeReceivePolicy(updated.ReceiveStoragePolicy);

        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        // Everything up to Commit stands or falls together: an exception from any step below
        // leaves the project as it was stored.
        ImmediateTransaction transaction(connection);
        const SqlParameters project{{"@ProjectId", IdValue(updated.ProjectId)}};
        // Tests and raises the revision in one statement. If two writers both expect 7, the first
        // finds 7 and stores 8; the second then matches no row and `changed` is 0. ServerCode and
        // CreatedAtUtc are not in the SET list, so a save cannot alter the stored ones.
        const int changed =
            Command(connection,
                    "UPDATE HubProjects SET Name = @Name, Status = @Status, WebhookEnabled = @WebhookEnabled, "
                    "AccessMode = @AccessMode, ReceiveStoragePolicy = @ReceiveStoragePolicy, Revision = @NewRevision, "
                    "UpdatedAtUtc = @UpdatedAtUtc, LastAccessedAtUtc = @LastAccessedAtUtc "
                    "WHERE ProjectId = @ProjectId AND Revision = @ExpectedRevision;",
                    cancel)
                .Bind({{"@ProjectId", IdValue(updated.ProjectId)},
                       {"@Name", updated.Name},
                       {"@Status", updated.Status},
                       {"@WebhookEnabled", updated.WebhookEnabled},
                       {"@AccessMode", updated.AccessMode},
                       {"@ReceiveStoragePolicy", updated.ReceiveStoragePolicy},
                       {"@NewRevision", updated.Revision},
                       {"@ExpectedRevision", expectedRevision},
                       {"@UpdatedAtUtc", TimeValue(now)},
                       {"@LastAccessedAtUtc", TimeValue(now)}})
                .Execute();
        // Comes before the deletes, so a stale save ends before it touches any list of the
        // project. A deleted project gives 0 rows too and is reported the same way.
        if (changed != 1) throw HubRevisionConflictException(updated.ProjectId, expectedRevision);
        // HubMembers is not among these tables: the save neither deletes nor inserts members, so
        // the member rows stored at this moment decide which memberships and user subjects can be
        // written.
        for (const std::string_view table : kDocumentTables) DeleteProjectRows(connection, table, project, cancel);
        // The tree is replaced as a whole, not compared row by row: nodes missing from the
        // snapshot disappear, and the others keep their ids because these come from the records.
        // The access rules, which may name nodes, are already gone at this point.
        DeleteProjectRows(connection, "HubVirtualNodes", project, cancel);
        InsertNodes(connection, *snapshot.Nodes, cancel);
        DeleteProjectRows(connection, "HubMountOverrides", project, cancel);
        InsertOverrides(connection, *snapshot.Overrides, cancel);
        // Runs last because a rule can name a node or a mount, and those rows must be in place by
        // now.
        InsertAclDocument(connection, snapshot, updated, expectedRevision, cancel);
        // Last point at which a cancellation still undoes the save. Commit is not given the token,
        // so a request that arrives later does not turn a stored save into a cancelled one.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();

        // `updated` is moved from here, so nothing below may use it; InsertAclDocument still
        // needed it above.
        HubProjectSnapshot saved(std::move(updated), CopyList(snapshot.Nodes));
        saved.Overrides = CopyList(snapshot.Overrides);
        saved.Members = CopyList(snapshot.Members);
        saved.Groups = CopyList(snapshot.Groups);
        saved.GroupMembers = CopyList(snapshot.GroupMembers);
        // Relies on the snapshot constructor having created an empty rule list. The rules are
        // added one by one through CloneRule so that their subject lists are not shared with the
        // snapshot passed in.
        saved.AclRules->reserve(snapshot.AclRules->size());
        for (const auto& rule : *snapshot.AclRules) saved.AclRules->push_back(CloneRule(rule));
        return saved;
    });
}

boost::asio::awaitable<HubProject> HubProjectRepository::SetSettingsAsync(
    Guid projectId, std::optional<HubProjectStatus> status, std::optional<bool> webhookEnabled,
    std::int32_t expectedRevision, std::optional<DateTimeOffset> time, CancellationToken cancel,
    bool updateReceivePolicy, std::optional<ReceiveStoragePolicy> receivePolicy) const {
    co_return co_await RunBlocking([&] {
        const std::int32_t newRevision = NextRevision(expectedRevision);
        const DateTimeOffset now = hub_store::WriteTime(time);
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        // A NULL parameter makes COALESCE keep the stored value, while false is bound as a value
        // and does switch the webhook off. The receive policy needs its own flag because NULL is a
        // real setting there. With no status, webhook false, the flag off and expected revision 4,
        // the row keeps its status and policy, turns the webhook off and goes to revision 5.
        Command update(connection,
                       fmt::format("UPDATE HubProjects SET Status = COALESCE(@Status, Status), "
                                   "WebhookEnabled = COALESCE(@WebhookEnabled, WebhookEnabled), "
                                   "ReceiveStoragePolicy = CASE WHEN @UpdateReceivePolicy = 1 "
                                   "THEN @ReceiveStoragePolicy ELSE ReceiveStoragePolicy END, "
                                   "Revision = @NewRevision, UpdatedAtUtc = @UpdatedAtUtc, "
                                   "LastAccessedAtUtc = @LastAccessedAtUtc "
                                   "WHERE ProjectId = @ProjectId AND Revision = @ExpectedRevision RETURNING {};",
                                   hub_store::kProjectColumns),
                       cancel);
        update.Bind({{"@ProjectId", IdValue(projectId)},
                     {"@Status", status},
                     {"@WebhookEnabled", webhookEnabled},
                     {"@UpdateReceivePolicy", updateReceivePolicy},
                     {"@ReceiveStoragePolicy", hub_store::NormalizeReceivePolicy(receivePolicy)},
                     {"@NewRevision", newRevision},
                     {"@ExpectedRevision", expectedRevision},
                     {"@UpdatedAtUtc", TimeValue(now)},
                     {"@LastAccessedAtUtc", TimeValue(now)}});
        // RETURNING gives a row only if the WHERE clause matched, so this one test covers both a
        // changed revision and a deleted project.
        if (!update.Read()) throw HubRevisionConflictException(projectId, expectedRevision);
        // RETURNING yields the values after the update, in the column order MapProject reads by
        // position, so no second query is needed and no other writer can get in between.
        HubProject project = MapProject(update.Row());
        // The row must be mapped before the statement is ended. Outside a transaction SQLite
        // commits when the statement completes, not when it hands out the row, so the project is
        // returned only after this call.
        update.Finish();
        return project;
    });
}

boost::asio::awaitable<HubProject> HubProjectRepository::SetStatusAsync(Guid projectId, HubProjectStatus status,
                                                                        std::int32_t expectedRevision,
                                                                        std::optional<DateTimeOffset> time,
                                                                        CancellationToken cancel) const {
    // SetSettingsAsync binds whatever status it is given, so the check is made here, before any
    // job goes to the blocking pool.
    if (status != HubProjectStatus::Active && status != HubProjectStatus::Inactive) {
        throw HubValidationException("Project status is invalid.");
    }
    co_return co_await SetSettingsAsync(projectId, status, std::nullopt, expectedRevision, time, std::move(cancel));
}

boost::asio::awaitable<HubProject> HubProjectRepository::SetWebhookEnabledAsync(Guid projectId, bool enabled,
                                                                                std::int32_t expectedRevision,
                                                                                std::optional<DateTimeOffset> time,
                                                                                CancellationToken cancel) const {
    // The absent status keeps the stored one, and the policy flag stays at its default of false.
    // The revision rises even when the switch already had this value.
    co_return co_await SetSettingsAsync(projectId, std::nullopt, enabled, expectedRevision, time, std::move(cancel));
}

boost::asio::awaitable<HubProject> HubProjectRepository::SetReceiveStoragePolicyAsync(
    Guid projectId, std::optional<ReceiveStoragePolicy> policy, std::int32_t expectedRevision,
    CancellationToken cancel) const {
    // The flag is true even when `policy` is absent, and that combination is what clears the
    // stored policy. No time is passed, so the row is stamped with the current time.
    co_return co_await SetSettingsAsync(projectId, std::nullopt, std::nullopt, expectedRevision, std::nullopt,
                                        std::move(cancel), true, policy);
}

boost::asio::awaitable<void> HubProjectRepository::DeleteAsync(Guid projectId, CancellationToken cancel) const {
    co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);  // every table is cleared by its own statement, children first
        const SqlParameters project{{"@ProjectId", IdValue(projectId)}};
        // Transfer sessions refer to the project through ProjectRef and are limited to one Side,
        // so DeleteProjectRows cannot be used for them. Session rows with another Side stay, even
        // if they hold the same reference.
        Command(connection, "DELETE FROM HubTransferSessions WHERE Side = @Side AND ProjectRef = @ProjectId;", cancel)
            .Bind({{"@Side", "Owner"}, {"@ProjectId", IdValue(projectId)}})
            .Execute();
        // The project row goes last, after everything that refers to it. The statements do not
        // look at the revision, so a delete succeeds whatever others have saved meanwhile.
        for (const std::string_view table : kProjectTables) DeleteProjectRows(connection, table, project, cancel);
        // A cancellation seen here rolls back all the deletes above, so a project is not left half
        // deleted.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
    });
}

boost::asio::awaitable<void> HubProjectRepository::TouchAsync(Guid projectId, std::optional<DateTimeOffset> time,
                                                              CancellationToken cancel) const {
    co_await RunBlocking([&] {
        const DateTimeOffset now = hub_store::WriteTime(time);
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        // The revision is neither tested nor raised, so opening a project does not make a pending
        // save conflict: an editor that loaded revision 7 can still save with 7. UpdatedAtUtc
        // stays as well, but the project moves up in ListProjectsAsync, which sorts by the access
        // time first.
        Command(connection, "UPDATE HubProjects SET LastAccessedAtUtc = @Now WHERE ProjectId = @ProjectId;", cancel)
            .Bind({{"@Now", TimeValue(now)}, {"@ProjectId", IdValue(projectId)}})
            .Execute();
    });
}

}  // namespace brevantix

/*
 * Stores the members of hub projects in the HubMembers table, with project id and normalised email
 * as the key. Each operation runs its SQL inside RunBlocking on a connection opened for that call,
 * so calls share nothing but the connection string. The lambdas capture by reference, including
 * the repository itself, so the repository has to outlive the operations awaited on it; ids,
 * emails and tokens are taken by value so that they live in the coroutine frame. Emails pass
 * through NormalizeEmail on both writes and lookups, which lets callers pass them as typed.
 */
#include "engine/hub/hub_member_repository.hpp"

#include <utility>

#include <fmt/format.h>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_repository_support.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"

namespace brevantix {

namespace {

using hub_store::Command;
using hub_store::IdValue;

// Map reads columns by position, 0 to 4 in this order. The RETURNING list in UpsertAsync spells
// out the same order and has to change together with this one.
constexpr std::string_view kColumns = "ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc";

SqlParameters KeyParameters(const Guid& projectId, std::string_view email) {
    return {{"@ProjectId", IdValue(projectId)}, {"@NormalizedEmail", HubMemberRepository::NormalizeEmail(email)}};
}

}  // namespace

HubMemberRepository::HubMemberRepository() : HubMemberRepository(DatabaseManager::ConnectionString()) {}

HubMemberRepository::HubMemberRepository(std::string connectionString)
    : m_connectionString(std::move(connectionString)) {}

// Gives "abc" for "  ABC ". Stored keys were made by this function, so a change to it leaves
// existing rows out of reach until their NormalizedEmail is rewritten.
std::string HubMemberRepository::NormalizeEmail(std::string_view email) {
    return ToLowerInvariant(TrimWhiteSpace(email));
}

// The constructor takes no member id, so column 1 is skipped there and assigned afterwards.
HubMember HubMemberRepository::Map(const SqlRow& row) {
    HubMember member(hub_store::ReadId(row, 0), row.GetString(2), row.GetString(3), hub_store::ReadTime(row, 4));
    member.MemberId = hub_store::ReadId(row, 1);
    return member;
}

// Adds a member or, if the project already has that email, replaces only its EnteredEmail. Say the
// first call stored id A at time T1: a second call with id B and time T2 returns A and T1 with the
// new spelling. Callers should go on with the returned record, not the one they passed. Any
// NormalizedEmail in the argument is ignored and computed anew.
boost::asio::awaitable<HubMember> HubMemberRepository::UpsertAsync(HubMember member, CancellationToken cancel) const {
    if (member.ProjectId.IsEmpty()) throw HubValidationException("A project ID is required.");
    // Has to stay ahead of the dereference of EnteredEmail below.
    if (IsBlank(member.EnteredEmail)) throw HubValidationException("A member email is required.");
    const std::string normalized = NormalizeEmail(*member.EnteredEmail);
    if (normalized.empty()) throw HubValidationException("A member email is required.");
    const Guid memberId = member.MemberId.IsEmpty() ? Guid::NewGuid() : member.MemberId;
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        // SQLite accepts this conflict target only if a unique index or primary key covers the
        // pair. DO UPDATE also matters for the result: with DO NOTHING, RETURNING gives no row on
        // a conflict and the Read check below would throw.
        Command upsert(connection,
                       "INSERT INTO HubMembers (ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc) "
                       "VALUES (@ProjectId, @MemberId, @EnteredEmail, @NormalizedEmail, @CreatedAtUtc) "
                       "ON CONFLICT (ProjectId, NormalizedEmail) DO UPDATE SET EnteredEmail = excluded.EnteredEmail "
                       "RETURNING ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc;",
                       cancel);
        upsert.Bind({{"@ProjectId", IdValue(member.ProjectId)},
                     {"@MemberId", IdValue(memberId)},
                     {"@EnteredEmail", std::string(TrimWhiteSpace(*member.EnteredEmail))},
                     {"@NormalizedEmail", normalized},
                     {"@CreatedAtUtc", hub_store::TimeValue(member.CreatedAtUtc)}});
        if (!upsert.Read()) throw InvalidDataException("The member upsert returned no row.");
        // The row is copied into a record before Finish ends the statement. Outside an explicit
        // transaction, SQLite commits a write when its statement completes, not when the returned
        // row is read.
        HubMember stored = Map(upsert.Row());
        upsert.Finish();
        return stored;
    });
}

boost::asio::awaitable<std::optional<HubMember>> HubMemberRepository::GetAsync(Guid projectId, std::string email,
                                                                               CancellationToken cancel) const {
    // The return type is spelled out because the two returns, nullopt and a HubMember, would not
    // deduce to one type.
    co_return co_await RunBlocking([&]() -> std::optional<HubMember> {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command select(connection,
                       fmt::format("SELECT {} FROM HubMembers "
                                   "WHERE ProjectId = @ProjectId AND NormalizedEmail = @NormalizedEmail;",
                                   kColumns),
                       cancel);
        select.Bind(KeyParameters(projectId, email));
        if (!select.Read()) return std::nullopt;
        return Map(select.Row());
    });
}

// A blank email is not rejected here; it becomes an empty key, which UpsertAsync refuses to store.
boost::asio::awaitable<bool> HubMemberRepository::ContainsAsync(Guid projectId, std::string email,
                                                                CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command select(connection,
                       "SELECT 1 FROM HubMembers WHERE ProjectId = @ProjectId AND NormalizedEmail = @NormalizedEmail "
                       "LIMIT 1;",
                       cancel);
        select.Bind(KeyParameters(projectId, email));
        return select.Read();
    });
}

// Newest first; members with equal creation times come in no fixed order. A project without
// members gives an empty vector.
boost::asio::awaitable<std::vector<HubMember>> HubMemberRepository::ListForProjectAsync(
    Guid projectId, CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        Command select(
            connection,
            fmt::format("SELECT {} FROM HubMembers WHERE ProjectId = @ProjectId ORDER BY CreatedAtUtc DESC;", kColumns),
            cancel);
        select.Bind({{"@ProjectId", IdValue(projectId)}});
        std::vector<HubMember> members;
        while (select.Read()) members.push_back(Map(select.Row()));
        return members;
    });
}

// Returns false if no such member exists. The delete has to run before the rule update, which
// looks for rules whose subjects are already gone. The cascades work only with foreign keys
// enabled on the connection, a per-connection setting in SQLite.
boost::asio::awaitable<bool> HubMemberRepository::DeleteAsync(Guid projectId, std::string email,
                                                              CancellationToken cancel) const {
    co_return co_await RunBlocking([&] {
        SqliteConnection connection = hub_store::OpenConnection(m_connectionString, cancel);
        ImmediateTransaction transaction(connection);
        // The cascades remove the member's group memberships and user subjects.
        const bool deleted =
            Command(connection,
                    "DELETE FROM HubMembers WHERE ProjectId = @ProjectId AND NormalizedEmail = @NormalizedEmail;",
                    cancel)
                .Bind(KeyParameters(projectId, email))
                .Execute() > 0;
        // A rule that excepted only this member now has no subjects and becomes Everyone; one that
        // also excepts a group keeps its audience. Selected rules are left alone, since turning an
        // emptied one into Everyone would admit people who were never chosen.
        if (deleted) {
            // An exception list that lost its last subject excludes nobody.
            Command(connection,
                    "UPDATE HubAclRules SET Audience = @Everyone WHERE ProjectId = @ProjectId "
                    "AND Audience = @EveryoneExcept "
                    "AND NOT EXISTS (SELECT 1 FROM HubAclUserSubjects s "
                    "WHERE s.ProjectId = HubAclRules.ProjectId AND s.RuleId = HubAclRules.RuleId) "
                    "AND NOT EXISTS (SELECT 1 FROM HubAclGroupSubjects g "
                    "WHERE g.ProjectId = HubAclRules.ProjectId AND g.RuleId = HubAclRules.RuleId);",
                    cancel)
                .Bind({{"@ProjectId", IdValue(projectId)},
                       {"@Everyone", HubAclAudience::Everyone},
                       {"@EveryoneExcept", HubAclAudience::EveryoneExcept}})
                .Execute();
        }
        // Last point at which cancellation stops the change; a request that arrives later no
        // longer prevents the commit.
        cancel.ThrowIfCancellationRequested();
        transaction.Commit();
        return deleted;
    });
}

}  // namespace brevantix

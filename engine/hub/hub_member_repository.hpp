#pragma once
// HubMemberRepository: the members of the owner's projects (table HubMembers), by e-mail. An e-mail is compared
// in one normal form: trimmed, then lower-cased with the invariant mapping; any non-blank text is accepted.
//
// It holds only the connection string; every operation opens its own connection, runs on the blocking pool,
// checks its cancellation before every statement and row, and closes what it opened on every way out. Member
// changes never touch the project row or its revision. Safe from any thread.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

class SqlRow;

class HubMemberRepository {
public:
    // The application database (DatabaseManager::ConnectionString()).
    HubMemberRepository();
    explicit HubMemberRepository(std::string connectionString);

    // Inserts the member (a new id when its MemberId is empty) or, when the project already has the address,
    // only replaces the entered text: the stored id and creation time stay. Returns the stored row.
    // HubValidationException "A project ID is required." / "A member email is required." before any database
    // work.
    boost::asio::awaitable<HubMember> UpsertAsync(HubMember member, CancellationToken cancel = {}) const;
    boost::asio::awaitable<std::optional<HubMember>> GetAsync(Guid projectId, std::string email,
                                                              CancellationToken cancel = {}) const;
    boost::asio::awaitable<bool> ContainsAsync(Guid projectId, std::string email, CancellationToken cancel = {}) const;
    // Newest first.
    boost::asio::awaitable<std::vector<HubMember>> ListForProjectAsync(Guid projectId,
                                                                      CancellationToken cancel = {}) const;
    // In one transaction: removes the member, whose group memberships and user subjects go with it, then
    // keeps access from widening: an EveryoneExcept rule of the project left with no subject becomes Everyone
    // (it excluded nobody else). A Selected rule left with no subject stays and grants nobody; Everyone rules
    // are untouched. Commits even when no row matched; true when a member was removed.
    boost::asio::awaitable<bool> DeleteAsync(Guid projectId, std::string email, CancellationToken cancel = {}) const;

    // Trimmed, then lower-cased (invariant).
    static std::string NormalizeEmail(std::string_view email);
    // A row of ProjectId, MemberId, EnteredEmail, NormalizedEmail, CreatedAtUtc.
    static HubMember Map(const SqlRow& row);

private:
    std::string m_connectionString;
};

}  // namespace brevantix

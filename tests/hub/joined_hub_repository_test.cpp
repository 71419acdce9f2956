/*
 * Checks how joined hubs are saved, listed, stamped with times and deleted in a test database. The
 * tests call the fixture's m_joined through Run, and use m_db to read or fill tables directly
 * where the stored text, a row count or a related table matters. Times come from At, in minutes
 * from one fixed moment, so expected values do not depend on the clock. Callers may write a hub
 * code in several spellings, and results are compared with the normalized one.
 */
#include "engine/hub/joined_hub_repository.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "tests/hub/hub_repository_fixture.hpp"

namespace brevantix::joined_hub_repository_test {
namespace {

using namespace hub_test;

// Both are already in normalized form, twenty upper-case hexadecimal digits without separators, so
// they can be compared with stored values as they are.
constexpr const char* kCode = "ABCDEF0123456789ABCD";
constexpr const char* kOtherCode = "0000111122223333FFFF";

class JoinedHubRepositoryTest : public HubRepositoryTest {
protected:
    // Keeps the order of the listing, which lets one helper serve the tests for sorting and for
    // deletion.
    std::vector<std::string> Codes() {
        std::vector<std::string> codes;
        for (const auto& hub : Run(m_joined.ListAsync())) codes.push_back(*hub.Code);
        return codes;
    }
};

TEST_F(JoinedHubRepositoryTest, CodesAreNormalisedOrRefused) {
    // Blanks, dashes and underscores are dropped wherever they stand, and letters become upper
    // case.
    for (const char* form : {"abcd-ef01-2345-6789-abcd", " abcd_ef01 2345-6789abcd ", kCode}) {
        EXPECT_EQ(JoinedHubRepository::NormalizeJoinedCode(form), kCode) << form;
    }
    // In turn: 19 digits, 21 digits, a G at the end, which is no hexadecimal digit, nothing at
    // all, and a short code with a dot, which is not an accepted separator.
    for (const char* bad : {"ABCDEF0123456789ABC", "ABCDEF0123456789ABCDE", "ABCDEF0123456789ABCG", "", "ABCD.EF01"}) {
        try {
            Run(m_joined.SaveAsync(bad, "Hub"));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const HubValidationException& refused) {
            EXPECT_STREQ(refused.what(), "A valid Hub code is required.");
        }
        EXPECT_THROW(Run(m_joined.DeleteAsync(bad)), HubValidationException) << bad;
        EXPECT_THROW(Run(m_joined.TouchConnectedAsync(bad)), HubValidationException) << bad;
    }
    // Refused saves must not have left a row behind.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM JoinedHubs;"), "0");
}

TEST_F(JoinedHubRepositoryTest, SavingAgainKeepsTheAddedTimeAndOnlyAGivenNameReplacesTheStoredOne) {
    const JoinedHub first = Run(m_joined.SaveAsync("abcd-ef01-2345-6789-abcd", "  Studio  ", At(0)));
    EXPECT_EQ(first, JoinedHub(kCode, "Studio", At(0), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // These two calls fill the columns that the later saves have to leave alone.
    Run(m_joined.SaveIdentityAsync(kCode, std::nullopt, "owner@example.com", Id(7)));
    Run(m_joined.TouchConnectedAsync(kCode, At(5)));

    const JoinedHub unnamed = Run(m_joined.SaveAsync(kCode, std::nullopt, At(10)));
    // TouchConnectedAsync sets both the last access and the last connection, hence At(5) twice.
    // At(10) appears nowhere, because saving a known code keeps its first added time.
    EXPECT_EQ(unnamed, JoinedHub(kCode, "Studio", At(0), At(5), At(5), "owner@example.com", Id(7)));
    // Unlike nullopt, a blank text is a given name: it is trimmed and replaces Studio with an
    // empty one.
    const JoinedHub blank = Run(m_joined.SaveAsync(kCode, "   ", At(20)));
    EXPECT_EQ(blank.DisplayName, "");
    EXPECT_EQ(blank.AddedAtUtc, At(0));
    EXPECT_EQ(Run(m_joined.ListAsync()), std::vector{blank});
}

TEST_F(JoinedHubRepositoryTest, IdentityFillsOnlyWhatIsGivenAndCreatesNothing) {
    // An unknown code gives an empty result and no new row; only SaveAsync adds hubs.
    EXPECT_FALSE(Run(m_joined.SaveIdentityAsync(kCode, "Hub", "a@b", Id(1))).has_value());
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM JoinedHubs;"), "0");

    Run(m_joined.SaveAsync(kCode, "Hub", At(0)));
    const auto named = Run(m_joined.SaveIdentityAsync(kCode, " Renamed ", " owner@example.com ", Id(3)));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, JoinedHub(kCode, "Renamed", At(0), std::nullopt, std::nullopt, "owner@example.com", Id(3)));
    EXPECT_EQ(m_db.Scalar("SELECT ProjectId FROM JoinedHubs;"), Id(3).ToString());
    // Absent values leave their columns unchanged, so the result equals the one before.
    const auto kept = Run(m_joined.SaveIdentityAsync(kCode, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(kept, named);
}

// Hubs sort by last access, with the added time used for one never opened. The keys here are 0 for
// the 3s, -1440 for the 2s, -2880 for the 4s and -10080 for the 1s, largest first.
TEST_F(JoinedHubRepositoryTest, ListsMostRecentlyUsedFirst) {
    // Times in minutes: yesterday -1440, today 0, last week -7 * 1440.
    Run(m_joined.SaveAsync("11111111111111111111", "opened last week", At(-10 * 1440)));
    Run(m_joined.UpdateTimestampAsync("LastAccessedAtUtc", "11111111111111111111", At(-7 * 1440)));
    Run(m_joined.SaveAsync("22222222222222222222", "added yesterday, never opened", At(-1440)));
    Run(m_joined.SaveAsync("33333333333333333333", "opened today", At(-3 * 1440)));
    Run(m_joined.TouchConnectedAsync("33333333333333333333", At(0)));
    Run(m_joined.SaveAsync("44444444444444444444", "added two days ago, never opened", At(-2 * 1440)));
    EXPECT_EQ(Codes(), (std::vector<std::string>{"33333333333333333333", "22222222222222222222",
                                                 "44444444444444444444", "11111111111111111111"}));
}

TEST_F(JoinedHubRepositoryTest, TimestampsNameOnlyKnownColumnsAndKnownCodes) {
    EXPECT_FALSE(Run(m_joined.TouchConnectedAsync(kCode, At(1))));
    EXPECT_FALSE(Run(m_joined.UpdateTimestampAsync("LastAccessedAtUtc", kCode, At(1))));
    Run(m_joined.SaveAsync(kCode, std::nullopt, At(0)));
    // A column name cannot be bound as an SQL parameter, so it has to match a known timestamp
    // column exactly. Other real columns and a different case are refused too.
    for (const char* column : {"Code", "DisplayName", "lastaccessedatutc", "LastAccessedAtUtc = NULL --", ""}) {
        EXPECT_THROW(Run(m_joined.UpdateTimestampAsync(column, kCode, At(1))), ArgumentException) << column;
    }
    EXPECT_TRUE(Run(m_joined.UpdateTimestampAsync("LastAccessedAtUtc", "abcd-ef01-2345-6789-abcd", At(3))));
    const JoinedHub hub = Run(m_joined.ListAsync()).at(0);
    EXPECT_EQ(hub.LastAccessedAtUtc, At(3));
    // Only the named column changes, in contrast to TouchConnectedAsync.
    EXPECT_FALSE(hub.LastSuccessfulConnectionAtUtc.has_value());
    // At(3) is three minutes past noon UTC. Texts of this fixed width with the same offset sort in
    // time order.
    EXPECT_EQ(m_db.Scalar("SELECT LastAccessedAtUtc FROM JoinedHubs;"), "2025-03-09T12:03:00.0000000+00:00");
}

TEST_F(JoinedHubRepositoryTest, ForgettingAHubRemovesItsClientSessionsAndFolderOnly) {
    Run(m_joined.SaveAsync(kCode, "Forgotten", At(0)));
    Run(m_joined.SaveAsync(kOtherCode, "Kept", At(0)));
    // Side and the hub code are what decide whether a session goes, so only these and the id vary.
    const auto session = [&](const char* id, const char* side, const char* ref) {
        m_db.Exec(std::string("INSERT INTO HubTransferSessions (TransferId, Side, ProjectRef, Direction, State, "
                              "PayloadJson, CreatedAtUtc, UpdatedAtUtc) VALUES ('") +
                  id + "', '" + side + "', '" + ref + "', 'Download', 'Running', 'null', 'x', 'x');");
    };
    session("c1", "Client", kCode);
    session("c2", "Client", kCode);
    // Same code but the Owner side: this row must outlive the deletion, as must c3, which belongs
    // to the other hub.
    session("o1", "Owner", kCode);
    session("c3", "Client", kOtherCode);
    m_db.Exec(std::string("INSERT INTO HubDownloadFolders VALUES ('") + kCode + "', '/downloads/a'), ('" +
              kOtherCode + "', '/downloads/b');");

    EXPECT_TRUE(Run(m_joined.DeleteAsync("abcd ef01 2345 6789 abcd")));
    EXPECT_EQ(Codes(), std::vector<std::string>{kOtherCode});
    EXPECT_EQ(m_db.Column("SELECT TransferId FROM HubTransferSessions ORDER BY TransferId;"),
              (std::vector<std::string>{"c3", "o1"}));
    EXPECT_EQ(m_db.Column("SELECT ProjectRef FROM HubDownloadFolders;"), std::vector<std::string>{kOtherCode});
    // The code is gone by now, so a second deletion reports false and does not throw.
    EXPECT_FALSE(Run(m_joined.DeleteAsync(kCode)));
}

}  // namespace
}  // namespace brevantix::joined_hub_repository_test

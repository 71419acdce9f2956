/*
 * Checks the decisions taken at start-up and the move of stored folders when a container gets a
 * new one. The command-line and failure checks call functions of Program with plain arguments and
 * compare the answers with tables of cases. The folder checks fill a database, run Migrate and
 * read the rows back, so they cover what is stored as well as the returned value. A version marker
 * in the key-value table links the runs: once it is written, later calls change nothing.
 */
#include "app/services/program.hpp"

#include <gtest/gtest.h>

#include "app/utils/app_runtime.hpp"
#include "app/utils/container_folder_preferences.hpp"
#include "engine/core/aggregate_exception.hpp"
#include "engine/core/errors.hpp"
#include "engine/quic/quic_error.hpp"
#include "tests/app/utils/app_db_fixture.hpp"

namespace brevantix::program_test {
namespace {

using Args = std::vector<std::string>;

// The two runtimes differ only in their profile, so a different answer can come from nothing else.
const AppRuntime kDesktop(WindowPresentationProfile::Desktop, "/my-stuff", "/home/u/Desktop");
const AppRuntime kContainer(WindowPresentationProfile::Container, "/my-stuff", "/home/u/Desktop");

TEST(ProgramTest, CommandLineDecisions) {
    struct Case {
        const char* name;
        Args args;
        bool checkForRunningInstance;  // on the desktop
        std::optional<std::string> handOff;
    };
    // Checking for a running instance and handing over a link exclude each other in these rows:
    // "--autostart" with a link answers false to the check, because the link is then what gets
    // handed over. The switch must match in exact case, the link's scheme in any.
    const Case cases[] = {
        {"no arguments", {}, false, std::nullopt},
        {"login start", {"--autostart"}, true, std::nullopt},
        {"switch in upper case is not one", {"--AUTOSTART"}, false, std::nullopt},
        {"login start with an invite", {"--autostart", "brevantix://join/ABC123"}, false, "brevantix://join/ABC123"},
        {"scheme in upper case is a link", {"BREVANTIX://join/ABC123"}, false, "BREVANTIX://join/ABC123"},
        {"the first link is taken", {"x", "brevantix://join/A1", "brevantix://join/B2"}, false, "brevantix://join/A1"},
        {"a new instance keeps its link", {"brevantix://join/ABC123", "--new-instance"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Program::ShouldCheckForRunningInstance(kDesktop, c.args), c.checkForRunningInstance);
        // In a container the answer is false for the same arguments, "--autostart" included.
        EXPECT_FALSE(Program::ShouldCheckForRunningInstance(kContainer, c.args));
        EXPECT_EQ(Program::LinkToHandOff(c.args), c.handOff);
    }
    // "--new-instance" holds back the hand-off, not the link: the argument is still found, so the
    // new instance can open it itself.
    EXPECT_EQ(Program::DeepLinkArgument({"brevantix://join/ABC123", "--new-instance"}), "brevantix://join/ABC123");
}

TEST(ProgramTest, JoinCodesAreShortenedInTheLog) {
    // Two characters of the code stay readable: "ABC123" becomes "AB…". A code as short as "X" is
    // hidden completely, since two characters would give all of it away. Arguments that are not
    // links are logged unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"--autostart", "--autostart"},
        {"brevantix://join/ABC123", "brevantix://join/AB…"},
        {"BREVANTIX://join/X", "BREVANTIX://join/…"},
        {"brevantix://ABC123", "brevantix://AB…"},
    };
    for (const auto& [argument, logged] : cases) EXPECT_EQ(Program::ArgumentForLog(argument), logged);
}

TEST(ProgramTest, NoRunningInstanceLetsStartUpGoOn) {
    testkit::TempDir pipes;
    // The prefix lies in a new empty folder, so no instance can be listening there, not even one
    // running on the same machine.
    const auto prefix = (pipes.Path() / "pipe-").string();
    EXPECT_FALSE(Program::HandOffToRunningInstance(kDesktop, {"--autostart"}, prefix));
    EXPECT_FALSE(Program::HandOffToRunningInstance(kDesktop, {"brevantix://join/ABC123"}, prefix));
    // Having no prefix at all counts as no running instance too.
    EXPECT_FALSE(Program::HandOffToRunningInstance(kDesktop, {"brevantix://join/ABC123"}, std::nullopt));
}

// Error code and step are the same for each QUIC failure, so only the message can make the answers
// differ.
std::exception_ptr Quic(const std::string& message) {
    return std::make_exception_ptr(quic::QuicTransportException(message, quic::QuicErrc::ConnectionAborted,
                                                                quic::QuicStep::Read, std::nullopt));
}
std::exception_ptr Aggregate(std::vector<std::exception_ptr> failures) {
    return std::make_exception_ptr(AggregateException(std::move(failures)));
}

TEST(ProgramTest, BenignBackgroundFailures) {
    const auto canceled = std::make_exception_ptr(OperationCanceledException("canceled"));
    // The error that Asio reports for an operation that was cancelled, as opposed to the exception
    // type above.
    const auto aborted = std::make_exception_ptr(
        boost::system::system_error(make_error_code(boost::asio::error::operation_aborted)));
    const auto unrelated = std::make_exception_ptr(IOException("disk full"));
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool benign;
    };
    // An aggregate is benign when each failure inside it is. One "disk full" spoils the whole,
    // also from inside a nested aggregate, and an empty aggregate has nothing to spoil it. A null
    // pointer is no failure and so not a benign one.
    const Case cases[] = {
        {"cancellation", canceled, true},
        {"an aborted asynchronous operation", aborted, true},
        {"a disposed object", std::make_exception_ptr(ObjectDisposedException("QuicPeer")), true},
        {"QUIC abort by the peer, any letter case", Quic("Connection ABORTED BY PEER (code 0)"), true},
        {"QUIC user cancel", Quic("stream closed: UserCanceled"), true},
        {"QUIC cancel", Quic("The operation was canceled."), true},
        {"another QUIC error", Quic("Handshake failed"), false},
        {"an unrelated error", unrelated, false},
        {"cancel and abort by peer", Aggregate({canceled, Quic("Connection aborted by peer")}), true},
        {"plus an unrelated error", Aggregate({canceled, Quic("Connection aborted by peer"), unrelated}), false},
        {"nested aggregates are flattened", Aggregate({canceled, Aggregate({aborted, unrelated})}), false},
        {"an empty aggregate", Aggregate({}), true},
        {"no failure", nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Program::IsBenignUnobservedException(c.failure), c.benign) << c.name;
}

class ContainerFolderPreferencesTest : public apptest::AppDatabaseTest {
protected:
    // The download folder is the only thing that varies; the Desktop path plays no part in these
    // checks.
    static AppRuntime Container(const std::string& folder) {
        return AppRuntime(WindowPresentationProfile::Container, folder, "/home/u/Desktop");
    }
    // Stores the old root both with and without its final slash, next to a sub-folder that must
    // stay and a row that already has the new folder. The history rows 3, 7 and 5 should thus
    // merge into a single one with 7.
    void Seed() {
        m_db.Exec(R"(
            INSERT INTO KeyValueStore (Key, Value) VALUES ('AppConfig', '{"ReceiverPath":"/my-stuff/","Other":1}');
            INSERT INTO JoinedHubs (Code, AddedAtUtc) VALUES ('p1', '2026-01-01'), ('p2', '2026-01-01');
            INSERT INTO HubDownloadFolders (ProjectRef, Path) VALUES ('p1', '/my-stuff'), ('p2', '/my-stuff/sub');
            INSERT INTO SaveFolderHistory (Path, SortOrder) VALUES ('/my-stuff', 3), ('/my-stuff/', 7),
                ('/data/new', 5), ('/my-stuff/sub', 2);
        )");
    }
    std::string Marker() const {
        return m_db.Scalar("SELECT Value FROM KeyValueStore WHERE Key='ContainerFolderPreferencesVersion'");
    }
};

TEST_F(ContainerFolderPreferencesTest, MovesLegacyRootFoldersOnceWithAMarker) {
    Seed();
    ASSERT_TRUE(ContainerFolderPreferences::Migrate(Container("/data/new"), Cs()));
    EXPECT_EQ(Stored("ReceiverPath"), "/data/new");
    EXPECT_EQ(Stored("Other"), "1");
    // Only the first hub used the root itself. The second one's sub-folder merely begins with the
    // same text and is not rewritten.
    EXPECT_EQ(m_db.Column("SELECT Path FROM HubDownloadFolders ORDER BY ProjectRef"),
              (std::vector<std::string>{"/data/new", "/my-stuff/sub"}));
    // The existing row of the new folder keeps the larger sort order; the root rows are gone, sub-folders stay.
    EXPECT_EQ(m_db.Column("SELECT Path || '=' || SortOrder FROM SaveFolderHistory ORDER BY Path"),
              (std::vector<std::string>{"/data/new=7", "/my-stuff/sub=2"}));
    EXPECT_EQ(Marker(), "1");

    // A rerun is a no-op, even after the folders were set back.
    m_db.Exec("INSERT INTO SaveFolderHistory (Path, SortOrder) VALUES ('/my-stuff', 9)");
    // The old root is back in the history and the target is a new one, so there would be work to
    // do; the marker alone stops it.
    EXPECT_FALSE(ContainerFolderPreferences::Migrate(Container("/data/other"), Cs()));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM SaveFolderHistory WHERE Path='/my-stuff'"), "1");
    EXPECT_EQ(Stored("ReceiverPath"), "/data/new");
}

TEST_F(ContainerFolderPreferencesTest, NothingToMoveLeavesNoMarker) {
    Seed();
    struct Case {
        const char* name;
        AppRuntime runtime;
    };
    // Slashes at the end do not count when the folder is compared with the old root, so
    // "/my-stuff//" is the same place.
    const Case cases[] = {
        {"desktop", kDesktop},
        {"the legacy root itself", Container("/my-stuff")},
        {"the legacy root with a slash", Container("/my-stuff//")},
    };
    // The three run one after another on the same rows, so a write by any of them would show in
    // the checks after the loop.
    for (const auto& c : cases) EXPECT_FALSE(ContainerFolderPreferences::Migrate(c.runtime, Cs())) << c.name;
    EXPECT_EQ(Marker(), "<none>");
    EXPECT_EQ(Stored("ReceiverPath"), "/my-stuff/");
    // A later start with another container folder still moves them.
    EXPECT_TRUE(ContainerFolderPreferences::Migrate(Container("/srv/files/"), Cs()));
    // The new folder is stored as given, with its final slash.
    EXPECT_EQ(Stored("ReceiverPath"), "/srv/files/");
}

TEST_F(ContainerFolderPreferencesTest, AFolderIsDataNotSql) {
    Seed();
    // The text closes a quoted value and a statement. Were it pasted into the SQL, it would empty
    // the table that holds both the config and the marker, and the two checks below would fail.
    const std::string folder = "/x'); DELETE FROM KeyValueStore; --";
    ASSERT_TRUE(ContainerFolderPreferences::Migrate(Container(folder), Cs()));
    EXPECT_EQ(Stored("ReceiverPath"), folder);
    EXPECT_EQ(Marker(), "1");
}

TEST_F(ContainerFolderPreferencesTest, AFailureWritesNothing) {
    Seed();
    // Takes away a table the move needs, so that it throws part of the way. Config and marker must
    // then be as before: a marker left behind would keep a later start from trying again.
    m_db.Exec("DROP TABLE HubDownloadFolders");
    EXPECT_THROW(ContainerFolderPreferences::Migrate(Container("/data/new"), Cs()), SqliteException);
    EXPECT_EQ(Stored("ReceiverPath"), "/my-stuff/");
    EXPECT_EQ(Marker(), "<none>");
}

}  // namespace
}  // namespace brevantix::program_test

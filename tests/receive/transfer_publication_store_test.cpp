/*
 * Runs the journal of planned publication operations against SQLite files in a temporary
 * directory. A plan is stored under a batch id plus a staging path, and the tests follow it from
 * creation through operation updates to deletion, reading it back through the same store. Raw SQL
 * supplies damaged rows, such as operations that have no plan. The last cases repeat the basic
 * calls on the migrated application schema and on a database that has no tables.
 */
#include "engine/receive/transfer_publication_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/receive/receive_test_util.hpp"

namespace brevantix::transfer_publication_store_test {
namespace {

namespace fs = std::filesystem;
using K = PublicationOperationKind;
using S = PublicationOperationState;

class TransferPublicationStoreTest : public ::testing::Test {
protected:
    // m_temp is declared before m_connection, so the directory exists by the time this initializer
    // places the database in it.
    TransferPublicationStoreTest() : m_connection(receivetest::JournalDatabase(m_temp / "db.sqlite")) {}

    static TransferPublication Sample() {
        return {{"ABC", "/dest", ReceiveStoragePolicy::Overwrite},
                {{0, "d", "d", K::EnsureDirectory, S::Planned},
                 {1, "d/a.txt", "d/a.txt", K::MoveFile, S::Planned},
                 {2, "b.txt", "b.txt", K::MoveFile, S::Planned}}};
    }

    testkit::TempDir m_temp;
    std::string m_connection;
};

TEST_F(TransferPublicationStoreTest, CreateLoadAndRelativeStagingPaths) {
    TransferPublicationStore store(m_connection);
    const std::string staging = (m_temp / "stage").string();
    EXPECT_FALSE(store.Load("batch", staging));
    store.Create("batch", staging, Sample());
    EXPECT_EQ(store.Load("batch", staging), Sample());
    EXPECT_FALSE(store.Load("other", staging));

    // The key is the full form: a relative spelling of the same folder reaches the same plan.
    const auto previous = fs::current_path();
    fs::current_path(m_temp.Path());
    const auto viaRelative = store.Load("batch", "./x/../stage");
    // The working directory belongs to the whole process, so it is put back before the
    // expectations go on.
    fs::current_path(previous);
    EXPECT_EQ(viaRelative, Sample());
    // One plan per key.
    EXPECT_THROW(store.Create("batch", staging + "/", Sample()), SqliteException);
    EXPECT_EQ(store.Load("batch", staging), Sample());
}

TEST_F(TransferPublicationStoreTest, SaveOperationsUpdatesDestinationAndStateAtomically) {
    TransferPublicationStore store(m_connection);
    store.Create("batch", "/stage", Sample());
    // Source and kind differ from the stored ones so that the check below can tell them apart: the
    // update takes only destination and state, and operation 1 keeps d/a.txt and MoveFile.
    store.SaveOperations("batch", "/stage", {{1, "ignored", "d/a (1).txt", K::MoveDirectory, S::Moved}});
    auto loaded = store.Load("batch", "/stage");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Operations[1], (TransferPublicationOperation{1, "d/a.txt", "d/a (1).txt", K::MoveFile, S::Moved}));

    try {
        // Operation 2 exists and operation 7 does not. The failure on 7 must also undo the change
        // to 2, or the journal would claim a move from a call that failed.
        store.SaveOperations("batch", "/stage",
                             {{2, "b.txt", "b.txt", K::MoveFile, S::Moved}, {7, "x", "x", K::MoveFile, S::Moved}});
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "The publication operation is missing.");
    }
    EXPECT_EQ(store.Load("batch", "/stage")->Operations[2].State, S::Planned);  // rolled back
}

TEST_F(TransferPublicationStoreTest, DeleteAndInvalidPlans) {
    TransferPublicationStore store(m_connection);
    store.Create("batch", "/stage", Sample());
    store.Delete("batch", "/stage");
    EXPECT_FALSE(store.Load("batch", "/stage"));
    {
        SqliteConnection db(m_connection);
        db.ExecuteScript(
            "INSERT INTO TransferPublicationOperations VALUES ('batch','/stage',0,'a','a',0,0);");
    }
    EXPECT_FALSE(store.Load("batch", "/stage"));  // operations without a plan are no plan

    {
        SqliteConnection db(m_connection);
        // A JSON null is well-formed but holds no plan, and the second document has a policy and
        // nothing else. Both must fail with the same message instead of reading as an absent plan.
        db.ExecuteScript("INSERT INTO TransferPublicationPlans VALUES ('bad','/stage','null');");
        db.ExecuteScript("INSERT INTO TransferPublicationPlans VALUES ('worse','/stage','{\"Policy\":1}');");
    }
    for (const char* batch : {"bad", "worse"}) {
        try {
            store.Load(batch, "/stage");
            ADD_FAILURE() << batch;
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "The publication plan is invalid.") << batch;
        }
    }
}

TEST_F(TransferPublicationStoreTest, WorksOnTheMigratedApplicationSchema) {
    const std::string migrated = FormatConnectionString((m_temp / "app.sqlite").string());
    DatabaseManager::Migrate(migrated);
    TransferPublicationStore store(migrated);
    store.Create("batch", "/stage", Sample());
    EXPECT_EQ(store.Load("batch", "/stage"), Sample());
    store.Delete("batch", "/stage");
    EXPECT_FALSE(store.Load("batch", "/stage"));
}

TEST_F(TransferPublicationStoreTest, MissingTablesReadAsNoJournal) {
    TransferPublicationStore store(FormatConnectionString((m_temp / "empty.sqlite").string()));
    // Without tables, reading finds no plan and deleting has nothing to do. Creating must fail,
    // because a plan that was not stored could not be resumed.
    EXPECT_FALSE(store.Load("batch", "/stage"));
    EXPECT_NO_THROW(store.Delete("batch", "/stage"));
    EXPECT_THROW(store.Create("batch", "/stage", Sample()), SqliteException);
}

}  // namespace
}  // namespace brevantix::transfer_publication_store_test

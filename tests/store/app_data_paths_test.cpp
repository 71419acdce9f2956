/*
 * Tests where the application's data folder ends up for different environments, and that the
 * database set up there is migrated and in WAL mode. The path tests redirect XDG_DATA_HOME or HOME
 * into a temporary folder through a scoped guard and call ComputeLocalAppData, so each sees its
 * own environment. The database test instead relies on the variable set for the whole program. The
 * environment belongs to the process, so these tests must not run in parallel threads.
 */
#include "engine/store/app_data_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

#include "engine/store/database_helper.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A null
    // `value` unsets the variable. Only the pointer `name` is kept, so it has to outlive the
    // guard, as a string literal does.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty m_old means the variable was not set, which differs from set to an empty text.
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Keeps the permission bits and drops the file type. `st` starts zeroed, so a failed stat gives 0
// and not a random mode.
mode_t ModeOf(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(AppDataPathsTest, AbsoluteXdgDataHomeIsTheBase) {
    testkit::TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(AppDataPaths::ComputeLocalAppData(), (dir / "xdg" / "BrevantixData").string());
    // The missing base was created, private to the user.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "xdg"));
    EXPECT_EQ(ModeOf(dir / "xdg"), 0700u);
}

TEST(AppDataPathsTest, RelativeOrMissingXdgDataHomeFallsBackToHome) {
    testkit::TempDir dir;
    ScopedEnv home("HOME", dir.Path().c_str());
    // Relative, empty and unset in turn; the inner guard restores the variable after each pass,
    // while HOME stays redirected throughout.
    for (const char* value : {"relative/data", "", static_cast<const char*>(nullptr)}) {
        ScopedEnv xdg("XDG_DATA_HOME", value);
        EXPECT_EQ(AppDataPaths::ComputeLocalAppData(), (dir / ".local/share/BrevantixData").string());
    }
    EXPECT_EQ(ModeOf(dir / ".local"), 0700u);
    EXPECT_EQ(ModeOf(dir / ".local/share"), 0700u);
}

TEST(AppDataPathsTest, UnreadableBaseGivesTheWorkingFolder) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    testkit::TempDir dir;
    std::filesystem::create_directory(dir / "locked");
    chmod((dir / "locked").c_str(), 0);
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "locked").c_str());
    EXPECT_EQ(AppDataPaths::ComputeLocalAppData(), "BrevantixData");
    // The check above is an EXPECT, so even a failure gets here and access is given back before
    // `dir` is destroyed.
    chmod((dir / "locked").c_str(), 0700);
}

TEST(DatabaseManagerTest, InitializeDatabaseCreatesTheFolderAndAMigratedWalDatabase) {
    // The store test program points XDG_DATA_HOME at a temporary folder before any test runs.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Ends the test on null, since building a std::string from a null pointer is undefined.
    ASSERT_NE(xdg, nullptr);
    EXPECT_EQ(DatabaseManager::DataFolder(), std::string(xdg) + "/BrevantixData");
    EXPECT_EQ(DatabaseManager::DatabasePath(), DatabaseManager::DataFolder() + "/brevantix.db");
    EXPECT_EQ(DatabaseManager::ConnectionString(),
              "Data Source=" + DatabaseManager::DatabasePath() + ";Default Timeout=30;Foreign Keys=True;");

    DatabaseManager::InitializeDatabase();
    DatabaseManager::InitializeDatabase();  // a second start finds nothing pending
    EXPECT_TRUE(std::filesystem::exists(DatabaseManager::DatabasePath()));
    // WAL mode is stored in the database file, so a connection opened later still reports it.
    const auto mode = DatabaseHelper::QueryFirstOrDefault<std::string>(
        "PRAGMA journal_mode;", [](const SqlRow& r) { return r.GetString(0); });
    EXPECT_EQ(mode, "wal");
    const auto count = DatabaseHelper::QueryFirstOrDefault<int64_t>(
        "SELECT COUNT(*) FROM SchemaVersions;", [](const SqlRow& r) { return r.GetInt64(0); });
    // Read after two initializations, so scripts recorded a second time would push the count above
    // 34.
    EXPECT_EQ(count, 34);
    // The awaitable forms fall back to the same database.
    storetest::Worker worker;
    EXPECT_EQ(worker.Run(DatabaseHelper::QueryFirstOrDefaultAsync<int64_t>(
                  "SELECT COUNT(*) FROM SchemaVersions;", [](const SqlRow& r) { return r.GetInt64(0); })),
              34);
}

}  // namespace
}  // namespace brevantix

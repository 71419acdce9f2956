#include "app/services/branding/workspace_logo_cache_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "tests/app/utils/app_db_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 639'000'000'000'000'000;

std::string Key(int n) {
    return Sha256LowerHex("https://logos.brevantix.test/" + std::to_string(n) + ".png");
}

DateTimeOffset At(std::int64_t seconds) {
    return DateTimeOffset{kT0 + seconds * kTicksPerSecond, 0};
}

WorkspaceLogoCacheMetadata MetadataFor(const std::string& bytes) {
    return WorkspaceLogoCacheMetadata{.ContentHash = Sha256LowerHex(bytes),
                                      .ETag = "\"v1\"",
                                      .LastModifiedUtc = At(-3600),
                                      .CacheLifetime = TickDuration(60 * kTicksPerSecond),
                                      .FreshUntilUtc = At(60)};
}

class WorkspaceLogoCacheStoreTest : public apptest::AppDatabaseTest {
protected:
    WorkspaceLogoCacheStore Store(std::int64_t budget = WorkspaceLogoCacheStore::kSharedByteBudget) const {
        return WorkspaceLogoCacheStore(m_folder.Path() / "WorkspaceLogos", Cs(), budget);
    }
    void Put(const WorkspaceLogoCacheStore& store, int n, std::int64_t accessSeconds, std::size_t size = 10) const {
        const std::string bytes(size, static_cast<char>('a' + n % 26));
        store.Write(Key(n), bytes, MetadataFor(bytes), At(accessSeconds));
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(m_folder.Path() / "WorkspaceLogos")) {
            names.insert(item.path().filename().string());
        }
        return names;
    }
    std::string Rows() const { return m_db.Scalar("SELECT COUNT(*) FROM WorkspaceLogoCache"); }
    std::string LastAccess(int n) const {
        return m_db.Scalar("SELECT LastAccessUtcTicks FROM WorkspaceLogoCache WHERE CacheKey='" + Key(n) + "'");
    }

    testkit::TempDir m_folder;
};

TEST_F(WorkspaceLogoCacheStoreTest, WriteThenReadGivesTheThumbnailAndMetadataAndTouches) {
    const auto store = Store();
    const std::string png = "\x89PNG thumbnail bytes";
    WorkspaceLogoCacheMetadata bare;
    bare.ContentHash = Sha256LowerHex(png);
    bare.FreshUntilUtc = At(5);
    store.Write(Key(1), png, bare, At(0));
    store.Write(Key(2), png, MetadataFor(png), At(0));

    EXPECT_EQ(store.Read(Key(1), At(30)), (WorkspaceLogoDiskEntry{png, bare}));
    EXPECT_EQ(store.Read(Key(2), At(30)), (WorkspaceLogoDiskEntry{png, MetadataFor(png)}));
    EXPECT_EQ(LastAccess(1), std::to_string(At(30).UtcTicks()));
    EXPECT_EQ(store.Read(Key(3), At(30)), std::nullopt);
    EXPECT_EQ(Files(), (std::set<std::string>{Key(1) + ".png", Key(2) + ".png"}));  // no temporary file stays
}

TEST_F(WorkspaceLogoCacheStoreTest, TouchAndRewritesNeverMoveTheLastAccessBackwards) {
    const auto store = Store();
    Put(store, 1, 100);
    store.Touch(Key(1), At(50));
    EXPECT_EQ(LastAccess(1), std::to_string(At(100).UtcTicks()));
    store.Touch(Key(1), At(200));
    EXPECT_EQ(LastAccess(1), std::to_string(At(200).UtcTicks()));
    Put(store, 1, 150);
    EXPECT_EQ(LastAccess(1), std::to_string(At(200).UtcTicks()));
    store.Read(Key(1), At(10));
    EXPECT_EQ(LastAccess(1), std::to_string(At(200).UtcTicks()));
}

TEST_F(WorkspaceLogoCacheStoreTest, AnEditedOrMissingFileRemovesTheEntryOnRead) {
    const auto store = Store();
    Put(store, 1, 0);
    Put(store, 2, 0);
    testkit::WriteFile(store.PngPath(Key(1)), "edited by hand");
    fs::remove(store.PngPath(Key(2)));

    EXPECT_EQ(store.Read(Key(1), At(1)), std::nullopt);
    EXPECT_EQ(store.Read(Key(2), At(1)), std::nullopt);
    EXPECT_EQ(Rows(), "0");
    EXPECT_TRUE(Files().empty());
}

TEST_F(WorkspaceLogoCacheStoreTest, StoredTimesOutOfRangeMakeReadFail) {
    const auto store = Store();
    const struct {
        const char* Column;
        const char* Value;
    } rows[] = {
        {"FreshUntilUtcTicks", "3155378976000000000"},  // one past the last tick of year 9999
        {"FreshUntilUtcTicks", "-1"},
        {"LastModifiedUtcTicks", "-5"},
    };
    for (const auto& row : rows) {
        Put(store, 1, 0);
        m_db.Exec(std::string("UPDATE WorkspaceLogoCache SET ") + row.Column + " = " + row.Value);
        EXPECT_THROW(store.Read(Key(1), At(1)), InvalidDataException) << row.Column << " " << row.Value;
        EXPECT_EQ(Rows(), "1");  // the failed read changed nothing
    }
    m_db.Exec("UPDATE WorkspaceLogoCache SET FreshUntilUtcTicks = 3155378975999999999, LastModifiedUtcTicks = 0");
    ASSERT_TRUE(store.Read(Key(1), At(1)));
}

TEST_F(WorkspaceLogoCacheStoreTest, WritesEvictTheLeastRecentlyUsedByBytes) {
    const auto store = Store(1000);
    Put(store, 1, 10, 400);
    Put(store, 2, 5, 400);   // older access than 1
    Put(store, 3, 20, 400);  // 1200 bytes: entry 2 goes
    EXPECT_EQ(Rows(), "2");
    EXPECT_FALSE(fs::exists(store.PngPath(Key(2))));
    EXPECT_TRUE(store.Read(Key(1), At(30)));
    Put(store, 4, 40, 1000);  // alone fills the budget: 3 and 1 go, oldest first
    EXPECT_EQ(Rows(), "1");
    EXPECT_EQ(Files(), std::set<std::string>{Key(4) + ".png"});
}

TEST_F(WorkspaceLogoCacheStoreTest, TheEntryAfterTheLimitEvictsTheLeastRecentlyUsed) {
    const auto store = Store();
    for (int n = 0; n < WorkspaceLogoCacheStore::kEntryLimit; ++n) Put(store, n, 1000 - n, 1);
    EXPECT_EQ(Rows(), "256");
    Put(store, 9999, 2000, 1);  // entry 255 has the oldest access
    EXPECT_EQ(Rows(), "256");
    EXPECT_FALSE(fs::exists(store.PngPath(Key(255))));
    EXPECT_TRUE(fs::exists(store.PngPath(Key(0))));
}

TEST_F(WorkspaceLogoCacheStoreTest, TrimRemovesOrphansAndExactShapeTemporaryFilesOnly) {
    const auto store = Store();
    Put(store, 1, 0);
    Put(store, 2, 0);
    const fs::path folder = store.Folder();
    const std::string guid = "0123456789abcdef0123456789abcdef";
    const std::set<std::string> removed = {
        Key(3) + ".png",                       // a thumbnail without row
        Key(1) + ".png." + guid + ".tmp",      // an interrupted write
    };
    const std::set<std::string> kept = {
        "notes.tmp",
        "readme.png",
        Key(1) + ".png." + guid.substr(1) + ".tmp",         // 104 characters
        Key(1) + ".png." + guid + "0.tmp",                  // 106 characters
        Key(1) + ".png.0123456789ABCDEF0123456789abcdef.tmp",  // upper-case digits
        Key(1) + ".PNG",
    };
    for (const auto& name : removed) testkit::WriteFile(folder / name, "x");
    for (const auto& name : kept) testkit::WriteFile(folder / name, "x");
    fs::create_directory(folder / (Key(5) + ".png"));  // only files are cleaned
    fs::remove(store.PngPath(Key(2)));  // a row without file

    Put(store, 4, 0);
    std::set<std::string> expected = kept;
    expected.insert({Key(1) + ".png", Key(4) + ".png", Key(5) + ".png"});
    EXPECT_EQ(Files(), expected);
    EXPECT_EQ(Rows(), "2");
}

TEST_F(WorkspaceLogoCacheStoreTest, KeysAreCheckedBeforeAnyFileOrRowIsTouched) {
    for (const std::string& text : {Key(1), std::string(64, '0')}) EXPECT_TRUE(WorkspaceLogoCacheStore::IsCacheKey(text));
    for (const std::string& text : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                   std::string(64, 'g'), "../" + Key(1).substr(3), Key(1).substr(0, 60) + "/../"}) {
        EXPECT_FALSE(WorkspaceLogoCacheStore::IsCacheKey(text)) << text;
    }
    const auto store = Store();
    testkit::WriteFile(m_folder / "victim.png", "keep me");
    const std::string escape = "../victim";
    EXPECT_THROW(store.Read(escape, At(0)), ArgumentException);
    EXPECT_THROW(store.Delete(escape), ArgumentException);
    EXPECT_THROW(store.Touch(escape, At(0)), ArgumentException);
    EXPECT_THROW(store.Write(escape, "x", MetadataFor("x"), At(0)), ArgumentException);
    EXPECT_TRUE(fs::exists(m_folder / "victim.png"));
    EXPECT_FALSE(fs::exists(store.Folder()));
}

TEST_F(WorkspaceLogoCacheStoreTest, DeleteRemovesFileAndRow) {
    const auto store = Store();
    Put(store, 1, 0);
    store.Delete(Key(1));
    store.Delete(Key(1));  // already gone: no error
    EXPECT_EQ(Rows(), "0");
    EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace brevantix

/*
 * Runs the libsecret-backed store against a real keyring in a private session. Each test requires
 * that session first, then opens a store under its own temporary folder and fresh service
 * attribute, so items left in the shared keyring can't collide. Results are checked through the
 * store itself, through the marker and lock files, and through the keyring probe, which bypasses
 * the store.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/services/secrets/secret_store.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "tests/app/services/secrets/keyring_probe.hpp"
#include "tests/app/services/secrets/secret_service_session.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

// Settings of a store of its own: a fresh service attribute keeps each test's item apart.
SecretStoreSettings IsolatedSettings(const testkit::TempDir& folder) {
    SecretStoreSettings settings;
    settings.MarkerFolder = folder / "BrevantixData";
    settings.ServiceAttribute = "Brevantix-test-" + Guid::NewGuid().ToStringN();
    return settings;
}

// Searches by the two attributes alone, not by schema, so an item written under another schema
// name would be found and counted too.
std::vector<testing::KeyringItem> FindItems(const SecretStoreSettings& settings) {
    return testing::FindKeyringItems({{"app", settings.AppAttribute}, {"service", settings.ServiceAttribute}});
}

TEST(LibsecretSecretStore, KeepsTheBytesAsOneItemWithTheSchemaAttributesLabelAndBase64Secret) {
    // Has to come before the store is opened: it points this process at the private bus, and
    // returns from the test if the session didn't start.
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testkit::TempDir folder;
    const auto settings = IsolatedSettings(folder);
    auto store = LibsecretSecretStore::Open(settings);
    // Nothing saved yet is an empty result, not an error.
    EXPECT_EQ(store->Load(), std::nullopt);

    const std::string first = "{\"ApiKey\":null,\"MachineId\":\"x\"}";
    // The explicit length keeps the trailing NUL: 32 bytes of JSON, with é as two bytes, plus one
    // make 33. A store that treated the value as a C string would return 32 and fail the
    // comparison.
    const std::string second = std::string("{\"ApiKey\":\"k\xc3\xa9\",\"MachineId\":\"y\"}\0", 33);
    store->Save(first);
    store->Save(second);  // replaces, never adds
    EXPECT_EQ(store->Load(), second);

    const auto items = FindItems(settings);
    // Stops here on any other count, as the lines below index the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Label, "Brevantix Secure Storage");
    EXPECT_EQ(items[0].Attributes.at("app"), "Brevantix");
    EXPECT_EQ(items[0].Attributes.at("service"), settings.ServiceAttribute);
    // libsecret itself records the schema name under this attribute.
    EXPECT_EQ(items[0].Attributes.at("xdg:schema"), "com.brevantix.secrets");
    EXPECT_EQ(items[0].Secret, Base64Encode(second));
    // The default collection of a fresh keyring is the login keyring.
    EXPECT_NE(items[0].ObjectPath.find("/collection/login/"), std::string::npos) << items[0].ObjectPath;

    // The secret never reaches the marker; the marker and its lock file sit in the data folder.
    EXPECT_EQ(std::filesystem::file_size(settings.MarkerFolder / "brevantix_secrets.bin"), 0u);
    EXPECT_TRUE(std::filesystem::exists(settings.MarkerFolder / "brevantix_secrets.bin.lockfile"));
}

TEST(LibsecretSecretStore, TouchesTheMarkerAfterEachWrite) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testkit::TempDir folder;
    const auto settings = IsolatedSettings(folder);
    auto store = LibsecretSecretStore::Open(settings);
    store->Save("a");
    const auto marker = settings.MarkerFolder / "brevantix_secrets.bin";
    // An hour back leaves a clear gap, so the later comparison doesn't hang on the file system's
    // timestamp resolution.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(marker, old);
    store->Load();
    EXPECT_EQ(std::filesystem::last_write_time(marker), old);  // reads leave it alone
    store->Save("b");
    EXPECT_GT(std::filesystem::last_write_time(marker), old);
}

TEST(LibsecretSecretStore, WaitsForTheLockFileAndGivesUpAfterItsAttempts) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testkit::TempDir folder;
    auto settings = IsolatedSettings(folder);
    // Few attempts and a short interval keep the two refused calls below quick.
    settings.LockAttempts = 3;
    settings.LockRetryInterval = std::chrono::milliseconds(10);
    auto store = LibsecretSecretStore::Open(settings);
    store->Save("before");

    // Another process's lock: flock conflicts between open file descriptions, even within one process.
    const auto lockPath = settings.MarkerFolder / "brevantix_secrets.bin.lockfile";
    // Opened without O_CREAT, so the lock file must already exist; the save above sees to that.
    // O_CLOEXEC keeps a child process from inheriting the descriptor and holding the lock after
    // the close.
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Reads need the lock as well, not just writes.
    EXPECT_THROW(store->Load(), IOException);
    EXPECT_THROW(store->Save("while locked"), IOException);
    ::close(held);
    EXPECT_EQ(store->Load(), "before");  // the refused write changed nothing
}

TEST(LibsecretSecretStore, VerifyPersistenceLeavesNoTestItemBehind) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testkit::TempDir folder;
    auto settings = IsolatedSettings(folder);
    auto store = LibsecretSecretStore::Open(settings);
    store->Save("kept");
    EXPECT_NO_THROW(store->VerifyPersistence());
    EXPECT_EQ(store->Load(), "kept");
    // Only this local copy changes, after the store was opened; the search then looks for the
    // service attribute with ".probe" appended.
    settings.ServiceAttribute += ".probe";
    EXPECT_TRUE(FindItems(settings).empty());
}

TEST(LibsecretSecretStore, ASecretThatIsNotBase64IsInvalidData) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testkit::TempDir folder;
    const auto settings = IsolatedSettings(folder);
    auto store = LibsecretSecretStore::Open(settings);
    // Creates the item first. The write below uses the same schema and attributes, so libsecret
    // replaces its text instead of adding a second item.
    store->Save("x");
    // Another writer put plain text into the item.
    testing::StoreKeyringText(settings.Schema, settings.AppAttribute, settings.ServiceAttribute, "not base64 {");
    // The spaces and the brace lie outside the Base64 alphabet; a damaged item must raise an error
    // rather than look like a missing one.
    EXPECT_THROW(store->Load(), InvalidDataException);
}

}  // namespace
}  // namespace brevantix

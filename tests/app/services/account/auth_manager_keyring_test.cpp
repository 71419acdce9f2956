// The account client's secrets against a real Secret Service (see secret_service_session.hpp).
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/services/account/auth_manager.hpp"
#include "engine/core/base64.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/services/secrets/keyring_probe.hpp"
#include "tests/app/services/secrets/secret_service_session.hpp"

extern char** environ;

namespace brevantix {
namespace {

constexpr const char* kChildSettingsVariable = "BREVANTIX_TEST_KEYRING_SERVICE";
constexpr const char* kChildOutputVariable = "BREVANTIX_TEST_MACHINE_ID_FILE";

// A keyring item of its own per test, with the marker under the test's folder.
SecretStoreSettings KeyringSettings(const std::filesystem::path& folder, const std::string& service) {
    SecretStoreSettings settings;
    settings.MarkerFolder = folder / "BrevantixData";
    settings.ServiceAttribute = service;
    return settings;
}

std::unique_ptr<AuthManager> KeyringManager(testing::AuthFixture& f, const SecretStoreSettings& settings) {
    auto services = f.MakeServices();
    services.OpenSecretStore = [settings]() -> std::unique_ptr<ISecretStore> {
        return LibsecretSecretStore::Open(settings);
    };
    auto manager = std::make_unique<AuthManager>(services);
    f.Run(manager->InitializeAsync());
    return manager;
}

// Runs this test program again for the child test below, which writes its machine identifier to a file.
std::string MachineIdOfAnotherProcess(const SecretStoreSettings& settings, const std::filesystem::path& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildSettingsVariable) + "=" + settings.MarkerFolder.string() + "|" +
                  settings.ServiceAttribute);
    env.push_back(std::string(kChildOutputVariable) + "=" + output.string());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=AuthManagerKeyringChild.DISABLED_WritesItsMachineId"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return testkit::ReadFile(output);
}

TEST(AuthManagerKeyringChild, DISABLED_WritesItsMachineId) {
    const char* settingsText = std::getenv(kChildSettingsVariable);
    const char* output = std::getenv(kChildOutputVariable);
    ASSERT_TRUE(settingsText && output);
    const std::string text = settingsText;
    const auto bar = text.find('|');
    SecretStoreSettings settings;
    settings.MarkerFolder = text.substr(0, bar);
    settings.ServiceAttribute = text.substr(bar + 1);
    testing::AuthFixture f;
    testkit::WriteFile(output, KeyringManager(f, settings)->GetOrCreateMachineId());
}

TEST(AuthManagerKeyring, TheMachineIdIsStableAcrossCallsRunsAndProcessesAndSurvivesSignOut) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testing::AuthFixture f;
    const std::string service = "Brevantix-test-" + Guid::NewGuid().ToStringN();
    const auto settings = KeyringSettings(f.Folder.Path(), service);
    auto manager = KeyringManager(f, settings);
    const std::string id = manager->GetOrCreateMachineId();
    EXPECT_EQ(manager->GetOrCreateMachineId(), id);
    EXPECT_EQ(KeyringManager(f, settings)->GetOrCreateMachineId(), id);

    EXPECT_EQ(MachineIdOfAnotherProcess(settings, f.Folder / "child-id.txt"), id);

    // Sign-in and sign-out change only the key.
    f.Run(manager->LoginAsync(testing::kOwnerEmail, "pw", std::nullopt));
    EXPECT_EQ(manager->GetApiKey(), testing::kOwnerKey);
    const auto items = testing::FindKeyringItems({{"app", "Brevantix"}, {"service", service}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Label, "Brevantix Secure Storage");
    EXPECT_EQ(items[0].Attributes.at("xdg:schema"), "com.brevantix.secrets");
    EXPECT_EQ(nlohmann::json::parse(*Base64DecodeStrictToString(items[0].Secret)),
              nlohmann::json::parse("{\"ApiKey\":\"" + testing::kOwnerKey + "\",\"MachineId\":\"" + id + "\"}"));
    f.Run(manager->LogoutAsync());
    EXPECT_EQ(manager->GetApiKey(), std::nullopt);
    EXPECT_EQ(manager->GetOrCreateMachineId(), id);
}

TEST(AuthManagerKeyring, ASecretThatIsNotTheBlobsJsonSignsOutAndGetsANewId) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testing::AuthFixture f;
    const std::string service = "Brevantix-test-" + Guid::NewGuid().ToStringN();
    const auto settings = KeyringSettings(f.Folder.Path(), service);
    const std::string first = KeyringManager(f, settings)->GetOrCreateMachineId();
    f.Run(KeyringManager(f, settings)->LoginAsync(testing::kOwnerEmail, "pw", std::nullopt));
    testing::StoreKeyringText(settings.Schema, settings.AppAttribute, service, Base64Encode("{\"ApiKey\": tru"));

    // The next run reads an empty blob: signed out, and a new identifier is made and kept.
    auto next = KeyringManager(f, settings);
    EXPECT_EQ(next->GetApiKey(), std::nullopt);
    const std::string second = next->GetOrCreateMachineId();
    EXPECT_NE(second, first);
    EXPECT_EQ(KeyringManager(f, settings)->GetOrCreateMachineId(), second);
    EXPECT_GE(f.Log.LinesStartingWith("[AuthManager] Failed to read secrets blob").size(), 1u);
}

}  // namespace
}  // namespace brevantix

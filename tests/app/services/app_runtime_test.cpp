#include "app/utils/app_runtime.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/utils/service_endpoints.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

// An environment made of the given variables only.
EnvironmentLookup Env(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

TEST(AppRuntime, PresentationValues) {
    struct Case {
        std::optional<std::string> Value;
        WindowPresentationProfile Expected;
        bool Warns;
    };
    const Case cases[] = {
        {std::nullopt, WindowPresentationProfile::Desktop, false},
        {"", WindowPresentationProfile::Desktop, false},
        {" \t ", WindowPresentationProfile::Desktop, false},
        {" CONTAINER ", WindowPresentationProfile::Container, false},
        {"Container", WindowPresentationProfile::Container, false},
        {"DESKTOP", WindowPresentationProfile::Desktop, false},
        {" kiosk ", WindowPresentationProfile::Desktop, true},
        {"containers", WindowPresentationProfile::Desktop, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value.value_or("<unset>"));
        testkit::LogCapture log;
        EXPECT_EQ(AppRuntime::ParseProfile(c.Value), c.Expected);
        const auto warnings = log.LinesStartingWith("Unknown BREVANTIX_PRESENTATION value");
        if (c.Warns) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "Unknown BREVANTIX_PRESENTATION value " + *c.Value + "; using desktop presentation.");
            EXPECT_EQ(log.Entries().size(), 1u);
            EXPECT_EQ(log.Entries()[0].Level, spdlog::level::warn);
        } else {
            EXPECT_TRUE(log.Entries().empty());
        }
    }
}

TEST(AppRuntime, ContainerFolderFromTheEnvironment) {
    const auto spaces = AppRuntime::FromEnvironment(
        Env({{"BREVANTIX_PRESENTATION", "container"}, {"BREVANTIX_DEFAULT_FOLDER", "   "}}));
    EXPECT_EQ(spaces.Profile(), WindowPresentationProfile::Container);
    EXPECT_EQ(spaces.ContainerFolder(), "/my-stuff");
    EXPECT_EQ(spaces.DefaultFolder(), "/my-stuff");

    const auto named = AppRuntime::FromEnvironment(
        Env({{"BREVANTIX_PRESENTATION", "container"}, {"BREVANTIX_DEFAULT_FOLDER", "/srv/My Files"}}));
    EXPECT_EQ(named.DefaultFolder(), "/srv/My Files");
}

TEST(AppRuntime, DesktopFolderFollowsUserDirs) {
    testkit::TempDir home;
    const std::string h = home.Path().string();
    // No user-dirs.dirs: Desktop in the home folder.
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({{"HOME", h}})).DefaultFolder(), h + "/Desktop");

    // The file in ~/.config, with a folder name holding spaces and an escaped quote.
    testkit::WriteFile(home / ".config/user-dirs.dirs",
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                       "XDG_DESKTOP_DIR=\"$HOME/My \\\"Work\\\" Desk\"\n");
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({{"HOME", h}})).DefaultFolder(), h + "/My \"Work\" Desk");

    // XDG_CONFIG_HOME is used when absolute and ignored when relative; an absolute value is taken as is.
    testkit::WriteFile(home / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/data/Shared Desk\"\n");
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({{"HOME", h}, {"XDG_CONFIG_HOME", h + "/cfg"}})).DefaultFolder(),
              "/data/Shared Desk");
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({{"HOME", h}, {"XDG_CONFIG_HOME", "cfg"}})).DefaultFolder(),
              h + "/My \"Work\" Desk");

    // A relative value is not a folder: back to ~/Desktop.
    testkit::WriteFile(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"Desk\"\n");
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({{"HOME", h}})).DefaultFolder(), h + "/Desktop");

    // No home folder at all: the temporary folder.
    EXPECT_EQ(AppRuntime::FromEnvironment(Env({})).DefaultFolder(),
              std::filesystem::temp_directory_path().string());
}

TEST(AppRuntime, ResolvePickerFolder) {
    const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", "");
    const AppRuntime desktop(WindowPresentationProfile::Desktop, "/my-stuff", "/home/u/Desktop");
    const std::pair<std::string, std::string> containerCases[] = {
        {"/files/", "/my-stuff"},          {"/files", "/my-stuff"},        {"/data/Desktop//", "/my-stuff"},
        {"/folder", "/my-stuff"},          {"", "/my-stuff"},              {"  ", "/my-stuff"},
        {"/files/x", "/files/x"},          {" /files", " /files"},         {"/Files", "/Files"},
        {"/data/Desktop/a", "/data/Desktop/a"},
    };
    for (const auto& [in, out] : containerCases) {
        EXPECT_EQ(container.ResolvePickerFolder(in), out) << in;
        EXPECT_EQ(desktop.ResolvePickerFolder(in), in) << in;
    }
}

TEST(ServiceEndpoints, EnvironmentOverridesBuildSettings) {
    const ServiceEndpoints defaults = ServiceEndpoints::BuildDefaults();
    EXPECT_TRUE(defaults.SignalingBaseUrl.starts_with("wss://"));
    EXPECT_TRUE(defaults.AccountApiBase.starts_with("https://"));
    EXPECT_TRUE(defaults.AccountApiBase.ends_with("/api/"));
    EXPECT_EQ(ServiceEndpoints::FromEnvironment(Env({})), defaults);
    // The test program clears the variables, so the process's values are the build settings.
    EXPECT_EQ(ServiceEndpoints::Current(), defaults);

    const auto local = ServiceEndpoints::FromEnvironment(Env({{"BREVANTIX_SIGNALING_URL", "wss://127.0.0.1:4443"},
                                                              {"BREVANTIX_API_URL", " https://127.0.0.1:4443/api/ "},
                                                              {"BREVANTIX_UPDATE_FEED_URL", "https://127.0.0.1:4443/feed/"},
                                                              {"BREVANTIX_LOGO_HOST", "127.0.0.1"},
                                                              {"BREVANTIX_STUN_SERVER", "127.0.0.1:3478"},
                                                              {"BREVANTIX_NAT_SERVER", "127.0.0.1:3479"},
                                                              {"BREVANTIX_IPV6_SERVER", ""},
                                                              {"BREVANTIX_SUPPORT_URL", "https://127.0.0.1:4443/help"},
                                                              {"BREVANTIX_WEBSITE_URL", "https://127.0.0.1:4443"},
                                                              {"BREVANTIX_DASHBOARD_URL", " "}}));
    EXPECT_EQ(local, (ServiceEndpoints{"wss://127.0.0.1:4443", "https://127.0.0.1:4443/api/",
                                       "https://127.0.0.1:4443/feed/", "127.0.0.1", "127.0.0.1:3478",
                                       "127.0.0.1:3479", defaults.DiagnosticsIpv6Server,
                                       "https://127.0.0.1:4443/help", "https://127.0.0.1:4443",
                                       defaults.AccountDashboardUrl}));
}

}  // namespace
}  // namespace brevantix

/*
 * Checks automatic start at sign-in on Linux, from the text of the autostart entry up to the
 * coordinator that applies the user's choice. Pure functions judge an entry, quote a path and find
 * the program and the configuration folder; the service writes and removes the entry file in a
 * temporary folder. The coordinator sits on top: it reads the status at start, turns automatic
 * start on when no choice is stored, and runs changes one after another. A scripted service
 * replaces the real one where the order of calls or a failure matters.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/shell/startup_coordinator.hpp"
#include "app/services/shell/startup_service.hpp"
#include "app/utils/app_runtime.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing::startup_service_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Stands in for the process environment. The lambda owns the map, so the lookup can outlive the
// call. A missing name gives nullopt, which differs from a name that is set to a blank value.
EnvironmentLookup Environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(LinuxStartupServiceTest, EntryEnabledTable) {
    struct Case {
        std::string Text;
        bool Enabled;
    };
    // An entry is enabled when its [Desktop Entry] group has a non-empty Exec and nothing switches
    // it off. Key names are case-sensitive but their values are not: Hidden=TRUE disables,
    // hidden=true is an unknown key and does nothing. Keys before the group or in another group do
    // not count, and any program in Exec will do.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nExec=/opt/b --autostart\n", true},
        {"[Desktop Entry]\r\n  Exec = /opt/b  \r\n", true},
        {"[Desktop Entry]\nExec=/opt/b\nHidden=TRUE\n", false},
        {"[Desktop Entry]\nHidden=true\nExec=/opt/b\n", false},
        {"[Desktop Entry]\nExec=/opt/b\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=False\nExec=/opt/b\n", false},
        {"[Desktop Entry]\nx-gnome-autostart-enabled=false\nExec=/opt/b\n", true},
        {"[Desktop Entry]\nhidden=true\nExec=/opt/b\n", true},
        {"[Desktop Entry]\nExec=\n", false},
        {"[Desktop Entry]\nName=B\n[Other]\nExec=/opt/b\n", false},
        {"Exec=/opt/b\n[Desktop Entry]\nName=B\n", false},
        {"[Other]\nExec=/opt/b\n[Desktop Entry]\nExec=/usr/bin/other\n", true},
        {"[Desktop Entry]\n#Hidden=true\nExec=/opt/b\n", true},
        {"[Desktop Entry]\nExec=/opt/b\n[Other]\nHidden=true\n", true},
        {"[Desktop Entry] \nExec=/opt/b\n", true},
        {"[desktop entry]\nExec=/opt/b\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinuxStartupService::IsEntryEnabled(c.Text), c.Enabled) << c.Text;
    }
}

TEST(LinuxStartupServiceTest, ExecQuotingTable) {
    // Two layers of escaping apply, one for the quoted argument and one for the string value in
    // the file. A dollar sign, quote or backtick therefore gets two backslashes in front, and a
    // single backslash becomes four. A percent sign is doubled because a single one starts a field
    // code in Exec.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/brevantix/brevantix", R"("/opt/brevantix/brevantix")"},
        {"/opt/a b/brevantix", R"("/opt/a b/brevantix")"},
        {"/opt/$HOME/b", R"("/opt/\\$HOME/b")"},
        {"/opt/a\\b", R"("/opt/a\\\\b")"},
        {"/opt/100%/b", R"("/opt/100%%/b")"},
        {"/opt/\"q\"/b", R"("/opt/\\"q\\"/b")"},
        {"/opt/`x`/b", R"("/opt/\\`x\\`/b")"},
    };
    for (const auto& [path, quoted] : cases) {
        EXPECT_EQ(LinuxStartupService::QuoteExec(path), quoted) << path;
    }
    // The entry is read line by line, so a line break in the path would end Exec early and start a
    // new key; no escape is tried.
    for (const std::string bad : {"/opt/a\nb", "/opt/a\rb"}) {
        try {
            LinuxStartupService::QuoteExec(bad);
            ADD_FAILURE() << "accepted a line break";
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "Invalid executable path.");
            EXPECT_EQ(e.ParamName(), "path");
        }
    }
}

TEST(LinuxStartupServiceTest, ExecutableAndConfigurationFolder) {
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({}), "/opt/b/brevantix"), "/opt/b/brevantix");
    // APPIMAGE wins over the path of the running program; a blank value, as in the next check,
    // counts as unset.
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({{"APPIMAGE", "/home/u/B.AppImage"}}), "/x"),
              "/home/u/B.AppImage");
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({{"APPIMAGE", "  "}}), "/opt/b"), "/opt/b");
    // An empty result means that no lasting program path is known. The third path lies in an
    // AppImage mount, which exists only while the image runs and would be dead at the next
    // sign-in.
    for (const std::string bad : {"", "relative/b", "/tmp/.mount_Bx12/brevantix", "/opt/a\nb"}) {
        EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({}), bad), "") << bad;
    }
    EXPECT_EQ(LinuxStartupService::ConfigFolder(Environment({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}})),
              fs::path("/cfg"));
    // A relative or blank XDG_CONFIG_HOME is ignored, and the folder falls back to .config under
    // HOME.
    EXPECT_EQ(LinuxStartupService::ConfigFolder(Environment({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}})),
              fs::path("/home/u/.config"));
    EXPECT_EQ(LinuxStartupService::ConfigFolder(Environment({{"XDG_CONFIG_HOME", " "}, {"HOME", "/home/u"}})),
              fs::path("/home/u/.config"));
}

class StartupServiceTest : public ::testing::Test {
protected:
    // m_executable is built from m_dir, so m_dir must stay declared before it. The file has to
    // exist because enabling fails when the program is missing.
    StartupServiceTest() : m_executable(m_dir / "bin" / "brevantix") {
        testkit::WriteFile(m_executable, "#!/bin/sh\n");
    }
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }
    // Not created here, so a test begins without an entry and the service has to make the folders
    // itself.
    fs::path Config() const { return m_dir / "config"; }
    fs::path Entry() const { return Config() / "autostart" / "brevantix.desktop"; }
    std::shared_ptr<LinuxStartupService> Service() {
        return std::make_shared<LinuxStartupService>(m_executable.string(), Config());
    }

    testkit::TempDir m_dir;
    fs::path m_executable;
    WorkerPool m_pool{1};
};

TEST_F(StartupServiceTest, EntryIsWrittenReadBackAndRemoved) {
    auto service = Service();
    EXPECT_EQ(Run(service->GetStatusAsync()),
              (StartupRegistration{StartupStatus::Disabled, "Start Brevantix in the background when you sign in."}));
    const auto enabled = Run(service->SetEnabledAsync(true));
    EXPECT_EQ(enabled, (StartupRegistration{StartupStatus::Enabled, "Starts in the background when you sign in."}));
    EXPECT_TRUE(enabled.IsEnabled());
    // The whole text is pinned. The quotes enclose just the path; --autostart stays outside them
    // as a separate argument.
    EXPECT_EQ(testkit::ReadFile(Entry()), "[Desktop Entry]\nType=Application\nName=Brevantix\n"
                                          "Comment=Start Brevantix in the background\nTerminal=false\nExec=\"" +
                                              m_executable.string() + "\" --autostart\n");
    // Counts the directory entries: one means that the desktop file stands alone in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(Entry().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left";
    EXPECT_EQ(Run(service->GetStatusAsync()).Status, StartupStatus::Enabled);
    EXPECT_EQ(Run(service->SetEnabledAsync(false)).Status, StartupStatus::Disabled);
    EXPECT_FALSE(fs::exists(Entry()));

    // With the program gone, enabling reports Failed instead of throwing, and leaves no entry that
    // points nowhere.
    fs::remove(m_executable);
    EXPECT_EQ(Run(service->SetEnabledAsync(true)),
              (StartupRegistration{StartupStatus::Failed,
                                   "The Brevantix executable could not be found. Open it from its installed "
                                   "location and try again."}));
    EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(StartupServiceTest, RegistrationFlagsAndText) {
    const StartupRegistration failed{StartupStatus::Failed, "x"};
    EXPECT_FALSE(failed.IsEnabled());
    // A failure can be retried, so it still allows a change; an unsupported platform does not.
    EXPECT_TRUE(failed.CanChange());
    const StartupRegistration unsupported{StartupStatus::Unsupported, "Managed by Docker."};
    EXPECT_FALSE(unsupported.CanChange());
    EXPECT_EQ(unsupported.ToString(), "StartupRegistration { Status = Unsupported, Description = Managed by Docker., "
                                      "CanOpenSettings = False, IsEnabled = False, CanChange = False }");
    const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", "/tmp");
    // The container profile decides, even though HOME is set and would give a usable configuration
    // folder.
    auto service = StartupService::Create(container, Environment({{"HOME", m_dir.Path().string()}}));
    EXPECT_EQ(Run(service->SetEnabledAsync(true)), unsupported);
    EXPECT_FALSE(fs::exists(m_dir / ".config"));
}

// A service whose answers the test scripts; each call can be held until released.
class ScriptedService final : public IStartupService {
public:
    asio::awaitable<StartupRegistration> GetStatusAsync() override {
        Calls.push_back("get");
        co_return Status;
    }
    asio::awaitable<StartupRegistration> SetEnabledAsync(bool enabled) override {
        Calls.push_back(enabled ? "enable" : "disable");
        // The call is recorded before the wait, so a test can tell a held call from one that has
        // not reached the service.
        if (Hold) co_await Hold->GetTask().WaitAsync();
        // Thrown before Status changes, as when a write fails and the old state remains.
        if (Throw) throw IOException("read-only folder");
        Status = {enabled ? StartupStatus::Enabled : StartupStatus::Disabled, "changed"};
        co_return Status;
    }
    StartupRegistration Status{StartupStatus::Disabled, "off"};
    // Empty means no waiting. Once completed it stays so, and later calls pass without a stop.
    std::optional<TaskCompletionSource<void>> Hold;
    bool Throw = false;
    std::vector<std::string> Calls;
};

TEST_F(StartupServiceTest, InitializeMatrix) {
    // Stored is the saved choice, empty on a first start. Found is what the service reports,
    // Answer is the expected result of InitializeAsync, and Calls are the service calls in order.
    struct Case {
        std::string Name;
        std::optional<bool> Stored;
        StartupStatus Found;
        bool Throw;
        std::optional<bool> Answer;
        std::vector<std::string> Calls;
    };
    // Without a stored choice a Disabled status leads to get, enable and the answer true; an entry
    // that is already there gives true without a write. With a stored choice, yes or no, the
    // coordinator just reads and answers nothing, even when the status disagrees. If the write
    // fails there is no answer either, so a failure is not taken for a choice.
    const std::vector<Case> cases = {
        {"first start, no entry", std::nullopt, StartupStatus::Disabled, false, true, {"get", "enable"}},
        {"first start, entry present", std::nullopt, StartupStatus::Enabled, false, true, {"get"}},
        {"stored yes", true, StartupStatus::Disabled, false, std::nullopt, {"get"}},
        {"stored no", false, StartupStatus::Enabled, false, std::nullopt, {"get"}},
        {"unsupported", std::nullopt, StartupStatus::Unsupported, false, std::nullopt, {"get"}},
        {"failed read", std::nullopt, StartupStatus::Failed, false, std::nullopt, {"get"}},
        {"failed write", std::nullopt, StartupStatus::Disabled, true, std::nullopt, {"get", "enable"}},
    };
    for (const auto& c : cases) {
        // A new service and coordinator for each row, so calls and status do not carry over.
        auto service = std::make_shared<ScriptedService>();
        service->Status = {c.Found, "found"};
        service->Throw = c.Throw;
        StartupCoordinator coordinator(service);
        testkit::LogCapture log;
        EXPECT_EQ(Run(coordinator.InitializeAsync(c.Stored)), c.Answer) << c.Name;
        EXPECT_EQ(service->Calls, c.Calls) << c.Name;
        EXPECT_EQ(coordinator.Operation(), StartupOperation::Idle);
        // The exception from the service does not reach the caller: it becomes a Failed
        // registration and one log line, and the operation is Idle again.
        if (c.Throw) {
            EXPECT_EQ(coordinator.Registration(),
                      (StartupRegistration{StartupStatus::Failed,
                                           "Could not update automatic startup. Please try again."}));
            EXPECT_EQ(log.LinesStartingWith("[Startup] Could not update automatic startup.").size(), 1u);
        }
    }
}

TEST_F(StartupServiceTest, InitializeOnAFreshHomeWritesTheEntry) {
    StartupCoordinator coordinator(Service());
    // Before the first read the coordinator reports Unknown rather than guessing on or off.
    EXPECT_EQ(coordinator.Registration(),
              (StartupRegistration{StartupStatus::Unknown, "Checking automatic startup…"}));
    EXPECT_EQ(Run(coordinator.InitializeAsync(std::nullopt)), true);
    EXPECT_TRUE(fs::exists(Entry()));
}

// An installed layout (versions/<v>/brevantix and current -> versions/<v>): the entry names current, and an entry
// written earlier for a version folder is rewritten at start even though the user's choice is stored.
TEST_F(StartupServiceTest, InstalledLayoutEntryNamesTheCurrentLink) {
    const fs::path root = m_dir / "install";
    const fs::path program = root / "versions" / "1.0.0" / "brevantix";
    testkit::WriteFile(program, "#!/bin/sh\n");
    // The target is relative, so it is resolved from the install folder: current leads to
    // versions/1.0.0 beside it.
    fs::create_directory_symlink(fs::path("versions") / "1.0.0", root / "current");
    const std::string current = (root / "current" / "brevantix").string();
    // The path through current stays valid when the link is moved to another version folder,
    // whereas the path of the version folder would go on naming the old one.
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({}), program.string()), current);
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({{"APPIMAGE", "/home/u/B.AppImage"}}),
                                                     program.string()),
              "/home/u/B.AppImage");
    // The same folder names without a current link beside versions, so the names alone must not
    // cause the rewrite.
    const fs::path loose = m_dir / "loose" / "versions" / "1.0.0" / "brevantix";
    testkit::WriteFile(loose, "#!/bin/sh\n");
    EXPECT_EQ(LinuxStartupService::ResolveExecutable(Environment({}), loose.string()), loose.string())
        << "no current link: the program itself";

    const std::string old = LinuxStartupService::BuildEntry(program.string());
    const std::string wanted = LinuxStartupService::BuildEntry(current);
    struct Case {
        std::string Name;
        std::optional<std::string> Entry;
        std::optional<std::string> After;  // none: no entry
    };
    // Just the enabled entry that names a version folder of this installation changes. In the
    // second row the added line falls into the [Desktop Entry] group, since the built text ends
    // there, and so switches the entry off; its old path is then left alone too.
    const std::vector<Case> cases = {
        {"an enabled entry of a version folder", old, wanted},
        {"a switched-off entry stays off", old + "Hidden=true\n", old + "Hidden=true\n"},
        {"an entry of another program stays", LinuxStartupService::BuildEntry("/opt/other/brevantix"),
         LinuxStartupService::BuildEntry("/opt/other/brevantix")},
        {"no entry stays none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // Clears the entry of the row before; otherwise the last row would not start without one.
        fs::remove(Entry(), ignored);
        if (c.Entry) testkit::WriteFile(Entry(), *c.Entry);
        StartupCoordinator coordinator(std::make_shared<LinuxStartupService>(current, Config()));
        // The stored choice is true, so there is nothing to answer, and the repair of the entry
        // happens without being reported here.
        EXPECT_EQ(Run(coordinator.InitializeAsync(true)), std::nullopt) << c.Name;
        EXPECT_EQ(fs::exists(Entry()), c.After.has_value()) << c.Name;
        if (c.After) {
            EXPECT_EQ(testkit::ReadFile(Entry()), *c.After) << c.Name;
        }
    }
}

TEST_F(StartupServiceTest, OperationsRunOneAfterAnother) {
    auto service = std::make_shared<ScriptedService>();
    // Makes the first call stop inside the service, so the second has something to wait behind.
    service->Hold.emplace();
    StartupCoordinator coordinator(service);
    std::vector<std::string> seen;
    // Notes the operation and the description at each change, so the list shows both the order and
    // what an observer sees at that moment.
    coordinator.Changed.Add([&] {
        seen.push_back(std::string(EnumName(coordinator.Operation())) + ":" + coordinator.Registration().Description);
    });
    auto first = asio::co_spawn(m_pool.GetExecutor(), coordinator.SetEnabledAsync(true), asio::use_future);
    auto second = asio::co_spawn(m_pool.GetExecutor(), coordinator.SetEnabledAsync(false), asio::use_future);
    // Both were started on the one pool thread; the second waits behind the held first.
    asio::post(m_pool.GetExecutor(), asio::use_future).get();
    // The second change has not even reached the service, so the waiting happens in the
    // coordinator.
    EXPECT_EQ(service->Calls, std::vector<std::string>{"enable"});
    // Frees both: the first call resumes, and the second later finds the hold already completed.
    service->Hold->TrySetResult();
    EXPECT_EQ(first.get().Status, StartupStatus::Enabled);
    EXPECT_EQ(second.get().Status, StartupStatus::Disabled);
    EXPECT_EQ(service->Calls, (std::vector<std::string>{"enable", "disable"}));
    // While a change is being applied the previous registration stays visible. The first Applying
    // therefore still shows the initial text, and the second shows the text left by the first
    // change. The two operations do not interleave: Applying, Idle, then Applying, Idle.
    EXPECT_EQ(seen, (std::vector<std::string>{"Applying:Checking automatic startup…", "Idle:changed",
                                              "Applying:changed", "Idle:changed"}));
}

}  // namespace
}  // namespace brevantix::testing::startup_service_test

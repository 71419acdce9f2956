#pragma once
// Automatic start at login: the XDG autostart entry "brevantix.desktop", read and written by LinuxStartupService,
// and UnavailableStartupService where automatic start cannot be offered. The services do their small file work
// synchronously on the calling thread; StartupCoordinator serialises the calls.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/utils/environment.hpp"

namespace brevantix {

class AppRuntime;

enum class StartupStatus : std::int32_t {
    Unknown = 0,
    Enabled = 1,
    EnabledByPolicy = 2,
    Disabled = 3,
    RequiresApproval = 4,
    DisabledByUser = 5,
    DisabledByPolicy = 6,
    Unsupported = 7,
    Failed = 8,
};
std::string_view EnumName(StartupStatus value);

struct StartupRegistration {
    StartupStatus Status = StartupStatus::Unknown;
    std::string Description;
    bool CanOpenSettings = false;

    bool IsEnabled() const {
        return Status == StartupStatus::Enabled || Status == StartupStatus::EnabledByPolicy ||
               Status == StartupStatus::RequiresApproval;
    }
    bool CanChange() const {
        return Status == StartupStatus::Enabled || Status == StartupStatus::Disabled ||
               Status == StartupStatus::RequiresApproval || Status == StartupStatus::Failed;
    }
    std::string ToString() const;
    bool operator==(const StartupRegistration&) const = default;
};

class IStartupService {
public:
    virtual ~IStartupService() = default;
    virtual boost::asio::awaitable<StartupRegistration> GetStatusAsync() = 0;
    virtual boost::asio::awaitable<StartupRegistration> SetEnabledAsync(bool enabled) = 0;
    // Once at start: the status, after an enabled entry that names an outdated program has been rewritten.
    virtual boost::asio::awaitable<StartupRegistration> GetStatusAtStartAsync() { return GetStatusAsync(); }
};

class UnavailableStartupService final : public IStartupService {
public:
    explicit UnavailableStartupService(std::string explanation) : m_explanation(std::move(explanation)) {}
    boost::asio::awaitable<StartupRegistration> GetStatusAsync() override;
    boost::asio::awaitable<StartupRegistration> SetEnabledAsync(bool enabled) override;

private:
    std::string m_explanation;
};

class LinuxStartupService final : public IStartupService {
public:
    static constexpr const char* EntryFileName = "brevantix.desktop";
    static constexpr const char* DisabledText = "Start Brevantix in the background when you sign in.";
    static constexpr const char* EnabledText = "Starts in the background when you sign in.";
    static constexpr const char* MissingExecutableText =
        "The Brevantix executable could not be found. Open it from its installed location and try again.";
    static constexpr const char* NoPermanentLocationText =
        "Move Brevantix to a permanent location before enabling automatic startup.";

    // A service over the resolved executable and configuration folder, or the unavailable service when the
    // executable has no permanent location.
    static std::unique_ptr<IStartupService> Create(const EnvironmentLookup& environment = ProcessEnvironment());

    LinuxStartupService(std::string executable, std::filesystem::path configFolder);

    // APPIMAGE when set and not blank, else the running executable (through the installed layout's current link
    // when it runs from one, so that an update keeps the entry right); empty when the path is not a permanent one.
    static std::string ResolveExecutable(const EnvironmentLookup& environment, const std::string& runningExecutable);
    // XDG_CONFIG_HOME when it is an absolute path, else .config in the home folder.
    static std::filesystem::path ConfigFolder(const EnvironmentLookup& environment);
    static bool IsEntryEnabled(std::string_view text);
    // Throws ArgumentException("Invalid executable path.", "path") for a path with a line break.
    static std::string QuoteExec(std::string_view path);
    static std::string BuildEntry(std::string_view executable);
    // Writes through "<path>.<32 hex>.tmp" in the same folder, which is removed whatever happens.
    static void AtomicWrite(const std::filesystem::path& path, std::string_view text);

    std::filesystem::path EntryPath() const { return m_configFolder / "autostart" / EntryFileName; }

    boost::asio::awaitable<StartupRegistration> GetStatusAsync() override;
    boost::asio::awaitable<StartupRegistration> SetEnabledAsync(bool enabled) override;
    // An enabled entry whose program lies in an installed layout's versions folder (written before the entry named
    // the current link) is rewritten for this service's executable.
    boost::asio::awaitable<StartupRegistration> GetStatusAtStartAsync() override;

private:
    StartupRegistration ReadStatus() const;

    std::string m_executable;
    std::filesystem::path m_configFolder;
};

namespace StartupService {
// The container presentation: unavailable ("Managed by Docker."); otherwise LinuxStartupService::Create.
std::unique_ptr<IStartupService> Create(const AppRuntime& runtime,
                                        const EnvironmentLookup& environment = ProcessEnvironment());
}  // namespace StartupService

}  // namespace brevantix

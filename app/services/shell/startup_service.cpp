#include "app/services/shell/startup_service.hpp"

#include "engine/core/async/blocking_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/services/update/update_manager.hpp"
#include "app/utils/app_runtime.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

StartupRegistration Registration(StartupStatus status, std::string description) {
    return StartupRegistration{status, std::move(description), false};
}

}  // namespace

std::string_view EnumName(StartupStatus value) {
    switch (value) {
        case StartupStatus::Unknown:
            return "Unknown";
        case StartupStatus::Enabled:
            return "Enabled";
        case StartupStatus::EnabledByPolicy:
            return "EnabledByPolicy";
        case StartupStatus::Disabled:
            return "Disabled";
        case StartupStatus::RequiresApproval:
            return "RequiresApproval";
        case StartupStatus::DisabledByUser:
            return "DisabledByUser";
        case StartupStatus::DisabledByPolicy:
            return "DisabledByPolicy";
        case StartupStatus::Unsupported:
            return "Unsupported";
        case StartupStatus::Failed:
            return "Failed";
    }
    return {};
}

std::string StartupRegistration::ToString() const {
    std::string status(EnumName(Status));
    if (status.empty()) {
        status = std::to_string(static_cast<std::int32_t>(Status));
    }
    return "StartupRegistration { Status = " + status + ", Description = " + Description +
           ", CanOpenSettings = " + (CanOpenSettings ? "True" : "False") + ", IsEnabled = " +
           (IsEnabled() ? "True" : "False") + ", CanChange = " + (CanChange() ? "True" : "False") + " }";
}

boost::asio::awaitable<StartupRegistration> UnavailableStartupService::GetStatusAsync() {
    co_return Registration(StartupStatus::Unsupported, m_explanation);
}

boost::asio::awaitable<StartupRegistration> UnavailableStartupService::SetEnabledAsync(bool) {
    co_return Registration(StartupStatus::Unsupported, m_explanation);
}

std::unique_ptr<IStartupService> LinuxStartupService::Create(const EnvironmentLookup& environment) {
    std::error_code error;
    const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string executable = ResolveExecutable(environment, error ? std::string() : running.string());
    if (executable.empty()) {
        return std::make_unique<UnavailableStartupService>(NoPermanentLocationText);
    }
    return std::make_unique<LinuxStartupService>(std::move(executable), ConfigFolder(environment));
}

LinuxStartupService::LinuxStartupService(std::string executable, std::filesystem::path configFolder)
    : m_executable(std::move(executable)), m_configFolder(std::move(configFolder)) {}

std::string LinuxStartupService::ResolveExecutable(const EnvironmentLookup& environment,
                                                   const std::string& runningExecutable) {
    const auto image = environment("APPIMAGE");
    std::string path = IsBlank(image) ? runningExecutable : *image;
    if (TrimWhiteSpace(path).empty() || !path.starts_with('/') || path.starts_with("/tmp/.mount_") ||
        path.find_first_of("\r\n") != std::string::npos) {
        return {};
    }
    if (IsBlank(image)) {
        // The kernel names the version folder behind current; an update switches current and keeps the folder.
        if (const auto stable = UpdateManager::StableProgramPath(path)) {
            path = stable->string();
        }
    }
    return path;
}

std::filesystem::path LinuxStartupService::ConfigFolder(const EnvironmentLookup& environment) {
    if (const auto config = environment("XDG_CONFIG_HOME"); !IsBlank(config) && config->starts_with('/')) {
        return *config;
    }
    const auto home = environment("HOME");
    return std::filesystem::path(home.value_or("")) / ".config";
}

bool LinuxStartupService::IsEntryEnabled(std::string_view text) {
    bool inEntry = false;
    bool hasExec = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = TrimWhiteSpace(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.starts_with('#')) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = TrimWhiteSpace(line.substr(0, equals));
        const std::string_view value = TrimWhiteSpace(line.substr(equals + 1));
        if (key == "Hidden" && EqualsOrdinalIgnoreCase(value, "true")) {
            return false;
        }
        if (key == "X-GNOME-Autostart-enabled" && EqualsOrdinalIgnoreCase(value, "false")) {
            return false;
        }
        if (key == "Exec" && !value.empty()) {
            hasExec = true;
        }
    }
    return hasExec;
}

std::string LinuxStartupService::QuoteExec(std::string_view path) {
    if (path.find_first_of("\r\n") != std::string_view::npos) {
        throw ArgumentException("Invalid executable path.", "path");
    }
    std::string quoted(path);
    ReplaceAll(quoted, "\\", "\\\\");
    ReplaceAll(quoted, "\"", "\\\"");
    ReplaceAll(quoted, "`", "\\`");
    ReplaceAll(quoted, "$", "\\$");
    ReplaceAll(quoted, "%", "%%");
    // The desktop entry's string escaping comes on top of the Exec quoting.
    ReplaceAll(quoted, "\\", "\\\\");
    return "\"" + quoted + "\"";
}

std::string LinuxStartupService::BuildEntry(std::string_view executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brevantix\n"
           "Comment=Start Brevantix in the background\n"
           "Terminal=false\n"
           "Exec=" +
           QuoteExec(executable) + " --autostart\n";
}

void LinuxStartupService::AtomicWrite(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path temporary = path.string() + "." + Guid::NewGuid().ToStringN() + ".tmp";
    struct Cleanup {
        const std::filesystem::path& Path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove(Path, ignored);
        }
    } cleanup{temporary};
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        ThrowErrno("Could not create " + temporary.string(), errno);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            ThrowErrno("Could not write " + temporary.string(), err);
        }
        written += static_cast<std::size_t>(count);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        ThrowErrno("Could not write " + temporary.string(), errno);
    }
    std::filesystem::rename(temporary, path);
}

StartupRegistration LinuxStartupService::ReadStatus() const {
    const auto path = EntryPath();
    if (!std::filesystem::exists(path)) {
        return Registration(StartupStatus::Disabled, DisabledText);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw IOException("Could not read " + path.string());
    }
    std::ostringstream text;
    text << file.rdbuf();
    return IsEntryEnabled(text.str()) ? Registration(StartupStatus::Enabled, EnabledText)
                                      : Registration(StartupStatus::Disabled, DisabledText);
}

// The entry's reads and writes (with fsync) run on the blocking pool: callers await them from the UI thread.
boost::asio::awaitable<StartupRegistration> LinuxStartupService::GetStatusAsync() {
    const auto read = [this] { return ReadStatus(); };
    co_return co_await RunBlocking(read);
}

boost::asio::awaitable<StartupRegistration> LinuxStartupService::SetEnabledAsync(bool enabled) {
    const auto change = [this, enabled] {
        if (enabled) {
            if (!std::filesystem::exists(m_executable)) {
                return Registration(StartupStatus::Failed, MissingExecutableText);
            }
            AtomicWrite(EntryPath(), BuildEntry(m_executable));
        } else {
            std::filesystem::remove(EntryPath());
        }
        return ReadStatus();
    };
    co_return co_await RunBlocking(change);
}

boost::asio::awaitable<StartupRegistration> LinuxStartupService::GetStatusAtStartAsync() {
    const auto repair = [this] {
        const auto path = EntryPath();
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            std::ifstream file(path, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            const std::string entry = text.str();
            const std::string wanted = BuildEntry(m_executable);
            if (file && IsEntryEnabled(entry) && entry != wanted && entry.find("/versions/") != std::string::npos &&
                std::filesystem::exists(m_executable, error)) {
                AtomicWrite(path, wanted);
                spdlog::info("[Startup] Automatic startup now starts {}.", m_executable);
            }
        }
        return ReadStatus();
    };
    co_return co_await RunBlocking(repair);
}

std::unique_ptr<IStartupService> StartupService::Create(const AppRuntime& runtime,
                                                        const EnvironmentLookup& environment) {
    if (runtime.Profile() == WindowPresentationProfile::Container) {
        return std::make_unique<UnavailableStartupService>("Managed by Docker.");
    }
    return LinuxStartupService::Create(environment);
}

}  // namespace brevantix

/*
 * Reads the command line, decides whether a running instance takes over this start, and judges and
 * logs failures that nobody observed. The hand-off asks over the instance pipe at most twice,
 * first whether an automatic start is a duplicate and then whether the other side takes a deep
 * link; a failed query counts as a no, so this process starts normally. Failures pass through a
 * filter that unpacks aggregates and picks the log level, while a terminate handler writes a last
 * line before the abort.
 */
#include "app/services/program.hpp"

#include <spdlog/spdlog.h>
#include <sys/utsname.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "app/services/ipc/deep_link_ipc_manager.hpp"
#include "app/services/shell/quick_transfer_invite_launcher.hpp"
#include "app/utils/app_info.hpp"
#include "app/utils/app_runtime.hpp"
#include "engine/core/aggregate_exception.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/unobserved_failure.hpp"
#include "engine/core/async/waiter.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/quic/quic_support.hpp"

namespace brevantix {
namespace {

// Runs one client operation of the pipe on a private context and waits for its answer.
template <class Operation>
bool RunPipeQuery(const std::string& prefix, Operation operation) {
    // Declared before the client and the task, so that it is destroyed after both of them.
    boost::asio::io_context context;
    DeepLinkIpcManager client(prefix, context.get_executor());
    Task<bool> task = SpawnTask(context, operation(client), "pipe query");
    // Blocks this thread until the context has no work left; the task's outcome is read only after
    // that.
    context.run();
    if (const auto failure = task.Exception()) {
        LogException(spdlog::level::warn, "[Startup] Could not ask for a running instance.", failure);
        return false;
    }
    return task.TryGetResult().value_or(false);
}

// Collects the leaves of nested aggregates in order: an aggregate of A and an aggregate of B and C
// gives A, B, C. Null entries are dropped. From depth 32 on, a failure is taken as it is, which
// bounds the recursion.
void Flatten(const std::exception_ptr& failure, std::vector<std::exception_ptr>& out, int depth) {
    if (depth < 32) {
        try {
            std::rethrow_exception(failure);
        } catch (const AggregateException& aggregate) {
            for (const auto& inner : aggregate.Failures()) {
                if (inner) Flatten(inner, out, depth + 1);
            }
            return;
        } catch (...) {
        }
    }
    out.push_back(failure);
}

// Judges one flattened failure. QUIC errors are told apart by their message text alone, so a
// change of wording in those messages changes what is logged as an error. An unknown exception
// type is not benign.
bool IsBenignFailure(const std::exception_ptr& failure) {
    if (detail::IsCancellation(failure)) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const QuicException& e) {
        const std::string_view message = e.what();
        return ContainsOrdinalIgnoreCase(message, "aborted by peer") ||
               ContainsOrdinalIgnoreCase(message, "UserCanceled") ||
               ContainsOrdinalIgnoreCase(message, "operation was canceled");
    } catch (const ObjectDisposedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string OsDescription() {
    std::ifstream release("/etc/os-release");
    std::string pretty;
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME="; the value may stand in double quotes, which are
            // removed as a pair only.
            pretty = line.substr(12);
            if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') {
                pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    utsname name{};
    std::string kernel = uname(&name) == 0 ? std::string(name.sysname) + " " + name.release : "Linux";
    // For example "Some Linux 12 (Linux 6.1.0)", or just "Linux 6.1.0" when the release file is
    // missing or has no such line.
    return pretty.empty() ? kernel : pretty + " (" + kernel + ")";
}

// Runs as the terminate handler, which must not return, hence the abort at the end. There may be
// no current exception, for instance when std::terminate was called directly. A failure while
// logging is swallowed so that the abort is still reached.
[[noreturn]] void OnTerminate() {
    try {
        if (const auto failure = std::current_exception()) {
            LogException(spdlog::level::critical, "Unhandled exception in the process; terminating", failure);
        } else {
            spdlog::critical("Unhandled exception in the process; terminating");
        }
        // The line is queued: write it out before the process ends.
        if (const auto logger = spdlog::default_logger()) {
            logger->flush();
        }
    } catch (...) {
    }
    std::abort();
}

}  // namespace

bool Program::HasArgument(const std::vector<std::string>& arguments, std::string_view name) {
    for (const auto& argument : arguments) {
        if (argument == name) return true;
    }
    return false;
}

std::optional<std::string> Program::DeepLinkArgument(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (StartsWithOrdinalIgnoreCase(argument, QuickTransferInviteLauncher::LinkPrefix)) return argument;
    }
    return std::nullopt;
}

std::optional<std::string> Program::LinkToHandOff(const std::vector<std::string>& arguments) {
    if (HasArgument(arguments, QuickTransferInviteLauncher::NewInstanceArgument)) return std::nullopt;
    return DeepLinkArgument(arguments);
}

std::string Program::ArgumentForLog(const std::string& argument) {
    if (!StartsWithOrdinalIgnoreCase(argument, QuickTransferInviteLauncher::LinkPrefix)) return argument;
    const std::size_t pathStart = argument.find('/', QuickTransferInviteLauncher::LinkPrefix.size());
    const std::size_t codeStart =
        pathStart == std::string::npos ? QuickTransferInviteLauncher::LinkPrefix.size() : pathStart + 1;
    // With two code characters or fewer, showing two would reveal the whole code, so none is
    // shown.
    if (argument.size() <= codeStart + 2) return argument.substr(0, codeStart) + "…";
    return argument.substr(0, codeStart + 2) + "…";
}

bool Program::ShouldCheckForRunningInstance(const AppRuntime& runtime, const std::vector<std::string>& arguments) {
    return runtime.Profile() == WindowPresentationProfile::Desktop && HasArgument(arguments, AutostartArgument) &&
           !QuickTransferInviteLauncher::StartupInvite(arguments).has_value();
}

bool Program::HandOffToRunningInstance(const AppRuntime& runtime, const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& pipePrefix) {
    if (!pipePrefix) return false;
    // The profile and argument tests come first, so an ordinary start does not wait for this
    // query.
    if (ShouldCheckForRunningInstance(runtime, arguments) &&
        RunPipeQuery(*pipePrefix, [](DeepLinkIpcManager& client) { return client.HasExistingInstanceAsync(); })) {
        spdlog::info("[Startup] An existing instance is already running; skipping automatic launch.");
        return true;
    }
    // Reached also when the duplicate check found nobody. If the link is not accepted, false lets
    // this process start and handle the link itself.
    if (const auto link = LinkToHandOff(arguments)) {
        const bool accepted = RunPipeQuery(*pipePrefix, [&link](DeepLinkIpcManager& client) {
            return client.TrySendToExistingInstanceAsync(*link);
        });
        if (accepted) {
            spdlog::info("Handed off deep link to existing instance. Exiting silently.");
            return true;
        }
    }
    return false;
}

bool Program::IsBenignUnobservedException(const std::exception_ptr& failure) {
    if (!failure) return false;
    std::vector<std::exception_ptr> failures;
    Flatten(failure, failures, 0);
    // One failure of another kind is enough to have the whole aggregate logged as an error.
    for (const auto& each : failures) {
        if (!IsBenignFailure(each)) return false;
    }
    return true;
}

void Program::LogUnobservedFailure(std::string_view description, const std::exception_ptr& failure) {
    try {
        const bool benign = IsBenignUnobservedException(failure);
        // The text is built inside the try block as well, because describing the failure can
        // itself throw.
        const std::string text = std::string(description.empty() ? "background operation" : description) + ": " +
                                 DescribeException(failure);
        if (benign) {
            spdlog::debug("Unobserved background exception (expected during race cleanup)\n{}", text);
        } else {
            spdlog::error("Unobserved Task Exception\n{}", text);
        }
    } catch (...) {
        // Reporting must never end the process.
    }
}

void Program::InstallFailureHandlers() {
    // Both handlers apply to the whole process, so failures before this call are not covered.
    SetUnobservedFailureHandler(&Program::LogUnobservedFailure);
    std::set_terminate(&OnTerminate);
}

void Program::LogStartupBanner(const AppRuntime& runtime, std::string_view framework) {
    spdlog::info("Brevantix starting up...");
    spdlog::info("Version: {}", AppInfo::GetAppVersion());
    spdlog::info("OS: {}", OsDescription());
    spdlog::info("Framework: {}", framework);
    spdlog::info("Deployment: {}; default folder: {}",
                 runtime.Profile() == WindowPresentationProfile::Container ? "Container" : "Desktop",
                 runtime.DefaultFolder());
}

void Program::LogQuicSupport() {
    if (const auto& failure = quic::QuicSupportFailure()) {
        spdlog::error("Failed to load QUIC support: {}", *failure);
    } else {
        spdlog::info("Loaded QUIC support successfully");
    }
}

}  // namespace brevantix

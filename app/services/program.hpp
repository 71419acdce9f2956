#pragma once
// The process entry's decisions that need no desktop toolkit: what the command line asks for, whether this
// process hands its work to a running instance and ends, how background failures are judged and logged, and the
// start-up lines of the log. main.cpp runs them in their fixed order.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

class AppRuntime;

class Program {
public:
    static constexpr const char* AutostartArgument = "--autostart";

    // Whole-argument, case-sensitive match.
    static bool HasArgument(const std::vector<std::string>& arguments, std::string_view name);
    // The first argument that begins with "brevantix://" (ASCII letter case ignored); none without one.
    static std::optional<std::string> DeepLinkArgument(const std::vector<std::string>& arguments);
    // The deep link to offer a running instance: none without one or with "--new-instance" among the arguments.
    static std::optional<std::string> LinkToHandOff(const std::vector<std::string>& arguments);
    // An argument as the log shows it: a deep link keeps its first two code characters ("brevantix://join/AB…").
    static std::string ArgumentForLog(const std::string& argument);
    // A login start in the desktop presentation without an invite asks whether an instance already runs.
    static bool ShouldCheckForRunningInstance(const AppRuntime& runtime, const std::vector<std::string>& arguments);

    // The automatic-start duplicate check and the deep-link hand-off over the pipe with `pipePrefix` (none: no
    // pipe folder, nothing to ask). Blocks for the answers. True (logged) when this process should end now.
    static bool HandOffToRunningInstance(const AppRuntime& runtime, const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& pipePrefix);

    // True when every failure in `failure` (an AggregateException is flattened) is of an expected kind: a QUIC
    // error about an abort or a cancellation, a cancelled operation, or use of a disposed object.
    static bool IsBenignUnobservedException(const std::exception_ptr& failure);
    // Background failures through the benign filter (Debug or Error), and the last-chance handler (Fatal).
    static void InstallFailureHandlers();
    static void LogUnobservedFailure(std::string_view description, const std::exception_ptr& failure);

    // "Brevantix starting up...", version, OS, framework and deployment lines.
    static void LogStartupBanner(const AppRuntime& runtime, std::string_view framework);
    // Logs whether the QUIC stack works; start-up continues either way.
    static void LogQuicSupport();
};

}  // namespace brevantix

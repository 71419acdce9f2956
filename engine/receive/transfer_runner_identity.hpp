#pragma once
// The identity of one run of this process, used as the holder of runner leases, and the check
// whether the run that holds a lease is certainly gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

// "<pid>:<start ticks>:<guid N>": the process id, the process start time in UTC ticks (100 ns
// since 0001-01-01), and a fresh GUID so that two identities of one process differ.
// The start time is the kernel's start time of the process (field 22 of /proc/<pid>/stat, in
// clock ticks since boot) added to the boot time "btime" of /proc/stat, so it is the same number
// every time it is read (unlike "now - uptime", which drifts).
class TransferRunnerIdentity {
public:
    static std::string Create();

    // True only when the identity certainly names a run that no longer exists: no process has the
    // id, or the id now belongs to a process started at another time. Malformed identities and
    // processes that cannot be read answer false. Never throws.
    static bool IsKnownDead(std::string_view runnerId);

    // Start ticks of a process; none when it does not exist. Throws IOException (with errno) when
    // it exists but cannot be read, InvalidDataException for an unreadable stat line.
    static std::optional<std::int64_t> ProcessStartTicks(int pid);

    // Start time field of a /proc/<pid>/stat line (clock ticks since boot); none when malformed.
    static std::optional<std::uint64_t> ParseStartTime(std::string_view statLine);
    // "btime" of /proc/stat (seconds since the Unix epoch); none when missing or malformed.
    static std::optional<std::int64_t> ParseBootTime(std::string_view procStat);
};

}  // namespace brevantix

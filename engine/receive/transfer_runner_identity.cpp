/*
 * Builds a runner id of the form pid:start:guid and later tells whether the process behind such an
 * id has ended. The start time comes from /proc: the process's stat line gives clock ticks since
 * boot, and the boot time from /proc/stat turns them into an absolute time. Comparing that time as
 * well as the pid keeps a reused pid from passing for the old process. Whatever cannot be parsed
 * or read counts as not known to be dead.
 */
#include "engine/receive/transfer_runner_identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {

// Reads a /proc file; none when it does not exist (ENOENT, ESRCH: the process is gone).
std::optional<std::string> ReadProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied at once, because building the message could overwrite it.
        const int err = errno;
        if (err == ENOENT || err == ESRCH) return std::nullopt;
        ThrowErrno("open '" + path + "'", err);
    }
    std::string text;
    char buffer[4096];
    // Files in /proc report no useful size, so the text is gathered until read returns 0.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            if (err == ESRCH) return std::nullopt;  // the process ended while it was read
            ThrowErrno("read '" + path + "'", err);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// A run of decimal digits only (no sign, no white space).
template <class T>
std::optional<T> ParseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Also rejects values too large for T: "3000000000" gives none for a 32-bit integer.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t BootTimeSeconds() {
    // Read once per process and then reused. If the initialiser throws, nothing is cached and the
    // next call tries again.
    static const std::int64_t bootTime = [] {
        const std::optional<std::string> text = ReadProcFile("/proc/stat");
        const std::optional<std::int64_t> parsed = text ? TransferRunnerIdentity::ParseBootTime(*text) : std::nullopt;
        if (!parsed) throw InvalidDataException("The boot time is missing from /proc/stat.");
        return *parsed;
    }();
    return bootTime;
}

}  // namespace

std::optional<std::uint64_t> TransferRunnerIdentity::ParseStartTime(std::string_view statLine) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so fields are counted
    // from the last ')'. The field after it is field 3 (state); the start time is field 22.
    const size_t close = statLine.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statLine.substr(close + 1);
    // The count begins at 2 because the name in parentheses is field 2; the first word after it
    // raises the count to 3.
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        if (rest.empty()) break;
        size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (++field == 22) return ParseDigits<std::uint64_t>(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::int64_t> TransferRunnerIdentity::ParseBootTime(std::string_view procStat) {
    size_t pos = 0;
    while (pos < procStat.size()) {
        // A last line without a newline makes find return npos, which the minimum turns into the
        // end of the text.
        const size_t end = std::min(procStat.find('\n', pos), procStat.size());
        const std::string_view line = procStat.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() > 6 && line.substr(0, 6) == "btime ") return ParseDigits<std::int64_t>(line.substr(6));
    }
    return std::nullopt;
}

// Gives the start of the process as absolute ticks, or none when it does not exist. Create and
// IsKnownDead both use it, so the two values they compare come from the same calculation.
std::optional<std::int64_t> TransferRunnerIdentity::ProcessStartTicks(int pid) {
    const std::optional<std::string> stat = ReadProcFile(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    const std::optional<std::uint64_t> start = ParseStartTime(*stat);
    if (!start) throw InvalidDataException(fmt::format("The stat line of process {} is malformed.", pid));
    const long clockTicks = ::sysconf(_SC_CLK_TCK);
    if (clockTicks <= 0) throw InvalidDataException("The clock tick rate is unknown.");
    const auto perSecond = static_cast<std::uint64_t>(clockTicks);
    // Whole seconds and the remainder separately, so that the product cannot overflow.
    const auto seconds = static_cast<std::int64_t>(*start / perSecond);
    // At 100 clock ticks per second, a start of 12345 splits into 123 whole seconds and a
    // remainder of 45, which becomes 45 * kTicksPerSecond / 100.
    const auto fraction =
        static_cast<std::int64_t>((*start % perSecond) * static_cast<std::uint64_t>(kTicksPerSecond) / perSecond);
    // The boot time counts seconds from the Unix epoch, so adding the epoch's own tick value moves
    // the sum onto the tick scale.
    return kUnixEpochTicks + (BootTimeSeconds() + seconds) * kTicksPerSecond + fraction;
}

std::string TransferRunnerIdentity::Create() {
    const int pid = static_cast<int>(::getpid());
    const std::optional<std::int64_t> ticks = ProcessStartTicks(pid);
    if (!ticks) throw InvalidOperationException("The current process cannot be found in /proc.");
    // The GUID tells apart ids created by the same process, whose first two parts are equal.
    return fmt::format("{}:{}:{}", pid, *ticks, Guid::NewGuid().ToStringN());
}

// True only on proof: the pid is gone, or it now belongs to a process with another start time. For
// "512:900:g", a process 512 that started at tick 950 means the runner has ended.
bool TransferRunnerIdentity::IsKnownDead(std::string_view runnerId) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t colon = runnerId.find(':', pos);
        // Empty parts are kept, so "12::x" still has three parts and is turned down later by the
        // digit check.
        parts.push_back(runnerId.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    // The third part only has to be there; its content is not examined.
    if (parts.size() != 3) return false;
    const std::optional<std::int32_t> pid = ParseDigits<std::int32_t>(parts[0]);
    if (!pid || *pid <= 0) return false;
    const std::optional<std::int64_t> ticks = ParseDigits<std::int64_t>(parts[1]);
    if (!ticks) return false;
    try {
        const std::optional<std::int64_t> current = ProcessStartTicks(*pid);
        if (!current) return true;
        // Exact equality is required, so any change to the tick calculation would make ids stored
        // earlier look dead.
        return *current != *ticks;
    } catch (const std::exception&) {
        return false;  // no permission or an unreadable entry: in doubt, not dead
    }
}

}  // namespace brevantix

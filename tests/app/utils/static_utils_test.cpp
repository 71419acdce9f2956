/*
 * Covers duration and relative-time formatting, the WebSocket address check, and opening folders
 * through the desktop's xdg-open. The first three are table-driven calls that depend on no outside
 * state. The opening tests put a fake xdg-open first on PATH; it reports its arguments through a
 * FIFO, and NextCall reads them back in the test process. Since PATH belongs to the whole process,
 * the fixture changes it in SetUp and puts the saved value back in TearDown.
 */
#include "app/utils/static_utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;

// Leading units that are zero are left out, but once a larger unit appears the smaller ones stay,
// hence "1h 0m 0s". Hours do not roll over into days: 90061 s is 25 * 3600 + 61, so "25h 1m 1s".
// Fractions are cut off, not rounded, as 1999 ms shows.
TEST(StaticUtilsTest, FormatTimeShort) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0s, "0s"},          {59s, "59s"},          {61s, "1m 1s"}, {3725s, "1h 2m 5s"},
        {3600s, "1h 0m 0s"}, {90061s, "25h 1m 1s"}, {1999ms, "1s"},
    };
    for (const auto& [duration, text] : cases) {
        EXPECT_EQ(StaticUtils::FormatTimeShort(duration), text) << duration.count();
    }
}

TEST(StaticUtilsTest, FormatRelativeTimeAgainstAFixedReference) {
    const DateTimeOffset reference{.Ticks = 700'000'000'000'000'000, .OffsetMinutes = 0};
    // Builds a time that lies the given span before the reference. A negative span therefore gives
    // a time in the future, which the table expects to read "just now".
    auto ago = [&](std::chrono::seconds elapsed) {
        return DateTimeOffset{.Ticks = reference.Ticks - elapsed.count() * kTicksPerSecond, .OffsetMinutes = 0};
    };
    const std::pair<std::chrono::seconds, const char*> cases[] = {
        {0s, "just now"},      {59s, "just now"},       {60s, "1 minute ago"},
        {90s, "1 minute ago"}, {120s, "2 minutes ago"}, {3599s, "59 minutes ago"},
        {3600s, "1 hour ago"}, {119min, "1 hour ago"},  {23h + 59min, "23 hours ago"},
        {24h, "1 day ago"},    {72h, "3 days ago"},     {-30s, "just now"},
        {-48h, "just now"},
    };
    // The table probes both sides of each unit change. Values are rounded down, so 90 s is still
    // "1 minute ago" and 119 minutes is "1 hour ago", and the singular form is used for exactly
    // one unit.
    for (const auto& [elapsed, text] : cases) {
        EXPECT_EQ(StaticUtils::FormatRelativeTime(ago(elapsed), reference), text) << elapsed.count();
    }
    // An offset time is compared by its UTC instant: 10:00+02:00 is 08:00Z, two hours before 10:00Z.
    const DateTimeOffset local{.Ticks = reference.Ticks, .OffsetMinutes = 120};
    // Both values hold the same Ticks, so a comparison that ignored the offset would find no
    // elapsed time and answer "just now".
    EXPECT_EQ(StaticUtils::FormatRelativeTime(local, reference), "2 hours ago");
}

// Accepts the ws and wss schemes in either case and requires a host. A port, if its colon is
// present, must be all digits and at most 65535, so 65536 is the first value refused. Blanks and
// line breaks are refused rather than trimmed or escaped, and brackets must be closed around a
// valid IPv6 address.
TEST(StaticUtilsTest, WebSocketUriCheckIsStrict) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"wss://signaling.example.com/ws/rooms", true},
        {"ws://127.0.0.1:8080", true},
        {"WSS://Example.COM/path?x=1#f", true},
        {"ws://[::1]:443/ws", true},
        {"ws://user@host/", true},
        {"https://example.com", false},
        {"wsx://example.com", false},
        {"/ws/rooms", false},
        {"ws:/example.com", false},
        {"ws://", false},
        {"ws:///path", false},
        {"ws://host:", false},
        {"ws://host:65536", false},
        {"ws://host:12a", false},
        {"ws://exa mple.com", false},
        {"ws://example.com/a b", false},
        {"ws://example.com\n", false},
        {"ws://[::1", false},
        {"ws://[zz]/", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [text, valid] : cases) {
        // The failure message tests the optional first, because the last case holds no text to
        // dereference.
        EXPECT_EQ(StaticUtils::IsValidWebSocketUri(text), valid) << (text ? std::string(*text) : "(none)");
    }
}

// A recording xdg-open first on PATH: it writes its arguments into a FIFO that the test reads with a time limit.
class OpenInExplorerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_fifo = m_dir / "calls";
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0);
        const auto bin = m_dir / "bin";
        std::filesystem::create_directories(bin);
        // The shell's printf repeats its format for each argument, so a call with the single
        // argument "/a b" writes "1|/a b|". The leading count shows whether a path with a blank
        // was split in two.
        testkit::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + m_fifo.string() + "'\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        // Copied into a string before setenv, since changing the variable may invalidate the
        // pointer that getenv returned.
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The fake's directory goes in front so that it is found before an installed xdg-open, and
        // the old entries stay available behind it.
        setenv("PATH", (bin.string() + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", m_oldPath.c_str(), 1); }

    // The arguments of the next call ("<count>|<arg>|"), or "" when none came within the limit.
    std::string NextCall() {
        // Opened without blocking, so that a missing call times out instead of hanging the test; the fake's
        // write waits until this reader is there.
        const int fd = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return "";
        std::string text = Read(fd);
        ::close(fd);
        return text;
    }

    // Collects text until the writer closes the FIFO or ten seconds have passed; at the deadline
    // it returns whatever has arrived, possibly nothing.
    static std::string Read(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
            // Waits in slices of 200 ms so that the deadline is checked regularly. A hang-up also
            // makes poll return a positive value although only POLLIN was requested, which is how
            // the end of the data gets noticed.
            if (poll(&wait, 1, 200) > 0) {
                char buffer[512];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    // Appends because one message may arrive in several reads. A read of zero
                    // bytes counts as the end only after some text has come; before that, it may
                    // just mean that no writer has connected yet.
                    text.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 && !text.empty()) {
                    return text;  // the writer closed
                }
            }
        }
        return text;
    }

    testkit::TempDir m_dir;
    std::filesystem::path m_fifo;
    std::string m_oldPath;
};

TEST_F(OpenInExplorerTest, FileOpensItsFolderAndAFolderOpensItself) {
    const auto folder = m_dir / "Received folder";
    testkit::WriteFile(folder / "photo 1.jpg", "x");
    // Asserted rather than expected, because after a failed start NextCall would wait out its
    // whole time limit.
    ASSERT_TRUE(StaticUtils::OpenInExplorer((folder / "photo 1.jpg").string()));
    EXPECT_EQ(NextCall(), "1|" + folder.string() + "|");
    ASSERT_TRUE(StaticUtils::OpenInExplorer(folder.string()));
    EXPECT_EQ(NextCall(), "1|" + folder.string() + "|");
}

// These cases rely on the return value alone. The last one checks that a program which cannot be
// found is reported to the caller as a failed start.
TEST_F(OpenInExplorerTest, MissingOrBlankPathsOpenNothing) {
    EXPECT_FALSE(StaticUtils::OpenInExplorer((m_dir / "gone").string()));
    EXPECT_FALSE(StaticUtils::OpenInExplorer("   "));
    EXPECT_FALSE(StaticUtils::StartProcess("brevantix-no-such-program", {}));
}

TEST_F(OpenInExplorerTest, AsyncFormReportsOpenedFailedOrUnsupported) {
    WorkerPool pool(1);
    const AppRuntime desktop(WindowPresentationProfile::Desktop, "/my-stuff", m_dir.Path().string());
    const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", m_dir.Path().string());
    std::vector<std::string> messages;
    // Stores each text handed to the callback. A missing path must yield Failed without a message,
    // so the list is still empty until the container case adds its single entry.
    auto record = [&](const std::string& text) { messages.push_back(text); };

    EXPECT_EQ(testkit::RunAwaitable(pool.GetExecutor(),
                                    StaticUtils::OpenInExplorerAsync(m_dir.Path().string(), record, desktop)),
              ExternalFileOpenResult::Opened);
    EXPECT_EQ(NextCall(), "1|" + m_dir.Path().string() + "|");
    EXPECT_EQ(testkit::RunAwaitable(pool.GetExecutor(),
                                    StaticUtils::OpenInExplorerAsync((m_dir / "gone").string(), record, desktop)),
              ExternalFileOpenResult::Failed);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(testkit::RunAwaitable(pool.GetExecutor(),
                                    StaticUtils::OpenInExplorerAsync(m_dir.Path().string(), record, container)),
              ExternalFileOpenResult::Unsupported);
    EXPECT_EQ(messages, std::vector<std::string>{"Opening files or folders externally is not supported in Docker."});
}

}  // namespace
}  // namespace brevantix

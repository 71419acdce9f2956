/*
 * Tests logging from the spdlog calls down to the files on disk. InitLogging installs a default
 * logger whose lines go to a log file under the home folder and, on request, to the console;
 * ShutdownLogging ends that and puts the earlier default logger back. Tests therefore log, shut
 * down, and then read the files. Two parts are also tested alone: SharedLogFile with two processes
 * writing to one series, and QueuedLineWriter with a stalled writer thread.
 */
#include "engine/core/logging.hpp"

#include "engine/core/errors.hpp"
#include "engine/core/log_sinks.hpp"
#include "tests/testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace brevantix {
namespace {

namespace fs = std::filesystem;

// The newline that ends the text does not produce an extra empty entry, so the size of the result
// is the number of log lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string LocalOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const long minutes = tm.tm_gmtoff / 60;
    // The sign is written separately from the absolute values. An offset of -30 minutes has an
    // hour part of 0, which would lose the minus sign. For example, -12600 seconds is -210 minutes
    // and prints as -03:30.
    return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

class LoggingTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early, so the next test does not inherit this logger.
    // It also runs before m_home is destroyed, while the log folder still exists.
    void TearDown() override { ShutdownLogging(); }
    testkit::TempDir m_home;
};

TEST_F(LoggingTest, WritesLinesInTheExactFormat) {
    // The percent sign in the instance id is deliberate: spdlog patterns use it to introduce a
    // flag, so the id must reach the line as plain text and not be expanded.
    InitLogging({.Home = m_home.Path(), .InstanceId = "inst-7%x", .AppVersion = "9.8.7"});
    EXPECT_EQ(LoggingInstanceId(), "inst-7%x");
    spdlog::trace("[Test] verbose is below the minimum");
    spdlog::debug("[Test] debug is below the minimum");
    spdlog::info("[Startup] hello {}", 42);
    spdlog::warn("[Test] w");
    spdlog::error("[Test] e");
    spdlog::critical("[Test] f");
    // Shutdown comes before the read, since logging has a queue and a line may not be in the file
    // as soon as the call returns.
    ShutdownLogging();

    const auto path = m_home.Path() / "Brevantix" / "logs" / "app.log";
    ASSERT_EQ(LogFilePath(m_home.Path()), path);
    const auto lines = Lines(testkit::ReadFile(path));
    ASSERT_EQ(lines.size(), 4u) << testkit::ReadFile(path);
    // The groups are the time, the offset, the level, the process id and the message. The time is
    // checked for its form alone; the others are compared with known values below.
    const std::regex format(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) ([+-]\d{2}:\d{2}) \[([A-Z]{3})\] )"
                            R"(\[pid:(\d+) inst:inst-7%x ver:9\.8\.7\] (.*)$)");
    const std::pair<std::string, std::string> expected[] = {
        {"INF", "[Startup] hello 42"}, {"WRN", "[Test] w"}, {"ERR", "[Test] e"}, {"FTL", "[Test] f"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[2].str(), LocalOffset());
        EXPECT_EQ(m[3].str(), expected[i].first);
        EXPECT_EQ(m[4].str(), std::to_string(getpid()));
        EXPECT_EQ(m[5].str(), expected[i].second);
    }
}

TEST_F(LoggingTest, LevelAbbreviations) {
    // Covers trace and debug as well, which the file test cannot show because they are below the
    // minimum level.
    const std::pair<spdlog::level::level_enum, std::string_view> cases[] = {
        {spdlog::level::trace, "VRB"}, {spdlog::level::debug, "DBG"}, {spdlog::level::info, "INF"},
        {spdlog::level::warn, "WRN"},  {spdlog::level::err, "ERR"},   {spdlog::level::critical, "FTL"}};
    for (const auto& [level, text] : cases) EXPECT_EQ(LevelAbbreviation(level), text);
}

TEST_F(LoggingTest, ExceptionFollowsTheMessageOnItsOwnLine) {
    InitLogging({.Home = m_home.Path()});
    const std::string id = LoggingInstanceId();
    // With no id in the options, one is generated: eight lower-case hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    try {
        try {
            throw IOException("disk gone");
        } catch (...) {
            // Called inside the handler so that the IOException being handled is stored in the new
            // exception. The log then shows both messages on one line, outer first, joined by a
            // colon.
            std::throw_with_nested(InvalidOperationException("save failed"));
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Transfer] Batch failed", e);
    }
    ShutdownLogging();
    const auto lines = Lines(testkit::ReadFile(LogFilePath(m_home.Path())));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERR] [pid:"), std::string::npos);
    // No AppVersion was given, so the line carries BREVANTIX_VERSION. The macro is a string
    // literal that joins the ones beside it.
    EXPECT_NE(lines[0].find(" inst:" + id + " ver:" BREVANTIX_VERSION "] [Transfer] Batch failed"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "save failed: disk gone");
}

std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting puts app.log before app_001.log, because a dot sorts
    // before an underscore, and the zero-padded numbers then follow in order. The rolling test
    // relies on this to find the newest file at the back.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LoggingTest, RollsIntoNumberedFilesAndKeepsTheFiveNewest) {
    EXPECT_EQ(LoggingOptions{}.FileSizeLimit, 10u * 1024 * 1024);
    EXPECT_EQ(LoggingOptions{}.FilesKept, 5u);
    EXPECT_EQ(LoggingOptions{}.QueueCapacity, 10000u);
    const auto folder = m_home.Path() / "Brevantix" / "logs";
    struct Case {
        int lines;
        std::vector<std::string> files;
    };
    // A line is 126 bytes plus the digits of the process id (1 to 7): ten lines fill a file of 1390 bytes.
    constexpr std::size_t kLimit = 1390;
    // Exactly ten lines fit for any process id length: ten take at most 10 × 133 = 1330 bytes and
    // eleven at least 11 × 127 = 1397, with a limit of 1390. So 15 lines need two files. 100 lines
    // need ten, app.log to app_009.log, of which the five newest remain.
    const Case cases[] = {
        {8, {"app.log"}},
        {15, {"app.log", "app_001.log"}},
        {100, {"app_005.log", "app_006.log", "app_007.log", "app_008.log", "app_009.log"}},
    };
    for (const auto& c : cases) {
        // Each case needs a new series, otherwise lines and file numbers left by the case before
        // would change the result.
        fs::remove_all(folder);
        InitLogging({.Home = m_home.Path(), .InstanceId = "abcdef01", .AppVersion = "1.0.0", .FileSizeLimit = kLimit});
        for (int i = 0; i < c.lines; ++i) spdlog::info("[Test] line {:04} {}", i, std::string(40, 'x'));
        ShutdownLogging();
        EXPECT_EQ(FileNames(folder), c.files) << c.lines << " lines";
        for (const auto& name : FileNames(folder)) EXPECT_LE(fs::file_size(folder / name), kLimit) << name;
        // The newest lines are in the newest file, the last one at its end.
        const auto newest = Lines(testkit::ReadFile(folder / c.files.back()));
        ASSERT_FALSE(newest.empty());
        EXPECT_NE(newest.back().find(fmt::format("line {:04}", c.lines - 1)), std::string::npos);
    }
    // The folder holds what the lines say about the user's files: only its owner may enter it.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LoggingTest, TwoProcessesAppendToOneSeriesWithoutLosingLines) {
    const auto folder = m_home.Path() / "logs";
    fs::create_directories(folder);
    // A line is 38 bytes with its newline, so at most 105 fit in 4000 bytes. The 800 lines of both
    // processes need at least eight files, which makes the processes meet at several rolls and not
    // just while appending.
    constexpr int kLinesEach = 400;
    std::vector<pid_t> children;
    for (const char* name : {"A", "B"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only the file is used here: no threads were started in this process.
            SharedLogFile file(folder / "app.log", 4000, 1000);
            for (int i = 0; i < kLinesEach; ++i) file.Write(fmt::format("{} {:04} {}\n", name, i, std::string(30, '.')));
            // Leaves without running destructors or exit handlers, so the child does not remove
            // the parent's temporary folder or go on with the test run. The destructor of the log
            // file is skipped too, so each line must have left the process by the time Write
            // returns.
            _exit(0);
        }
        children.push_back(child);
    }
    // Both children must have finished before the files are read. The status check tells a normal
    // exit from a crash, which would otherwise look like lost lines.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, std::vector<int>> seen;
    for (const auto& name : FileNames(folder)) {
        EXPECT_LE(fs::file_size(folder / name), 4000u) << name;
        for (const auto& line : Lines(testkit::ReadFile(folder / name))) {
            // The length excludes the newline: name and space, four digits, a space, 30 dots. Two
            // mixed writes would give a line of another length.
            ASSERT_EQ(line.size(), 2u + 4 + 1 + 30) << "a torn line in " << name << ": " << line;
            seen[line.substr(0, 1)].push_back(std::stoi(line.substr(2, 4)));
        }
    }
    for (const char* name : {"A", "B"}) {
        auto& numbers = seen[name];
        // Order across the processes and files is not part of the check, so the numbers are
        // sorted. The count together with the values 0 to 399 then rules out both lost and doubled
        // lines.
        std::sort(numbers.begin(), numbers.end());
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kLinesEach)) << name;
        for (int i = 0; i < kLinesEach; ++i) EXPECT_EQ(numbers[i], i) << name;
    }
}

TEST(QueuedLineWriterTest, AFullQueueDropsNewLinesInsteadOfBlocking) {
    std::mutex gate;
    // Held from the start so that the writer thread blocks inside its callback. The gate and the
    // list are declared outside the inner block because the writer's destructor still calls the
    // callback.
    std::unique_lock closed(gate);
    std::vector<std::string> written;
    std::atomic<bool> first{false};
    {
        QueuedLineWriter writer(
            [&](std::string_view line) {
                first = true;
                std::lock_guard wait(gate);  // the writer thread stalls on the first line, as a hung disk would
                written.emplace_back(line);
            },
            3);
        // The wait after this push makes sure the line has left the queue. Without it, 0 could
        // still fill one of the three places and 3 would be dropped as well.
        ASSERT_TRUE(writer.TryPush("0"));
        while (!first) std::this_thread::yield();
        // One line is being written; three fit in the queue, the rest are dropped at once.
        std::vector<bool> accepted;
        for (const char* line : {"1", "2", "3", "4", "5"}) accepted.push_back(writer.TryPush(line));
        EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
        EXPECT_EQ(writer.Dropped(), 2u);
        // Must come before Drain, which would otherwise wait for a thread that is itself waiting
        // for this lock.
        closed.unlock();
        writer.Drain();
        // The list is read here without the lock, which relies on Drain returning after the queued
        // lines have been written.
        EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "2", "3"}));
        EXPECT_TRUE(writer.TryPush("6"));  // room again
    }
    EXPECT_EQ(written.back(), "6");  // the destructor writes what is queued
}

TEST_F(LoggingTest, AppendsToAnExistingLogAndRestoresTheDefaultLogger) {
    // Kept to check that shutdown restores the logger from before the first InitLogging, not the
    // one that the second call replaced.
    const auto before = spdlog::default_logger();
    InitLogging({.Home = m_home.Path()});
    spdlog::info("[Test] first run");
    InitLogging({.Home = m_home.Path()});  // replaces the first set-up
    spdlog::info("[Test] second run");
    ShutdownLogging();
    EXPECT_EQ(spdlog::default_logger(), before);
    const auto lines = Lines(testkit::ReadFile(LogFilePath(m_home.Path())));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("second run"), std::string::npos);
    ShutdownLogging();  // a second shutdown does nothing
}

TEST_F(LoggingTest, ContainerPresentationWritesToTheConsoleToo) {
    ::testing::internal::CaptureStdout();
    InitLogging({.Home = m_home.Path(), .Console = true, .InstanceId = "c1"});
    spdlog::warn("[Test] to both");
    // Ends logging before the captured output is taken, so that the line has reached the console
    // by then.
    ShutdownLogging();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WRN] [pid:"), std::string::npos) << out;
    EXPECT_NE(out.find(" inst:c1 ver:" BREVANTIX_VERSION "] [Test] to both\n"), std::string::npos) << out;
    EXPECT_NE(testkit::ReadFile(LogFilePath(m_home.Path())).find("to both"), std::string::npos);
}

TEST_F(LoggingTest, UnwritableHomeIsAnIoError) {
    // A plain file with the folder's name makes it impossible to create the log folder beneath it.
    testkit::WriteFile(m_home.Path() / "Brevantix", "a file where the folder should be");
    // TearDown still calls ShutdownLogging after this failed start, so that call has to cope with
    // logging that was not set up.
    EXPECT_THROW(InitLogging({.Home = m_home.Path()}), IOException);
    spdlog::info("[Test] the previous default logger still works");
}

}  // namespace
}  // namespace brevantix

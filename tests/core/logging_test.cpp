#include "engine/core/logging.hpp"

#include "engine/core/errors.hpp"
#include "tests/testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

namespace brevantix {
namespace {

namespace fs = std::filesystem;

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
    return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override { ShutdownLogging(); }
    testkit::TempDir m_home;
};

TEST_F(LoggingTest, WritesLinesInTheExactFormat) {
    InitLogging({.Home = m_home.Path(), .InstanceId = "inst-7%x", .AppVersion = "9.8.7"});
    EXPECT_EQ(LoggingInstanceId(), "inst-7%x");
    spdlog::trace("[Test] verbose is below the minimum");
    spdlog::debug("[Test] debug is below the minimum");
    spdlog::info("[Startup] hello {}", 42);
    spdlog::warn("[Test] w");
    spdlog::error("[Test] e");
    spdlog::critical("[Test] f");
    ShutdownLogging();

    const auto path = m_home.Path() / "Brevantix" / "logs" / "app.log";
    ASSERT_EQ(LogFilePath(m_home.Path()), path);
    const auto lines = Lines(testkit::ReadFile(path));
    ASSERT_EQ(lines.size(), 4u) << testkit::ReadFile(path);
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
    const std::pair<spdlog::level::level_enum, std::string_view> cases[] = {
        {spdlog::level::trace, "VRB"}, {spdlog::level::debug, "DBG"}, {spdlog::level::info, "INF"},
        {spdlog::level::warn, "WRN"},  {spdlog::level::err, "ERR"},   {spdlog::level::critical, "FTL"}};
    for (const auto& [level, text] : cases) EXPECT_EQ(LevelAbbreviation(level), text);
}

TEST_F(LoggingTest, ExceptionFollowsTheMessageOnItsOwnLine) {
    InitLogging({.Home = m_home.Path()});
    const std::string id = LoggingInstanceId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    try {
        try {
            throw IOException("disk gone");
        } catch (...) {
            std::throw_with_nested(InvalidOperationException("save failed"));
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Transfer] Batch failed", e);
    }
    ShutdownLogging();
    const auto lines = Lines(testkit::ReadFile(LogFilePath(m_home.Path())));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERR] [pid:"), std::string::npos);
    EXPECT_NE(lines[0].find(" inst:" + id + " ver:" BREVANTIX_VERSION "] [Transfer] Batch failed"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "save failed: disk gone");
}

TEST_F(LoggingTest, RollsOverBySizeAndKeepsFiveFiles) {
    EXPECT_EQ(LoggingOptions{}.FileSizeLimit, 10u * 1024 * 1024);
    EXPECT_EQ(LoggingOptions{}.FilesKept, 5u);

    InitLogging({.Home = m_home.Path(), .FileSizeLimit = 2000});
    for (int i = 0; i < 400; ++i) spdlog::info("[Test] line {:04} {}", i, std::string(40, 'x'));
    ShutdownLogging();

    const auto folder = m_home.Path() / "Brevantix" / "logs";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(fs::file_size(entry.path()), 2000u) << names.back();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.1.log", "app.2.log", "app.3.log", "app.4.log", "app.log"}));
    // The newest lines are in the current file, the last one at its end.
    const auto current = Lines(testkit::ReadFile(folder / "app.log"));
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find("line 0399"), std::string::npos);
}

TEST_F(LoggingTest, AppendsToAnExistingLogAndRestoresTheDefaultLogger) {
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
    ShutdownLogging();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[WRN] [pid:"), std::string::npos) << out;
    EXPECT_NE(out.find(" inst:c1 ver:" BREVANTIX_VERSION "] [Test] to both\n"), std::string::npos) << out;
    EXPECT_NE(testkit::ReadFile(LogFilePath(m_home.Path())).find("to both"), std::string::npos);
}

TEST_F(LoggingTest, UnwritableHomeIsAnIoError) {
    testkit::WriteFile(m_home.Path() / "Brevantix", "a file where the folder should be");
    EXPECT_THROW(InitLogging({.Home = m_home.Path()}), IOException);
    spdlog::info("[Test] the previous default logger still works");
}

}  // namespace
}  // namespace brevantix

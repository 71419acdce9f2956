#include "engine/batch/transfer_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brevantix {
namespace {

using namespace std::chrono_literals;

class ProgressTest : public ::testing::Test {
protected:
    ProgressTest() : m_progress([this] { return m_now; }) {
        m_progress.SetSink([this](const ProgressInfo& p) { m_reports.push_back(p); });
    }
    std::chrono::nanoseconds m_now{1s};  // the stopwatch need not start at 0
    TransferProgress m_progress;
    std::vector<ProgressInfo> m_reports;
};

TEST_F(ProgressTest, ReportsAtMostEvery50ms) {
    m_progress.Start(0);
    for (int i = 1; i <= 20; ++i) {  // a chunk every 10 ms for 200 ms
        m_now += 10ms;
        m_progress.UpdateProgress(i * 1000, 100'000);
    }
    EXPECT_EQ(m_reports.size(), 4u);
    EXPECT_EQ(m_reports[0].BytesTransferred, 5000);
}

TEST_F(ProgressTest, SpeedIsOverallAverageFirstThenWindowedAndSmoothedOncePerSecond) {
    m_progress.Start(0);
    // 1 MB/s for the first 2 s, then 3 MB/s.
    int64_t bytes = 0;
    auto step = [&](int64_t rate) {
        m_now += 100ms;
        bytes += rate / 10;
        m_progress.UpdateProgress(bytes, 100'000'000);
    };
    for (int i = 0; i < 10; ++i) step(1'000'000);
    // First smoothing at 1 s: the current speed itself.
    ASSERT_FALSE(m_reports.empty());
    EXPECT_NEAR(m_reports.back().SpeedBytesPerSecond, 1'000'000, 1);
    ASSERT_TRUE(m_reports.back().EstimatedTimeRemaining);
    EXPECT_NEAR(std::chrono::duration<double>(*m_reports.back().EstimatedTimeRemaining).count(), 99, 0.01);
    const double before = m_reports.back().SpeedBytesPerSecond;
    for (int i = 0; i < 9; ++i) step(1'000'000);
    EXPECT_EQ(m_reports.back().SpeedBytesPerSecond, before);  // unchanged between smoothing steps
    for (int i = 0; i < 31; ++i) step(3'000'000);
    // After 3 s at the new rate the window holds only the new rate; smoothing moves 20 % per step.
    EXPECT_GT(m_reports.back().SpeedBytesPerSecond, 1'500'000);
    EXPECT_LT(m_reports.back().SpeedBytesPerSecond, 3'000'000);
}

TEST_F(ProgressTest, EarlySpeedIsTheAverageSinceTheResumeOffset) {
    m_progress.Start(5'000'000);
    m_now += 1s;  // one late chunk after a full second: smoothing runs on the overall average
    m_progress.UpdateProgress(5'000'000 + 2'000'000, 10'000'000);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_NEAR(m_reports[0].SpeedBytesPerSecond, 2'000'000, 1);
    EXPECT_EQ(m_reports[0].BytesTransferred, 7'000'000);
}

TEST_F(ProgressTest, EstimateClearedWhenNothingRemains) {
    m_progress.Start(0);
    m_now += 1s;
    m_progress.UpdateProgress(500, 1000);
    ASSERT_TRUE(m_reports.back().EstimatedTimeRemaining);
    m_now += 1s;
    m_progress.UpdateProgress(1000, 1000);
    EXPECT_FALSE(m_reports.back().EstimatedTimeRemaining);
}

TEST_F(ProgressTest, FinalReportOfAResumedAttempt) {
    m_progress.Start(400);
    m_now += 2s;
    m_progress.Stop();
    m_now += 5s;  // stopped: does not count
    m_progress.ReportFinalProgress(1000, 1000);
    ASSERT_EQ(m_reports.size(), 1u);
    const auto& f = m_reports[0];
    EXPECT_TRUE(f.IsFinal);
    EXPECT_EQ(f.AttemptBytesTransferred, 600);
    EXPECT_EQ(f.Elapsed, std::chrono::nanoseconds(2s));
    EXPECT_DOUBLE_EQ(*f.AverageSpeedBytesPerSecond, 300);
    EXPECT_EQ(f.SpeedBytesPerSecond, 0);
    EXPECT_FALSE(f.EstimatedTimeRemaining);
    EXPECT_DOUBLE_EQ(f.Percentage(), 100);
}

TEST_F(ProgressTest, EdgeCases) {
    m_progress.Start(0);
    m_progress.Stop();
    m_progress.ReportFinalProgress(0, 0);
    EXPECT_EQ(*m_reports.back().AverageSpeedBytesPerSecond, 0);  // no measurable time
    EXPECT_EQ(m_reports.back().Percentage(), 0);                 // total 0

    m_progress.Reset();
    m_reports.clear();
    m_now += 1s;
    m_progress.UpdateProgress(10, 10);
    m_progress.ReportFinalProgress(10, 10);
    EXPECT_TRUE(m_reports.empty());  // after the end-of-transfer reset
}

}  // namespace
}  // namespace brevantix

#pragma once
// Progress of one streaming batch: reports at most every 50 ms with a windowed, smoothed speed and an
// estimate of the time left, and one final report with the attempt's average speed. Used by whichever
// loop (send or receive) is streaming; one loop at a time, so no locks. The clock is injectable.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace brevantix {

struct ProgressInfo {
    int64_t BytesTransferred = 0;
    int64_t TotalBytes = 0;
    double SpeedBytesPerSecond = 0;
    bool IsFinal = false;
    std::optional<std::chrono::nanoseconds> EstimatedTimeRemaining;
    std::optional<double> AverageSpeedBytesPerSecond;
    std::optional<std::chrono::nanoseconds> Elapsed;
    std::optional<int64_t> AttemptBytesTransferred;

    double Percentage() const {
        return TotalBytes == 0 ? 0.0 : static_cast<double>(BytesTransferred) / static_cast<double>(TotalBytes) * 100.0;
    }
};

class TransferProgress {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;  // monotonic
    using Sink = std::function<void(const ProgressInfo&)>;

    static constexpr std::chrono::milliseconds ProgressReportInterval{50};
    static constexpr std::chrono::seconds SpeedWindow{3};
    static constexpr std::chrono::milliseconds SpeedMinimumSpan{500};
    static constexpr std::chrono::seconds SpeedSmoothing{1};

    explicit TransferProgress(Clock clock = {});

    void SetSink(Sink sink) { m_sink = std::move(sink); }
    // A loop starts streaming at startOffset: new stopwatch, state cleared.
    void Start(int64_t startOffset);
    // Stops the stopwatch before the final report.
    void Stop();
    // End of the transfer: no stopwatch, later calls report nothing.
    void Reset();

    void UpdateProgress(int64_t bytesTransferred, int64_t totalBytes);
    void ReportFinalProgress(int64_t bytesTransferred, int64_t totalBytes);

private:
    std::chrono::nanoseconds Elapsed() const;

    struct Sample {
        int64_t Bytes;
        std::chrono::nanoseconds Time;
    };

    Clock m_clock;
    Sink m_sink;
    bool m_running = false;  // a stopwatch exists
    std::chrono::nanoseconds m_startedAt{0};
    std::optional<std::chrono::nanoseconds> m_stoppedElapsed;
    int64_t m_startOffset = 0;
    std::chrono::nanoseconds m_lastReport{0};
    std::deque<Sample> m_samples;
    double m_currentSpeed = 0;
    double m_smoothedSpeed = 0;
    std::chrono::nanoseconds m_lastSmoothing{0};
    std::optional<double> m_estimatedRemainingSeconds;
};

}  // namespace brevantix

/*
 * Start sets the time base and clears the rates; UpdateProgress then limits its own frequency,
 * measures a speed over a sliding window of samples, smooths it and hands the figures to the sink.
 * Stop freezes the elapsed time, so a final report made after it averages over the attempt without
 * later idle time. Updates and final reports do nothing unless Start has run since the last Reset.
 */
#include "engine/batch/transfer_progress.hpp"

namespace brevantix {

namespace {
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

TransferProgress::TransferProgress(Clock clock) : m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

void TransferProgress::Start(int64_t startOffset) {
    m_running = true;
    m_startedAt = m_clock();
    m_stoppedElapsed.reset();
    m_startOffset = startOffset;
    m_lastReport = m_lastSmoothing = std::chrono::nanoseconds{0};
    m_currentSpeed = m_smoothedSpeed = 0;
    m_samples.clear();
    m_estimatedRemainingSeconds.reset();
}

void TransferProgress::Stop() {
    // A repeated Stop keeps the time of the first.
    if (m_running && !m_stoppedElapsed) m_stoppedElapsed = m_clock() - m_startedAt;
}

void TransferProgress::Reset() {
    m_running = false;
    m_stoppedElapsed.reset();
    m_samples.clear();
    m_currentSpeed = m_smoothedSpeed = 0;
    m_estimatedRemainingSeconds.reset();
}

std::chrono::nanoseconds TransferProgress::Elapsed() const {
    return m_stoppedElapsed ? *m_stoppedElapsed : m_clock() - m_startedAt;
}

void TransferProgress::UpdateProgress(int64_t bytes, int64_t total) {
    if (!m_running) return;
    const auto now = Elapsed();
    // m_lastReport starts at zero, so the first sample also waits a full interval after Start.
    if (now - m_lastReport < ProgressReportInterval) return;
    m_lastReport = now;

    // Trimming leaves at least two samples, so a rate can still be measured when updates come
    // further apart than the window.
    m_samples.push_back({bytes, now});
    while (m_samples.size() >= 3 && now - m_samples.front().Time > SpeedWindow) m_samples.pop_front();

    const auto& oldest = m_samples.front();
    const auto span = now - oldest.Time;
    if (span >= SpeedMinimumSpan && bytes >= oldest.Bytes) {
        m_currentSpeed = static_cast<double>(bytes - oldest.Bytes) / Seconds(span);
    } else {
        // With too short a span, or a byte count below the oldest sample, the average since Start
        // is used; subtracting m_startOffset keeps bytes from before this attempt out of it.
        const double elapsed = Seconds(now);
        m_currentSpeed = elapsed > 0 ? static_cast<double>(bytes - m_startOffset) / elapsed : 0;
    }

    if (now - m_lastSmoothing >= SpeedSmoothing) {
        m_lastSmoothing = now;
        // A new reading counts for a fifth: 200 after a smoothed 100 gives 120. The first reading
        // after zero is taken whole.
        if (m_currentSpeed > 0)
            m_smoothedSpeed = m_smoothedSpeed > 0 ? 0.2 * m_currentSpeed + 0.8 * m_smoothedSpeed : m_currentSpeed;
        else
            m_smoothedSpeed = 0;
        const double raw = m_smoothedSpeed > 0 ? static_cast<double>(total - bytes) / m_smoothedSpeed : 0;
        if (raw > 0)
            m_estimatedRemainingSeconds =
                m_estimatedRemainingSeconds ? 0.15 * raw + 0.85 * *m_estimatedRemainingSeconds : raw;
        else
            m_estimatedRemainingSeconds.reset();
    }

    if (!m_sink) return;
    ProgressInfo info;
    info.BytesTransferred = bytes;
    info.TotalBytes = total;
    info.SpeedBytesPerSecond = m_smoothedSpeed;
    if (m_estimatedRemainingSeconds)
        info.EstimatedTimeRemaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*m_estimatedRemainingSeconds));
    m_sink(info);
}

void TransferProgress::ReportFinalProgress(int64_t bytes, int64_t total) {
    if (!m_running || !m_sink) return;
    const auto elapsed = Elapsed();
    // An attempt that started at 600 and ended at 1000 moved 400 bytes, and the average speed
    // rests on those alone.
    const int64_t moved = bytes - m_startOffset;
    ProgressInfo info;
    info.BytesTransferred = bytes;
    info.TotalBytes = total;
    info.IsFinal = true;
    info.AttemptBytesTransferred = moved;
    info.Elapsed = elapsed;
    info.AverageSpeedBytesPerSecond = elapsed.count() > 0 ? static_cast<double>(moved) / Seconds(elapsed) : 0.0;
    m_sink(info);
}

}  // namespace brevantix

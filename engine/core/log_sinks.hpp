#pragma once
// The two halves of a log sink: a bounded queue with its own writer thread, so that callers never wait for the
// disk or the console, and the log file that several processes of the application append to at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brevantix {

// Hands lines to `write` on its own thread, in order. A full queue drops the new line instead of blocking.
// Thread-safety: TryPush and Drain from any thread; the destructor writes what is queued and joins the thread.
class QueuedLineWriter {
public:
    QueuedLineWriter(std::function<void(std::string_view)> write, std::size_t capacity);
    ~QueuedLineWriter();
    QueuedLineWriter(const QueuedLineWriter&) = delete;
    QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

    // False when the queue was full and the line was dropped.
    bool TryPush(std::string line);
    // Returns once every line queued before the call has been written.
    void Drain();
    std::uint64_t Dropped() const;

private:
    void Run();

    std::function<void(std::string_view)> m_write;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    bool m_writing = false;
    bool m_stopping = false;
    std::uint64_t m_dropped = 0;
    std::thread m_thread;
};

// A log file shared by every running instance. Each line is appended with one unbuffered write on an O_APPEND
// descriptor, under an exclusive flock on the log folder, so lines of several processes never interleave. When
// the next line would take the newest file past `sizeLimit` bytes, writing continues in a new file: app.log is
// followed by app_001.log, app_002.log, …; only the `filesKept` newest remain. A process whose file was rolled by
// another finds the newest file when its own is full (or gone).
class SharedLogFile {
public:
    // Opens (creating) the newest file of `basePath`'s series; throws IOException when it cannot.
    SharedLogFile(std::filesystem::path basePath, std::size_t sizeLimit, std::size_t filesKept);
    ~SharedLogFile();
    SharedLogFile(const SharedLogFile&) = delete;
    SharedLogFile& operator=(const SharedLogFile&) = delete;

    // Appends the line; a failing write is dropped (there is nowhere to report it).
    void Write(std::string_view line);
    std::filesystem::path CurrentPath() const;

    // "app.log" for 0, "app_001.log" for 1, …
    static std::filesystem::path SeriesPath(const std::filesystem::path& basePath, int sequence);

private:
    int NewestSequence() const;
    void OpenSequence(int sequence);
    void RollIfFull(std::size_t incoming);

    const std::filesystem::path m_basePath;
    const std::size_t m_sizeLimit;
    const std::size_t m_filesKept;
    std::mutex m_mutex;
    int m_folder = -1;
    int m_file = -1;
    int m_sequence = 0;
};

}  // namespace brevantix

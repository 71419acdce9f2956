#include "engine/core/log_sinks.hpp"

#include "engine/core/errors.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace brevantix {

QueuedLineWriter::QueuedLineWriter(std::function<void(std::string_view)> write, std::size_t capacity)
    : m_write(std::move(write)), m_capacity(capacity), m_thread([this] { Run(); }) {}

QueuedLineWriter::~QueuedLineWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool QueuedLineWriter::TryPush(std::string line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) {
            ++m_dropped;
            return false;
        }
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
    return true;
}

void QueuedLineWriter::Drain() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_queue.empty() && !m_writing; });
}

std::uint64_t QueuedLineWriter::Dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void QueuedLineWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stopping with nothing left
        std::string line = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        lock.unlock();
        try {
            m_write(line);
        } catch (...) {
            // A sink that throws loses this line only.
        }
        lock.lock();
        m_writing = false;
        if (m_queue.empty()) m_idle.notify_all();
    }
}

namespace {

// The sequence number of a file of the series, or -1 when `name` is not one: "app.log" is 0, "app_NNN.log" N.
int SequenceOf(const std::string& name, const std::string& stem, const std::string& extension) {
    if (name == stem + extension) return 0;
    const std::string prefix = stem + "_";
    if (name.size() < prefix.size() + 3 + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        return -1;
    }
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size() - extension.size();
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value <= 0) return -1;
    return value;
}

class FolderLock {
public:
    explicit FolderLock(int fd) : m_fd(fd) {
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) ::flock(m_fd, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

}  // namespace

SharedLogFile::SharedLogFile(std::filesystem::path basePath, std::size_t sizeLimit, std::size_t filesKept)
    : m_basePath(std::move(basePath)), m_sizeLimit(sizeLimit), m_filesKept(filesKept > 0 ? filesKept : 1) {
    const auto folder = m_basePath.parent_path();
    m_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0) {
        const int error = errno;
        throw IOException("Cannot open the log folder " + folder.string() + ": " + std::strerror(error), error);
    }
    int error = 0;
    {
        FolderLock lock(m_folder);
        OpenSequence(NewestSequence());
        error = errno;
    }  // unlocked before the folder descriptor may be closed below
    if (m_file < 0) {
        ::close(m_folder);
        m_folder = -1;
        throw IOException("Cannot open the log file " + SeriesPath(m_basePath, m_sequence).string() + ": " +
                              std::strerror(error),
                          error);
    }
}

SharedLogFile::~SharedLogFile() {
    if (m_file >= 0) ::close(m_file);
    if (m_folder >= 0) ::close(m_folder);
}

std::filesystem::path SharedLogFile::SeriesPath(const std::filesystem::path& basePath, int sequence) {
    if (sequence == 0) return basePath;
    return basePath.parent_path() /
           fmt::format("{}_{:03}{}", basePath.stem().string(), sequence, basePath.extension().string());
}

std::filesystem::path SharedLogFile::CurrentPath() const {
    return SeriesPath(m_basePath, m_sequence);
}

int SharedLogFile::NewestSequence() const {
    const std::string stem = m_basePath.stem().string();
    const std::string extension = m_basePath.extension().string();
    int newest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_basePath.parent_path(), ec)) {
        newest = std::max(newest, SequenceOf(entry.path().filename().string(), stem, extension));
    }
    return newest;
}

void SharedLogFile::OpenSequence(int sequence) {
    const int file = ::open(SeriesPath(m_basePath, sequence).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file < 0) return;  // keeps the previous descriptor, if any
    if (m_file >= 0) ::close(m_file);
    m_file = file;
    m_sequence = sequence;
}

void SharedLogFile::RollIfFull(std::size_t incoming) {
    struct stat info {};
    const auto fits = [&] {
        return ::fstat(m_file, &info) == 0 && info.st_nlink > 0 &&
               static_cast<std::size_t>(info.st_size) + incoming <= m_sizeLimit;
    };
    if (fits()) return;
    // Another process may have started a newer file already.
    const int newest = NewestSequence();
    if (newest > m_sequence) {
        OpenSequence(newest);
        if (fits()) return;
    }
    const bool empty = ::fstat(m_file, &info) == 0 && info.st_nlink > 0 && info.st_size == 0;
    if (empty) return;  // a single line longer than the limit goes into a file of its own
    const int next = std::max(newest, m_sequence) + 1;
    OpenSequence(next);
    const std::string stem = m_basePath.stem().string();
    const std::string extension = m_basePath.extension().string();
    const int oldestKept = next - static_cast<int>(m_filesKept) + 1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_basePath.parent_path(), ec)) {
        const int sequence = SequenceOf(entry.path().filename().string(), stem, extension);
        if (sequence >= 0 && sequence < oldestKept) {
            std::error_code removeError;
            std::filesystem::remove(entry.path(), removeError);
        }
    }
}

void SharedLogFile::Write(std::string_view line) {
    std::lock_guard guard(m_mutex);
    if (m_file < 0) return;
    FolderLock lock(m_folder);
    RollIfFull(line.size());
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(m_file, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace brevantix

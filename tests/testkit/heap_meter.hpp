#pragma once
// The process's live heap, and its peak over a stretch of a test sampled on a thread of its own.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

// A sanitizer's allocator replaces malloc's, whose counts then stay still: ask the sanitizer. (Declared here, as
// GCC ships no header for it.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BREVANTIX_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BREVANTIX_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(BREVANTIX_HEAP_FROM_SANITIZER)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brevantix::testkit {

// Bytes in use by the allocator: small blocks and mapped large ones.
inline std::size_t LiveHeapBytes() {
#if defined(BREVANTIX_HEAP_FROM_SANITIZER)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Samples the live heap every millisecond from construction until Stop (or destruction). An allocation that
// lives for less than a sample can slip through; the faults measured with it hold their memory far longer.
class HeapPeak {
public:
    HeapPeak() : m_start(LiveHeapBytes()), m_peak(m_start) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                Note();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the sampling interval
            }
        });
    }
    ~HeapPeak() { Stop(); }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    void Stop() {
        if (m_thread.joinable()) {
            m_stop.store(true);
            m_thread.join();
            Note();
        }
    }
    // How far the heap rose above where it was at construction, in bytes.
    std::size_t Rise() const { return m_peak.load() > m_start ? m_peak.load() - m_start : 0; }

private:
    void Note() {
        const std::size_t now = LiveHeapBytes();
        std::size_t seen = m_peak.load();
        while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
        }
    }

    std::size_t m_start;
    std::atomic<std::size_t> m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace brevantix::testkit

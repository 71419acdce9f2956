/*
 * A shared atomic counter hands out the indices to the calling thread and its helpers, so a slow
 * body holds up only its own thread while the others keep taking work. A failure raises a flag
 * that stops further hand-outs, and a mutex guards the record of the lowest failing index, which
 * is rethrown once the helpers have been joined.
 */
#include "engine/batch/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix {

void ParallelFor(std::size_t count, const std::function<void(std::size_t)>& body, const std::stop_token& cancel,
                 std::size_t grain, std::size_t maxThreads) {
    grain = std::max<std::size_t>(grain, 1);
    if (maxThreads == 0) maxThreads = 2 * std::max(1u, std::thread::hardware_concurrency());
    // Rounding down keeps the average share at grain indices or more: count 1000 with grain 256
    // gives at most 3 threads, while count 511 gives 1 and takes the plain loop.
    const std::size_t threads = std::min(maxThreads, count / grain);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (cancel.stop_requested()) throw OperationCanceledException();
            body(i);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::size_t failedIndex = count;  // guarded by failureMutex
    std::exception_ptr failure;       // guarded by failureMutex
    auto worker = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                if (cancel.stop_requested()) throw OperationCanceledException();
                body(i);
            } catch (...) {
                // Every lower index was handed out before this one, so its outcome is known once all threads end.
                std::lock_guard lock(failureMutex);
                if (i < failedIndex) {
                    failedIndex = i;
                    failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    {
        // The jthread destructors join at the end of this block, so failure can be read after it
        // without the lock, and the locals captured by reference outlive the helpers.
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            // Without another thread the calling one covers what is left.
            try {
                helpers.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        worker();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace brevantix

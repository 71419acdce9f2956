/*
 * Runs one io_context on a fixed set of threads, at least one. A work guard keeps idle threads
 * inside run() until Stop drops it, stops the context and joins them. The threads reach Impl
 * through a raw pointer, so they must be joined before it is destroyed; the destructor calls Stop
 * for that.
 */
#include "engine/core/async/worker_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <optional>
#include <thread>
#include <vector>

#include "engine/core/errors.hpp"

namespace brevantix {

struct WorkerPool::Impl {
    explicit Impl(size_t threads) : m_context(static_cast<int>(threads)), m_work(m_context.get_executor()) {}

    boost::asio::io_context m_context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    std::mutex m_stopMutex;
};

WorkerPool::WorkerPool(size_t threads) : m_impl(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {
    for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        m_impl->m_threads.emplace_back([impl = m_impl.get()] {
            for (;;) {
                try {
                    // Returns normally once the context is stopped. After an exception Asio allows
                    // calling run() again without restart().
                    impl->m_context.run();
                    return;
                } catch (...) {
                    spdlog::critical("[Async] A worker pool handler threw: {}",
                                     DescribeException(std::current_exception()));
                }
            }
        });
    }
}

WorkerPool::~WorkerPool() { Stop(); }

boost::asio::io_context& WorkerPool::Context() { return m_impl->m_context; }

boost::asio::any_io_executor WorkerPool::GetExecutor() { return m_impl->m_context.get_executor(); }

void WorkerPool::Stop() {
    std::lock_guard lock(m_impl->m_stopMutex);
    m_impl->m_work.reset();
    m_impl->m_context.stop();
    for (auto& thread : m_impl->m_threads) {
        // Joined threads stay in the vector, so a second Stop skips them here.
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace brevantix

#pragma once
// The engine's worker pool: one io_context run by a few threads.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace brevantix {

// WorkerPool runs an io_context on `threads` threads until Stop (or destruction). Work on it must
// never block (see BlockingPool). An exception escaping a handler is logged and the thread keeps
// running. Destroying the pool stops and joins the threads, then destroys the context, which
// destroys coroutines still suspended on it (their waits on the async kit's primitives included).
// Objects shared by coroutines on the pool need a strand or a mutex: the pool has several threads.
// Thread-safety: all members may be called from any thread, except Stop and the destructor, which
// must not be called from a pool thread.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    boost::asio::io_context& Context();
    boost::asio::any_io_executor GetExecutor();

    // Stops the context and joins the threads; idempotent. Pending work is not run.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brevantix

#pragma once
// A pool of threads for blocking work (file I/O, fsync, directory scans, statfs, SQLite, libcurl),
// kept apart from the worker pool so that blocking never stalls a worker thread.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/core/async/task.hpp"

namespace brevantix {

// BlockingPool runs jobs on its own threads. Threads are started on demand, up to `maxThreads`,
// whenever no idle thread can take a new job (so a few hung jobs do not starve the rest); idle
// threads stay for reuse. Destroying the pool cancels queued jobs that have not started (their
// awaiters get OperationCanceledException) and joins the threads, waiting for running jobs.
// Thread-safety: all members may be called concurrently from any thread.
class BlockingPool {
public:
    explicit BlockingPool(size_t maxThreads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // The process-wide pool used by RunBlocking (64 threads at most). It is never destroyed, so
    // static objects may still use it at exit; but at exit, before the logger and the other statics
    // made before it are destroyed, it stops as Stop(kExitGrace) does.
    static BlockingPool& Default();
    static constexpr std::chrono::seconds kExitGrace{5};

    // Takes no more jobs, cancels the queued ones and waits up to `grace` for the running ones;
    // true when none runs any more. The threads stay (idle) until the pool is destroyed.
    bool Stop(std::chrono::milliseconds grace);

    // Runs `fn()` on a pool thread once awaited; resumes the caller on its own executor with the
    // result, or rethrows what `fn` threw. `fn` cannot be interrupted: pass it a CancellationToken
    // to check. The pool must outlive the wait.
    // `fn` may refer to the caller's locals: when the waiting frame is destroyed unresumed (its
    // executor shut down), a job not yet started never runs, and the destruction waits up to
    // kAbandonedJobWait for a running one to return.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> RunAsync(F fn) {
        return RunOnAsync(this, std::move(fn));
    }

    size_t ThreadCount() const;

    static constexpr std::chrono::seconds kAbandonedJobWait{10};

private:
    struct Job {
        virtual ~Job() = default;
        virtual void Run() noexcept = 0;
    };

    // Where a job and the frame waiting for it meet: the job runs only while the frame is there,
    // and a frame going away waits for a running job.
    class JobGate {
    public:
        bool Begin();      // false: the frame is gone, do not run
        void End();        // the job no longer touches anything of the frame
        void Leave();      // the frame goes: skip a queued job, wait for a running one
    private:
        enum class Phase { Queued, Running, Done, Abandoned };
        std::mutex m_mutex;
        std::condition_variable m_done;
        Phase m_phase = Phase::Queued;
    };
    // Lives in the waiting frame; only a frame destroyed without being resumed leaves the gate.
    struct FrameGuard {
        std::shared_ptr<JobGate> Gate;
        bool Resumed = false;
        ~FrameGuard() {
            if (!Resumed) Gate->Leave();
        }
    };

    // Call completes its state with fn's outcome; a Call destroyed without running (pool
    // destroyed) cancels it.
    template <class F, class R>
    struct Call final : Job {
        Call(F fn, std::shared_ptr<detail::TaskState<R>> state, std::shared_ptr<JobGate> gate)
            : m_fn(std::move(fn)), m_state(std::move(state)), m_gate(std::move(gate)) {}
        ~Call() override {
            m_state->TryComplete(std::make_exception_ptr(OperationCanceledException("The blocking pool was stopped.")));
        }
        void Run() noexcept override {
            if (!m_gate->Begin()) return;
            std::exception_ptr failure;
            if constexpr (std::is_void_v<R>) {
                try {
                    m_fn();
                } catch (...) {
                    failure = std::current_exception();
                }
                m_gate->End();
                m_state->TryComplete(std::move(failure));
            } else {
                std::optional<R> result;
                try {
                    result.emplace(m_fn());
                } catch (...) {
                    failure = std::current_exception();
                }
                m_gate->End();
                if (failure) {
                    m_state->TryComplete(std::move(failure));
                } else {
                    m_state->TryComplete(nullptr, [&] { m_state->m_value.emplace(std::move(*result)); });
                }
            }
        }
        F m_fn;
        std::shared_ptr<detail::TaskState<R>> m_state;
        std::shared_ptr<JobGate> m_gate;
    };

    template <class F, class R = std::invoke_result_t<F&>>
    static boost::asio::awaitable<R> RunOnAsync(BlockingPool* pool, F fn) {
        auto state = std::make_shared<detail::TaskState<R>>();
        FrameGuard guard{std::make_shared<JobGate>()};
        pool->Post(std::make_unique<Call<F, R>>(std::move(fn), state, guard.Gate));
        try {
            co_await detail::TaskCore::WhenCompletedAsync(state, {});
        } catch (...) {
            guard.Resumed = true;  // cancelled through Asio: the caller goes on without waiting, as before
            throw;
        }
        guard.Resumed = true;
        state->TakeAndThrowIfFailed();
        if constexpr (!std::is_void_v<R>) {
            co_return std::move(*state->m_value);  // the only consumer: move, so move-only results work
        }
    }

    void Post(std::unique_ptr<Job> job);
    void Work();

    const size_t m_maxThreads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<Job>> m_queue;
    std::vector<std::thread> m_threads;
    std::condition_variable m_finished;
    size_t m_idle = 0;
    size_t m_running = 0;
    bool m_stopping = false;  // the threads end
    bool m_closed = false;    // Stop ran: no job is taken
};

// Runs `fn` on the default blocking pool; see BlockingPool::RunAsync.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
    return BlockingPool::Default().RunAsync(std::move(fn));
}

}  // namespace brevantix

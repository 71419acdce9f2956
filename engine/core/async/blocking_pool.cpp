/*
 * Runs blocking jobs on a bounded set of threads that grows on demand. Post() queues a job and may
 * add a thread, and each thread loops in Work(), taking jobs in order and running them outside the
 * pool's mutex. Stop() refuses new jobs but keeps the threads, while the destructor ends and joins
 * them. JobGate settles the race between a job that starts and a waiter that goes away.
 */
#include "engine/core/async/blocking_pool.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"

namespace brevantix {

BlockingPool::BlockingPool(size_t maxThreads) : m_maxThreads(maxThreads) {
    if (maxThreads == 0) {
        throw ArgumentException("A blocking pool needs at least one thread.");
    }
}

BlockingPool::~BlockingPool() {
    std::deque<std::unique_ptr<Job>> abandoned;
    std::vector<std::thread> threads;
    {
        // Everything is moved out under the lock but destroyed and joined without it, since the
        // workers need the mutex to see m_stopping and leave.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        abandoned.swap(m_queue);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    abandoned.clear();  // cancels the awaiters of jobs that never ran
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

// Returns true once no job runs, or false if one outlasts the grace period.
bool BlockingPool::Stop(std::chrono::milliseconds grace) {
    std::deque<std::unique_ptr<Job>> abandoned;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        abandoned.swap(m_queue);
    }
    abandoned.clear();  // cancels the awaiters of jobs that never ran
    std::unique_lock lock(m_mutex);
    return m_finished.wait_for(lock, grace, [&] { return m_running == 0; });
}

bool BlockingPool::JobGate::Begin() {
    std::lock_guard lock(m_mutex);
    // False tells the caller that the waiter left first, so the job must not start.
    if (m_phase == Phase::Abandoned) return false;
    m_phase = Phase::Running;
    return true;
}

void BlockingPool::JobGate::End() {
    {
        std::lock_guard lock(m_mutex);
        m_phase = Phase::Done;
    }
    m_done.notify_all();
}

// A queued job is marked so that Begin() refuses it. A running one is waited for, up to
// kAbandonedJobWait.
void BlockingPool::JobGate::Leave() {
    std::unique_lock lock(m_mutex);
    if (m_phase == Phase::Queued) {
        m_phase = Phase::Abandoned;
    } else if (m_phase == Phase::Running &&
               !m_done.wait_for(lock, kAbandonedJobWait, [&] { return m_phase == Phase::Done; })) {
        spdlog::warn("[BlockingPool] A blocking job still runs after its waiter was destroyed.");
    }
}

BlockingPool& BlockingPool::Default() {
    // Deliberately leaked: see the declaration. The logger registry is made first so that it is
    // destroyed after the exit stop below, which may wait for jobs that log.
    static BlockingPool* pool = [] {
        spdlog::default_logger_raw();
        return new BlockingPool(64);
    }();
    static const struct ExitStop {
        ~ExitStop() { pool->Stop(kExitGrace); }
    } exitStop;
    return *pool;
}

size_t BlockingPool::ThreadCount() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void BlockingPool::Post(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_closed) {
            return;  // `job` is destroyed below, which cancels its awaiter
        }
        m_queue.push_back(std::move(job));
        // Adds a thread when the queue outnumbers the idle ones: with 1 idle and 2 queued, a
        // second thread helps, up to m_maxThreads.
        if (m_queue.size() > m_idle && m_threads.size() < m_maxThreads) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    m_wake.notify_one();
}

void BlockingPool::Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_stopping) {
            return;
        }
        std::unique_ptr<Job> job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        lock.unlock();
        job->Run();
        // Destroyed before m_running drops, so Stop() does not report success while a job object
        // taken by a worker still exists.
        job.reset();
        lock.lock();
        if (--m_running == 0) m_finished.notify_all();
    }
}

}  // namespace brevantix

#pragma once
// An Asio executor over the Qt event loop: view-model flows are coroutines spawned on it (with Spawn, so that a
// failure is logged), they await engine work and resume on the UI thread. Engine events reach view models only by
// posting to it. No Qt header here: the queue lives in ui_executor.cpp.
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevantix {

class UiExecutor;

namespace detail {
// One queued job; destroyed without running when the context goes away first.
struct UiJob {
    virtual ~UiJob() = default;
    virtual void Run() = 0;
};

template <class F>
struct UiJobOf final : UiJob {
    explicit UiJobOf(F fn) : m_fn(std::move(fn)) {}
    void Run() override { m_fn(); }
    F m_fn;
};

// The queue of a UiContext, shared with its executors and dispatchers. Engine threads may outlive the context (at
// exit the worker pools stop after the window's context is gone): what they post then is dropped unrun, and never
// reaches the context's freed memory.
struct UiQueue;
void PostToUi(UiQueue& queue, std::unique_ptr<UiJob> job);
bool OnUiThread(const UiQueue& queue);
}  // namespace detail

// UiContext binds the executor to the thread that creates it (the UI thread; a QCoreApplication must exist).
// Work posted from any thread runs there in posting order, one job per event. Destroying the context drops
// work that has not run yet, and work posted later through its executors and dispatchers. The first context made
// in a process is Current() until it is destroyed.
// Thread-safety: Post, IsUiThread and GetExecutor may be called from any thread; construction and destruction
// happen on the UI thread.
class UiContext final : public boost::asio::execution_context {
public:
    UiContext();
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;

    static UiContext* Current();

    UiExecutor GetExecutor();
    bool IsUiThread() const;
    void Post(std::unique_ptr<detail::UiJob> job);
    const std::shared_ptr<detail::UiQueue>& Queue() const noexcept { return m_queue; }

private:
    std::shared_ptr<detail::UiQueue> m_queue;
};

// The executor of a UiContext: never blocking (execute always queues), copyable, compared by context. It may
// outlive the context (its work is then dropped); its context is only queried while the context lives.
class UiExecutor {
public:
    explicit UiExecutor(UiContext& context) noexcept : m_context(&context), m_queue(context.Queue()) {}
    // Copied even where moved, so that a moved-from executor still posts.
    UiExecutor(const UiExecutor&) noexcept = default;
    UiExecutor& operator=(const UiExecutor&) noexcept = default;

    UiContext& query(boost::asio::execution::context_t) const noexcept { return *m_context; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    UiExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& fn) const {
        detail::PostToUi(*m_queue, std::make_unique<detail::UiJobOf<std::decay_t<F>>>(std::forward<F>(fn)));
    }

    bool operator==(const UiExecutor& other) const noexcept { return m_queue == other.m_queue; }
    bool operator!=(const UiExecutor& other) const noexcept { return m_queue != other.m_queue; }

private:
    UiContext* m_context;
    std::shared_ptr<detail::UiQueue> m_queue;
};

inline UiExecutor UiContext::GetExecutor() {
    return UiExecutor(*this);
}

}  // namespace brevantix

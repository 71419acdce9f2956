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
}  // namespace detail

// UiContext binds the executor to the thread that creates it (the UI thread; a QCoreApplication must exist).
// Work posted from any thread runs there in posting order, one job per event. Destroying the context drops
// work that has not run yet. The first context made in a process is Current() until it is destroyed.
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

private:
    struct Impl;
    void* const m_thread;                // the QThread the context was made on
    std::mutex m_mutex;                  // guards m_impl and m_dropped against a Post racing the destruction
    std::unique_ptr<Impl> m_impl;        // none once destruction began
    // Jobs posted while the context shuts down; the destructor destroys them on the UI thread.
    std::vector<std::unique_ptr<detail::UiJob>> m_dropped;
    bool m_closed = false;               // the destructor has taken the last dropped job
};

// The executor of a UiContext: never blocking (execute always queues), copyable, compared by context.
class UiExecutor {
public:
    explicit UiExecutor(UiContext& context) noexcept : m_context(&context) {}

    UiContext& query(boost::asio::execution::context_t) const noexcept { return *m_context; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    UiExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& fn) const {
        m_context->Post(std::make_unique<detail::UiJobOf<std::decay_t<F>>>(std::forward<F>(fn)));
    }

    bool operator==(const UiExecutor& other) const noexcept { return m_context == other.m_context; }
    bool operator!=(const UiExecutor& other) const noexcept { return m_context != other.m_context; }

private:
    UiContext* m_context;
};

inline UiExecutor UiContext::GetExecutor() {
    return UiExecutor(*this);
}

}  // namespace brevantix

#pragma once
// Internal building blocks of the async kit's waitable primitives (task, semaphore, channel):
// a ParkSite holds a FIFO list of parked Waiters under one mutex; ParkAsync parks a coroutine.
//
// The protocol every primitive follows: a waiter is completed exactly once, by whoever unlinks it
// from its site's list under the site's mutex (a producer, a token callback, an Asio cancellation
// slot or the primitive's disposal); completion happens after that mutex is released. A coroutine
// waiter's completion is always posted to the waiter's own executor, never run inline.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "engine/core/async/cancellation.hpp"

namespace brevantix::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// Waiter is one party parked on a ParkSite. Link fields are guarded by the site's mutex.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Called exactly once by the party that unlinked the waiter (or finished it before linking),
    // without holding the site's mutex. `error` null means success.
    virtual void Complete(std::exception_ptr error) = 0;

private:
    friend class ParkSite;
    std::list<WaiterPtr>::iterator m_position;
    bool m_linked = false;
    // m_earlyCancel is a cancellation that arrived before the waiter was linked.
    std::exception_ptr m_earlyCancel;
};

// CallbackWaiter runs an internal callback inline on the completing thread (used by combinators;
// the callback must be short and must not throw).
class CallbackWaiter final : public Waiter {
public:
    explicit CallbackWaiter(std::function<void(std::exception_ptr)> callback) : m_callback(std::move(callback)) {}
    void Complete(std::exception_ptr error) override { m_callback(std::move(error)); }

private:
    std::function<void(std::exception_ptr)> m_callback;
};

class WaiterRegistry;

// HandlerWaiter owns the completion handler of a suspended coroutine, with outstanding work on its
// executor. Completing posts the handler there. If the executor's execution context shuts down
// first, the handler is destroyed with it (like any pending Asio operation), so a primitive that
// outlives the context never touches a dead context.
// The post happens under m_mutex and before the waiter leaves its registry, and the registry's
// shutdown takes every tracked waiter's m_mutex: so a completion racing the context's destruction
// (a blocking-pool job finishing while its worker pool is torn down) has either finished posting
// before the context's services are destroyed, or finds the handler already gone.
// Thread-safety: the handler is guarded by m_mutex.
class HandlerWaiter : public Waiter {
public:
    HandlerWaiter() = default;
    HandlerWaiter(const HandlerWaiter&) = delete;
    HandlerWaiter& operator=(const HandlerWaiter&) = delete;
    ~HandlerWaiter() override;

    void Complete(std::exception_ptr error) final;

    template <class Handler>
    void Attach(Handler&& handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
        m_holder = std::make_unique<HolderImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
        Register(context);
    }

private:
    friend class WaiterRegistry;

    struct Holder {
        virtual ~Holder() = default;
        virtual void Post(std::exception_ptr error) = 0;
    };

    template <class Handler>
    struct HolderImpl final : Holder {
        explicit HolderImpl(Handler handler)
            : m_handler(std::move(handler)),
              m_work(boost::asio::make_work_guard(boost::asio::get_associated_executor(m_handler))) {}

        // The work guard travels with the posted function and is released on the executor's side.
        // Once the handler may run, this thread must not touch the executor's context again: the
        // context may be stopped and destroyed as soon as the handler has run.
        void Post(std::exception_ptr error) override {
            auto executor =
                boost::asio::prefer(m_work.get_executor(), boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(executor, [handler = std::move(m_handler), work = std::move(m_work), error]() mutable {
                std::move(handler)(error);
            });
        }

        Handler m_handler;
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> m_work;
    };

    void Register(boost::asio::execution_context& context);

    std::mutex m_mutex;
    std::unique_ptr<Holder> m_holder;
    // Shared, so that a waiter finishing after the context was destroyed can still leave it.
    std::shared_ptr<WaiterRegistry> m_registry;
};

// WaiterRegistry tracks the pending HandlerWaiters of one execution context and destroys their
// handlers when the context shuts down (WaiterRegistryService owns it on the context).
// Thread-safety: guarded by m_mutex (taken before a waiter's mutex, never after).
class WaiterRegistry final : public std::enable_shared_from_this<WaiterRegistry> {
public:
    // Tracks `waiter` unless the context has shut down already.
    void Add(HandlerWaiter* waiter);
    void Remove(HandlerWaiter* waiter);
    // Destroys the handlers of the tracked waiters, after any post in progress has finished.
    void Shutdown();

private:
    std::mutex m_mutex;
    std::unordered_set<HandlerWaiter*> m_waiters;
    bool m_shutDown = false;
};

// WaiterRegistryService is the execution context's hook: it shuts the registry down with the
// context (before the scheduler, which was registered earlier).
class WaiterRegistryService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit WaiterRegistryService(boost::asio::execution_context& context)
        : service(context), m_registry(std::make_shared<WaiterRegistry>()) {}

    WaiterRegistry& Registry() { return *m_registry; }

private:
    void shutdown() override { m_registry->Shutdown(); }

    std::shared_ptr<WaiterRegistry> m_registry;
};

// ParkSite is the shared state of a waitable primitive: one mutex and a FIFO list of waiters.
// Thread-safety: members ending in Locked need m_mutex held; the others take it.
class ParkSite {
public:
    ParkSite() = default;
    ParkSite(const ParkSite&) = delete;
    ParkSite& operator=(const ParkSite&) = delete;
    virtual ~ParkSite() = default;

    // Links `waiter`, or completes it at once when TryFinishLocked says so.
    void Park(const WaiterPtr& waiter);
    // Unlinks `waiter` without completing it; true if it was linked.
    bool Unlink(Waiter& waiter);
    // Unlinks and completes `waiter` with `error`; if it is not linked yet, the error is kept and
    // Park completes it with that error instead of linking it. Does nothing once it was completed.
    void Cancel(const WaiterPtr& waiter, std::exception_ptr error);

    // Parked waiters now (diagnostics and tests).
    size_t WaiterCount() const {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

protected:
    // Under m_mutex, before `waiter` is linked: true to finish it at once with `error` (null for success).
    virtual bool TryFinishLocked(Waiter& waiter, std::exception_ptr& error) = 0;

    bool HasWaitersLocked() const { return !m_waiters.empty(); }
    WaiterPtr PopFrontLocked();
    std::vector<WaiterPtr> TakeAllLocked();
    static void CompleteAll(const std::vector<WaiterPtr>& waiters, const std::exception_ptr& error);

    mutable std::mutex m_mutex;

private:
    std::list<WaiterPtr> m_waiters;
};

// Parks the calling coroutine on `site` until the waiter is completed: by the primitive, by
// `token`, or by the coroutine's Asio cancellation slot. Every cancellation, including Asio's
// operation_aborted, surfaces as OperationCanceledException; other errors are rethrown.
boost::asio::awaitable<void> ParkAsync(std::shared_ptr<ParkSite> site, std::shared_ptr<HandlerWaiter> waiter,
                                       CancellationToken token);

// True when `error` is a cancellation: OperationCanceledException or Asio's operation_aborted.
bool IsCancellation(const std::exception_ptr& error) noexcept;

}  // namespace brevantix::detail

#include "engine/core/async/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/core/errors.hpp"

namespace brevantix::detail {

namespace asio = boost::asio;

HandlerWaiter::~HandlerWaiter() {
    std::shared_ptr<WaiterRegistry> registry;
    {
        std::lock_guard lock(m_mutex);
        registry = std::exchange(m_registry, nullptr);
    }
    if (registry) {
        registry->Remove(this);
    }
}

void HandlerWaiter::Register(asio::execution_context& context) {
    asio::use_service<WaiterRegistryService>(context).Registry().Add(this);
}

void HandlerWaiter::Complete(std::exception_ptr error) {
    std::unique_ptr<Holder> holder;
    std::shared_ptr<WaiterRegistry> registry;
    {
        // Post under the lock and while still registered: the registry's shutdown waits for it
        // (see the class comment). The post never runs the handler inline.
        std::lock_guard lock(m_mutex);
        holder = std::move(m_holder);
        registry = std::exchange(m_registry, nullptr);
        if (holder) {
            holder->Post(std::move(error));
        }
    }
    if (registry) {
        registry->Remove(this);
    }
}

void WaiterRegistry::Add(HandlerWaiter* waiter) {
    std::lock_guard lock(m_mutex);
    if (m_shutDown) {
        return;
    }
    m_waiters.insert(waiter);
    std::lock_guard waiterLock(waiter->m_mutex);
    waiter->m_registry = shared_from_this();
}

void WaiterRegistry::Remove(HandlerWaiter* waiter) {
    std::lock_guard lock(m_mutex);
    m_waiters.erase(waiter);
}

void WaiterRegistry::Shutdown() {
    std::vector<std::unique_ptr<HandlerWaiter::Holder>> holders;
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        for (HandlerWaiter* waiter : m_waiters) {
            // Waits for a Complete that is posting right now.
            std::lock_guard waiterLock(waiter->m_mutex);
            waiter->m_registry.reset();
            if (waiter->m_holder) {
                holders.push_back(std::move(waiter->m_holder));
            }
        }
        m_waiters.clear();
    }
    // Destroying a handler destroys the suspended coroutine, whose locals may complete or
    // destroy other waiters: no lock may be held here.
    holders.clear();
}

void ParkSite::Park(const WaiterPtr& waiter) {
    std::exception_ptr error;
    {
        std::lock_guard lock(m_mutex);
        if (waiter->m_earlyCancel) {
            error = waiter->m_earlyCancel;
        } else if (!TryFinishLocked(*waiter, error)) {
            waiter->m_position = m_waiters.insert(m_waiters.end(), waiter);
            waiter->m_linked = true;
            return;
        }
    }
    waiter->Complete(std::move(error));
}

bool ParkSite::Unlink(Waiter& waiter) {
    WaiterPtr removed;  // released outside the lock
    std::lock_guard lock(m_mutex);
    if (!waiter.m_linked) {
        return false;
    }
    removed = std::move(*waiter.m_position);
    m_waiters.erase(waiter.m_position);
    waiter.m_linked = false;
    return true;
}

void ParkSite::Cancel(const WaiterPtr& waiter, std::exception_ptr error) {
    {
        std::lock_guard lock(m_mutex);
        if (!waiter->m_linked) {
            if (!waiter->m_earlyCancel) {
                waiter->m_earlyCancel = error;
            }
            return;
        }
        m_waiters.erase(waiter->m_position);
        waiter->m_linked = false;
    }
    waiter->Complete(std::move(error));
}

WaiterPtr ParkSite::PopFrontLocked() {
    if (m_waiters.empty()) {
        return nullptr;
    }
    WaiterPtr first = std::move(m_waiters.front());
    m_waiters.pop_front();
    first->m_linked = false;
    return first;
}

std::vector<WaiterPtr> ParkSite::TakeAllLocked() {
    std::vector<WaiterPtr> all;
    all.reserve(m_waiters.size());
    for (auto& waiter : m_waiters) {
        waiter->m_linked = false;
        all.push_back(std::move(waiter));
    }
    m_waiters.clear();
    return all;
}

void ParkSite::CompleteAll(const std::vector<WaiterPtr>& waiters, const std::exception_ptr& error) {
    for (const auto& waiter : waiters) {
        waiter->Complete(error);
    }
}

namespace {

// SlotCanceller sits in the coroutine's Asio cancellation slot while it is parked. It holds its
// targets weakly: the slot lives inside the coroutine's own state, which the waiter owns.
struct SlotCanceller {
    std::weak_ptr<ParkSite> site;
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        auto lockedSite = site.lock();
        auto lockedWaiter = waiter.lock();
        if (lockedSite && lockedWaiter) {
            lockedSite->Cancel(lockedWaiter, std::make_exception_ptr(OperationCanceledException()));
        }
    }
};

// ParkCleanup unlinks the waiter and drops the token callback when ParkAsync ends, including when
// its frame is destroyed without being resumed (execution context shutdown).
struct ParkCleanup {
    const std::shared_ptr<ParkSite>& site;
    const std::shared_ptr<HandlerWaiter>& waiter;
    CancellationRegistration& registration;

    ~ParkCleanup() {
        registration.Dispose();
        site->Unlink(*waiter);
    }
};

}  // namespace

bool IsCancellation(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> ParkAsync(std::shared_ptr<ParkSite> site, std::shared_ptr<HandlerWaiter> waiter,
                                CancellationToken token) {
    token.ThrowIfCancellationRequested();
    CancellationRegistration registration;
    ParkCleanup cleanup{site, waiter, registration};
    std::exception_ptr aborted;
    try {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [&](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                waiter->Attach(std::move(handler));
                if (slot.is_connected()) {
                    slot.template emplace<SlotCanceller>(SlotCanceller{site, waiter});
                }
                if (token.CanBeCanceled()) {
                    std::weak_ptr<ParkSite> weakSite = site;
                    std::weak_ptr<HandlerWaiter> weakWaiter = waiter;
                    registration = token.Register([weakSite, weakWaiter, token] {
                        auto lockedSite = weakSite.lock();
                        auto lockedWaiter = weakWaiter.lock();
                        if (lockedSite && lockedWaiter) {
                            lockedSite->Cancel(lockedWaiter, token.CanceledException());
                        }
                    });
                }
                // Last: from here on another thread may complete the waiter and resume the
                // coroutine, so nothing above may be touched after this call.
                site->Park(waiter);
            },
            asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // The coroutine had been cancelled through Asio before it got here.
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
        aborted = token.IsCancellationRequested() ? token.CanceledException()
                                                  : std::make_exception_ptr(OperationCanceledException());
    }
    if (aborted) {
        std::rethrow_exception(aborted);
    }
}

}  // namespace brevantix::detail

#include "app/viewmodels/ui_executor.hpp"

#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>

#include "engine/core/errors.hpp"

#if defined(__SANITIZE_THREAD__)
#define BREVANTIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BREVANTIX_TSAN 1
#endif
#endif
#if defined(BREVANTIX_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace brevantix {

namespace {

// ThreadSanitizer does not see the hand-over through Qt's event queue: the post releases the event, its delivery
// acquires it, so what the poster wrote before the post (the event and its job included) is ordered before the run.
void MarkPosted([[maybe_unused]] void* job) {
#if defined(BREVANTIX_TSAN)
    __tsan_release(job);
#endif
}

void MarkDelivered([[maybe_unused]] void* job) {
#if defined(BREVANTIX_TSAN)
    __tsan_acquire(job);
#endif
}

const QEvent::Type kJobEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

std::atomic<UiContext*> g_current{nullptr};

class JobEvent final : public QEvent {
public:
    explicit JobEvent(std::unique_ptr<detail::UiJob> job) : QEvent(kJobEvent), m_job(std::move(job)) {}
    std::unique_ptr<detail::UiJob> m_job;
};

// Receives the job events on the UI thread. Qt deletes events still queued for it when it is destroyed, which
// destroys their jobs unrun.
class JobReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        MarkDelivered(event);
        if (event->type() != kJobEvent) {
            return QObject::event(event);
        }
        auto job = std::move(static_cast<JobEvent*>(event)->m_job);
        try {
            job->Run();
        } catch (const std::exception& e) {
            // Nothing may unwind through the Qt event loop.
            spdlog::error("[UI] A posted action failed: {}", DescribeException(e));
        } catch (...) {
            spdlog::error("[UI] A posted action failed with an unknown error.");
        }
        return true;
    }
};

}  // namespace

struct UiContext::Impl {
    JobReceiver Receiver;
};

UiContext::UiContext() : m_thread(QThread::currentThread()), m_impl(std::make_unique<Impl>()) {
    if (QCoreApplication::instance() == nullptr) {
        throw InvalidOperationException("The UI executor needs a running Qt application.");
    }
    UiContext* expected = nullptr;
    g_current.compare_exchange_strong(expected, this);
}

UiContext::~UiContext() {
    UiContext* expected = this;
    g_current.compare_exchange_strong(expected, nullptr);
    // Drops the queued jobs before the services of the execution context go. The receiver is destroyed outside
    // the lock: a dropped job's destructor may post again, which then finds the context closed.
    std::unique_ptr<Impl> impl;
    {
        std::lock_guard lock(m_mutex);
        impl = std::move(m_impl);
    }
    impl.reset();
    shutdown();
    // The jobs posted meanwhile, from any thread, are destroyed here with no lock held; their destructors may post
    // again.
    for (;;) {
        std::vector<std::unique_ptr<detail::UiJob>> dropped;
        {
            std::lock_guard lock(m_mutex);
            if (m_dropped.empty()) {
                m_closed = true;
                break;
            }
            dropped.swap(m_dropped);
        }
        dropped.clear();
    }
    destroy();
}

UiContext* UiContext::Current() {
    return g_current.load();
}

bool UiContext::IsUiThread() const {
    return QThread::currentThread() == static_cast<QThread*>(m_thread);
}

void UiContext::Post(std::unique_ptr<detail::UiJob> job) {
    std::lock_guard lock(m_mutex);
    if (m_impl) {
        auto* posted = new JobEvent(std::move(job));
        MarkPosted(posted);
        QCoreApplication::postEvent(&m_impl->Receiver, posted);
    } else if (!m_closed) {
        // Shutting down: the job is dropped unrun, but by the destructor. Destroyed here, it would run the cleanup
        // of a coroutine inside the poster's own locks (a waiter posts its completion under its mutex, and the
        // frame's locals then complete other waiters): a lock-order deadlock with the shutdown of the waiters.
        m_dropped.push_back(std::move(job));
    }
}

}  // namespace brevantix

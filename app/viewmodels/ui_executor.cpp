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

namespace detail {

struct UiQueue {
    explicit UiQueue(void* thread) : Thread(thread) {}
    void* const Thread;                  // the QThread the context was made on
    std::mutex Mutex;                    // guards Receiver, Dropped and Closed against a post racing the destruction
    std::unique_ptr<JobReceiver> Receiver = std::make_unique<JobReceiver>();  // none once destruction began
    // Jobs posted while the context shuts down; its destructor destroys them on the UI thread.
    std::vector<std::unique_ptr<UiJob>> Dropped;
    bool Closed = false;                 // the destructor has taken the last dropped job
};

void PostToUi(UiQueue& queue, std::unique_ptr<UiJob> job) {
    std::lock_guard lock(queue.Mutex);
    if (queue.Receiver) {
        auto* posted = new JobEvent(std::move(job));
        MarkPosted(posted);
        QCoreApplication::postEvent(queue.Receiver.get(), posted);
    } else if (!queue.Closed) {
        // Shutting down: the job is dropped unrun, but by the destructor. Destroyed here, it would run the cleanup
        // of a coroutine inside the poster's own locks (a waiter posts its completion under its mutex, and the
        // frame's locals then complete other waiters): a lock-order deadlock with the shutdown of the waiters.
        queue.Dropped.push_back(std::move(job));
    }
    // Once the context is gone the job is destroyed unrun on return.
}

bool OnUiThread(const UiQueue& queue) {
    return QThread::currentThread() == static_cast<QThread*>(queue.Thread);
}

}  // namespace detail

UiContext::UiContext() : m_queue(std::make_shared<detail::UiQueue>(QThread::currentThread())) {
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
    // the lock: a dropped job's destructor may post again, which then finds the context closing.
    std::unique_ptr<JobReceiver> receiver;
    {
        std::lock_guard lock(m_queue->Mutex);
        receiver = std::move(m_queue->Receiver);
    }
    receiver.reset();
    shutdown();
    // The jobs posted meanwhile, from any thread, are destroyed here with no lock held; their destructors may post
    // again.
    for (;;) {
        std::vector<std::unique_ptr<detail::UiJob>> dropped;
        {
            std::lock_guard lock(m_queue->Mutex);
            if (m_queue->Dropped.empty()) {
                m_queue->Closed = true;
                break;
            }
            dropped.swap(m_queue->Dropped);
        }
        dropped.clear();
    }
    destroy();
}

UiContext* UiContext::Current() {
    return g_current.load();
}

bool UiContext::IsUiThread() const {
    return detail::OnUiThread(*m_queue);
}

void UiContext::Post(std::unique_ptr<detail::UiJob> job) {
    detail::PostToUi(*m_queue, std::move(job));
}

}  // namespace brevantix

/*
 * Wraps callables as jobs for the queue of a UiContext; Invoke also ties its job to a promise,
 * whose future carries the end or the exception of the action back to the waiting thread.
 */
#include "app/viewmodels/ui_dispatcher.hpp"

#include <future>

#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

QtUiDispatcher::QtUiDispatcher(UiContext& context) : m_queue(context.Queue()) {}

void QtUiDispatcher::Post(std::function<void()> action) {
    detail::PostToUi(*m_queue, std::make_unique<detail::UiJobOf<std::function<void()>>>(std::move(action)));
}

bool QtUiDispatcher::IsUiThread() const {
    return detail::OnUiThread(*m_queue);
}

void QtUiDispatcher::Invoke(const std::function<void()>& action) {
    // Queued from the UI thread, the job could never run, because the wait below would block the
    // loop that delivers it.
    if (IsUiThread()) {
        action();
        return;
    }
    // A job dropped unrun destroys the promise, which breaks the future instead of leaving the caller waiting.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // `action` is held by reference: Invoke stays in its wait until the job has run it or been
    // destroyed.
    auto job = [&action, done = std::move(done)]() mutable {
        try {
            action();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
        done.reset();
    };
    detail::PostToUi(*m_queue, std::make_unique<detail::UiJobOf<decltype(job)>>(std::move(job)));
    try {
        finished.get();
    } catch (const std::future_error&) {
        throw InvalidOperationException("The UI thread stopped before the action ran.");
    }
}

}  // namespace brevantix

#include "engine/core/async/task.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

#include "engine/core/async/unobserved_failure.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

void LogUnobservedFailure(std::string_view description, const std::exception_ptr& failure) {
    spdlog::error("[Async] Unobserved failure of task{}{}: {}", description.empty() ? "" : " ", description,
                  DescribeException(failure));
}

std::atomic<UnobservedFailureHandler> g_unobservedHandler{nullptr};

}  // namespace

void SetUnobservedFailureHandler(UnobservedFailureHandler handler) {
    g_unobservedHandler.store(handler);
}

UnobservedFailureHandler InstalledUnobservedFailureHandler() {
    return g_unobservedHandler.load();
}

}  // namespace brevantix

namespace brevantix::detail {

TaskCore::~TaskCore() {
    if (Status() == TaskStatus::Faulted && !m_observed.load(std::memory_order_relaxed)) {
        try {
            const auto handler = g_unobservedHandler.load();
            (handler != nullptr ? handler : &LogUnobservedFailure)(m_description, m_error);
        } catch (...) {
            // A destructor reports what it can and never throws.
        }
    }
}

std::exception_ptr TaskCore::Failure() noexcept {
    if (Status() == TaskStatus::Pending) {
        return nullptr;
    }
    m_observed.store(true, std::memory_order_relaxed);
    return m_error;
}

void TaskCore::ThrowIfFailed() {
    if (auto error = Failure()) {
        std::rethrow_exception(error);
    }
}

void TaskCore::TakeAndThrowIfFailed() {
    if (auto error = Failure()) {
        m_error = nullptr;
        std::rethrow_exception(std::move(error));
    }
}

bool TaskCore::TryFinishLocked(Waiter&, std::exception_ptr&) {
    return m_status.load(std::memory_order_relaxed) != TaskStatus::Pending;
}

boost::asio::awaitable<void> TaskCore::WhenCompletedAsync(std::shared_ptr<TaskCore> core, CancellationToken token) {
    if (core->IsCompleted()) {
        co_return;
    }
    co_await ParkAsync(core, std::make_shared<HandlerWaiter>(), std::move(token));
}

std::exception_ptr AbandonedTaskException() {
    return std::make_exception_ptr(
        OperationCanceledException("The task was abandoned: its completion source was destroyed."));
}

}  // namespace brevantix::detail

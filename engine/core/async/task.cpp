#include "engine/core/async/task.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"

namespace brevantix::detail {

TaskCore::~TaskCore() {
    if (Status() == TaskStatus::Faulted && !m_observed.load(std::memory_order_relaxed)) {
        spdlog::error("[Async] Unobserved failure of task{}{}: {}", m_description.empty() ? "" : " ", m_description,
                      DescribeException(m_error));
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

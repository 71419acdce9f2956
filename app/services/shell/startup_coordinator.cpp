#include "app/services/shell/startup_coordinator.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/logging.hpp"

namespace brevantix {

StartupCoordinator::StartupCoordinator(std::shared_ptr<IStartupService> service) : m_service(std::move(service)) {}

StartupRegistration StartupCoordinator::Registration() const {
    std::lock_guard lock(m_mutex);
    return m_registration;
}

boost::asio::awaitable<StartupRegistration> StartupCoordinator::RunAsync(
    StartupOperationTrigger trigger, std::function<boost::asio::awaitable<StartupRegistration>()> operation) {
    auto slot = co_await m_gate.WaitAsync();
    m_machine.TryFire(trigger);
    Changed.Raise();
    StartupRegistration result;
    std::exception_ptr failure;
    try {
        result = co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::warn, "[Startup] Could not update automatic startup.", failure);
        result = StartupRegistration{StartupStatus::Failed, FailedText, false};
    }
    {
        std::lock_guard lock(m_mutex);
        m_registration = result;
    }
    m_machine.TryFire(StartupOperationTrigger::Complete);
    Changed.Raise();
    slot.Release();
    co_return result;
}

boost::asio::awaitable<StartupRegistration> StartupCoordinator::RefreshAsync() {
    co_return co_await RunAsync(StartupOperationTrigger::Check, [this] { return m_service->GetStatusAsync(); });
}

boost::asio::awaitable<StartupRegistration> StartupCoordinator::SetEnabledAsync(bool enabled) {
    auto apply = [this, enabled] { return m_service->SetEnabledAsync(enabled); };
    co_return co_await RunAsync(StartupOperationTrigger::Apply, std::move(apply));
}

boost::asio::awaitable<std::optional<bool>> StartupCoordinator::InitializeAsync(std::optional<bool> stored) {
    auto registration =
        co_await RunAsync(StartupOperationTrigger::Check, [this] { return m_service->GetStatusAtStartAsync(); });
    if (stored) {
        co_return std::nullopt;
    }
    if (registration.Status == StartupStatus::Unsupported || registration.Status == StartupStatus::Failed) {
        co_return std::nullopt;
    }
    if (registration.Status == StartupStatus::Disabled) {
        registration = co_await SetEnabledAsync(true);
    }
    if (registration.Status == StartupStatus::Failed) {
        co_return std::nullopt;
    }
    co_return registration.IsEnabled();
}

}  // namespace brevantix

#pragma once
// StartupCoordinator: every read and change of automatic start, one at a time in arrival order. Changed is raised
// twice per operation, when it begins and when it ends, on the thread that runs it; subscribers read Registration.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/machines/shell_machines.hpp"
#include "app/services/shell/startup_service.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/event.hpp"

namespace brevantix {

class StartupCoordinator {
public:
    static constexpr const char* CheckingText = "Checking automatic startup…";
    static constexpr const char* FailedText = "Could not update automatic startup. Please try again.";

    explicit StartupCoordinator(std::shared_ptr<IStartupService> service);

    StartupRegistration Registration() const;
    StartupOperation Operation() const { return m_machine.State(); }
    Event<> Changed;

    boost::asio::awaitable<StartupRegistration> RefreshAsync();
    boost::asio::awaitable<StartupRegistration> SetEnabledAsync(bool enabled);
    // Keeps automatic start on until the user chooses: with no stored preference, a disabled entry is switched on.
    // The answer is the preference to store, or none to store nothing (the rule runs again at the next start).
    boost::asio::awaitable<std::optional<bool>> InitializeAsync(std::optional<bool> stored);

private:
    boost::asio::awaitable<StartupRegistration> RunAsync(
        StartupOperationTrigger trigger, std::function<boost::asio::awaitable<StartupRegistration>()> operation);

    std::shared_ptr<IStartupService> m_service;
    AsyncSemaphore m_gate;
    StartupOperationMachine m_machine;
    mutable std::mutex m_mutex;  // guards m_registration
    StartupRegistration m_registration{StartupStatus::Unknown, CheckingText, false};
};

}  // namespace brevantix

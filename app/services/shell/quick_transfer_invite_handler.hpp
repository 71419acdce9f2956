#pragma once
// QuickTransferInviteHandler: takes Quick Transfer invitations one at a time, and keeps an invitation given at
// start-up until the user interface can take it. Its operations are called on the UI thread; the handling
// operation runs on the executor given to the constructor (the UI executor), which also fires Finish. The handler
// must outlive a handling operation it started (the main view model keeps it for the life of the process).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/machines/shell_machines.hpp"

namespace brevantix {

enum class QuickTransferInviteResult : std::int32_t { Accepted = 0, Busy = 1, Invalid = 2 };
std::string_view EnumName(QuickTransferInviteResult value);

class QuickTransferInviteHandler {
public:
    using CanStart = std::function<bool()>;
    using Run = std::function<boost::asio::awaitable<void>(std::string code)>;
    using OnError = std::function<void(std::exception_ptr)>;

    QuickTransferInviteHandler(boost::asio::any_io_executor executor, CanStart canStart, Run run, OnError onError);

    QuickTransferInviteState State() const { return m_machine.State(); }

    // Remembers the code of a start-up invitation; nothing happens for an invalid link or when one is pending.
    void QueueStartup(std::string_view link);
    // Begins the remembered invitation once canStart allows it; until then it stays pending.
    void ConsumeStartup();
    // Handles the link now when nothing else is pending or running.
    QuickTransferInviteResult TryHandle(std::string_view link);

private:
    bool Fire(QuickTransferInviteTrigger trigger);
    bool Begin(std::string code);
    boost::asio::awaitable<void> HandleAsync(std::string code);

    boost::asio::any_io_executor m_executor;
    CanStart m_canStart;
    Run m_run;
    OnError m_onError;
    QuickTransferInviteMachine m_machine;
    std::optional<std::string> m_pendingCode;
};

}  // namespace brevantix

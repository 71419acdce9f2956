#include "app/services/shell/quick_transfer_invite_handler.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "app/services/shell/quick_transfer_invite_launcher.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

std::string_view EnumName(QuickTransferInviteResult value) {
    switch (value) {
        case QuickTransferInviteResult::Accepted:
            return "Accepted";
        case QuickTransferInviteResult::Busy:
            return "Busy";
        case QuickTransferInviteResult::Invalid:
            return "Invalid";
    }
    return {};
}

QuickTransferInviteHandler::QuickTransferInviteHandler(boost::asio::any_io_executor executor, CanStart canStart,
                                                       Run run, OnError onError)
    : m_executor(std::move(executor)),
      m_canStart(std::move(canStart)),
      m_run(std::move(run)),
      m_onError(std::move(onError)) {
    if (!m_canStart || !m_run || !m_onError) {
        throw std::invalid_argument("The invitation handler needs all three callbacks.");
    }
}

bool QuickTransferInviteHandler::Fire(QuickTransferInviteTrigger trigger) {
    const auto state = m_machine.State();
    try {
        return m_machine.TryFire(trigger);
    } catch (const std::exception& e) {
        LogException(spdlog::level::err,
                     fmt::format("[Invite] Failed to fire {} from {}.", EnumText(trigger), EnumText(state)), e);
        return false;
    }
}

void QuickTransferInviteHandler::QueueStartup(std::string_view link) {
    auto code = QuickTransferInviteLauncher::TryParseCode(link);
    if (code && m_machine.CanFire(QuickTransferInviteTrigger::QueueStartup) &&
        Fire(QuickTransferInviteTrigger::QueueStartup)) {
        m_pendingCode = std::move(code);
    }
}

void QuickTransferInviteHandler::ConsumeStartup() {
    if (m_machine.State() != QuickTransferInviteState::StartupPending || !m_canStart() || !m_pendingCode) {
        return;
    }
    std::string code = std::move(*m_pendingCode);
    m_pendingCode.reset();
    Begin(std::move(code));
}

QuickTransferInviteResult QuickTransferInviteHandler::TryHandle(std::string_view link) {
    auto code = QuickTransferInviteLauncher::TryParseCode(link);
    if (!code) {
        return QuickTransferInviteResult::Invalid;
    }
    if (m_machine.State() != QuickTransferInviteState::Idle || !m_canStart()) {
        return QuickTransferInviteResult::Busy;
    }
    return Begin(std::move(*code)) ? QuickTransferInviteResult::Accepted : QuickTransferInviteResult::Busy;
}

bool QuickTransferInviteHandler::Begin(std::string code) {
    if (!m_machine.CanFire(QuickTransferInviteTrigger::Begin) || !Fire(QuickTransferInviteTrigger::Begin)) {
        return false;
    }
    Spawn(m_executor, HandleAsync(std::move(code)), "Quick Transfer invitation");
    return true;
}

boost::asio::awaitable<void> QuickTransferInviteHandler::HandleAsync(std::string code) {
    std::exception_ptr failure;
    try {
        co_await m_run(std::move(code));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogException(spdlog::level::err, "[Invite] Could not handle the accepted Quick Transfer invite.", failure);
        try {
            m_onError(failure);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Invite] Could not report a failed Quick Transfer invite.", e);
        }
    }
    Fire(QuickTransferInviteTrigger::Finish);
}

}  // namespace brevantix

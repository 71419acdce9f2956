/*
 * Defines a machine of two states whose only own action is to log a change between them. Each
 * state ignores the trigger that confirms it, so repeated equal results add no further log lines.
 */
#include "app/machines/token_service_machine.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

std::string_view EnumName(TokenServiceState value) {
    switch (value) {
        case TokenServiceState::Available:
            return "Available";
        case TokenServiceState::Unavailable:
            return "Unavailable";
    }
    // Reached only for a value that matches no enumerator; the name is then empty.
    return {};
}

std::string_view EnumName(TokenServiceTrigger value) {
    switch (value) {
        case TokenServiceTrigger::RequestSucceeded:
            return "RequestSucceeded";
        case TokenServiceTrigger::RequestFailed:
            return "RequestFailed";
    }
    return {};
}

TokenServiceMachine::TokenServiceMachine() : HubStateMachine("TokenServiceMachine", TokenServiceState::Available) {
    using S = TokenServiceState;
    using T = TokenServiceTrigger;
    // From Available, the results failed, failed, succeeded log one warning and then one restored
    // line.
    Configure(S::Available)
        .Ignore(T::RequestSucceeded)
        .Permit(T::RequestFailed, S::Unavailable)
        .OnEntry([](const auto&) { spdlog::info("[AuthManager] Token service connection restored."); });
    Configure(S::Unavailable)
        .Permit(T::RequestSucceeded, S::Available)
        .Ignore(T::RequestFailed)
        .OnEntry([](const auto&) {
            spdlog::warn(
                "[AuthManager] Token service is temporarily unavailable or timed out. Token requests will be "
                "retried.");
        });
}

}  // namespace brevantix

#pragma once
// Whether the account API's token service answered the last signaling-token request. It only logs: once when
// the service stops answering, once when it answers again, never for the initial state.
#include <cstdint>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class TokenServiceState : std::int32_t { Available = 0, Unavailable = 1 };
std::string_view EnumName(TokenServiceState value);

enum class TokenServiceTrigger : std::int32_t { RequestSucceeded = 0, RequestFailed = 1 };
std::string_view EnumName(TokenServiceTrigger value);

class TokenServiceMachine final : public HubStateMachine<TokenServiceState, TokenServiceTrigger> {
public:
    TokenServiceMachine();
};

}  // namespace brevantix

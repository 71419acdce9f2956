#pragma once
// The session machine of a peer session: states, triggers and the fixed rule table.
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/core/state_machine.hpp"

namespace brevantix {

enum class PeerState : std::int32_t {
    Disconnected = 0,
    Idle = 1,
    Negotiating = 2,
    Transferring = 3,
    Paused = 4,
    Completed = 5,
};

enum class PeerTrigger : std::int32_t {
    Connect = 0,
    Disconnect = 1,
    OfferSent = 2,
    OfferReceived = 3,
    Accept = 4,
    Reject = 5,
    StartTransfer = 6,
    Pause = 7,
    Resume = 8,
    Finish = 9,
    Cancel = 10,
};

constexpr std::string_view EnumName(PeerState state) {
    switch (state) {
        case PeerState::Disconnected: return "Disconnected";
        case PeerState::Idle: return "Idle";
        case PeerState::Negotiating: return "Negotiating";
        case PeerState::Transferring: return "Transferring";
        case PeerState::Paused: return "Paused";
        case PeerState::Completed: return "Completed";
    }
    return "";
}

constexpr std::string_view EnumName(PeerTrigger trigger) {
    switch (trigger) {
        case PeerTrigger::Connect: return "Connect";
        case PeerTrigger::Disconnect: return "Disconnect";
        case PeerTrigger::OfferSent: return "OfferSent";
        case PeerTrigger::OfferReceived: return "OfferReceived";
        case PeerTrigger::Accept: return "Accept";
        case PeerTrigger::Reject: return "Reject";
        case PeerTrigger::StartTransfer: return "StartTransfer";
        case PeerTrigger::Pause: return "Pause";
        case PeerTrigger::Resume: return "Resume";
        case PeerTrigger::Finish: return "Finish";
        case PeerTrigger::Cancel: return "Cancel";
    }
    return "";
}

using PeerStateMachine = StateMachine<PeerState, PeerTrigger>;

// Configures the rule table on a machine created in Disconnected. `transferringChanged` is the entry and the exit
// action of Transferring; the exit runs while the machine still reports Transferring.
void ConfigurePeerStateMachine(PeerStateMachine& machine, std::function<void()> transferringChanged);

}  // namespace brevantix

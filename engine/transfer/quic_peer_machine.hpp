#pragma once
// PeerSessionMachine: the session machine of one peer session and the order in which threads fire it.
//
// A trigger fired while a firing runs on the same thread (from a transition handler) is queued by the machine and
// runs after the current transition's handlers return. A trigger fired from another thread waits for its turn
// until the running firing has ended, so that it runs on its own thread, a refusal fails its own caller and
// FireIfPermitted checks and fires in one turn. No mutex is held while the handlers run: the turn is a flag
// guarded by a mutex taken only to claim and hand over the turn.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/transfer/peer_state_machine.hpp"

namespace brevantix {

class PeerSessionMachine {
public:
    // `transferringChanged` is the entry and exit action of Transferring; `transitioned` runs after every
    // completed transition. Both run on the firing thread with no lock held.
    PeerSessionMachine(std::function<void()> transferringChanged,
                       std::function<void(const PeerStateMachine::Transition&)> transitioned);
    PeerSessionMachine(const PeerSessionMachine&) = delete;
    PeerSessionMachine& operator=(const PeerSessionMachine&) = delete;

    const PeerStateMachine& Machine() const { return m_machine; }
    PeerState State() const { return m_machine.State(); }
    bool CanFire(PeerTrigger trigger) const { return m_machine.CanFire(trigger); }
    // Throws InvalidOperationException when the current state has no rule for the trigger.
    void Fire(PeerTrigger trigger);
    // Fires only when the current state has a rule for it; false otherwise.
    bool FireIfPermitted(PeerTrigger trigger);

private:
    // Turn: held by one thread at a time for the length of its firing; re-entered by that thread.
    class Turn {
    public:
        explicit Turn(PeerSessionMachine& owner);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        PeerSessionMachine& m_owner;
    };

    PeerStateMachine m_machine{PeerState::Disconnected};
    std::mutex m_turnMutex;  // guards the two below; never held while the machine fires
    std::thread::id m_turnOwner;
    std::size_t m_turnDepth = 0;
    std::condition_variable m_turnFree;
};

}  // namespace brevantix

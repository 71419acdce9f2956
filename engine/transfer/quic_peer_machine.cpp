/*
 * Puts the trigger firings of one peer session in order across threads. Each firing holds a Turn,
 * which waits until no other thread holds one, may be nested by its own thread, and wakes one
 * waiter when the outermost one ends.
 */
#include "engine/transfer/quic_peer_machine.hpp"

#include <utility>

namespace brevantix {

PeerSessionMachine::PeerSessionMachine(std::function<void()> transferringChanged,
                                       std::function<void(const PeerStateMachine::Transition&)> transitioned) {
    ConfigurePeerStateMachine(m_machine, std::move(transferringChanged));
    m_machine.OnTransitioned(std::move(transitioned));
}

PeerSessionMachine::Turn::Turn(PeerSessionMachine& owner) : m_owner(owner) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_owner.m_turnMutex);
    // A thread that already holds the turn skips the wait: a handler that fires again would
    // otherwise wait for itself without end. The depth then goes from 1 to 2.
    if (m_owner.m_turnDepth == 0 || m_owner.m_turnOwner != self) {
        m_owner.m_turnFree.wait(lock, [&] { return m_owner.m_turnDepth == 0; });
        m_owner.m_turnOwner = self;
    }
    ++m_owner.m_turnDepth;
}

PeerSessionMachine::Turn::~Turn() {
    bool released = false;
    {
        std::lock_guard lock(m_owner.m_turnMutex);
        released = --m_owner.m_turnDepth == 0;
        if (released) {
            m_owner.m_turnOwner = std::thread::id();
        }
    }
    if (released) {
        m_owner.m_turnFree.notify_one();
    }
}

void PeerSessionMachine::Fire(PeerTrigger trigger) {
    const Turn turn(*this);
    m_machine.Fire(trigger);
}

bool PeerSessionMachine::FireIfPermitted(PeerTrigger trigger) {
    const Turn turn(*this);
    if (!m_machine.CanFire(trigger)) {
        return false;
    }
    m_machine.Fire(trigger);
    return true;
}

}  // namespace brevantix

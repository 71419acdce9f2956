#pragma once
// Base of the application's lifecycle machines: a StateMachine with a plain Transitioned event,
// a fire-if-permitted TryFire, and one Debug line per refused or raced trigger.
#include <exception>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"
#include "engine/core/event.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

// HubStateMachine: each machine class derives from it (final), passes its initial state and its
// class name to this constructor, and adds its whole table in its own constructor; nothing else
// configures a machine.
//
// Thread safety: the wrapper adds no lock (the engine's internal mutex only keeps State, CanFire
// and Fire free of data races). Owners drive a machine from one thread at a time or under their
// own lock; Transitioned handlers run on the firing thread. Adding a Transitioned handler is safe
// from any thread.
template <typename TState, typename TTrigger>
class HubStateMachine {
public:
    using Machine = StateMachine<TState, TTrigger>;
    using StateType = TState;
    using TriggerType = TTrigger;

    HubStateMachine(const HubStateMachine&) = delete;
    HubStateMachine& operator=(const HubStateMachine&) = delete;

    TState State() const { return m_machine.State(); }

    // True when the current state has a rule for the trigger; lets callers avoid an expected refusal.
    bool CanFire(TTrigger trigger) const { return m_machine.CanFire(trigger); }

    // Raised with (source, destination, trigger) after every permit and reentry, once the state has
    // changed. A handler added later sees only later transitions.
    Event<TState, TState, TTrigger>& Transitioned() { return m_transitioned; }

    // Fires the trigger when the current state has a rule for it. Returns true when it was accepted
    // (fired, reentered, ignored, or queued behind a firing in progress on this machine), false when
    // it was refused, or when the firing failed with an invalid-operation error (the rule vanished in
    // a race, a trigger queued from a handler was refused, or a handler threw one); the state change
    // of a completed transition stands. Errors of other kinds reach the caller.
    bool TryFire(TTrigger trigger) {
        try {
            if (!m_machine.CanFire(trigger)) {
                spdlog::debug("[HubMachine] Ignored invalid transition machine={} state={} trigger={}", m_name,
                              EnumText(m_machine.State()), EnumText(trigger));
                return false;
            }
            m_machine.Fire(trigger);
            return true;
        } catch (const InvalidOperationException& e) {
            spdlog::debug("[HubMachine] Transition raced with another trigger machine={} state={} trigger={} error={}",
                          m_name, EnumText(m_machine.State()), EnumText(trigger), DescribeException(e));
            return false;
        }
    }

protected:
    HubStateMachine(std::string_view machineName, TState initial) : m_name(machineName), m_machine(initial) {
        m_machine.OnTransitioned([this](const typename Machine::Transition& transition) {
            m_transitioned.Raise(transition.Source, transition.Destination, transition.Trigger);
        });
    }
    ~HubStateMachine() = default;

    // For the subclass constructor only: adds the rules of one state.
    typename Machine::StateConfiguration Configure(TState state) { return m_machine.Configure(state); }

private:
    std::string m_name;  // short class name for log lines
    Machine m_machine;
    Event<TState, TState, TTrigger> m_transitioned;
};

}  // namespace brevantix

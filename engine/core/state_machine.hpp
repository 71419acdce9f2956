#pragma once
// A small table-driven state machine with queued firing.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/errors.hpp"

namespace brevantix {

// The name of an enumeration value for messages: EnumName(value) when the enumeration offers
// one (found by argument-dependent lookup) and it knows the value, the number otherwise.
template <typename TEnum>
std::string EnumText(TEnum value) {
    static_assert(std::is_enum_v<TEnum>);
    if constexpr (requires { { EnumName(value) } -> std::convertible_to<std::string_view>; }) {
        const std::string_view name = EnumName(value);
        if (!name.empty()) {
            return std::string(name);
        }
    }
    return std::to_string(static_cast<std::underlying_type_t<TEnum>>(value));
}

// StateMachine: a fixed table of rules, one per (state, trigger) at most, of four kinds:
//   permit  - the trigger moves the machine to another state;
//   dynamic - the trigger moves the machine to the state a selector returns when it fires (a selector that
//             returns the current state makes it a reentry);
//   reentry - the trigger is accepted, the state stays, and the transition is reported;
//   ignore  - the trigger is accepted and nothing happens.
// A trigger without a rule in the current state is refused: Fire throws InvalidOperationException.
//
// Firing is queued: a Fire made while a firing is in progress on this machine (typically from a
// transition handler) only appends its trigger and returns; the outer Fire runs it after the
// current transition's handlers have all returned, looking its rule up in the state current then.
// A permitted (or reentered) trigger runs, in order: the exit actions of the source state while State() still
// reports it, the change of state, the transition handlers, the entry actions of the destination; all
// synchronously on the firing thread.
// When a trigger is refused or a handler throws, the firing ends with that error; the triggers
// still queued stay queued and run first at the next Fire.
//
// Thread safety: configure (Configure, OnTransitioned) before the first Fire, from one thread.
// After that, State, CanFire and Fire may be called from any thread: the state, the queue and the
// firing mark are guarded by an internal mutex that is never held while handlers run. Owners
// still drive one machine from one thread at a time or under their own lock; two threads firing
// at once cannot corrupt it, but a rule found by CanFire may be gone by the time Fire runs.
template <typename TState, typename TTrigger>
class StateMachine {
    static_assert(std::is_enum_v<TState> && std::is_enum_v<TTrigger>);

public:
    struct Transition {
        TState Source;
        TState Destination;
        TTrigger Trigger;

        bool IsReentry() const { return Source == Destination; }
    };
    using TransitionedHandler = std::function<void(const Transition&)>;

    // Adds the rules of one state; each method refuses a second rule for the same trigger.
    class StateConfiguration {
    public:
        // Refuses a destination equal to the state: that is a reentry or an ignore rule.
        StateConfiguration& Permit(TTrigger trigger, TState destination) {
            if (destination == m_state) {
                throw ArgumentException(fmt::format(
                    "Permit of trigger '{}' in state '{}' must lead to another state; use PermitReentry or Ignore.",
                    EnumText(trigger), EnumText(m_state)));
            }
            m_machine.AddRule(m_state, trigger, Rule{RuleKind::Permit, destination});
            return *this;
        }

        // The destination is chosen when the trigger fires; the selector runs on the firing thread without the
        // machine's lock, before any exit action.
        StateConfiguration& PermitDynamic(TTrigger trigger, std::function<TState()> selector) {
            m_machine.AddRule(m_state, trigger, Rule{RuleKind::Dynamic, m_state, std::move(selector)});
            return *this;
        }

        StateConfiguration& PermitReentry(TTrigger trigger) {
            m_machine.AddRule(m_state, trigger, Rule{RuleKind::Reentry, m_state});
            return *this;
        }

        StateConfiguration& Ignore(TTrigger trigger) {
            m_machine.AddRule(m_state, trigger, Rule{RuleKind::Ignore, m_state});
            return *this;
        }

        // Entry and exit actions run for every permit and reentry into, respectively out of, this state.
        StateConfiguration& OnEntry(TransitionedHandler action) {
            m_machine.m_entryActions[m_state].push_back(std::move(action));
            return *this;
        }

        StateConfiguration& OnExit(TransitionedHandler action) {
            m_machine.m_exitActions[m_state].push_back(std::move(action));
            return *this;
        }

    private:
        friend class StateMachine;
        StateConfiguration(StateMachine& machine, TState state) : m_machine(machine), m_state(state) {}

        StateMachine& m_machine;
        TState m_state;
    };

    explicit StateMachine(TState initial) : m_state(initial) {}
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    StateConfiguration Configure(TState state) { return StateConfiguration(*this, state); }

    // Registers a handler for every completed permit, dynamic permit and reentry (not for ignored triggers).
    void OnTransitioned(TransitionedHandler handler) { m_transitioned.push_back(std::move(handler)); }

    TState State() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    // True when the current state has a rule (permit, reentry or ignore) for the trigger.
    bool CanFire(TTrigger trigger) const {
        std::lock_guard lock(m_mutex);
        return m_rules.contains({m_state, trigger});
    }

    void Fire(TTrigger trigger) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(trigger);
            if (m_firing) {
                return;
            }
            m_firing = true;
        }
        // Clears the firing mark on every way out, so that a failure does not wedge the machine.
        struct FiringMark {
            StateMachine& machine;
            ~FiringMark() {
                std::lock_guard lock(machine.m_mutex);
                machine.m_firing = false;
            }
        } mark{*this};

        for (;;) {
            Transition transition{};
            const std::function<TState()>* selector = nullptr;  // rules do not change after configuration
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty()) {
                    return;
                }
                const TTrigger next = m_queue.front();
                m_queue.pop_front();
                const auto rule = m_rules.find({m_state, next});
                if (rule == m_rules.end()) {
                    throw InvalidOperationException(fmt::format("Trigger '{}' is not permitted in state '{}'.",
                                                                EnumText(next), EnumText(m_state)));
                }
                if (rule->second.Kind == RuleKind::Ignore) {
                    continue;
                }
                transition = Transition{m_state, rule->second.Destination, next};
                selector = rule->second.Kind == RuleKind::Dynamic ? &rule->second.Selector : nullptr;
            }
            if (selector != nullptr) {
                transition.Destination = (*selector)();
            }
            RunActions(m_exitActions, transition.Source, transition);
            {
                std::lock_guard lock(m_mutex);
                m_state = transition.Destination;
            }
            for (const auto& handler : m_transitioned) {
                handler(transition);
            }
            RunActions(m_entryActions, transition.Destination, transition);
        }
    }

private:
    enum class RuleKind { Permit, Dynamic, Reentry, Ignore };
    struct Rule {
        RuleKind Kind;
        TState Destination;
        std::function<TState()> Selector{};
    };

    static void RunActions(const std::map<TState, std::vector<TransitionedHandler>>& actions, TState state,
                           const Transition& transition) {
        if (const auto found = actions.find(state); found != actions.end()) {
            for (const auto& action : found->second) {
                action(transition);
            }
        }
    }

    void AddRule(TState state, TTrigger trigger, Rule rule) {
        if (!m_rules.emplace(std::pair{state, trigger}, rule).second) {
            throw ArgumentException(fmt::format("State '{}' already has a rule for trigger '{}'.", EnumText(state),
                                                EnumText(trigger)));
        }
    }

    // m_rules, m_transitioned and the actions are written only while configuring, before the first Fire.
    std::map<std::pair<TState, TTrigger>, Rule> m_rules;
    std::vector<TransitionedHandler> m_transitioned;
    std::map<TState, std::vector<TransitionedHandler>> m_entryActions;
    std::map<TState, std::vector<TransitionedHandler>> m_exitActions;

    mutable std::mutex m_mutex;  // guards m_state, m_queue and m_firing
    TState m_state;
    std::deque<TTrigger> m_queue;
    bool m_firing = false;
};

}  // namespace brevantix

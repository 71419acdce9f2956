/*
 * Turns a textual description of a state machine into typed maps, then fires triggers at real
 * machines and compares the outcome. The enumerations are parsed first because the rule parser
 * looks names up in them. The parsed rules then serve twice: as the expectation for a state and
 * trigger pair, and as the graph that yields a route to a state. Each pair gets a machine of its
 * own, so no pair sees what another one did. Log lines are part of the check, so the default
 * logger is captured while the pairs run.
 */
#pragma once
// Checks a HubStateMachine subclass against its whole table: every state x every trigger is either
// a permit to a named state, an ignore, a reentry, or refused. The expected table is text in the
// form the tables are written in:
//   States   "Idle 0, Busy 1, Draining 2"            (names with their 32-bit values)
//   Rules    {"Busy", "Drain → Draining; Release → Idle"}, {"Idle", "Won ignored"},
//            {"X", "Invalidate reenters"}, {"Done", "none"}
// A machine with a fixed initial state is driven to each state along permits of the expected table;
// a machine whose creator gives the initial state is built in each state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/hub_state_machine.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testkit {

struct ExpectedMachineTable {
    std::string ClassName;
    std::string States;
    std::string Triggers;
    // Initial state of a machine built without arguments; empty when the creator gives it.
    std::string Initial;
    // A list rather than a map, so that a state written twice stays visible and fails the one-row
    // check.
    std::vector<std::pair<std::string, std::string>> Rules;
    // Rule counts as the table states them; they guard the transcription.
    int Permits = 0;
    int Ignores = 0;
    int Reentries = 0;
};

namespace machine_table_detail {

// Strips spaces alone, not tabs or line feeds; text made up of nothing but spaces becomes empty.
inline std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(' ');
    return std::string(s.substr(first, last - first + 1));
}

// Empty parts are kept: empty text gives one empty part and a trailing separator adds one, which
// the callers then report as a bad item or rule.
inline std::vector<std::string> Split(std::string_view s, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const auto end = s.find(separator, start);
        parts.push_back(Trim(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Parses "Name value, Name value" and checks each value's EnumName; values in between that the
// table does not list must have no name.
template <typename TEnum>
std::map<std::string, TEnum> ParseEnum(const std::string& text) {
    std::map<std::string, TEnum> byName;
    int maxValue = -1;
    std::map<int, std::string> byValue;
    for (const auto& item : Split(text, ',')) {
        // The last space divides name from value, so "Draining 2" gives "Draining" and 2.
        const auto space = item.rfind(' ');
        if (space == std::string::npos) {
            ADD_FAILURE() << "bad enumeration item '" << item << "'";
            continue;
        }
        const std::string name = item.substr(0, space);
        const int value = std::stoi(item.substr(space + 1));
        const auto e = static_cast<TEnum>(value);
        EXPECT_EQ(EnumName(e), name) << "value " << value;
        EXPECT_TRUE(byName.emplace(name, e).second) << "duplicate " << name;
        byValue[value] = name;
        maxValue = std::max(maxValue, value);
    }
    // Runs one past the largest listed value so that a member appended to the enumeration is
    // noticed: with values 0, 1 and 2 it also asks for 3, which must have an empty name.
    for (int v = 0; v <= maxValue + 1; ++v) {
        if (!byValue.contains(v)) {
            EXPECT_EQ(EnumName(static_cast<TEnum>(v)), "") << "unexpected member with value " << v;
        }
    }
    return byName;
}

// A refused trigger has no kind of its own; it is a pair that is absent from the table.
enum class Kind { Permit, Ignore, Reentry };

template <typename TState>
struct ExpectedRule {
    Kind RuleKind;
    TState Destination;
};

}  // namespace machine_table_detail

template <typename TMachine>
void CheckMachineTable(const ExpectedMachineTable& given) {
    using namespace machine_table_detail;
    using TState = typename TMachine::StateType;
    using TTrigger = typename TMachine::TriggerType;

    const auto states = ParseEnum<TState>(given.States);
    const auto triggers = ParseEnum<TTrigger>(given.Triggers);
    // An unknown name is recorded as a failure and replaced by a value-initialised state, so
    // parsing goes on and further mistakes in the text show up in the same run.
    auto state = [&](const std::string& name) {
        const auto it = states.find(name);
        if (it == states.end()) {
            ADD_FAILURE() << "unknown state '" << name << "'";
            return TState{};
        }
        return it->second;
    };
    auto trigger = [&](const std::string& name) {
        const auto it = triggers.find(name);
        if (it == triggers.end()) {
            ADD_FAILURE() << "unknown trigger '" << name << "'";
            return TTrigger{};
        }
        return it->second;
    };

    // The expected table.
    std::map<std::pair<TState, TTrigger>, ExpectedRule<TState>> table;
    std::map<TState, int> rowsPerState;
    int permits = 0, ignores = 0, reentries = 0;
    for (const auto& [from, rules] : given.Rules) {
        const TState source = state(from);
        // Counted before the "none" test, so a state without rules still has to have its row.
        ++rowsPerState[source];
        if (Trim(rules) == "none") {
            continue;
        }
        for (const auto& rule : Split(rules, ';')) {
            // The arrow takes several bytes in UTF-8, which is why the destination starts at
            // arrow.size() and not at a fixed offset.
            const std::string arrow = " → ";
            // Starts as an ignore that stays in the source state; a reentry changes just the kind
            // and keeps that destination.
            ExpectedRule<TState> expected{Kind::Ignore, source};
            std::string triggerName;
            if (const auto at = rule.find(arrow); at != std::string::npos) {
                triggerName = rule.substr(0, at);
                expected = {Kind::Permit, state(Trim(rule.substr(at + arrow.size())))};
                ++permits;
            } else if (rule.ends_with(" ignored")) {
                // Eight is the length of " ignored" with its space: "Won ignored" has 11
                // characters and leaves "Won". The nine below matches " reenters".
                triggerName = rule.substr(0, rule.size() - 8);
                ++ignores;
            } else if (rule.ends_with(" reenters")) {
                triggerName = rule.substr(0, rule.size() - 9);
                expected.RuleKind = Kind::Reentry;
                ++reentries;
            } else {
                ADD_FAILURE() << "bad rule '" << rule << "'";
                continue;
            }
            // emplace keeps the first rule for a pair, so a second one is reported instead of
            // silently replacing it.
            EXPECT_TRUE(table.emplace(std::pair{source, trigger(Trim(triggerName))}, expected).second)
                << "two rules for " << rule << " in " << from;
        }
    }
    EXPECT_EQ(permits, given.Permits);
    EXPECT_EQ(ignores, given.Ignores);
    EXPECT_EQ(reentries, given.Reentries);
    for (const auto& [name, s] : states) {
        // Indexing creates a zero for a state that has no row, so a missing row fails here just as
        // a repeated one does.
        EXPECT_EQ(rowsPerState[s], 1) << "state " << name << " needs exactly one row";
    }

    // How to get a machine in a given state.
    std::map<TState, std::vector<TTrigger>> paths;
    // Breadth-first search along permits, which gives each reachable state a shortest trigger
    // list. If Idle permits Start to Busy and Busy permits Drain to Draining, the path to Draining
    // is Start, Drain. A state that already has a path is skipped, so cycles end.
    if (!given.Initial.empty()) {
        const TState initial = state(given.Initial);
        paths[initial] = {};
        std::deque<TState> queue{initial};
        while (!queue.empty()) {
            const TState s = queue.front();
            queue.pop_front();
            for (const auto& [key, rule] : table) {
                if (key.first == s && rule.RuleKind == Kind::Permit && !paths.contains(rule.Destination)) {
                    paths[rule.Destination] = paths[s];
                    paths[rule.Destination].push_back(key.second);
                    queue.push_back(rule.Destination);
                }
            }
        }
    }
    auto build = [&](TState s) -> std::unique_ptr<TMachine> {
        // Decided at compile time, so a machine type needs just one of the two ways of
        // construction; the other branch is not instantiated for it.
        if constexpr (std::is_default_constructible_v<TMachine>) {
            auto machine = std::make_unique<TMachine>();
            EXPECT_EQ(machine->State(), state(given.Initial));
            const auto path = paths.find(s);
            if (path == paths.end()) {
                ADD_FAILURE() << "state " << EnumText(s) << " cannot be reached from " << given.Initial;
                return nullptr;
            }
            for (const TTrigger t : path->second) {
                // Driving relies on the machine's own permits, so a wrong or missing one can also
                // surface here, as a failure for states further along the path.
                if (!machine->TryFire(t)) {
                    ADD_FAILURE() << "path to " << EnumText(s) << " refused " << EnumText(t);
                    return nullptr;
                }
            }
            EXPECT_EQ(machine->State(), s);
            return machine;
        } else {
            auto machine = std::make_unique<TMachine>(s);
            EXPECT_EQ(machine->State(), s);
            return machine;
        }
    };

    LogCapture log;
    using Transition = std::tuple<TState, TState, TTrigger>;
    for (const auto& [stateName, s] : states) {
        for (const auto& [triggerName, t] : triggers) {
            SCOPED_TRACE(fmt::format("{} in state {}, trigger {}", given.ClassName, stateName, triggerName));
            // Declared before the machine so that it outlives it; the handler added below holds a
            // reference to it.
            std::vector<Transition> events;
            auto machine = build(s);
            if (!machine) {
                continue;
            }
            // Subscribed after the build, so transitions made on the way to the state are not
            // recorded.
            machine->Transitioned().Add(
                [&events](TState from, TState to, TTrigger by) { events.emplace_back(from, to, by); });
            // Drops lines logged while the machine was being driven, leaving those of the two
            // calls under test.
            log.Clear();

            const auto rule = table.find({s, t});
            const bool accepted = rule != table.end();
            // Asked before firing, since a successful TryFire may leave the state. CanFire must
            // also log nothing on a refusal, because the check below allows one line for both
            // calls together.
            EXPECT_EQ(machine->CanFire(t), accepted);
            EXPECT_EQ(machine->TryFire(t), accepted);
            if (!accepted) {
                EXPECT_EQ(machine->State(), s);
                EXPECT_TRUE(events.empty());
                const auto lines = log.LinesStartingWith("[HubMachine]");
                // Fatal, unlike the other checks: it returns from the whole function, which keeps
                // lines[0] from being read when nothing was logged.
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0],
                          fmt::format("[HubMachine] Ignored invalid transition machine={} state={} trigger={}",
                                      given.ClassName, stateName, triggerName));
                continue;
            }
            // An ignored trigger counts as accepted: TryFire returns true and no line is logged,
            // which sets it apart from a refusal although neither changes the state.
            EXPECT_TRUE(log.LinesStartingWith("[HubMachine]").empty());
            switch (rule->second.RuleKind) {
                case Kind::Permit:
                    EXPECT_EQ(machine->State(), rule->second.Destination);
                    // Comparing the whole list demands exactly one event, with the right source,
                    // destination and trigger.
                    EXPECT_EQ(events, (std::vector<Transition>{{s, rule->second.Destination, t}}));
                    break;
                case Kind::Reentry:
                    EXPECT_EQ(machine->State(), s);
                    // A reentry must raise an event whose source and destination are the same;
                    // that event is what distinguishes it from an ignore.
                    EXPECT_EQ(events, (std::vector<Transition>{{s, s, t}}));
                    break;
                case Kind::Ignore:
                    EXPECT_EQ(machine->State(), s);
                    EXPECT_TRUE(events.empty());
                    break;
            }
        }
    }
}

}  // namespace brevantix::testkit

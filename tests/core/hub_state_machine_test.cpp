/*
 * Drives a small door machine through HubStateMachine, then tests the underlying StateMachine
 * directly. TryFire reports a refusal as false plus a log line, whereas Fire throws
 * InvalidOperationException. In both, a trigger fired from inside a transition handler is queued
 * and runs after the current transition has reached its handlers, before the outermost call
 * returns. A failure therefore surfaces at that outer call, even when the outer trigger itself
 * succeeded, and completed state changes are not rolled back.
 */
#include "engine/core/hub_state_machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_state_machine_test {
namespace {

enum class DoorState { Closed, Open, Locked, Jammed };
enum class DoorTrigger { Open, Close, Lock, Unlock, Knock, Slam, Kick };

// These spellings must match the state names in the log lines and refusal messages expected below.
std::string_view EnumName(DoorState s) {
    switch (s) {
        case DoorState::Closed:
            return "Closed";
        case DoorState::Open:
            return "Open";
        case DoorState::Locked:
            return "Locked";
        case DoorState::Jammed:
            return "Jammed";
    }
    // Reached for a value outside the enumerators, which gives an empty view. With no default
    // label, compilers can warn when a new state lacks a case.
    return {};
}

std::string_view EnumName(DoorTrigger t) {
    switch (t) {
        case DoorTrigger::Open:
            return "Open";
        case DoorTrigger::Close:
            return "Close";
        case DoorTrigger::Lock:
            return "Lock";
        case DoorTrigger::Unlock:
            return "Unlock";
        case DoorTrigger::Knock:
            return "Knock";
        case DoorTrigger::Slam:
            return "Slam";
        case DoorTrigger::Kick:
            return "Kick";
    }
    return {};
}

// Closed: Open -> Open, Lock -> Locked, Knock ignored, Kick -> Jammed
// Open:   Close -> Closed, Knock reenters, Slam -> Closed
// Locked: Unlock -> Closed
// Jammed: none
class DoorMachine final : public HubStateMachine<DoorState, DoorTrigger> {
public:
    // The same rules are configured whatever the initial state is. Jammed gets no Configure call,
    // yet it can be both a destination and a starting state.
    explicit DoorMachine(DoorState initial = DoorState::Closed) : HubStateMachine("DoorMachine", initial) {
        Configure(DoorState::Closed)
            .Permit(DoorTrigger::Open, DoorState::Open)
            .Permit(DoorTrigger::Lock, DoorState::Locked)
            .Ignore(DoorTrigger::Knock)
            .Permit(DoorTrigger::Kick, DoorState::Jammed);
        Configure(DoorState::Open)
            .Permit(DoorTrigger::Close, DoorState::Closed)
            .PermitReentry(DoorTrigger::Knock)
            .Permit(DoorTrigger::Slam, DoorState::Closed);
        Configure(DoorState::Locked).Permit(DoorTrigger::Unlock, DoorState::Closed);
    }
};

using Event3 = std::tuple<DoorState, DoorState, DoorTrigger>;

// Collects transitions as source, destination and trigger. The handler captures this, so a
// recorder must stay at the same address and outlive the last firing of the door it is attached
// to.
struct Recorder {
    std::vector<Event3> events;
    void Attach(DoorMachine& m) {
        m.Transitioned().Add([this](DoorState s, DoorState d, DoorTrigger t) { events.emplace_back(s, d, t); });
    }
};

TEST(HubStateMachine, RuleKindsRefusalAndLogLine) {
    testkit::LogCapture log;
    DoorMachine door;
    Recorder rec;
    rec.Attach(door);
    EXPECT_EQ(door.State(), DoorState::Closed);

    // Refused: false, one Debug line naming class, state and trigger; no change, no event.
    EXPECT_FALSE(door.CanFire(DoorTrigger::Close));
    EXPECT_FALSE(door.TryFire(DoorTrigger::Close));
    EXPECT_EQ(door.State(), DoorState::Closed);
    EXPECT_TRUE(rec.events.empty());
    auto entries = log.Entries();
    // CanFire and TryFire have both run by now, so a single entry also shows that asking with
    // CanFire logs nothing.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, spdlog::level::debug);
    EXPECT_EQ(entries[0].Text,
              "[HubMachine] Ignored invalid transition machine=DoorMachine state=Closed trigger=Close");

    // Ignored: accepted, nothing happens, nothing logged.
    log.Clear();
    EXPECT_TRUE(door.CanFire(DoorTrigger::Knock));
    EXPECT_TRUE(door.TryFire(DoorTrigger::Knock));
    EXPECT_EQ(door.State(), DoorState::Closed);
    EXPECT_TRUE(rec.events.empty());

    // Permit, then reentry: one event each, reentry with source equal to destination.
    EXPECT_TRUE(door.TryFire(DoorTrigger::Open));
    EXPECT_TRUE(door.TryFire(DoorTrigger::Knock));
    EXPECT_EQ(door.State(), DoorState::Open);
    EXPECT_EQ(rec.events, (std::vector<Event3>{{DoorState::Closed, DoorState::Open, DoorTrigger::Open},
                                               {DoorState::Open, DoorState::Open, DoorTrigger::Knock}}));
    // Covers everything since the Clear: the ignored Knock as well as the two transitions that
    // succeeded.
    EXPECT_TRUE(log.Entries().empty());
}

TEST(HubStateMachine, HandlersSeeDestinationAndNestedFiringIsQueued) {
    DoorMachine door;
    std::vector<std::string> order;
    bool innerResult = false;
    door.Transitioned().Add([&](DoorState s, DoorState d, DoorTrigger t) {
        // Reading State() inside the handler shows that the destination is already set when the
        // event goes out.
        order.push_back(fmt::format("{}:{}->{} now={}", EnumText(t), EnumText(s), EnumText(d), EnumText(door.State())));
        if (t == DoorTrigger::Open) {
            innerResult = door.TryFire(DoorTrigger::Close);
            // Queued: the inner transition has not happened yet.
            order.push_back(fmt::format("inner returned, now={}", EnumText(door.State())));
        }
    });
    // A second handler still gets the outer event before the queued one runs.
    door.Transitioned().Add([&](DoorState, DoorState, DoorTrigger t) { order.push_back("second:" + EnumText(t)); });

    EXPECT_TRUE(door.TryFire(DoorTrigger::Open));
    // True here means the trigger was accepted for the queue, not that its transition had taken
    // place.
    EXPECT_TRUE(innerResult);
    // The outer call works through the queue before it returns, so the door has gone Closed ->
    // Open -> Closed by this point.
    EXPECT_EQ(door.State(), DoorState::Closed);
    EXPECT_EQ(order, (std::vector<std::string>{"Open:Closed->Open now=Open", "inner returned, now=Open", "second:Open",
                                               "Close:Open->Closed now=Closed", "second:Close"}));
}

TEST(HubStateMachine, QueuedTriggerRefusedAtItsTurnEndsInRaceLine) {
    testkit::LogCapture log;
    DoorMachine door;
    Recorder rec;
    rec.Attach(door);
    bool fired = false;
    std::vector<bool> innerResults;
    door.Transitioned().Add([&](DoorState, DoorState, DoorTrigger t) {
        if (t == DoorTrigger::Open && !fired) {
            fired = true;
            // Both have rules in Open; after Close the machine is Closed, which has no rule for Slam.
            innerResults.push_back(door.TryFire(DoorTrigger::Close));
            innerResults.push_back(door.TryFire(DoorTrigger::Slam));
        }
    });

    // Open itself succeeded, but the call also answers for what was queued during it. Close runs
    // next, then Slam is refused in Closed, and that refusal turns the outer result into false.
    EXPECT_FALSE(door.TryFire(DoorTrigger::Open));
    // Acceptance was judged while the door was Open. It does not promise that the trigger will
    // still be permitted at its turn.
    EXPECT_EQ(innerResults, (std::vector<bool>{true, true}));
    EXPECT_EQ(door.State(), DoorState::Closed);
    EXPECT_EQ(rec.events, (std::vector<Event3>{{DoorState::Closed, DoorState::Open, DoorTrigger::Open},
                                               {DoorState::Open, DoorState::Closed, DoorTrigger::Close}}));
    const auto lines = log.LinesStartingWith("[HubMachine] Transition raced with another trigger ");
    ASSERT_EQ(lines.size(), 1u);
    // The line pairs the outer trigger, Open, with the state at the time of failure, Closed. The
    // refused Slam is named in the error text, which is why it is searched for separately.
    EXPECT_TRUE(lines[0].starts_with(
        "[HubMachine] Transition raced with another trigger machine=DoorMachine state=Closed trigger=Open error="))
        << lines[0];
    EXPECT_NE(lines[0].find("Slam"), std::string::npos);

    // The machine is not left marked as firing: the next trigger runs normally.
    EXPECT_TRUE(door.TryFire(DoorTrigger::Lock));
    EXPECT_EQ(door.State(), DoorState::Locked);
}

TEST(HubStateMachine, HandlerErrors) {
    testkit::LogCapture log;
    {
        // An invalid-operation error from a handler: false, the state change stands.
        DoorMachine door;
        // The handler throws the same type that a refused trigger raises, so TryFire treats it as
        // a race: it logs the message and returns false. The handler runs after the state change,
        // hence state=Open in the line.
        door.Transitioned().Add([](DoorState, DoorState, DoorTrigger) { throw InvalidOperationException("nope"); });
        EXPECT_FALSE(door.TryFire(DoorTrigger::Open));
        EXPECT_EQ(door.State(), DoorState::Open);
        const auto lines = log.LinesStartingWith("[HubMachine] Transition raced");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  "[HubMachine] Transition raced with another trigger machine=DoorMachine state=Open trigger=Open "
                  "error=nope");
    }
    {
        // Any other error reaches the caller; the change stands and the machine keeps working.
        DoorMachine door;
        bool fail = true;
        door.Transitioned().Add([&](DoorState, DoorState, DoorTrigger) {
            // exchange returns the old value, so the first call throws and later ones pass, which
            // lets the same handler stay attached for the Close below.
            if (std::exchange(fail, false)) {
                throw std::runtime_error("boom");
            }
        });
        EXPECT_THROW(door.TryFire(DoorTrigger::Open), std::runtime_error);
        EXPECT_EQ(door.State(), DoorState::Open);
        // Had the exception left the machine marked as firing, this Close would be queued and the
        // state would stay Open.
        EXPECT_TRUE(door.TryFire(DoorTrigger::Close));
        EXPECT_EQ(door.State(), DoorState::Closed);
    }
}

TEST(HubStateMachine, CreatorGivenInitialStateAndEmptyState) {
    // A state without any rules must answer false for each trigger, not fail on the lookup.
    DoorMachine door(DoorState::Jammed);
    EXPECT_EQ(door.State(), DoorState::Jammed);
    for (auto t : {DoorTrigger::Open, DoorTrigger::Close, DoorTrigger::Lock, DoorTrigger::Unlock, DoorTrigger::Knock,
                   DoorTrigger::Slam, DoorTrigger::Kick}) {
        EXPECT_FALSE(door.CanFire(t));
        EXPECT_FALSE(door.TryFire(t));
    }
    EXPECT_EQ(door.State(), DoorState::Jammed);
}

TEST(HubStateMachine, HandlersAddedFromManyThreadsWhileFiring) {
    DoorMachine door;
    std::atomic<int> calls{0};
    std::vector<std::thread> adders;
    for (int i = 0; i < 4; ++i) {
        adders.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                // Handlers are added while the main thread may be raising the same event, so Add
                // must tolerate running alongside a firing.
                door.Transitioned().Add([&](DoorState, DoorState, DoorTrigger) { calls.fetch_add(1); });
            }
        });
    }
    // Even i opens a closed door and odd i closes an open one, so each firing is permitted. The
    // last, i = 199, is a Close, which leaves the door ready for the final Open.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(door.TryFire(i % 2 == 0 ? DoorTrigger::Open : DoorTrigger::Close));
    }
    // Joining comes before the counter reset: a thread still adding would make the final count
    // fall short of 4 * 50 = 200. The reset is needed because handlers added early have already
    // been called in the loop.
    for (auto& t : adders) {
        t.join();
    }
    // Every handler is kept: one more transition reaches all 200.
    calls = 0;
    ASSERT_TRUE(door.TryFire(DoorTrigger::Open));
    EXPECT_EQ(calls.load(), 200);
}

TEST(StateMachine, ConfigurationRefusals) {
    StateMachine<DoorState, DoorTrigger> m(DoorState::Closed);
    // A fixed Permit to the state itself is refused; PermitReentry is the way to declare that. The
    // refused rule is not kept, since the next line can still add one for the same trigger.
    EXPECT_THROW(m.Configure(DoorState::Closed).Permit(DoorTrigger::Open, DoorState::Closed), ArgumentException);
    m.Configure(DoorState::Closed).Permit(DoorTrigger::Open, DoorState::Open);
    // Configure on the same state again extends its existing rules, so a second rule for Open
    // clashes with the first, whatever its kind or destination.
    EXPECT_THROW(m.Configure(DoorState::Closed).Ignore(DoorTrigger::Open), ArgumentException);
    EXPECT_THROW(m.Configure(DoorState::Closed).PermitReentry(DoorTrigger::Open), ArgumentException);
    EXPECT_THROW(m.Configure(DoorState::Closed).Permit(DoorTrigger::Open, DoorState::Locked), ArgumentException);
}

TEST(StateMachine, FireRefusesAndQueueSurvivesFailure) {
    using M = StateMachine<DoorState, DoorTrigger>;
    M m(DoorState::Closed);
    m.Configure(DoorState::Closed)
        .Permit(DoorTrigger::Open, DoorState::Open)
        .Permit(DoorTrigger::Lock, DoorState::Locked);
    m.Configure(DoorState::Open).Permit(DoorTrigger::Close, DoorState::Closed);
    m.Configure(DoorState::Locked).Permit(DoorTrigger::Unlock, DoorState::Closed);
    std::vector<DoorTrigger> seen;
    bool queued = false;
    // The flag lets the handler queue its three triggers on the first transition alone; otherwise
    // each later transition would queue them again.
    m.OnTransitioned([&](const M::Transition& t) {
        seen.push_back(t.Trigger);
        if (!std::exchange(queued, true)) {
            m.Fire(DoorTrigger::Close);   // runs: Open -> Closed
            // Unlock has no rule in Open either, yet this nested call does not throw: the rule is
            // looked up when the trigger's turn comes.
            m.Fire(DoorTrigger::Unlock);  // refused in Closed: ends the firing
            m.Fire(DoorTrigger::Lock);    // stays queued
        }
    });

    try {
        // Runs Open, then Close, then throws on Unlock. The message names the queued trigger that
        // was refused, not the one passed here.
        m.Fire(DoorTrigger::Open);
        FAIL() << "expected a refusal";
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(std::string(e.what()), "Trigger 'Unlock' is not permitted in state 'Closed'.");
    }
    EXPECT_EQ(m.State(), DoorState::Closed);
    EXPECT_EQ(seen, (std::vector<DoorTrigger>{DoorTrigger::Open, DoorTrigger::Close}));

    // The leftover Lock runs first at the next firing; then Unlock applies in Locked.
    m.Fire(DoorTrigger::Unlock);
    // Closed -> Locked by the leftover Lock, then Locked -> Closed by Unlock. Without the
    // leftover, Unlock would have been refused in Closed.
    EXPECT_EQ(m.State(), DoorState::Closed);
    EXPECT_EQ(seen, (std::vector<DoorTrigger>{DoorTrigger::Open, DoorTrigger::Close, DoorTrigger::Lock,
                                              DoorTrigger::Unlock}));
    // The queue is empty again, so this refusal belongs to Close itself, which has no rule in
    // Closed.
    EXPECT_THROW(m.Fire(DoorTrigger::Close), InvalidOperationException);
}

TEST(StateMachine, DynamicPermitChoosesDestinationWhenFired) {
    using M = StateMachine<DoorState, DoorTrigger>;
    M m(DoorState::Closed);
    DoorState target = DoorState::Locked;
    // The selector captures target by reference, so a later assignment changes where Kick leads
    // without any new configuration.
    m.Configure(DoorState::Closed).PermitDynamic(DoorTrigger::Kick, [&] { return target; });
    m.Configure(DoorState::Locked).Permit(DoorTrigger::Unlock, DoorState::Closed);
    std::vector<std::pair<DoorState, DoorState>> seen;
    m.OnTransitioned([&](const M::Transition& t) { seen.emplace_back(t.Source, t.Destination); });

    m.Fire(DoorTrigger::Kick);  // the selector's answer now
    m.Fire(DoorTrigger::Unlock);
    target = DoorState::Closed;  // the current state: a reentry, still reported
    // Unlike a fixed Permit, a dynamic one may lead to the current state. The handler then
    // receives Closed as both source and destination.
    m.Fire(DoorTrigger::Kick);
    EXPECT_EQ(m.State(), DoorState::Closed);
    EXPECT_EQ(seen, (std::vector<std::pair<DoorState, DoorState>>{{DoorState::Closed, DoorState::Locked},
                                                                  {DoorState::Locked, DoorState::Closed},
                                                                  {DoorState::Closed, DoorState::Closed}}));
    // A dynamic rule counts as a rule for its trigger too, so the duplicate is refused during
    // configuration, before any selector is asked.
    EXPECT_THROW(m.Configure(DoorState::Closed).PermitDynamic(DoorTrigger::Kick, [] { return DoorState::Open; }),
                 ArgumentException);
}

}  // namespace
}  // namespace brevantix::hub_state_machine_test

/*
 * Checks the peer state machine against a hand-written table by replaying, for each state and
 * trigger pair, a known path from Disconnected and then firing the trigger under test. A probe
 * wires both of the machine's callbacks into one log, so the tests can see whether a callback ran
 * and in what order. The first test covers accepted, ignored and refused triggers; the second pins
 * down the callback order around entering and leaving Transferring.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/transfer/peer_state_machine.hpp"

namespace brevantix {
namespace {

using S = PeerState;
using T = PeerTrigger;

struct Rule {
    // True when the machine accepts the trigger but does nothing: no callback runs, and
    // Destination repeats the source state.
    bool Ignored;
    S Destination;
};

// The table as the session's rules state it; every other (state, trigger) pair is refused.
const std::map<std::pair<S, T>, Rule> kTable = {
    {{S::Disconnected, T::Connect}, {false, S::Idle}},
    {{S::Disconnected, T::Disconnect}, {true, S::Disconnected}},
    {{S::Disconnected, T::Cancel}, {true, S::Disconnected}},
    {{S::Idle, T::OfferSent}, {false, S::Negotiating}},
    {{S::Idle, T::OfferReceived}, {false, S::Negotiating}},
    {{S::Idle, T::Disconnect}, {false, S::Disconnected}},
    {{S::Idle, T::Cancel}, {true, S::Idle}},
    {{S::Negotiating, T::Accept}, {false, S::Transferring}},
    {{S::Negotiating, T::Reject}, {false, S::Idle}},
    {{S::Negotiating, T::Cancel}, {false, S::Idle}},
    {{S::Negotiating, T::Disconnect}, {false, S::Disconnected}},
    {{S::Transferring, T::Pause}, {false, S::Paused}},
    {{S::Transferring, T::Finish}, {false, S::Completed}},
    {{S::Transferring, T::Cancel}, {false, S::Idle}},
    {{S::Transferring, T::Disconnect}, {false, S::Disconnected}},
    {{S::Paused, T::Resume}, {false, S::Transferring}},
    {{S::Paused, T::Cancel}, {false, S::Idle}},
    {{S::Paused, T::Disconnect}, {false, S::Disconnected}},
    {{S::Completed, T::StartTransfer}, {false, S::Transferring}},
    {{S::Completed, T::OfferSent}, {false, S::Negotiating}},
    {{S::Completed, T::OfferReceived}, {false, S::Negotiating}},
    {{S::Completed, T::Disconnect}, {false, S::Disconnected}},
    {{S::Completed, T::Cancel}, {false, S::Idle}},
};

// The table test loops over this map, so a state without an entry here goes untested. Paths may
// use only moves that kTable allows: Paused is reached through Idle, Negotiating and Transferring.
const std::map<S, std::vector<T>> kPathTo = {
    {S::Disconnected, {}},
    {S::Idle, {T::Connect}},
    {S::Negotiating, {T::Connect, T::OfferSent}},
    {S::Transferring, {T::Connect, T::OfferSent, T::Accept}},
    {S::Paused, {T::Connect, T::OfferSent, T::Accept, T::Pause}},
    {S::Completed, {T::Connect, T::OfferSent, T::Accept, T::Finish}},
};

// Both callbacks capture this, so a Probe must stay where it was built; a copy's callbacks would
// still write to the original.
struct Probe {
    PeerStateMachine Machine{S::Disconnected};
    std::vector<std::string> Log;

    Probe() {
        // The state is read when the callback runs, which is how the log shows whether the change
        // had already happened.
        ConfigurePeerStateMachine(Machine, [this] { Log.push_back("transferring-changed in " + EnumText(Machine.State())); });
        Machine.OnTransitioned([this](const PeerStateMachine::Transition& t) {
            Log.push_back(EnumText(t.Source) + "->" + EnumText(t.Destination) + " via " + EnumText(t.Trigger));
        });
    }
};

TEST(PeerStateMachineTest, EveryStateAndTriggerFollowsTheTable) {
    for (const auto& [state, path] : kPathTo) {
        // The bound must grow with the enum; the check on value 11 below fails once that value
        // gets a name.
        for (int triggerValue = 0; triggerValue <= 10; ++triggerValue) {
            const auto trigger = static_cast<T>(triggerValue);
            SCOPED_TRACE(EnumText(state) + " + " + EnumText(trigger));
            Probe probe;
            for (const T step : path) {
                probe.Machine.Fire(step);
            }
            ASSERT_EQ(probe.Machine.State(), state);
            // Reaching the state logs transitions too, which would break the empty-log checks
            // below.
            probe.Log.clear();
            const auto rule = kTable.find({state, trigger});
            // Ignored triggers count as fireable: Idle with Cancel has a rule, so true is
            // expected.
            EXPECT_EQ(probe.Machine.CanFire(trigger), rule != kTable.end());
            if (rule == kTable.end()) {
                EXPECT_THROW(probe.Machine.Fire(trigger), InvalidOperationException);
                EXPECT_EQ(probe.Machine.State(), state);
                EXPECT_TRUE(probe.Log.empty());
                continue;
            }
            probe.Machine.Fire(trigger);
            EXPECT_EQ(probe.Machine.State(), rule->second.Destination);
            if (rule->second.Ignored) {
                EXPECT_TRUE(probe.Log.empty());
            } else {
                EXPECT_FALSE(probe.Log.empty());
            }
        }
    }
    EXPECT_EQ(EnumName(static_cast<S>(6)), "");
    EXPECT_EQ(EnumName(static_cast<T>(11)), "");
}

TEST(PeerStateMachineTest, TransferringExitRunsBeforeTheStateChangesAndEntryAfter) {
    Probe probe;
    probe.Machine.Fire(T::Connect);
    probe.Machine.Fire(T::OfferReceived);
    // Drops the lines from Connect and OfferReceived, leaving just those of Accept and Pause.
    probe.Log.clear();
    probe.Machine.Fire(T::Accept);
    probe.Machine.Fire(T::Pause);
    EXPECT_EQ(probe.Log, (std::vector<std::string>{
                             "Negotiating->Transferring via Accept",
                             "transferring-changed in Transferring",  // entry: after the change
                             "transferring-changed in Transferring",  // exit: still Transferring
                             "Transferring->Paused via Pause",
                         }));
}

}  // namespace
}  // namespace brevantix

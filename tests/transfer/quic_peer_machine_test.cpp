#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/transfer/quic_peer_machine.hpp"

namespace brevantix {
namespace {

using S = PeerState;
using T = PeerTrigger;

// A trigger fired by a handler on the firing thread runs after that transition, and the exit of Transferring is
// still seen from inside it.
TEST(PeerSessionMachineTest, HandlerFiringOnItsOwnThreadIsQueuedBehindTheTransition) {
    std::vector<S> seen;
    PeerSessionMachine* self = nullptr;
    PeerSessionMachine machine([&] { seen.push_back(self->State()); },
                               [&](const PeerStateMachine::Transition& t) {
                                   if (t.Destination == S::Transferring) {
                                       EXPECT_TRUE(self->FireIfPermitted(T::Pause));
                                       EXPECT_EQ(self->State(), S::Transferring);
                                   }
                               });
    self = &machine;
    for (const T trigger : {T::Connect, T::OfferSent, T::Accept}) {
        machine.Fire(trigger);
    }
    EXPECT_EQ(machine.State(), S::Paused);
    // Entry into Transferring, then its exit by the queued Pause, both while the machine reports Transferring.
    EXPECT_EQ(seen, (std::vector<S>{S::Transferring, S::Transferring}));
    EXPECT_THROW(machine.Fire(T::Connect), InvalidOperationException);
    EXPECT_FALSE(machine.FireIfPermitted(T::Connect));
    EXPECT_EQ(machine.State(), S::Paused);
}

// Threads firing at once take turns: each trigger runs on the thread that fired it (its transition handlers
// too), never on a thread that happened to be firing at the same time, and the machine never runs two
// transitions at once.
TEST(PeerSessionMachineTest, FiringsFromManyThreadsTakeTurns) {
    // Each thread owns some triggers, so a transition shows which thread ran it.
    const std::vector<std::vector<T>> owned = {
        {T::Connect, T::Disconnect}, {T::OfferSent, T::Cancel}, {T::Accept, T::Finish}, {T::Pause, T::Resume}};
    std::mutex mutex;
    std::map<T, std::thread::id> owner;
    std::vector<std::pair<T, std::thread::id>> ran;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    PeerSessionMachine machine([] {}, [&](const PeerStateMachine::Transition& t) {
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        {
            std::lock_guard lock(mutex);
            ran.emplace_back(t.Trigger, std::this_thread::get_id());
        }
        running.fetch_sub(1);
    });
    std::vector<std::thread> threads;
    for (const auto& triggers : owned) {
        threads.emplace_back([&machine, &mutex, &owner, triggers] {
            {
                std::lock_guard lock(mutex);
                for (const T trigger : triggers) {
                    owner[trigger] = std::this_thread::get_id();
                }
            }
            for (int round = 0; round < 2000; ++round) {
                machine.FireIfPermitted(triggers[round % triggers.size()]);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    ASSERT_FALSE(ran.empty());
    for (const auto& [trigger, thread] : ran) {
        EXPECT_EQ(thread, owner.at(trigger)) << EnumName(trigger) << " ran on another thread";
    }
}

}  // namespace
}  // namespace brevantix

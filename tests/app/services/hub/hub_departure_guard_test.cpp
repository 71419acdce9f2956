/*
 * Drives a departure guard through its confirm and depart callbacks on an io_context that runs
 * only when a test polls it, so a test decides when each run moves on. Start spawns a run and
 * polls until nothing more is ready; a run whose question is unanswered stays suspended until the
 * test sets the answer and calls Settle again. Results come back through futures, while a counter,
 * the guard's state and its transition event show what happened on the way.
 */
#include "app/services/hub/hosting/hub_departure_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"

namespace brevantix::hub_departure_guard_test {
namespace {

namespace asio = boost::asio;

class HubDepartureGuardTest : public ::testing::Test {
protected:
    // The future may still be pending on return. Calling get() on it then would block for good,
    // since nothing else polls the context.
    std::future<bool> Start(HubDepartureGuard::Confirm confirm, HubDepartureGuard::Depart depart) {
        auto result = asio::co_spawn(m_io, m_guard.RunAsync(std::move(confirm), std::move(depart)), asio::use_future);
        Settle();
        return result;
    }
    void Settle() {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // no handlers on the next poll. Without the restart a second Start would do nothing.
        m_io.restart();
        m_io.poll();
    }
    // The count rises when the returned awaitable is run, not when it is created, because an asio
    // awaitable starts suspended.
    HubDepartureGuard::Depart CountingDepart() {
        return [this]() -> asio::awaitable<void> {
            ++m_departures;
            co_return;
        };
    }
    static HubDepartureGuard::Confirm Answer(bool answer) {
        return [answer]() -> asio::awaitable<bool> { co_return answer; };
    }

    asio::io_context m_io;
    HubDepartureGuard m_guard;
    int m_departures = 0;
};

TEST_F(HubDepartureGuardTest, ADeclinedDepartureDoesNotLeave) {
    EXPECT_FALSE(Start(Answer(false), CountingDepart()).get());
    EXPECT_EQ(m_departures, 0);
    EXPECT_EQ(m_guard.State(), HubDepartureState::Idle);

    // The same guard is used again, which shows that a "no" does not leave it blocked.
    EXPECT_TRUE(Start(Answer(true), CountingDepart()).get());
    EXPECT_EQ(m_departures, 1);
    EXPECT_EQ(m_guard.State(), HubDepartureState::Idle);
}

TEST_F(HubDepartureGuardTest, ASecondDepartureWhileOneIsAskedIsRefusedAtOnce) {
    TaskCompletionSource<bool> question("departure question");
    int asked = 0;
    auto first = Start(
        [&]() -> asio::awaitable<bool> {
            ++asked;
            // Keeps the first run suspended inside its question, so the guard is still busy when
            // the second run starts.
            co_return co_await question.GetTask().WaitAsync();
        },
        CountingDepart());
    EXPECT_EQ(m_guard.State(), HubDepartureState::Confirming);

    auto second = Start(
        [&]() -> asio::awaitable<bool> {
            ++asked;
            co_return true;
        },
        CountingDepart());
    // A zero wait only asks whether the result is there. If the second run were queued behind the
    // first, get() would hang instead of failing the test.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(second.get());
    EXPECT_EQ(asked, 1);

    question.TrySetResult(true);
    Settle();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(m_departures, 1);
    EXPECT_EQ(m_guard.State(), HubDepartureState::Idle);
}

// Each step is announced with the states left and entered; a departure refused at once announces nothing.
TEST_F(HubDepartureGuardTest, EachStepIsAnnouncedAndARefusedDepartureIsNot) {
    std::vector<std::string> steps;
    const auto name = [](HubDepartureState state) {
        switch (state) {
            case HubDepartureState::Idle: return std::string("Idle");
            case HubDepartureState::Confirming: return std::string("Confirming");
            case HubDepartureState::Departing: return std::string("Departing");
        }
        return std::string("?");
    };
    m_guard.Transitioned().Add([&](const HubDepartureState& from, const HubDepartureState& to,
                                   const HubDepartureTrigger&) { steps.push_back(name(from) + ">" + name(to)); });
    EXPECT_TRUE(Start(Answer(true), CountingDepart()).get());
    EXPECT_EQ(steps, (std::vector<std::string>{"Idle>Confirming", "Confirming>Departing", "Departing>Idle"}));

    steps.clear();
    EXPECT_FALSE(Start(Answer(false), CountingDepart()).get());
    EXPECT_EQ(steps, (std::vector<std::string>{"Idle>Confirming", "Confirming>Idle"}));

    TaskCompletionSource<bool> question("departure question");
    auto open = Start([&]() -> asio::awaitable<bool> { co_return co_await question.GetTask().WaitAsync(); },
                      CountingDepart());
    // Drops the "Idle>Confirming" of the open run, so an empty list afterwards can only mean that
    // the refused run announced nothing.
    steps.clear();
    EXPECT_FALSE(Start(Answer(true), CountingDepart()).get());
    EXPECT_TRUE(steps.empty());
    // Ends the open run while the question and the step list, which its coroutine and the handler
    // hold by reference, still exist.
    question.TrySetResult(false);
    Settle();
    EXPECT_FALSE(open.get());
}

TEST_F(HubDepartureGuardTest, AFailingDepartureReachesTheCallerAndTheGuardIsReusable) {
    auto failing = Start(Answer(true), []() -> asio::awaitable<void> {
        throw IOException("the hub could not be removed");
        // Never reached, but it makes the lambda a coroutine: the exception is then thrown when
        // the departure is awaited, not when the callback is called.
        co_return;
    });
    EXPECT_THROW(failing.get(), IOException);
    EXPECT_EQ(m_guard.State(), HubDepartureState::Idle);

    auto failingQuestion = Start([]() -> asio::awaitable<bool> {
        throw InvalidOperationException("no dialog");
        co_return true;
    }, CountingDepart());
    EXPECT_THROW(failingQuestion.get(), InvalidOperationException);
    EXPECT_EQ(m_guard.State(), HubDepartureState::Idle);

    EXPECT_TRUE(Start(Answer(true), CountingDepart()).get());
    // One departure in total: the run whose question threw never reached its counting callback.
    EXPECT_EQ(m_departures, 1);
}

TEST_F(HubDepartureGuardTest, TheGuardCanGoWhileItsQuestionIsOpen) {
    // The owner of the guard is destroyed while the question is shown; the answer then arrives.
    TaskCompletionSource<bool> question("departure question");
    auto guard = std::make_unique<HubDepartureGuard>();
    auto running = asio::co_spawn(m_io,
                                  guard->RunAsync([&]() -> asio::awaitable<bool> {
                                      co_return co_await question.GetTask().WaitAsync();
                                  },
                                                  CountingDepart()),
                                  asio::use_future);
    Settle();
    EXPECT_EQ(guard->State(), HubDepartureState::Confirming);
    // The run stays suspended in the question, so when it resumes it has to finish without using
    // the destroyed guard.
    guard.reset();

    question.TrySetResult(false);
    Settle();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(running.get());
    EXPECT_EQ(m_departures, 0);
}

}  // namespace
}  // namespace brevantix::hub_departure_guard_test

/*
 * Checks how a Quick Transfer invite travels from text to a running join. The launcher part turns
 * links and bare codes into a code, picks an invite from the start-up arguments and builds the
 * command for a new instance. The handler part takes such text on its own executor, runs one
 * invite at a time, and holds one start-up invite until the interface is ready. Handler calls that
 * change state go through that executor, which has a single thread, so the order of calls and of
 * the end of a run is defined.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/shell/quick_transfer_invite_handler.hpp"
#include "app/services/shell/quick_transfer_invite_launcher.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing::quick_transfer_invite_test {
namespace {

namespace asio = boost::asio;
using Launcher = QuickTransferInviteLauncher;

TEST(QuickTransferInviteLauncherTest, ParsesTheThreeForms) {
    // Text is the raw input; an empty Code means that the text must be refused.
    struct Case {
        std::string Text;
        std::optional<std::string> Code;
    };
    // Outer blanks go, even the UTF-8 no-break space (C2 A0), and so do extra slashes around the
    // code. A query or fragment is cut off: ABC?x=1#f leaves ABC. What remains must be 1 to 12
    // ASCII letters and digits, so abcDEF123456 passes with its case kept, while the same text
    // with a 7 added has 13 characters and fails. Percent escapes are not decoded, so AB%20C fails
    // on its percent sign.
    const std::vector<Case> cases = {
        {"  BREVANTIX::::ABC123  ", "ABC123"},
        {"brevantix::::  ABC123 ", "ABC123"},
        {"brevantix::::", std::nullopt},
        {"brevantix://join/ABC123", "ABC123"},
        {"BREVANTIX://JOIN/ABC123/", "ABC123"},
        {"brevantix://join//ABC123//", "ABC123"},
        {"brevantix://join/ABC?x=1#f", "ABC"},
        {"brevantix://join/", std::nullopt},
        {"brevantix://join", std::nullopt},
        {"brevantix://other/ABC123", std::nullopt},
        {"https://join/ABC123", std::nullopt},
        {"ABC123", "ABC123"},
        {"  ABC123\n", "ABC123"},
        {"/x", std::nullopt},
        {"ABC:123", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        // Only what the service's codes can be: at most 12 ASCII letters and digits.
        {"abcDEF123456", "abcDEF123456"},
        {"brevantix::::abcDEF1234567", std::nullopt},
        {"brevantix://join/" + std::string(256 * 1024, 'A'), std::nullopt},
        {"brevantix://join/AB%20C", std::nullopt},
        {"brevantix::::AB C", std::nullopt},
        {"AB-123", std::nullopt},
        {"brevantix://join/AB\"; rm", std::nullopt},
        {"ABC\xC3\x84", std::nullopt},
        {"brevantix::::ABC123\xC2\xA0", "ABC123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Launcher::TryParseCode(c.Text), c.Code) << "'" << c.Text << "'";
    }
}

TEST(QuickTransferInviteLauncherTest, StartupInviteTakesTheFirstValidLink) {
    // The link is returned as it was typed, with the capital B, and the later B2 link is ignored.
    EXPECT_EQ(Launcher::StartupInvite({"--autostart", "brevantix://x", "https://join/A1", "Brevantix://join/A1",
                                       "brevantix://join/B2"}),
              "Brevantix://join/A1")
        << "12 characters is too short; another scheme is skipped";
    // Neither argument counts: the first link has no code, and a bare code is not taken from the
    // command line, although TryParseCode accepts it.
    EXPECT_EQ(Launcher::StartupInvite({"brevantix://join/", "ABC123"}), std::nullopt);
}

TEST(QuickTransferInviteLauncherTest, NewInstanceGetsTheJoinLinkAsSeparateArguments) {
    for (const std::string link : {"ABC123", "brevantix::::ABC123", "brevantix://join/ABC123/"}) {
        // Each form is first reduced to its code and then rebuilt as one canonical join link. The
        // last field of the expected value is the folder of the program.
        const auto info = Launcher::BuildStartInfo("/opt/brevantix/bin/brevantix", link);
        EXPECT_EQ(info, (ProcessStartInfo{"/opt/brevantix/bin/brevantix",
                                          {"--new-instance", "brevantix://join/ABC123"},
                                          "/opt/brevantix/bin"}))
            << link;
    }
    // Caught by hand because the message and the parameter name are checked too, not just the
    // exception type.
    try {
        Launcher::BuildStartInfo("/opt/brevantix/bin/brevantix", "brevantix://other/x");
        ADD_FAILURE() << "an invalid link was accepted";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid Quick Transfer invite.");
        EXPECT_EQ(e.ParamName(), "input");
    }
}

// Drives a handler whose run waits until the test releases it. The handler's executor is a one-thread pool that
// also runs every call of the test, as the UI thread would.
class InviteHandlerTest : public ::testing::Test {
protected:
    InviteHandlerTest()
        : m_handler(m_pool.GetExecutor(), [this] { return m_canStart; },
                    [this](std::string code) -> asio::awaitable<void> {
                        // The code is noted before the wait, so m_codes also shows a run that is
                        // still held.
                        m_codes.push_back(code);
                        // Once the test completes m_release it stays completed, so a later run in
                        // the same test would pass straight through.
                        co_await m_release.GetTask().WaitAsync();
                    },
                    [this](std::exception_ptr) { ++m_errors; }) {}

    // Runs `call` on the handler's thread and returns its result.
    template <class F>
    auto OnUi(F call) {
        // The task lives on this stack frame and is posted by reference, which works because get()
        // blocks until the call has run. Calling OnUi from the pool thread itself would deadlock,
        // as that one thread would wait for its own next job.
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto future = task.get_future();
        asio::post(m_pool.GetExecutor(), [&task] { task(); });
        return future.get();
    }
    // Waits until the handler is back to Idle: the end of the run resumes on the handler's thread, so each hop
    // there lets it go on.
    bool WaitForIdle() {
        // The limit turns a run that never ends into a failed test instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (OnUi([this] { return m_handler.State(); }) == QuickTransferInviteState::Idle) return true;
        }
        return false;
    }

    // The handler is declared last: its callbacks use the members above it, so they must be built
    // before it and destroyed after it.
    WorkerPool m_pool{1};
    bool m_canStart = true;
    std::vector<std::string> m_codes;
    int m_errors = 0;
    TaskCompletionSource<void> m_release;
    QuickTransferInviteHandler m_handler;
};

TEST_F(InviteHandlerTest, OneInvitationAtATime) {
    // A link that cannot be parsed leaves the handler idle, which is why the next call is still
    // accepted.
    EXPECT_EQ(OnUi([&] { return m_handler.TryHandle("brevantix://other/A1"); }), QuickTransferInviteResult::Invalid);
    EXPECT_EQ(OnUi([&] { return m_handler.TryHandle("brevantix://join/A1"); }), QuickTransferInviteResult::Accepted);
    EXPECT_EQ(m_handler.State(), QuickTransferInviteState::Handling);
    // B2 is a valid code, but a busy handler drops it instead of queuing it; the list of codes
    // below holds just A1.
    EXPECT_EQ(OnUi([&] { return m_handler.TryHandle("B2"); }), QuickTransferInviteResult::Busy);
    m_release.TrySetResult();
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(OnUi([&] { return m_codes; }), std::vector<std::string>{"A1"});

    // Idle is not enough to accept an invite: when the start check says no, the answer is Busy as
    // well.
    m_canStart = false;
    EXPECT_EQ(OnUi([&] { return m_handler.TryHandle("B2"); }), QuickTransferInviteResult::Busy);
}

TEST_F(InviteHandlerTest, StartupInvitationWaitsUntilTheInterfaceCanTakeIt) {
    m_canStart = false;
    OnUi([&] {
        m_handler.QueueStartup("brevantix://join/S1");
        m_handler.QueueStartup("brevantix://join/S2");  // dropped: one is pending
        return 0;
    });
    EXPECT_EQ(m_handler.State(), QuickTransferInviteState::StartupPending);
    // Set to true so that the Busy below can come only from the pending start-up invite and not
    // from the start check.
    m_canStart = true;
    EXPECT_EQ(OnUi([&] { return m_handler.TryHandle("T1"); }), QuickTransferInviteResult::Busy)
        << "busy while a start-up invitation is pending";
    m_canStart = false;
    OnUi([&] {
        // While the start check says no, consuming must keep the invite pending, so that a later
        // call can still deliver it.
        m_handler.ConsumeStartup();
        return 0;
    });
    EXPECT_EQ(m_handler.State(), QuickTransferInviteState::StartupPending);
    m_canStart = true;
    OnUi([&] {
        m_handler.ConsumeStartup();
        return 0;
    });
    m_release.TrySetResult();
    ASSERT_TRUE(WaitForIdle());
    // S1 alone ran: S2 was dropped while S1 was pending, and T1 was refused.
    EXPECT_EQ(OnUi([&] { return m_codes; }), std::vector<std::string>{"S1"});
}

TEST(QuickTransferInviteHandlerTest, FailingRunLogsOnceReportsOnceAndReturnsToIdle) {
    testkit::LogCapture log;
    WorkerPool pool(1);
    // A promise can be fulfilled once; a second report would make set_value throw, apart from the
    // count checked at the end.
    std::promise<void> reported;
    int errors = 0;
    int runs = 0;
    QuickTransferInviteHandler handler(
        pool.GetExecutor(), [] { return true; },
        [&](std::string) -> asio::awaitable<void> {
            // Thrown inside a coroutine, so the exception surfaces where the handler awaits the
            // run, not where it calls the function. The second run ends normally.
            if (++runs == 1) throw std::runtime_error("room is gone");
            co_return;
        },
        [&](std::exception_ptr) {
            ++errors;
            reported.set_value();
        });
    // Runs the call on the pool's thread and blocks for its result, so it must not be used from
    // that thread.
    auto onPool = [&](auto call) {
        return asio::co_spawn(pool.GetExecutor(), [&]() -> asio::awaitable<decltype(call())> { co_return call(); },
                              asio::use_future)
            .get();
    };
    EXPECT_EQ(onPool([&] { return handler.TryHandle("A1"); }), QuickTransferInviteResult::Accepted);
    reported.get_future().wait();
    ASSERT_TRUE(log.WaitForLine("[Invite] Could not handle", std::chrono::seconds(30)));
    // Finish fires after onError on the same thread: one more hop on it sees Idle.
    EXPECT_EQ(onPool([&] { return handler.State(); }), QuickTransferInviteState::Idle);
    EXPECT_EQ(onPool([&] { return handler.TryHandle("A2"); }), QuickTransferInviteResult::Accepted);
    // The second run ends on the pool; the handler must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (onPool([&] { return handler.State(); }) != QuickTransferInviteState::Idle &&
           std::chrono::steady_clock::now() < deadline) {
    }
    // Checked after the second run, so this also shows that a normal end reports nothing.
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(log.LinesStartingWith("[Invite] Could not handle the accepted Quick Transfer invite.").size(), 1u);
}

}  // namespace
}  // namespace brevantix::testing::quick_transfer_invite_test

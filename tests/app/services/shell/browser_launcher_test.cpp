/*
 * Runs the link opener to its end on a one-thread pool and checks which of two outcomes a link
 * gets: a start of xdg-open with the link as its one argument, or a title and text handed to the
 * message callback. The runtime's window profile, the form of the link and an optional opener
 * function decide between them. A fake xdg-open records the starts, so the tests open no real
 * browser.
 */
#include "app/services/shell/browser_launcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/utils/app_runtime.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::testing::browser_launcher_test {
namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;

class BrowserLauncherTest : public ::testing::Test {
protected:
    // An empty result means that no message was shown. The callback and the coroutine use locals
    // and arguments by reference, so the call has to finish before this returns. With the default
    // empty opener the launcher falls back to xdg-open.
    Messages Open(const std::string& url, const AppRuntime& runtime, BrowserLauncher::Opener opener = {}) {
        Messages shown;
        testkit::RunAwaitable(m_pool.GetExecutor(),
                              BrowserLauncher::OpenAsync(
                                  url, [&](const std::string& title, const std::string& text) {
                                      shown.emplace_back(title, text);
                                  },
                                  &runtime, std::move(opener)));
        return shown;
    }

    WorkerPool m_pool{1};
    AppRuntime m_desktop{WindowPresentationProfile::Desktop, "/my-stuff", "/tmp"};
    AppRuntime m_container{WindowPresentationProfile::Container, "/my-stuff", "/tmp"};
};

TEST_F(BrowserLauncherTest, DesktopHandsOnlyWebAndMailLinksToXdgOpen) {
    testkit::FakeCommand xdgOpen("xdg-open");
    for (const std::string url : {"https://example.test/a?b=c", "HTTP://example.test", "mailto:a@example.test"}) {
        EXPECT_EQ(Open(url, m_desktop), Messages{}) << url;
        EXPECT_EQ(xdgOpen.WaitForCall(), std::vector<std::string>{url});
    }
    testkit::LogCapture log;
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "https://a.test/x y", "--help",
                                  "https:///path", "not a link"}) {
        EXPECT_EQ(Open(url, m_desktop),
                  (Messages{{"Could not open browser", "Open this link in your browser:\n" + url}}))
            << url;
    }
    EXPECT_EQ(log.LinesStartingWith("Could not open a link in the browser.").size(), 6u);
    // The loop above already took the three accepted calls, so a call found here could only come
    // from a refused link. A passing run waits out the full 200 ms.
    EXPECT_EQ(xdgOpen.WaitForCall(std::chrono::milliseconds(200)), std::nullopt) << "nothing else was started";
}

TEST_F(BrowserLauncherTest, ContainerShowsTheLinkAndStartsNothing) {
    testkit::FakeCommand xdgOpen("xdg-open");
    EXPECT_EQ(Open("https://example.test", m_container),
              (Messages{{"Cannot open browser",
                         "This link cannot be opened inside a container. Open it in your browser:\n"
                         "https://example.test"}}));
    EXPECT_EQ(xdgOpen.WaitForCall(std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(BrowserLauncherTest, OpenerDecidesAndMissingXdgOpenFallsBackToTheMessage) {
    std::vector<std::string> opened;
    // A result of false means that the link was not opened, which leads to the same message as a
    // refused link.
    auto refusing = [&](const std::string& uri) -> boost::asio::awaitable<bool> {
        opened.push_back(uri);
        co_return false;
    };
    EXPECT_EQ(Open("https://example.test", m_desktop, refusing),
              (Messages{{"Could not open browser", "Open this link in your browser:\nhttps://example.test"}}));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.test"});

    // Replaces PATH until the end of the test, so a desktop launch without an opener finds no
    // xdg-open to start.
    testkit::ScopedEnvironment path("PATH", testkit::FakeCommand::PathWithout("xdg-open"));
    testkit::LogCapture log;
    EXPECT_EQ(Open("https://example.test", m_desktop).size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("Could not open a link in the browser.").size(), 1u);
}

}  // namespace
}  // namespace brevantix::testing::browser_launcher_test

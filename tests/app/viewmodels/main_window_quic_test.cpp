#include <gtest/gtest.h>

#include "app/viewmodels/dialogs_port.hpp"
#include "app/viewmodels/main_window_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

// Records the message boxes and answers Ok.
class RecordingDialogs final : public IDialogs {
public:
    std::vector<std::string> Boxes;

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text,
                                                          MessageBoxButtons buttons, MessageBoxIcon) override {
        Boxes.push_back(title + "|" + text + "|" + (buttons == MessageBoxButtons::Ok ? "Ok" : "other"));
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string, std::string, MessageBoxIcon) override { co_return false; }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
};

// The program's temporary home (registered by the view model tests) keeps the model off the user's folders.
class QuicSupportCheckTest : public testkit::UiTest {};

TEST_F(QuicSupportCheckTest, AMissingQuicStackIsToldAndClosesTheWindow) {
    struct Case {
        const char* name;
        std::optional<std::string> failure;
        std::vector<std::string> boxes;
        int closes;
    };
    const Case cases[] = {
        {"working", std::nullopt, {}, 0},
        {"missing",
         "the QUIC crypto context could not be configured",
         {"Unsupported Feature|QUIC is not supported on this system.\nThe application will now close.|Ok"},
         1},
    };
    for (const auto& c : cases) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        MainWindowViewModel model(std::move(options));
        RecordingDialogs dialogs;
        int closes = 0;
        const auto failure = c.failure;
        Task<void> check = SpawnTask(
            Executor(), model.CheckQuicSupportAsync(dialogs, [&closes] { ++closes; }, [failure] { return failure; }),
            "QUIC check");
        ASSERT_TRUE(testkit::PumpUntil([&] { return check.IsCompleted(); })) << c.name;
        EXPECT_EQ(dialogs.Boxes, c.boxes) << c.name;
        EXPECT_EQ(closes, c.closes) << c.name;
    }
}

}  // namespace
}  // namespace brevantix

#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix::testkit {

// Custom message boxes answered by a task the test completes (or at once with `Answer`), recorded;
// `Fail` throws. Yes/no questions are recorded by title and answered from `ConfirmAnswers` in order (yes once
// they run out).
class PromptDialogs final : public IDialogs {
public:
    std::vector<CustomMessageBox> Shown;
    std::optional<std::string> Answer;
    bool Fail = false;
    std::optional<TaskCompletionSource<std::optional<std::string>>> Held;
    std::vector<std::string> Confirmed;
    std::vector<bool> ConfirmAnswers;

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string, MessageBoxIcon) override {
        Confirmed.push_back(title);
        if (ConfirmAnswers.empty()) {
            co_return true;
        }
        const bool answer = ConfirmAnswers.front();
        ConfirmAnswers.erase(ConfirmAnswers.begin());
        co_return answer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox box) override {
        Shown.push_back(box);
        if (Fail) {
            throw std::runtime_error("no window");
        }
        if (Held) {
            co_return co_await Held->GetTask().WaitAsync();
        }
        co_return Answer;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
};

}  // namespace brevantix::testkit

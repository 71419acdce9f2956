/*
 * Lets editor code that asks the user run without a window. Confirmations, messages and path
 * pickers append their texts, joined by "|", to public lists and return a preset reply. The
 * remaining dialogs finish at once without a choice and record nothing. An asio awaitable starts
 * only when it is awaited, so a call is recorded, and its reply read, at that point and not when
 * the method is called.
 */
#pragma once
// Scripted dialogs for the project editor's tests: confirmations answered as set, pickers returning the set
// paths, every question and message recorded.
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/shell/dialogs_port.hpp"

namespace brevantix::hub_editor_test {

class EditorDialogs final : public IDialogs {
public:
    std::vector<std::string> Confirms;  // "title|text"
    std::vector<std::string> Messages;  // "title|text"
    std::vector<std::string> Picks;     // "title|start|folders"
    // Stays in force for each confirmation until the test changes it; nothing resets it.
    bool Answer = true;
    std::vector<std::string> Picked;

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        Messages.push_back(title + "|" + text);
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon) override {
        Confirms.push_back(title + "|" + text);
        co_return Answer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    // Always behaves like a cancelled picker; Picked serves PickPathsAsync only.
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
    boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title, std::string start,
                                                                    bool folders) override {
        // A folder pick titled "Add" from "/srv" is recorded as "Add|/srv|folders".
        Picks.push_back(title + "|" + start + "|" + (folders ? "folders" : "files"));
        co_return Picked;
    }
};

}  // namespace brevantix::hub_editor_test

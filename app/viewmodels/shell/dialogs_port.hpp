#pragma once
// The seam through which view models open the application's modal dialogs (Dialogs in app/desktop); tests pass a
// scripted implementation. Every operation is called and resumes on the UI thread.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

class QObject;

namespace brevantix {

enum class MessageBoxButtons : std::int32_t { Ok, YesNo, OkCancel, OkAbort, YesNoCancel, YesNoAbort };
enum class MessageBoxResult : std::int32_t { Ok, Yes, No, Abort, Cancel, None };
enum class MessageBoxIcon : std::int32_t { None, Question, Warning, Error, Information };

// A message box with buttons given by their labels.
struct CustomMessageBox {
    std::string Title;
    std::string Text;
    MessageBoxIcon Icon = MessageBoxIcon::None;
    std::vector<std::string> Buttons;
    // The button Enter presses and the one Escape presses; none: the key does nothing of its own (Escape still
    // closes the box, which gives none).
    std::optional<std::string> DefaultButton = std::nullopt;
    std::optional<std::string> CancelButton = std::nullopt;

    bool operator==(const CustomMessageBox&) const = default;
};

class IDialogs {
public:
    virtual ~IDialogs() = default;

    // The pressed button; None when the box was closed another way.
    virtual boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text,
                                                                  MessageBoxButtons buttons, MessageBoxIcon icon) = 0;
    // True only when Yes was pressed.
    virtual boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon) = 0;
    // The label of the pressed button, or none.
    virtual boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox definition) = 0;
    // kind: 1 amber, 2 green, anything else red.
    virtual boost::asio::awaitable<void> ShowMarkdownAsync(std::string windowTitle, std::string heading,
                                                           std::string markdown, int kind) = 0;
    // The connection details window over a live view model of `source`, refreshed until the window closes.
    virtual boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource source) = 0;
    // The toolkit's folder picker titled `title`, opened where `rememberedFolder` resolves to (nowhere in
    // particular when it is blank or cannot be reached in time); the local path of the chosen folder, or none when
    // the picker was cancelled or the folder has no local path.
    virtual boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title,
                                                                              std::string rememberedFolder) = 0;
    // The speed-limits window with `viewModel` as its data context, modal over the main window; completes when the
    // window closes.
    virtual boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject* viewModel) = 0;

    // Incoming offers. Whether the main window exists and is shown (an offer that needs the dialog is refused
    // otherwise); none known: false.
    virtual bool IsMainWindowVisible() const { return false; }
    // The incoming-transfer dialog over `viewModel` (a FileOfferDialogViewModel), modal over the main window; it
    // closes once the model has its answer and refuses (TryReject) when closed first. Completes when it closes.
    // Without a window implementation the model is refused at once.
    virtual boost::asio::awaitable<void> ShowFileOfferDialogAsync(QObject* viewModel);
    // The receive-policy notice window, modal over the main window; completes when closed. None known: nothing.
    virtual boost::asio::awaitable<void> ShowReceivePolicyNoticeAsync(ReceivePolicyNotice notice);

    // The toolkit's file picker (`folders` false, several files) or folder picker (`folders` true) titled `title`,
    // opened where `rememberedFolder` resolves to; the local paths of the chosen items in order (items without a
    // local path left out), empty when cancelled. None known: empty.
    virtual boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title,
                                                                            std::string rememberedFolder, bool folders);
    // The folder picker of PickFolderAsync over `owner` (a window, e.g. a modal dialog that the picker must not be
    // blocked by); it gives none when that window goes away first. None known: PickFolderAsync.
    virtual boost::asio::awaitable<std::optional<std::string>> PickFolderOverAsync(std::string title,
                                                                                  std::string rememberedFolder,
                                                                                  QObject* owner);
};

}  // namespace brevantix

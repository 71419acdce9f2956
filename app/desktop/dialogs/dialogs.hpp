#pragma once
// The application's modal dialogs: message boxes, confirmations, custom boxes and the Markdown window. Each finds
// its owner itself: modal over the main window when there is one, free-standing otherwise. Every operation runs on
// the UI thread (it creates windows directly); a failure while building a window reaches the caller through the
// returned awaitable.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/shell/dialogs_port.hpp"

class QObject;
class QWindow;

namespace brevantix {

class Dialogs {
public:
    // The main window, or null when the application has none (yet).
    static QWindow* Owner();

    // A standard box centred on the screen, modal over `owner` (default: Owner()) or independent without one;
    // completes when it closes. Closing it with the window's button gives None.
    static boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text,
                                                                 MessageBoxButtons buttons, MessageBoxIcon icon,
                                                                 std::optional<QWindow*> owner = std::nullopt);
    static boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon);
    static boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox definition);
    // With an owner: modal, completes when closed. Without one: shown on its own, completes at once.
    static boost::asio::awaitable<void> ShowMarkdownAsync(std::string windowTitle, std::string heading,
                                                          std::string markdown, int kind);
    // The connection details window with a new ConnectionDiagnosticsViewModel over `source`, disposed when the
    // window closes. Modal over the owner (completes on close), otherwise shown on its own (completes at once).
    static boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource source);

    // The folder picker titled `title`, opened at the start location of `rememberedFolder` (FileUtils), over
    // `owner` (default: Owner()) when there is one; the chosen folder's local path, or none when cancelled, not
    // local, or when `owner` went away first.
    static boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title,
                                                                             std::string rememberedFolder,
                                                                             QWindow* owner = nullptr);
    // The file picker (several files) or the picker of several folders (FolderPicker::PickFoldersAsync) titled
    // `title`, opened like PickFolderAsync; the local paths of the chosen items, empty when cancelled.
    static boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title,
                                                                           std::string rememberedFolder, bool folders);
    // Where the folder picker of PickPathsAsync asks the desktop portal: none, the session bus; an empty text, nowhere
    // (the toolkit's dialog at once); else the bus at that address.
    static void SetPortalBus(std::optional<std::string> address);
    // The speed-limits window over `viewModel`, modal over the owner (completes on close), else on its own.
    static boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject* viewModel);
    // Whether the main window exists and is shown.
    static bool IsMainWindowVisible();
    // The incoming-transfer dialog over `viewModel` (a FileOfferDialogViewModel), modal over the owner; completes
    // when it closes. Without an owner the offer is refused at once.
    static boost::asio::awaitable<void> ShowFileOfferDialogAsync(QObject* viewModel);

    // The labels of a button set, in the order shown.
    static std::vector<std::string> ButtonLabels(MessageBoxButtons buttons);
    // The result of a pressed label; None for anything else.
    static MessageBoxResult ResultFor(const std::string& label);

    // IDialogs over these operations.
    static IDialogs& Instance();
};

}  // namespace brevantix

#pragma once
// The application's picker window (PathPickerWindow) of one folder or several files, as one awaitable call of the
// dialogs, and the choice of several folders at once: the desktop portal's file chooser when one answers on the
// session bus, else the toolkit's non-native file dialog in directory mode with multi-selection.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"

class QQuickWindow;
class QWindow;

namespace brevantix {

// One open picker: completes with the chosen URLs (one folder, or the chosen files), empty when it was cancelled
// or its owner window was destroyed. It opens at `startFolder`, or in the home folder without one.
// UI thread only.
class FolderPicker final : public QObject {
    Q_OBJECT

public:
    enum class Mode { Folder, Files };

    // Builds the picker window; throws InvalidOperationException when it cannot.
    FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner,
                 Mode mode = Mode::Folder);
    ~FolderPicker() override;

    boost::asio::awaitable<std::vector<QUrl>> ShowAsync();

    // Several folders: asks the portal's FileChooser.OpenFile (directory, multiple) on `portalBus` (none: the
    // session bus; an empty text: no portal), and when no portal answers shows the non-native file dialog over
    // `owner` (in a program without widgets: this picker, one folder). The local paths of the chosen folders in
    // order; empty when cancelled.
    static boost::asio::awaitable<std::vector<std::string>> PickFoldersAsync(
        QString title, std::optional<std::string> startFolder, QWindow* owner,
        std::optional<QString> portalBus = std::nullopt);
    // The object name of the non-native dialog.
    static constexpr const char* FallbackDialogName = "folderPickerDialog";

private:
    void OnClosed();
    void OnOwnerGone();

    QPointer<QQuickWindow> m_window;
    QPointer<QWindow> m_owner;
    TaskCompletionSource<std::vector<QUrl>> m_done{"folder picker"};
};

}  // namespace brevantix

#pragma once
// The application's picker window (PathPickerWindow) of one folder or several files, as one awaitable call of the
// dialogs.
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

private:
    void OnClosed();
    void OnOwnerGone();

    QPointer<QQuickWindow> m_window;
    QPointer<QWindow> m_owner;
    TaskCompletionSource<std::vector<QUrl>> m_done{"folder picker"};
};

}  // namespace brevantix

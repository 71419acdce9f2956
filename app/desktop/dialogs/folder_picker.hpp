#pragma once
// The toolkit's folder picker (QtQuick.Dialogs FolderDialog), or its file picker for several files (FileDialog), as
// one awaitable call of the dialogs.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/task.hpp"

class QWindow;

namespace brevantix {

// One open picker: completes with the chosen URLs (one folder, or the chosen files), empty when it was cancelled
// or its owner window was destroyed.
// UI thread only.
class FolderPicker final : public QObject {
    Q_OBJECT

public:
    enum class Mode { Folder, Files };

    // Builds the picker with the attached QML engine; throws InvalidOperationException when it cannot.
    FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner,
                 Mode mode = Mode::Folder);
    ~FolderPicker() override;

    boost::asio::awaitable<std::vector<QUrl>> ShowAsync();

private slots:
    void OnAccepted();
    void OnRejected();

private:
    QPointer<QObject> m_dialog;
    Mode m_mode;
    TaskCompletionSource<std::vector<QUrl>> m_done{"folder picker"};
};

}  // namespace brevantix

#pragma once
// The toolkit's folder picker (QtQuick.Dialogs FolderDialog) as one awaitable call of the dialogs.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "engine/core/async/task.hpp"

class QWindow;

namespace brevantix {

// One open picker: completes with the chosen folder's URL, or none when it was cancelled. UI thread only.
class FolderPicker final : public QObject {
    Q_OBJECT

public:
    // Builds the picker with the attached QML engine; throws InvalidOperationException when it cannot.
    FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner);
    ~FolderPicker() override;

    boost::asio::awaitable<std::optional<QUrl>> ShowAsync();

private slots:
    void OnAccepted();
    void OnRejected();

private:
    QPointer<QObject> m_dialog;
    TaskCompletionSource<std::optional<QUrl>> m_done{"folder picker"};
};

}  // namespace brevantix

#include "app/desktop/dialogs/folder_picker.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QWindow>

#include "app/desktop/dialogs/window_host.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

FolderPicker::FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner,
                           Mode mode)
    : m_mode(mode) {
    QQmlEngine* engine = WindowHost::Engine();
    if (engine == nullptr) {
        throw InvalidOperationException("No QML engine is attached to open a folder picker.");
    }
    QQmlComponent component(engine);
    component.setData(mode == Mode::Files ? "import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.OpenFiles }\n"
                                          : "import QtQuick.Dialogs\nFolderDialog {}\n",
                      QUrl());
    QVariantMap properties{{QStringLiteral("title"), title}};
    if (startFolder && !startFolder->empty()) {
        properties.insert(QStringLiteral("currentFolder"), QUrl::fromLocalFile(QString::fromStdString(*startFolder)));
    }
    if (owner != nullptr) {
        properties.insert(QStringLiteral("parentWindow"), QVariant::fromValue(owner));
        // A picker whose window went away ends without a choice (and closes with this object).
        connect(owner, &QObject::destroyed, this, &FolderPicker::OnRejected);
    }
    QObject* dialog = component.createWithInitialProperties(properties);
    if (dialog == nullptr) {
        throw InvalidOperationException("Could not create the folder picker: " + component.errorString().toStdString());
    }
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(this);
    m_dialog = dialog;
    connect(dialog, SIGNAL(accepted()), this, SLOT(OnAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(OnRejected()));
}

FolderPicker::~FolderPicker() = default;

boost::asio::awaitable<std::vector<QUrl>> FolderPicker::ShowAsync() {
    const Task<std::vector<QUrl>> done = m_done.GetTask();
    QMetaObject::invokeMethod(m_dialog, "open");
    co_return co_await done.WaitAsync();
}

void FolderPicker::OnAccepted() {
    std::vector<QUrl> chosen;
    if (m_dialog && m_mode == Mode::Files) {
        for (const QUrl& url : m_dialog->property("selectedFiles").value<QList<QUrl>>()) {
            chosen.push_back(url);
        }
    } else if (m_dialog) {
        chosen.push_back(m_dialog->property("selectedFolder").toUrl());
    }
    m_done.TrySetResult(std::move(chosen));
}

void FolderPicker::OnRejected() {
    m_done.TrySetResult(std::vector<QUrl>{});
}

}  // namespace brevantix

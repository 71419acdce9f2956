#include "app/desktop/dialogs/folder_picker.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QWindow>

#include "app/desktop/dialogs/window_host.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

FolderPicker::FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner) {
    QQmlEngine* engine = WindowHost::Engine();
    if (engine == nullptr) {
        throw InvalidOperationException("No QML engine is attached to open a folder picker.");
    }
    QQmlComponent component(engine);
    component.setData("import QtQuick.Dialogs\nFolderDialog {}\n", QUrl());
    QVariantMap properties{{QStringLiteral("title"), title}};
    if (startFolder && !startFolder->empty()) {
        properties.insert(QStringLiteral("currentFolder"), QUrl::fromLocalFile(QString::fromStdString(*startFolder)));
    }
    if (owner != nullptr) {
        properties.insert(QStringLiteral("parentWindow"), QVariant::fromValue(owner));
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

boost::asio::awaitable<std::optional<QUrl>> FolderPicker::ShowAsync() {
    const Task<std::optional<QUrl>> done = m_done.GetTask();
    QMetaObject::invokeMethod(m_dialog, "open");
    co_return co_await done.WaitAsync();
}

void FolderPicker::OnAccepted() {
    m_done.TrySetResult(m_dialog ? std::optional<QUrl>(m_dialog->property("selectedFolder").toUrl()) : std::nullopt);
}

void FolderPicker::OnRejected() {
    m_done.TrySetResult(std::nullopt);
}

}  // namespace brevantix

#include "app/desktop/dialogs/folder_picker.hpp"

#include <QDir>
#include <QQuickWindow>

#include "app/desktop/dialogs/window_host.hpp"

namespace brevantix {

FolderPicker::FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner,
                           Mode mode)
    : m_owner(owner) {
    // The start location comes as a file URI (FileUtils); a plain path is taken too.
    const QString given = startFolder ? QString::fromStdString(*startFolder) : QString();
    const QUrl start = given.startsWith(QStringLiteral("file:")) ? QUrl(given)
                       : given.isEmpty()                         ? QUrl::fromLocalFile(QDir::homePath())
                                                                 : QUrl::fromLocalFile(given);
    m_window = WindowHost::CreateWindow(QStringLiteral("PathPickerWindow"),
                                        {{QStringLiteral("title"), title},
                                         {QStringLiteral("pickFiles"), mode == Mode::Files},
                                         {QStringLiteral("startFolder"), start},
                                         {QStringLiteral("homeFolder"), QUrl::fromLocalFile(QDir::homePath())}});
    if (owner != nullptr) {
        // A picker whose window went away ends without a choice.
        connect(owner, &QObject::destroyed, this, &FolderPicker::OnOwnerGone);
    }
    connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) {
            OnClosed();
        }
    });
}

FolderPicker::~FolderPicker() {
    delete m_window.data();
}

boost::asio::awaitable<std::vector<QUrl>> FolderPicker::ShowAsync() {
    const Task<std::vector<QUrl>> done = m_done.GetTask();
    if (m_owner) {
        m_window->setTransientParent(m_owner);
        m_window->setModality(Qt::WindowModal);
    }
    WindowHost::Centre(m_window, m_owner);
    m_window->show();
    m_window->requestActivate();
    co_return co_await done.WaitAsync();
}

void FolderPicker::OnClosed() {
    std::vector<QUrl> chosen;
    if (m_window) {
        for (const QVariant& url : m_window->property("result").toList()) {
            chosen.emplace_back(url.toString());
        }
    }
    m_done.TrySetResult(std::move(chosen));
}

void FolderPicker::OnOwnerGone() {
    m_done.TrySetResult(std::vector<QUrl>{});
    if (m_window) {
        m_window->setTransientParent(nullptr);
        m_window->close();
    }
}

}  // namespace brevantix

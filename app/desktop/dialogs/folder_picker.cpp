/*
 * Lets the user choose folders or files by one of three routes. For several folders
 * PickFoldersAsync asks the desktop portal over D-Bus first; if no portal takes the call, it shows
 * a QFileDialog in a widgets application and the QML picker window otherwise. The QML window is
 * also used directly through a FolderPicker object. Each route turns signals into an awaitable
 * through a TaskCompletionSource: the coroutine waits on the task, and a signal handler sets the
 * chosen URLs. A cancelled choice is an empty list, and an owner window destroyed during a wait is
 * guarded against.
 */
#include "app/desktop/dialogs/folder_picker.hpp"

#include <spdlog/spdlog.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileDialog>
#include <QQuickWindow>
#include <QUuid>

#include "app/desktop/dialogs/window_host.hpp"
#include "app/viewmodels/local_paths.hpp"

namespace brevantix {

namespace {

// The well-known names of the desktop portal. Calls go to the chooser interface at the fixed path,
// while answers come from the request interface at a path made for each call.
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

std::vector<std::string> LocalPaths(const std::vector<QUrl>& urls) {
    return ExtractLocalPaths(QList<QUrl>(urls.begin(), urls.end())).Paths;
}

// The local folder a start location names (a file URI or a plain path); empty without one.
QString StartDirectory(const std::optional<std::string>& startFolder) {
    if (!startFolder || startFolder->empty()) {
        return QString();
    }
    const QString given = QString::fromStdString(*startFolder);
    return given.startsWith(QStringLiteral("file:")) ? QUrl(given).toLocalFile() : given;
}

}  // namespace

// One request to the portal's file chooser. Its answer arrives as the Response signal of a request object whose
// path follows from this connection's name and the handle token, so the signal is subscribed before the call.
class PortalFolderRequest final : public QObject {
    Q_OBJECT

public:
    explicit PortalFolderRequest(QDBusConnection bus) : m_bus(std::move(bus)) {}
    // The subscriptions name this object as receiver, so they are taken back with the same
    // arguments they were made with.
    ~PortalFolderRequest() override {
        for (const QString& path : m_subscribed) {
            m_bus.disconnect(kPortalService, path, kRequestInterface, QStringLiteral("Response"), this,
                             SLOT(OnResponse(uint, QVariantMap)));
        }
    }

    // The chosen URLs, empty when cancelled; none when no portal took the call.
    boost::asio::awaitable<std::optional<std::vector<QUrl>>> RunAsync(QString title, QString startDirectory) {
        if (!m_bus.isConnected()) {
            co_return std::nullopt;
        }
        // Id128 writes the UUID as bare hexadecimal digits; the braces and hyphens of the usual
        // form are not allowed in a D-Bus object path, where the token ends up.
        const QString token = QStringLiteral("brevantix_") + QUuid::createUuid().toString(QUuid::Id128);
        QString sender = m_bus.baseService();
        // Follows the portal's rule for request paths: the leading colon is dropped and dots
        // become underscores. A connection named ":1.42" gives "1_42", and so a path ending in
        // "/request/1_42/" plus the token.
        sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString expected = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
        Subscribe(expected);
        QVariantMap options{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("multiple"), true},
                            {QStringLiteral("directory"), true},
                            {QStringLiteral("modal"), true}};
        if (!startDirectory.isEmpty()) {
            // The portal expects the folder as a byte array in the file system's encoding with a
            // closing zero byte, not as a D-Bus string.
            QByteArray folder = QFile::encodeName(startDirectory);
            folder.append('\0');
            options.insert(QStringLiteral("current_folder"), folder);
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kChooserInterface, QStringLiteral("OpenFile"));
        call << QString() << title << options;
        TaskCompletionSource<QDBusMessage> answered("portal call");
        // The reply to OpenFile only says that the request was taken and names its object; the
        // user's choice follows later through OnResponse.
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [&answered](QDBusPendingCallWatcher* done) {
            answered.TrySetResult(done->reply());
            done->deleteLater();
        });
        const Task<QDBusMessage> reply = answered.GetTask();
        const QDBusMessage message = co_await reply.WaitAsync();
        // An error reply, such as one for a missing service, gives none, which sends
        // PickFoldersAsync to its own dialog. The argument check also guards the front() call
        // below.
        if (message.type() != QDBusMessage::ReplyMessage || message.arguments().isEmpty()) {
            spdlog::debug("[Dialogs] No desktop portal chooses folders: {}", message.errorMessage().toStdString());
            co_return std::nullopt;
        }
        const QString handle = qdbus_cast<QDBusObjectPath>(message.arguments().front()).path();
        if (!handle.isEmpty() && handle != expected) {
            Subscribe(handle);  // an older portal chooses its own request path
        }
        const Task<std::vector<QUrl>> done = m_done.GetTask();
        // The empty list of a cancelled request is still a value, so the caller can tell it from a
        // portal that took no call.
        co_return co_await done.WaitAsync();
    }

public slots:
    void OnResponse(uint response, const QVariantMap& results) {
        std::vector<QUrl> chosen;
        // With any other response code the list stays empty, and the waiting RunAsync ends as
        // cancelled.
        if (response == 0) {
            const QVariant uris = results.value(QStringLiteral("uris"));
            // The list may arrive still packed as a QDBusArgument, which has to be unpacked by
            // qdbus_cast, or already as a string list.
            const QStringList list = uris.canConvert<QDBusArgument>() ? qdbus_cast<QStringList>(uris)
                                                                      : uris.toStringList();
            for (const QString& uri : list) {
                chosen.emplace_back(uri);
            }
        }
        m_done.TrySetResult(std::move(chosen));
    }

private:
    void Subscribe(const QString& path) {
        if (m_bus.connect(kPortalService, path, kRequestInterface, QStringLiteral("Response"), this,
                          SLOT(OnResponse(uint, QVariantMap)))) {
            // Only successful subscriptions are recorded, so the destructor undoes exactly those.
            m_subscribed.push_back(path);
        }
    }

    QDBusConnection m_bus;
    QStringList m_subscribed;
    TaskCompletionSource<std::vector<QUrl>> m_done{"portal folders"};
};

namespace {

// The toolkit's own file dialog in directory mode, with multi-selection in both of its views.
boost::asio::awaitable<std::vector<std::string>> ShowFolderDialogAsync(QString title, QString startDirectory,
                                                                      QWindow* owner) {
    QPointer<QWindow> over(owner);
    // Deletion is left to the event loop, because this coroutine may resume while the dialog is
    // still delivering its finished signal.
    std::unique_ptr<QFileDialog, void (*)(QFileDialog*)> dialog(
        new QFileDialog(nullptr, title, startDirectory.isEmpty() ? QDir::homePath() : startDirectory),
        [](QFileDialog* made) { made->deleteLater(); });
    dialog->setObjectName(QString::fromLatin1(FolderPicker::FallbackDialogName));
    // The views searched for below exist only in Qt's own dialog; a native one would give no way
    // to set their selection mode.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    // Directory mode selects a single folder by default, so extended selection is switched on in
    // the list view and in the detail view.
    for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
        if (view->objectName() == QStringLiteral("listView") || view->objectName() == QStringLiteral("treeView")) {
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        }
    }
    TaskCompletionSource<std::vector<QUrl>> closed("folder dialog");
    QFileDialog* shown = dialog.get();
    QMetaObject::Connection ownerGone;
    const QMetaObject::Connection finished = QObject::connect(shown, &QDialog::finished, shown, [&closed, shown](int result) {
        std::vector<QUrl> chosen;
        if (result == QDialog::Accepted) {
            const QList<QUrl> urls = shown->selectedUrls();
            chosen.assign(urls.begin(), urls.end());
        }
        closed.TrySetResult(std::move(chosen));
    });
    if (over) {
        // The empty result is set before reject(), which emits finished and so leads to a second
        // TrySetResult on the same source.
        ownerGone = QObject::connect(over, &QObject::destroyed, shown, [&closed, shown] {
            closed.TrySetResult(std::vector<QUrl>{});
            shown->reject();
        });
        // Asking for the window id forces the native window to be created; before that
        // windowHandle() can be null and there would be nothing to attach to the owner.
        shown->winId();
        if (QWindow* handle = shown->windowHandle()) {
            handle->setTransientParent(over);
        }
        shown->setWindowModality(Qt::WindowModal);
    }
    shown->open();
    const Task<std::vector<QUrl>> done = closed.GetTask();
    const std::vector<QUrl> chosen = co_await done.WaitAsync();
    // The dialog is deleted later; nothing may reach this frame after it ends.
    QObject::disconnect(finished);
    // Without an owner this connection was never made, and disconnecting an empty connection does
    // nothing.
    QObject::disconnect(ownerGone);
    co_return LocalPaths(chosen);
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> FolderPicker::PickFoldersAsync(QString title,
                                                                               std::optional<std::string> startFolder,
                                                                               QWindow* owner,
                                                                               std::optional<QString> portalBus) {
    QPointer<QWindow> over(owner);
    const QString start = StartDirectory(startFolder);
    if (!portalBus || !portalBus->isEmpty()) {
        // Qt keeps bus connections by name, so later picks find the connection made under this one
        // again.
        const QDBusConnection bus = portalBus ? QDBusConnection::connectToBus(*portalBus, QStringLiteral("brevantix-portal"))
                                              : QDBusConnection::sessionBus();
        PortalFolderRequest request(bus);
        const std::optional<std::vector<QUrl>> answer = co_await request.RunAsync(title, start);
        // Any answer from the portal ends the pick, including an empty one; falling through would
        // show a second dialog to a user who has just cancelled.
        if (answer) {
            co_return LocalPaths(*answer);
        }
    }
    // The portal may have kept this coroutine waiting while the owner was destroyed. A call that
    // had no owner from the start goes on.
    if (owner != nullptr && !over) {
        co_return std::vector<std::string>{};
    }
    // QFileDialog is a widget and needs a QApplication; under a plain QGuiApplication the QML
    // window is used.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        co_return co_await ShowFolderDialogAsync(title, start, over.data());
    }
    FolderPicker picker(title, startFolder, over.data());
    const std::vector<QUrl> chosen = co_await picker.ShowAsync();
    co_return LocalPaths(chosen);
}

FolderPicker::FolderPicker(const QString& title, const std::optional<std::string>& startFolder, QWindow* owner,
                           Mode mode)
    : m_owner(owner) {
    // The start location comes as a file URI (FileUtils); a plain path is taken too.
    const QString given = startFolder ? QString::fromStdString(*startFolder) : QString();
    // Without a start location the picker opens in the home folder, which is also passed
    // separately as homeFolder.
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
    // Hiding the window in whatever way ends the choice, so there is no separate signal for
    // accepting and for cancelling.
    connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible) {
            OnClosed();
        }
    });
}

FolderPicker::~FolderPicker() {
    // The window may already be gone, in which case this deletes a null pointer, which does
    // nothing.
    delete m_window.data();
}

boost::asio::awaitable<std::vector<QUrl>> FolderPicker::ShowAsync() {
    const Task<std::vector<QUrl>> done = m_done.GetTask();
    // The parent and modality are set before show(), since a modality changed on a visible window
    // has no effect until it is hidden and shown again.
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
        // The window leaves its choice in its result property; a missing or empty one gives an
        // empty list, which means cancelled.
        for (const QVariant& url : m_window->property("result").toList()) {
            chosen.emplace_back(url.toString());
        }
    }
    m_done.TrySetResult(std::move(chosen));
}

void FolderPicker::OnOwnerGone() {
    // The waiting coroutine gets its empty choice first, because close() hides the window and so
    // calls OnClosed, which would otherwise read the result property.
    m_done.TrySetResult(std::vector<QUrl>{});
    if (m_window) {
        // Detached first, so the picker does not refer to an owner that is being destroyed while
        // it closes.
        m_window->setTransientParent(nullptr);
        m_window->close();
    }
}

}  // namespace brevantix

#include "folder_picker.moc"

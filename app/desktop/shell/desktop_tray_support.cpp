/*
 * Asks the session bus's status-notifier watcher for one property and turns the outcome into a
 * Task<bool>. A bus that is not connected completes the task before it is returned; otherwise the
 * reply handler completes it later through its own copy of the completion source. Problems go
 * through one helper that logs the reason and answers false, so a caller cannot tell a missing
 * host from a failed query.
 */
#include "app/desktop/shell/desktop_tray_support.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <spdlog/spdlog.h>

namespace brevantix {

namespace {

constexpr const char* kNoHost = "[Startup] No usable desktop tray host was found; the main window will stay accessible.";

void Answer(TaskCompletionSource<bool>& result, bool value) { result.TrySetResult(value); }

// Completes with false, not with an exception, so awaiting code needs no error path; the reason is
// found only in the debug log.
void Fail(TaskCompletionSource<bool>& result, const QString& why) {
    spdlog::debug("{}\n{}", kNoHost, why.toStdString());
    result.TrySetResult(false);
}

}  // namespace

Task<bool> DesktopTraySupport::HasTrayHostAsync() { return HasTrayHostAsync(QDBusConnection::sessionBus()); }

Task<bool> DesktopTraySupport::HasTrayHostAsync(const QDBusConnection& bus) {
    TaskCompletionSource<bool> result("tray host probe");
    if (!bus.isConnected()) {
        Fail(result, QStringLiteral("No D-Bus session bus: ") + bus.lastError().message());
        return result.GetTask();
    }
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    request << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    // The call returns at once. When the limit passes without an answer, the pending call finishes
    // with an error, so the handler below runs in that case too.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(request, ReplyLimitMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [result](QDBusPendingCallWatcher* finished) mutable {
                         // The watcher has no parent and must free itself, deferred because this
                         // code runs inside its own signal.
                         finished->deleteLater();
                         const QDBusPendingReply<QDBusVariant> reply = *finished;
                         // Besides bus errors and the timeout, this catches a reply that does not
                         // carry a variant: the typed reply reports a wrong signature as an error.
                         if (reply.isError()) {
                             Fail(result, reply.error().name() + QStringLiteral(": ") + reply.error().message());
                             return;
                         }
                         const QVariant value = reply.value().variant();
                         // The typed reply does not check what the variant holds. Integers count
                         // as booleans, so 0 answers false and 1 true; a string is malformed,
                         // whatever its text.
                         switch (value.metaType().id()) {
                             case QMetaType::Bool:
                             case QMetaType::Int:
                             case QMetaType::UInt:
                                 Answer(result, value.toUInt() != 0);
                                 return;
                             default:
                                 Fail(result, QStringLiteral("Malformed reply of type ") +
                                                  QString::fromLatin1(value.typeName()));
                         }
                     });
    return result.GetTask();
}

}  // namespace brevantix

#include "app/desktop/probe/ui_probe.hpp"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <spdlog/spdlog.h>

namespace brevantix {
namespace {

constexpr qsizetype kMaxRequest = 1024;

// Depth-first over the visual children.
QQuickItem* FindItem(QQuickItem* root, const QString& name) {
    if (root == nullptr) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = FindItem(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

UiProbe::UiProbe(QQuickWindow& window, QLocalServer* server) : QObject(&window), m_window(&window) {
    server->setParent(this);
    connect(server, &QLocalServer::newConnection, this, [this, server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QString name = QString::fromUtf8(socket->readLine(kMaxRequest)).trimmed();
                    QByteArray answer = m_window ? Describe(*m_window, name) : QByteArray("found=0");
                    socket->write(answer + '\n');
                }
                if (socket->bytesAvailable() > kMaxRequest) socket->abort();
            });
        }
    });
}

UiProbe* UiProbe::StartIfRequested(QQuickWindow& window) {
    const QString path = qEnvironmentVariable("BREVANTIX_UI_PROBE_SOCKET");
    if (path.isEmpty()) return nullptr;
    auto* server = new QLocalServer;
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        spdlog::warn("[UiProbe] Could not listen on {}: {}", path.toStdString(), server->errorString().toStdString());
        delete server;
        return nullptr;
    }
    QFile::setPermissions(server->fullServerName(), QFile::ReadOwner | QFile::WriteOwner);  // 0600
    spdlog::info("[UiProbe] Listening.");
    return new UiProbe(window, server);
}

QByteArray UiProbe::Describe(QQuickWindow& window, const QString& name) {
    QQuickItem* item = name == window.objectName() ? window.contentItem() : FindItem(window.contentItem(), name);
    if (item == nullptr || name.isEmpty()) return "found=0";
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // A masked field (a password) tells only how many characters it holds, never the text.
    const QVariant echoMode = item->property("echoMode");
    const bool masked = echoMode.isValid() && echoMode.toInt() != 0;
    QString text = masked ? QString() : item->property("text").toString();
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    text.remove(QLatin1Char('\r'));
    const QString length =
        masked ? QStringLiteral(" length=%1").arg(item->property("length").toInt()) : QString();
    // A drop area also tells whether a drag is over it.
    const QVariant containsDrag = item->property("containsDrag");
    const QString drag = containsDrag.isValid() ? QStringLiteral(" drag=%1").arg(containsDrag.toBool() ? 1 : 0)
                                                : QString();
    return QStringLiteral("found=1 visible=%1 enabled=%2 x=%3 y=%4 width=%5 height=%6%7 text=%8")
        .arg(item->isVisible() ? 1 : 0)
        .arg(item->isEnabled() ? 1 : 0)
        .arg(qRound(box.x()))
        .arg(qRound(box.y()))
        .arg(qRound(box.width()))
        .arg(qRound(box.height()))
        .arg(length + drag, text)
        .toUtf8();
}

}  // namespace brevantix

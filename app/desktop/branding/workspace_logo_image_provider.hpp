#pragma once
// Workspace logos for QML: "image://workspacelogo/<key>" serves the decoded thumbnail whose SHA-256 is <key>, and
// only while some view holds a lease on it. Register one provider per QML engine under kProviderId.
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <string>

class QQmlEngine;

namespace brevantix {

// Thread-safety: Publish and Withdraw are called by the lease holders (the UI thread); requestImage may run on the
// QML image loader's thread. One mutex guards the published images.
class WorkspaceLogoImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kProviderId = "workspacelogo";

    WorkspaceLogoImageProvider();

    // The published image of `id`, scaled to `requestedSize` when one is given; a null image for any other id.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // Adds a provider to `engine` unless it has one; the engine owns it.
    static void InstallOn(QQmlEngine& engine);
    // "image://workspacelogo/<key>"; empty for an empty key.
    static QString SourceFor(const std::string& key);
    // One more holder of the image of `key` / one holder fewer (the image goes with the last).
    static void Publish(const std::string& key, const QImage& image);
    static void Withdraw(const std::string& key);
};

}  // namespace brevantix

/*
 * Keeps one process-wide map from key to image with a holder count, and answers QML image requests
 * from it. Each Publish needs its own Withdraw, because an entry goes when its count reaches zero.
 * The provider objects hold no state of their own, so the providers of several engines serve the
 * same images.
 */
#include "app/desktop/branding/workspace_logo_image_provider.hpp"

#include <QQmlEngine>
#include <map>
#include <mutex>

namespace brevantix {

namespace {

struct Published {
    QImage Image;
    int Holders = 0;
};

std::mutex g_mutex;
// Callers hold g_mutex for as long as they use the map or a reference into it.
std::map<std::string, Published>& Images() {
    static std::map<std::string, Published> images;
    return images;
}

}  // namespace

WorkspaceLogoImageProvider::WorkspaceLogoImageProvider() : QQuickImageProvider(QQmlImageProviderBase::Image) {}

QImage WorkspaceLogoImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    QImage image;
    {
        // The lock covers the lookup and a cheap copy that shares the pixels; the slower scaling
        // runs outside it.
        std::lock_guard lock(g_mutex);
        const auto found = Images().find(id.toStdString());
        if (found != Images().end()) {
            image = found->second.Image;
        }
    }
    // A 64 by 64 image requested at 32 by 16 comes back as 16 by 16. A request with a zero or
    // negative side leaves the image unscaled.
    if (!image.isNull() && requestedSize.isValid() && !requestedSize.isEmpty()) {
        image = image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

void WorkspaceLogoImageProvider::InstallOn(QQmlEngine& engine) {
    if (engine.imageProvider(QLatin1String(kProviderId)) == nullptr) {
        engine.addImageProvider(QLatin1String(kProviderId), new WorkspaceLogoImageProvider());
    }
}

QString WorkspaceLogoImageProvider::SourceFor(const std::string& key) {
    if (key.empty()) {
        return {};
    }
    return QStringLiteral("image://") + QLatin1String(kProviderId) + u'/' + QString::fromStdString(key);
}

void WorkspaceLogoImageProvider::Publish(const std::string& key, const QImage& image) {
    std::lock_guard lock(g_mutex);
    Published& published = Images()[key];
    published.Image = image;
    ++published.Holders;
}

void WorkspaceLogoImageProvider::Withdraw(const std::string& key) {
    std::lock_guard lock(g_mutex);
    const auto found = Images().find(key);
    // An unknown key is ignored.
    if (found != Images().end() && --found->second.Holders <= 0) {
        Images().erase(found);
    }
}

}  // namespace brevantix

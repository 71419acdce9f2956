#include "app/desktop/app/file_drop_target.hpp"

#include <QJSValue>

namespace brevantix {

FileDropTarget::FileDropTarget(Sink sink, QObject* parent) : QObject(parent), m_sink(std::move(sink)) {}

std::vector<std::string> FileDropTarget::LocalPaths(const QList<QUrl>& urls) {
    std::vector<std::string> paths;
    for (const QUrl& url : urls) {
        // "file://host/path" names another machine: only this one's files are taken.
        if (!url.isValid() || !url.isLocalFile()) continue;
        if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) continue;
        const QString path = url.host().isEmpty() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
        // Only absolute paths: a relative one would resolve against wherever this process runs.
        if (path.startsWith(QLatin1Char('/'))) paths.push_back(path.toStdString());
    }
    return paths;
}

bool FileDropTarget::stageUrls(const QVariant& urls) {
    QVariant value = urls;
    if (value.metaType() == QMetaType::fromType<QJSValue>()) value = value.value<QJSValue>().toVariant();
    QList<QUrl> list;
    if (value.metaType() == QMetaType::fromType<QList<QUrl>>()) {
        list = value.value<QList<QUrl>>();
    } else {
        for (const QVariant& item : value.toList()) {
            list.push_back(item.metaType() == QMetaType::fromType<QUrl>() ? item.toUrl() : QUrl(item.toString()));
        }
    }
    const std::vector<std::string> paths = LocalPaths(list);
    if (paths.empty() || !m_sink) return false;
    m_sink(paths);
    return true;
}

}  // namespace brevantix

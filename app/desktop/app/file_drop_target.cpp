#include "app/desktop/app/file_drop_target.hpp"

#include <QJSValue>

#include "app/viewmodels/local_paths.hpp"

namespace brevantix {

FileDropTarget::FileDropTarget(Sink sink, QObject* parent) : QObject(parent), m_sink(std::move(sink)) {}

std::vector<std::string> FileDropTarget::LocalPaths(const QList<QUrl>& urls) {
    return ExtractLocalPaths(urls).Paths;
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

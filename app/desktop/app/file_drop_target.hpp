#pragma once
// FileDropTarget: what the window's drop zones hand a drop to. It keeps the local files of the dropped URLs, in drop
// order, and passes them to its sink in one call; a URL that is not a local file is left out and never fetched.
// UI thread only.
#include <QList>
#include <QObject>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <string>
#include <vector>

namespace brevantix {

class FileDropTarget final : public QObject {
    Q_OBJECT

public:
    using Sink = std::function<void(const std::vector<std::string>&)>;

    explicit FileDropTarget(Sink sink, QObject* parent = nullptr);

    // The local paths of `urls` in their order, without non-local URLs and empty paths.
    static std::vector<std::string> LocalPaths(const QList<QUrl>& urls);

    // The drop of `urls` (a list of URLs or URL strings): true when at least one local path went to the sink.
    Q_INVOKABLE bool stageUrls(const QVariant& urls);

private:
    Sink m_sink;
};

}  // namespace brevantix

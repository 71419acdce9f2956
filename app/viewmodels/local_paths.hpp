#pragma once
// The one conversion of dropped or picked URLs into local paths. Qt Core only; any thread.
#include <QList>
#include <QString>
#include <QUrl>

#include <string>
#include <vector>

namespace brevantix {

struct LocalPathExtraction {
    // The absolute local paths, in the order of the URLs.
    std::vector<std::string> Paths;
    // The entries that name no local file of this machine (empty, relative, another host or scheme), as shown to
    // the user, in their order.
    std::vector<QString> Refused;
};

// "file:///a" and "file://localhost/a" give "/a" (percent escapes decoded); "file:relative" is refused, because
// it would resolve against wherever this process runs, and so is "file://host/a", which names another machine.
LocalPathExtraction ExtractLocalPaths(const QList<QUrl>& urls);

}  // namespace brevantix

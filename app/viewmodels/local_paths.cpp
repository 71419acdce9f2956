/*
 * Sorts URLs, in input order, into absolute local paths and refused ones; each URL lands in
 * exactly one list.
 */
#include "app/viewmodels/local_paths.hpp"

namespace brevantix {

LocalPathExtraction ExtractLocalPaths(const QList<QUrl>& urls) {
    LocalPathExtraction out;
    for (const QUrl& url : urls) {
        QString path;
        if (url.isValid() && url.isLocalFile() &&
            (url.host().isEmpty() || url.host() == QStringLiteral("localhost"))) {
            path = url.host().isEmpty() ? url.toLocalFile() : url.path(QUrl::FullyDecoded);
        }
        // A URL that failed the test above still has an empty path, so it is refused here too.
        if (path.startsWith(QLatin1Char('/'))) {
            out.Paths.push_back(path.toStdString());
        } else {
            // The display form leaves out a password the URL may carry.
            out.Refused.push_back(url.toDisplayString());
        }
    }
    return out;
}

}  // namespace brevantix

#pragma once
// The start of a drag-and-drop from the project editor's tree, shared by every editor view and replaceable by tests.
#include <QObject>
#include <Qt>
#include <memory>

class QMimeData;

namespace brevantix {

class IHubDragStarter {
public:
    virtual ~IHubDragStarter() = default;
    // Runs a drag of `data` from `source` with the allowed `actions` until it ends and returns what the target did;
    // throws when the drag cannot be started.
    virtual Qt::DropAction Run(QObject* source, std::unique_ptr<QMimeData> data, Qt::DropActions actions) = 0;

    // The toolkit's own drag, made on first use.
    static std::shared_ptr<IHubDragStarter> Shared();
    // Replaces the shared starter for the views made afterwards (tests); none restores the toolkit's.
    static void SetShared(std::shared_ptr<IHubDragStarter> starter);
};

}  // namespace brevantix

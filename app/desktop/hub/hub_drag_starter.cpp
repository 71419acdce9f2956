#include "app/desktop/hub/hub_drag_starter.hpp"

#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <mutex>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace hub_drag_starter {
// QDrag: a nested event loop until the drop or the cancel.
class ToolkitDragStarter final : public IHubDragStarter {
public:
    Qt::DropAction Run(QObject* source, std::unique_ptr<QMimeData> data, Qt::DropActions actions) override {
        if (source == nullptr || QGuiApplication::instance() == nullptr) {
            throw InvalidOperationException("No drag source.");
        }
        // The toolkit deletes the drag once it has ended.
        auto* drag = new QDrag(source);
        drag->setMimeData(data.release());
        return drag->exec(actions);
    }
};

std::mutex g_mutex;
std::shared_ptr<IHubDragStarter> g_shared;  // guarded by g_mutex
}  // namespace hub_drag_starter

std::shared_ptr<IHubDragStarter> IHubDragStarter::Shared() {
    std::lock_guard lock(hub_drag_starter::g_mutex);
    if (!hub_drag_starter::g_shared) hub_drag_starter::g_shared = std::make_shared<hub_drag_starter::ToolkitDragStarter>();
    return hub_drag_starter::g_shared;
}

void IHubDragStarter::SetShared(std::shared_ptr<IHubDragStarter> starter) {
    std::lock_guard lock(hub_drag_starter::g_mutex);
    hub_drag_starter::g_shared = std::move(starter);
}

}  // namespace brevantix

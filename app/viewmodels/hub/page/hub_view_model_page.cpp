// The members of HubViewModel that only the hub page's views read.
#include <QVariant>

#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/quick_transfer/peer_branding_value.hpp"

namespace brevantix {
namespace hub_view_model_page {

// Missing text becomes a null value, which QML sees as null, so a view can tell "no message" from
// a message that is empty.
QVariant TextOrNull(const std::optional<std::string>& text) {
    return text ? QVariant(ToQString(*text)) : QVariant::fromValue(nullptr);
}

}  // namespace hub_view_model_page

QVariant HubViewModel::errorMessageValue() const {
    return hub_view_model_page::TextOrNull(ErrorMessage());
}

QVariant HubViewModel::membersErrorMessageValue() const {
    return hub_view_model_page::TextOrNull(MembersErrorMessage());
}

QVariant HubViewModel::joinedErrorMessageValue() const {
    return hub_view_model_page::TextOrNull(JoinedErrorMessage());
}

// Each read wraps the current OwnBranding() in a new PeerBrandingValue, the form in which QVariant
// carries it to the views.
QVariant HubViewModel::ownBrandingValue() const {
    return QVariant::fromValue(PeerBrandingValue(OwnBranding()));
}

// The activity log belongs to the monitor, so the views' request is passed through to it.
void HubViewModel::refreshActivityAge() {
    ServerMonitor().ActivityLog().RefreshActivityAge();
}

}  // namespace brevantix

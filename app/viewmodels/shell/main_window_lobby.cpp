// The lobby's derived flags and the window glue: the notification host and the activation refresh.
#include "app/viewmodels/settings/settings_view_model.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"

namespace brevantix {

bool MainWindowViewModel::isGatheringFiles() const {
    return m_room->connectionPhase() == QLatin1String(GatheringFilesPhase);
}

bool MainWindowViewModel::showWebhookUrlMissingWarning() const {
    return hasWorkspace() && !hasWebhookUrl();
}

void MainWindowViewModel::SetNotificationManager(QObject* host) {
    if (m_notificationManager == host) {
        return;
    }
    m_notificationManager = host;
    emit notificationManagerChanged();
}

void MainWindowViewModel::RefreshAutomaticStartup() {
    m_settings->RefreshAutomaticStartup();
}

}  // namespace brevantix

// The lobby's derived flags and the window glue: the notification host and the activation refresh.
#include "app/services/shell/startup_coordinator.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"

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
    if (m_state == AppState::Settings && m_startup->Operation() == StartupOperation::Idle) {
        Spawn(m_executor, StartIfAlive(this, RefreshAutomaticStartupAsync()), "refresh automatic startup");
    }
}

}  // namespace brevantix

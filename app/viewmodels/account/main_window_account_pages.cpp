// What the account and settings pages read beyond the account flows: the workspace's name and webhook, the
// receive-policy lists, the presentation, the maker's web addresses, and the account refresh on request.
#include <spdlog/spdlog.h>

#include "app/services/account/auth_manager.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

// Both the workspace and its name are optional, so an account without either gives an empty
// string.
QString MainWindowViewModel::workspaceName() const {
    const auto& workspace = m_accountRecord.Workspace;
    return workspace && workspace->Name ? ToQString(*workspace->Name) : QString();
}

// The chained dereferences hold only because hasWebhookUrl() is tested first; keep that test ahead
// of them.
QString MainWindowViewModel::webhookUrlDisplay() const {
    return hasWebhookUrl() ? ToQString(*m_accountRecord.Workspace->Settings->WebhookUrl)
                           : QStringLiteral("Not configured");
}

QStringList MainWindowViewModel::receivePolicyNames() {
    QStringList names;
    for (const std::string& name : ReceivePolicyUi::Names()) {
        names.append(ToQString(name));
    }
    return names;
}

QVariantList MainWindowViewModel::receivePolicyExplanations() {
    QVariantList rows;
    for (const ReceivePolicyExplanation& row : ReceivePolicyUi::Explanations()) {
        rows.append(QVariantMap{{QStringLiteral("name"), ToQString(row.Name)},
                                {QStringLiteral("description"), ToQString(row.Description)}});
    }
    return rows;
}

bool MainWindowViewModel::supportsExternalFileOpening() const {
    return m_runtime->Profile() != WindowPresentationProfile::Container;
}

QString MainWindowViewModel::webSiteUrl() {
    QString site = ToQString(ServiceEndpoints::Current().WebSiteUrl);
    // A loop and not a single chop, so a configured value ending in "//" loses both slashes. A
    // path that starts with a slash can then be appended without doubling it.
    while (site.endsWith(QLatin1Char('/'))) {
        site.chop(1);
    }
    return site;
}

QString MainWindowViewModel::accountDashboardUrl() {
    return ToQString(ServiceEndpoints::Current().AccountDashboardUrl);
}

QString MainWindowViewModel::supportPageUrl() {
    return ToQString(ServiceEndpoints::Current().SupportPageUrl);
}

boost::asio::awaitable<void> MainWindowViewModel::RefreshAccountAsync() {
    // The view model can be destroyed while the coroutine is suspended. This pointer then turns
    // null, and it has to be tested after an await before members are touched.
    QPointer<MainWindowViewModel> self(this);
    // The local copy means the awaited call does not depend on m_auth staying the same meanwhile.
    // Without an auth object the refresh is skipped and only the reload runs.
    if (auto auth = m_auth) {
        try {
            // A refused key clears the stored key and record; the reload below then signs the user out.
            co_await auth->RefreshAccountRecordAsync();
        } catch (const std::exception& e) {
            LogException(spdlog::level::warn, "[AuthManager] Could not refresh the account record.", e);
        }
    }
    // A failed refresh is logged and does not end the method, so the record is still reloaded,
    // unless the view model went away or was disposed during the wait.
    if (!self || m_disposed) {
        co_return;
    }
    try {
        AccountRecord record = co_await LoadAccountRecordAsync();
        if (!self || m_disposed) {
            co_return;
        }
        SetAccountRecord(std::move(record));
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Could not reload the account record.", e);
    }
    if (!self) {
        co_return;
    }
    ShowToast(QStringLiteral("Synced"), QStringLiteral("Account data synchronized."), 0, 5);
}

// The command is created on first read with this view model as parent. Its predicate is empty, so
// only a run already in progress disables it.
CommandBase* MainWindowViewModel::refreshAccountCommand() {
    return LazyCommand(m_refreshAccountCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return RefreshAccountAsync(); }, {}, "refresh the account", this);
    });
}

}  // namespace brevantix

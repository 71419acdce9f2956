// HubViewModel: the receive-policy defaults, the selected project's receive policy and webhook switch, and their
// help pages.
#include <spdlog/spdlog.h>

#include "app/services/shell/browser_launcher.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_exceptions.hpp"

namespace brevantix {

namespace {

// Keeps the page's two receive-policy defaults and changes the selected project's receive policy
// and webhook switch through that project's editor. Defaults come straight from a given config or
// from a read on the worker, and one generation counter decides which of the two still counts;
// values outside 0 to 4 become Rename. The two setters obtain the editor for the selected card,
// let it store the value and then announce the properties again. A wait can outlast the page, card
// or editor, so these are held in QPointers and tested after co_await.
ReceiveStoragePolicy KnownOrRename(ReceiveStoragePolicy policy) {
    const auto value = static_cast<std::int32_t>(policy);
    return value >= 0 && value <= 4 ? policy : ReceiveStoragePolicy::Rename;
}

}  // namespace

void HubViewModel::RefreshReceivePolicyDefaults(const AppConfig& config) {
    // Newer than any read still in flight.
    ++m_policyDefaultsGeneration;
    ApplyReceivePolicyDefaults(config.HubClientReceivePolicy, config.HubServerReceivePolicy);
}

// Stores both values already normalised, so the async read can compare its normalised result with
// them directly. It notifies without comparing; a caller that wants no needless signals compares
// first.
void HubViewModel::ApplyReceivePolicyDefaults(ReceiveStoragePolicy joined, ReceiveStoragePolicy project) {
    m_joinedPolicyDefault = KnownOrRename(joined);
    m_projectPolicyDefault = KnownOrRename(project);
    Notify(&HubViewModel::joinedReceivePolicyDescriptionChanged);
    Notify(&HubViewModel::projectReceivePolicyDescriptionChanged);
}

void HubViewModel::RefreshReceivePolicyDefaults() {
    // m_ui stays empty when neither the options nor the current UI context gave an executor, and
    // then the coroutine has nowhere to run.
    if (!m_ui || !m_readsStores) {
        return;
    }
    Spawn(Ui(), StartIfAlive(this, RefreshReceivePolicyDefaultsAsync()), "read the receive-policy defaults");
}

// Takes a number, reads on the worker and applies the result only while that number is still the
// newest. Example: a read starts as 5, the settings flow raises the counter to 6 and applies its
// values, and the read then comes back with 5 and is dropped.
boost::asio::awaitable<void> HubViewModel::RefreshReceivePolicyDefaultsAsync() {
    if (!m_readsStores) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    const std::uint64_t generation = ++m_policyDefaultsGeneration;
    const std::optional<std::string> database =
        m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
    // Captures the database name by value and not the page, because the body runs on the worker
    // and may finish after the page has gone. The closure is a local of this coroutine and must
    // stay one: the inner coroutine reads the capture through it.
    auto read = [database]() -> boost::asio::awaitable<std::pair<ReceiveStoragePolicy, ReceiveStoragePolicy>> {
        const AppConfig config = DataStore::Load(database);
        co_return std::pair{config.HubClientReceivePolicy, config.HubServerReceivePolicy};
    };
    try {
        const auto [joined, project] = co_await OnWorker(JoinedWorker(), read(), "read the receive-policy defaults");
        // The descriptions were raised with what changed them; a read that finds the same defaults raises nothing.
        if (self && generation == m_policyDefaultsGeneration &&
            (KnownOrRename(joined) != m_joinedPolicyDefault || KnownOrRename(project) != m_projectPolicyDefault)) {
            ApplyReceivePolicyDefaults(joined, project);
        }
    } catch (const std::exception& e) {
        // A failed read leaves the present defaults in place and reaches no caller.
        LogException(spdlog::level::warn, "[Hub] Could not read the receive-policy defaults.", e);
    }
}

int HubViewModel::ProjectReceivePolicyIndex() const {
    if (!m_selectedProject || !SelectedProject()->Project().ReceiveStoragePolicy) {
        return 0;
    }
    // Shifted by one because entry 0 is the global default: a stored policy of value 2 shows as
    // entry 3.
    return static_cast<int>(*SelectedProject()->Project().ReceiveStoragePolicy) + 1;
}

std::string HubViewModel::ProjectReceivePolicyDescription() const {
    return OverrideDescription(ProjectReceivePolicyIndex(), m_projectPolicyDefault, HubPermission::Upload);
}

std::string HubViewModel::OverrideDescription(int index, ReceiveStoragePolicy defaultPolicy, HubPermission direction) {
    // Any direction but Download takes scope 2, the same number the overwrite warning uses for an
    // own project.
    const ReceivePolicyUi::Scope scope = direction == HubPermission::Download ? 1 : 2;
    if (index == 0) {
        // Normalised here as well, since this static method accepts any value and the next line
        // uses it as an index into the names.
        const ReceiveStoragePolicy policy = KnownOrRename(defaultPolicy);
        return "Global default: " + ReceivePolicyUi::Names()[static_cast<std::size_t>(policy)] + ". " +
               ReceivePolicyUi::Description(policy, scope);
    }
    // Undoes the shift: entry 3 gives value 2. Entry 0 has returned above, so -1 or 6 ends as
    // Rename.
    const ReceiveStoragePolicy policy =
        index >= 1 && index <= 5 ? static_cast<ReceiveStoragePolicy>(index - 1) : ReceiveStoragePolicy::Rename;
    return ReceivePolicyUi::Description(policy, scope);
}

QStringList HubViewModel::receivePolicyOverrideNames() {
    QStringList names;
    for (const std::string& name : ReceivePolicyUi::OverrideNames()) {
        names.append(ToQString(name));
    }
    return names;
}

QString HubViewModel::projectReceivePolicyDescriptionText() const {
    return ToQString(ProjectReceivePolicyDescription());
}

bool HubViewModel::IsProjectWebhookEnabled() const {
    return m_selectedProject && m_selectedProject->Project().WebhookEnabled;
}

// Only starts the command; the property changes once the editor has stored the value. The
// comparison keeps a binding that writes back the current value from starting a save.
void HubViewModel::SetIsProjectWebhookEnabled(bool enabled) {
    if (enabled == IsProjectWebhookEnabled()) {
        return;
    }
    CommandBase* command = SetProjectWebhookEnabledCommand();
    if (command->canExecute()) {
        command->execute(enabled);
    }
}

std::string HubViewModel::WebhookUrlDisplay() const {
    std::optional<std::string> url;
    if (m_providers.WebhookUrl) {
        url = m_providers.WebhookUrl();
    }
    return url ? *url : std::string("Not configured");
}

QString HubViewModel::webhookUrlDisplayText() const {
    return ToQString(WebhookUrlDisplay());
}

bool HubViewModel::IsWebhookAvailable() const {
    // Without a supplier webhooks count as available, so the warning needs a supplier that says
    // no.
    return !m_providers.WebhooksAvailable || m_providers.WebhooksAvailable();
}

// Turns the selector's entry into an optional policy, asks where needed and hands it to the
// editor. The card is fixed at the start, so the project id comes from the project chosen then,
// even if the selection moves during the prompt.
boost::asio::awaitable<void> HubViewModel::SetProjectReceivePolicyAsync(int index) {
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card || index == ProjectReceivePolicyIndex()) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    std::optional<ReceiveStoragePolicy> policy;
    if (index != 0) {
        policy = index >= 1 && index <= 5 ? static_cast<ReceiveStoragePolicy>(index - 1) : ReceiveStoragePolicy::Rename;
    }
    // Entry 3 is value 2, Overwrite, the one choice that is confirmed. Without dialogs the answer
    // stays false and the choice is declined.
    if (index == 3) {
        bool confirmed = false;
        if (IDialogs* dialogs = m_dialogs) {
            auto asking = dialogs->ConfirmAsync(ReceivePolicyUi::DangerTitle, ReceivePolicyUi::DangerMessageFor(2),
                                                MessageBoxIcon::Warning);
            confirmed = co_await std::move(asking);
        }
        // The page or the card may have gone while the prompt was open, and both are used below.
        if (!confirmed || !self || !card) {
            co_return;
        }
    }
    try {
        auto finding = GetSelectedEditorAsync(card->Project().ProjectId.ToString());
        HubProjectEditorViewModel* found = co_await std::move(finding);
        QPointer<HubProjectEditorViewModel> editor(found);
        // Without an editor nothing is stored and no error is shown, but the signals below still
        // go out.
        if (self && editor) {
            co_await editor->SetReceiveStoragePolicyAsync(policy);
        }
    } catch (const std::exception& e) {
        if (self) {
            SetErrorMessage("Could not save the receive policy. " + std::string(e.what()));
        }
    }
    // Raised after a failure too, so the selector reads the stored policy again instead of keeping
    // the entry the user picked.
    if (self) {
        Notify(&HubViewModel::projectReceivePolicyIndexChanged);
        Notify(&HubViewModel::projectReceivePolicyDescriptionChanged);
    }
}

boost::asio::awaitable<void> HubViewModel::SetProjectWebhookEnabledAsync(bool enabled) {
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // Clears an older message first, so that it does not remain after a change that succeeds.
    SetErrorMessage(std::nullopt);
    try {
        auto finding = GetSelectedEditorAsync(card->Project().ProjectId.ToString());
        HubProjectEditorViewModel* found = co_await std::move(finding);
        QPointer<HubProjectEditorViewModel> editor(found);
        if (self && editor) {
            co_await editor->SetWebhookEnabledAsync(enabled);
        }
    } catch (const HubRevisionConflictException&) {
        // A revision conflict gets its own advice and no log entry; the handler below logs even
        // when the page has gone.
        if (self) {
            SetErrorMessage("This project changed elsewhere. Reload the project and try again.");
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to change project webhooks.", e);
        if (self) {
            SetErrorMessage("Failed to change the project's webhook setting.");
        }
    }
    // Also after a failure, so the switch goes back to the project's stored value.
    if (self) {
        Notify(&HubViewModel::isProjectWebhookEnabledChanged);
    }
}

boost::asio::awaitable<void> HubViewModel::OpenHelpAsync(std::string pathAndFragment) {
    QPointer<HubViewModel> self(this);
    // Holds the page weakly, because the browser's answer may come after the page has closed.
    auto show = [self](const std::string& title, const std::string& message) {
        if (self) {
            self->ShowToastText(title, message, 0, 0);
        }
    };
    auto opening =
        BrowserLauncher::OpenAsync(ServiceEndpoints::Current().WebSiteUrl + pathAndFragment, std::move(show));
    co_await std::move(opening);
}

CommandBase* HubViewModel::SetProjectReceivePolicyCommand() {
    return MakeCommand(m_setProjectReceivePolicyCommand, "SetProjectReceivePolicy",
                       [this](QVariant index) -> boost::asio::awaitable<void> {
                           // QVariant::toInt gives 0 for a value it cannot convert, and 0 clears
                           // the stored policy, so callers must pass a real number.
                           co_await SetProjectReceivePolicyAsync(index.toInt());
                       });
}

CommandBase* HubViewModel::SetProjectWebhookEnabledCommand() {
    return MakeCommand(m_setProjectWebhookEnabledCommand, "SetProjectWebhookEnabled",
                       [this](QVariant enabled) -> boost::asio::awaitable<void> {
                           co_await SetProjectWebhookEnabledAsync(enabled.toBool());
                       });
}

CommandBase* HubViewModel::OpenReceivePolicyHelpCommand() {
    return MakeCommand(m_openReceivePolicyHelpCommand, "OpenReceivePolicyHelp",
                       [this](QVariant) -> boost::asio::awaitable<void> {
                           // OpenHelpAsync joins address and path without a separator, so the path
                           // brings its own slash.
                           auto opening = OpenHelpAsync("/docs/hubs#save-modes");
                           co_await std::move(opening);
                       });
}

CommandBase* HubViewModel::OpenWebhookHelpCommand() {
    return MakeCommand(m_openWebhookHelpCommand, "OpenWebhookHelp", [this](QVariant) -> boost::asio::awaitable<void> {
        auto opening = OpenHelpAsync("/docs/webhooks#collisions");
        co_await std::move(opening);
    });
}

}  // namespace brevantix

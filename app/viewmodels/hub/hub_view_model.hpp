#pragma once
// HubViewModel: the hub page's model as the main window sees it. Until the hub pages are built it has no
// projects, no editor and no member transfer, and leaving the page is always allowed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/account_records.hpp"
#include "app/services/hub/hub_host.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class AppConfig;
struct ReceivePolicyNotice;

class HubViewModel : public ViewModelBase {
    Q_OBJECT

public:
    using Continuation = std::function<boost::asio::awaitable<void>()>;

    // What the page reads of the main window's model, each asked afresh when needed.
    struct Providers {
        std::function<bool()> GlobalWebhookDefault;  // the settings' webhook switch, true when unset
        std::function<bool()> IsSignedIn;
        std::function<bool()> WebhooksAvailable;  // the workspace has a webhook URL
        std::function<std::vector<std::string>()> WorkspaceBlockList;
        std::function<AccountRecord()> CurrentAccountRecord;
    };

    explicit HubViewModel(QObject* parent = nullptr) : ViewModelBase(parent) {}
    HubViewModel(Providers providers, QObject* parent = nullptr)
        : ViewModelBase(parent), m_providers(std::move(providers)) {}

    const Providers& Provided() const { return m_providers; }

    // Callbacks the main window's model sets.
    std::function<void()> OpenAccount;
    std::function<void(const std::string& title, const std::string& message, int kind, int seconds)> ShowToast;
    std::function<void(const ReceivePolicyNotice& notice)> ShowReceivePolicyNotice;
    std::function<void(const std::string& projectId, std::int64_t revision)> ProjectChanged;
    std::function<void(const std::string& projectId, std::int64_t revision)> EnsureProjectOnline;
    std::function<void(const std::string& projectId, std::int64_t revision, const std::string& email)> MemberRemoved;
    std::function<std::unique_ptr<IHubVisitorSession>()> CreateVisitorSession;

    // The server monitor follows this runtime manager (none until bound).
    virtual void BindRuntime(IHubRuntimeManager* runtime) { m_runtime = runtime; }
    IHubRuntimeManager* BoundRuntime() const { return m_runtime; }

    virtual boost::asio::awaitable<void> RefreshAsync() { co_return; }
    // Re-reads the linked folders of the project open in the editor; completes at once without an editor.
    virtual boost::asio::awaitable<void> RefreshEditorFromDiskAsync() { co_return; }
    // Runs the continuation when leaving the page is allowed (always, while nothing can be busy).
    virtual boost::asio::awaitable<void> RequestDepartureAsync(Continuation continuation) {
        co_await continuation();
    }
    virtual boost::asio::awaitable<void> DeactivateJoinedHubAsync() { co_return; }
    virtual boost::asio::awaitable<void> RequestSelectProjectAsync(std::string projectId) {
        (void)projectId;
        co_return;
    }
    // Whether a project with this id is listed.
    virtual bool HasProject(const std::string& projectId) const {
        (void)projectId;
        return false;
    }
    // Whether an invitation to a Quick Transfer may take the window away from the hub page now.
    virtual bool CanLeaveForQuickTransferInvite() const { return true; }
    // The direction of this window's busy member transfer; none while none runs.
    virtual std::optional<HubTransferDirection> ClientTransferWakeDirection() const { return std::nullopt; }
    // Settings flows: the saved settings' receive policies become the page's defaults.
    virtual void RefreshReceivePolicyDefaults(const AppConfig& config) { (void)config; }

signals:
    void clientTransferWakeDirectionChanged();

private:
    Providers m_providers;
    IHubRuntimeManager* m_runtime = nullptr;
};

}  // namespace brevantix

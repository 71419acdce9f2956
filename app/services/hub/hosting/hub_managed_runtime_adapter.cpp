/*
 * Presents a project runtime and its signaling channel to the runtime manager as one object.
 * Lifecycle calls, commands, monitoring data and events go to the runtime, while the online state
 * and the wait for it go to the channel. The view adds no state or lock of its own, so the
 * threading rules and failures are those of the two objects behind it. Only the browsing check
 * does work here, by walking the runtime's sessions.
 */
#include "app/services/hub/hosting/hub_managed_runtime_adapter.hpp"

#include <mutex>

#include "app/services/hub/hosting/hub_host_session.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// Both pointers must be set, as no call checks them, and must belong to the same project. The view
// shares ownership, so both objects live at least as long as it does.
class ProjectRuntimeView final : public IHubManagedRuntime {
public:
    ProjectRuntimeView(std::shared_ptr<HubProjectRuntime> runtime,
                       std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel)
        : m_runtime(std::move(runtime)), m_channel(std::move(channel)) {}

    asio::awaitable<void> StartAsync(HubProject project, CancellationToken token) override {
        // Hands back the runtime's own awaitable instead of being a coroutine itself, so no extra
        // frame is made; the other asynchronous calls do the same.
        return m_runtime->StartAsync(std::move(project), std::move(token));
    }
    asio::awaitable<void> StopAsync() override { return m_runtime->StopAsync(); }
    Guid ProjectId() const override { return m_runtime->ProjectId(); }
    std::string Name() const override { return m_runtime->Name(); }
    int ClientCount() const override { return m_runtime->ClientCount(); }
    // Read from the channel, not the runtime, so it tells how the connection stands and not
    // whether StartAsync has finished.
    HubProjectLifecycleState ChannelState() const override { return m_channel->State(); }
    asio::awaitable<HubProjectAvailabilityResult> WaitForOnlineAsync(CancellationToken token) override {
        return m_channel->WaitForOnlineAsync(std::move(token));
    }
    asio::awaitable<void> SendInvalidatedAsync(std::int32_t revision) override {
        return m_runtime->SendInvalidatedAsync(revision);
    }
    asio::awaitable<void> CloseSessionsForEmailAsync(std::string email) override {
        return m_runtime->CloseSessionsForEmailAsync(std::move(email));
    }
    asio::awaitable<void> ReconcileMembersAsync() override { return m_runtime->ReconcileMembersAsync(); }
    std::vector<HubServerTransferInfo> ActiveTransfers() const override { return m_runtime->ActiveTransfers(); }
    std::vector<HubConnectionInfo> Connections() const override { return m_runtime->Connections(); }
    std::optional<std::string> HistoryError() const override { return m_runtime->HistoryError(); }
    // Compares ids as text, so memberRef must match the output of ToString exactly, letter case
    // included. A member with two sessions counts as browsing when either is: if the first is in
    // another state and the second is Browsing, the second pass returns true.
    bool IsMemberBrowsing(const std::string& memberRef) const override {
        for (const auto& session : m_runtime->Sessions()) {
            // State and member id are read under one lock, so they belong to the same moment. It
            // is released at the end of each pass, so this loop never holds two session locks
            // together. The answer can be outdated once returned.
            std::lock_guard lock(session->SyncRoot());
            if (session->ClientMachine.State() == HubOwnerClientState::Browsing &&
                session->MemberId.ToString() == memberRef) {
                return true;
            }
        }
        return false;
    }
    asio::awaitable<HubServerCommandResult> ExecuteTransferCommandAsync(HubServerCommand command,
                                                                        CancellationToken token) override {
        return m_runtime->ExecuteTransferCommandAsync(std::move(command), std::move(token));
    }
    asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                    CancellationToken token) override {
        return m_runtime->ExecuteDiagnosticsAsync(std::move(command), std::move(token));
    }
    // The four events are the runtime's own, so a returned reference is valid only while the
    // runtime lives.
    Event<>& RuntimeChanged() override { return m_runtime->RuntimeChanged(); }
    Event<>& MonitoringChanged() override { return m_runtime->MonitoringChanged(); }
    Event<>& PendingChanged() override { return m_runtime->PendingChanged(); }
    Event<>& ActivityChanged() override { return m_runtime->ActivityChanged(); }

private:
    std::shared_ptr<HubProjectRuntime> m_runtime;
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
};

}  // namespace

// The only way to obtain the view, whose class is local to this source. It does not start the
// runtime; that is left to the caller.
std::shared_ptr<IHubManagedRuntime> ForProjectRuntime(std::shared_ptr<HubProjectRuntime> runtime,
                                                      std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel) {
    return std::make_shared<ProjectRuntimeView>(std::move(runtime), std::move(channel));
}

}  // namespace brevantix

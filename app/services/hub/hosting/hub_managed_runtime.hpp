#pragma once
// What the runtime manager uses of one hosted project: the project runtime together with its project channel.
// ForProjectRuntime adapts a real HubProjectRuntime and its channel; tests give the manager their own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_ipc_records.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class IHubManagedRuntime {
public:
    virtual ~IHubManagedRuntime() = default;

    virtual boost::asio::awaitable<void> StartAsync(HubProject project, CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> StopAsync() = 0;
    virtual Guid ProjectId() const = 0;
    virtual std::string Name() const = 0;
    virtual int ClientCount() const = 0;
    // The project channel's lifecycle state.
    virtual HubProjectLifecycleState ChannelState() const = 0;
    // Completes with the first availability the channel reaches; no limit of its own.
    virtual boost::asio::awaitable<HubProjectAvailabilityResult> WaitForOnlineAsync(CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> SendInvalidatedAsync(std::int32_t revision) = 0;
    virtual boost::asio::awaitable<void> CloseSessionsForEmailAsync(std::string email) = 0;
    virtual boost::asio::awaitable<void> ReconcileMembersAsync() = 0;

    // The server monitor's view.
    virtual std::vector<HubServerTransferInfo> ActiveTransfers() const = 0;
    virtual std::vector<HubConnectionInfo> Connections() const = 0;
    virtual std::optional<std::string> HistoryError() const = 0;
    // Whether a browsing session belongs to the member ("D" form of its id).
    virtual bool IsMemberBrowsing(const std::string& memberRef) const = 0;
    virtual boost::asio::awaitable<HubServerCommandResult> ExecuteTransferCommandAsync(HubServerCommand command,
                                                                                       CancellationToken token) = 0;
    virtual boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                   CancellationToken token) = 0;

    virtual Event<>& RuntimeChanged() = 0;
    virtual Event<>& MonitoringChanged() = 0;
    virtual Event<>& PendingChanged() = 0;
    virtual Event<>& ActivityChanged() = 0;
};

// A new, not yet started runtime for the project; none when it cannot be built.
using HubRuntimeFactory = std::function<std::shared_ptr<IHubManagedRuntime>(const HubProject&)>;

}  // namespace brevantix

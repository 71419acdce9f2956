#pragma once
// IHubActivityLogHost: what the owner's activity log reads from, and asks of, the server monitor that shows it: the
// scope and navigation, the held snapshot's host, the monitor's error line, the live connections and the toasts.
// Thread-safety: UI thread only.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/toast_kind.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_monitoring_records.hpp"

namespace brevantix {

class IHubRuntimeManager;
struct HubActivityEntry;

class IHubActivityLogHost {
public:
    virtual ~IHubActivityLogHost() = default;

    // The view of every project (filtered by the log's project choice); otherwise the log is ProjectId's.
    virtual bool IsAllProjects() const = 0;
    virtual std::optional<Guid> ProjectId() const = 0;
    // Whether the log is on screen: the view of every project, or a project's activity tab.
    virtual bool IsActivityOpen() const = 0;
    // Incremented by every navigation; a load started under an older value drops its result.
    virtual std::uint64_t NavigationCounter() const = 0;
    virtual void BumpNavigation() = 0;

    // The held snapshot's epoch and history error; none without a snapshot.
    virtual std::optional<Guid> HostEpoch() const = 0;
    virtual std::optional<std::string> HistoryError() const = 0;
    // Whether the held snapshot is the primary's: no manager, the primary, or a follower holding its snapshot.
    virtual bool SeesPrimary() const = 0;
    // The hosting runtime followed; none: nothing.
    virtual IHubRuntimeManager* Runtime() const = 0;

    // The monitor's error line.
    virtual void SetErrorMessage(std::optional<std::string> message) = 0;
    // The live connection that wrote a relay-connection entry, and its diagnostics window.
    virtual std::optional<HubConnectionInfo> FindActivityConnection(const HubActivityEntry& entry) const = 0;
    virtual boost::asio::awaitable<void> ShowConnectionDetailsAsync(std::optional<HubConnectionInfo> connection) = 0;
    virtual void ShowToast(const std::string& title, const std::string& message, ToastKind kind, int seconds) = 0;
    // The unseen counters of the projects changed.
    virtual void UnseenActivityChanged() = 0;
};

}  // namespace brevantix

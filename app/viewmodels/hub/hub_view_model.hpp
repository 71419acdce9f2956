#pragma once
// HubViewModel: the hub page's model as the main window sees it. Until the hub pages are built it has no
// projects, no editor and no member transfer, and leaving the page is always allowed.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "app/viewmodels/hub/hub_host.hpp"
#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

class HubViewModel : public ViewModelBase {
    Q_OBJECT

public:
    using Continuation = std::function<boost::asio::awaitable<void>()>;

    explicit HubViewModel(QObject* parent = nullptr) : ViewModelBase(parent) {}

    // Callbacks the main window's model sets.
    std::function<void()> OpenAccount;
    std::function<void(const std::string& title, const std::string& message, int kind, int seconds)> ShowToast;

    virtual boost::asio::awaitable<void> RefreshAsync() { co_return; }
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
    // The direction of this window's busy member transfer; none while none runs.
    virtual std::optional<HubTransferDirection> ClientTransferWakeDirection() const { return std::nullopt; }

signals:
    void clientTransferWakeDirectionChanged();
};

}  // namespace brevantix

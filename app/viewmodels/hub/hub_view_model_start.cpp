// HubViewModel: a new member transfer row and its first attempt.
#include "app/viewmodels/hub/hub_view_model.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

boost::asio::awaitable<void> HubViewModel::StartNewHubTransferAsync(HubTransferSessionRecord record) {
    (void)record;
    SetSelectedJoinedTab(JoinedHubTab::Files);
    co_return;
}

}  // namespace brevantix

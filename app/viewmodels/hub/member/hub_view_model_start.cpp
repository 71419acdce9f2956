// HubViewModel: a new member transfer row and its first attempt.
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

// Reads the direction before the record is moved into its row, since a moved record can't be
// relied on afterwards. The row is listed first, then its attempt runs as a fresh, user-started
// one.
boost::asio::awaitable<void> HubViewModel::StartNewHubTransferAsync(HubTransferSessionRecord record) {
    const bool download = record.Direction == HubTransferDirection::Download;
    QPointer<HubTransferItemViewModel> row = AddHubTransfer(std::move(record));
    if (download) {
        SetSelectedJoinedTab(JoinedHubTab::Files);
    }
    co_await StartHubTransferAttemptAsync(row, false, false);
}

}  // namespace brevantix

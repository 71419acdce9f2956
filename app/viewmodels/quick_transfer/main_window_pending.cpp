// The pending-transfer list of the main window model: the filtered view of its send rows, the removal of a saved
// record off the UI thread and the list's commands.
#include <QSortFilterProxyModel>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/receive/transfer_session_manager.hpp"

namespace brevantix {

namespace {

// The send rows of the pending list, following its inserts, removals and clears.
class PendingSendFilter final : public QSortFilterProxyModel {
public:
    PendingSendFilter(ObjectListModel<PendingTransferDisplay>* source, QObject* parent)
        : QSortFilterProxyModel(parent), m_source(source) {
        setSourceModel(source);
    }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override {
        if (sourceParent.isValid()) {
            return false;
        }
        const PendingTransferDisplay* row = m_source->At(sourceRow);
        return row != nullptr && row->isSending();
    }

private:
    ObjectListModel<PendingTransferDisplay>* m_source;
};

PendingTransferDisplay* RowOf(const QVariant& value) {
    return qobject_cast<PendingTransferDisplay*>(value.value<QObject*>());
}

// Keeps the store alive for as long as its removal runs, also when the model that asked is gone.
boost::asio::awaitable<bool> RemoveOnStore(std::shared_ptr<TransferSessionManager> store, std::string batchId,
                                           bool receiving) {
    const TransferDirection direction = receiving ? TransferDirection::Receiving : TransferDirection::Sending;
    // Only a receive has files of this program to delete; a send never touches the user's files.
    co_await store->RemoveSessionAsync(std::move(batchId), direction, receiving, PendingTransferRemovalReason::Discard);
    co_return true;
}

}  // namespace

void MainWindowViewModel::CreatePendingSendTransfers() {
    m_pendingSendTransfers = new PendingSendFilter(m_pendingTransfers, this);
}

bool MainWindowViewModel::HasPendingSendTransfers() const {
    return m_pendingSendTransfers->rowCount() > 0;
}

boost::asio::awaitable<std::exception_ptr> MainWindowViewModel::RemoveSavedTransferAsync(
    boost::asio::any_io_executor worker, std::shared_ptr<TransferSessionManager> store, std::string batchId,
    bool receiving) {
    if (!store) {
        co_return std::make_exception_ptr(InvalidOperationException("No store of pending transfers."));
    }
    auto removing = OnWorkerOrFailure(std::move(worker), RemoveOnStore(std::move(store), std::move(batchId), receiving),
                                      "remove a pending transfer");
    const WorkerOutcome<bool> outcome = co_await std::move(removing);
    co_return outcome.Failure;
}

CommandBase* MainWindowViewModel::refreshPendingTransfersCommand() {
    return LazyCommand(m_refreshPendingTransfersCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return RefreshPendingTransfers(); }, {}, "refresh the pending transfers",
            this);
    });
}

CommandBase* MainWindowViewModel::removePendingTransferCommand() {
    return LazyCommand(m_removePendingTransferCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant row) { return RemovePendingTransferAsync(RowOf(row)); }, {},
            "remove a pending transfer", this);
    });
}

CommandBase* MainWindowViewModel::sendPendingTransferCommand() {
    return LazyCommand(m_sendPendingTransferCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant row) { return SendPendingTransferAsync(RowOf(row)); }, {},
            "send a pending transfer", this);
    });
}

CommandBase* MainWindowViewModel::saveTransferForLaterCommand() {
    return LazyCommand(m_saveTransferForLaterCommand, [this] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return SaveTransferForLaterAsync(); }, {}, "save the transfer for later",
            this);
    });
}

}  // namespace brevantix

// The staged selection of the main window model as the offer flows change it, the pending-transfer refresh queue
// and the withdrawal of an own offer.
#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QPointer>

#include "app/viewmodels/main_window_view_model.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/time.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// Keeps the staged paths and the cached scan result in step with the offer flow. New paths are
// merged into the staged list, and once a batch is accepted, ApplyAcceptedSendBatch replaces that
// list with the batch's source paths and returns the record of the pending transfer. Both announce
// canSendChanged after the list is set. Withdrawing an offer either stops a running scan or asks
// the peer to cancel, depending on the state.
void MainWindowViewModel::AddStagedItems(const std::vector<std::string>& paths) {
    QStringList items = StagedItems();
    for (const std::string& path : LocalPathSelection::CollapseDescendants(paths)) {
        const QString text = QString::fromStdString(path);
        // Blank paths and paths already staged are skipped. Because items grows inside the loop, a
        // repeat within the same call is caught too; the match is case-sensitive, so /a/X and /a/x
        // both stay.
        if (text.trimmed().isEmpty() || items.contains(text, Qt::CaseSensitive)) {
            continue;
        }
        items.push_back(text);
    }
    SetStagedItems(items);
    emit canSendChanged();
}

QString MainWindowViewModel::stagedSelectionSummary() const {
    const int count = m_stagedItems->count();
    return count == 1 ? QStringLiteral("1 item ready to share") : QStringLiteral("%1 items ready to share").arg(count);
}

void MainWindowViewModel::QueuePendingTransfersRefresh() {
    QPointer<MainWindowViewModel> self(this);
    m_sharedDispatcher->Post([self] {
        // The model may be destroyed before the posted call runs; the QPointer then reads null and
        // no refresh is spawned.
        if (self) {
            Spawn(self->m_executor, self->RefreshPendingTransfersSafeAsync(), "refresh the pending transfers");
        }
    });
}

PendingSendTransfer MainWindowViewModel::ApplyAcceptedSendBatch(const VirtualBatchMap& accepted,
                                                                const std::vector<std::string>& selectedPaths) {
    std::vector<std::string> sources =
        TopLevelTransferSelection::SourcePathsForManifest(selectedPaths, accepted.GetNetworkManifest());
    m_scannedBatchId = accepted.BatchId;
    m_scannedBytes = accepted.TotalVirtualBytes;
    // This has to stay a copy: sources is still read for the staged items below and is moved into
    // the pending record only after that.
    m_scannedPaths = sources;
    QStringList items;
    for (const auto& path : sources) {
        items.push_back(QString::fromStdString(path));
    }
    SetStagedItems(items);
    emit canSendChanged();

    PendingSendTransfer pending;
    pending.BatchId = accepted.BatchId;
    pending.TotalBytes = accepted.TotalVirtualBytes;
    pending.Paths = std::move(sources);
    for (const auto& file : accepted.Files) {
        PendingMappedFile mapped;
        mapped.AbsolutePath = file.AbsolutePath;
        mapped.RelativePath = file.RelativePath;
        mapped.Length = file.Length;
        mapped.VirtualStartByte = file.VirtualStartByte;
        mapped.VirtualEndByte = file.VirtualEndByte;
        mapped.LastWriteTimeUtc = DateTime::FromUtcTicks(file.LastWriteTimeUtc);
        pending.AcceptedFiles.push_back(std::move(mapped));
    }
    pending.Timestamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    return pending;
}

boost::asio::awaitable<void> MainWindowViewModel::CancelBatchOfferAsync() {
    // The local shared_ptr keeps the peer alive across the await below, even if m_peer is reset or
    // replaced in the meantime.
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    if (m_state == AppState::InRoom_Gathering) {
        // The scan stops; the peer has been offered nothing yet.
        peer->CancelScanning();
        if (m_gatherCancellation) {
            m_gatherCancellation->Cancel();
        }
        co_return;
    }
    co_await peer->CancelBatchOffer();
}

CommandBase* MainWindowViewModel::cancelBatchOfferCommand() {
    return LazyCommand(m_cancelBatchOfferCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CancelBatchOfferAsync(); }, {}, "cancel the offer", this);
    });
}

}  // namespace brevantix

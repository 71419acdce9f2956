// The staged selection of the main window model as the offer flows change it, the pending-transfer refresh queue
// and the withdrawal of an own offer.
#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QPointer>
#include <algorithm>

#include "app/utils/receive_policy_ui.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/time.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

QString Utf8(const std::string& value) {
    return QString::fromStdString(value);
}

QString ItemCountText(std::size_t count) {
    return QStringLiteral("%1 item%2").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

// The last segment of a path without its trailing separators.
QString FileName(const std::string& path) {
    QString text = Utf8(path);
    while (text.size() > 1 && (text.endsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('\\')))) {
        text.chop(1);
    }
    const auto at = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
    return at < 0 ? text : text.mid(at + 1);
}

}  // namespace

void MainWindowViewModel::AddStagedItems(const std::vector<std::string>& paths) {
    QStringList items = StagedItems();
    for (const std::string& path : LocalPathSelection::CollapseDescendants(paths)) {
        const QString text = QString::fromStdString(path);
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
        if (!self) {
            return;
        }
        // A load that is running may have read the table before this request: it runs once more when it ends.
        if (self->m_queuedRefreshRunning) {
            self->m_queuedRefreshAgain = true;
            return;
        }
        self->m_queuedRefreshRunning = true;
        Spawn(self->m_executor, StartIfAlive(self, self->RunQueuedPendingRefreshesAsync()),
              "refresh the pending transfers");
    });
}

boost::asio::awaitable<void> MainWindowViewModel::RunQueuedPendingRefreshesAsync() {
    QPointer<MainWindowViewModel> self(this);
    do {
        m_queuedRefreshAgain = false;
        co_await RefreshPendingTransfersSafeAsync();
        if (!self) {
            co_return;
        }
    } while (m_queuedRefreshAgain);
    m_queuedRefreshRunning = false;
}

PendingSendTransfer MainWindowViewModel::ApplyAcceptedSendBatch(const VirtualBatchMap& accepted,
                                                                const std::vector<std::string>& selectedPaths) {
    std::vector<std::string> sources =
        TopLevelTransferSelection::SourcePathsForManifest(selectedPaths, accepted.GetNetworkManifest());
    m_scannedBatchId = accepted.BatchId;
    m_scannedBytes = accepted.TotalVirtualBytes;
    m_scannedPaths = sources;
    m_acceptedSendBatchId = accepted.BatchId;
    m_acceptedTotalBytes = accepted.TotalVirtualBytes;
    m_acceptedSourcePaths = sources;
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

boost::asio::awaitable<void> MainWindowViewModel::CancelTransferAsync() {
    const std::shared_ptr<QuicPeer> peer = m_peer;
    if (!peer) {
        co_return;
    }
    m_transferCancelledHere = true;
    std::string message = QuicPeer::BuildCancelledControlMessage(std::nullopt, std::nullopt);
    auto ending = peer->EndTransferAttemptAsync(std::move(message), FileTransferStatus::Cancelled);
    co_await std::move(ending);
}

CommandBase* MainWindowViewModel::cancelTransferCommand() {
    return LazyCommand(m_cancelTransferCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CancelTransferAsync(); }, {}, "cancel the transfer", this);
    });
}

void MainWindowViewModel::ApplyLoadedTransfers(const std::vector<PendingSendTransfer>& sends,
                                               const std::vector<PendingReceiveTransfer>& receives) {
    std::vector<PendingTransferRow> rows;
    for (const PendingSendTransfer& send : sends) {
        rows.push_back(PendingRowOf(send));
    }
    for (const PendingReceiveTransfer& receive : receives) {
        rows.push_back(PendingRowOf(receive));
    }
    ApplyPendingRows(rows);
}

void MainWindowViewModel::ApplyPendingRows(const std::vector<PendingTransferRow>& rows) {
    m_pendingTransfers->Clear();
    for (const PendingTransferRow& pending : rows) {
        if (pending.Direction == TransferDirection::Receiving) {
            const QString summary = FormatBytes(pending.TotalBytes) + QStringLiteral(" \u2022 ") +
                                    ItemCountText(static_cast<std::size_t>(std::max(0, pending.FileCount)));
            m_pendingTransfers->Append(new PendingTransferDisplay(
                {Utf8(pending.BatchId), summary, Utf8(pending.Timestamp), QStringLiteral("\u2193 Receiving"),
                 QStringLiteral("Remove this pending transfer AND delete the partially received files"), true, {}}));
            continue;
        }
        std::vector<std::string> paths = pending.Paths;
        if (pending.AcceptedItems) {
            // One entry per accepted top-level item is all the selection needs of the accepted files.
            NetworkManifest accepted;
            accepted.BatchId = pending.BatchId;
            for (const std::string& item : *pending.AcceptedItems) {
                accepted.Files.push_back({item, 0, 0, 0, {}});
            }
            paths = TopLevelTransferSelection::SourcePathsForManifest(pending.Paths, accepted);
        }
        QStringList names;
        QStringList sources;
        for (const std::string& path : paths) {
            if (names.size() < 3) {
                names.push_back(FileName(path));
            }
            sources.push_back(Utf8(path));
        }
        QString summary = FormatBytes(pending.TotalBytes) + QStringLiteral(" \u2022 ") + ItemCountText(paths.size()) +
                          QStringLiteral(" \u2022 ") + names.join(QStringLiteral(", "));
        if (paths.size() > 3) {
            summary += QStringLiteral(" (+%1 more)").arg(paths.size() - 3);
        }
        m_pendingTransfers->Append(new PendingTransferDisplay(
            {Utf8(pending.BatchId), summary, Utf8(pending.Timestamp), QStringLiteral("\u2191 Sending"),
             QStringLiteral("Remove this pending transfer (your files will NOT be deleted)"), false, sources}));
    }
    for (int index = 0; index < m_pendingTransfers->count(); ++index) {
        PendingTransferDisplay* row = m_pendingTransfers->At(index);
        if (m_removingTransfers.contains({row->batchId().toStdString(), row->isReceiving()})) {
            row->SetRemoving(true);
        }
    }
    AnnouncePendingTransfers();
}

PendingTransferDisplay* MainWindowViewModel::FindPendingRow(const std::string& batchId, bool receiving) const {
    return m_pendingTransfers->Find([&](const PendingTransferDisplay& item) {
        return item.batchId().toStdString() == batchId && item.isReceiving() == receiving;
    });
}

boost::asio::awaitable<void> MainWindowViewModel::LoadPendingTransfersAsync() {
    if (!m_pendingTransferStore) {
        co_return;
    }
    QPointer<MainWindowViewModel> self(this);
    // Loads may end out of order: only the newest one is shown.
    const std::uint64_t generation = ++m_pendingLoadGeneration;
    // Reading and parsing the saved documents (an accepted send lists every file) stay on the blocking pool, off
    // this thread and the worker threads that drive the sessions.
    auto reading = RunBlocking([connection = m_pendingConnectionString] { return ReadPendingTransferRows(connection); });
    const std::vector<PendingTransferRow> rows = co_await std::move(reading);
    if (self && generation == m_pendingLoadGeneration) {
        ApplyPendingRows(rows);
    }
}

void MainWindowViewModel::ShowReceivePolicyNotice(const ReceivePolicyNotice& notice) {
    if (notice.RejectionStatus == FileTransferStatus::RejectedWebhook ||
        notice.Kind == ReceivePolicyNoticeKind::Overwrite) {
        return;
    }
    const QString title = Utf8(ReceivePolicyNoticePresentation::TitleFor(notice));
    const QString message =
        notice.Kind == ReceivePolicyNoticeKind::Skipped
            ? QStringLiteral("%1 selected item(s) skipped. Existing destination files were not overwritten.")
                  .arg(notice.Items.size())
            : Utf8(notice.Detail);
    IDialogs* dialogs = m_options.Dialogs;
    auto* details = new AsyncCommand(
        m_executor,
        [dialogs, notice](QVariant) -> boost::asio::awaitable<void> {
            if (dialogs != nullptr) {
                co_await dialogs->ShowReceivePolicyNoticeAsync(notice);
            }
        },
        {}, "show the receive-policy notice", this);
    ShowToast(title, message, notice.Kind == ReceivePolicyNoticeKind::Blocked ? 3 : 2, 0, details);
}

CommandBase* MainWindowViewModel::cancelBatchOfferCommand() {
    return LazyCommand(m_cancelBatchOfferCommand, [&] {
        return new AsyncCommand(
            m_executor, [this](QVariant) { return CancelBatchOfferAsync(); }, {}, "cancel the offer", this);
    });
}

}  // namespace brevantix

#pragma once
// What HubMemberTransfersViewModel keeps beyond plain fields: the download folders and the upload wizard, and the
// transfer rows' notices, write chains and resume counts. Included only by the child's own sources.
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/machines/hub_view_machines.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/upload_picker_view_model.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/transfer/peer_notices.hpp"

namespace brevantix {

struct HubMemberTransfersViewModel::Starting {
    QStringListModel* Options = nullptr;  // a child of the view model, refilled in place
    std::optional<std::string> Selected;
    bool Rebuilding = false;
    std::optional<AppRuntime> Runtime;
    std::uint64_t RefreshGeneration = 0;
    Task<void> RefreshTask;
    HubUploadWizardMachine Wizard;
    ObjectListModel<StagedItem>* Staged = nullptr;  // a child of the view model
    UploadPickerViewModel* Picker = nullptr;        // made on first use, a child of the view model
    QPointer<CommandBase> SelectFolderCommand;
    QPointer<CommandBase> DownloadCommand;
    QPointer<CommandBase> OpenWizardCommand;
    QPointer<CommandBase> CloseWizardCommand;
    QPointer<CommandBase> SubmitCommand;
};

struct HubMemberTransfersViewModel::MemberTransfers {
    // The pending list: the rows whose IsPending holds, in the list's order.
    class PendingModel final : public QSortFilterProxyModel {
    public:
        using QSortFilterProxyModel::QSortFilterProxyModel;
        void Refresh() { invalidateRowsFilter(); }

    protected:
        bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override {
            if (sourceParent.isValid()) {
                return false;
            }
            const auto* row =
                static_cast<const ObjectListModel<HubTransferItemViewModel>*>(sourceModel())->At(sourceRow);
            return row != nullptr && row->IsPending();
        }
    };

    PendingModel* Pending = nullptr;
    std::set<std::pair<PeerWebhookState, Guid>> ShownNotices;
    // Transfers whose webhook notice window is open: one at a time each.
    std::set<Guid> OpenNotices;
    Task<void> RunningAttempt;
    std::optional<DateTimeOffset> LastProgressSave;
    // One serial write chain per transfer; a progress write queued before an outcome was stored is dropped.
    struct WriteChain {
        AsyncSemaphore Lock{1};
        std::uint64_t Outcomes = 0;
    };
    std::map<Guid, std::shared_ptr<WriteChain>> Writes;
    // Automatic attempts since a reconnect that moved no bytes, by transfer.
    std::map<Guid, int> ByteslessAttempts;
    bool BackoffPending = false;
    std::map<HubTransferItemViewModel*, QMetaObject::Connection> Subscriptions;
    QMetaObject::Connection CurrentWake;

    std::shared_ptr<WriteChain> Chain(const Guid& id) {
        auto& chain = Writes[id];
        if (!chain) {
            chain = std::make_shared<WriteChain>();
        }
        return chain;
    }
};

}  // namespace brevantix

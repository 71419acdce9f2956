// HubMemberTransfersViewModel: the upload wizard of a joined hub. Its open/closed machine, the staged local items with their
// picker, the conditions of an upload, the drops on tree rows and the submission as a new upload row.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_state.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "app/viewmodels/local_paths.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"

namespace brevantix {

namespace {

// Absolute local paths only: a relative path or a URL that reached here is left out.
std::vector<std::string> LocalOnly(const std::vector<std::string>& paths) {
    // Keeps the order and any duplicates: "/a", "b/c", "/a" gives "/a", "/a". Duplicates are
    // dropped later, in AddUploadStagedItems.
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        if (path.starts_with('/') && !IsBlank(path)) {
            kept.push_back(path);
        }
    }
    return kept;
}

}  // namespace

bool HubMemberTransfersViewModel::IsUploadWizardOpen() const {
    return m_starting->Wizard.State() == HubUploadWizardState::Open;
}

// Although the method is const, it hands out the live list, so a caller's change is a change to
// the staged items themselves.
ObjectListModel<StagedItem>& HubMemberTransfersViewModel::UploadStagedItems() const {
    return *m_starting->Staged;
}

QObject* HubMemberTransfersViewModel::uploadStagedItemsModel() const {
    return m_starting->Staged;
}

// Returns a copy in list order, which stays valid when the list is cleared or changed afterwards.
std::vector<std::string> HubMemberTransfersViewModel::UploadStagedPaths() const {
    std::vector<std::string> paths;
    const ObjectListModel<StagedItem>& staged = *m_starting->Staged;
    for (int row = 0; row < staged.count(); ++row) {
        paths.push_back(staged.At(row)->path().toStdString());
    }
    return paths;
}

int HubMemberTransfersViewModel::UploadStagedCount() const {
    return m_starting->Staged->count();
}

// Builds the picker on the first call and returns the same one afterwards. The picker works on the
// staged list itself, and its callbacks lead back to this view model's add, remove, clear and
// browse steps.
UploadPickerViewModel& HubMemberTransfersViewModel::UploadPicker() const {
    Starting& state = *m_starting;
    if (state.Picker == nullptr) {
        // The getters are const, but the picker needs a mutable parent and callbacks that change
        // the list. The callbacks can hold a plain pointer because the picker is a child of this
        // view model.
        auto* self = const_cast<HubMemberTransfersViewModel*>(this);
        state.Picker = new UploadPickerViewModel(
            *state.Staged,
            [self](const QString& path) {
                ObjectListModel<StagedItem>& staged = self->UploadStagedItems();
                // AddUploadStagedItems does not append a path twice, so the path is enough to
                // identify a row. An unknown path removes nothing.
                if (StagedItem* item = staged.Find([&](const StagedItem& row) { return row.path() == path; })) {
                    staged.Remove(item);
                }
            },
            [self] { self->UploadStagedItems().Clear(); }, [self] { return self->BrowseUploadFilesAsync(); },
            [self] { return self->BrowseUploadFoldersAsync(); },
            [self](const std::vector<std::string>& paths) { self->AddUploadStagedItems(paths); }, self->Ui(), self);
    }
    return *state.Picker;
}

QObject* HubMemberTransfersViewModel::uploadPickerObject() const {
    return &UploadPicker();
}

bool HubMemberTransfersViewModel::CanUploadToSelection() const {
    const HubRemoteTreeViewModel* tree = RemoteTree();
    // Judges the destination currently selected in the tree. CanStageUploadDrop instead judges the
    // node under the drop, which need not be selected yet.
    return CanTransferOverSession() && tree != nullptr && tree->HasUploadDestination() && CanStartHubTransfer();
}

bool HubMemberTransfersViewModel::ShowUploadDestinationWarning() const {
    const IHubVisitorSession* session = VisitorSession();
    const HubRemoteTreeViewModel* tree = RemoteTree();
    // Waits for the tree to be loaded, so the warning does not appear merely because the folders
    // have not arrived.
    return session != nullptr && session->State() == HubVisitorState::Browsing && tree != nullptr &&
           tree->State() == HubRemoteNodeState::Loaded && !tree->HasUploadFolders();
}

std::string HubMemberTransfersViewModel::UploadWizardDestinationText() const {
    const HubRemoteTreeViewModel* tree = RemoteTree();
    const QString display = tree != nullptr ? tree->UploadDestinationDisplay() : QString();
    return display.isEmpty() ? std::string("Select an upload folder in the tree first.")
                             : "Upload to: " + display.toStdString();
}

QString HubMemberTransfersViewModel::uploadWizardDestinationText() const {
    return ToQString(UploadWizardDestinationText());
}

bool HubMemberTransfersViewModel::CanSubmitUpload() const {
    // An open wizard is not enough: the selection or the session can change while it is open, so
    // the conditions for opening it are tested again.
    return IsUploadWizardOpen() && HasUploadStagedItems() && CanUploadToSelection();
}

void HubMemberTransfersViewModel::NotifyUploadWizardChanged() {
    Notify(&HubMemberTransfersViewModel::isUploadWizardOpenChanged);
    Notify(&HubMemberTransfersViewModel::uploadStagedCountChanged);
    Notify(&HubMemberTransfersViewModel::hasUploadStagedItemsChanged);
    Notify(&HubMemberTransfersViewModel::uploadWizardDestinationTextChanged);
    Notify(&HubMemberTransfersViewModel::showRemoteTreeCardChanged);
    Notify(&HubMemberTransfersViewModel::showDownloadDestinationRowChanged);
    Notify(&HubMemberTransfersViewModel::canDownloadSelectionChanged);
    // The command is created on first use by SubmitUploadCommand, so there may be none to refresh
    // yet.
    if (m_starting->SubmitCommand) {
        m_starting->SubmitCommand->RaiseCanExecuteChanged();
    }
}

void HubMemberTransfersViewModel::OpenUploadWizard() {
    // The open command has no condition of its own, so this test is what stops it; the request is
    // then ignored without a message.
    if (!CanUploadToSelection()) {
        return;
    }
    // The notifications follow whether or not the machine moved. StageUploadDrop relies on this
    // when it replaces the items and the destination of a wizard that is already open.
    m_starting->Wizard.TryFire(HubUploadWizardTrigger::Open);
    NotifyUploadWizardChanged();
}

void HubMemberTransfersViewModel::CloseUploadWizard() {
    // Only the machine is moved here; this method does not clear the staged items.
    m_starting->Wizard.TryFire(HubUploadWizardTrigger::Close);
    NotifyUploadWizardChanged();
}

// Adds to what is already staged, skipping exact duplicates. With "/a/x" staged, adding "/a/x",
// "b" and "/c" appends only "/c": the first is known and the second is not absolute.
void HubMemberTransfersViewModel::AddUploadStagedItems(const std::vector<std::string>& paths) {
    const std::vector<std::string> staged = UploadStagedPaths();
    std::vector<std::string> known = staged;
    ObjectListModel<StagedItem>& list = *m_starting->Staged;
    for (const std::string& path : LocalPathSelection::CollapseDescendants(LocalOnly(paths))) {
        if (std::find(known.begin(), known.end(), path) != known.end()) {
            continue;
        }
        // The known paths grow along with the list, so a path given twice in one call is also
        // appended once.
        known.push_back(path);
        list.Append(new StagedItem(ToQString(path)));
    }
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::BrowseUploadFilesAsync() {
    co_await BrowseUploadPathsAsync(false);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::BrowseUploadFoldersAsync() {
    co_await BrowseUploadPathsAsync(true);
}

// The pickers open where they like: the upload has no remembered folder.
boost::asio::awaitable<void> HubMemberTransfersViewModel::BrowseUploadPathsAsync(bool folders) {
    if (m_dialogs == nullptr) {
        co_return;
    }
    // The view model may be destroyed while the picker is open; the picked paths are then dropped.
    QPointer<HubMemberTransfersViewModel> self(this);
    try {
        auto picking =
            m_dialogs->PickPathsAsync(folders ? "Select folders to upload" : "Select files to upload", std::string(),
                                      folders);
        const std::vector<std::string> paths = co_await std::move(picking);
        if (self) {
            AddUploadStagedItems(paths);
        }
    } catch (const OperationCanceledException&) {
        // A cancellation is passed on to the caller instead of being logged as a failed pick.
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err,
                     folders ? "[Hub] Failed to pick folders to upload." : "[Hub] Failed to pick files to upload.", e);
    }
}

bool HubMemberTransfersViewModel::CanStageUploadDrop(const HubRemoteNodeViewModel* node) const {
    const HubRemoteTreeViewModel* tree = RemoteTree();
    // The null test comes first because canStageUploadDrop passes null for an object that is not a
    // tree node. The node must still belong to the current tree, and the tree must not be loading.
    return node != nullptr && node->IsFolder() && node->CanUpload() && !node->IsPlaceholder() && tree != nullptr &&
           !tree->IsLoading() && tree->Contains(node) && CanTransferOverSession() && CanStartHubTransfer();
}

bool HubMemberTransfersViewModel::StageUploadDrop(HubRemoteNodeViewModel* node, const std::vector<std::string>& paths) {
    if (!CanStageUploadDrop(node)) {
        return false;
    }
    // The paths are filtered before anything is changed, so a drop without a usable local path
    // leaves the selection and the staged items as they were.
    const std::vector<std::string> kept = LocalPathSelection::CollapseDescendants(LocalOnly(paths));
    if (kept.empty()) {
        return false;
    }
    // The node is selected before the wizard opens, because OpenUploadWizard checks the tree's
    // upload destination and would otherwise judge the earlier selection.
    RemoteTree()->SelectSingle(node);
    // A drop replaces the staged items, whereas the pickers add to them.
    m_starting->Staged->Clear();
    AddUploadStagedItems(kept);
    OpenUploadWizard();
    return true;
}

bool HubMemberTransfersViewModel::canStageUploadDrop(QObject* node) const {
    return CanStageUploadDrop(qobject_cast<HubRemoteNodeViewModel*>(node));
}

bool HubMemberTransfersViewModel::stageUploadDrop(QObject* node, const QList<QUrl>& urls) {
    // An object of another type becomes null in the cast and is refused by CanStageUploadDrop.
    return StageUploadDrop(qobject_cast<HubRemoteNodeViewModel*>(node), ExtractLocalPaths(urls).Paths);
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::SubmitUpload() {
    if (HasUploadStagedItems()) {
        co_await ConfirmAndStartUploadAsync(UploadStagedPaths());
    }
}

// Turns the paths into a new upload record and starts it. The paths come by value, so the
// coroutine owns them and later changes to the staged list do not reach this upload.
boost::asio::awaitable<void> HubMemberTransfersViewModel::ConfirmAndStartUploadAsync(std::vector<std::string> paths) {
    const HubRemoteTreeViewModel* tree = RemoteTree();
    // A missing tree and a missing token both end as a blank string, so the single test below
    // covers them with one message.
    const std::string token = tree != nullptr ? tree->UploadDestinationToken().value_or("") : std::string();
    const std::string display = tree != nullptr ? tree->UploadDestinationDisplay().toStdString() : std::string();
    if (IsBlank(token) || IsBlank(display) || !SelectedHub()) {
        ShowToastText("No upload destination", "The project owner has not configured an upload-enabled folder.", ToastKind::Warning,
                      5);
        co_return;
    }
    HubTransferSessionRecord record = NewClientHubTransferRecord(HubTransferDirection::Upload);
    HubTransferPayload& payload = record.Payload;
    std::vector<std::string> names;
    // The names must be taken before the paths are moved into the payload, and the summary before
    // the names are moved.
    for (const std::string& path : paths) {
        names.push_back(UploadItemName(path));
    }
    // One path "/a/report.txt" gives "report.txt"; three paths give "3 selected items".
    payload.Summary = names.size() == 1 ? names.front() : std::to_string(names.size()) + " selected items";
    payload.SourcePaths = std::make_shared<const std::vector<std::string>>(std::move(paths));
    payload.DestinationToken = token;
    payload.DestinationDisplay = display;
    payload.ItemNames = std::make_shared<const std::vector<std::string>>(std::move(names));
    // The payload is a reference into the record, so it must not be used once the record has been
    // moved.
    co_await StartNewHubTransferAsync(std::move(record));
}

// The last part of the path without trailing slashes. For "/home/docs/" the last other character
// is at 9, the trimmed path is "/home/docs", its last slash is at 5 and the result is "docs". An
// empty path or one of slashes alone gives an empty name.
std::string HubMemberTransfersViewModel::UploadItemName(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::string();
    }
    const std::string trimmed = path.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// ---- Commands ----

CommandBase* HubMemberTransfersViewModel::OpenUploadWizardCommand() {
    return LazyCommand(m_starting->OpenWizardCommand, [this] {
        return new RelayCommand([this](const QVariant&) { OpenUploadWizard(); }, {}, this);
    });
}

CommandBase* HubMemberTransfersViewModel::CloseUploadWizardCommand() {
    return LazyCommand(m_starting->CloseWizardCommand, [this] {
        return new RelayCommand([this](const QVariant&) { CloseUploadWizard(); }, {}, this);
    });
}

CommandBase* HubMemberTransfersViewModel::SubmitUploadCommand() {
    // The condition depends on the wizard, the staged items and the tree, so it is asked again
    // when NotifyUploadWizardChanged raises the change.
    return LazyCommand(m_starting->SubmitCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](const QVariant&) { return SubmitUpload(); },
            [this](const QVariant&) { return CanSubmitUpload(); }, "submit an upload", this);
    });
}

}  // namespace brevantix

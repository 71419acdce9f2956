// HubMemberTransfersViewModel: the download bar of a joined hub. The candidate download folders with the chosen one, the folder
// picker, the last folder remembered per hub, and the command that records a download of the tree's selection.
#include <spdlog/spdlog.h>

#include <QStringListModel>

#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_state.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_transfer_session_record.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

// What a refresh reads of the stores.
struct StoredFolders {
    std::optional<std::string> Global;
    std::optional<std::string> Project;
    std::vector<std::string> History;
};

}  // namespace

void HubMemberTransfersViewModel::OnSelectedHubChanged() {
    if (m_ui) {
        RefreshDownloadFolderOptions();
    }
}

void HubMemberTransfersViewModel::SetAppRuntime(const AppRuntime& runtime) {
    m_starting->Runtime = runtime;
}

const AppRuntime& HubMemberTransfersViewModel::Runtime() const {
    return m_starting->Runtime ? *m_starting->Runtime : AppRuntime::Current();
}

// ---- The options ----

std::vector<std::string> HubMemberTransfersViewModel::BuildDownloadFolderOptions(const std::optional<std::string>& projectFolder,
                                                                  const std::optional<std::string>& globalFolder,
                                                                  const std::string& defaultFolder,
                                                                  const std::vector<std::string>& history,
                                                                  const AppRuntime& runtime) {
    std::vector<std::string> options;
    std::vector<QString> seen;
    const auto add = [&](const std::optional<std::string>& candidate) {
        if (!candidate || IsBlank(*candidate)) {
            return;
        }
        std::string folder = runtime.ResolvePickerFolder(*candidate);
        const QString text = QString::fromStdString(folder);
        for (const QString& earlier : seen) {
            if (earlier.compare(text, Qt::CaseInsensitive) == 0) {
                return;
            }
        }
        seen.push_back(text);
        options.push_back(std::move(folder));
    };
    add(projectFolder);
    for (const std::string& entry : history) {
        add(entry);
    }
    add(globalFolder);
    add(defaultFolder);
    if (options.empty()) {
        options.push_back(runtime.DefaultFolder());
    }
    return options;
}

QStringListModel& HubMemberTransfersViewModel::DownloadFolderOptions() const {
    return *m_starting->Options;
}

QObject* HubMemberTransfersViewModel::downloadFolderOptionsModel() const {
    return m_starting->Options;
}

std::vector<std::string> HubMemberTransfersViewModel::DownloadFolderOptionList() const {
    std::vector<std::string> list;
    for (const QString& folder : m_starting->Options->stringList()) {
        list.push_back(folder.toStdString());
    }
    return list;
}

std::optional<std::string> HubMemberTransfersViewModel::SelectedDownloadFolder() const {
    return m_starting->Selected;
}

void HubMemberTransfersViewModel::SetSelectedDownloadFolder(std::optional<std::string> folder) {
    if (folder == m_starting->Selected) {
        return;
    }
    m_starting->Selected = std::move(folder);
    OnSelectedDownloadFolderChanged();
    Notify(&HubMemberTransfersViewModel::selectedDownloadFolderChanged);
    Notify(&HubMemberTransfersViewModel::downloadFolderChanged);
}

// A list control that clears its choice gets the first option back, so the bar always has a folder.
void HubMemberTransfersViewModel::OnSelectedDownloadFolderChanged() {
    Starting& state = *m_starting;
    if (state.Rebuilding || (state.Selected && !IsBlank(*state.Selected)) || state.Options->rowCount() == 0) {
        return;
    }
    state.Rebuilding = true;
    state.Selected = state.Options->stringList().front().toStdString();
    Notify(&HubMemberTransfersViewModel::selectedDownloadFolderChanged);
    state.Rebuilding = false;
}

QString HubMemberTransfersViewModel::selectedDownloadFolderText() const {
    return m_starting->Selected ? ToQString(*m_starting->Selected) : QString();
}

void HubMemberTransfersViewModel::setSelectedDownloadFolderText(const QString& folder) {
    SetSelectedDownloadFolder(folder.isNull() ? std::nullopt : std::optional<std::string>(folder.toStdString()));
}

std::string HubMemberTransfersViewModel::DownloadFolder() const {
    const Starting& state = *m_starting;
    if (state.Selected && !IsBlank(*state.Selected)) {
        return *state.Selected;
    }
    if (state.Options->rowCount() > 0) {
        return state.Options->stringList().front().toStdString();
    }
    return Runtime().DefaultFolder();
}

QString HubMemberTransfersViewModel::downloadFolderText() const {
    return ToQString(DownloadFolder());
}

void HubMemberTransfersViewModel::ApplyDownloadFolderOptions(const std::vector<std::string>& options) {
    Starting& state = *m_starting;
    state.Rebuilding = true;
    QStringListModel& model = *state.Options;
    model.removeRows(0, model.rowCount());
    for (const std::string& folder : options) {
        const int row = model.rowCount();
        model.insertRows(row, 1);
        model.setData(model.index(row), ToQString(folder));
    }
    SetSelectedDownloadFolder(options.empty() ? std::nullopt : std::optional<std::string>(options.front()));
    Notify(&HubMemberTransfersViewModel::selectedDownloadFolderChanged);
    state.Rebuilding = false;
}

void HubMemberTransfersViewModel::RefreshDownloadFolderOptions() {
    m_starting->RefreshTask =
        SpawnTask(Ui(), StartIfAlive(this, RefreshDownloadFolderOptionsAsync()), "refresh the download folders");
}

const Task<void>& HubMemberTransfersViewModel::DownloadFolderRefreshTask() const {
    return m_starting->RefreshTask;
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::RefreshDownloadFolderOptionsAsync() {
    QPointer<HubMemberTransfersViewModel> self(this);
    const std::uint64_t generation = ++m_starting->RefreshGeneration;
    const std::optional<std::string> code =
        SelectedHub() ? SelectedHub()->Hub().Code : std::optional<std::string>();
    const std::optional<std::string> database =
        m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
    auto read = [code, database]() -> boost::asio::awaitable<StoredFolders> {
        StoredFolders stored;
        try {
            stored.Global = DataStore::Load(database).ReceiverPath;
        } catch (const std::exception& e) {
            LogException(spdlog::level::debug, "[Hub] Could not load the global download folder; using Desktop.", e);
        }
        if (code) {
            try {
                stored.Project = HubDownloadFolderStore::Get(*code, database);
            } catch (const std::exception& e) {
                LogException(spdlog::level::debug, "[Hub] Could not load this project's last-used download folder.", e);
            }
        }
        try {
            stored.History = SaveFolderHistoryStore::LoadAll(database);
        } catch (const std::exception& e) {
            LogException(spdlog::level::debug, "[Hub] Could not load the download-folder history.", e);
        }
        co_return stored;
    };
    auto reading = OnWorker(Worker(), read(), "read the download folders");
    const StoredFolders stored = co_await std::move(reading);
    if (!self || generation != m_starting->RefreshGeneration) {
        co_return;
    }
    const AppRuntime& runtime = Runtime();
    ApplyDownloadFolderOptions(
        BuildDownloadFolderOptions(stored.Project, stored.Global, runtime.DefaultFolder(), stored.History, runtime));
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::RememberDownloadFolderAsync(std::string path) {
    if (IsBlank(path)) {
        co_return;
    }
    const std::optional<std::string> code =
        SelectedHub() ? SelectedHub()->Hub().Code : std::optional<std::string>();
    const std::optional<std::string> database =
        m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
    auto store = [code, path, database]() -> boost::asio::awaitable<void> {
        if (code) {
            HubDownloadFolderStore::Set(*code, path, database);
        }
        SaveFolderHistoryStore::AddMru(path, database);
        co_return;
    };
    try {
        auto storing = OnWorker(Worker(), store(), "remember a download folder");
        co_await std::move(storing);
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not remember the download folder.", e);
    }
}

boost::asio::awaitable<void> HubMemberTransfersViewModel::SelectDownloadFolder(QObject* window) {
    if (m_dialogs == nullptr) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    try {
        std::optional<std::string> folder;
        if (window != nullptr) {
            auto picking = m_dialogs->PickFolderOverAsync("Select download folder", DownloadFolder(), window);
            folder = co_await std::move(picking);
        } else {
            auto picking = m_dialogs->PickFolderAsync("Select download folder", DownloadFolder());
            folder = co_await std::move(picking);
        }
        if (!self || !folder || IsBlank(*folder)) {
            co_return;
        }
        co_await RememberDownloadFolderAsync(*folder);
        if (!self) {
            co_return;
        }
        co_await RefreshDownloadFolderOptionsAsync();
        if (self && m_starting->Options->rowCount() > 0) {
            SetSelectedDownloadFolder(m_starting->Options->stringList().front().toStdString());
        }
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to pick a download folder.", e);
    }
}

// ---- Starting a download ----

boost::asio::awaitable<void> HubMemberTransfersViewModel::DownloadSelection() {
    QPointer<HubRemoteTreeViewModel> tree = RemoteTree();
    const IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || !tree || session->State() != HubVisitorState::Browsing) {
        co_return;
    }
    QPointer<HubMemberTransfersViewModel> self(this);
    auto selecting = tree->GetSelectionForTransferAsync();
    std::vector<std::string> tokens = co_await std::move(selecting);
    if (!self || !tree) {
        co_return;
    }
    if (tokens.empty()) {
        ShowToastText("Nothing selected", "Select at least one file or folder to download.", ToastKind::Warning, 5);
        co_return;
    }
    const std::string folder = DownloadFolder();
    if (IsBlank(folder)) {
        ShowToastText("No download folder", "Choose a download destination.", ToastKind::Warning, 5);
        co_return;
    }
    co_await RememberDownloadFolderAsync(folder);
    if (!self || !tree || !SelectedHub()) {
        co_return;
    }
    HubTransferSessionRecord record = NewClientHubTransferRecord(HubTransferDirection::Download);
    HubTransferPayload& payload = record.Payload;
    payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::move(tokens));
    payload.DestinationPath = folder;
    payload.DestinationDisplay = folder;
    std::vector<std::string> names;
    for (const QString& name : tree->GetSelectedItemNames()) {
        names.push_back(name.toStdString());
    }
    payload.ItemNames = std::make_shared<const std::vector<std::string>>(std::move(names));
    payload.Summary = tree->GetSelectionSummary().toStdString();
    payload.CatalogRevision = tree->Revision();
    co_await StartNewHubTransferAsync(std::move(record));
}

// ---- Conditions ----

bool HubMemberTransfersViewModel::CanTransferOverSession() const {
    const IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || session->State() != HubVisitorState::Browsing) {
        return false;
    }
    const std::shared_ptr<QuicPeer> peer = session->CurrentPeer();
    return peer && peer->CanTransferFiles();
}

bool HubMemberTransfersViewModel::CanDownloadSelection() const {
    const HubRemoteTreeViewModel* tree = RemoteTree();
    return CanTransferOverSession() && tree != nullptr && tree->HasSelection() &&
           tree->SelectionHasDownloadableItem() && CanStartHubTransfer() && !IsUploadWizardOpen();
}

bool HubMemberTransfersViewModel::ShowDownloadDestinationRow() const {
    return RemoteTree() != nullptr && !IsUploadWizardOpen();
}

// ---- Commands ----

CommandBase* HubMemberTransfersViewModel::SelectDownloadFolderCommand() {
    return LazyCommand(m_starting->SelectFolderCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](const QVariant& window) { return SelectDownloadFolder(window.value<QObject*>()); }, {},
            "select a download folder", this);
    });
}

CommandBase* HubMemberTransfersViewModel::DownloadSelectionCommand() {
    return LazyCommand(m_starting->DownloadCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return DownloadSelection(); }, {},
                                "download the selection", this);
    });
}

}  // namespace brevantix

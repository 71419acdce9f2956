// HubViewModel: the download bar of a joined hub. The candidate download folders with the chosen one, the folder
// picker, the last folder remembered per hub, and the command that records a download of the tree's selection.
#include <spdlog/spdlog.h>

#include <QStringListModel>

#include "app/utils/data_store.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/hub_view_model_starting.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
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

// Gives RefreshTask a task that is already finished, so code waiting on DownloadFolderRefreshTask
// before the first refresh goes straight on instead of hanging.
Task<void> CompletedRefresh() {
    TaskCompletionSource<void> source("completed");
    source.TrySetResult();
    return source.GetTask();
}

// What a refresh reads of the stores.
struct StoredFolders {
    std::optional<std::string> Global;
    std::optional<std::string> Project;
    std::vector<std::string> History;
};

}  // namespace

// Has to run before anything else here: StartState, Runtime, DownloadFolder and the rest
// dereference m_starting without a null check. The two list models take this view model as their
// parent, so Qt deletes them with it.
void HubViewModel::InitStarting() {
    m_starting = std::make_shared<Starting>();
    m_starting->Options = new QStringListModel(this);
    m_starting->Staged = new ObjectListModel<StagedItem>(this);
    m_starting->RefreshTask = CompletedRefresh();
    // Every change of the staged list, whoever makes it.
    connect(m_starting->Staged, &ObjectListModelBase::countChanged, this, &HubViewModel::NotifyUploadWizardChanged);
    connect(m_starting->Staged, &QAbstractItemModel::modelReset, this, &HubViewModel::NotifyUploadWizardChanged);
    connect(this, &HubViewModel::selectedJoinedHubChanged, this, [this] {
        // A refresh is spawned on Ui(), so a hub change that comes while m_ui is unset starts
        // none.
        if (m_ui) {
            RefreshDownloadFolderOptions();
        }
    });
    // The slot, the guard and the tree decide whether a submission can run.
    connect(this, &HubViewModel::canUploadToSelectionChanged, this, [this] {
        if (m_starting->SubmitCommand) {
            m_starting->SubmitCommand->RaiseCanExecuteChanged();
        }
    });
    // Without a tree (the visitor disconnected) there is nowhere to upload to.
    connect(this, &HubViewModel::remoteTreeChanged, this, [this] {
        if (m_remoteTree.isNull() && IsUploadWizardOpen()) {
            CloseUploadWizard();
        }
    });
}

HubViewModel::Starting& HubViewModel::StartState() const {
    return *m_starting;
}

void HubViewModel::SetAppRuntime(const AppRuntime& runtime) {
    m_starting->Runtime = runtime;
}

// With an override set, the reference points into m_starting, so hold it only briefly: the next
// SetAppRuntime assigns over the same object. Without one, the process-wide runtime answers.
const AppRuntime& HubViewModel::Runtime() const {
    return m_starting->Runtime ? *m_starting->Runtime : AppRuntime::Current();
}

// ---- The options ----

std::vector<std::string> HubViewModel::BuildDownloadFolderOptions(const std::optional<std::string>& projectFolder,
                                                                  const std::optional<std::string>& globalFolder,
                                                                  const std::string& defaultFolder,
                                                                  const std::vector<std::string>& history,
                                                                  const AppRuntime& runtime) {
    // Order is priority, since the front entry becomes the selected folder: the hub's own folder,
    // then the history, the global folder and the default. If resolving leaves the paths as they
    // are, project "D:/Work", history "d:/work" and "E:/In", no global folder and default "C:/Out"
    // give "D:/Work", "E:/In", "C:/Out".
    std::vector<std::string> options;
    std::vector<QString> seen;
    const auto add = [&](const std::optional<std::string>& candidate) {
        if (!candidate || IsBlank(*candidate)) {
            return;
        }
        // Resolved before the duplicate check, so two stored spellings that lead to one folder
        // take one entry. The comparison ignores case and the first spelling met is the one kept.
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
    // Reached only when every candidate was missing or blank, the default included. It keeps the
    // result from ever being empty, so there is always a front entry to select.
    if (options.empty()) {
        options.push_back(runtime.DefaultFolder());
    }
    return options;
}

QStringListModel& HubViewModel::DownloadFolderOptions() const {
    return *m_starting->Options;
}

QObject* HubViewModel::downloadFolderOptionsModel() const {
    return m_starting->Options;
}

std::vector<std::string> HubViewModel::DownloadFolderOptionList() const {
    std::vector<std::string> list;
    for (const QString& folder : m_starting->Options->stringList()) {
        list.push_back(folder.toStdString());
    }
    return list;
}

std::optional<std::string> HubViewModel::SelectedDownloadFolder() const {
    return m_starting->Selected;
}

// The new value is stored before OnSelectedDownloadFolderChanged runs, because that method looks
// at it and may put the first option in its place. Both notifications follow, so listeners read
// the corrected value. downloadFolderChanged is needed too, as DownloadFolder() is derived from
// the selection. An equal value stops at the top and raises nothing.
void HubViewModel::SetSelectedDownloadFolder(std::optional<std::string> folder) {
    if (folder == m_starting->Selected) {
        return;
    }
    m_starting->Selected = std::move(folder);
    OnSelectedDownloadFolderChanged();
    Notify(&HubViewModel::selectedDownloadFolderChanged);
    Notify(&HubViewModel::downloadFolderChanged);
}

// A list control that clears its choice gets the first option back, so the bar always has a folder.
void HubViewModel::OnSelectedDownloadFolderChanged() {
    Starting& state = *m_starting;
    // Nothing is restored while the options are being rebuilt, when the front entry may be gone or
    // about to change, nor when there is no option to fall back on. A blank string counts as no
    // choice, just like nullopt.
    if (state.Rebuilding || (state.Selected && !IsBlank(*state.Selected)) || state.Options->rowCount() == 0) {
        return;
    }
    // Set around the notification so that a control writing its choice back from inside it cannot
    // start a second restore.
    state.Rebuilding = true;
    state.Selected = state.Options->stringList().front().toStdString();
    Notify(&HubViewModel::selectedDownloadFolderChanged);
    state.Rebuilding = false;
}

QString HubViewModel::selectedDownloadFolderText() const {
    return m_starting->Selected ? ToQString(*m_starting->Selected) : QString();
}

void HubViewModel::setSelectedDownloadFolderText(const QString& folder) {
    // A null QString becomes nullopt and an empty one becomes an empty string.
    // OnSelectedDownloadFolderChanged treats both as a cleared choice.
    SetSelectedDownloadFolder(folder.isNull() ? std::nullopt : std::optional<std::string>(folder.toStdString()));
}

// The folder a download would use now: the selection if it isn't blank, else the first option,
// else the runtime's default. The last case covers the time before the first refresh has filled
// the options.
std::string HubViewModel::DownloadFolder() const {
    const Starting& state = *m_starting;
    if (state.Selected && !IsBlank(*state.Selected)) {
        return *state.Selected;
    }
    if (state.Options->rowCount() > 0) {
        return state.Options->stringList().front().toStdString();
    }
    return Runtime().DefaultFolder();
}

QString HubViewModel::downloadFolderText() const {
    return ToQString(DownloadFolder());
}

void HubViewModel::ApplyDownloadFolderOptions(const std::vector<std::string>& options) {
    Starting& state = *m_starting;
    // Removing rows can make a bound control clear or move its selection and write that back
    // through the setter. The flag lets such writes pass without a restore from a half-filled
    // list; the selection set after the loop then overrides them.
    state.Rebuilding = true;
    QStringListModel& model = *state.Options;
    model.removeRows(0, model.rowCount());
    for (const std::string& folder : options) {
        const int row = model.rowCount();
        model.insertRows(row, 1);
        model.setData(model.index(row), ToQString(folder));
    }
    SetSelectedDownloadFolder(options.empty() ? std::nullopt : std::optional<std::string>(options.front()));
    // Raised even when the setter found the same folder and stayed silent, because a control that
    // lost its choice while the rows were replaced must read it again.
    Notify(&HubViewModel::selectedDownloadFolderChanged);
    state.Rebuilding = false;
}

void HubViewModel::RefreshDownloadFolderOptions() {
    // Replacing the task does not stop a refresh already running. The older one finishes its read
    // and is then dropped by the generation check.
    m_starting->RefreshTask =
        SpawnTask(Ui(), StartIfAlive(this, RefreshDownloadFolderOptionsAsync()), "refresh the download folders");
}

const Task<void>& HubViewModel::DownloadFolderRefreshTask() const {
    return m_starting->RefreshTask;
}

boost::asio::awaitable<void> HubViewModel::RefreshDownloadFolderOptionsAsync() {
    QPointer<HubViewModel> self(this);
    // Taken before the first suspension, so the latest caller wins whichever read ends first. If
    // two hubs are chosen quickly, the reads hold 1 and 2; the first resumes, sees 2 and leaves
    // without touching the options.
    const std::uint64_t generation = ++m_starting->RefreshGeneration;
    // Hub code and database are copied here, on the UI side, so the worker's read doesn't touch
    // this object's members.
    const std::optional<std::string> code =
        m_selectedJoinedHub ? m_selectedJoinedHub->Hub().Code : std::optional<std::string>();
    const std::optional<std::string> database =
        m_database.empty() ? std::nullopt : std::optional<std::string>(m_database);
    // The closure must stay a named local until the await is over: a coroutine lambda reaches its
    // captures through the closure object, and a temporary would be gone before the body runs.
    auto read = [code, database]() -> boost::asio::awaitable<StoredFolders> {
        StoredFolders stored;
        // Each store is read under its own try, so one that fails leaves just its field empty and
        // the others still add their folders. If all three fail, the list comes down to the
        // default folder.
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
    auto reading = OnWorker(JoinedWorker(), read(), "read the download folders");
    const StoredFolders stored = co_await std::move(reading);
    // The order matters: m_starting belongs to this object, so the generation may be read only
    // once self shows that it still exists.
    if (!self || generation != m_starting->RefreshGeneration) {
        co_return;
    }
    const AppRuntime& runtime = Runtime();
    ApplyDownloadFolderOptions(
        BuildDownloadFolderOptions(stored.Project, stored.Global, runtime.DefaultFolder(), stored.History, runtime));
}

// Failing to store is logged and swallowed, so a download or a pick goes on without it;
// cancellation alone is passed to the caller. With no joined hub selected, just the shared history
// is written.
boost::asio::awaitable<void> HubViewModel::RememberDownloadFolderAsync(std::string path) {
    if (IsBlank(path)) {
        co_return;
    }
    const std::optional<std::string> code =
        m_selectedJoinedHub ? m_selectedJoinedHub->Hub().Code : std::optional<std::string>();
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
        auto storing = OnWorker(JoinedWorker(), store(), "remember a download folder");
        co_await std::move(storing);
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[Hub] Could not remember the download folder.", e);
    }
}

boost::asio::awaitable<void> HubViewModel::SelectDownloadFolder(QObject* window) {
    if (m_dialogs == nullptr) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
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
        // The pick isn't selected directly. With a hub chosen it has just been stored as that
        // hub's folder, which BuildDownloadFolderOptions puts first, so reading the stores again
        // brings it to the front, where the next step selects it.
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

boost::asio::awaitable<void> HubViewModel::DownloadSelection() {
    QPointer<HubRemoteTreeViewModel> tree = m_remoteTree;
    // A raw pointer, used only before the first co_await. The session may end during a later wait,
    // so don't read it further down.
    const IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || !tree || session->State() != HubVisitorState::Browsing) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // For a whole-project selection this first fetches the remaining top-level pages, so it can
    // take a while. The view model or the tree may go away meanwhile, hence the QPointers and the
    // checks after each wait.
    auto selecting = tree->GetSelectionForTransferAsync();
    std::vector<std::string> tokens = co_await std::move(selecting);
    if (!self || !tree) {
        co_return;
    }
    if (tokens.empty()) {
        ShowToastText("Nothing selected", "Select at least one file or folder to download.", 2, 5);
        co_return;
    }
    const std::string folder = DownloadFolder();
    if (IsBlank(folder)) {
        ShowToastText("No download folder", "Choose a download destination.", 2, 5);
        co_return;
    }
    co_await RememberDownloadFolderAsync(folder);
    if (!self || !tree || !m_selectedJoinedHub) {
        co_return;
    }
    HubTransferSessionRecord record = NewClientHubTransferRecord(HubTransferDirection::Download);
    // A reference into record, so every field has to be filled in before record is moved into
    // StartNewHubTransferAsync.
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

bool HubViewModel::CanTransferOverSession() const {
    const IHubVisitorSession* session = VisitorSession();
    if (session == nullptr || session->State() != HubVisitorState::Browsing) {
        return false;
    }
    // Held as a shared_ptr so the peer outlives the call even if the session lets go of it.
    const std::shared_ptr<QuicPeer> peer = session->CurrentPeer();
    return peer && peer->CanTransferFiles();
}

bool HubViewModel::CanDownloadSelection() const {
    const HubRemoteTreeViewModel* tree = m_remoteTree.data();
    return CanTransferOverSession() && tree != nullptr && tree->HasSelection() &&
           tree->SelectionHasDownloadableItem() && CanStartHubTransfer() && !IsUploadWizardOpen();
}

bool HubViewModel::ShowDownloadDestinationRow() const {
    return !m_remoteTree.isNull() && !IsUploadWizardOpen();
}

// ---- Commands ----

CommandBase* HubViewModel::SelectDownloadFolderCommand() {
    return LazyCommand(m_starting->SelectFolderCommand, [this] {
        return new AsyncCommand(
            Ui(), [this](const QVariant& window) { return SelectDownloadFolder(window.value<QObject*>()); }, {},
            "select a download folder", this);
    });
}

CommandBase* HubViewModel::DownloadSelectionCommand() {
    return LazyCommand(m_starting->DownloadCommand, [this] {
        return new AsyncCommand(Ui(), [this](const QVariant&) { return DownloadSelection(); }, {},
                                "download the selection", this);
    });
}

}  // namespace brevantix

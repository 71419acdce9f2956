/*
 * Drives a real hub page through scripted visitor sessions on a database copied afresh for each
 * reset. The usual order is reset, select, browse, then startDownload: selecting lets the page
 * create a session through CreateVisitorSession, browse gives that session a catalog and a peer,
 * and a download then yields a run that progress and finishRun steer. The session calls act on the
 * newest session and do nothing before there is one. All the objects behind a page live in one
 * State, which the next reset replaces.
 */
#include "tests/app/qml/joined_hub_harness.hpp"

#include <QQmlEngine>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {

namespace joined_hub_harness {

// The one key that ties the test data together: the joined hub is saved under it, transfer records
// name it as their ProjectRef, and Alpha finds the row by it, so the display name given to reset
// can be anything.
constexpr const char* kAlphaCode = "AB12CD34EF56AB12CD34";

// Prompts that answer yes and pick nothing.
class QuietDialogs final : public IDialogs {
public:
    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string, std::string, MessageBoxIcon) override { co_return true; }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
};

// Keys left out take defaults: {name: "a.bin"} becomes a file of 1 byte that can be downloaded but
// not uploaded to, and {name: "docs", folder: true} a folder that reports children. size is read
// just for files and children just for folders.
HubFileEntry Entry(const QVariantMap& map) {
    const std::string name = map.value(QStringLiteral("name")).toString().toStdString();
    const bool folder = map.value(QStringLiteral("folder"), false).toBool();
    HubFileEntry entry = folder ? hub_tree_test::FolderEntry(name, map.value(QStringLiteral("children"), true).toBool())
                                : hub_tree_test::FileEntry(name, map.value(QStringLiteral("size"), 1).toLongLong());
    entry.CanUpload = map.value(QStringLiteral("upload"), false).toBool();
    entry.CanDownload = map.value(QStringLiteral("download"), true).toBool();
    return entry;
}

std::vector<HubFileEntry> Entries(const QVariantList& list) {
    std::vector<HubFileEntry> entries;
    for (const QVariant& value : list) entries.push_back(Entry(value.toMap()));
    return entries;
}

}  // namespace joined_hub_harness

// Holds what one page reads or calls. Members are destroyed in reverse order, so Peer, which runs
// on Worker's executor, goes before Worker, and the database and folder outlast the page.
struct JoinedHubHarness::State {
    explicit State(const storetest::TempDatabase& migrated) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::filesystem::path from = migrated.Path() + suffix;
            if (std::filesystem::exists(from)) {
                std::filesystem::copy_file(from, Db.Path() + suffix, std::filesystem::copy_options::overwrite_existing);
            }
        }
    }

    testkit::FakeCommand Wmctrl{"wmctrl"};
    storetest::TempDatabase Db;
    storetest::Worker Worker;
    testkit::TempDir Folder;
    joined_hub_harness::QuietDialogs Dialogs;
    AccountRecord Account;
    std::shared_ptr<std::vector<std::string>> Calls = std::make_shared<std::vector<std::string>>();
    // Each session the page creates is appended and kept until the next reset. Session returns the
    // last one, so after a reselection that makes a new session, runCount and transferCalls look
    // at the new one, while sessionCount still counts them all.
    std::vector<std::shared_ptr<testkit::FakeVisitorSession>> Sessions;
    std::shared_ptr<hub_tree_test::ScriptedCatalog> Catalog;
    std::shared_ptr<QuicPeer> Peer;
    std::optional<TaskCompletionSource<bool>> Overwrite;
    // Destroyed first: the page goes before what it reads.
    std::unique_ptr<HubViewModel> Hub;

    testkit::FakeVisitorSession* Session() const { return Sessions.empty() ? nullptr : Sessions.back().get(); }
    // Null when the page's list holds no row with the code, for instance because it has not been
    // loaded.
    JoinedHubDisplay* Alpha() const {
        return Hub->JoinedHubs().Find(
            [](const JoinedHubDisplay& row) { return row.Hub().Code == joined_hub_harness::kAlphaCode; });
    }
};

JoinedHubHarness::JoinedHubHarness(UiContext& ui, QObject* parent) : QObject(parent), m_ui(ui) {}

// Defaulted here and not in the header, where State and TempDatabase are incomplete types that
// unique_ptr could not delete.
JoinedHubHarness::~JoinedHubHarness() = default;

QObject* JoinedHubHarness::reset(int pending, const QString& name, const QString& creatorEmail) {
    // The old page is destroyed at once, so a pointer returned by an earlier reset is dead from
    // here on. Without this line it would live until the assignment to m_state below, side by side
    // with the new State under construction.
    if (m_state) m_state->Hub.reset();
    // Every page starts from a copy of one migrated database.
    if (!m_template) {
        m_template = std::make_unique<storetest::TempDatabase>();
        DatabaseManager::Migrate(m_template->ConnectionString());
    }
    m_state = std::make_unique<State>(*m_template);
    State& state = *m_state;
    m_overwriteQuestions = 0;
    JoinedHubRepository joined(state.Db.ConnectionString());
    state.Worker.Run(joined.SaveAsync(joined_hub_harness::kAlphaCode,
                                      name.isEmpty() ? std::string("Studio Delivery") : name.toStdString()));
    if (!creatorEmail.isEmpty()) {
        state.Worker.Run(joined.SaveIdentityAsync(joined_hub_harness::kAlphaCode, std::nullopt,
                                                  creatorEmail.toStdString(), std::nullopt));
    }
    HubTransferStore store(state.Db.ConnectionString());
    // The records are stored before the page is built, so it can find them on its first read. With
    // pending = 2 they hold saved-1.bin and saved-2.bin, 100 bytes each; a new TransferId for each
    // keeps the second upsert from replacing the first.
    for (int i = 0; i < pending; ++i) {
        auto record = HubTransferSessionRecord::Create();
        record.TransferId = Guid::NewGuid();
        record.ProjectRef = joined_hub_harness::kAlphaCode;
        record.State = HubTransferLifecycle::ReadyToResume;
        record.TotalBytes = 100;
        record.Payload.DestinationPath = state.Folder.Path().string();
        record.Payload.ItemNames = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{"saved-" + std::to_string(i + 1) + ".bin"});
        state.Worker.Run(store.UpsertAsync(record));
    }
    state.Account.CachedEmail = "member@studio.test";
    state.Account.Workspace = WorkspaceInfo{};
    state.Account.Workspace->Id = 7;

    HubViewModel::Providers providers;
    providers.IsSignedIn = [] { return true; };
    providers.CurrentAccountRecord = [&state] { return state.Account; };
    HubViewModel::Options options;
    options.Database = state.Db.ConnectionString();
    options.Dialogs = &state.Dialogs;
    options.Ui = m_ui.GetExecutor();
    state.Hub = std::make_unique<HubViewModel>(std::move(providers), std::move(options));
    QQmlEngine::setObjectOwnership(state.Hub.get(), QQmlEngine::CppOwnership);
    // state is a reference to the State on the heap, so the capture stays valid after reset
    // returns, for as long as the State that owns this page. Keeping the session in Sessions as
    // well lets the test steer the same object the page uses.
    state.Hub->CreateVisitorSession = [&state] {
        auto session = std::make_shared<testkit::FakeVisitorSession>(state.Calls);
        state.Sessions.push_back(session);
        return std::shared_ptr<IHubVisitorSession>(session);
    };
    // The count rises before the coroutine suspends, so a test can wait for overwriteQuestions to
    // change and then call answerOverwrite.
    state.Hub->ConfirmDownloadOverwrite = [this]() -> boost::asio::awaitable<bool> {
        ++m_overwriteQuestions;
        m_state->Overwrite.emplace("overwrite question");
        co_return co_await m_state->Overwrite->GetTask().WaitAsync();
    };
    return state.Hub.get();
}

// Has no effect while the list lacks the row, so the page must have loaded its joined hubs first.
void JoinedHubHarness::select() {
    if (!m_state) return;
    if (JoinedHubDisplay* alpha = m_state->Alpha()) m_state->Hub->SetSelectedJoinedHub(alpha);
}

void JoinedHubHarness::report(int state) {
    if (m_state && m_state->Session()) m_state->Session()->Report(static_cast<HubVisitorState>(state));
}

void JoinedHubHarness::setRefusal(const QString& message) {
    if (m_state && m_state->Session()) m_state->Session()->SetRefusal(message.toStdString());
}

void JoinedHubHarness::setRelay(bool relay) {
    if (m_state && m_state->Session()) m_state->Session()->SetRelay(relay);
}

// The account made by reset is in workspace 7, so "same" matches it with 7 and "other" differs
// with 9. With "none", or any other text, both workspace fields keep their defaults and the owner
// has just an email.
void JoinedHubHarness::setOwner(const QString& workspace) {
    if (!m_state || !m_state->Session()) return;
    PeerInfo owner;
    owner.remote_email = "owner@studio.test";
    if (workspace == QLatin1String("same")) {
        owner.remote_workspace_id = 7;
        owner.workspace_name = "Studio";
    } else if (workspace == QLatin1String("other")) {
        owner.remote_workspace_id = 9;
        owner.workspace_name = "Elsewhere";
    }
    m_state->Session()->SetOwner(std::make_shared<const PeerInfo>(std::move(owner)));
}

void JoinedHubHarness::browse(const QVariantMap& folders, int pageSize) {
    if (!m_state || !m_state->Session()) return;
    State& state = *m_state;
    // A new catalog each time, so a hold or failure set on the previous one does not carry over.
    // State keeps a share of it, through which setFolder, holdCatalog and failCatalog reach the
    // catalog the session is using.
    state.Catalog = std::make_shared<hub_tree_test::ScriptedCatalog>();
    if (pageSize > 0) state.Catalog->SetPageSize(static_cast<std::size_t>(pageSize));
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        state.Catalog->SetFolder(it.key().toStdString(), joined_hub_harness::Entries(it.value().toList()));
    }
    state.Session()->SetCatalog(state.Catalog);
    state.Peer = std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(), state.Worker.Executor());
    state.Peer->SetHubCapabilities(7);
    state.Session()->SetPeer(state.Peer);
    // Reported last, so that the catalog and the peer are in place when the page learns that it
    // can browse.
    state.Session()->Report(HubVisitorState::Browsing);
}

void JoinedHubHarness::setFolder(const QString& token, const QVariantList& entries) {
    if (m_state && m_state->Catalog) {
        m_state->Catalog->SetFolder(token.toStdString(), joined_hub_harness::Entries(entries));
    }
}

void JoinedHubHarness::holdCatalog() {
    if (m_state && m_state->Catalog) m_state->Catalog->Hold();
}

void JoinedHubHarness::releaseCatalog() {
    if (m_state && m_state->Catalog) m_state->Catalog->Release();
}

void JoinedHubHarness::failCatalog(const QString& message) {
    if (!m_state || !m_state->Catalog) return;
    const std::string text = message.toStdString();
    // The text is captured by value because the override runs on later requests, after this call
    // has returned. The return type is spelled out since a body that just throws would be deduced
    // as void. The override is not lifted here; browse ends it by installing a new catalog.
    m_state->Catalog->SetOverride(
        [text](const hub_tree_test::ScriptedCatalog::Request&) -> std::optional<HubFileListResponse> {
            throw std::runtime_error(text);
        });
}

int JoinedHubHarness::catalogRequests() const {
    return m_state && m_state->Catalog ? static_cast<int>(m_state->Catalog->RequestCount()) : 0;
}

// Unlike the records saved by reset, this one is handed straight to the page's transfer list. The
// token and the name stand at the same index of their lists and describe one file. The attempt is
// spawned and the call returns at once, so wait for runCount to rise before using progress or
// finishRun.
void JoinedHubHarness::startDownload() {
    if (!m_state) return;
    auto record = HubTransferSessionRecord::Create();
    record.TransferId = Guid::NewGuid();
    record.ProjectRef = joined_hub_harness::kAlphaCode;
    record.TotalBytes = 100;
    record.Payload.DestinationPath = m_state->Folder.Path().string();
    record.Payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"t:a.bin"});
    record.Payload.ItemNames = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a.bin"});
    HubTransferItemViewModel* row = m_state->Hub->MemberTransfers().AddHubTransfer(std::move(record));
    Spawn(m_ui.GetExecutor(), m_state->Hub->MemberTransfers().StartHubTransferAttemptAsync(row, false, false), "harness download");
}

// Takes doubles, the number type of QML, and cuts off fractions: 40.9 is reported as 40 bytes. The
// total is passed as given and is not checked against the record's 100.
void JoinedHubHarness::progress(double bytes, double total) {
    if (!m_state || !m_state->Session()) return;
    const auto run = m_state->Session()->LastRun();
    if (!run) return;
    ProgressInfo report;
    report.BytesTransferred = static_cast<std::int64_t>(bytes);
    report.TotalBytes = static_cast<std::int64_t>(total);
    run->Progress(report);
}

// Any outcome other than "completed" fails the run, and detail is used just then. CompletedPath
// merely names a.bin in the temporary folder; no file is written here.
void JoinedHubHarness::finishRun(const QString& outcome, const QString& detail) {
    if (!m_state || !m_state->Session()) return;
    const auto run = m_state->Session()->LastRun();
    if (!run) return;
    if (outcome == QLatin1String("completed")) {
        HubTransferRunOutcome done;
        done.Success = true;
        done.CompletedPath = (m_state->Folder.Path() / "a.bin").string();
        run->Finish(done);
    } else {
        run->Finish(HubTransferRunOutcome::Failed(FileTransferStatus::Etc, "failed", detail.toStdString()));
    }
}

// An invalid task means that no attempt was started, which counts as settled. A finished attempt
// alone is not enough: the coordinator's slot must be Idle too, or the next transfer could meet
// one still occupied.
bool JoinedHubHarness::attemptSettled() const {
    if (!m_state) return true;
    const auto& attempt = m_state->Hub->MemberTransfers().RunningHubTransferAttempt();
    return (!attempt.IsValid() || attempt.IsCompleted()) &&
           m_state->Hub->TransferCoordinator().SlotState() == HubSessionTransferState::Idle;
}

int JoinedHubHarness::runCount() const {
    return m_state && m_state->Session() ? static_cast<int>(m_state->Session()->Runs().size()) : 0;
}

QStringList JoinedHubHarness::transferCalls() const {
    QStringList calls;
    if (m_state && m_state->Session()) {
        for (const std::string& call : m_state->Session()->TransferCalls()) calls.append(QString::fromStdString(call));
    }
    return calls;
}

int JoinedHubHarness::sessionCount() const {
    return m_state ? static_cast<int>(m_state->Sessions.size()) : 0;
}

QStringList JoinedHubHarness::stagedPaths() const {
    QStringList paths;
    if (m_state) {
        for (const std::string& path : m_state->Hub->MemberTransfers().UploadStagedPaths()) paths.append(QString::fromStdString(path));
    }
    return paths;
}

// Ignored before the first question. The answered source stays until the next question or reset
// replaces it.
void JoinedHubHarness::answerOverwrite(bool confirmed) {
    if (m_state && m_state->Overwrite) m_state->Overwrite->TrySetResult(confirmed);
}

}  // namespace brevantix

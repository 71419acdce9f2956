/*
 * Keeps everything one page needs (database, worker pools, scripted hosting) in a single State, so
 * a new page means a new State. reset fills the database, ties the page's callbacks to that State
 * and to the harness, starts the first refresh and announces the page; hub calls it with empty
 * lists when there is no page yet. One Dialogs object serves the pages of all States, noting
 * questions in the harness and answering from its fields. A replaced State waits in m_retired
 * until its page has no work open, by the same four conditions that settled checks for the current
 * page.
 */
#include "tests/app/qml/hub_page_harness.hpp"

#include <QQmlEngine>
#include <filesystem>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/qt_application.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {

class HubPageHarness::Dialogs final : public IDialogs {
public:
    explicit Dialogs(HubPageHarness& harness) : m_harness(harness) {}

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string, MessageBoxIcon) override {
        m_harness.m_asked.append(QString::fromStdString(title));
        if (m_harness.m_holdConfirm) {
            // Each held question gets a new source, so an earlier answer cannot settle this one.
            // The task is kept in a local because reset drops m_openQuestion right after answering
            // it, possibly before this coroutine has resumed.
            m_harness.m_openQuestion.emplace("held question");
            const Task<bool> answer = m_harness.m_openQuestion->GetTask();
            co_return co_await answer.WaitAsync();
        }
        co_return m_harness.m_confirmAnswer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox box) override {
        m_harness.m_asked.append(QString::fromStdString(box.Title));
        ++m_harness.m_unsavedPrompts;
        co_return m_harness.m_unsavedAnswer.toStdString();
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }

private:
    HubPageHarness& m_harness;
};

// The member order matters: ConnectionString is built from Root's path, and Hub stands after the
// Reader, Runtime and pools that its callbacks and editors borrow, so that those outlive it.
struct HubPageHarness::State {
    testkit::TempDir Root;
    std::string ConnectionString = FormatConnectionString((Root.Path() / "brevantix.db").string());
    WorkerPool Worker{1};
    WorkerPool Timers{1};
    HubStorageReader Reader;
    testkit::FakeHubRuntime Runtime;
    bool SignedIn = true;
    std::optional<std::string> WebhookUrl;
    std::unique_ptr<HubViewModel> Hub;
    Task<void> Refresh;

    // The page goes first, since its callbacks and editors point into this State. Reads still
    // pending in Reader are waited for next, and the pools stop when neither page nor read is
    // left.
    ~State() {
        Hub.reset();
        testkit::PumpUntil([&] { return Reader.PendingReadCount() == 0; });
        Worker.Stop();
        Timers.Stop();
    }
};

HubPageHarness::HubPageHarness(UiContext& ui, QObject* parent)
    : QObject(parent), m_ui(ui), m_dialogs(std::make_unique<Dialogs>(*this)) {}

// The pages hold a plain pointer to m_dialogs and write to harness fields declared after m_state.
// Default member destruction runs in reverse order and would drop those first, so the retired and
// current States are destroyed here while everything they use still exists.
HubPageHarness::~HubPageHarness() {
    m_retired.clear();
    m_state.reset();
}

HubViewModel* HubPageHarness::hub() {
    if (!m_state) {
        reset({}, {}, true, {});
    }
    return m_state->Hub.get();
}

HubViewModel* HubPageHarness::reset(const QStringList& projects, const QStringList& joined, bool signedIn,
                                    const QString& webhookUrl) {
    // The page of the last state may still be shown: that state goes once the event loop is back, not inside the
    // test's call.
    if (m_state) {
        m_retired.push_back(std::move(m_state));
        ReleaseRetired();
    }
    m_asked.clear();
    m_clipboard.clear();
    m_unsavedPrompts = 0;
    m_unsavedAnswer = QStringLiteral("Cancel");
    m_confirmAnswer = true;
    m_holdConfirm = false;
    // A coroutine of the retired page may be waiting on this question. Answering no lets it go on;
    // left open, it could keep that page busy and ReleaseRetired requeueing.
    if (m_openQuestion) {
        m_openQuestion->TrySetResult(false);
        m_openQuestion.reset();
    }
    auto state = std::make_unique<State>();
    // The callbacks below keep this plain pointer. It stays valid when the unique_ptr moves to
    // m_state and later to m_retired, because the State itself does not change its address.
    State* raw = state.get();
    // Every page starts from a copy of one migrated database.
    if (!m_template) {
        m_template = std::make_unique<testkit::TempDir>();
        DatabaseManager::Migrate(FormatConnectionString((m_template->Path() / "brevantix.db").string()));
    }
    // SQLite in WAL mode can keep committed pages in the -wal file, so copying the main file alone
    // could lose part of the schema.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path from = m_template->Path() / (std::string("brevantix.db") + suffix);
        if (std::filesystem::exists(from)) {
            std::filesystem::copy_file(from, state->Root.Path() / (std::string("brevantix.db") + suffix),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    const HubProjectRepository repository(state->ConnectionString);
    for (const QString& name : projects) {
        testkit::RunAwaitable(state->Worker.GetExecutor(),
                              repository.CreateAsync(name.toStdString(), HubProjectStatus::Active,
                                                     HubCode::NewServerCode(), Clock::System()->UtcNow()));
    }
    const JoinedHubRepository joinedHubs(state->ConnectionString);
    for (const QString& code : joined) {
        testkit::RunAwaitable(state->Worker.GetExecutor(), joinedHubs.SaveAsync(code.toStdString(), std::nullopt));
    }
    state->SignedIn = signedIn;
    if (!webhookUrl.isEmpty()) {
        state->WebhookUrl = webhookUrl.toStdString();
    }

    HubViewModel::Providers providers;
    providers.IsSignedIn = [raw] { return raw->SignedIn; };
    providers.WebhooksAvailable = [raw] { return raw->WebhookUrl.has_value(); };
    providers.WebhookUrl = [raw] { return raw->WebhookUrl; };
    providers.GlobalWebhookDefault = [] { return true; };
    HubViewModel::Options options;
    options.Database = state->ConnectionString;
    options.Dialogs = m_dialogs.get();
    options.Ui = m_ui.GetExecutor();
    options.Contacts = [] {
        return std::vector<ContactItem>{{"ann@example.com", false}, {"bob@studio.test", false},
                                        {"carla@example.com", false}};
    };
    options.MakeEditor = [this, raw](HubProjectSnapshot snapshot) {
        HubEditorEnvironment environment{m_ui.GetExecutor(), raw->Timers.GetExecutor()};
        environment.Dialogs = m_dialogs.get();
        return std::make_unique<HubProjectEditorViewModel>(
            std::move(environment), std::move(snapshot),
            HubProjectRepository(raw->ConnectionString), &raw->Reader, HubStorageOptions{},
            AppRuntime(WindowPresentationProfile::Desktop, "/my-stuff", raw->Root.Path().string()));
    };
    state->Hub = std::make_unique<HubViewModel>(std::move(providers), std::move(options));
    HubViewModel* hub = state->Hub.get();
    // A parentless QObject returned from an invokable would otherwise belong to the QML engine,
    // whose garbage collector could delete the page while the State's unique_ptr still owns it.
    QQmlEngine::setObjectOwnership(hub, QQmlEngine::CppOwnership);
    hub->WriteClipboard = [this](const std::string& text) {
        m_clipboard = QString::fromStdString(text);
        return true;
    };
    hub->EnsureProjectOnline = [raw](const std::string& id, std::int64_t revision) {
        return raw->Runtime.EnsureProjectOnlineAsync(id, revision);
    };
    hub->MemberRemoved = [raw](const std::string& id, std::int64_t revision, const std::string& email) {
        return raw->Runtime.MemberRemovedAsync(id, revision, email);
    };
    hub->BindRuntime(&state->Runtime);
    // m_state is set before hubChanged is emitted: a handler that reads hub while it were null
    // would start another reset. The refresh is stored first too, so settled already sees it.
    m_state = std::move(state);
    raw->Refresh = SpawnTask(m_ui.GetExecutor(), hub->RefreshAsync(), "hub page harness: refresh");
    emit hubChanged();
    return hub;
}

// Drops the retired states whose page has no request open any more (a departure resumes into its page); the others
// are looked at again on the next turn of the event loop.
void HubPageHarness::ReleaseRetired() {
    // Queued, so a State is destroyed from the event loop and not inside the caller. As this is
    // the context object, Qt discards the pending call if the harness is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            std::erase_if(m_retired, [](const std::unique_ptr<State>& state) {
                const HubViewModel& hub = *state->Hub;
                return hub.DepartureState() == HubDepartureState::Idle && state->Refresh.IsCompleted() &&
                       hub.SelectionTask().IsCompleted() && hub.ProjectChangeTask().IsCompleted();
            });
            if (!m_retired.empty()) {
                ReleaseRetired();
            }
        },
        Qt::QueuedConnection);
}

// Call it after reset: each State brings its own Runtime, so an earlier setting does not carry
// over. The error text counts just for a nonzero status; with 0 it is dropped.
void HubPageHarness::setAvailability(int status, const QString& error) {
    if (!m_state) {
        return;
    }
    m_state->Runtime.Availability =
        status == 0 ? HubProjectAvailabilityResult::Online()
                    : HubProjectAvailabilityResult::Failed(static_cast<HubProjectAvailabilityStatus>(status),
                                                           error.toStdString());
}

void HubPageHarness::setSignedIn(bool signedIn) {
    if (m_state && m_state->Hub) {
        m_state->SignedIn = signedIn;
        m_state->Hub->NotifyAccountChanged();
    }
}

bool HubPageHarness::settled() const {
    if (!m_state || !m_state->Hub) {
        return true;
    }
    const HubViewModel& hub = *m_state->Hub;
    return m_state->Refresh.IsCompleted() && hub.SelectionTask().IsCompleted() && hub.ProjectChangeTask().IsCompleted() &&
           hub.DepartureState() == HubDepartureState::Idle;
}

void HubPageHarness::changeWebhookElsewhere(const QString& projectName, bool enabled) {
    if (!m_state) {
        return;
    }
    // Writes through a repository of its own, so nothing here tells the page. Each project with
    // that name is changed, using the revision just read from the list; a project without a name
    // matches an empty projectName.
    const HubProjectRepository repository(m_state->ConnectionString);
    const auto executor = m_state->Worker.GetExecutor();
    for (const HubProject& project : testkit::RunAwaitable(executor, repository.ListProjectsAsync())) {
        if (project.Name.value_or("") == projectName.toStdString()) {
            testkit::RunAwaitable(executor, repository.SetWebhookEnabledAsync(project.ProjectId, enabled,
                                                                              project.Revision));
        }
    }
}

// Does nothing when no question was held. The answered source stays in place until the next held
// question or reset replaces it.
void HubPageHarness::answerConfirm(bool yes) {
    if (m_openQuestion) m_openQuestion->TrySetResult(yes);
}

}  // namespace brevantix

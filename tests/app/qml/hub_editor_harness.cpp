/*
 * Builds a real project editor over a throwaway database and folder, and lets QML tests drive it
 * and read its state. open() seeds a project through the repositories, saves and reloads it, and
 * hands the result to a new editor kept in the shared State. Calls that look at or change the
 * current editor do nothing, or give an empty answer, when none is open. Drags, dialogs and held
 * yields also go through State, so it has to outlive every editor made here.
 */
#include "tests/app/qml/hub_editor_harness.hpp"

#include <QClipboard>
#include <QProcess>
#include <QQuickWindow>
#include <QMimeData>
#include <QGuiApplication>
#include <QQmlEngine>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <optional>

#include "app/desktop/hub/hub_drag_starter.hpp"
#include "app/desktop/hub/hub_file_system_view_base.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/hub/hub_editor_dialogs.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the dialogs and pools declared above the samples
// outlive the editors that point to them.
struct HubEditorHarness::State {
    // One sample: its folder, database and editor.
    struct Sample {
        // Comes first because ConnectionString is built from it. The editor is declared last and
        // so is destroyed before the folder it works in.
        testkit::TempDir Root;
        std::string ConnectionString = FormatConnectionString((Root.Path() / "brevantix.db").string());
        std::unique_ptr<HubProjectEditorViewModel> Editor;
    };

    UiContext* Ui = nullptr;
    WorkerPool Worker{1};
    WorkerPool Timers{1};
    // One instance serves every sample, kept or current; editors hold a plain pointer to it.
    hub_editor_test::EditorDialogs Dialogs;
    std::unique_ptr<Sample> Current;
    std::unique_ptr<Sample> Kept;
    // Read again on each turn of the YieldToUi loop that open() installs, so a change reaches an
    // expansion that is already waiting.
    bool Held = false;
    std::unique_ptr<QProcess> Input;
    // Shared with the drag starters, which a view may still hold after the harness has gone.
    std::shared_ptr<QStringList> Drags = std::make_shared<QStringList>();
};

namespace hub_editor_harness {
// Records each drag and ends it at once (a real drag would wait for the pointer).
class RecordingDragStarter final : public IHubDragStarter {
public:
    RecordingDragStarter(std::shared_ptr<QStringList> drags, bool fail) : m_drags(std::move(drags)), m_fail(fail) {}
    Qt::DropAction Run(QObject*, std::unique_ptr<QMimeData> data, Qt::DropActions actions) override {
        // Thrown before anything is recorded, so a failing drag leaves the list as it was.
        if (m_fail) throw IOException("The display refused the drag.", EIO);
        // Adds one entry per format, so a drag carrying two formats yields two entries. Text "x"
        // offered as text/plain with MoveAction (2) becomes "text/plain=x 2".
        for (const QString& format : data->formats()) {
            m_drags->push_back(format + QLatin1Char('=') + QString::fromUtf8(data->data(format)) + QLatin1Char(' ') +
                               QString::number(static_cast<int>(actions)));
        }
        // Tells the caller that no drop took place, so nothing counts as moved or copied.
        return Qt::IgnoreAction;
    }

private:
    std::shared_ptr<QStringList> m_drags;
    bool m_fail;
};
}  // namespace hub_editor_harness

HubEditorHarness::HubEditorHarness(QObject* parent) : QObject(parent), m_state(std::make_unique<State>()) {}

HubEditorHarness::~HubEditorHarness() {
    // Lets a running xdotool finish, for up to Qt's default of 30 seconds, because destroying a
    // QProcess that still runs kills it.
    if (m_state->Input) m_state->Input->waitForFinished();
    // Both editors go before the pools stop, since their environment holds an executor of Timers.
    m_state->Current.reset();
    m_state->Kept.reset();
    m_state->Worker.Stop();
    m_state->Timers.Stop();
}

// Must run on a thread with a current UiContext, which is dereferenced below. A name that matches
// no branch, "empty" included, gives a project without nodes or rules. The returned editor belongs
// to State and is valid until the next open(), or, once kept, until the next keepOpen().
QObject* HubEditorHarness::open(const QString& sample) {
    State& state = *m_state;
    // Destroys the previous editor and its folder before the new sample is made; a kept sample is
    // not touched.
    state.Current.reset();
    state.Held = false;
    auto made = std::make_unique<State::Sample>();
    const fs::path disk = made->Root.Path() / "disk";
    auto write = [](const fs::path& path) { testkit::WriteFile(path, "0123456789"); };
    // The tables have to exist before the repositories below use this database.
    DatabaseManager::Migrate(made->ConnectionString);
    HubProjectRepository projects(made->ConnectionString);
    // Runs a repository coroutine on the worker and hands back its result, so the seeding steps
    // follow one another in plain order.
    auto run = [&](auto operation) { return testkit::RunAwaitable(state.Worker.GetExecutor(), std::move(operation)); };
    // The name carries markup, so a view that treats it as rich text would show bold text instead
    // of the literal tags.
    const HubProject project = run(projects.CreateAsync("Launch <b>Plan</b>", HubProjectStatus::Active,
                                                        HubCode::NewServerCode(), Clock::System()->UtcNow()));
    HubProjectSnapshot snapshot = *run(projects.LoadSnapshotAsync(project.ProjectId));
    HubMemberRepository members(made->ConnectionString);
    // Collects nodes in memory only; they reach the database with SaveSnapshotAsync near the end.
    HubVirtualTree tree(project.ProjectId);
    std::vector<HubAclRule> rules;
    // Appends a recursive Browse rule with an empty group list. Callers that need another
    // permission or a group edit rules.back() straight after the call, before another rule is
    // added.
    auto rule = [&](Guid node, HubAclAudience audience, std::vector<Guid> memberIds) {
        HubAclRule made(Guid::NewGuid(), project.ProjectId, HubAclTargetKind::StoredNode, node, std::nullopt,
                        std::nullopt, HubPermission::Browse, HubAclScope::Recursive, audience);
        made.MemberIds = std::make_shared<std::vector<Guid>>(std::move(memberIds));
        made.GroupIds = std::make_shared<std::vector<Guid>>();
        rules.push_back(std::move(made));
    };
    if (sample == QStringLiteral("mixed") || sample == QStringLiteral("screenshot")) {
        write(disk / "share" / "inner" / "deep.txt");
        write(disk / "share" / "a.txt");
        write(disk / "nested" / "n.txt");
        write(disk / "src" / "report.pdf");
        write(disk / "src" / "gone.txt");
        fs::create_directories(disk / "missing");
        const Guid shared = tree.AddFolder("Shared", (disk / "share").string()).NodeId;
        const Guid docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        tree.AddFile("report.pdf", (disk / "src" / "report.pdf").string(), docs);
        tree.AddFile("gone.txt", (disk / "src" / "gone.txt").string(), docs);
        tree.AddFolder("Nested", (disk / "nested").string(), docs);
        const Guid broken = tree.AddFolder("Broken", (disk / "missing").string()).NodeId;
        const HubMember ann = run(members.UpsertAsync(
            HubMember(project.ProjectId, "ann@example.com", "ann@example.com", Clock::System()->UtcNow())));
        // The first snapshot was loaded before ann was added. Loading again replaces the whole
        // snapshot, so AccessMode, nodes and rules have to be set after this point.
        snapshot = *run(projects.LoadSnapshotAsync(project.ProjectId));
        if (sample == QStringLiteral("mixed")) {
            // Ann sees Shared alone.
            rule(shared, HubAclAudience::Selected, {ann.MemberId});
        } else {
            // Ann sees everything but the folder Private.
            const Guid hidden = tree.AddFolder("Private", std::nullopt).NodeId;
            write(disk / "src" / "salaries.xlsx");
            tree.AddFile("salaries.xlsx", (disk / "src" / "salaries.xlsx").string(), hidden);
            for (const Guid open : {shared, docs, broken}) rule(open, HubAclAudience::Everyone, {});
            rule(hidden, HubAclAudience::EveryoneExcept, {ann.MemberId});
        }
        snapshot.Project.AccessMode = HubAccessMode::Restrictive;
    } else if (sample == QStringLiteral("acl")) {
        // Restrictive: a linked folder Shared that ann and the group Editors may browse, a virtual folder Docs whose
        // Download rule names no one, twelve members and two groups.
        write(disk / "share" / "a.txt");
        write(disk / "share" / "inner" / "deep.txt");
        write(disk / "src" / "report.pdf");
        const Guid shared = tree.AddFolder("Shared", (disk / "share").string()).NodeId;
        const Guid docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        tree.AddFile("report.pdf", (disk / "src" / "report.pdf").string(), docs);
        std::vector<HubMember> people;
        // ann stays first: people[0] below stands for her both in the rule and in the group.
        for (const char* name : {"ann", "member01", "member02", "member03", "member04", "member05",
                                       "member06", "member07", "member08", "member09", "member10", "member11"}) {
            const std::string email = std::string(name) + "@example.com";
            people.push_back(run(
                members.UpsertAsync(HubMember(project.ProjectId, email, email, Clock::System()->UtcNow()))));
        }
        // Has to come before the groups are set, because the assignment would discard them.
        snapshot = *run(projects.LoadSnapshotAsync(project.ProjectId));
        const HubGroup editors(Guid::NewGuid(), project.ProjectId, "Editors");
        const HubGroup core(Guid::NewGuid(), project.ProjectId, "<b>Core</b>");
        snapshot.Groups = std::make_shared<std::vector<HubGroup>>(std::vector<HubGroup>{editors, core});
        // ann is the one member of Editors, and the rule on Shared names both her and that group,
        // so she is covered directly and through the group.
        snapshot.GroupMembers = std::make_shared<std::vector<HubGroupMember>>(
            std::vector<HubGroupMember>{HubGroupMember(project.ProjectId, editors.GroupId, people[0].MemberId)});
        rule(shared, HubAclAudience::Selected, {people[0].MemberId});
        rules.back().GroupIds = std::make_shared<std::vector<Guid>>(std::vector<Guid>{editors.GroupId});
        rule(docs, HubAclAudience::Selected, {});
        rules.back().Permission = HubPermission::Download;
        snapshot.Project.AccessMode = HubAccessMode::Restrictive;
    } else if (sample == QStringLiteral("gestures")) {
        // Virtual folders to click and drag: Inbox, Projects/Alpha/Drafts, Archive; one linked file.
        tree.AddFolder("Inbox", std::nullopt);
        // Hides the repository called projects within this branch only; the save below uses the
        // repository again.
        const Guid projects = tree.AddFolder("Projects", std::nullopt).NodeId;
        const Guid alpha = tree.AddFolder("Alpha", std::nullopt, projects).NodeId;
        tree.AddFolder("Drafts", std::nullopt, alpha);
        tree.AddFolder("Archive", std::nullopt);
        write(disk / "notes.txt");
        tree.AddFile("notes.txt", (disk / "notes.txt").string());
    } else if (sample == QStringLiteral("long")) {
        for (int i = 0; i < 120; ++i) {
            // Counting from 1000 keeps every number four digits wide (file1000.txt to
            // file1119.txt), so text order and numeric order agree.
            const std::string name = "file" + std::to_string(1000 + i) + ".txt";
            write(disk / name);
            tree.AddFile(name, (disk / name).string());
        }
        // Enough folders for "expand all" to pause on the way.
        for (int i = 0; i < 70; ++i) tree.AddFolder("Folder " + std::to_string(1000 + i), std::nullopt);
        const std::string longName(90, 'L');
        write(disk / "long.txt");
        // The shown name has 94 characters while the file on disk is simply long.txt, so the
        // virtual name and the linked name differ.
        tree.AddFile(longName + ".txt", (disk / "long.txt").string());
    }
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
    snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(std::move(rules));
    run(projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
    // The editor starts from what the database returns rather than from the snapshot assembled
    // above, so it holds the state as stored.
    const HubProjectSnapshot saved = *run(projects.LoadSnapshotAsync(project.ProjectId));
    // A file and a folder vanish after linking: their rows show the unavailable badges.
    fs::remove(disk / "src" / "gone.txt");
    // Samples without these paths pass through unharmed, since removing something that does not
    // exist is not an error for either call.
    fs::remove_all(disk / "missing");

    HubEditorEnvironment environment{UiContext::Current()->GetExecutor(), state.Timers.GetExecutor()};
    environment.Dialogs = &state.Dialogs;
    // While Held is set, the coroutine keeps posting itself to the UI executor, so other UI work
    // still gets its turn during the wait. Once released, or when never held, it makes one
    // ordinary post and returns. The captured reference stays valid because State lives on the
    // heap and outlasts the editors.
    environment.YieldToUi = [&state]() -> boost::asio::awaitable<void> {
        while (state.Held) co_await boost::asio::post(UiContext::Current()->GetExecutor(), boost::asio::use_awaitable);
        co_await boost::asio::post(UiContext::Current()->GetExecutor(), boost::asio::use_awaitable);
    };
    made->Editor = std::make_unique<HubProjectEditorViewModel>(
        std::move(environment), saved, HubProjectRepository(made->ConnectionString), &HubStorageReader::Shared(),
        HubStorageOptions{}, AppRuntime(WindowPresentationProfile::Desktop, "/my-stuff", made->Root.Path().string()));
    // An object without a parent that an invokable returns would otherwise pass to the QML engine,
    // whose garbage collector could delete it while the unique_ptr still owns it.
    QQmlEngine::setObjectOwnership(made->Editor.get(), QQmlEngine::CppOwnership);
    state.Current = std::move(made);
    return state.Current->Editor.get();
}

// Describes this moment only, so tests poll it. With no editor open there is nothing to wait for
// and the answer is true.
bool HubEditorHarness::settled() const {
    if (!m_state->Current) return true;
    for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_state->Current->Editor->RootNodes())) {
        // An invalid task means that no probe was started for the row, which counts as settled.
        if (row->StorageTask.IsValid() && !row->StorageTask.IsCompleted()) return false;
        if (row->IsLoadingChildren()) return false;
    }
    return true;
}

QObject* HubEditorHarness::node(const QString& path) const {
    if (!m_state->Current) return nullptr;
    for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_state->Current->Editor->RootNodes())) {
        if (!row->IsPlaceholder() && row->VirtualPathDisplay() == path) return row;
    }
    return nullptr;
}

void HubEditorHarness::setDrag(int state, const QString& reason) {
    if (!m_state->Current) return;
    HubProjectEditorViewModel& editor = *m_state->Current->Editor;
    // Set before the state changes, so whatever reacts to the change already reads the new reason.
    editor.setDropRejectionReasonText(reason);
    static constexpr HubBrowserDragState kStates[] = {HubBrowserDragState::Idle, HubBrowserDragState::ExternalLink,
                                                      HubBrowserDragState::InternalMove, HubBrowserDragState::Rejected};
    // Out-of-range numbers go to the nearest end: -1 becomes Idle and 7 becomes Rejected.
    editor.DragMachine().Set(kStates[std::clamp(state, 0, 3)]);
}

void HubEditorHarness::setValidationMessage(const QString& text) {
    if (m_state->Current) m_state->Current->Editor->SetValidationMessage(text);
}

void HubEditorHarness::holdExpansion(bool held) {
    m_state->Held = held;
}

void HubEditorHarness::setClipboard(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

// Does nothing unless `node` is a row and an editor is open. A `folder` that is not a row counts
// as null, so the item goes to the root.
void HubEditorHarness::moveInto(QObject* node, QObject* folder) {
    auto* moved = qobject_cast<HubNodeViewModel*>(node);
    if (!m_state->Current || !moved) return;
    const auto* destination = qobject_cast<HubNodeViewModel*>(folder);
    m_state->Current->Editor->MoveInto(moved->NodeId(),
                                       destination ? std::optional<Guid>(destination->NodeId()) : std::nullopt);
}

bool HubEditorHarness::realInput(QObject* window, const QStringList& arguments) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    // A run that is starting or still active is refused, because replacing its QProcess would kill
    // it.
    if (!quick || (m_state->Input && m_state->Input->state() != QProcess::NotRunning)) return false;
    m_state->Input = std::make_unique<QProcess>();
    // Focus and input go into one xdotool call: arguments "key", "Tab" run as "windowfocus --sync
    // ID key Tab". With --sync the keys wait until the window has the focus.
    QStringList all{QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(quick->winId())};
    all += arguments;
    m_state->Input->start(QStringLiteral("xdotool"), all);
    // Waits for the start only. The caller has to return to the event loop for the window to
    // handle the input.
    return m_state->Input->waitForStarted();
}

bool HubEditorHarness::realInputDone() const {
    return !m_state->Input || m_state->Input->state() == QProcess::NotRunning;
}

QString HubEditorHarness::realInputFailure() const {
    QProcess* input = m_state->Input.get();
    // Also empty while the tool is still running, so ask realInputDone() first.
    if (!input || input->state() != QProcess::NotRunning) return {};
    if (input->exitStatus() == QProcess::NormalExit && input->exitCode() == 0) return {};
    // A crash ends up here too, whatever its exit code. Reading drains the error output, so a
    // second call returns only the exit part, such as " (exit 1)".
    return QString::fromLocal8Bit(input->readAllStandardError()) + QStringLiteral(" (exit ") +
           QString::number(input->exitCode()) + QStringLiteral(")");
}

int HubEditorHarness::confirmations() const {
    // open() does not reset this count, so a test compares it with the value from before its
    // action.
    return static_cast<int>(m_state->Dialogs.Confirms.size());
}

QString HubEditorHarness::diskRoot() const {
    return m_state->Current ? QString::fromStdString((m_state->Current->Root.Path() / "disk").string()) : QString();
}

void HubEditorHarness::keepOpen() {
    // Leaves no current editor, so node() returns null until the next open(). The sample kept
    // before is destroyed, even when nothing is open to replace it.
    m_state->Kept = std::move(m_state->Current);
}

void HubEditorHarness::raiseFocusRequests(QObject* editor) {
    if (auto* model = qobject_cast<HubProjectEditorViewModel*>(editor)) {
        model->SelectionFocusRequested.Raise();
        model->RenameFocusRequested.Raise();
    }
}

void HubEditorHarness::recordDrags(QObject* view, bool fail) {
    // Every starter installed here writes to this one list, so the call also drops what other
    // views recorded. It is cleared even if `view` turns out to be of another type.
    m_state->Drags->clear();
    if (auto* base = qobject_cast<HubFileSystemViewBase*>(view)) {
        base->SetDragStarter(std::make_shared<hub_editor_harness::RecordingDragStarter>(m_state->Drags, fail));
    }
}

QString HubEditorHarness::nodeIdOf(QObject* node) const {
    auto* row = qobject_cast<HubNodeViewModel*>(node);
    return row != nullptr ? QString::fromStdString(row->NodeId().ToString()) : QString();
}

QStringList HubEditorHarness::recordedDrags() const {
    return *m_state->Drags;
}

}  // namespace brevantix

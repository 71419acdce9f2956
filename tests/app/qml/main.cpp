// Qt Quick Test runner of the QML views. Harness (the context property "Harness") gives the tests the C++ side:
// the dialogs and their results, a toast model, a scripted diagnostics source, the main window and screenshots.
#include <QDir>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/app/file_drop_target.hpp"
#include "app/desktop/dialogs/dialogs.hpp"
#include "app/desktop/dialogs/receive_policy_windows.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/desktop/markdown/markdown_view_support.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "app/viewmodels/shell/app_toast.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "tests/app/qml/controls_harness.hpp"
#include "tests/app/qml/dialogs_harness.hpp"
#include "tests/app/qml/hub_editor_harness.hpp"
#include "tests/app/qml/hub_harness.hpp"
#include "tests/app/qml/hub_page_harness.hpp"
#include "tests/app/qml/joined_hub_harness.hpp"
#include "tests/app/qml/monitor_harness.hpp"

namespace brevantix {

// Runs the QML test files against real C++ dialogs, windows and view models. Setup creates one
// UiContext and the harness objects, publishes them to the engine's root context and destroys them
// when the run is over. A test calls an invokable method of Harness, which starts a coroutine on
// the UiContext's executor and returns at once; the outcome lands in a member later and a notify
// signal announces it. Tests therefore wait on the property instead of expecting an answer from
// the call. Counters without a notify signal have to be read again, since a binding to them does
// not update.
class Harness : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* toasts READ toasts CONSTANT)
    Q_PROPERTY(QVariant confirmResult READ confirmResult NOTIFY confirmResultChanged)
    Q_PROPERTY(bool diagnosticsReturned READ diagnosticsReturned NOTIFY diagnosticsReturnedChanged)
    Q_PROPERTY(int diagnosticsReads READ diagnosticsReads)
    Q_PROPERTY(int toastActions READ toastActions)
    Q_PROPERTY(QString offerAnswer READ offerAnswer NOTIFY offerAnswerChanged)
    Q_PROPERTY(QStringList droppedPaths READ droppedPaths)
    Q_PROPERTY(int dropCalls READ dropCalls)

public:
    // The toast model is a QObject child of the harness, so the raw pointer needs no delete. The
    // UiContext is only referenced and has to outlive the harness.
    explicit Harness(UiContext& ui) : m_ui(ui), m_toasts(new ObjectListModel<AppToast>(this)) {}

    QObject* toasts() const { return m_toasts; }
    QVariant confirmResult() const { return m_confirmResult; }
    bool diagnosticsReturned() const { return m_diagnosticsReturned; }
    int diagnosticsReads() const { return m_reads->load(); }
    int toastActions() const { return m_toastActions; }

    Q_INVOKABLE void addToast(const QString& title, const QString& message, int kind, bool withAction) {
        auto* toast = new AppToast;
        toast->SetTitle(title);
        toast->SetMessage(message);
        toast->SetKind(kind);
        if (withAction) {
            // The command is a child of its toast and goes away with it. The callback counts on
            // the harness, so toastActions adds up the clicks on all toasts.
            toast->SetActionCommand(new RelayCommand([this](const QVariant&) { ++m_toastActions; }, {}, toast));
        }
        m_toasts->Append(toast);
    }
    Q_INVOKABLE void removeToast(QObject* toast) { m_toasts->Remove(toast); }

    // Opens a main window of the tests' own (the dialogs' owner), or none.
    Q_INVOKABLE QObject* openMainWindow() {
        auto* window = new QQuickWindow;
        window->setTitle(QStringLiteral("Main"));
        window->resize(800, 600);
        window->show();
        WindowHost::SetMainWindow(window);
        return window;
    }
    Q_INVOKABLE void closeMainWindow() {
        if (QWindow* main = WindowHost::MainWindow()) {
            // The host forgets the window before its deletion is scheduled, so nobody can get a
            // dying window from it. deleteLater waits for the event loop, because the QML code
            // making this call may still be running in a handler. Without a main window the call
            // does nothing.
            WindowHost::SetMainWindow(nullptr);
            main->deleteLater();
        }
    }

    // The visible top-level window whose objectName is `name`, or null.
    Q_INVOKABLE QObject* findWindow(const QString& name) const {
        // A window that was closed but not yet deleted can still be in this list, so the
        // visibility test keeps a test from finding a dialog it has already dismissed. If two
        // windows match, the first one listed wins.
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->objectName() == name && window->isVisible()) {
                return window;
            }
        }
        return nullptr;
    }

    Q_INVOKABLE void confirm(const QString& title, const QString& text) {
        // An invalid QVariant reads as undefined in QML, which keeps "not answered yet" apart from
        // an answer of false. It also wipes the answer of an earlier dialog before the new one
        // opens.
        m_confirmResult = {};
        emit confirmResultChanged();
        Spawn(m_ui.GetExecutor(), ConfirmAsync(title.toStdString(), text.toStdString()), "test confirmation");
    }

    // The speed-limits window over the settings of an inert main window model (no database, no background work).
    Q_INVOKABLE QObject* showSpeedLimits() {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        // Destroys the model of an earlier call, whose settings were handed to that call's window;
        // close that window before calling this again.
        m_mainModel = std::make_unique<MainWindowViewModel>(std::move(options));
        // QML may take ownership of a parentless object returned by an invokable method and
        // collect it, while the unique_ptr would delete it as well. Explicit C++ ownership rules
        // that out; the other models returned here need it for the same reason.
        QQmlEngine::setObjectOwnership(m_mainModel.get(), QQmlEngine::CppOwnership);  // returned to QML below
        // The edit begins before the window's coroutine is spawned, so the window opens on an edit
        // already under way.
        m_mainModel->settings()->BeginEditSpeedLimits();
        Spawn(m_ui.GetExecutor(), Dialogs::ShowSpeedLimitsAsync(m_mainModel->settings()), "test speed-limits window");
        return m_mainModel.get();
    }

    // An inert main window view model (no database, no background work), for views that must find it.
    Q_INVOKABLE QObject* mainViewModel() {
        // Built on first use and then shared by all callers, so changes one test makes to it are
        // still there for the next. It is kept apart from m_mainModel, which showSpeedLimits
        // replaces on each call.
        if (!m_inertMainModel) {
            MainWindowViewModel::Options options;
            options.ServicesEnabled = false;
            m_inertMainModel = std::make_unique<MainWindowViewModel>(std::move(options));
            QQmlEngine::setObjectOwnership(m_inertMainModel.get(), QQmlEngine::CppOwnership);
        }
        return m_inertMainModel.get();
    }

    // The window's drop target: with a main window view model it stages into that model; without one it records
    // each call's paths (droppedPaths, dropCalls).
    Q_INVOKABLE QObject* dropTargetFor(QObject* model) {
        // Null, or an object of another type, gives a null model here and the target only records.
        // The callback keeps this plain pointer, so the model has to live as long as files may be
        // dropped on the target.
        auto* mainModel = qobject_cast<MainWindowViewModel*>(model);
        auto* target = new FileDropTarget(
            [this, mainModel](const std::vector<std::string>& paths) {
                ++m_dropCalls;
                // The paths are those of the last drop alone, while the counter adds up: a drop of
                // two files followed by a drop of one leaves one path and a count of 2. Both are
                // recorded with a model too.
                m_droppedPaths.clear();
                for (const std::string& path : paths) m_droppedPaths.push_back(QString::fromStdString(path));
                if (mainModel != nullptr) mainModel->AddStagedItems(paths);
            },
            this);
        // The harness is the parent, so each target made here lives until the harness is
        // destroyed.
        QQmlEngine::setObjectOwnership(target, QQmlEngine::CppOwnership);
        return target;
    }
    QStringList droppedPaths() const { return m_droppedPaths; }
    int dropCalls() const { return m_dropCalls; }

    Q_INVOKABLE void showMarkdown(const QString& heading, const QString& body, int kind) {
        Spawn(m_ui.GetExecutor(), Dialogs::ShowMarkdownAsync("Notice", heading.toStdString(), body.toStdString(), kind),
              "test Markdown dialog");
    }

    // Opens the connection details window over a source that counts its reads.
    Q_INVOKABLE void showDiagnostics() {
        m_diagnosticsReturned = false;
        emit diagnosticsReturnedChanged();
        // The source captures the shared counter instead of the harness, so a read that comes
        // after the harness is gone still has valid memory. The atomic allows reads from another
        // thread.
        auto reads = m_reads;
        reads->store(0);
        ConnectionDiagnosticsSource source(
            [reads] {
                // The number in the message is the value this very read produced: the first read
                // says "Read 1". A test can compare the text on screen with diagnosticsReads.
                const int count = ++*reads;
                ConnectionDiagnosticsSnapshot snapshot;
                snapshot.State = ConnectionDiagnosticsState::Idle;
                snapshot.CanRun = true;
                snapshot.Message = "Read " + std::to_string(count);
                snapshot.Connection = ConnectionLiveFacts{.RelayUsed = false,
                                                          .TransportFamily = "ipv4",
                                                          .LocalIpAddress = "127.0.0.1",
                                                          .RemoteIpAddress = "127.0.0.2"};
                return snapshot;
            },
            [] { return CompletedTask(); }, [] { return CompletedTask(); });
        Spawn(m_ui.GetExecutor(), ShowDiagnosticsAsync(std::move(source)), "test diagnostics window");
    }

    // A receive-policy notice window with paths, shown on its own.
    Q_INVOKABLE QObject* showNotice(int kind, int stage, int status) {
        ReceivePolicyNotice notice;
        // The integers from QML are cast unchecked, so kind, stage and a non-negative status have
        // to be values of their enums.
        notice.Kind = static_cast<ReceivePolicyNoticeKind>(kind);
        notice.Stage = static_cast<ReceivePolicyNoticeStage>(stage);
        // A negative status, such as -1, leaves the rejection status unset; 0 is passed on as a
        // status of its own.
        if (status >= 0) {
            notice.RejectionStatus = static_cast<FileTransferStatus>(status);
        }
        notice.Detail = "Existing destination files were not overwritten.";
        // One path carries markup and a backslash, so a view that interpreted names as rich text
        // would show it differently from the plain string.
        notice.Paths = {"Project/report.pdf", "Project/notes.txt", "<b>Photos</b>\\img.png"};
        notice.ConflictPaths = {"Project/report.pdf"};
        QQuickWindow* window = ReceivePolicyWindows::CreateNoticeDialog(notice);
        window->show();
        return window;
    }

    // The incoming-transfer dialog over an offer of `files` files whose every folder is writable; offerAnswer
    // becomes "accepted|<path>" or "refused" once the window has closed.
    Q_INVOKABLE QObject* showOfferDialog(int files) {
        NetworkManifest manifest;
        manifest.BatchId = std::string(64, 'a');
        for (int i = 0; i < files; ++i) {
            // Each file takes the ten bytes after the one before it: file 2 spans 20 to 30, and
            // three files make a total of 30. The name holds tags for the same reason as in
            // showNotice.
            manifest.Files.push_back({"<b>file" + std::to_string(i) + "</b>.bin", 10, i * 10LL, i * 10LL + 10, {}});
        }
        manifest.TotalVirtualBytes = files * 10LL;
        FileOfferDialogViewModel::Arguments arguments;
        // Count and size repeat what the serialized manifest says; keep them in step when the
        // fixture changes, so that the dialog gets one consistent offer.
        arguments.FileCount = files;
        arguments.TotalBytes = manifest.TotalVirtualBytes;
        arguments.ProposedFolder = "/tmp";
        arguments.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
        arguments.CheckFolder = [](const std::string&, std::int64_t) { return true; };
        arguments.LoadHistory = [] { return std::vector<std::string>{}; };
        arguments.DefaultFolder = "/tmp";
        // Replaces the model of an earlier offer. ShowOfferAsync works on a plain pointer to it,
        // so the earlier dialog must have finished before this runs.
        m_offerModel = std::make_unique<FileOfferDialogViewModel>(std::move(arguments), m_ui.GetExecutor());
        QQmlEngine::setObjectOwnership(m_offerModel.get(), QQmlEngine::CppOwnership);
        // Cleared before the dialog is spawned, so an empty answer means that this offer is still
        // undecided.
        m_offerAnswer.clear();
        emit offerAnswerChanged();
        Spawn(m_ui.GetExecutor(), ShowOfferAsync(m_offerModel.get()), "test offer dialog");
        return m_offerModel.get();
    }
    QString offerAnswer() const { return m_offerAnswer; }

    // Saves the window's picture as <BREVANTIX_SCREENSHOT_DIR>/<name>.png; "" when no folder is set.
    Q_INVOKABLE QString saveScreenshot(QObject* window, const QString& name) const {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        const QString folder = qEnvironmentVariable("BREVANTIX_SCREENSHOT_DIR");
        // An object that is not a QQuickWindow also gives "", and so does a picture that could not
        // be written, as the path is returned only after a successful save.
        if (quick == nullptr || folder.isEmpty()) {
            return {};
        }
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        return quick->grabWindow().save(path) ? path : QString();
    }

    // Lobby: the account's workspace (none, or one with this webhook URL; null: no URL) and the connection phase
    // of a main window view model, as sign-in and room creation set them.
    Q_INVOKABLE void setWorkspaceWebhook(QObject* model, bool workspace, const QVariant& url) {
        auto* main = qobject_cast<MainWindowViewModel*>(model);
        if (main == nullptr) return;
        // Without a workspace the record stays empty, and setting it takes away the workspace an
        // earlier call gave the model.
        AccountRecord record;
        if (workspace) {
            record.CachedEmail = "lobby@brevantix.test";
            record.Workspace = WorkspaceInfo{};
            record.Workspace->Id = 7;
            record.Workspace->Settings = WorkspaceSettings{};
            // Null or undefined from QML leaves the URL unset, while an empty string is stored as
            // a URL that is present but empty.
            if (!url.isNull()) record.Workspace->Settings->WebhookUrl = url.toString().toStdString();
        }
        main->SetAccountRecord(std::move(record));
    }
    Q_INVOKABLE void setConnecting(QObject* model, bool connecting, const QString& phase) {
        auto* main = qobject_cast<MainWindowViewModel*>(model);
        if (main == nullptr) return;
        // The phase goes in before the flag, so whatever reacts to the flag already finds the
        // matching text.
        main->room()->SetConnectionPhase(phase);
        main->room()->SetIsConnecting(connecting);
    }

signals:
    void offerAnswerChanged();
    void confirmResultChanged();
    void diagnosticsReturnedChanged();

private:
    // Gives a task that is complete from the start, so the two actions of the scripted diagnostics
    // source finish as soon as they are awaited.
    static Task<void> CompletedTask() {
        TaskCompletionSource<void> done;
        done.TrySetResult();
        return done.GetTask();
    }

    // The strings are taken by value because the coroutine outlives the call that spawned it;
    // references to confirm's temporaries would dangle. The result is written before the signal,
    // so a handler reads the new answer.
    boost::asio::awaitable<void> ConfirmAsync(std::string title, std::string text) {
        const bool confirmed =
            co_await Dialogs::ConfirmAsync(std::move(title), std::move(text), MessageBoxIcon::Warning);
        m_confirmResult = confirmed;
        emit confirmResultChanged();
    }

    boost::asio::awaitable<void> ShowDiagnosticsAsync(ConnectionDiagnosticsSource source) {
        co_await Dialogs::ShowConnectionDiagnosticsAsync(std::move(source));
        m_diagnosticsReturned = true;
        emit diagnosticsReturnedChanged();
    }

    boost::asio::awaitable<void> ShowOfferAsync(FileOfferDialogViewModel* model) {
        co_await Dialogs::ShowFileOfferDialogAsync(model);
        // Dereferenced without a check: the view model has to hold its answer by the time the
        // dialog's coroutine returns.
        const FileOfferAnswer answer = *model->Answer().TryGetResult();
        // Accepting with the folder "/tmp" gives "accepted|/tmp"; an accepted answer without a
        // path gives "accepted|" with nothing after the bar.
        m_offerAnswer = answer.Accepted ? QStringLiteral("accepted|") + QString::fromStdString(answer.Path.value_or(""))
                                        : QStringLiteral("refused");
        emit offerAnswerChanged();
    }

    UiContext& m_ui;
    ObjectListModel<AppToast>* m_toasts;
    // Kept after the window has closed, until the next offer or the end of the harness, so a test
    // can still inspect the model.
    std::unique_ptr<FileOfferDialogViewModel> m_offerModel;
    QString m_offerAnswer;
    QVariant m_confirmResult;
    bool m_diagnosticsReturned = false;
    std::shared_ptr<std::atomic<int>> m_reads = std::make_shared<std::atomic<int>>(0);
    int m_toastActions = 0;
    QStringList m_droppedPaths;
    int m_dropCalls = 0;
    std::unique_ptr<MainWindowViewModel> m_mainModel;
    std::unique_ptr<MainWindowViewModel> m_inertMainModel;
};

// Qt Quick Test calls these slots by name: applicationAvailable once the application object
// exists, qmlEngineAvailable for the engine of each test file, and cleanupTestCase after the last
// test. Renaming a slot would silently stop it from being called.
class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        // A support page apart from the web site, so the views show which address they were given.
        if (qEnvironmentVariableIsEmpty("BREVANTIX_SUPPORT_URL")) {
            qputenv("BREVANTIX_SUPPORT_URL", "https://help.studio.test/desk");
        }
        DesktopQmlTypes::Register();
        // Created before the harnesses, because several of them take a reference to it.
        m_ui = std::make_unique<UiContext>();
        m_harness = std::make_unique<Harness>(*m_ui);
        m_controls = std::make_unique<ControlsHarness>(*m_ui);
        m_dialogs = std::make_unique<DialogsHarness>(*m_ui);
        m_hub = std::make_unique<HubHarness>();
        m_hubEditor = std::make_unique<HubEditorHarness>();
        m_monitor = std::make_unique<MonitorHarness>(*m_ui);
        m_joined = std::make_unique<JoinedHubHarness>(*m_ui);
        m_hubPage = std::make_unique<HubPageHarness>(*m_ui);
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        // The harness objects are shared by the engines of all test files, so counters and models
        // left by one file are still there in the next.
        engine->rootContext()->setContextProperty(QStringLiteral("Harness"), m_harness.get());
        engine->rootContext()->setContextProperty(QStringLiteral("ControlsHarness"), m_controls.get());
        engine->rootContext()->setContextProperty(QStringLiteral("DialogsHarness"), m_dialogs.get());
        engine->rootContext()->setContextProperty(QStringLiteral("HubHarness"), m_hub.get());
        engine->rootContext()->setContextProperty(QStringLiteral("HubEditorHarness"), m_hubEditor.get());
        engine->rootContext()->setContextProperty(QStringLiteral("MonitorHarness"), m_monitor.get());
        engine->rootContext()->setContextProperty(QStringLiteral("JoinedHarness"), m_joined.get());
        engine->rootContext()->setContextProperty(QStringLiteral("HubPageHarness"), m_hubPage.get());
        MarkdownViewSupport::Register();
        // Each test file has an engine of its own, so the host is pointed at the current one every
        // time.
        WindowHost::Attach(engine, nullptr);
    }
    void cleanupTestCase() {
        // Detached first, so the host keeps no engine while the objects are torn down. The
        // UiContext goes last, since harnesses still refer to it in their destructors' lifetime.
        // Doing this here, and not in Setup's destructor, makes it happen while the application
        // object still exists.
        WindowHost::Attach(nullptr, nullptr);
        m_joined.reset();
        m_hubEditor.reset();
        m_hubPage.reset();
        m_monitor.reset();
        m_hub.reset();
        m_dialogs.reset();
        m_controls.reset();
        m_harness.reset();
        m_ui.reset();
    }

private:
    // Declared first, so that the implicit destruction in reverse order would also remove it after
    // the harnesses.
    std::unique_ptr<UiContext> m_ui;
    std::unique_ptr<Harness> m_harness;
    std::unique_ptr<ControlsHarness> m_controls;
    std::unique_ptr<DialogsHarness> m_dialogs;
    std::unique_ptr<HubHarness> m_hub;
    std::unique_ptr<HubEditorHarness> m_hubEditor;
    std::unique_ptr<MonitorHarness> m_monitor;
    std::unique_ptr<JoinedHubHarness> m_joined;
    std::unique_ptr<HubPageHarness> m_hubPage;
};

}  // namespace brevantix

// Expands to main(), which creates the Setup object and runs the QML tests. The moc file is
// included after it because the Q_OBJECT classes are declared in this .cpp and not in a header.
QUICK_TEST_MAIN_WITH_SETUP(brevantix_qml, brevantix::Setup)

#include "main.moc"

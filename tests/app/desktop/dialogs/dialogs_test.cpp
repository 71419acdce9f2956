/*
 * Opens the application's dialogs as real QML windows and checks what their coroutines hand back.
 * A typical test starts a dialog as a task, pumps the event loop until a window with the expected
 * object name is visible, presses or closes it, and pumps again until the task has completed. The
 * engine and the main window reach the dialogs through static calls on WindowHost, not through
 * arguments, so the fixture attaches them before a dialog starts and detaches them at the end. A
 * test that never calls OpenMainWindow runs its dialogs without a main window.
 */
#include "app/desktop/dialogs/dialogs.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <thread>

#include "app/desktop/app/desktop_qml_types.hpp"
#include "app/desktop/dialogs/folder_picker.hpp"
#include "app/desktop/dialogs/receive_policy_windows.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/desktop/theme/colors.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "app/viewmodels/shell/app_toast.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using testkit::PumpUntil;

// A QML engine for the dialogs and, on request, a main window of the test's own.
class DialogsTest : public testkit::UiTest {
protected:
    // Attaches the engine with no main window. A test that needs one calls OpenMainWindow, so the
    // cases without a main window need no extra setup.
    DialogsTest() {
        DesktopQmlTypes::Register();  // the module, the theme and the shared controls, as the application registers them
        m_engine.addImportPath(QStringLiteral("qrc:/"));
        WindowHost::Attach(&m_engine, nullptr);
        Dialogs::SetPortalBus("");  // no desktop portal: the pickers are the application's own
    }
    // Leaves nothing of one test to the next. The order matters: windows close first, then their
    // deferred deletions run, and the engine is detached last, while m_engine itself still exists
    // because members are destroyed after this body.
    ~DialogsTest() override {
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            // m_main is skipped because its unique_ptr owns it and destroys it after this body.
            if (window != m_main.get()) window->close();
        }
        // Deferred deletions normally wait for control to return to an event loop, which does not
        // happen here, so they are delivered explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WindowHost::Attach(nullptr, nullptr);
    }

    // Creates a main window and registers it with WindowHost. The fixture keeps ownership, and a
    // second call destroys the window of the first, so a returned pointer is good only until the
    // next call. With `visible` false the window is registered but stays hidden.
    QQuickWindow* OpenMainWindow(bool visible = true) {
        m_main = std::make_unique<QQuickWindow>();
        m_main->resize(800, 600);
        if (visible) m_main->show();
        WindowHost::SetMainWindow(m_main.get());
        return m_main.get();
    }

    // The visible window named `name`, waited for.
    static QQuickWindow* WaitForWindow(const QString& name) {
        // Stays null when the wait runs out, so callers have to check the result. If several
        // visible windows share the name, the last one in Qt's list is returned.
        QQuickWindow* found = nullptr;
        PumpUntil([&] {
            for (QWindow* window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() == name && window->isVisible()) {
                    found = qobject_cast<QQuickWindow*>(window);
                }
            }
            return found != nullptr;
        });
        return found;
    }

    // The visual descendant named `name`, or null.
    static QQuickItem* FindItem(QQuickItem* root, const QString& name) {
        // Searches depth first along childItems(), the visual tree, and not along QObject
        // children. Items created by QML views and repeaters are reached this way even where their
        // QObject parent is another object.
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = FindItem(child, name)) return found;
        }
        return nullptr;
    }

    // Presses the button with the given object name. The assertions accept a null window, but a
    // failed one leaves only this helper and the calling test goes on, so the tests wait for the
    // task afterwards.
    static void Press(QQuickWindow* window, const QString& button) {
        ASSERT_NE(window, nullptr);
        QQuickItem* item = FindItem(window->contentItem(), button);
        ASSERT_NE(item, nullptr) << button.toStdString();
        // Calls `clicked` by name through the meta-object instead of sending mouse events, so the
        // button's position and the window's activation play no part.
        QMetaObject::invokeMethod(item, "clicked");
    }

    // Turns the dialog's coroutine into a task on the fixture's executor. The test body is not
    // suspended by it and stays free to find the window and press its buttons while the dialog is
    // open.
    template <class T>
    Task<T> Start(boost::asio::awaitable<T> operation) {
        return SpawnTask(Executor(), std::move(operation), "dialog under test");
    }

    // Pumps events until the task has ended, and gives false if it does not end in time. A failed
    // or cancelled task counts as ended too, so tests check the outcome separately.
    template <class T>
    static bool Finish(const Task<T>& task) {
        return PumpUntil([&] { return task.IsCompleted(); });
    }

    // Declared before m_main so that it is destroyed after it.
    QQmlEngine m_engine;
    std::unique_ptr<QQuickWindow> m_main;
};

// Runs several button sets through the same steps and checks that the pressed label comes back as
// the matching enum value.
TEST_F(DialogsTest, MessageBoxResultsPerButtonSet) {
    OpenMainWindow();
    struct Case {
        MessageBoxButtons buttons;
        const char* press;  // "" closes the window instead
        MessageBoxResult expected;
    };
    // The last case closes a box that has a Cancel button: the expected result is None, so closing
    // is kept apart from pressing Cancel.
    const Case cases[] = {
        {MessageBoxButtons::Ok, "OK", MessageBoxResult::Ok},
        {MessageBoxButtons::OkCancel, "Cancel", MessageBoxResult::Cancel},
        {MessageBoxButtons::OkAbort, "Abort", MessageBoxResult::Abort},
        {MessageBoxButtons::YesNoCancel, "No", MessageBoxResult::No},
        {MessageBoxButtons::YesNoAbort, "Yes", MessageBoxResult::Yes},
        {MessageBoxButtons::YesNoCancel, "", MessageBoxResult::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        Task<MessageBoxResult> result =
            Start(Dialogs::MessageAsync("Title", "Text", c.buttons, MessageBoxIcon::Warning));
        QQuickWindow* box = WaitForWindow(QStringLiteral("messageBox"));
        ASSERT_NE(box, nullptr);
        // The transient parent keeps the box above the main window and ties the two together for
        // the window manager.
        EXPECT_EQ(box->transientParent(), m_main.get());
        if (*c.press == '\0') {
            box->close();
        } else {
            // Buttons are found by their label: "Abort" becomes the object name
            // messageBoxButton_Abort.
            Press(box, QStringLiteral("messageBoxButton_%1").arg(c.press));
        }
        ASSERT_TRUE(Finish(result));
        EXPECT_EQ(result.TryGetResult(), c.expected);
    }
}

// A custom box has no enum: its answer is the label itself. The second round closes the window and
// expects no label. No main window is open here, so the box also has to work without one.
TEST_F(DialogsTest, CustomBoxGivesThePressedLabelOrNone) {
    for (const char* press : {"Keep both", ""}) {
        Task<std::optional<std::string>> result =
            Start(Dialogs::ShowCustomAsync({.Title = "Conflict",
                                            .Text = "A file exists.",
                                            .Icon = MessageBoxIcon::Question,
                                            .Buttons = {"Replace", "Keep both"}}));
        QQuickWindow* box = WaitForWindow(QStringLiteral("messageBox"));
        ASSERT_NE(box, nullptr);
        if (*press == '\0') {
            box->close();
        } else {
            Press(box, QStringLiteral("messageBoxButton_%1").arg(press));
        }
        ASSERT_TRUE(Finish(result));
        // Two optionals are nested here. The dereference takes the task's result, and the inner
        // optional is the user's answer, with nullopt for a closed box.
        EXPECT_EQ(*result.TryGetResult(), *press ? std::optional<std::string>(press) : std::nullopt);
    }
}

// Enter presses the box's default button and Escape its cancel button; without a default button Enter does nothing
// and Escape closes the box with none.
TEST_F(DialogsTest, EnterAndEscapePressTheDefaultAndCancelButtons) {
    struct Case {
        const char* Name;
        std::optional<std::string> Default;
        std::optional<std::string> Cancel;
        Qt::Key Key;
        std::optional<std::string> Expected;
    };
    // Default and Cancel name labels from the button list. In the third case the box still has a
    // button labelled "Cancel", but it is not declared as the cancel button, so Escape must give
    // nullopt and not "Cancel".
    const Case cases[] = {
        {"Enter", "Save", "Cancel", Qt::Key_Return, "Save"},
        {"Escape", "Save", "Cancel", Qt::Key_Escape, "Cancel"},
        {"Escape without a cancel button", "Save", std::nullopt, Qt::Key_Escape, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CustomMessageBox definition{.Title = "Unsaved changes",
                                    .Text = "Save?",
                                    .Icon = MessageBoxIcon::Warning,
                                    .Buttons = {"Save", "Discard changes", "Cancel"},
                                    .DefaultButton = c.Default,
                                    .CancelButton = c.Cancel};
        Task<std::optional<std::string>> result = Start(Dialogs::ShowCustomAsync(definition));
        QQuickWindow* box = WaitForWindow(QStringLiteral("messageBox"));
        ASSERT_NE(box, nullptr);
        // Activation is asynchronous. The key is sent only once the window is active, since before
        // that no item in it may have the focus to receive the key.
        box->requestActivate();
        ASSERT_TRUE(PumpUntil([&] { return box->isActive(); }));
        QTest::keyClick(box, c.Key);
        ASSERT_TRUE(Finish(result));
        EXPECT_EQ(*result.TryGetResult(), c.Expected);
    }
    // No default button: Enter leaves the box open.
    Task<std::optional<std::string>> open = Start(Dialogs::ShowCustomAsync(
        {.Title = "Conflict", .Text = "A file exists.", .Icon = MessageBoxIcon::Question, .Buttons = {"Replace"}}));
    QQuickWindow* box = WaitForWindow(QStringLiteral("messageBox"));
    ASSERT_NE(box, nullptr);
    box->requestActivate();
    ASSERT_TRUE(PumpUntil([&] { return box->isActive(); }));
    QTest::keyClick(box, Qt::Key_Return);
    // Gives a completion that Enter might have queued the chance to run. Without this turn the
    // next check could pass merely because the task had not got that far.
    QCoreApplication::processEvents();
    EXPECT_FALSE(open.IsCompleted());
    // Ends the box the normal way, which shows that it still answers after the ignored Enter and
    // leaves no task pending.
    Press(box, QStringLiteral("messageBoxButton_Replace"));
    ASSERT_TRUE(Finish(open));
    EXPECT_EQ(*open.TryGetResult(), std::optional<std::string>("Replace"));
}

// Checks that an error raised before a window exists is stored in the task, where the caller can
// see it, instead of leaving the caller waiting.
TEST_F(DialogsTest, FailureWhileBuildingReachesTheCaller) {
    WindowHost::Attach(nullptr, nullptr);
    Task<bool> noEngine = Start(Dialogs::ConfirmAsync("Delete", "Delete?", MessageBoxIcon::Question));
    ASSERT_TRUE(Finish(noEngine));
    // The task holds the failure as an exception_ptr, which has to be rethrown to check its type.
    EXPECT_THROW(std::rethrow_exception(noEngine.Exception()), InvalidOperationException);

    // The engine is attached again first: a missing engine and an unknown component raise the same
    // exception type, so without this line the second check could not tell them apart.
    WindowHost::Attach(&m_engine, nullptr);
    EXPECT_THROW(WindowHost::CreateWindow(QStringLiteral("NoSuchWindow"), {}), InvalidOperationException);
}

// Covers the three ways a confirmation ends with a value: no main window, confirmed and declined.
TEST_F(DialogsTest, ConfirmationNeedsAMainWindowAndShowsAHiddenOne) {
    // With no main window to open over, the call ends by itself with false, the same answer as a
    // refusal, so a dangerous setting is not enabled unasked.
    Task<bool> none = Start(ReceivePolicyWindows::ShowConfirmationAsync("Enable?", "Sure?", "Enable"));
    ASSERT_TRUE(Finish(none));
    EXPECT_EQ(none.TryGetResult(), false);

    // Registered but hidden, so that the visibility check further down can only pass if the
    // confirmation itself shows the window.
    QQuickWindow* main = OpenMainWindow(false);
    Task<bool> confirmed = Start(ReceivePolicyWindows::ConfirmDangerAsync(2));
    QQuickWindow* window = WaitForWindow(QStringLiteral("confirmationWindow"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(main->isVisible()) << "the main window is shown first";
    EXPECT_EQ(window->title(), QStringLiteral("Enable destructive overwrites?"));
    EXPECT_EQ(window->modality(), Qt::WindowModal);
    Press(window, QStringLiteral("confirmationConfirm"));
    ASSERT_TRUE(Finish(confirmed));
    EXPECT_EQ(confirmed.TryGetResult(), true);

    Task<bool> cancelled = Start(ReceivePolicyWindows::ShowConfirmationAsync("Enable?", "Sure?", "Enable"));
    // The window goes straight into Press, which checks it for null. If it never appeared, the
    // wait that follows fails too.
    Press(WaitForWindow(QStringLiteral("confirmationWindow")), QStringLiteral("confirmationCancel"));
    ASSERT_TRUE(Finish(cancelled));
    EXPECT_EQ(cancelled.TryGetResult(), false);
}

// Cancellation has to end the task as cancelled and not as false, so that callers can tell it from
// a user who declined. Both a token cancelled beforehand and one cancelled while the window is
// open are tried.
TEST_F(DialogsTest, CancellingAConfirmationClosesItAndFailsAsCancelled) {
    OpenMainWindow();
    CancellationSource before;
    before.Cancel();
    Task<bool> early = Start(ReceivePolicyWindows::ShowConfirmationAsync("T", "M", "OK", before.Token()));
    ASSERT_TRUE(Finish(early));
    EXPECT_TRUE(early.IsCanceled());

    CancellationSource during;
    Task<bool> open = Start(ReceivePolicyWindows::ShowConfirmationAsync("T", "M", "OK", during.Token()));
    // Closing may delete the window, so it is held in a QPointer, which turns null then. The last
    // check accepts either a deleted or a hidden window.
    QPointer<QQuickWindow> window = WaitForWindow(QStringLiteral("confirmationWindow"));
    ASSERT_FALSE(window.isNull());
    // Cancelled from another thread: the close is posted to the UI thread.
    std::thread([&] { during.Cancel(); }).join();
    // The join above blocks the UI thread until Cancel() has returned, so Cancel() must not wait
    // for the window to close. The posted close runs only now, while events are pumped.
    ASSERT_TRUE(Finish(open));
    EXPECT_TRUE(open.IsCanceled());
    EXPECT_TRUE(window.isNull() || !window->isVisible());
}

// Covers a notice raised on a thread other than the UI thread, as well as one raised without a
// main window.
TEST_F(DialogsTest, NoticeFromAWorkerThreadIsShownOverTheMainWindowUntilClosed) {
    ReceivePolicyNotice notice;
    notice.Kind = ReceivePolicyNoticeKind::Skipped;
    notice.Paths = {"a/b.txt"};
    // Without a main window nothing is shown and the call completes at once.
    Task<void> silent = Start(ReceivePolicyWindows::ShowNoticeAsync(notice));
    ASSERT_TRUE(Finish(silent));
    EXPECT_TRUE(silent.IsCompletedSuccessfully());

    OpenMainWindow();
    // Starts the call on a pool thread of its own. Qt windows belong to the GUI thread, so the
    // notice has to move there before it creates one.
    WorkerPool workers(1);
    Task<void> shown = SpawnTask(workers.GetExecutor(), ReceivePolicyWindows::ShowNoticeAsync(notice), "notice");
    QQuickWindow* window = WaitForWindow(QStringLiteral("receivePolicyNotice"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Items skipped"));
    EXPECT_EQ(window->transientParent(), m_main.get());
    // The task lasts as long as the notice is open and completes only after the close button is
    // pressed.
    EXPECT_FALSE(shown.IsCompleted());
    Press(window, QStringLiteral("noticeClose"));
    ASSERT_TRUE(Finish(shown));
    EXPECT_TRUE(shown.IsCompletedSuccessfully());
}

// Follows the model from its first reads to its deletion. The number of snapshot reads shows from
// outside whether the model is still active.
TEST_F(DialogsTest, DiagnosticsModelIsDisposedWithItsWindow) {
    // The counter is shared with the closure, so it stays valid for as long as a copy of the
    // source exists, even beyond this test body.
    auto reads = std::make_shared<std::atomic<int>>(0);
    ConnectionDiagnosticsSource source(
        [reads] {
            ++*reads;
            ConnectionDiagnosticsSnapshot snapshot;
            snapshot.State = ConnectionDiagnosticsState::Running;
            ConnectionDiagnostics local;
            local.InterfaceType = "ethernet";
            // Traced to the end of the test: 12.5 is shown in the row at index 2 as "12.5 ms".
            local.PingMedianMs = 12.5;
            snapshot.Local = local;
            return snapshot;
        },
        [] { return Task<void>(); }, [] { return Task<void>(); });
    Task<void> shown = Start(Dialogs::ShowConnectionDiagnosticsAsync(source));
    // The task ends here although the window stays open, so the window's lifetime cannot depend on
    // the task.
    ASSERT_TRUE(Finish(shown)) << "without a main window it returns at once";
    QQuickWindow* window = WaitForWindow(QStringLiteral("connectionDiagnosticsWindow"));
    ASSERT_NE(window, nullptr);
    // The window publishes its model as a property. The QPointer allows the last check to see that
    // the model was really deleted.
    QPointer<ConnectionDiagnosticsViewModel> model =
        qobject_cast<ConnectionDiagnosticsViewModel*>(window->property("viewModel").value<QObject*>());
    ASSERT_FALSE(model.isNull());
    // Waiting for three reads and not just one shows that reading repeats without any action by
    // the test.
    ASSERT_TRUE(PumpUntil([&] { return reads->load() >= 3; })) << "refreshed by its timer";
    EXPECT_TRUE(model->isRunning());
    const QVariantList rows = model->rows();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows.at(2).value<ConnectionDiagnosticRow>().Label, QStringLiteral("Latency"));
    EXPECT_EQ(rows.at(2).value<ConnectionDiagnosticRow>().Local, QStringLiteral("12.5 ms"));

    // Disposal must happen during close() itself: the next check runs without pumping events in
    // between.
    window->close();
    EXPECT_TRUE(model->IsDisposed());
    // Remembers the count after disposal, so that one more read by Refresh() would show up as a
    // difference.
    const int before = reads->load();
    model->Refresh();
    EXPECT_EQ(reads->load(), before) << "a disposed model reads nothing";
    // Disposal and deletion are separate steps. The model object exists until this deferred
    // deletion is delivered, which is why it could still be called above.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(model.isNull()) << "the model goes with its window";
}

// The connection guide that cannot be opened reaches the user with its link: as a toast on the main window's
// model, or, without that model, in a box over the details window.
TEST_F(DialogsTest, DiagnosticsGuideThatCannotOpenReachesTheUser) {
    const ConnectionDiagnosticsSource source([] { return ConnectionDiagnosticsSnapshot{}; },
                                             [] { return Task<void>(); }, [] { return Task<void>(); });
    // The model is built without its services, since this test needs only its toast list. It is
    // created outside the loop and outlives the windows that refer to it.
    MainWindowViewModel::Options options;
    options.ServicesEnabled = false;
    MainWindowViewModel mainModel(std::move(options));
    const QString url = QString::fromStdString(ConnectionDiagnosticsViewModel::ConnectionGuideUrl());
    // Each round opens a new main window, so the viewModel property set in the first round is not
    // present in the second.
    for (const bool withMainModel : {true, false}) {
        SCOPED_TRACE(withMainModel ? "main window model" : "no main window model");
        OpenMainWindow();
        if (withMainModel) {
            m_main->setProperty("viewModel", QVariant::fromValue(static_cast<QObject*>(&mainModel)));
        }
        // Toasts are counted from the current number, because the first round may leave one
        // behind. With n toasts before, the new one is at index n.
        const int toasts = mainModel.Toasts().count();
        Task<void> shown = Start(Dialogs::ShowConnectionDiagnosticsAsync(source));
        QQuickWindow* window = WaitForWindow(QStringLiteral("connectionDiagnosticsWindow"));
        ASSERT_NE(window, nullptr);
        // Replaces the launcher with a script function that returns false, so opening the guide
        // fails on every machine and no browser is started.
        window->setProperty("launcher", QVariant::fromValue(m_engine.evaluate(QStringLiteral("(uri => false)"))));
        Press(window, QStringLiteral("ConnectionGuideButton"));
        if (withMainModel) {
            ASSERT_TRUE(PumpUntil([&] { return mainModel.Toasts().count() == toasts + 1; }));
            const AppToast* toast = mainModel.Toasts().At(toasts);
            EXPECT_TRUE(toast->message().endsWith(url)) << toast->message().toStdString();
            EXPECT_FALSE(toast->title().isEmpty());
        } else {
            QPointer<QQuickWindow> box = WaitForWindow(QStringLiteral("messageBox"));
            ASSERT_NE(box, nullptr);
            // The box belongs to the details window the user is working in, not to the main window
            // behind it.
            EXPECT_EQ(box->transientParent(), window);
            const QString text = box->property("text").toString();
            EXPECT_TRUE(text.endsWith(url)) << text.toStdString();
            // The message must appear in one place only: when the box is shown, no toast is added.
            EXPECT_EQ(mainModel.Toasts().count(), toasts);
            Press(box, QStringLiteral("messageBoxButton_OK"));
            // The box may be deleted or only hidden after the press, and both count as closed.
            ASSERT_TRUE(PumpUntil([&] { return !box || !box->isVisible(); }));
        }
        window->close();
        ASSERT_TRUE(Finish(shown));
        // Deletes what this round closed while its main window still exists. The next round
        // replaces that window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A folder picker ends without a choice when the window it was opened over goes away first (the dialog it belongs
// to closed under it).
TEST_F(DialogsTest, FolderPickerEndsWithTheWindowItWasOpenedOver) {
    // Held by a unique_ptr so that the test can destroy the owner in the middle of the picker's
    // run.
    auto owner = std::make_unique<QQuickWindow>();
    owner->show();
    // The picker gets the owner as a plain pointer and does not own it. The picker itself has to
    // outlive its running ShowAsync coroutine.
    auto picker = std::make_unique<FolderPicker>(QStringLiteral("Pick"), std::nullopt, owner.get());
    Task<std::vector<QUrl>> picked = Start(picker->ShowAsync());
    QCoreApplication::processEvents();
    // Shows that the picker was really waiting, so that its end can be put down to the owner's
    // destruction.
    EXPECT_FALSE(picked.IsCompleted());
    owner.reset();
    ASSERT_TRUE(Finish(picked));
    // Losing the owner counts as choosing nothing: the task succeeds with an empty list and is
    // neither failed nor cancelled.
    ASSERT_TRUE(picked.IsCompletedSuccessfully());
    EXPECT_TRUE(picked.TryGetResult()->empty());
}

// The picker chooses the folder it shows, an empty one too, and in the files mode the files marked last; Cancel
// chooses nothing. Its texts are read where the user reads them.
TEST_F(DialogsTest, PickerChoosesTheFolderItShowsOrTheMarkedFiles) {
    OpenMainWindow();
    testkit::TempDir root;
    std::filesystem::create_directories(root / "empty");
    testkit::WriteFile(root / "full" / "one.txt", "1");
    testkit::WriteFile(root / "full" / "two.txt", "2");
    testkit::WriteFile(root / "full" / "three.txt", "3");
    // Gives "<missing>" for an item that does not exist, so that it cannot be mistaken for an item
    // with empty text.
    const auto text = [](QQuickWindow* window, const char* name) {
        QQuickItem* item = FindItem(window->contentItem(), QString::fromLatin1(name));
        return item != nullptr ? item->property("text").toString().toStdString() : std::string("<missing>");
    };
    // Entries appear some time after the window or after a change of folder, so the item is
    // awaited before it is pressed.
    const auto pressWhenShown = [](QQuickWindow* window, const QString& name) {
        ASSERT_TRUE(PumpUntil([&] { return FindItem(window->contentItem(), name) != nullptr; })) << name.toStdString();
        Press(window, name);
    };

    {
        // The last argument selects the mode: true picks a folder, false picks files.
        Task<std::vector<std::string>> picked = Start(Dialogs::PickPathsAsync("Stage a folder", root.Path(), true));
        QQuickWindow* window = WaitForWindow(QStringLiteral("pathPickerWindow"));
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->transientParent(), m_main.get());
        EXPECT_EQ(text(window, "pathPickerTitle"), "Stage a folder");
        EXPECT_EQ(text(window, "pathPickerAccept"), "Select Folder");
        EXPECT_EQ(text(window, "pathPickerPath"), root.Path().string());
        // A folder's files are not listed here.
        EXPECT_TRUE(PumpUntil([&] { return FindItem(window->contentItem(), "pathPickerEntry_full") != nullptr; }));
        // One press on a folder enters it, and the path shown changes to root/empty. From then on
        // that is the folder Accept would choose.
        pressWhenShown(window, QStringLiteral("pathPickerEntry_empty"));
        ASSERT_TRUE(PumpUntil([&] { return text(window, "pathPickerPath") == (root / "empty").string(); }));
        // The hint item may exist before it is shown, so the wait covers its visibility as well as
        // its presence.
        QQuickItem* empty = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            empty = FindItem(window->contentItem(), QStringLiteral("pathPickerEmpty"));
            return empty != nullptr && empty->isVisible();
        }));
        EXPECT_EQ(empty->property("text").toString(), QStringLiteral("No folders inside."));
        Press(window, QStringLiteral("pathPickerAccept"));
        ASSERT_TRUE(Finish(picked));
        EXPECT_EQ(*picked.TryGetResult(), std::vector<std::string>{(root / "empty").string()});
    }
    {
        Task<std::vector<std::string>> picked =
            Start(Dialogs::PickPathsAsync("Stage files", (root / "full").string(), false));
        QQuickWindow* window = WaitForWindow(QStringLiteral("pathPickerWindow"));
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(text(window, "pathPickerAccept"), "Open");
        // A press toggles a file's mark. The marks go from {one} to {one, two} to {two}, so "1
        // file marked" is shown and only two.txt is returned.
        pressWhenShown(window, QStringLiteral("pathPickerEntry_one.txt"));
        pressWhenShown(window, QStringLiteral("pathPickerEntry_two.txt"));
        pressWhenShown(window, QStringLiteral("pathPickerEntry_one.txt"));
        EXPECT_EQ(text(window, "pathPickerChoice"), "1 file marked");
        Press(window, QStringLiteral("pathPickerAccept"));
        ASSERT_TRUE(Finish(picked));
        EXPECT_EQ(*picked.TryGetResult(), std::vector<std::string>{(root / "full" / "two.txt").string()});
    }
    {
        Task<std::vector<std::string>> picked = Start(Dialogs::PickPathsAsync("Stage files", root.Path(), false));
        QQuickWindow* window = WaitForWindow(QStringLiteral("pathPickerWindow"));
        ASSERT_NE(window, nullptr);
        // Folders can be entered in the files mode too. three.txt is listed only inside `full`, so
        // finding its entry shows that the folder was opened.
        pressWhenShown(window, QStringLiteral("pathPickerEntry_full"));
        pressWhenShown(window, QStringLiteral("pathPickerEntry_three.txt"));
        // A file is marked at this point, so the empty result shows that Cancel drops the marks.
        Press(window, QStringLiteral("pathPickerCancel"));
        ASSERT_TRUE(Finish(picked));
        EXPECT_TRUE(picked.TryGetResult()->empty());
    }
}

}  // namespace
}  // namespace brevantix

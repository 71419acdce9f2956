/*
 * Builds each dialog as a QML window through WindowHost, fills it with initial properties and
 * suspends the calling coroutine until the window closes. Message boxes share one path, in which
 * button sets become labels and the pressed label is turned back into a result. Windows with a
 * view model differ in who owns that model and in what happens when there is no main window.
 * Folder and file choices go to FolderPicker after the start location has been looked up. An
 * adapter at the end of the chain offers the static operations through the IDialogs interface.
 */
#include "app/desktop/dialogs/dialogs.hpp"

#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <exception>
#include <spdlog/spdlog.h>

#include "app/desktop/dialogs/folder_picker.hpp"
#include "app/desktop/dialogs/receive_policy_windows.hpp"
#include "app/desktop/dialogs/window_host.hpp"
#include "app/desktop/shell/window_links.hpp"
#include "app/services/shell/browser_launcher.hpp"
#include "app/utils/file_utils.hpp"
#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"

namespace brevantix {

namespace {

QString IconName(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Question:
            return QStringLiteral("question");
        case MessageBoxIcon::Warning:
            return QStringLiteral("warning");
        case MessageBoxIcon::Error:
            return QStringLiteral("error");
        case MessageBoxIcon::Information:
            return QStringLiteral("information");
        // None leaves the switch and gives a null string, as does a value outside the enumeration.
        case MessageBoxIcon::None:
            break;
    }
    return {};
}

// Shows a box with the given labels and gives the pressed label, or none.
boost::asio::awaitable<std::optional<std::string>> ShowBoxAsync(const std::string& title, const std::string& text,
                                                                MessageBoxIcon icon,
                                                                const std::vector<std::string>& labels,
                                                                QWindow* owner,
                                                                const std::optional<std::string>& defaultButton = {},
                                                                const std::optional<std::string>& cancelButton = {}) {
    // The parameters are references held across the wait below, so a caller has to await this
    // coroutine in the same expression that creates any temporary arguments.
    QStringList buttons;
    for (const auto& label : labels) {
        buttons.push_back(QString::fromStdString(label));
    }
    QQuickWindow* window =
        WindowHost::CreateWindow(QStringLiteral("MessageBoxWindow"),
                                 {{QStringLiteral("title"), QString::fromStdString(title)},
                                  {QStringLiteral("text"), QString::fromStdString(text)},
                                  {QStringLiteral("icon"), IconName(icon)},
                                  {QStringLiteral("buttons"), buttons},
                                  {QStringLiteral("defaultButton"), QString::fromStdString(defaultButton.value_or(""))},
                                  {QStringLiteral("cancelButton"), QString::fromStdString(cancelButton.value_or(""))}});
    const QVariant result = co_await WindowHost::ShowAndWaitAsync(window, owner, WindowHost::Placement::OnScreen);
    const QString pressed = result.toString();
    // An empty result stands for no button, so a button label must not be empty or its press would
    // be reported as none.
    if (pressed.isEmpty()) {
        co_return std::nullopt;
    }
    co_return pressed.toStdString();
}

// Opens a link from the connection details window: a failure's message (with the link) becomes a toast on the
// main window or, without the main window's model, a box over the details window.
boost::asio::awaitable<void> OpenDetailsLinkAsync(std::string url, QPointer<QQuickWindow> window) {
    // The callback holds the details window through a QPointer copy, because the link may fail to
    // open after that window is gone. It tries the toast first, then a box, and falls back to the
    // log when no UI context exists.
    BrowserLauncher::ShowMessage show = [window](const std::string& title, const std::string& text) {
        if (ToastOnMainWindow(Dialogs::Owner(), QString::fromStdString(title), QString::fromStdString(text))) {
            return;
        }
        UiContext* ui = UiContext::Current();
        if (ui == nullptr) {
            spdlog::warn("[UI] {}: {}", title, text);
            return;
        }
        // If the details window has closed, this is a null pointer rather than an absent owner, so
        // MessageAsync shows an independent box instead of one over the main window.
        QWindow* owner = window.data();
        // This callback is a plain function and cannot await, so the box runs as a coroutine of
        // its own and OpenDetailsLinkAsync does not wait for it to close.
        Spawn(ui->GetExecutor(),
              Dialogs::MessageAsync(title, text, MessageBoxButtons::Ok, MessageBoxIcon::Information, owner),
              "show a link that could not be opened");
    };
    BrowserLauncher::Opener opener = WindowLauncher(window);
    co_await BrowserLauncher::OpenAsync(std::move(url), std::move(show), nullptr, std::move(opener));
}

// Holds no state and forwards to the static operations, so view models can open dialogs through
// IDialogs without knowing the window classes. Boxes opened this way use the default owner.
class DesktopDialogs final : public IDialogs {
public:
    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string title, std::string text,
                                                          MessageBoxButtons buttons, MessageBoxIcon icon) override {
        co_return co_await Dialogs::MessageAsync(std::move(title), std::move(text), buttons, icon);
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon) override {
        co_return co_await Dialogs::ConfirmAsync(std::move(title), std::move(text), icon);
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox definition) override {
        co_return co_await Dialogs::ShowCustomAsync(std::move(definition));
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string windowTitle, std::string heading, std::string markdown,
                                                   int kind) override {
        co_await Dialogs::ShowMarkdownAsync(std::move(windowTitle), std::move(heading), std::move(markdown), kind);
    }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource source) override {
        co_await Dialogs::ShowConnectionDiagnosticsAsync(std::move(source));
    }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title,
                                                                      std::string rememberedFolder) override {
        co_return co_await Dialogs::PickFolderAsync(std::move(title), std::move(rememberedFolder));
    }
    boost::asio::awaitable<std::optional<std::string>> PickFolderOverAsync(std::string title,
                                                                          std::string rememberedFolder,
                                                                          QObject* owner) override {
        // The interface passes the owner as a QObject. One that is null or not a window casts to
        // null, and PickFolderAsync then takes the main window instead.
        co_return co_await Dialogs::PickFolderAsync(std::move(title), std::move(rememberedFolder),
                                                    qobject_cast<QWindow*>(owner));
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject* viewModel) override {
        co_await Dialogs::ShowSpeedLimitsAsync(viewModel);
    }
    boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title, std::string rememberedFolder,
                                                                    bool folders) override {
        co_return co_await Dialogs::PickPathsAsync(std::move(title), std::move(rememberedFolder), folders);
    }
    bool IsMainWindowVisible() const override { return Dialogs::IsMainWindowVisible(); }
    boost::asio::awaitable<void> ShowFileOfferDialogAsync(QObject* viewModel) override {
        co_await Dialogs::ShowFileOfferDialogAsync(viewModel);
    }
    boost::asio::awaitable<void> ShowReceivePolicyNoticeAsync(ReceivePolicyNotice notice) override {
        co_await ReceivePolicyWindows::ShowNoticeAsync(std::move(notice));
    }
};

}  // namespace

namespace {

// Shared by SetPortalBus, which writes it, and PickPathsAsync, which reads it for each folder
// pick. It starts as none, and being a local static it is created on first use.
std::optional<std::string>& PortalBus() {
    static std::optional<std::string> address;
    return address;
}

}  // namespace

void Dialogs::SetPortalBus(std::optional<std::string> address) {
    // Takes effect from the next folder pick; one that has already read the address keeps its own
    // copy.
    PortalBus() = std::move(address);
}

QWindow* Dialogs::Owner() {
    return WindowHost::MainWindow();
}

// The labels double as identifiers: ResultFor compares the pressed text with these exact strings,
// so a label changed here has to change there too or its press would give None.
std::vector<std::string> Dialogs::ButtonLabels(MessageBoxButtons buttons) {
    switch (buttons) {
        case MessageBoxButtons::Ok:
            return {"OK"};
        case MessageBoxButtons::YesNo:
            return {"Yes", "No"};
        case MessageBoxButtons::OkCancel:
            return {"OK", "Cancel"};
        case MessageBoxButtons::OkAbort:
            return {"OK", "Abort"};
        case MessageBoxButtons::YesNoCancel:
            return {"Yes", "No", "Cancel"};
        case MessageBoxButtons::YesNoAbort:
            return {"Yes", "No", "Abort"};
    }
    // Reached only by a value outside the enumeration; the box still gets a button to close it
    // with.
    return {"OK"};
}

// The comparison is exact and case-sensitive, and the label alone decides, whichever button set it
// came from.
MessageBoxResult Dialogs::ResultFor(const std::string& label) {
    if (label == "OK") return MessageBoxResult::Ok;
    if (label == "Yes") return MessageBoxResult::Yes;
    if (label == "No") return MessageBoxResult::No;
    if (label == "Abort") return MessageBoxResult::Abort;
    if (label == "Cancel") return MessageBoxResult::Cancel;
    return MessageBoxResult::None;
}

boost::asio::awaitable<MessageBoxResult> Dialogs::MessageAsync(std::string title, std::string text,
                                                               MessageBoxButtons buttons, MessageBoxIcon icon,
                                                               std::optional<QWindow*> owner) {
    // An absent owner means the main window, while an explicit null pointer means no owner at all.
    // The temporary label list lives until this co_await expression ends, which ShowBoxAsync needs
    // because it takes the list by reference. With YesNo, pressing "No" comes back as that label
    // and ResultFor makes it MessageBoxResult::No.
    const auto pressed = co_await ShowBoxAsync(title, text, icon, ButtonLabels(buttons), owner.value_or(Owner()));
    co_return pressed ? ResultFor(*pressed) : MessageBoxResult::None;
}

boost::asio::awaitable<bool> Dialogs::ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon) {
    // Only the "Yes" button gives true; "No" and closing the box, which gives None, both count as
    // a refusal.
    co_return co_await MessageAsync(std::move(title), std::move(text), MessageBoxButtons::YesNo, icon) ==
        MessageBoxResult::Yes;
}

boost::asio::awaitable<std::optional<std::string>> Dialogs::ShowCustomAsync(CustomMessageBox definition) {
    // The definition was taken by value and lives in this coroutine's frame, so the references
    // passed on stay valid while the box is open. The pressed label is returned as it is, since
    // custom labels have no MessageBoxResult.
    co_return co_await ShowBoxAsync(definition.Title, definition.Text, definition.Icon, definition.Buttons, Owner(),
                                    definition.DefaultButton, definition.CancelButton);
}

boost::asio::awaitable<void> Dialogs::ShowMarkdownAsync(std::string windowTitle, std::string heading,
                                                        std::string markdown, int kind) {
    // The texts are converted into the window's own properties, so the window can outlive this
    // coroutine, as it does when shown without an owner.
    QQuickWindow* window = WindowHost::CreateWindow(QStringLiteral("MarkdownDialogWindow"),
                                                    {{QStringLiteral("title"), QString::fromStdString(windowTitle)},
                                                     {QStringLiteral("heading"), QString::fromStdString(heading)},
                                                     {QStringLiteral("markdown"), QString::fromStdString(markdown)},
                                                     {QStringLiteral("kind"), kind}});
    if (QWindow* owner = Owner(); owner != nullptr) {
        co_await WindowHost::ShowAndWaitAsync(window, owner);
    } else {
        WindowHost::ShowFree(window);
    }
}

boost::asio::awaitable<void> Dialogs::ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource source) {
    // Breaks a circle: the link callback needs the window, the window needs the model, and the
    // model needs the callback. The shared holder starts empty and is filled once the window
    // exists; its QPointer turns null again when the window is destroyed.
    auto shown = std::make_shared<QPointer<QQuickWindow>>();
    // A link that cannot be opened is shown with its address over the window, not only as the window's error line.
    ConnectionDiagnosticsViewModel::Seams seams;
    // The holder is read when a link is opened, not when the callback is made, so it yields the
    // window that is created further down.
    seams.Open = [shown](std::string url, ConnectionDiagnosticsViewModel::Problem) {
        return OpenDetailsLinkAsync(std::move(url), *shown);
    };
    auto viewModel =
        std::make_unique<ConnectionDiagnosticsViewModel>(std::move(source), false, nullptr, std::move(seams));
    // The unique_ptr still owns the model during this call, so an exception from building the
    // window frees it. Ownership passes to the window only afterwards. The cast makes the QVariant
    // hold a plain QObject pointer.
    QQuickWindow* window = WindowHost::CreateWindow(
        QStringLiteral("Room/ConnectionDiagnosticsWindow"),
        {{QStringLiteral("viewModel"), QVariant::fromValue(static_cast<QObject*>(viewModel.get()))}});
    *shown = window;
    // The window disposes the model when it closes; the model goes with the window.
    viewModel.release()->setParent(window);
    // The model now belongs to the window, so both may outlive this coroutine when the window is
    // shown on its own.
    if (QWindow* owner = Owner(); owner != nullptr) {
        co_await WindowHost::ShowAndWaitAsync(window, owner);
    } else {
        WindowHost::ShowFree(window);
    }
}

boost::asio::awaitable<std::optional<std::string>> Dialogs::PickFolderAsync(std::string title,
                                                                            std::string rememberedFolder,
                                                                            QWindow* owner) {
    // The start location is looked up asynchronously and the window may be destroyed meanwhile;
    // the QPointer notices that where a raw pointer would dangle.
    QPointer<QWindow> over(owner != nullptr ? owner : Owner());
    const std::optional<std::string> start = co_await FileUtils::GetPickerStartLocationAsync(std::move(rememberedFolder));
    // Only an owner the caller named ends the pick by going away. If the default main window is
    // gone, the picker opens without an owner.
    if (owner != nullptr && !over) {
        co_return std::nullopt;
    }
    FolderPicker picker(QString::fromStdString(title), start, over.data());
    const std::vector<QUrl> chosen = co_await picker.ShowAsync();
    if (chosen.empty() || chosen.front().isEmpty()) {
        co_return std::nullopt;
    }
    // Only the first URL counts, as this operation returns a single folder.
    co_return FileUtils::ResolveFolderPath(chosen.front().toString().toStdString());
}

boost::asio::awaitable<std::vector<std::string>> Dialogs::PickPathsAsync(std::string title,
                                                                         std::string rememberedFolder, bool folders) {
    // Awaited before Owner() is asked below, so the main window is the one that exists when the
    // picker opens.
    const std::optional<std::string> start = co_await FileUtils::GetPickerStartLocationAsync(std::move(rememberedFolder));
    std::vector<std::string> paths;
    if (folders) {
        // The copy keeps all three states apart: none stays none, and an empty address stays an
        // empty text rather than becoming none.
        std::optional<QString> bus;
        if (PortalBus()) {
            bus = QString::fromStdString(*PortalBus());
        }
        co_return co_await FolderPicker::PickFoldersAsync(QString::fromStdString(title), start, Owner(), bus);
    }
    FolderPicker picker(QString::fromStdString(title), start, Owner(), FolderPicker::Mode::Files);
    const std::vector<QUrl> chosen = co_await picker.ShowAsync();
    for (const QUrl& url : chosen) {
        // Entries that are not local files are dropped, so the result can be shorter than the
        // selection, or empty although something was chosen.
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    }
    co_return paths;
}

boost::asio::awaitable<void> Dialogs::ShowSpeedLimitsAsync(QObject* viewModel) {
    // The view model is not given to the window here, unlike the one in
    // ShowConnectionDiagnosticsAsync. Its owner has to keep it alive while the window is shown,
    // which without a main window is longer than this call lasts.
    QQuickWindow* window = WindowHost::CreateWindow(QStringLiteral("Settings/SpeedLimitsWindow"),
                                                    {{QStringLiteral("viewModel"), QVariant::fromValue(viewModel)}});
    if (QWindow* owner = Owner(); owner != nullptr) {
        co_await WindowHost::ShowAndWaitAsync(window, owner);
    } else {
        WindowHost::ShowFree(window);
    }
}

bool Dialogs::IsMainWindowVisible() {
    const QWindow* owner = Owner();
    return owner != nullptr && owner->isVisible();
}

boost::asio::awaitable<void> Dialogs::ShowFileOfferDialogAsync(QObject* viewModel) {
    auto* offer = qobject_cast<FileOfferDialogViewModel*>(viewModel);
    QWindow* owner = Owner();
    // An offer that cannot be shown is refused at once, so the sender is not left waiting. An
    // object of another type, or null, casts to null and leaves nothing to refuse.
    if (offer == nullptr || owner == nullptr) {
        if (offer != nullptr) {
            offer->TryReject();
        }
        co_return;
    }
    QQuickWindow* window = WindowHost::CreateWindow(QStringLiteral("Room/FileOfferDialog"),
                                                    {{QStringLiteral("viewModel"), QVariant::fromValue(viewModel)}});
    // The model belongs to someone else and may be destroyed while the dialog is open, so it is
    // reached through a QPointer after the wait.
    QPointer<FileOfferDialogViewModel> guard(offer);
    std::exception_ptr failure;
    try {
        co_await WindowHost::ShowAndWaitAsync(window, owner);
    } catch (...) {
        // The exception is kept rather than passed on directly, so the refusal below runs on both
        // paths before the caller sees the failure.
        failure = std::current_exception();
    }
    // Closing the window refuses an offer still open; a window destroyed without closing runs no closing handler
    // and may even abandon the wait, so the offer gets its answer here too.
    if (guard) {
        // This also runs after an ordinary close, so it relies on TryReject leaving an offer that
        // already has its answer as it is.
        guard->TryReject();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

IDialogs& Dialogs::Instance() {
    // Created on first use and kept until the program ends, so callers may hold the reference.
    static DesktopDialogs dialogs;
    return dialogs;
}

}  // namespace brevantix

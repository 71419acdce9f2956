// HubViewModel: the commands on one own project as a whole (create, close, save, share, activate, delete, copy)
// and the availability check that stands before every invitation.
#include <spdlog/spdlog.h>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

namespace {

// Both status changes show this when the editor throws HubRevisionConflictException, so a conflict
// does not read like a general failure.
constexpr const char* kChangedElsewhere = "This project changed elsewhere. Refresh and try again.";

// Empty text counts as blank too, because the search finds no character in it either.
bool IsBlankText(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Strips whitespace at both ends and keeps it inside. For "  My Hub " first is 2 and last is 7, so
// substr(2, 6) gives "My Hub".
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return {};
    }
    // A non-blank character is known to exist here, so this search cannot return npos.
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

// ---- Properties ----

void HubViewModel::SetNewProjectName(std::string name) {
    SetField(m_newProjectName, std::move(name), &HubViewModel::newProjectNameChanged);
}

QString HubViewModel::newProjectNameText() const {
    return ToQString(m_newProjectName);
}

void HubViewModel::setNewProjectNameText(const QString& name) {
    SetNewProjectName(name.toStdString());
}

// Replaces the code that the next CreateProjectCoreAsync stores. It runs again after a successful
// creation, so that the following project does not reuse the code just given away.
void HubViewModel::GenerateNewProjectCredentials() {
    // Not a notified property: no signal carries the secret.
    m_newProjectCode = HubCode::NewServerCode();
}

QString HubViewModel::SelectedCodeDisplay() const {
    return m_selectedProject ? m_selectedProject->CodeDisplay() : QString();
}

// Also false without a selection, so callers that must tell "inactive" from "nothing selected"
// test m_selectedProject as well.
bool HubViewModel::IsProjectActive() const {
    return m_selectedProject && m_selectedProject->Project().Status == HubProjectStatus::Active;
}

// The setter writes no status itself: it starts the toggle command, which works on the selected
// card. The comparison comes first because the command flips the status; without it, a binding
// that writes back the present value would switch the project over. If the command cannot execute,
// the request is dropped.
void HubViewModel::SetIsProjectActive(bool active) {
    if (active == IsProjectActive()) {
        return;
    }
    CommandBase* toggle = ToggleProjectStatusCommand();
    if (toggle->canExecute()) {
        toggle->execute();
    }
}

// With a project selected exactly one of this and ShowSharingControls is true; without one both
// are false.
bool HubViewModel::ShowStartSharing() const {
    return m_selectedProject && !IsProjectActive();
}

bool HubViewModel::ShowSharingControls() const {
    return m_selectedProject && IsProjectActive();
}

// A missing IsSignedIn provider counts as signed in.
bool HubViewModel::IsLoggedIn() const {
    return !m_providers.IsSignedIn || m_providers.IsSignedIn();
}

// Withdraws the error banner only for the two statuses that signing in resolves. An error such as
// TimedOut stays, and so does a sign-in error while the user is still signed out.
void HubViewModel::NotifyAccountChanged() {
    if (m_availabilityError && IsLoggedIn() &&
        (m_availabilityError->second == HubProjectAvailabilityStatus::AuthenticationRequired ||
         m_availabilityError->second == HubProjectAvailabilityStatus::AnonymousBlocked)) {
        SetErrorMessage(std::nullopt);
    }
    Notify(&HubViewModel::isLoggedInChanged);
    Notify(&HubViewModel::webhookUrlDisplayChanged);
    Notify(&HubViewModel::isWebhookAvailableChanged);
}

// The toast callback is optional; without it the message is dropped and the caller carries on.
void HubViewModel::ShowToastText(const std::string& title, const std::string& message, int kind, int seconds) {
    if (ShowToast) {
        ShowToast(title, message, kind, seconds);
    }
}

// ---- Commands ----

CommandBase* HubViewModel::MakeCommand(QPointer<CommandBase>& slot, std::string name,
                                       std::function<boost::asio::awaitable<void>(QVariant)> run) {
    // The factory captures by reference and moves run out of this call's parameter, so it must be
    // called before MakeCommand returns, and no more than once.
    return LazyCommand(slot, [&] {
        // The command can finish after the page is gone, so the handler below reaches the page
        // through this weak pointer and not through this.
        QPointer<HubViewModel> self(this);
        // A failure that reaches the command ends here, logged, with the page's general text.
        auto guarded = [self, name, run = std::move(run)](QVariant parameter) -> boost::asio::awaitable<void> {
            try {
                co_await run(std::move(parameter));
            } catch (const OperationCanceledException&) {
                // Cancellation goes on to the command without a log entry and without touching the
                // busy state.
                throw;
            } catch (const std::exception& e) {
                LogException(spdlog::level::err, "[Hub] Unexpected failure in " + name + ".", e);
                if (self) {
                    // Covers a method that raised the busy flag and threw before lowering it;
                    // otherwise the page would stay busy.
                    self->SetBusy(false);
                }
            }
        };
        return new AsyncCommand(Ui(), std::move(guarded), {}, "hub page: " + name, this);
    });
}

namespace {

// An empty parameter or an object of another type gives null, and the delete and copy methods
// return at once for a null card.
HubProjectDisplay* CardOf(const QVariant& parameter) {
    return qobject_cast<HubProjectDisplay*>(parameter.value<QObject*>());
}

}  // namespace

// Built without MakeCommand because nothing is awaited: it only calls the optional OpenAccount
// callback.
CommandBase* HubViewModel::SignInCommand() {
    return LazyCommand(m_signInCommand, [this] {
        return new RelayCommand(
            [this](const QVariant&) {
                if (OpenAccount) {
                    OpenAccount();
                }
            },
            {}, this);
    });
}

CommandBase* HubViewModel::CreateProjectCommand() {
    return MakeCommand(m_createProjectCommand, "CreateProject",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await CreateProjectAsync(); });
}

CommandBase* HubViewModel::CloseProjectCommand() {
    return MakeCommand(m_closeProjectCommand, "CloseProject",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await CloseProjectAsync(); });
}

CommandBase* HubViewModel::SaveProjectCommand() {
    return MakeCommand(m_saveProjectCommand, "SaveProject",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await SaveProjectAsync(); });
}

CommandBase* HubViewModel::StartSharingCommand() {
    return MakeCommand(m_startSharingCommand, "StartSharing",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await StartSharingAsync(); });
}

CommandBase* HubViewModel::ToggleProjectStatusCommand() {
    return MakeCommand(m_toggleProjectStatusCommand, "ToggleProjectStatus",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await ToggleProjectStatusAsync(); });
}

CommandBase* HubViewModel::DeleteProjectCommand() {
    return MakeCommand(m_deleteProjectCommand, "DeleteProject", [this](QVariant card) -> boost::asio::awaitable<void> {
        // The card travels as a QPointer, so it reads as null if it is destroyed while a dialog or
        // the repository is awaited.
        auto deleting = DeleteProjectAsync(QPointer<HubProjectDisplay>(CardOf(card)));
        co_await std::move(deleting);
    });
}

CommandBase* HubViewModel::CopyProjectCodeCommand() {
    return MakeCommand(m_copyProjectCodeCommand, "CopyProjectCode",
                       [this](QVariant card) -> boost::asio::awaitable<void> {
                           auto copying = CopyProjectCodeAsync(QPointer<HubProjectDisplay>(CardOf(card)));
                           co_await std::move(copying);
                       });
}

CommandBase* HubViewModel::CopySelectedProjectCodeCommand() {
    return MakeCommand(m_copySelectedProjectCodeCommand, "CopySelectedProjectCode",
                       [this](QVariant) -> boost::asio::awaitable<void> {
                           // The selection is read when the command runs and passed by value, so
                           // selecting another project during the availability check does not
                           // change which code is copied.
                           auto copying = CopyProjectCodeAsync(m_selectedProject);
                           co_await std::move(copying);
                       });
}

CommandBase* HubViewModel::CopySelectedProjectIdCommand() {
    return MakeCommand(m_copySelectedProjectIdCommand, "CopySelectedProjectId",
                       [this](QVariant) -> boost::asio::awaitable<void> { co_await CopySelectedProjectIdAsync(); });
}

// ---- Create, close, save ----

boost::asio::awaitable<void> HubViewModel::CreateProjectAsync() {
    // The name is fixed here, before the departure is requested. Later edits to the text field do
    // not change what gets created, and a blank name ends the command before the user is asked
    // anything.
    const std::string name = Trimmed(m_newProjectName);
    if (name.empty()) {
        SetErrorMessage("Enter a project name.");
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // The continuation may run after a wait, so it owns a copy of the name and holds the page
    // weakly; if the page has gone, nothing is created.
    Continuation action = [self, name]() -> boost::asio::awaitable<void> {
        if (self) {
            auto creating = self->CreateProjectCoreAsync(name);
            co_await std::move(creating);
        }
    };
    co_await RequestDepartureAsync(std::move(action), false);
}

// Stores the project, adds and selects its card, waits for that selection to load, and then checks
// that the project can be reached. The page may be destroyed during each await, so self is tested
// afterwards before a member is touched.
boost::asio::awaitable<void> HubViewModel::CreateProjectCoreAsync(std::string name) {
    QPointer<HubViewModel> self(this);
    SetBusy(true);
    SetErrorMessage(std::nullopt);
    try {
        // Both providers are optional and a missing one counts as yes, so webhooks are on when
        // neither is set. If webhooks are unavailable, the global default is not even asked.
        const bool available = !m_providers.WebhooksAvailable || m_providers.WebhooksAvailable();
        const bool webhooks = available && (!m_providers.GlobalWebhookDefault || m_providers.GlobalWebhookDefault());
        const auto repository = Repository();
        auto creating =
            repository->CreateAsync(name, HubProjectStatus::Active, m_newProjectCode, std::nullopt, webhooks);
        const HubProject created = co_await std::move(creating);
        if (!self) {
            co_return;
        }
        auto* card = new HubProjectDisplay(created);
        // The card joins the list before it is selected, so the selection refers to a card the
        // list already holds.
        m_projects->Append(card);
        SetSelectedProject(card);
        // Copied right after the selection is set: by the time the wait ends, the member may hold
        // the task of a later selection.
        const Task<void> loading = m_projectChangeTask;
        // The form is reset only once the project is stored. If CreateAsync throws, the typed name
        // and the code stay as they were for another attempt.
        SetNewProjectName({});
        GenerateNewProjectCredentials();
        // The new editor clears the banner when it opens: the availability text comes after it.
        try {
            co_await loading.WaitAsync();
        } catch (const std::exception& e) {
            // A failed load does not undo the creation: the project exists by now, so the method
            // goes on to the availability check.
            LogException(spdlog::level::err, "[Hub] Failed to load the selected project.", e);
        }
        if (!self) {
            co_return;
        }
        if (created.Status == HubProjectStatus::Active) {
            const HubProjectAvailabilityResult availability =
                co_await EnsureProjectAvailabilityAsync(created.ProjectId);
            if (self && !availability.IsOnline()) {
                // Being unreachable is not a failed creation. The project and its card stay, and
                // the text says first that the project was created.
                SetAvailabilityError(created.ProjectId, availability,
                                     "Project created. " + DescribeProjectAvailability(availability));
            }
        }
    } catch (const HubValidationException& e) {
        if (self) {
            // Validation messages are shown as they are; other failures go to the log and the user
            // sees a general sentence.
            SetErrorMessage(std::string(e.what()));
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to create project.", e);
        if (self) {
            SetErrorMessage("Failed to create the project.");
        }
    }
    if (self) {
        SetBusy(false);
    }
}

boost::asio::awaitable<void> HubViewModel::CloseProjectAsync() {
    // Closing is a request to select no card. The cast gives the null its card type for the call.
    co_await RequestSelectProjectAsync(static_cast<HubProjectDisplay*>(nullptr));
}

boost::asio::awaitable<void> HubViewModel::SaveProjectAsync() {
    if (!m_selectedProject) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    const std::string projectId = m_selectedProject->Project().ProjectId.ToString();
    try {
        auto finding = GetSelectedEditorAsync(projectId);
        HubProjectEditorViewModel* found = co_await std::move(finding);
        QPointer<HubProjectEditorViewModel> editor(found);
        // Without an editor for this project there is nothing to save, and a message already on
        // the page stays.
        if (!self || !editor) {
            co_return;
        }
        SetErrorMessage(std::nullopt);
        co_await editor->SaveIfDirtyAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to save the selected project.", e);
        if (self) {
            SetErrorMessage("Failed to save the project.");
        }
    }
}

// ---- Sharing and status ----

boost::asio::awaitable<void> HubViewModel::StartSharingAsync() {
    // The card is held weakly because several awaits follow, during which the selection can change
    // or the card can be destroyed.
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    SetBusy(true);
    SetErrorMessage(std::nullopt);
    try {
        // Copied out of the card, because the availability check further down needs the id even if
        // the card has gone by then.
        const Guid projectId = card->Project().ProjectId;
        auto finding = GetSelectedEditorAsync(projectId.ToString());
        HubProjectEditorViewModel* found = co_await std::move(finding);
        QPointer<HubProjectEditorViewModel> editor(found);
        // Pending edits are saved before the project goes active, and a false result from the save
        // leaves the status alone. The pointers are tested again to the right of the await because
        // the page, the editor or the card may have gone during the save.
        if (self && editor && co_await editor->SaveIfDirtyAsync() && self && editor && card) {
            // A project that is already active skips the status change but still gets the
            // availability check, so the command also serves to bring an active project back
            // online.
            if (card->Project().Status == HubProjectStatus::Inactive) {
                co_await editor->SetStatusAsync(HubProjectStatus::Active);
            }
            if (self) {
                const HubProjectAvailabilityResult availability = co_await EnsureProjectAvailabilityAsync(projectId);
                if (self && !availability.IsOnline()) {
                    SetAvailabilityError(projectId, availability, DescribeProjectAvailability(availability));
                }
            }
        }
    } catch (const HubRevisionConflictException&) {
        if (self) {
            SetErrorMessage(kChangedElsewhere);
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to start sharing project.", e);
        if (self) {
            SetErrorMessage("Could not start sharing this project. Your setup is still saved here.");
        }
    }
    if (self) {
        SetBusy(false);
        // Runs after a failure too, so the page reads the project's details again whatever the
        // outcome.
        NotifyProjectDetailsChanged();
    }
}

// The two directions differ. Inactive to active goes through StartSharingAsync, with its save and
// availability check; active to inactive only sets the status and does not save pending edits
// first.
boost::asio::awaitable<void> HubViewModel::ToggleProjectStatusAsync() {
    QPointer<HubProjectDisplay> card(m_selectedProject);
    if (!card) {
        co_return;
    }
    if (card->Project().Status == HubProjectStatus::Inactive) {
        // Called before the busy flag is raised here, because StartSharingAsync raises and lowers
        // it itself.
        co_await StartSharingAsync();
        co_return;
    }
    QPointer<HubViewModel> self(this);
    SetBusy(true);
    SetErrorMessage(std::nullopt);
    try {
        auto finding = GetSelectedEditorAsync(card->Project().ProjectId.ToString());
        HubProjectEditorViewModel* found = co_await std::move(finding);
        QPointer<HubProjectEditorViewModel> editor(found);
        if (self && editor) {
            co_await editor->SetStatusAsync(HubProjectStatus::Inactive);
        }
    } catch (const HubRevisionConflictException&) {
        if (self) {
            SetErrorMessage(kChangedElsewhere);
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to change project status.", e);
        if (self) {
            SetErrorMessage("Failed to change the project status.");
        }
    }
    if (self) {
        SetBusy(false);
        // Announced after a failure as well, so a switch the user has flipped reads the project's
        // real status again.
        Notify(&HubViewModel::isProjectActiveChanged);
    }
}

// ---- Delete ----

boost::asio::awaitable<void> HubViewModel::DeleteProjectAsync(QPointer<HubProjectDisplay> card) {
    if (!card) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // A full copy, not a reference into the card: the id, name and revision are needed after the
    // dialogs and after the card has left the list.
    const HubProject project = card->Project();
    IDialogs* dialogs = m_dialogs;
    if (dialogs == nullptr) {
        // Leaves this method and ends in the handler of MakeCommand, which logs it.
        throw InvalidOperationException("No window to ask in.");
    }
    // Asked only when the open editor belongs to the project being deleted; unsaved edits in
    // another project are not affected. After a yes the general question still follows, so such a
    // delete is confirmed twice.
    if (m_editor != nullptr && m_editor->HasUnsavedChanges() && m_editor->Project().ProjectId == project.ProjectId) {
        auto asking = dialogs->ConfirmAsync("Unsaved changes", "This project has unsaved changes. Delete it anyway?",
                                            MessageBoxIcon::Warning);
        const bool anyway = co_await std::move(asking);
        if (!anyway || !self) {
            co_return;
        }
    }
    auto asking = dialogs->ConfirmAsync(
        "Delete project",
        "Delete '" + project.Name.value_or("") +
            "'? This removes the project, its members and virtual filesystem. Files on disk are not affected.",
        MessageBoxIcon::Question);
    const bool confirmed = co_await std::move(asking);
    // A refusal at either question returns before the busy flag or the old message is touched.
    if (!confirmed || !self) {
        co_return;
    }
    SetBusy(true);
    SetErrorMessage(std::nullopt);
    try {
        // The owner's transfer sessions go in the same transaction as the project.
        const auto repository = Repository();
        // If this throws, the code below is skipped: the card stays in the list and the selection
        // does not change.
        co_await repository->DeleteAsync(project.ProjectId);
        if (self) {
            // Taken before the selection is cleared, because both later steps depend on it. The
            // test for a live card matters: with the card gone and nothing selected, two null
            // pointers would compare equal.
            const bool wasSelected = card && card == m_selectedProject;
            // The selection lets go of the card while it still exists, so that the page hears of it.
            if (wasSelected) {
                SetEditor(nullptr);
                SetSelectedProject(nullptr);
            }
            if (card) {
                m_projects->Remove(card.data());
            }
            if (ProjectChanged) {
                // The revision reported is the one the card had when the delete was requested.
                ProjectChanged(project.ProjectId.ToString(), project.Revision);
            }
            // Only deleting the selected project moves the selection, and it goes to the first
            // card left. With A, B and C listed and B selected, deleting B selects A, while
            // deleting C leaves B selected. An emptied list leaves nothing selected.
            if (wasSelected && m_projects->count() > 0) {
                SetSelectedProjectFromList(m_projects->At(0));
                // Copied for the same reason as the load task in CreateProjectCoreAsync: a later
                // selection may replace the member during the wait.
                const Task<void> selection = m_selectionTask;
                co_await selection.WaitAsync();
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to delete project.", e);
        if (self) {
            SetErrorMessage("Failed to delete the project.");
        }
    }
    if (self) {
        SetBusy(false);
    }
}

// ---- Availability and copies ----

boost::asio::awaitable<HubProjectAvailabilityResult> HubViewModel::EnsureProjectAvailabilityAsync(Guid projectId) {
    // Without the callback each project counts as online, so invites are not held back.
    if (!EnsureProjectOnline) {
        co_return HubProjectAvailabilityResult::Online();
    }
    const std::string id = projectId.ToString();
    const HubProjectDisplay* card = FindProject(id);
    // A project that has no card in the list is passed on with revision 0.
    const std::int64_t revision = card != nullptr ? card->Project().Revision : 0;
    // The coroutine keeps its own copy of the callback, so the function object outlives the wait
    // even if the page is destroyed or the callback is replaced.
    const auto ensure = EnsureProjectOnline;
    QPointer<HubViewModel> self(this);
    try {
        auto ensuring = ensure(id, revision);
        HubProjectAvailabilityResult result = co_await std::move(ensuring);
        // The project is online now: an earlier error about its availability is out of date.
        if (self && result.IsOnline() && m_availabilityError && m_availabilityError->first == projectId) {
            SetErrorMessage(std::nullopt);
        }
        co_return result;
    } catch (const OperationCanceledException&) {
        // Cancellation becomes a TimedOut result and other exceptions become HostUnavailable, so
        // callers handle one result type and need no handler of their own for a failed check.
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::TimedOut,
                                                       std::string(hub_availability_error::RegistrationCancelled));
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to make project " + id + " available.", e);
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::HostUnavailable,
                                                       std::string(e.what()));
    }
}

// Builds one sentence from the status and adds the error detail in parentheses. TimedOut with the
// error "no route" gives "Signaling registration did not complete in time. (no route)".
std::string HubViewModel::DescribeProjectAvailability(const HubProjectAvailabilityResult& result) {
    std::string text;
    switch (result.Status) {
        case HubProjectAvailabilityStatus::ProjectNotFound:
            text = "This project no longer exists.";
            break;
        case HubProjectAvailabilityStatus::Inactive:
            text = "Activate this project before sharing its invite.";
            break;
        case HubProjectAvailabilityStatus::RegistrationRejected:
            text = "The signaling server rejected this project's registration.";
            break;
        case HubProjectAvailabilityStatus::AuthenticationRequired:
            text = "Sign in before sharing this project's invite.";
            break;
        case HubProjectAvailabilityStatus::TimedOut:
            text = "Signaling registration did not complete in time.";
            break;
        case HubProjectAvailabilityStatus::Stopped:
            text = "Hub hosting is stopped.";
            break;
        case HubProjectAvailabilityStatus::AnonymousBlocked:
            text = "Sign in to host Hub projects.";
            break;
        case HubProjectAvailabilityStatus::WorkspaceMismatch:
            text = "This project belongs to a different workspace.";
            break;
        case HubProjectAvailabilityStatus::HardwareHashRequired:
            text = "This device is not authorized to host Hub projects.";
            break;
        // Takes HostUnavailable and each status without a case above. The callers here ask for a
        // text only after IsOnline has returned false.
        default:
            text = "Hub hosting is currently unavailable.";
            break;
    }
    // A blank detail is left out, which avoids a sentence ending in empty parentheses.
    if (result.Error && !IsBlankText(*result.Error)) {
        text += " (" + *result.Error + ")";
    }
    return text;
}

// Reports a failure as a toast and not in the page's banner. The card is read only before the
// wait, so callers must test it again before they use it.
boost::asio::awaitable<bool> HubViewModel::EnsureInviteIsAvailableAsync(QPointer<HubProjectDisplay> card) {
    if (!card) {
        co_return false;
    }
    QPointer<HubViewModel> self(this);
    const HubProjectAvailabilityResult result = co_await EnsureProjectAvailabilityAsync(card->Project().ProjectId);
    if (result.IsOnline()) {
        // Returned without testing the page, so a true result does not mean the page still exists.
        co_return true;
    }
    if (self) {
        ShowToastText("Invite unavailable", DescribeProjectAvailability(result), 3, 0);
    }
    co_return false;
}

boost::asio::awaitable<void> HubViewModel::CopyProjectCodeAsync(QPointer<HubProjectDisplay> card) {
    if (!card) {
        co_return;
    }
    QPointer<HubViewModel> self(this);
    // The await stands first so that self and card are tested after it; either may have been
    // destroyed while the check ran.
    if (co_await EnsureInviteIsAvailableAsync(card) && self && card) {
        auto copying = CopyToClipboardAsync(card->CodeDisplay().toStdString(), "Invite code");
        co_await std::move(copying);
    }
}

// The id is copied without the availability check that precedes copying an invite code, so it also
// works for an inactive or unreachable project.
boost::asio::awaitable<void> HubViewModel::CopySelectedProjectIdAsync() {
    if (!m_selectedProject) {
        co_return;
    }
    auto copying = CopyToClipboardAsync(m_selectedProject->ProjectIdDisplay().toStdString(), "Project ID");
    co_await std::move(copying);
}

boost::asio::awaitable<void> HubViewModel::CopyToClipboardAsync(std::string text, std::string label) {
    // The clipboard callback is optional; without it the command ends with no toast.
    if (!WriteClipboard) {
        co_return;
    }
    bool written = false;
    try {
        written = WriteClipboard(text);
    } catch (const std::exception& e) {
        // Logs the exception's message but not the text being copied, which may be an invite code.
        spdlog::debug("[Hub] Failed to copy to the clipboard. {}", e.what());
        ShowToastText("Copy failed", "Could not copy to the clipboard.", 3, 0);
        co_return;
    }
    // A window without a clipboard copies nothing and says nothing.
    if (written) {
        ShowToastText("Copied", label + " copied to the clipboard.", 1, 5);
    }
}

}  // namespace brevantix

// HubViewModel: the own projects, their selection and the unsaved-changes prompt that guards it.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <set>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

// The executor on which this page's tasks and posted signals run. It throws when none was set, so
// whatever starts a task here, such as a selection change, needs the executor in place first.
UiExecutor HubViewModel::Ui() const {
    if (!m_ui) {
        throw InvalidOperationException("The hub page has no UI thread.");
    }
    return *m_ui;
}

QObject* HubViewModel::projectsModel() const {
    return m_projects;
}

int HubViewModel::CreatedProjectCount() const {
    return m_projects->count();
}

// The selection is held in a QPointer, so this turns null by itself once the card is destroyed.
// Callers should not keep the raw pointer across a suspension.
HubProjectDisplay* HubViewModel::SelectedProject() const {
    return m_selectedProject.data();
}

QObject* HubViewModel::selectedProjectObject() const {
    return m_selectedProject.data();
}

// The cast gives null for null and for an object of another type; both are then treated as a
// request to select nothing.
void HubViewModel::setSelectedProjectObject(QObject* project) {
    SetSelectedProjectFromList(qobject_cast<HubProjectDisplay*>(project));
}

QObject* HubViewModel::editorObject() const {
    return m_editor;
}

QString HubViewModel::errorMessageText() const {
    return m_errorMessage ? ToQString(*m_errorMessage) : QString();
}

std::string HubViewModel::HostSelectionTitle() const {
    return m_projects->count() > 0 ? "Your projects, in one place" : "Run your own automations.";
}

std::string HubViewModel::HostSelectionDescription() const {
    return m_projects->count() > 0
               ? "Select a project in the sidebar to manage its files, collaborators and transfers."
               : "Set up a project to share folders, collect uploads and connect your studio's workflow.";
}

QString HubViewModel::hostSelectionTitleText() const {
    return ToQString(HostSelectionTitle());
}

QString HubViewModel::hostSelectionDescriptionText() const {
    return ToQString(HostSelectionDescription());
}

void HubViewModel::SetBusy(bool busy) {
    SetField(m_isBusy, busy, &HubViewModel::isBusyChanged);
}

// Each new message, including none, also drops the availability record, so that record can't
// outlive the text it belongs to.
void HubViewModel::SetErrorMessage(std::optional<std::string> message) {
    m_availabilityError.reset();
    SetField(m_errorMessage, std::move(message), &HubViewModel::errorMessageChanged);
}

void HubViewModel::SetAvailabilityError(Guid projectId, const HubProjectAvailabilityResult& result, std::string text) {
    // The message has to be set first: SetErrorMessage resets m_availabilityError, so with the two
    // lines swapped the status would be lost at once.
    SetErrorMessage(std::move(text));
    m_availabilityError.emplace(projectId, result.Status);
}

// A linear search that compares the id's text form, so the caller's text must be written the way
// Guid::ToString writes it. Null means that no listed project has this id. The pointer is good
// only until the next refresh replaces the cards.
HubProjectDisplay* HubViewModel::FindProject(const std::string& projectId) const {
    for (int row = 0; row < m_projects->count(); ++row) {
        HubProjectDisplay* card = m_projects->At(row);
        if (card->Project().ProjectId.ToString() == projectId) {
            return card;
        }
    }
    return nullptr;
}

bool HubViewModel::HasProject(const std::string& projectId) const {
    return FindProject(projectId) != nullptr;
}

// ---- Selection ----

void HubViewModel::SetSelectedProjectFromList(HubProjectDisplay* project) {
    // Also ends the echo: when the list writes back the selection it was just told about, nothing
    // happens.
    if (project == m_selectedProject) {
        return;
    }
    // While a departure is already being asked or carried out, a second request is refused and the
    // list is told to show the real selection again.
    if (m_departure.State() != HubDepartureState::Idle) {
        RestoreSelectionBindings();
        return;
    }
    // The coroutine lambda captures nothing and takes page and card as parameters. Parameters are
    // copied into the coroutine's frame, whereas captures live in the lambda object, which is gone
    // when this method returns.
    QPointer<HubViewModel> self(this);
    // A failed request is logged and the lists show the selection that stays.
    auto request = [](QPointer<HubViewModel> page, QPointer<HubProjectDisplay> card) -> boost::asio::awaitable<void> {
        try {
            if (page) {
                co_await page->RequestSelectProjectAsync(card.data());
            }
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Hub] Failed to change the created-project selection.", e);
            if (page) {
                page->RestoreSelectionBindings();
            }
        }
    };
    m_selectionTask = SpawnTask(Ui(), request(self, QPointer<HubProjectDisplay>(project)), "select a hub project");
}

// An id that is not listed is ignored without an error.
boost::asio::awaitable<void> HubViewModel::RequestSelectProjectAsync(std::string projectId) {
    if (HubProjectDisplay* card = FindProject(projectId)) {
        co_await RequestSelectProjectAsync(card);
    }
}

// Asks to leave the present selection and switches once that is granted. The result is true when
// the project is selected already or the departure went through, and false when it was refused, in
// which case the lists are put back. The switch itself is the action handed to
// RequestDepartureAsync, and it finishes only after the project's load and the joined hub's task
// have finished.
boost::asio::awaitable<bool> HubViewModel::RequestSelectProjectAsync(HubProjectDisplay* project) {
    if (project == m_selectedProject) {
        co_return true;
    }
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectDisplay> card(project);
    // A null card can later mean two things: nothing was wanted, or the wanted card was destroyed
    // while waiting. The flag and the id are kept to tell these apart and to find the project's
    // new card.
    const bool wanted = project != nullptr;
    const std::string wantedId = wanted ? project->Project().ProjectId.ToString() : std::string();
    Continuation action = [self, card, wanted, wantedId]() -> boost::asio::awaitable<void> {
        if (!self) {
            co_return;
        }
        // A refresh while the user was asked replaced the cards: the project's new card; a project gone is not
        // selected any more.
        HubProjectDisplay* target = card ? card.data() : (wanted ? self->FindProject(wantedId) : nullptr);
        if (wanted && target == nullptr) {
            co_return;
        }
        self->SetSelectedProject(target);
        // The task is copied into a local because the member may be reassigned by another
        // selection, or destroyed with the page, during the wait.
        const Task<void> loading = self->m_projectChangeTask;
        co_await loading.WaitAsync();
        if (!self) {
            co_return;
        }
        // A joined hub that gave way is left when the request ends.
        const Task<void> joined = self->m_joinedSelectionTask;
        co_await joined.WaitAsync();
    };
    const bool departed = co_await RequestDepartureAsync(std::move(action), false);
    if (!departed && self) {
        RestoreSelectionBindings();
    }
    co_return departed;
}

// Raises the change signals although nothing changed, so bound views read the selection again and
// drop a row the user clicked in vain. Posting lets the view finish its own selection change
// first; a signal raised in the middle of it could be overwritten.
void HubViewModel::RestoreSelectionBindings() {
    QPointer<HubViewModel> self(this);
    boost::asio::post(Ui(), [self] {
        if (self) {
            emit self->selectedProjectChanged();
            emit self->selectedJoinedHubChanged();
        }
    });
}

// Switches at once, without asking about unsaved changes; user requests go through
// RequestSelectProjectAsync instead. The field is set before the signal, so listeners already read
// the new card.
void HubViewModel::SetSelectedProject(HubProjectDisplay* project) {
    HubProjectDisplay* previous = m_selectedProject.data();
    if (previous == project) {
        return;
    }
    m_selectedProject = project;
    Notify(&HubViewModel::selectedProjectChanged);
    OnSelectedProjectChanged(previous, project);
}

// Moves the selection to a new card of the same project without OnSelectedProjectChanged, so no
// load starts and the open editor stays untouched. A null card means the project is gone and goes
// through the full deselection.
void HubViewModel::RepointSelectedProject(HubProjectDisplay* card) {
    if (card == nullptr) {
        SetSelectedProject(nullptr);
        return;
    }
    m_selectedProject = card;
    // The old connection must be dropped before the field is overwritten with the new one, or the
    // former card could go on raising this page's signals.
    disconnect(m_selectedCardConnection);
    m_selectedCardConnection =
        connect(card, &HubProjectDisplay::projectChanged, this, [this] { NotifyProjectDetailsChanged(); });
    Notify(&HubViewModel::selectedProjectChanged);
    NotifyProjectDetailsChanged();
}

// Carries out what follows from a selection change: moves the card connection, updates the
// dependent properties and the monitor, and starts the load. It doesn't wait for the load;
// m_projectChangeTask and m_selectionTask let others do so.
void HubViewModel::OnSelectedProjectChanged(HubProjectDisplay* previous, HubProjectDisplay* current) {
    (void)previous;
    disconnect(m_selectedCardConnection);
    if (current != nullptr) {
        m_selectedCardConnection =
            connect(current, &HubProjectDisplay::projectChanged, this, [this] { NotifyProjectDetailsChanged(); });
    }
    // A joined hub gives way first; its disconnect is the joined-selection task, the project's load the selection's.
    OnCreatedProjectSelected(current);
    NotifyProjectDetailsChanged();
    Notify(&HubViewModel::hasMembersChanged);
    m_serverMonitor->SelectProject(current != nullptr ? std::optional<Guid>(current->Project().ProjectId)
                                                      : std::nullopt);
    m_projectChangeTask =
        SpawnTask(Ui(), OnProjectChangedAsync(QPointer<HubProjectDisplay>(current)), "load the selected hub project");
    // Set last, so that whoever awaits the selection waits for this project's load, even if
    // OnCreatedProjectSelected put another task there.
    m_selectionTask = m_projectChangeTask;
}

// Raises the properties computed from the selected project. It serves both a change of selection
// and a change within the selected card, which reaches it through the projectChanged connection.
void HubViewModel::NotifyProjectDetailsChanged() {
    Notify(&HubViewModel::selectedCodeDisplayChanged);
    Notify(&HubViewModel::isProjectActiveChanged);
    Notify(&HubViewModel::isProjectWebhookEnabledChanged);
    Notify(&HubViewModel::projectReceivePolicyIndexChanged);
    // The descriptions follow the project at once and the stored defaults when they are read.
    Notify(&HubViewModel::joinedReceivePolicyDescriptionChanged);
    Notify(&HubViewModel::projectReceivePolicyDescriptionChanged);
    RefreshReceivePolicyDefaults();
    Notify(&HubViewModel::showStartSharingChanged);
    Notify(&HubViewModel::showSharingControlsChanged);
}

// Loads snapshot, editor and members for the new selection. The selection may change again at each
// await, so each step first checks that the card is alive and still selected; a load that was
// overtaken stops without touching the newer one's state.
boost::asio::awaitable<void> HubViewModel::OnProjectChangedAsync(QPointer<HubProjectDisplay> card) {
    QPointer<HubViewModel> self(this);
    SetMembersError(std::nullopt);
    // With nothing selected, the editor and the member list are emptied here, and no store is
    // read.
    if (!card) {
        SetEditor(nullptr);
        m_emails->clear();
        NotifyMembersChanged();
        co_return;
    }
    const Guid projectId = card->Project().ProjectId;
    // An editor already open for this project is kept. After a refresh the same project arrives on
    // a new card, and rebuilding the editor would throw away its unsaved changes.
    if (card != m_selectedProject || (m_editor != nullptr && m_editor->Project().ProjectId == projectId)) {
        co_return;
    }
    const auto repository = Repository();
    std::optional<HubProjectSnapshot> snapshot = co_await repository->LoadSnapshotAsync(projectId);
    if (!self || !snapshot || !card || card != m_selectedProject) {
        co_return;
    }
    // The card takes the project data just read, so card and editor start from the same snapshot.
    card->SetProject(snapshot->Project);
    if (m_makeEditor) {
        SetEditor(m_makeEditor(std::move(*snapshot)));
    }
    co_await LoadEmailsAsync(card);
    if (self && card && card == m_selectedProject) {
        // Neither task is awaited: the selection counts as loaded without them, and a slow contact
        // read doesn't delay those who wait for it.
        Spawn(Ui(), TouchProjectAsync(projectId), "record a hub project's access");
        Spawn(Ui(), StartIfAlive(this, RefreshAvailableContactsAsync()), "read the member suggestions");
    }
}

// Recording the access is a side matter, so a failure goes to the debug log and is not shown to
// the user.
boost::asio::awaitable<void> HubViewModel::TouchProjectAsync(Guid projectId) {
    try {
        const auto repository = Repository();
        co_await repository->TouchAsync(projectId);
    } catch (const std::exception& e) {
        spdlog::debug("[Hub] Failed to record project access. {}", e.what());
    }
}

// Replaces the editor, or closes it when given null. The page holds it as a raw pointer and owns
// it through the Qt parent, which is why the unique_ptr is released. Setting null over null
// returns early and leaves the error message as it is.
void HubViewModel::SetEditor(std::unique_ptr<HubProjectEditorViewModel> editor) {
    if (m_editor == nullptr && editor == nullptr) {
        return;
    }
    if (HubProjectEditorViewModel* old = m_editor) {
        // The subscription is removed before Dispose, so a change the old editor raises while
        // closing no longer reaches OnProjectPersisted. deleteLater postpones the destruction to
        // the event loop, since a call from that editor may still be on the stack.
        old->ProjectChanged.Remove(m_editorSubscription);
        old->Dispose();
        old->setParent(nullptr);
        old->deleteLater();
    }
    m_editor = editor.release();
    if (m_editor != nullptr) {
        m_editor->setParent(this);
        // The handlers stored in the editor hold a guarded pointer and check it, so a late call
        // finds null instead of a destroyed page.
        QPointer<HubViewModel> self(this);
        m_editorSubscription = m_editor->ProjectChanged.Add([self](const HubProject& project) {
            if (self) {
                self->OnProjectPersisted(project);
            }
        });
        // An item's "show transfers" focuses the monitor on that item's live transfers.
        m_editor->Access().ShowTransferActivityHandler = [self](HubNodeViewModel* row) {
            if (self && row != nullptr) {
                const std::vector<Guid>& ids = row->ActiveTransferIds();
                self->m_serverMonitor->FocusTransfers(std::set<Guid>(ids.begin(), ids.end()),
                                                      row->Name().toStdString());
            }
        };
        // The transfers live now, not only those of the monitor's next change.
        m_editor->Access().UpdateTransferActivity(m_serverMonitor->ProjectTransfers());
    }
    Notify(&HubViewModel::editorChanged);
    SetErrorMessage(std::nullopt);
}

// Takes over a project the editor has stored: the card gets the new data, an error shown for the
// selected project is cleared, and ProjectChanged, if set, is told the id and revision. The card
// is looked up by id because a refresh may have replaced it since the editor was opened.
void HubViewModel::OnProjectPersisted(const HubProject& project) {
    const std::string id = project.ProjectId.ToString();
    if (HubProjectDisplay* card = FindProject(id)) {
        card->SetProject(project);
    }
    if (m_selectedProject && m_selectedProject->Project().ProjectId == project.ProjectId) {
        SetErrorMessage(std::nullopt);
    }
    if (ProjectChanged) {
        ProjectChanged(id, project.Revision);
    }
}

// Copies the monitor's counts onto the cards. New cards start without them, so a refresh calls
// this right after filling the list.
void HubViewModel::UpdateServerProjectSummaries() {
    for (int row = 0; row < m_projects->count(); ++row) {
        HubProjectDisplay* card = m_projects->At(row);
        const auto summary = m_serverMonitor->GetProjectSummary(card->Project().ProjectId);
        card->SetActiveTransferCount(summary.ActiveTransfers);
        card->SetPendingTransferCount(summary.PendingUploads);
        card->SetUnseenActivityCount(summary.UnseenActivity);
    }
}

// Reads the projects again, replaces all cards and settles the selection on them. A project
// selected before is found again by its id; with none selected, the first project is requested. A
// failed read leaves the old cards in place and shows an error.
boost::asio::awaitable<void> HubViewModel::RefreshAsync() {
    QPointer<HubViewModel> self(this);
    SetBusy(true);
    SetErrorMessage(std::nullopt);
    try {
        const auto repository = Repository();
        std::vector<HubProject> projects = co_await repository->ListProjectsAsync();
        if (!self) {
            co_return;
        }
        // The id has to be taken before the list is cleared, because the new cards are different
        // objects and the old pointer can't be used to find the project among them.
        std::optional<Guid> remembered;
        if (m_selectedProject) {
            remembered = m_selectedProject->Project().ProjectId;
        }
        QList<HubProjectDisplay*> cards;
        for (HubProject& project : projects) {
            cards.push_back(new HubProjectDisplay(std::move(project)));
        }
        m_projects->Clear();
        m_projects->AppendRange(cards);
        UpdateServerProjectSummaries();
        if (m_departure.State() != HubDepartureState::Idle) {
            // A departure is being asked or carried out: the selection stays, on its project's new card.
            if (remembered) {
                RepointSelectedProject(FindProject(remembered->ToString()));
            }
        } else if (!m_selectedJoinedHub) {
            if (remembered) {
                // The same project on its new card needs no question; a project gone has nothing left to save.
                SetSelectedProject(FindProject(remembered->ToString()));
            } else if (m_projects->count() > 0) {
                // The first project is chosen through the list path, so it goes through a
                // departure request like a click. The branch is reached only with no own project
                // and no joined hub selected.
                SetSelectedProjectFromList(m_projects->At(0));
            }
        }
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to load projects.", e);
        if (self) {
            SetErrorMessage("Failed to load your projects. Please try again.");
        }
    }
    if (!self) {
        co_return;
    }
    SetBusy(false);
    // The refresh ends with the selection settled; a failed project load reaches the editor's users.
    const Task<void> selection = m_selectionTask;
    try {
        // Awaiting after the try block above also covers a selection that was already loading when
        // the list read failed. A load failure is only logged here and doesn't turn the refresh
        // into an error.
        co_await selection.WaitAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to load the selected project.", e);
    }
}

// Gives the editor only when it belongs to the asked project, after waiting for the running
// selection. A failure of that selection's task passes through to the caller.
boost::asio::awaitable<HubProjectEditorViewModel*> HubViewModel::GetSelectedEditorAsync(std::string projectId) {
    QPointer<HubViewModel> self(this);
    // Read before the wait, since the prompt may be answered meanwhile. A call made while the user
    // is being asked gets null even if the project turns out to stay selected.
    const bool confirming = m_departure.State() == HubDepartureState::Confirming;
    const Task<void> selection = m_selectionTask;
    co_await selection.WaitAsync();
    if (!self || confirming) {
        co_return nullptr;
    }
    // Both ids are checked because the two change at different times: the selection switches at
    // once, while the former project's editor stays until the new snapshot is loaded.
    const bool matches = m_selectedProject && m_editor != nullptr &&
                         m_selectedProject->Project().ProjectId.ToString() == projectId &&
                         m_editor->Project().ProjectId.ToString() == projectId;
    co_return matches ? m_editor : nullptr;
}

// Works on the editor open at the moment of the call and does nothing when there is none.
boost::asio::awaitable<void> HubViewModel::RefreshEditorFromDiskAsync() {
    const QPointer<HubProjectEditorViewModel> editor(m_editor);
    if (editor) {
        co_await editor->Refresh();
    }
}

// ---- The unsaved-changes prompt ----

boost::asio::awaitable<bool> HubViewModel::ConfirmLeaveEditorAsync(bool quit) {
    // True means that leaving is allowed. Without an editor or without changes there is nothing to
    // ask about.
    if (m_editor == nullptr || !m_editor->HasUnsavedChanges()) {
        co_return true;
    }
    // Only one prompt is open at a time. A further call while it is showing waits for the same
    // answer, and the quit value of the call that opened it applies.
    if (!m_leavePrompt) {
        QPointer<HubViewModel> self(this);
        auto prompt = [](QPointer<HubViewModel> page, bool quitting) -> boost::asio::awaitable<bool> {
            bool answer = false;
            std::exception_ptr failure;
            try {
                answer = co_await page->RunLeavePromptAsync(quitting);
            } catch (...) {
                // The exception is held back so that m_leavePrompt is cleared after success and
                // failure alike. Otherwise later calls would go on receiving this finished task
                // and the user would not be asked again.
                failure = std::current_exception();
            }
            if (page) {
                page->m_leavePrompt.reset();
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return answer;
        };
        m_leavePrompt = SpawnTask(Ui(), prompt(self, quit), "ask about unsaved project changes");
    }
    // A local copy is awaited because the prompt clears the member before its waiters resume.
    const Task<bool> shared = *m_leavePrompt;
    co_return co_await shared.WaitAsync();
}

// Turns the user's decision into whether leaving may go on. Save allows it only if the save
// reports success, Discard allows it after the reload, and Cancel or a page or editor gone during
// the question refuses it.
boost::asio::awaitable<bool> HubViewModel::RunLeavePromptAsync(bool quit) {
    QPointer<HubViewModel> self(this);
    QPointer<HubProjectEditorViewModel> editor(m_editor);
    // The editor went before the posted prompt started: nothing is left unsaved.
    if (!editor) {
        co_return true;
    }
    // Used only when the prompt can't be shown. On quitting, the changes are then saved rather
    // than lost; otherwise the user stays where they are.
    const UnsavedChangesDecision fallback = quit ? UnsavedChangesDecision::Save : UnsavedChangesDecision::Cancel;
    const UnsavedChangesDecision decision =
        co_await AskUnsavedChangesAsync(editor->ProjectName().toStdString(), fallback);
    if (!self || !editor) {
        co_return false;
    }
    switch (decision) {
        case UnsavedChangesDecision::Save:
            co_return co_await editor->SaveIfDirtyAsync();
        case UnsavedChangesDecision::Discard:
            co_await editor->DiscardAndReloadAsync();
            co_return true;
        case UnsavedChangesDecision::Cancel:
            break;
    }
    co_return false;
}

// Shows the three-button box and maps the pressed button to a decision. A missing dialog port is
// thrown and caught within this method, so it ends in the same fallback as a box that failed to
// open.
boost::asio::awaitable<HubViewModel::UnsavedChangesDecision> HubViewModel::AskUnsavedChangesAsync(
    std::string projectName, UnsavedChangesDecision fallback) {
    std::optional<std::string> pressed;
    try {
        if (m_dialogs == nullptr) {
            throw InvalidOperationException("No window to ask in.");
        }
        CustomMessageBox box{"Unsaved changes",
                             "'" + projectName +
                                 "' has unsaved changes to its files. Save them before leaving? Discarding returns "
                                 "the project to its last saved state.",
                             MessageBoxIcon::Warning,
                             {"Save", "Discard changes", "Cancel"},
                             "Save",
                             "Cancel"};
        pressed = co_await m_dialogs->ShowCustomAsync(std::move(box));
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[Hub] Failed to show the unsaved-changes prompt.", e);
        co_return fallback;
    }
    // These texts must equal the button labels above. An empty result or any other text falls
    // through to Cancel, so nothing is saved or discarded without an explicit choice.
    if (pressed == "Save") {
        co_return UnsavedChangesDecision::Save;
    }
    if (pressed == "Discard changes") {
        co_return UnsavedChangesDecision::Discard;
    }
    co_return UnsavedChangesDecision::Cancel;
}

}  // namespace brevantix

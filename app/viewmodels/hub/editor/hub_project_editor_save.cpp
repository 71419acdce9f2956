// The editor's save under revision control, discard and reload, the settings written at once, and the guide.
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <utility>

#include "app/services/shell/browser_launcher.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"

namespace brevantix {

// Holds the save slot until it returns, so a save, a reload and a setting written at once follow
// one another, and each starts from the revision the one before it left. A failed write ends as
// banner text rather than an exception, so a caller reads the outcome from m_isDirty, as
// SaveIfDirtyAsync does.
boost::asio::awaitable<void> HubProjectEditorViewModel::Save() {
    // Every resumption checks the token first: a destroyed editor has cancelled it.
    const CancellationToken token = m_dispose.Token();
    AsyncSemaphore::Releaser slot = co_await m_saveSlot.WaitAsync(token);
    if (token.IsCancellationRequested()) co_return;
    SetValidationMessage(QString());
    // The rows go into QPointers before the first commit, so a row that an earlier commit destroys
    // reads as null in both loops instead of dangling.
    std::vector<QPointer<HubNodeViewModel>> editing;
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (row->IsEditing()) editing.emplace_back(row);
    }
    for (const QPointer<HubNodeViewModel>& row : editing) {
        if (row && row->IsEditing()) CommitRename(row);
    }
    for (const QPointer<HubNodeViewModel>& row : editing) {
        // A refused name keeps its rename open and its text in the banner.
        if (row && row->IsEditing()) co_return;
    }
    // Tested after the commits above, so that a rename they have just applied counts towards the
    // decision.
    if (!m_isDirty) co_return;
    SetIsSaving(true);
    const Guid projectId = m_project.ProjectId;
    std::optional<HubProjectSnapshot> saved;
    // The exception is carried out of the handler so that the token test and SetIsSaving(false)
    // stand once, ahead of both outcomes.
    std::exception_ptr failure;
    // Editing stays open while the save runs; an edit made meanwhile is not in the snapshot.
    const std::uint64_t edits = m_edits;
    try {
        // No await lies between reading m_edits and building the snapshot, so the count describes
        // exactly the edits the snapshot holds.
        HubProjectSnapshot snapshot = m_access->BuildAclSnapshot();
        saved = co_await m_repository.SaveSnapshotAsync(std::move(snapshot), m_expectedRevision, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (token.IsCancellationRequested()) co_return;
    SetIsSaving(false);
    if (saved) {
        // A copy, because the two uses below differ: the working copy keeps its own access mode,
        // while the listeners get the project as it was stored.
        HubProject project = saved->Project;
        // An access mode switched meanwhile stays in the working copy, with the machine.
        project.AccessMode = m_project.AccessMode;
        m_project = std::move(project);
        m_expectedRevision = saved->Project.Revision;
        // With m_edits at 7 when the snapshot was built and 8 now, one edit is still unsaved: the
        // project stays dirty, and the next save sends it with the revision just taken over.
        if (m_edits == edits) SetIsDirty(false);
        ProjectChanged.Raise(saved->Project);
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const HubRevisionConflictException&) {
        // The working copy, the dirty mark and m_expectedRevision stay as they were, so the edits
        // are still there, and a new attempt sends the same revision until a reload replaces it.
        SetValidationMessage(QStringLiteral("This project changed elsewhere. Reload to see the latest version."));
    } catch (const HubValidationException& e) {
        SetValidationMessage(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        spdlog::error("[HubEditor] Failed to save project {}. {}", projectId.ToString(), DescribeException(e));
        SetValidationMessage(QStringLiteral("Failed to save the project."));
    } catch (...) {
        spdlog::error("[HubEditor] Failed to save project {}.", projectId.ToString());
        SetValidationMessage(QStringLiteral("Failed to save the project."));
    }
}

// True means that nothing is left to save: a project without changes gives true with no write.
// False follows a failed save, an edit made while the save ran, a rename still open, or an editor
// disposed meanwhile.
boost::asio::awaitable<bool> HubProjectEditorViewModel::SaveIfDirtyAsync() {
    const CancellationToken token = m_dispose.Token();
    co_await Save();
    // The local token is tested before any member is read, because the editor may have been
    // destroyed during the save.
    if (token.IsCancellationRequested()) co_return false;
    co_return !m_isDirty && !m_isRenaming;
}

// Asks first, and does nothing without a dialog service. The save slot is not held while the
// question is open, so a save already running can finish; DiscardAndReloadAsync takes the slot
// itself.
boost::asio::awaitable<void> HubProjectEditorViewModel::Discard() {
    if (!m_isDirty || m_env.Dialogs == nullptr) co_return;
    const CancellationToken token = m_dispose.Token();
    const bool confirmed = co_await m_env.Dialogs->ConfirmAsync(
        "Discard changes", "Discard all unsaved changes and reload the project from the last saved state?",
        MessageBoxIcon::Question);
    if (token.IsCancellationRequested() || !confirmed) co_return;
    co_await DiscardAndReloadAsync();
}

// Replaces the working copy with the stored snapshot without asking. If the load finds no
// snapshot, the method returns before the first assignment and the edits stay.
boost::asio::awaitable<void> HubProjectEditorViewModel::DiscardAndReloadAsync() {
    const CancellationToken token = m_dispose.Token();
    AsyncSemaphore::Releaser slot = co_await m_saveSlot.WaitAsync(token);
    if (token.IsCancellationRequested()) co_return;
    const std::optional<HubProjectSnapshot> snapshot = co_await m_repository.LoadSnapshotAsync(m_project.ProjectId);
    if (token.IsCancellationRequested() || !snapshot) co_return;
    // There is no await from here to the end, so no other coroutine on the UI executor can run
    // between the new project and the rows that match it.
    m_project = snapshot->Project;
    m_expectedRevision = snapshot->Project.Revision;
    m_tree = HubVirtualTree(m_project.ProjectId, snapshot->Nodes, snapshot->Overrides);
    // Listings recorded under the old generation no longer count as current, so LoadChildrenAsync
    // projects a folder again even when its entries are the same.
    ++m_treeGeneration;
    m_access->InitializeAcl(*snapshot);
    SetProjectName(QString::fromStdString(m_project.Name.value_or(std::string())));
    // Open renames are closed without a commit; the text typed into them is dropped with the other
    // changes.
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (row->IsEditing()) row->SetIsEditing(false);
    }
    // Cleared after the name and the renames are reset, so that a mark left by those steps does
    // not outlive the reload.
    SetIsDirty(false);
    SetIsRenaming(false);
    SetValidationMessage(QString());
    // Emptied before the rebuild, so that no selected id is carried over to a node the reloaded
    // tree may lack.
    ApplySelection({}, nullptr);
    RebuildNodes();
    ProjectChanged.Raise(m_project);
}

// Writes one setting at once and leaves the unsaved edits and the dirty mark alone. An exception
// from the write passes to the caller before m_project or the revision has changed.
boost::asio::awaitable<void> HubProjectEditorViewModel::ApplySettingAsync(Setting setting) {
    const CancellationToken token = m_dispose.Token();
    AsyncSemaphore::Releaser slot = co_await m_saveSlot.WaitAsync(token);
    if (token.IsCancellationRequested()) co_return;
    // The revision is read after the wait for the slot: a setting queued behind a save that moves
    // the revision from 4 to 5 is sent with 5.
    const HubProject stored = co_await setting(m_expectedRevision);
    if (token.IsCancellationRequested()) co_return;
    // The name, code, creation time and access mode stay as in memory: the access mode may be an unsaved edit.
    HubProject next = m_project;
    next.Status = stored.Status;
    next.WebhookEnabled = stored.WebhookEnabled;
    next.ReceiveStoragePolicy = stored.ReceiveStoragePolicy;
    next.Revision = stored.Revision;
    next.UpdatedAtUtc = stored.UpdatedAtUtc;
    next.LastAccessedAtUtc = stored.LastAccessedAtUtc;
    m_project = std::move(next);
    // Save sends this value next; with the older one it would ask to replace a revision that this
    // write has already passed.
    m_expectedRevision = stored.Revision;
    ProjectChanged.Raise(stored);
}

boost::asio::awaitable<void> HubProjectEditorViewModel::SetStatusAsync(HubProjectStatus status) {
    // The repository and the id are captured by value, and the revision is left as a parameter
    // because it is known only once ApplySettingAsync holds the slot.
    Setting setting = [repository = m_repository, id = m_project.ProjectId, status](std::int32_t revision) {
        return repository.SetStatusAsync(id, status, revision, std::nullopt);
    };
    // Named before it is awaited, for the reason given in ShowHowItWorks: the function object
    // passed in would otherwise stand inside the co_await expression.
    boost::asio::awaitable<void> applying = ApplySettingAsync(std::move(setting));
    co_await std::move(applying);
}

boost::asio::awaitable<void> HubProjectEditorViewModel::SetWebhookEnabledAsync(bool enabled) {
    Setting setting = [repository = m_repository, id = m_project.ProjectId, enabled](std::int32_t revision) {
        return repository.SetWebhookEnabledAsync(id, enabled, revision, std::nullopt);
    };
    boost::asio::awaitable<void> applying = ApplySettingAsync(std::move(setting));
    co_await std::move(applying);
}

boost::asio::awaitable<void> HubProjectEditorViewModel::SetReceiveStoragePolicyAsync(
    std::optional<ReceiveStoragePolicy> policy) {
    // An empty policy is passed on as it is; it does not skip the write.
    Setting setting = [repository = m_repository, id = m_project.ProjectId, policy](std::int32_t revision) {
        return repository.SetReceiveStoragePolicyAsync(id, policy, revision);
    };
    boost::asio::awaitable<void> applying = ApplySettingAsync(std::move(setting));
    co_await std::move(applying);
}

std::string HubProjectEditorViewModel::HowItWorksUrl() {
    return ServiceEndpoints::Current().WebSiteUrl + "/docs/hubs";
}

// Waits for the opening to end and only then shows a reported problem, as a toast if there is one,
// else in a dialog, else in the banner.
boost::asio::awaitable<void> HubProjectEditorViewModel::ShowHowItWorks() {
    const CancellationToken token = m_dispose.Token();
    const std::string url = HowItWorksUrl();
    std::optional<std::pair<std::string, std::string>> problem;
    // Captures a local by reference, which holds because the opening is awaited in this same
    // coroutine; the callback must not be kept for longer. A second report replaces the first.
    HubEditorEnvironment::ProblemCallback report = [&problem](const std::string& title, const std::string& text) {
        problem.emplace(title, text);
    };
    if (!IsOpenableWebLink(url)) {
        // Only an http or https address is handed to the desktop.
        report("Could not open browser", "Open this link in your browser:\n" + url);
    } else {
        // Named awaitables: GCC destroys a function object passed in a co_await expression twice.
        boost::asio::awaitable<void> opening =
            m_env.OpenLink ? m_env.OpenLink(url, report) : BrowserLauncher::OpenAsync(url, report, &m_profile);
        co_await std::move(opening);
    }
    if (token.IsCancellationRequested() || !problem) co_return;
    const QString title = QString::fromStdString(problem->first);
    const QString text = QString::fromStdString(problem->second);
    if (m_env.ShowToast) {
        m_env.ShowToast(title, text, 0, 0);
    } else if (m_env.Dialogs != nullptr) {
        co_await m_env.Dialogs->MessageAsync(problem->first, problem->second, MessageBoxButtons::Ok,
                                             MessageBoxIcon::Warning);
    } else {
        SetValidationMessage(text);
    }
}

CommandBase* HubProjectEditorViewModel::SaveCommand() {
    return LazyCommand(m_saveCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return Save(); }, {}, "save the project", this);
    });
}

CommandBase* HubProjectEditorViewModel::DiscardCommand() {
    return LazyCommand(m_discardCommand, [this] {
        // Runs Discard, which asks, and not DiscardAndReloadAsync, which drops the changes at
        // once.
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return Discard(); }, {}, "discard the project's changes", this);
    });
}

CommandBase* HubProjectEditorViewModel::ShowHowItWorksCommand() {
    return LazyCommand(m_showHowItWorksCommand, [this] {
        return new AsyncCommand(
            m_env.Ui, [this](const QVariant&) { return ShowHowItWorks(); }, {}, "open the hub guide", this);
    });
}

CommandBase* HubProjectEditorViewModel::DismissValidationCommand() {
    return LazyCommand(m_dismissValidationCommand, [this] {
        return new RelayCommand([this](const QVariant&) { SetValidationMessage(QString()); }, {}, this);
    });
}

}  // namespace brevantix

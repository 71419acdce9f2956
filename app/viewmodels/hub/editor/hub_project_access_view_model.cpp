// HubProjectAccessViewModel: the working copies of members, groups and rules, the access mode, the permissions
// panel, the fine-grained rows of the selected item, the simple upload rule and the group editors.
#include "app/viewmodels/hub/editor/hub_project_access_view_model.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/viewmodels/hub/editor/hub_project_access_host.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_virtual_tree.hpp"

namespace brevantix {

namespace {

// The order here is the order of the rows in the permissions panel: RefreshPermissionRows builds
// one row per entry, so reordering the array reorders the rows.
constexpr HubPermission kPermissions[] = {HubPermission::Browse, HubPermission::Download, HubPermission::Upload};

// A missing name reads as an empty string, so sorting and comparing names needs no separate case
// for it.
QString NameOf(const std::optional<std::string>& text) {
    return ToQString(text.value_or(std::string()));
}

// A null list and a list without entries both mean that the rule names no subjects of that kind.
bool IsEmpty(const HubGuidList& list) {
    return !list || list->empty();
}

// The rule gets a fresh id and no subject lists, so as built it fits the Everyone audience; any
// other audience needs its MemberIds or GroupIds set afterwards.
HubAclRule NewRule(Guid projectId, const HubAclTarget& target, HubPermission permission, HubAclScope scope,
                   HubAclAudience audience) {
    return HubAclRule(Guid::NewGuid(), projectId, target.Kind, target.NodeId, target.MountNodeId, target.RelativePath,
                      permission, scope, audience);
}

// A rule that lost subjects never grants more than before: a Selected rule keeps its empty lists and grants
// nobody, an exception list without exceptions becomes Everyone.
void SettleAfterLostSubjects(HubAclRule& rule) {
    // Both lists must be empty before the audience changes. An exception rule that lost its last
    // member but still names a group remains EveryoneExcept.
    if (rule.Audience == HubAclAudience::EveryoneExcept && IsEmpty(rule.MemberIds) && IsEmpty(rule.GroupIds)) {
        rule.Audience = HubAclAudience::Everyone;
    }
}

// Removes the ids that `keep` refuses from a rule's list (a new list: copies of the rule may share the old one).
template <class Keep>
bool Prune(HubGuidList& list, Keep keep) {
    // A null list has nothing to lose and stays null. A list that loses its last id becomes an
    // empty list, not a null one.
    if (!list) return false;
    auto next = std::make_shared<std::vector<Guid>>();
    for (const Guid& id : *list) {
        if (keep(id)) next->push_back(id);
    }
    // Ids are only ever left out, never added or swapped, so equal sizes mean equal contents. The
    // rule then keeps its old list, and the false result tells the caller to leave the audience
    // alone.
    if (next->size() == list->size()) return false;
    list = std::move(next);
    return true;
}

}  // namespace

// The two state machines are not created here but in InitializeAcl, which has to run before a mode
// switch or a panel toggle. The host is held by reference and must outlive this object.
HubProjectAccessViewModel::HubProjectAccessViewModel(UiExecutor ui, IHubProjectAccessHost& host, QObject* parent)
    : ViewModelBase(parent),
      m_ui(std::move(ui)),
      m_host(host),
      m_permissionRows(new ObjectListModel<HubAclPermissionRowViewModel>(this)),
      m_aclGroups(new ObjectListModel<HubAclGroupEditorViewModel>(this)) {}

HubProjectAccessViewModel::~HubProjectAccessViewModel() = default;

// Packs the unsaved state into the form the evaluator takes, so badges and preview show the rules
// as edited. The lists are new vectors, so adding or erasing entries in the working copy later
// does not change a snapshot already handed out. It copies the whole tree, which is why the
// callers build one per pass over the rows and not one per row.
HubProjectSnapshot HubProjectAccessViewModel::BuildAclSnapshot() const {
    const HubVirtualTree& tree = m_host.Tree();
    HubProjectSnapshot snapshot(m_host.Project(), std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes()));
    snapshot.Overrides = std::make_shared<std::vector<HubMountOverride>>(tree.Overrides());
    snapshot.Members = std::make_shared<std::vector<HubMember>>(m_members);
    snapshot.Groups = std::make_shared<std::vector<HubGroup>>(m_groups);
    snapshot.GroupMembers = std::make_shared<std::vector<HubGroupMember>>(m_groupMembers);
    snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>();
    snapshot.AclRules->reserve(m_aclRules.size());
    for (const HubAclRule& rule : m_aclRules) snapshot.AclRules->push_back(HubProjectRepository::CloneRule(rule));
    return snapshot;
}

// Looks at the permission alone: an Upload rule counts whatever its target or audience, even a
// Selected rule that has lost its subjects.
bool HubProjectAccessViewModel::HasUploadFolder() const {
    return std::any_of(m_aclRules.begin(), m_aclRules.end(),
                       [](const HubAclRule& rule) { return rule.Permission == HubPermission::Upload; });
}

// The toggle's text depends on the same Upload rules as the host's upload state, so the two are
// announced together after a rule edit.
void HubProjectAccessViewModel::NotifyUploadState() {
    m_host.NotifyUploadState();
    Notify(&HubProjectAccessViewModel::uploadToggleTextChanged);
}

// Loads the working copy from a snapshot and can run again on a reload. The lists must be filled
// before the refreshes at the end, because these read members, groups, memberships and rules. A
// null list in the snapshot loads as an empty one.
void HubProjectAccessViewModel::InitializeAcl(const HubProjectSnapshot& snapshot) {
    m_members = snapshot.Members ? *snapshot.Members : std::vector<HubMember>();
    m_groups = snapshot.Groups ? *snapshot.Groups : std::vector<HubGroup>();
    m_groupMembers = snapshot.GroupMembers ? *snapshot.GroupMembers : std::vector<HubGroupMember>();
    m_aclRules.clear();
    if (snapshot.AclRules) {
        for (const HubAclRule& rule : *snapshot.AclRules) m_aclRules.push_back(HubProjectRepository::CloneRule(rule));
    }
    // A reload may bring back another mode than the working copy had, without a transition of the machine.
    const bool modeChanged = m_accessModeMachine && m_accessModeMachine->State() != snapshot.Project.AccessMode;
    // The machine is replaced on each load so that it starts in the loaded mode, and the new one
    // needs its own subscription. Starting in a state fires no transition, which is why a changed
    // mode is announced by hand below.
    m_accessModeMachine = std::make_unique<HubAccessModeMachine>(snapshot.Project.AccessMode);
    m_accessModeMachine->Transitioned().Add(
        [this](HubAccessMode, HubAccessMode destination, HubAccessModeTrigger) { OnAccessModeChanged(destination); });
    // Created on the first load only, so a panel the user opened or closed stays that way over a
    // reload. The loaded mode picks just the first state: open for Restrictive, closed otherwise.
    if (!m_permissionsPanelMachine) {
        m_permissionsPanelMachine = std::make_unique<HubPermissionsPanelMachine>(
            snapshot.Project.AccessMode == HubAccessMode::Restrictive ? HubPermissionsPanelState::Open
                                                                      : HubPermissionsPanelState::Closed);
        m_permissionsPanelMachine->Transitioned().Add(
            [this](auto, auto, auto) { Notify(&HubProjectAccessViewModel::isPermissionsPanelOpenChanged); });
    }
    // The remembered preview principal is matched by id and kind against the new lists; if it is
    // gone, the preview ends here.
    RebuildPreviewPrincipals();
    RefreshGroupEditors();
    // On the first load there was no earlier machine, so this is false and the permission rows
    // alone are refreshed. On a real change the host is told first, since the listeners that
    // RaiseAclModeState wakes may read the project record.
    if (modeChanged) {
        m_host.AccessModeChanged(snapshot.Project.AccessMode);
        RaiseAclModeState();
    } else {
        RefreshPermissionRows();
    }
}

// --- Access mode

void HubProjectAccessViewModel::OnAccessModeChanged(HubAccessMode mode) {
    // The project record follows the machine before anyone hears of the change.
    m_host.AccessModeChanged(mode);
    RaiseAclModeState();
}

// Announces what depends on the mode, both after a transition and after a reload that brought
// another mode.
void HubProjectAccessViewModel::RaiseAclModeState() {
    // The preview ends before the mode is announced, so listeners do not meet permissive mode with
    // a preview still active.
    if (IsPermissive() && m_previewPrincipal) SetSelectedPreviewPrincipal(std::nullopt);
    Notify(&HubProjectAccessViewModel::isPermissiveChanged);
    Notify(&HubProjectAccessViewModel::isRestrictiveChanged);
    Notify(&HubProjectAccessViewModel::modeDefaultsTextChanged);
    Notify(&HubProjectAccessViewModel::customRuleSummaryChanged);
    Notify(&HubProjectAccessViewModel::uploadToggleTextChanged);
    Notify(&HubProjectAccessViewModel::permissionsPanelWidthChanged);
    Notify(&HubProjectAccessViewModel::canResetPermissionsChanged);
    RefreshPermissionRows();
    RefreshSimpleUploadScope();
}

void HubProjectAccessViewModel::RaiseAclCounts() {
    Notify(&HubProjectAccessViewModel::customRuleSummaryChanged);
    Notify(&HubProjectAccessViewModel::canResetPermissionsChanged);
}

QString HubProjectAccessViewModel::ModeDefaultsText() const {
    return IsPermissive() ? QStringLiteral("All members can browse and download. Upload requires explicit permission.")
                          : QStringLiteral(
                                "Everything is denied unless a rule allows them. Explicit rules are "
                                "required to browse, download, or upload.");
}

// Before InitializeAcl has created the machine, the panel counts as closed.
bool HubProjectAccessViewModel::IsPermissionsPanelOpen() const {
    return m_permissionsPanelMachine && m_permissionsPanelMachine->State() == HubPermissionsPanelState::Open;
}

// Needs the machine that InitializeAcl creates. The trigger is chosen from the current state, and
// the machine's own transition handler sends the notification.
void HubProjectAccessViewModel::TogglePermissionsPanel() {
    m_permissionsPanelMachine->TryFire(IsPermissionsPanelOpen() ? HubPermissionsPanelTrigger::Close
                                                                : HubPermissionsPanelTrigger::Open);
}

// The count covers the whole rule list, while the suffix tells whether some of it is idle. In
// permissive mode, one Browse and one Upload rule give "2 rules saved; Browse and Download rules
// inactive"; the same two in restrictive mode give "2 rules configured".
QString HubProjectAccessViewModel::CustomRuleSummary() const {
    const std::size_t count = m_aclRules.size();
    QString text = count == 1 ? QStringLiteral("1 rule") : QString::number(count) + QStringLiteral(" rules");
    const bool inactive = IsPermissive() && std::any_of(m_aclRules.begin(), m_aclRules.end(), [](const auto& rule) {
                              return rule.Permission != HubPermission::Upload;
                          });
    return text +
           (inactive ? QStringLiteral(" saved; Browse and Download rules inactive") : QStringLiteral(" configured"));
}

void HubProjectAccessViewModel::UseRestrictiveMode() {
    // The transition handler has already told the host and the listeners when TryFire returns. A
    // refused trigger leaves the project unmarked as edited.
    if (!m_accessModeMachine->TryFire(HubAccessModeTrigger::UseRestrictive)) return;
    m_host.MarkEdited();
    RefreshPermissionRows();
    ApplyAclBadges();
}

// The title and the text are taken by value because they must live in the coroutine's frame while
// the prompt is open. A set provider answers in place of the dialog.
boost::asio::awaitable<bool> HubProjectAccessViewModel::ConfirmAsync(const Confirmation& provider, std::string title,
                                                                     std::string text) {
    if (provider) co_return co_await provider();
    // With no way to ask, the answer is no, so a change that needs consent does not happen
    // silently.
    if (m_host.Dialogs() == nullptr) co_return false;
    co_return co_await m_host.Dialogs()->ConfirmAsync(std::move(title), std::move(text), MessageBoxIcon::Question);
}

boost::asio::awaitable<void> HubProjectAccessViewModel::UsePermissiveMode() {
    if (IsPermissive()) co_return;
    // The token is fetched before the prompt, because the editor may be disposed while the prompt
    // is open. After the wait the local token is checked first, before any member is used.
    const CancellationToken token = m_host.DisposeToken();
    const bool confirmed = co_await ConfirmAsync(
        ConfirmPermissiveMode, "Use permissive access?",
        "All members will be able to browse and download every item. Saved Browse and Download rules will apply "
        "again in Restrictive mode; Upload rules stay active.");
    if (token.IsCancellationRequested() || !confirmed) co_return;
    // The mode may have changed while the prompt was open; if the machine refuses the trigger,
    // nothing is marked as edited.
    if (!m_accessModeMachine->TryFire(HubAccessModeTrigger::UsePermissive)) co_return;
    m_host.MarkEdited();
    RefreshPermissionRows();
    ApplyAclBadges();
}

boost::asio::awaitable<void> HubProjectAccessViewModel::ResetSimplePermissions() {
    if (!CanResetPermissions()) co_return;
    const CancellationToken token = m_host.DisposeToken();
    const bool confirmed = co_await ConfirmAsync(
        ConfirmResetPermissions, "Reset permissions?",
        "Remove every custom rule? Members will use permissive Browse and Download defaults, and uploads will be "
        "disabled.");
    if (token.IsCancellationRequested() || !confirmed) co_return;
    // The rules go before the mode changes, because the transition handler refreshes the
    // permission rows and the upload scope, and these must already see the empty list.
    m_aclRules.clear();
    // A project that is already permissive fires no transition, so the refreshes below are called
    // directly and do not rely on the handler.
    if (IsRestrictive()) m_accessModeMachine->TryFire(HubAccessModeTrigger::UsePermissive);
    m_host.MarkEdited();
    RefreshPermissionRows();
    ApplyAclBadges();
    RaiseAclCounts();
    RefreshSimpleUploadScope();
    NotifyUploadState();
}

// --- Target and fine-grained rows

std::optional<HubAclTarget> HubProjectAccessViewModel::TryGetAclTarget() const {
    // A default target stands for the project root: it names no node, no mount and no path.
    if (m_host.IsRootSelected()) return HubAclTarget{};
    const HubNodeViewModel* row = m_host.SelectedNode();
    if (!row) return std::nullopt;
    // A live child is addressed by its linked folder and the path inside it. A row at "docs/a.txt"
    // under mount M gives the kind LivePath with mount M and that path, and no node id.
    if (row->IsLiveChild() && row->LiveMountNodeId()) {
        return HubAclTarget{HubAclTargetKind::LivePath, std::nullopt, row->LiveMountNodeId(),
                            row->LiveRelativePath().toStdString()};
    }
    return HubAclTarget{HubAclTargetKind::StoredNode, row->NodeId(), std::nullopt, std::nullopt};
}

// Finds a rule set on this very target; a recursive rule on a parent folder is not found here, as
// inheritance is the evaluator's work. Absent ids compare equal to absent ids, which is how the
// root's rules match. The pointer leads into m_aclRules and must not be used after a rule is added
// or erased.
const HubAclRule* HubProjectAccessViewModel::FindExactRule(const HubAclTarget& target, HubPermission permission) const {
    for (const HubAclRule& rule : m_aclRules) {
        if (rule.TargetKind == target.Kind && rule.NodeId == target.NodeId && rule.MountNodeId == target.MountNodeId &&
            rule.RelativePath == target.RelativePath && rule.Permission == permission) {
            return &rule;
        }
    }
    return nullptr;
}

// The folder check reads the selected row and not the target, so the target must come from the
// current selection, as it does in RefreshPermissionRows. The reason is overwritten in every case
// and is empty when the result is true.
bool HubProjectAccessViewModel::IsPermissionTargetSupported(const HubAclTarget& target, HubPermission permission,
                                                            QString& reason) const {
    reason.clear();
    if (permission != HubPermission::Upload) return true;
    if (target.Kind == HubAclTargetKind::ProjectRoot) {
        reason = QStringLiteral("The virtual project root cannot receive uploads.");
        return false;
    }
    const HubNodeViewModel* row = m_host.SelectedNode();
    if (!row || !row->IsRealFolder() || row->IsBrokenMount()) {
        reason = QStringLiteral("Upload permission requires an available real folder.");
        return false;
    }
    return true;
}

// The root may be selected without any row being so, hence the limit of at most one and the
// separate test for either kind of selection.
bool HubProjectAccessViewModel::CanEditPermissions() const {
    return m_host.SelectedCount() <= 1 && (m_host.IsRootSelected() || m_host.SelectedNode());
}

QString HubProjectAccessViewModel::PermissionSelectionMessage() const {
    if (m_host.SelectedCount() > 1) return QStringLiteral("Select one item to edit its permissions.");
    if (m_host.IsRootSelected() || m_host.SelectedNode()) return {};
    return QStringLiteral("Select the project root or one item to edit permissions.");
}

// Rebuilds the rows from the selection and the rules, dropping the old ones. Without an editable
// target there are still three rows, shown as unsupported with the selection message as their
// reason.
void HubProjectAccessViewModel::RefreshPermissionRows() {
    m_permissionRows->Clear();
    const std::optional<HubAclTarget> target = CanEditPermissions() ? TryGetAclTarget() : std::nullopt;
    QList<HubAclPermissionRowViewModel*> rows;
    for (const HubPermission permission : kPermissions) {
        QString reason = PermissionSelectionMessage();
        bool supported = false;
        std::optional<HubAclRule> rule;
        if (target) {
            supported = IsPermissionTargetSupported(*target, permission, reason);
            // The row receives a copy of the rule, since a pointer into m_aclRules would not
            // survive the edits the row itself can cause.
            if (const HubAclRule* exact = FindExactRule(*target, permission)) rule = *exact;
        }
        rows.push_back(new HubAclPermissionRowViewModel(
            permission, supported, supported ? QString() : reason, rule, m_members, m_groups,
            [this](HubAclPermissionRowViewModel* edited) { CommitPermissionRow(edited); }));
    }
    m_permissionRows->AppendRange(rows);
    Notify(&HubProjectAccessViewModel::canEditPermissionsChanged);
    Notify(&HubProjectAccessViewModel::permissionSelectionMessageChanged);
}

// Sets, changes or removes the one rule of a target and permission. An existing rule is
// overwritten in place and keeps its position, a new one is appended, and an empty value erases.
// Removing a rule that does not exist does nothing.
void HubProjectAccessViewModel::ReplaceRule(const HubAclTarget& target, HubPermission permission,
                                            std::optional<HubAclRule> rule) {
    const HubAclRule* exact = FindExactRule(target, permission);
    if (exact) {
        // The vector is contiguous, so the distance from its first element turns the found pointer
        // into an iterator.
        const auto at = m_aclRules.begin() + (exact - m_aclRules.data());
        if (rule) {
            *at = std::move(*rule);
        } else {
            m_aclRules.erase(at);
        }
    } else if (rule) {
        m_aclRules.push_back(std::move(*rule));
    }
}

void HubProjectAccessViewModel::CommitPermissionRow(HubAclPermissionRowViewModel* row) {
    // With several rows selected the rows edit nothing, not even the primary row's rules.
    const std::optional<HubAclTarget> target = CanEditPermissions() ? TryGetAclTarget() : std::nullopt;
    if (!row || !target) return;
    const HubPermission permission = row->Permission();
    std::optional<HubAclRule> rule;
    // A row that is switched off leaves the rule empty, and ReplaceRule then erases the stored
    // one.
    if (row->IsEnabled() && row->IsTargetSupported()) {
        const HubAclRule* exact = FindExactRule(*target, permission);
        const HubAclAudience audience = row->SelectedAudience().Value;
        // An edited rule keeps its id, so it remains the same rule; a new id is made only when the
        // target had none for this permission. The badges compare these ids to tell "This item"
        // from "Inherited".
        HubAclRule next(exact ? exact->RuleId : Guid::NewGuid(), m_host.Project().ProjectId, target->Kind,
                        target->NodeId, target->MountNodeId, target->RelativePath, permission,
                        row->IsRecursive() ? HubAclScope::Recursive : HubAclScope::ItemOnly, audience);
        // A rule for everyone carries no lists, so subjects picked earlier in the row do not
        // linger in it.
        if (audience != HubAclAudience::Everyone) {
            next.MemberIds = std::make_shared<std::vector<Guid>>(row->SelectedMemberIds());
            next.GroupIds = std::make_shared<std::vector<Guid>>(row->SelectedGroupIds());
        }
        rule = std::move(next);
    }
    // RefreshPermissionRows is not called after this, because it would replace the very row whose
    // callback is running.
    ReplaceRule(*target, permission, std::move(rule));
    m_host.MarkEdited();
    RaiseAclCounts();
    ApplyAclBadges();
    NotifyUploadState();
}

// --- Simple upload rule

bool HubProjectAccessViewModel::HasSimpleUploadRule() const {
    const std::optional<HubAclTarget> target = TryGetAclTarget();
    if (!target) return false;
    // An Upload rule for selected subjects is not the simple rule, so the button still offers
    // "Allow Uploads" for it.
    const HubAclRule* rule = FindExactRule(*target, HubPermission::Upload);
    return rule && rule->Audience == HubAclAudience::Everyone;
}

QString HubProjectAccessViewModel::UploadToggleText() const {
    return HasSimpleUploadRule() ? QStringLiteral("Disable Uploads") : QStringLiteral("Allow Uploads");
}

// Without an Upload rule on the target one for everyone is added; with such a rule it is removed;
// with a rule for another audience that rule is replaced. In the last case a second press leaves
// no rule, and the former subjects do not come back.
void HubProjectAccessViewModel::ToggleSimpleUploadRule() {
    const std::optional<HubAclTarget> target = TryGetAclTarget();
    if (!m_host.SelectedCanToggleUploads() || !target) return;
    // This pointer is read only before ReplaceRule runs, since erasing the rule makes it invalid.
    const HubAclRule* exact = FindExactRule(*target, HubPermission::Upload);
    if (exact && exact->Audience == HubAclAudience::Everyone) {
        ReplaceRule(*target, HubPermission::Upload, std::nullopt);
    } else {
        // A rule for selected members gives way to the rule for everyone, appended as a new rule.
        if (exact) ReplaceRule(*target, HubPermission::Upload, std::nullopt);
        m_aclRules.push_back(NewRule(m_host.Project().ProjectId, *target, HubPermission::Upload,
                                     m_simpleUploadRecursive ? HubAclScope::Recursive : HubAclScope::ItemOnly,
                                     HubAclAudience::Everyone));
    }
    m_host.MarkEdited();
    RefreshPermissionRows();
    ApplyAclBadges();
    RaiseAclCounts();
    NotifyUploadState();
}

// Brings the recursive switch in line with the target's simple rule. Without one it falls back to
// recursive, so the next "Allow Uploads" covers descendants unless the user changes the switch
// first.
void HubProjectAccessViewModel::RefreshSimpleUploadScope() {
    bool recursive = true;
    if (const std::optional<HubAclTarget> target = TryGetAclTarget()) {
        const HubAclRule* rule = FindExactRule(*target, HubPermission::Upload);
        if (rule && rule->Audience == HubAclAudience::Everyone) recursive = rule->Scope == HubAclScope::Recursive;
    }
    // The flag keeps this from counting as a user's edit: without it, the setter would go on to
    // rewrite a rule and mark the project as edited.
    m_suppressUploadScope = true;
    SetSimpleUploadRecursive(recursive);
    m_suppressUploadScope = false;
}

void HubProjectAccessViewModel::SetSimpleUploadRecursive(bool value) {
    if (m_simpleUploadRecursive == value) return;
    m_simpleUploadRecursive = value;
    // The rule is updated before the notification, so listeners that react to the switch already
    // find the new scope in the rules.
    OnSimpleUploadRecursiveChanged(value);
    Notify(&HubProjectAccessViewModel::simpleUploadRecursiveChanged);
}

// Carries a user's change of the switch into an existing simple rule. It never creates one:
// without such a rule, or in restrictive mode, the value is merely kept for the next
// ToggleSimpleUploadRule.
void HubProjectAccessViewModel::OnSimpleUploadRecursiveChanged(bool value) {
    if (m_suppressUploadScope || !IsPermissive() || !m_host.SelectedCanToggleUploads()) return;
    const std::optional<HubAclTarget> target = TryGetAclTarget();
    if (!target) return;
    const HubAclScope scope = value ? HubAclScope::Recursive : HubAclScope::ItemOnly;
    const HubAclRule* exact = FindExactRule(*target, HubPermission::Upload);
    if (!exact || exact->Audience != HubAclAudience::Everyone || exact->Scope == scope) return;
    // A copy is edited so that the rule keeps its id and audience and only the scope differs.
    HubAclRule next = *exact;
    next.Scope = scope;
    ReplaceRule(*target, HubPermission::Upload, std::move(next));
    m_host.MarkEdited();
    ApplyAclBadges();
}

// --- Groups

void HubProjectAccessViewModel::SetNewGroupName(const QString& value) {
    SetField(m_newGroupName, value, &HubProjectAccessViewModel::newGroupNameChanged);
}

void HubProjectAccessViewModel::AddAclGroup() {
    const QString name = m_newGroupName.trimmed();
    if (name.isEmpty()) return;
    // Names are compared without regard to case and the new one is trimmed first, so " editors "
    // is refused when "Editors" exists. The typed text stays in the field for correction.
    const bool taken = std::any_of(m_groups.begin(), m_groups.end(), [&](const HubGroup& group) {
        return NameOf(group.Name).compare(name, Qt::CaseInsensitive) == 0;
    });
    if (taken) {
        m_host.SetValidationMessage(QStringLiteral("Group names must be unique."));
        return;
    }
    m_groups.emplace_back(Guid::NewGuid(), m_host.Project().ProjectId, name.toStdString());
    SetNewGroupName(QString());
    m_host.MarkEdited();
    RefreshGroupEditors();
    // The permission rows offer the groups as subjects, so they are rebuilt to include the new
    // one.
    RefreshPermissionRows();
}

void HubProjectAccessViewModel::RefreshGroupEditors() {
    m_aclGroups->Clear();
    // Pointers are sorted and not the groups themselves, so the display order does not alter the
    // order of the working copy. They are valid here because m_groups does not change before the
    // method ends.
    std::vector<const HubGroup*> ordered;
    for (const HubGroup& group : m_groups) ordered.push_back(&group);
    std::stable_sort(ordered.begin(), ordered.end(), [](const HubGroup* a, const HubGroup* b) {
        return NameOf(a->Name).compare(NameOf(b->Name), Qt::CaseInsensitive) < 0;
    });
    QList<HubAclGroupEditorViewModel*> editors;
    for (const HubGroup* group : ordered) {
        std::unordered_set<Guid> memberIds;
        for (const HubGroupMember& membership : m_groupMembers) {
            if (membership.GroupId == group->GroupId) memberIds.insert(membership.MemberId);
        }
        editors.push_back(new HubAclGroupEditorViewModel(
            *group, m_members, memberIds, [this](HubAclGroupEditorViewModel* editor) { UpdateGroup(editor); },
            [this](HubAclGroupEditorViewModel* editor) { RemoveGroup(editor); }));
    }
    m_aclGroups->AppendRange(editors);
    Notify(&HubProjectAccessViewModel::hasAclGroupsChanged);
    RaiseAclCounts();
    // Groups can be previewed too, so the list of principals follows them. If the previewed group
    // was removed, this call also ends the preview.
    RebuildPreviewPrincipals();
}

// Takes over an editor's name and ticked members. The group is looked up by id, and an editor
// whose group no longer exists changes nothing.
void HubProjectAccessViewModel::UpdateGroup(HubAclGroupEditorViewModel* editor) {
    if (!editor) return;
    const Guid groupId = editor->GroupId();
    const auto group =
        std::find_if(m_groups.begin(), m_groups.end(), [&](const HubGroup& g) { return g.GroupId == groupId; });
    if (group == m_groups.end()) return;
    group->Name = editor->Name().trimmed().toStdString();
    // The group's memberships are dropped and written anew from the ticked options, so unticked
    // members disappear and no membership is doubled.
    std::erase_if(m_groupMembers, [&](const HubGroupMember& membership) { return membership.GroupId == groupId; });
    for (const HubAclSubjectOptionViewModel* member : editor->Members()) {
        if (member->IsSelected()) m_groupMembers.emplace_back(m_host.Project().ProjectId, groupId, member->Id());
    }
    m_host.MarkEdited();
    // The group editors are not rebuilt, as that would replace the one being edited; a renamed
    // group therefore keeps its place in the list until the next RefreshGroupEditors.
    RefreshPermissionRows();
}

void HubProjectAccessViewModel::RemoveGroup(HubAclGroupEditorViewModel* editor) {
    if (!editor) return;
    // The id is copied first because RefreshGroupEditors below replaces the editors, this one
    // included.
    const Guid groupId = editor->GroupId();
    std::erase_if(m_groups, [&](const HubGroup& group) { return group.GroupId == groupId; });
    std::erase_if(m_groupMembers, [&](const HubGroupMember& membership) { return membership.GroupId == groupId; });
    // The group must leave the rules as well as the lists, or rules would keep naming an id that
    // no longer exists. The audience is settled only for rules that really lost it.
    for (HubAclRule& rule : m_aclRules) {
        if (Prune(rule.GroupIds, [&](const Guid& id) { return id != groupId; })) SettleAfterLostSubjects(rule);
    }
    m_host.MarkEdited();
    RefreshGroupEditors();
    RefreshPermissionRows();
}

// --- Members

void HubProjectAccessViewModel::SetMembers(std::vector<HubMember> members) {
    // The ids are collected before the list is moved into m_members below.
    std::unordered_set<Guid> ids;
    for (const HubMember& member : members) ids.insert(member.MemberId);
    std::erase_if(m_groupMembers, [&](const HubGroupMember& membership) { return !ids.contains(membership.MemberId); });
    for (HubAclRule& rule : m_aclRules) {
        if (Prune(rule.MemberIds, [&](const Guid& id) { return ids.contains(id); })) SettleAfterLostSubjects(rule);
    }
    m_members = std::move(members);
    // The refreshes come after the new list is in place, because the principals, the group
    // editors, the permission rows and the badge tips all read m_members.
    RebuildPreviewPrincipals();
    RefreshGroupEditors();
    RefreshPermissionRows();
    RaiseAclCounts();
    ApplyAclBadges();
}

// --- Rules of deleted items

void HubProjectAccessViewModel::RemoveAclRulesForMissingTargets() {
    if (m_aclRules.empty()) return;
    std::unordered_set<Guid> ids;
    // The tree is read as it stands now, so the deleted nodes must have left it before this method
    // is called.
    for (const HubVirtualNode& node : m_host.Tree().Nodes()) ids.insert(node.NodeId);
    // A rule that lacks the id its kind needs points at nothing and counts as missing.
    const auto missing = [&](const std::optional<Guid>& id) { return !id || !ids.contains(*id); };
    const std::size_t removed = std::erase_if(m_aclRules, [&](const HubAclRule& rule) {
        if (rule.TargetKind == HubAclTargetKind::StoredNode) return missing(rule.NodeId);
        // For a path inside a linked folder only the linked folder's node is checked. The path
        // itself belongs to the disk and not to the stored tree, so the rule stays even if no such
        // item is there.
        if (rule.TargetKind == HubAclTargetKind::LivePath) return missing(rule.MountNodeId);
        // Rules on the project root have no node to lose and stay.
        return false;
    });
    if (removed > 0) RaiseAclCounts();
}

// --- Commands

CommandBase* HubProjectAccessViewModel::TogglePermissionsPanelCommand() {
    return LazyCommand(m_togglePermissionsPanelCommand, [this] {
        return new RelayCommand([this](const QVariant&) { TogglePermissionsPanel(); }, {}, this);
    });
}

CommandBase* HubProjectAccessViewModel::UseRestrictiveModeCommand() {
    return LazyCommand(m_useRestrictiveModeCommand, [this] {
        return new RelayCommand([this](const QVariant&) { UseRestrictiveMode(); }, {}, this);
    });
}

CommandBase* HubProjectAccessViewModel::UsePermissiveModeCommand() {
    return LazyCommand(m_usePermissiveModeCommand, [this] {
        // The switch waits for a confirmation, so it runs as a coroutine; the way back to
        // restrictive mode asks nothing and is a plain command.
        return new AsyncCommand(
            m_ui, [this](const QVariant&) { return UsePermissiveMode(); }, {}, "switch to permissive access", this);
    });
}

CommandBase* HubProjectAccessViewModel::ResetSimplePermissionsCommand() {
    return LazyCommand(m_resetSimplePermissionsCommand, [this] {
        return new AsyncCommand(
            m_ui, [this](const QVariant&) { return ResetSimplePermissions(); }, {}, "reset the permissions", this);
    });
}

CommandBase* HubProjectAccessViewModel::AddAclGroupCommand() {
    return LazyCommand(m_addAclGroupCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { AddAclGroup(); }, {}, this); });
}

CommandBase* HubProjectAccessViewModel::ToggleUploadFolderCommand() {
    return LazyCommand(m_toggleUploadFolderCommand, [this] {
        return new RelayCommand([this](const QVariant&) { ToggleSimpleUploadRule(); }, {}, this);
    });
}

CommandBase* HubProjectAccessViewModel::ExitPreviewCommand() {
    return LazyCommand(m_exitPreviewCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { ExitPreview(); }, {}, this); });
}

CommandBase* HubProjectAccessViewModel::ShowTransferActivityCommand() {
    return LazyCommand(m_showTransferActivityCommand, [this] {
        return new RelayCommand(
            [this](const QVariant& row) {
                // An argument that is not a tree row casts to null, which ShowTransferActivity
                // ignores.
                ShowTransferActivity(qobject_cast<HubNodeViewModel*>(row.value<QObject*>()));
            },
            {}, this);
    });
}

}  // namespace brevantix

#pragma once
// HubProjectAccessViewModel: the access-rule half of the owner's project editor. It keeps working copies of the
// members, groups and rules, switches the access mode, opens the permissions panel, edits simple upload rules and
// fine-grained rules on the selected item (hub_project_access_view_model.cpp), shows which rules cover each row,
// previews the tree as one member or group, and marks the rows that live transfers touch
// (hub_project_access_badges.cpp). The editor owns it and asks it after each change of its rows or selection; what
// it needs of the editor it asks through IHubProjectAccessHost.
//
// Thread-safety: UI thread only.
#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/machines/hub_view_machines.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/hub/hub_acl_evaluator.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

class IHubProjectAccessHost;
struct HubServerTransferInfo;
struct HubTransferNodeRef;

class HubProjectAccessViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the project editor")
    Q_PROPERTY(bool isPermissive READ IsPermissive NOTIFY isPermissiveChanged)
    Q_PROPERTY(bool isRestrictive READ IsRestrictive NOTIFY isRestrictiveChanged)
    Q_PROPERTY(QString modeDefaultsText READ ModeDefaultsText NOTIFY modeDefaultsTextChanged)
    Q_PROPERTY(bool isPermissionsPanelOpen READ IsPermissionsPanelOpen NOTIFY isPermissionsPanelOpenChanged)
    Q_PROPERTY(double permissionsPanelWidth READ PermissionsPanelWidth NOTIFY permissionsPanelWidthChanged)
    Q_PROPERTY(QString customRuleSummary READ CustomRuleSummary NOTIFY customRuleSummaryChanged)
    Q_PROPERTY(bool canResetPermissions READ CanResetPermissions NOTIFY canResetPermissionsChanged)
    Q_PROPERTY(bool canEditPermissions READ CanEditPermissions NOTIFY canEditPermissionsChanged)
    Q_PROPERTY(
        QString permissionSelectionMessage READ PermissionSelectionMessage NOTIFY permissionSelectionMessageChanged)
    Q_PROPERTY(QString uploadToggleText READ UploadToggleText NOTIFY uploadToggleTextChanged)
    Q_PROPERTY(bool simpleUploadRecursive READ SimpleUploadRecursive WRITE SetSimpleUploadRecursive NOTIFY
                   simpleUploadRecursiveChanged)
    Q_PROPERTY(QString newGroupName READ NewGroupName WRITE SetNewGroupName NOTIFY newGroupNameChanged)
    Q_PROPERTY(QObject* permissionRows READ permissionRowsModel CONSTANT)
    Q_PROPERTY(QObject* aclGroups READ aclGroupsModel CONSTANT)
    Q_PROPERTY(bool hasAclGroups READ HasAclGroups NOTIFY hasAclGroupsChanged)
    // Each a HubAclPrincipalOption; the selected one, undefined for none.
    Q_PROPERTY(QVariantList previewPrincipals READ previewPrincipalsList NOTIFY previewPrincipalsChanged)
    Q_PROPERTY(QVariant selectedPreviewPrincipal READ selectedPreviewPrincipalValue WRITE
                   setSelectedPreviewPrincipalValue NOTIFY selectedPreviewPrincipalChanged)
    Q_PROPERTY(bool isPreviewActive READ IsPreviewActive NOTIFY isPreviewActiveChanged)
    Q_PROPERTY(QString previewBannerText READ PreviewBannerText NOTIFY previewBannerTextChanged)
    Q_PROPERTY(brevantix::CommandBase* togglePermissionsPanelCommand READ TogglePermissionsPanelCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* useRestrictiveModeCommand READ UseRestrictiveModeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* usePermissiveModeCommand READ UsePermissiveModeCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* resetSimplePermissionsCommand READ ResetSimplePermissionsCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* addAclGroupCommand READ AddAclGroupCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* toggleUploadFolderCommand READ ToggleUploadFolderCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* exitPreviewCommand READ ExitPreviewCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* showTransferActivityCommand READ ShowTransferActivityCommand CONSTANT)

public:
    HubProjectAccessViewModel(UiExecutor ui, IHubProjectAccessHost& host, QObject* parent = nullptr);
    ~HubProjectAccessViewModel() override;

    using Confirmation = std::function<boost::asio::awaitable<bool>()>;
    // The yes/no questions before a switch to permissive mode and before a reset; none: the application's
    // confirmation dialog (declined when there is none).
    Confirmation ConfirmPermissiveMode;
    Confirmation ConfirmResetPermissions;
    // Asks the server monitor to show the transfers of a row; set by the hub page.
    std::function<void(HubNodeViewModel*)> ShowTransferActivityHandler;

    // The working copies of a loaded snapshot (the editor's start, a reload).
    void InitializeAcl(const HubProjectSnapshot& snapshot);
    // The project's members changed (the hub page's list); not an edit of the project.
    void SetMembers(std::vector<HubMember> members);
    void UpdateTransferActivity(std::vector<HubServerTransferInfo> transfers);
    // Counts the marks again from the kept transfers (after the rows changed).
    void ApplyTransferActivity();
    // The places the last recount of the transfer marks visited; 0 when nothing needed counting.
    std::uint64_t TransferMarkSteps() const { return m_transferMarkSteps; }
    void RemoveAclRulesForMissingTargets();
    // `indexIsComplete`: the index holds every row of the tree but placeholders, and no other.
    void ApplyAclBadges(bool indexIsComplete = false);
    // The badges and upload marks of these rows alone (placeholders skipped); the preview is left as it is.
    void ApplyAclBadgesTo(const std::vector<HubNodeViewModel*>& rows);
    static void ClearAclMarks(HubNodeViewModel* row);
    void ApplyPreview();
    // The upload texts of the editor and of the simple upload rule.
    void NotifyUploadState();
    // The selection changed: the text of the simple upload rule follows it.
    void OnSelectionChanged() { Notify(&HubProjectAccessViewModel::uploadToggleTextChanged); }
    void RefreshPermissionRows();
    void RefreshSimpleUploadScope();
    void RebuildPreviewPrincipals();
    void RefreshGroupEditors();
    // The project with the working copy of its tree, members, groups and rules (each rule with its own lists).
    HubProjectSnapshot BuildAclSnapshot() const;

    const std::vector<HubMember>& Members() const { return m_members; }
    const std::vector<HubGroup>& Groups() const { return m_groups; }
    const std::vector<HubGroupMember>& GroupMembers() const { return m_groupMembers; }
    const std::vector<HubAclRule>& AclRules() const { return m_aclRules; }
    HubAccessModeMachine& AccessModeMachine() { return *m_accessModeMachine; }
    HubPermissionsPanelMachine& PermissionsPanelMachine() { return *m_permissionsPanelMachine; }
    ObjectListModel<HubAclPermissionRowViewModel>& PermissionRows() const { return *m_permissionRows; }
    QObject* permissionRowsModel() const { return m_permissionRows; }
    ObjectListModel<HubAclGroupEditorViewModel>& AclGroups() const { return *m_aclGroups; }
    QObject* aclGroupsModel() const { return m_aclGroups; }
    const std::vector<HubAclPrincipalOption>& PreviewPrincipals() const { return m_previewPrincipals; }
    QVariantList previewPrincipalsList() const;

    HubAccessMode AccessMode() const { return m_accessModeMachine->State(); }
    bool IsPermissive() const { return AccessMode() == HubAccessMode::Permissive; }
    bool IsRestrictive() const { return AccessMode() == HubAccessMode::Restrictive; }
    QString ModeDefaultsText() const;
    bool IsPermissionsPanelOpen() const;
    double PermissionsPanelWidth() const { return IsRestrictive() ? 400.0 : 320.0; }
    QString CustomRuleSummary() const;
    bool CanResetPermissions() const { return IsRestrictive() || !m_aclRules.empty(); }
    bool CanEditPermissions() const;
    QString PermissionSelectionMessage() const;
    QString UploadToggleText() const;
    bool HasSimpleUploadRule() const;
    // Whether any rule lets members upload.
    bool HasUploadFolder() const;
    bool HasAclGroups() const { return m_aclGroups->count() > 0; }
    QString NewGroupName() const { return m_newGroupName; }
    void SetNewGroupName(const QString& value);
    bool SimpleUploadRecursive() const { return m_simpleUploadRecursive; }
    void SetSimpleUploadRecursive(bool value);
    const std::optional<HubAclPrincipalOption>& SelectedPreviewPrincipal() const { return m_previewPrincipal; }
    // A principal collapses every row first; then the preview is applied.
    void SetSelectedPreviewPrincipal(std::optional<HubAclPrincipalOption> value);
    QVariant selectedPreviewPrincipalValue() const;
    // An option of the list (by value) previews it and null or undefined ends the preview; any other value changes
    // nothing and announces the selection again, so that the view shows it.
    void setSelectedPreviewPrincipalValue(const QVariant& value);
    bool IsPreviewActive() const { return m_previewPrincipal.has_value(); }
    QString PreviewBannerText() const;

    // The item the permission rows and the simple upload rule act on, from the selection.
    std::optional<HubAclTarget> TryGetAclTarget() const;
    // The first rule of that target and permission, or null.
    const HubAclRule* FindExactRule(const HubAclTarget& target, HubPermission permission) const;
    bool IsPermissionTargetSupported(const HubAclTarget& target, HubPermission permission, QString& reason) const;
    // "everyone", "selected: a@x, Editors (group)", "everyone except no one selected"; "Nobody" for a Selected
    // rule that names no one.
    QString DescribeAclAudience(const HubAclRule& rule) const;

    void TogglePermissionsPanel();
    void UseRestrictiveMode();
    boost::asio::awaitable<void> UsePermissiveMode();
    boost::asio::awaitable<void> ResetSimplePermissions();
    void CommitPermissionRow(HubAclPermissionRowViewModel* row);
    void ToggleSimpleUploadRule();
    void AddAclGroup();
    void UpdateGroup(HubAclGroupEditorViewModel* editor);
    void RemoveGroup(HubAclGroupEditorViewModel* editor);
    void ExitPreview() { SetSelectedPreviewPrincipal(std::nullopt); }
    void ShowTransferActivity(HubNodeViewModel* row);
    CommandBase* TogglePermissionsPanelCommand();
    CommandBase* UseRestrictiveModeCommand();
    CommandBase* UsePermissiveModeCommand();
    CommandBase* ResetSimplePermissionsCommand();
    CommandBase* AddAclGroupCommand();
    CommandBase* ToggleUploadFolderCommand();
    CommandBase* ExitPreviewCommand();
    CommandBase* ShowTransferActivityCommand();

signals:
    void isPermissiveChanged();
    void isRestrictiveChanged();
    void modeDefaultsTextChanged();
    void isPermissionsPanelOpenChanged();
    void permissionsPanelWidthChanged();
    void customRuleSummaryChanged();
    void canResetPermissionsChanged();
    void canEditPermissionsChanged();
    void permissionSelectionMessageChanged();
    void uploadToggleTextChanged();
    void simpleUploadRecursiveChanged();
    void newGroupNameChanged();
    void hasAclGroupsChanged();
    void previewPrincipalsChanged();
    void selectedPreviewPrincipalChanged();
    void isPreviewActiveChanged();
    void previewBannerTextChanged();

private:
    void OnAccessModeChanged(HubAccessMode mode);
    void RaiseAclModeState();
    void RaiseAclCounts();
    void OnSimpleUploadRecursiveChanged(bool value);
    void ReplaceRule(const HubAclTarget& target, HubPermission permission, std::optional<HubAclRule> rule);
    boost::asio::awaitable<bool> ConfirmAsync(const Confirmation& provider, std::string title, std::string text);
    // The decision for one row: its live path or its stored node; none for a live row without a mount.
    std::optional<HubAccessDecision> EvaluateRow(const HubAclEvaluator& evaluator, const HubNodeViewModel& row,
                                                 HubPermission permission) const;
    bool IsPermissionAllowed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row,
                             HubPermission permission) const;
    bool IsNodeExposed(const HubAclEvaluator& evaluator, const HubNodeViewModel& row) const;
    bool TransferMarkRowsUnchanged() const;

    UiExecutor m_ui;
    IHubProjectAccessHost& m_host;
    std::vector<HubMember> m_members;
    std::vector<HubGroup> m_groups;
    std::vector<HubGroupMember> m_groupMembers;
    std::vector<HubAclRule> m_aclRules;
    std::unique_ptr<HubAccessModeMachine> m_accessModeMachine;
    std::unique_ptr<HubPermissionsPanelMachine> m_permissionsPanelMachine;
    ObjectListModel<HubAclPermissionRowViewModel>* m_permissionRows;
    ObjectListModel<HubAclGroupEditorViewModel>* m_aclGroups;
    std::vector<HubAclPrincipalOption> m_previewPrincipals;
    std::optional<HubAclPrincipalOption> m_previewPrincipal;
    QString m_newGroupName;
    bool m_suppressUploadScope = false;
    bool m_simpleUploadRecursive = true;

    std::vector<HubServerTransferInfo> m_lastTransfers;
    // Whether any row may show a transfer mark, or a preview's hiding or blocking.
    bool m_transferMarksShown = false;
    bool m_previewMarksShown = false;
    std::uint64_t m_transferMarkSteps = 0;
    // What the marks were last counted from: the transfers' ids, directions and node lists, and the rows in
    // pre-order with their ids.
    struct TransferMarkSource {
        Guid TransferId;
        bool Download = false;
        std::shared_ptr<const std::vector<HubTransferNodeRef>> Nodes;
    };
    std::optional<std::vector<TransferMarkSource>> m_transferMarkSources;
    std::vector<std::pair<const HubNodeViewModel*, Guid>> m_transferMarkRows;

    QPointer<CommandBase> m_togglePermissionsPanelCommand;
    QPointer<CommandBase> m_useRestrictiveModeCommand;
    QPointer<CommandBase> m_usePermissiveModeCommand;
    QPointer<CommandBase> m_resetSimplePermissionsCommand;
    QPointer<CommandBase> m_addAclGroupCommand;
    QPointer<CommandBase> m_toggleUploadFolderCommand;
    QPointer<CommandBase> m_exitPreviewCommand;
    QPointer<CommandBase> m_showTransferActivityCommand;
};

}  // namespace brevantix

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <optional>
#include <set>
#include <string>

#include "app/viewmodels/connection_diagnostics_view_model.hpp"
#include "app/viewmodels/hub/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/hub_activity_item_view_model.hpp"
#include "app/viewmodels/hub/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/hub_node_view_model.hpp"
#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/hub_server_transfer_item_view_model.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_binding_members_test {
namespace {

// The members the hub views bind, on their owners: each is a property of its declared kind, writable exactly
// where the table says, announced by its own signal unless it never changes, and every member a view writes back
// (two-way) has a setter.
enum class Kind { Flag, Text, Number, Whole, Command, Object, List };

struct Member {
    const QMetaObject* Owner;
    const char* Name;
    Kind Type;
    bool Writable;
    bool Constant;  // commands, the lists held for the owner's lifetime and fixed texts
    bool TwoWay;
};

bool HasKind(const QMetaProperty& property, Kind kind) {
    const QMetaType type = property.metaType();
    switch (kind) {
        case Kind::Flag:
            return type == QMetaType::fromType<bool>();
        case Kind::Text:
            return type == QMetaType::fromType<QString>();
        case Kind::Number:
            return type == QMetaType::fromType<double>();
        case Kind::Whole:
            return type == QMetaType::fromType<int>();
        case Kind::Command:
            return type == QMetaType::fromType<CommandBase*>();
        case Kind::Object:
            return (type.flags() & QMetaType::PointerToQObject) != 0;
        case Kind::List:
            return type == QMetaType::fromType<QVariantList>() || type == QMetaType::fromType<QList<QObject*>>() ||
                   (type.flags() & QMetaType::PointerToQObject) != 0;
    }
    return false;
}

TEST(HubBindingMembersTest, EveryBoundMemberOnItsOwner) {
    const Member members[] = {
        // The column layout of the browser header and the row panels.
        {&HubBrowserColumnsViewModel::staticMetaObject, "nameWidth", Kind::Number, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "dateWidth", Kind::Number, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sizeWidth", Kind::Number, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "canSort", Kind::Flag, true, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sortByCommand", Kind::Command, false, true, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isNameSorted", Kind::Flag, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isDateSorted", Kind::Flag, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isSizeSorted", Kind::Flag, false, false, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sortIndicatorAngle", Kind::Number, false, false, false},
        // The project editor family.
        {&HubProjectEditorViewModel::staticMetaObject, "addFilesCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "addFoldersCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "newVirtualFolderCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasSingleSelectionActions", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "beginRenameCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectedNode", Kind::Object, true, false, true},
        {&HubProjectEditorViewModel::staticMetaObject, "canDelete", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "deleteSelectionCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "deleteButtonText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "collapseAllCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "refreshCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showHowItWorksCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "discardCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasUnsavedChanges", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "saveCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "canSave", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "processingMessage", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRenaming", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showNoUploadFolderWarning", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "uploadStatusText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showNoMembersWarning", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "noMembersStatusText", Kind::Text, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "validationMessage", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "dismissValidationCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectionHint", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isPreviewActive", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "previewBannerText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "exitPreviewCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootHovered", Kind::Flag, true, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootSelected", Kind::Flag, true, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "projectName", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootDropTarget", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasNodes", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "columns", Kind::Object, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "rootNodes", Kind::Object, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showMultiSelectHint", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasDragFeedback", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasDropTarget", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "dropTargetText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isPermissionsPanelOpen", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "togglePermissionsPanelCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "permissionsPanelWidth", Kind::Whole, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isPermissive", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "useRestrictiveModeCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRestrictive", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "usePermissiveModeCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "modeDefaultsText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "customRuleSummary", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "toggleUploadFolderCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectedCanToggleUploads", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "uploadToggleText", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "simpleUploadRecursive", Kind::Flag, true, false, true},
        {&HubProjectEditorViewModel::staticMetaObject, "permissionSelectionMessage", Kind::Text, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "permissionRows", Kind::Object, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "previewPrincipals", Kind::List, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "resetSimplePermissionsCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "canResetPermissions", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showTransferActivityCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "newGroupName", Kind::Text, true, false, true},
        {&HubProjectEditorViewModel::staticMetaObject, "addAclGroupCommand", Kind::Command, false, true, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasAclGroups", Kind::Flag, false, false, false},
        {&HubProjectEditorViewModel::staticMetaObject, "aclGroups", Kind::Object, false, true, false},
        {&HubNodeViewModel::staticMetaObject, "isExpanded", Kind::Flag, true, false, true},
        {&HubNodeViewModel::staticMetaObject, "isPreviewVisible", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "children", Kind::Object, false, true, false},
        {&HubNodeViewModel::staticMetaObject, "toolTipText", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isHoverScope", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isSelectedScope", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isDropTarget", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isRealFolder", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isVirtualFolder", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isFolder", Kind::Flag, false, true, false},
        {&HubNodeViewModel::staticMetaObject, "name", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isEditing", Kind::Flag, true, false, false},
        {&HubNodeViewModel::staticMetaObject, "virtualPathDisplay", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "hasRealLocation", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "sourcePathDisplay", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isNestedLinkedFolder", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "transferActivityText", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "hasTransferActivity", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "showUploadIcon", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "uploadIconTip", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isLoadingChildren", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isBrokenMount", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isMissingSource", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "hasAccessBadge", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "accessBadgeTip", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "accessBadge", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isPreviewDownloadBlocked", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "isPlaceholder", Kind::Flag, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "dateDisplay", Kind::Text, false, false, false},
        {&HubNodeViewModel::staticMetaObject, "sizeDisplay", Kind::Text, false, false, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "permissionLabel", Kind::Text, false, true, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isEnabled", Kind::Flag, true, false, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isTargetSupported", Kind::Flag, false, true, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "unavailableReason", Kind::Text, false, true, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isRecursive", Kind::Flag, true, false, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "needsSubjects", Kind::Flag, false, false, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "subjectFilter", Kind::Text, true, false, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "onlySelected", Kind::Flag, true, false, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "displayGroups", Kind::List, false, false, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "hasDisplayGroups", Kind::Flag, false, false, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "displayMembers", Kind::List, false, false, false},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "isSelected", Kind::Flag, true, false, true},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "toggleCommand", Kind::Command, false, true, false},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "name", Kind::Text, false, true, false},
        // The hub page's group cards.
        {&HubAclGroupEditorViewModel::staticMetaObject, "name", Kind::Text, true, false, true},
        {&HubAclGroupEditorViewModel::staticMetaObject, "memberFilter", Kind::Text, true, false, true},
        {&HubAclGroupEditorViewModel::staticMetaObject, "displayMembers", Kind::List, false, false, false},
        {&HubAclGroupEditorViewModel::staticMetaObject, "removeCommand", Kind::Command, false, true, false},
        // The connection diagnostics window.
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "rows", Kind::List, false, false, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "advancedRows", Kind::List, false, false, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "status", Kind::Text, false, false, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "testedAt", Kind::Text, false, false, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "route", Kind::Whole, false, false, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "runCommand", Kind::Command, false, true, false},
    };
    std::set<std::string> seen;
    for (const Member& member : members) {
        const std::string key = std::string(member.Owner->className()) + "." + member.Name;
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second) << "listed twice";
        const int index = member.Owner->indexOfProperty(member.Name);
        ASSERT_GE(index, 0) << "no such property";
        const QMetaProperty property = member.Owner->property(index);
        EXPECT_TRUE(HasKind(property, member.Type)) << property.typeName();
        EXPECT_EQ(property.isWritable(), member.Writable);
        if (member.TwoWay) {
            EXPECT_TRUE(property.isWritable()) << "written back without a setter";
        }
        if (member.Constant) {
            EXPECT_TRUE(property.isConstant());
        } else {
            // One signal of its own, announced by name.
            ASSERT_TRUE(property.hasNotifySignal());
            EXPECT_EQ(property.notifySignal().name(), QByteArray(member.Name) + "Changed");
        }
    }
}

// The members the monitor views bind (live transfers, unfinished uploads, connections, activity details): each a
// property of its declared kind, none written back by these views, and announced by the signal named here, or
// constant. The activity entry announces its texts in groups: every member of a group is re-read together.
TEST(HubBindingMembersTest, EveryMonitorViewMemberOnItsOwner) {
    struct MonitorMember {
        const QMetaObject* Owner;
        const char* Name;
        std::optional<Kind> Type;  // none: a list of texts
        bool Writable;
        const char* Notify;  // none: constant
    };
    const QMetaObject* monitor = &HubServerMonitorViewModel::staticMetaObject;
    const QMetaObject* row = &HubServerTransferItemViewModel::staticMetaObject;
    const QMetaObject* entry = &HubActivityItemViewModel::staticMetaObject;
    const QMetaObject* saved = &ConnectionDiagnosticsViewModel::staticMetaObject;
    const QMetaObject* connection = &HubConnectionInfoValue::staticMetaObject;
    const QMetaObject* path = &ReceivePolicyPathRowValue::staticMetaObject;
    const MonitorMember members[] = {
        // Live connections.
        {monitor, "hasConnections", Kind::Flag, false, "hasConnectionsChanged"},
        {monitor, "emptyConnectionsText", Kind::Text, false, "emptyConnectionsTextChanged"},
        {monitor, "connections", Kind::Object, false, nullptr},
        {monitor, "showConnectionDetailsCommand", Kind::Command, false, nullptr},
        {monitor, "isAllConnections", Kind::Flag, false, "isAllConnectionsChanged"},
        {connection, "clientName", Kind::Text, false, nullptr},
        {connection, "projectName", Kind::Text, false, nullptr},
        {connection, "pathLabel", Kind::Text, false, nullptr},
        {connection, "route", Kind::Whole, false, nullptr},
        // Unfinished uploads.
        {monitor, "hasPending", Kind::Flag, false, "hasPendingChanged"},
        {monitor, "pending", Kind::Object, false, nullptr},
        {row, "clientText", Kind::Text, false, "clientTextChanged"},
        {row, "hasVirtualPath", Kind::Flag, false, "hasVirtualPathChanged"},
        {row, "removeCommand", Kind::Command, false, nullptr},
        {row, "isPending", Kind::Flag, false, "isPendingChanged"},
        {row, "stopDetail", Kind::Text, false, "stopDetailChanged"},
        {row, "hasStopDetail", Kind::Flag, false, "hasStopDetailChanged"},
        {row, "summary", Kind::Text, false, "summaryChanged"},
        {row, "virtualPath", Kind::Text, false, "virtualPathChanged"},
        {row, "showProgress", Kind::Flag, false, "showProgressChanged"},
        {row, "bytesText", Kind::Text, false, "bytesTextChanged"},
        {row, "progressText", Kind::Text, false, "progressTextChanged"},
        {row, "progressPercent", Kind::Number, false, "progressPercentChanged"},
        {row, "stateText", Kind::Text, false, "stateTextChanged"},
        // Live transfers.
        {monitor, "hasTransferActivity", Kind::Flag, false, "hasTransferActivityChanged"},
        {monitor, "togglePanelCommand", Kind::Command, false, nullptr},
        {monitor, "hasLiveData", Kind::Flag, false, "hasLiveDataChanged"},
        {monitor, "hasWaitingActivity", Kind::Flag, false, "hasWaitingActivityChanged"},
        {monitor, "transferBannerText", Kind::Text, false, "transferBannerTextChanged"},
        {monitor, "transferBannerStatus", Kind::Text, false, "transferBannerStatusChanged"},
        {monitor, "isPanelExpanded", Kind::Flag, false, "isPanelExpandedChanged"},
        {monitor, "panelToggleText", Kind::Text, false, "panelToggleTextChanged"},
        {monitor, "hasTransferFilter", Kind::Flag, false, "hasTransferFilterChanged"},
        {monitor, "transferFilterLabel", Kind::Text, false, "transferFilterLabelChanged"},
        {monitor, "clearTransferFilterCommand", Kind::Command, false, nullptr},
        {monitor, "hasActive", Kind::Flag, false, "hasActiveChanged"},
        {monitor, "active", Kind::Object, false, nullptr},
        {row, "directionLabel", Kind::Text, false, "directionLabelChanged"},
        {row, "contextText", Kind::Text, false, "contextTextChanged"},
        {row, "showWait", Kind::Flag, false, "showWaitChanged"},
        {row, "speedText", Kind::Text, false, "speedTextChanged"},
        {row, "etaText", Kind::Text, false, "etaTextChanged"},
        {row, "primaryLabel", Kind::Text, false, "primaryLabelChanged"},
        {row, "primaryAction", Kind::Command, false, "primaryActionChanged"},
        {row, "showPrimary", Kind::Flag, false, "showPrimaryChanged"},
        {row, "cancelCommand", Kind::Command, false, nullptr},
        {row, "canCancel", Kind::Flag, false, "canCancelChanged"},
        // Activity details.
        {entry, "typeLabel", Kind::Text, false, "entryChanged"},
        {entry, "summary", Kind::Text, false, "entryChanged"},
        {entry, "timestampText", Kind::Text, false, "entryChanged"},
        {entry, "projectText", Kind::Text, false, "entryChanged"},
        {entry, "hasClient", Kind::Flag, false, "entryChanged"},
        {entry, "clientText", Kind::Text, false, "entryChanged"},
        {entry, "hasVirtualPath", Kind::Flag, false, "entryChanged"},
        {entry, "virtualPath", Kind::Text, false, "entryChanged"},
        {entry, "isCompleted", Kind::Flag, false, "entryChanged"},
        {entry, "directionText", Kind::Text, false, "entryChanged"},
        {entry, "hasMetrics", Kind::Flag, false, "entryChanged"},
        {entry, "hasBytes", Kind::Flag, false, "entryChanged"},
        {entry, "bytesText", Kind::Text, false, "entryChanged"},
        {entry, "hasDuration", Kind::Flag, false, "entryChanged"},
        {entry, "durationText", Kind::Text, false, "entryChanged"},
        {entry, "hasAverageSpeed", Kind::Flag, false, "entryChanged"},
        {entry, "averageSpeedText", Kind::Text, false, "entryChanged"},
        {entry, "hasFileCount", Kind::Flag, false, "entryChanged"},
        {entry, "fileCountText", Kind::Text, false, "entryChanged"},
        {entry, "hasReceiptItemSummary", Kind::Flag, false, "entryChanged"},
        {entry, "itemSummary", Kind::Text, false, "entryChanged"},
        {entry, "showReceiptItems", Kind::Flag, false, "entryChanged"},
        {entry, "itemNames", std::nullopt, false, "entryChanged"},
        {entry, "hasPolicyPaths", Kind::Flag, false, "entryChanged"},
        {entry, "policyPaths", Kind::List, false, "entryChanged"},
        {path, "path", Kind::Text, false, nullptr},
        {path, "explanation", Kind::Text, false, nullptr},
        {entry, "isWebhook", Kind::Flag, false, "entryChanged"},
        {entry, "detailHeading", Kind::Text, false, "entryChanged"},
        {entry, "webhookPhaseText", Kind::Text, false, "entryChanged"},
        {entry, "webhookOutcomeText", Kind::Text, false, "entryChanged"},
        {entry, "hasRetryAttemptNotice", Kind::Flag, false, "retryChanged"},
        {entry, "retryAttemptText", Kind::Text, false, "retryChanged"},
        {entry, "hasSuccessfulWebhookRetry", Kind::Flag, false, "retryChanged"},
        {entry, "successfulWebhookRetryText", Kind::Text, false, "retryChanged"},
        {entry, "showRetryWebhook", Kind::Flag, false, "retryChanged"},
        {entry, "retryWebhookText", Kind::Text, false, "retryChanged"},
        {entry, "retryWebhookCommand", Kind::Command, false, nullptr},
        {entry, "isRelay", Kind::Flag, false, "entryChanged"},
        {entry, "relayDiagnosticsStatus", Kind::Text, false, "relayDiagnosticsChanged"},
        {entry, "relayDiagnosticsTestedAt", Kind::Text, false, "relayDiagnosticsChanged"},
        {entry, "canInspectConnection", Kind::Flag, false, "canInspectConnectionChanged"},
        {entry, "inspectConnectionCommand", Kind::Command, false, nullptr},
        {entry, "savedDiagnostics", Kind::Object, false, nullptr},
        {entry, "hasImpact", Kind::Flag, false, "entryChanged"},
        {entry, "impactText", Kind::Text, false, "entryChanged"},
        {entry, "hasDiagnostic", Kind::Flag, false, "entryChanged"},
        {entry, "diagnosticHeading", Kind::Text, false, "entryChanged"},
        {entry, "detail", Kind::Text, false, "entryChanged"},
        {entry, "hasMarkdown", Kind::Flag, false, "entryChanged"},
        {entry, "responseHeading", Kind::Text, false, "entryChanged"},
        {entry, "markdown", Kind::Text, false, "entryChanged"},
        {saved, "hasDetails", Kind::Flag, false, "hasDetailsChanged"},
        {saved, "connectionTransport", Kind::Text, false, "connectionTransportChanged"},
        {saved, "hasResults", Kind::Flag, false, "hasResultsChanged"},
        {saved, "natTestServers", Kind::Text, false, "natTestServersChanged"},
    };
    std::set<std::string> seen;
    for (const MonitorMember& member : members) {
        const std::string key = std::string(member.Owner->className()) + "." + member.Name;
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second) << "listed twice";
        const int index = member.Owner->indexOfProperty(member.Name);
        ASSERT_GE(index, 0) << "no such property";
        const QMetaProperty property = member.Owner->property(index);
        EXPECT_TRUE(member.Type ? HasKind(property, *member.Type)
                                : property.metaType() == QMetaType::fromType<QStringList>())
            << property.typeName();
        EXPECT_EQ(property.isWritable(), member.Writable);
        if (member.Notify == nullptr) {
            EXPECT_TRUE(property.isConstant());
        } else {
            ASSERT_TRUE(property.hasNotifySignal());
            EXPECT_EQ(property.notifySignal().name(), QByteArray(member.Notify));
        }
    }
}

// The columns announce every member that a sort or the sorting switch changes, derived ones included, and nothing
// for a change that is no change.
TEST(HubBindingMembersTest, ColumnsAnnounceTheirDerivedMembers) {
    testkit::EnsureGuiApplication();
    HubBrowserColumnsViewModel columns;
    QSignalSpy sort(&columns, &HubBrowserColumnsViewModel::sortChanged);
    QSignalSpy name(&columns, &HubBrowserColumnsViewModel::isNameSortedChanged);
    QSignalSpy date(&columns, &HubBrowserColumnsViewModel::isDateSortedChanged);
    QSignalSpy size(&columns, &HubBrowserColumnsViewModel::isSizeSortedChanged);
    QSignalSpy angle(&columns, &HubBrowserColumnsViewModel::sortIndicatorAngleChanged);
    QSignalSpy canSort(&columns, &HubBrowserColumnsViewModel::canSortChanged);
    columns.SortBy(HubFileSortKey::Date);
    EXPECT_EQ(sort.count(), 1);
    EXPECT_EQ(name.count(), 1);
    EXPECT_EQ(date.count(), 1);
    EXPECT_EQ(size.count(), 1);
    EXPECT_EQ(angle.count(), 1);
    EXPECT_TRUE(columns.IsDateSorted());
    columns.SetCanSort(false);
    EXPECT_EQ(canSort.count(), 1);
    EXPECT_EQ(date.count(), 2);
    EXPECT_FALSE(columns.IsDateSorted());
    columns.SetCanSort(false);
    EXPECT_EQ(canSort.count(), 1);
    // Sorting off: a click sorts nothing and announces nothing.
    columns.SortBy(HubFileSortKey::Size);
    EXPECT_EQ(sort.count(), 1);
}

}  // namespace
}  // namespace brevantix::hub_binding_members_test

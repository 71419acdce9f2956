#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <set>
#include <string>

#include "app/viewmodels/connection_diagnostics_view_model.hpp"
#include "app/viewmodels/hub/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/hub_node_view_model.hpp"
#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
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

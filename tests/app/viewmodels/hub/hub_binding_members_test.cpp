/*
 * Checks through Qt's meta-object system that the properties the hub views bind exist with the
 * expected type, write access and change signal. The first two tests walk tables of expected
 * members, look each name up on its owner's static meta-object and compare what Qt reports with
 * the row, so they need no view model instance. HasKind translates a table's type category into a
 * QMetaType test for both. The last two tests build real view models, attach signal spies before
 * changing a value, and count emissions to prove that computed properties are announced along with
 * the value they derive from.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/viewmodels/hub/editor/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/page/hub_activity_project_choice.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_binding_members_test {
namespace {

// The members the hub views bind, on their owners: each is a property of its declared kind, writable exactly
// where the table says, announced by its own signal unless it never changes, and every member a view writes back
// (two-way) has a setter.
enum class Kind { Flag, Text, Number, Whole, Command, Object, List, Record, Value };

// The expected way a view learns that a member changed. The value picks the branch of the switch
// in the first test, so a new enumerator needs its own case there, or rows using it would have no
// check on their announcement at all.
enum class Announce {
    Own,       // its own signal, named after it
    Constant,  // commands, the lists held for the owner's lifetime and fixed texts
    None,      // a field of a record, which is replaced whole
};

// One row of the first table, filled by position, so the order of the fields is the order of the
// values in each row. Writable and TwoWay are both bool, and Announced stands between them: in a
// row ending "true, Announce::Own, false" the property has a setter but the view does not write it
// back.
struct Member {
    const QMetaObject* Owner;
    const char* Name;
    Kind Type;
    bool Writable;
    Announce Announced;
    // Qt's property data says whether a setter exists, not whether a view uses it, so this flag is
    // knowledge held in the table alone. It implies Writable. The reverse does not hold:
    // isRenaming is writable but not two-way.
    bool TwoWay;
};

// Compares the type Qt recorded for the property with the category in the table. Most cases ask
// for one exact type, because the view depends on it; the object, list and record cases look at
// type flags, since many classes can fill those roles. An invalid property should not arrive here,
// which is why the callers check the index first.
bool HasKind(const QMetaProperty& property, Kind kind) {
    const QMetaType type = property.metaType();
    switch (kind) {
        case Kind::Flag:
            return type == QMetaType::fromType<bool>();
        case Kind::Text:
            return type == QMetaType::fromType<QString>();
        case Kind::Number:
            return type == QMetaType::fromType<double>();
        // Exact int. A property declared with an enum type has a metatype of its own and would not
        // match, so members such as route must be exposed as plain integers. In the same way a
        // float property fails the Number case, which wants double.
        case Kind::Whole:
            return type == QMetaType::fromType<int>();
        case Kind::Command:
            return type == QMetaType::fromType<CommandBase*>();
        // The flag is set for a pointer to any class derived from QObject, so one category covers
        // a node, a columns object and a list model alike. It does not tell which class is meant:
        // replacing the pointed-to class by another QObject class still matches.
        case Kind::Object:
            return (type.flags() & QMetaType::PointerToQObject) != 0;
        case Kind::List:
            // A list may reach the view in three forms: a QVariantList, a QList of plain QObject
            // pointers, or a pointer to a QObject such as a model. A list of pointers to a derived
            // class is a different metatype and does not match the second form. Because of the
            // third form, a property that satisfies Object satisfies List too.
            return type == QMetaType::fromType<QVariantList>() || type == QMetaType::fromType<QList<QObject*>>() ||
                   (type.flags() & QMetaType::PointerToQObject) != 0;
        // Set for gadget types held by value, such as the audience choice behind selectedAudience.
        // A pointer to a gadget carries another flag and is not accepted.
        case Kind::Record:
            return (type.flags() & QMetaType::IsGadget) != 0;
        // The property is declared as QVariant itself, not as a type that merely converts to one.
        // selectedPreviewPrincipal uses this form, and the check says nothing about what the
        // variant holds.
        case Kind::Value:
            return type == QMetaType::fromType<QVariant>();
    }
    // Reached only for a value outside the enumerators, since each case returns. Leaving out a
    // default label lets compilers that check switches over enums point out a Kind added without a
    // case here.
    return false;
}

// Runs each table row through the same steps: unique key, existing property, type, write access,
// then the announcement the row asks for. Rows of the project editor's owners are also counted,
// and the totals are compared after the loop. Adding, removing or changing such a row therefore
// means adjusting the totals as well.
TEST(HubBindingMembersTest, EveryBoundMemberOnItsOwner) {
    const Member members[] = {
        // The column layout of the browser header and the row panels.
        {&HubBrowserColumnsViewModel::staticMetaObject, "nameWidth", Kind::Number, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "dateWidth", Kind::Number, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sizeWidth", Kind::Number, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "canSort", Kind::Flag, true, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sortByCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isNameSorted", Kind::Flag, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isDateSorted", Kind::Flag, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "isSizeSorted", Kind::Flag, false, Announce::Own, false},
        {&HubBrowserColumnsViewModel::staticMetaObject, "sortIndicatorAngle", Kind::Number, false, Announce::Own,
         false},
        // The project editor family.
        {&HubProjectEditorViewModel::staticMetaObject, "addFilesCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "addFoldersCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "newVirtualFolderCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasSingleSelectionActions", Kind::Flag, false, Announce::Own,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "beginRenameCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectedNode", Kind::Object, true, Announce::Own, true},
        {&HubProjectEditorViewModel::staticMetaObject, "canDelete", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "deleteSelectionCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "deleteButtonText", Kind::Text, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "collapseAllCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "refreshCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "showHowItWorksCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "discardCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasUnsavedChanges", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "saveCommand", Kind::Command, false, Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "canSave", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "processingMessage", Kind::Text, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRenaming", Kind::Flag, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showNoUploadFolderWarning", Kind::Flag, false, Announce::Own,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "uploadStatusText", Kind::Text, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showNoMembersWarning", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "noMembersStatusText", Kind::Text, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "validationMessage", Kind::Text, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "dismissValidationCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectionHint", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "isPreviewActive", Kind::Flag, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "previewBannerText", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "exitPreviewCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootHovered", Kind::Flag, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootSelected", Kind::Flag, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "projectName", Kind::Text, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "isRootDropTarget", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasNodes", Kind::Flag, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "columns", Kind::Object, false, Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "rootNodes", Kind::Object, true, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "showMultiSelectHint", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasDragFeedback", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "hasDropTarget", Kind::Flag, false, Announce::Own, false},
        {&HubProjectEditorViewModel::staticMetaObject, "dropTargetText", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "isPermissionsPanelOpen", Kind::Flag, false, Announce::Own,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "togglePermissionsPanelCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectAccessViewModel::staticMetaObject, "permissionsPanelWidth", Kind::Number, false, Announce::Own,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "isPermissive", Kind::Flag, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "useRestrictiveModeCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectAccessViewModel::staticMetaObject, "isRestrictive", Kind::Flag, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "usePermissiveModeCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectAccessViewModel::staticMetaObject, "modeDefaultsText", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "customRuleSummary", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "toggleUploadFolderCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectEditorViewModel::staticMetaObject, "selectedCanToggleUploads", Kind::Flag, false, Announce::Own,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "uploadToggleText", Kind::Text, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "simpleUploadRecursive", Kind::Flag, true, Announce::Own, true},
        {&HubProjectAccessViewModel::staticMetaObject, "permissionSelectionMessage", Kind::Text, false, Announce::Own,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "permissionRows", Kind::Object, false, Announce::Constant,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "previewPrincipals", Kind::List, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "selectedPreviewPrincipal", Kind::Value, true, Announce::Own,
         true},
        {&HubProjectAccessViewModel::staticMetaObject, "resetSimplePermissionsCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectAccessViewModel::staticMetaObject, "canResetPermissions", Kind::Flag, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "showTransferActivityCommand", Kind::Command, false,
         Announce::Constant, false},
        {&HubProjectAccessViewModel::staticMetaObject, "newGroupName", Kind::Text, true, Announce::Own, true},
        {&HubProjectAccessViewModel::staticMetaObject, "addAclGroupCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubProjectAccessViewModel::staticMetaObject, "hasAclGroups", Kind::Flag, false, Announce::Own, false},
        {&HubProjectAccessViewModel::staticMetaObject, "aclGroups", Kind::Object, false, Announce::Constant, false},
        {&HubNodeViewModel::staticMetaObject, "isExpanded", Kind::Flag, true, Announce::Own, true},
        {&HubNodeViewModel::staticMetaObject, "isPreviewVisible", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "children", Kind::Object, false, Announce::Constant, false},
        {&HubNodeViewModel::staticMetaObject, "toolTipText", Kind::Text, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isHoverScope", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isSelectedScope", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isDropTarget", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isRealFolder", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isVirtualFolder", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isFolder", Kind::Flag, false, Announce::Constant, false},
        {&HubNodeViewModel::staticMetaObject, "name", Kind::Text, true, Announce::Own, true},
        {&HubNodeViewModel::staticMetaObject, "isEditing", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "virtualPathDisplay", Kind::Text, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "hasRealLocation", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "sourcePathDisplay", Kind::Text, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isNestedLinkedFolder", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "transferActivityText", Kind::Text, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "hasTransferActivity", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "showUploadIcon", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "uploadIconTip", Kind::Text, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isLoadingChildren", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isBrokenMount", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isMissingSource", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "hasAccessBadge", Kind::Flag, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "accessBadgeTip", Kind::Text, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "accessBadge", Kind::Text, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isPreviewDownloadBlocked", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "isPlaceholder", Kind::Flag, true, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "dateDisplay", Kind::Text, false, Announce::Own, false},
        {&HubNodeViewModel::staticMetaObject, "sizeDisplay", Kind::Text, false, Announce::Own, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "permissionLabel", Kind::Text, false, Announce::Constant,
         false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isEnabled", Kind::Flag, true, Announce::Own, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isTargetSupported", Kind::Flag, false, Announce::Constant,
         false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "unavailableReason", Kind::Text, false, Announce::Constant,
         false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "audienceChoices", Kind::List, false, Announce::Constant,
         false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "selectedAudience", Kind::Record, true, Announce::Own, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "isRecursive", Kind::Flag, true, Announce::Own, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "needsSubjects", Kind::Flag, false, Announce::Own, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "subjectFilter", Kind::Text, true, Announce::Own, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "onlySelected", Kind::Flag, true, Announce::Own, true},
        {&HubAclPermissionRowViewModel::staticMetaObject, "displayGroups", Kind::List, false, Announce::Own, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "hasDisplayGroups", Kind::Flag, false, Announce::Own, false},
        {&HubAclPermissionRowViewModel::staticMetaObject, "displayMembers", Kind::List, false, Announce::Own, false},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "isSelected", Kind::Flag, true, Announce::Own, true},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "toggleCommand", Kind::Command, false, Announce::Constant,
         false},
        {&HubAclSubjectOptionViewModel::staticMetaObject, "name", Kind::Text, false, Announce::Constant, false},
        {&HubAclAudienceChoice::staticMetaObject, "label", Kind::Text, true, Announce::None, false},
        {&HubAclPrincipalOption::staticMetaObject, "label", Kind::Text, false, Announce::Constant, false},
        // The hub page's group cards.
        {&HubAclGroupEditorViewModel::staticMetaObject, "name", Kind::Text, true, Announce::Own, true},
        {&HubAclGroupEditorViewModel::staticMetaObject, "memberFilter", Kind::Text, true, Announce::Own, true},
        {&HubAclGroupEditorViewModel::staticMetaObject, "displayMembers", Kind::List, false, Announce::Own, false},
        {&HubAclGroupEditorViewModel::staticMetaObject, "removeCommand", Kind::Command, false, Announce::Constant,
         false},
        // The connection diagnostics window.
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "rows", Kind::List, false, Announce::Own, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "advancedRows", Kind::List, false, Announce::Own, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "status", Kind::Text, false, Announce::Own, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "testedAt", Kind::Text, false, Announce::Own, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "route", Kind::Whole, false, Announce::Own, false},
        {&ConnectionDiagnosticsViewModel::staticMetaObject, "runCommand", Kind::Command, false, Announce::Constant,
         false},
        {&ConnectionDiagnosticRow::staticMetaObject, "label", Kind::Text, false, Announce::Constant, false},
        {&ConnectionDiagnosticRow::staticMetaObject, "local", Kind::Text, false, Announce::Constant, false},
        {&ConnectionDiagnosticRow::staticMetaObject, "remote", Kind::Text, false, Announce::Constant, false},
        // The all-projects activity log's project filter.
        {&HubActivityProjectChoice::staticMetaObject, "name", Kind::Text, false, Announce::Constant, false},
    };
    // The owners whose rows enter the three totals. They are told apart by the address of their
    // static meta-object. The browser columns, the group cards, the diagnostics types and the
    // project filter choice are checked by the loop like the rest but are not counted, so their
    // rows can change without touching the totals.
    const QMetaObject* const family[] = {
        &HubProjectEditorViewModel::staticMetaObject,
        &HubProjectAccessViewModel::staticMetaObject,
        &HubNodeViewModel::staticMetaObject,
        &HubAclPermissionRowViewModel::staticMetaObject,
        &HubAclSubjectOptionViewModel::staticMetaObject,
        &HubAclAudienceChoice::staticMetaObject,
        &HubAclPrincipalOption::staticMetaObject,
    };
    int familyMembers = 0;
    int setters = 0;
    int twoWay = 0;
    // Holds the keys met so far. Without it a row pasted twice would pass its checks twice and
    // raise the family count, which could hide a row that had been lost.
    std::set<std::string> seen;
    for (const Member& member : members) {
        // The owner belongs in the key because member names repeat across classes: "name" is
        // listed for the tree node, the subject option, the group editor and the project choice.
        // The trace adds this key to any failure in the iteration, which matters because all rows
        // share the same assertion lines.
        const std::string key = std::string(member.Owner->className()) + "." + member.Name;
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second) << "listed twice";
        const int index = member.Owner->indexOfProperty(member.Name);
        // indexOfProperty also finds inherited properties and returns -1 for an unknown name. This
        // has to be an ASSERT, because the steps below would otherwise inspect an invalid
        // property. It leaves the whole test, so rows after the first unknown name, and the
        // totals, are not evaluated in that run; the EXPECT checks let the loop continue.
        ASSERT_GE(index, 0) << "no such property";
        const QMetaProperty property = member.Owner->property(index);
        EXPECT_TRUE(HasKind(property, member.Type)) << property.typeName();
        // Equality works in both directions: a setter that disappears fails a row marked true, and
        // a setter that appears fails a row marked false. Exposing a new setter to the views thus
        // has to be recorded in the table.
        EXPECT_EQ(property.isWritable(), member.Writable);
        // Catches a row that contradicts itself. With Writable false and TwoWay true, a read-only
        // property passes the comparison above but fails here, while a writable one fails above
        // and passes here, so such a row cannot get through either way.
        if (member.TwoWay) {
            EXPECT_TRUE(property.isWritable()) << "written back without a setter";
        }
        switch (member.Announced) {
            case Announce::Constant:
                // The property must be declared constant, so a binding reads it once and needs no
                // signal. For a command this fixes the command object for the owner's lifetime;
                // whether it can run at the moment is not part of this check.
                EXPECT_TRUE(property.isConstant());
                break;
            case Announce::Own:
                // One signal of its own, announced by name.
                ASSERT_TRUE(property.hasNotifySignal());
                // The expected name is the member name plus "Changed", so nameWidth must be
                // announced by nameWidthChanged. name() yields the bare method name without
                // parameters, so a signal that carries the new value matches too. The ASSERT
                // before it is needed because a property without a notify signal has no method to
                // name.
                EXPECT_EQ(property.notifySignal().name(), QByteArray(member.Name) + "Changed");
                break;
            case Announce::None:
                // The label of HubAclAudienceChoice is the one row of this sort: it can be
                // written, yet it is neither constant nor announced. A view learns of a new label
                // through the property that holds the record, selectedAudience, which has its own
                // signal.
                EXPECT_FALSE(property.isConstant());
                EXPECT_FALSE(property.hasNotifySignal());
                break;
        }
        // Compares addresses, which works because the table and the family list both point at the
        // same static objects. The counters add up what the table states, not what Qt reports, so
        // the totals protect the table itself: dropping one editor row would give 110 and fail
        // even though every remaining row is right.
        if (std::find(std::begin(family), std::end(family), member.Owner) != std::end(family)) {
            ++familyMembers;
            setters += member.Writable ? 1 : 0;
            twoWay += member.TwoWay ? 1 : 0;
        }
    }
    // The project editor's family: 111 members on seven owners, 33 of them with a setter, 12 written back.
    EXPECT_EQ(familyMembers, 111);
    // Counted from the Writable column of family rows. canSort and the group editor's name and
    // memberFilter are writable too but belong to owners outside the family, so the whole table
    // holds 36 writable rows against 33 here.
    EXPECT_EQ(setters, 33);
    // The group editor's two written-back texts are left out for the same reason: the table has 14
    // two-way rows, of which 12 are on family owners. Changing a view from one-way to two-way on
    // such an owner moves this number.
    EXPECT_EQ(twoWay, 12);
}

// The members the monitor views bind (live transfers, unfinished uploads, connections, activity details): each a
// property of its declared kind, none written back by these views, and announced by the signal named here, or
// constant. The activity entry announces its texts in groups: every member of a group is re-read together.
TEST(HubBindingMembersTest, EveryMonitorViewMemberOnItsOwner) {
    // Differs from the row type above in naming the signal outright. Here several members may
    // share one signal, so its name cannot be derived from the member's. A two-way field is not
    // needed, as each row expects a read-only property.
    struct MonitorMember {
        const QMetaObject* Owner;
        const char* Name;
        // Kind has no category for QStringList, so an empty optional stands for it. itemNames is
        // the row that uses this; giving it Kind::List would fail, since HasKind accepts
        // QVariantList but not QStringList.
        std::optional<Kind> Type;  // none: a list of texts
        bool Writable;
        // Either the bare signal name, without parentheses or arguments, or a null pointer. Null
        // is a claim of its own: the property must then be declared constant, and merely lacking a
        // signal is not enough.
        const char* Notify;  // none: constant
    };
    // Short names for the owners keep the rows readable. The diagnostics class behind "saved" also
    // appears in the first test, there with the members of the diagnostics window and here with
    // four others, so its expectations are spread over both tables.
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
    // Separate from the set in the first test, so uniqueness is checked within this table. The
    // owner is again part of the key: summary, clientText, virtualPath and bytesText are each
    // listed for both the transfer row and the activity entry.
    std::set<std::string> seen;
    for (const MonitorMember& member : members) {
        const std::string key = std::string(member.Owner->className()) + "." + member.Name;
        SCOPED_TRACE(key);
        EXPECT_TRUE(seen.insert(key).second) << "listed twice";
        const int index = member.Owner->indexOfProperty(member.Name);
        ASSERT_GE(index, 0) << "no such property";
        const QMetaProperty property = member.Owner->property(index);
        // The optional is tested before it is dereferenced, since reading an empty one is
        // undefined. With a category the shared helper decides; without one the type must be
        // exactly QStringList. The message prints the type name Qt recorded, which shows at once
        // what a failing property was declared as.
        EXPECT_TRUE(member.Type ? HasKind(property, *member.Type)
                                : property.metaType() == QMetaType::fromType<QStringList>())
            << property.typeName();
        EXPECT_EQ(property.isWritable(), member.Writable);
        // The null test must come first, because building the expected name from a null pointer
        // would give an empty QByteArray that matches no real signal. For such rows being constant
        // is the full requirement.
        if (member.Notify == nullptr) {
            EXPECT_TRUE(property.isConstant());
        } else {
            ASSERT_TRUE(property.hasNotifySignal());
            // Compares with the name written in the row, so moving a member to another group fails
            // here. For example, retryAttemptText must stay on retryChanged: if it were announced
            // by entryChanged, a retry that emits just retryChanged would leave the old text on
            // screen.
            EXPECT_EQ(property.notifySignal().name(), QByteArray(member.Notify));
        }
    }
}

// The columns announce every member that a sort or the sorting switch changes, derived ones included, and nothing
// for a change that is no change.
TEST(HubBindingMembersTest, ColumnsAnnounceTheirDerivedMembers) {
    // Called before any view model exists in this test. The two table tests do without it, as they
    // read static meta-objects and create no objects.
    testkit::EnsureGuiApplication();
    HubBrowserColumnsViewModel columns;
    // The spies are attached before the first change, since a spy counts just what is emitted
    // after it is connected. They record directly during the emission, so no event loop has to run
    // before the counts are read. The counts add up over the whole test and are not reset between
    // steps.
    QSignalSpy sort(&columns, &HubBrowserColumnsViewModel::sortChanged);
    QSignalSpy name(&columns, &HubBrowserColumnsViewModel::isNameSortedChanged);
    QSignalSpy date(&columns, &HubBrowserColumnsViewModel::isDateSortedChanged);
    QSignalSpy size(&columns, &HubBrowserColumnsViewModel::isSizeSortedChanged);
    QSignalSpy angle(&columns, &HubBrowserColumnsViewModel::sortIndicatorAngleChanged);
    QSignalSpy canSort(&columns, &HubBrowserColumnsViewModel::canSortChanged);
    columns.SortBy(HubFileSortKey::Date);
    // One accepted sort must emit the sort signal, the three sorted flags and the indicator angle
    // exactly once each. A count of 0 would mean a header that keeps its old look, and 2 a
    // repeated update. It also shows that a new object starts with sorting on, as SortBy would
    // otherwise be ignored.
    EXPECT_EQ(sort.count(), 1);
    EXPECT_EQ(name.count(), 1);
    EXPECT_EQ(date.count(), 1);
    EXPECT_EQ(size.count(), 1);
    EXPECT_EQ(angle.count(), 1);
    EXPECT_TRUE(columns.IsDateSorted());
    columns.SetCanSort(false);
    EXPECT_EQ(canSort.count(), 1);
    // Turning sorting off changes a derived member without a new sort: the date count goes from 1
    // to 2 and IsDateSorted becomes false. The flag thus depends on the switch as well as on the
    // chosen column, and SetCanSort has to announce it along with canSort.
    EXPECT_EQ(date.count(), 2);
    EXPECT_FALSE(columns.IsDateSorted());
    columns.SetCanSort(false);
    // Setting the value it already has must stay silent, so the count remains 1. A setter that
    // emitted without comparing first would give 2 here.
    EXPECT_EQ(canSort.count(), 1);
    // Sorting off: a click sorts nothing and announces nothing.
    columns.SortBy(HubFileSortKey::Size);
    // Still 1 from the accepted Date sort. As the counts are cumulative, this also shows that
    // neither call of SetCanSort emitted sortChanged: that signal stands for a new sort, not for
    // the switch.
    EXPECT_EQ(sort.count(), 1);
}

// A tree row announces, with each fact the editor sets, every member computed from it.
TEST(HubBindingMembersTest, ATreeRowAnnouncesWhatEachFactDerives) {
    testkit::EnsureGuiApplication();
    // One fact to change and the properties expected to follow. Announced holds property names,
    // not signal names, and they point at string literals that outlive the case. Fact is used for
    // the failure trace alone.
    struct Case {
        const char* Fact;
        std::function<void(HubNodeViewModel&)> Set;
        std::vector<const char*> Announced;
    };
    // Derived members overlap between facts: toolTipText must follow the source path, the parent
    // folder and the placeholder flag, and isNestedLinkedFolder must follow both the source path
    // and the parent folder. When a computed member starts to depend on another fact, add it to
    // that fact's list. The value set must differ from what a new row holds, or a setter that
    // ignores equal values would emit nothing.
    const std::vector<Case> cases{
        {"source path",
         [](HubNodeViewModel& row) { row.SetSourcePath(QStringLiteral("/data/share")); },
         {"sourcePathDisplay", "hasRealLocation", "toolTipText", "isVirtualFolder", "isRealFolder", "isStoredMount",
          "isNestedLinkedFolder"}},
        {"parent folder",
         [](HubNodeViewModel& row) { row.SetParentFolderId(Guid::NewGuid()); },
         {"isNestedLinkedFolder", "toolTipText"}},
        {"access badge",
         [](HubNodeViewModel& row) { row.SetAccessBadge(QStringLiteral("D*")); },
         {"accessBadge", "hasAccessBadge"}},
        {"live transfers",
         [](HubNodeViewModel& row) { row.SetTransferActivity({Guid::NewGuid()}); },
         {"hasTransferActivity", "transferActivityText"}},
        {"placeholder", [](HubNodeViewModel& row) { row.SetIsPlaceholder(true); }, {"isPlaceholder", "toolTipText"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fact);
        // Each case gets a new row, so the counts start at zero and the earlier setters cannot
        // influence it. The order of the cases therefore does not matter.
        HubNodeViewModel row(Guid::NewGuid(), HubNodeKind::Folder, QStringLiteral("Shared"), std::nullopt, std::nullopt,
                             HubUploadPolicy::Disabled);
        // Held through unique_ptr because QSignalSpy is a QObject and cannot be copied or moved
        // into a vector. The vector is declared after the row, so the spies are destroyed first,
        // while the object they watch still exists.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (const char* name : c.Announced) {
            // Finds the signal through the property, as a binding does, so the test follows
            // whatever signal the property declares. A misspelled name gives index -1 and an
            // invalid property; the spy then connects to nothing, its count stays 0, and the check
            // below fails under that name.
            const QMetaProperty property = row.metaObject()->property(row.metaObject()->indexOfProperty(name));
            spies.push_back(std::make_unique<QSignalSpy>(&row, property.notifySignal()));
        }
        // The single change of the case, made after all its spies are connected. Anything emitted
        // by the constructor came earlier and is not counted.
        c.Set(row);
        // Spies were added in the order of Announced, so the same index gives the property name
        // for the message. Exactly one emission is required: 0 means the member was forgotten, and
        // 2 means the setter announced it twice for one change.
        for (std::size_t i = 0; i < spies.size(); ++i) EXPECT_EQ(spies[i]->count(), 1) << c.Announced[i];
    }
}

}  // namespace
}  // namespace brevantix::hub_binding_members_test

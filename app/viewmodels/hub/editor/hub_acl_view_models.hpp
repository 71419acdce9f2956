#pragma once
// The small view models of the project editor's access rules: the audience choices, a member or group to preview
// the tree as, one tickable subject, the Browse/Download/Upload row that edits the selected item's rule for one
// permission, and the editor of one group. They hold what the editor gives them and call back on each edit; the
// editor turns the edits into its working copy.
#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

// One entry of a permission row's audience list.
struct HubAclAudienceChoice {
    Q_GADGET
    QML_VALUE_TYPE(hubAclAudienceChoice)
    Q_PROPERTY(QString label MEMBER Label)
    Q_PROPERTY(int value READ value CONSTANT)

public:
    HubAclAudience Value{};
    QString Label;

    int value() const { return static_cast<int>(Value); }
    bool operator==(const HubAclAudienceChoice&) const = default;

    // Everyone, Selected members or groups, Everyone except.
    static const std::vector<HubAclAudienceChoice>& AudienceChoices();
    // The same three as one list, shared by every reader.
    static const QVariantList& AudienceChoiceList();
    static const HubAclAudienceChoice& For(HubAclAudience value);
};

// A member or a group to preview the tree as.
struct HubAclPrincipalOption {
    Q_GADGET
    QML_VALUE_TYPE(hubAclPrincipalOption)
    Q_PROPERTY(QString label READ Label CONSTANT)

public:
    Guid Id;
    QString Name;
    bool IsGroup = false;

    bool operator==(const HubAclPrincipalOption&) const = default;
    QString Label() const { return IsGroup ? Name + QStringLiteral(" (group)") : Name; }
};

QString PermissionName(HubPermission permission);

// The item a rule is written for: the project root, a stored node, or a live path inside a linked folder.
struct HubAclTarget {
    HubAclTargetKind Kind = HubAclTargetKind::ProjectRoot;
    std::optional<Guid> NodeId;
    std::optional<Guid> MountNodeId;
    std::optional<std::string> RelativePath;

    bool operator==(const HubAclTarget&) const = default;
};

// One member or group that a permission row or a group editor can tick. Thread-safety: UI thread only.
class HubAclSubjectOptionViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString name READ Name CONSTANT)
    Q_PROPERTY(bool isGroup READ IsGroup CONSTANT)
    Q_PROPERTY(bool isSelected READ IsSelected WRITE SetIsSelected NOTIFY isSelectedChanged)
    Q_PROPERTY(brevantix::CommandBase* toggleCommand READ ToggleCommand CONSTANT)

public:
    HubAclSubjectOptionViewModel(Guid id, QString name, bool isGroup, bool isSelected, std::function<void()> changed,
                                 QObject* parent);

    Guid Id() const { return m_id; }
    QString Name() const { return m_name; }
    bool IsGroup() const { return m_isGroup; }
    bool IsSelected() const { return m_isSelected; }
    // The owner's callback runs before the notification.
    void SetIsSelected(bool value);
    void Toggle() { SetIsSelected(!m_isSelected); }
    CommandBase* ToggleCommand();

signals:
    void isSelectedChanged();

private:
    Guid m_id;
    QString m_name;
    bool m_isGroup;
    bool m_isSelected;
    std::function<void()> m_changed;
    QPointer<CommandBase> m_toggleCommand;
};

// The subjects shown by a filter: every name containing the filter (ignoring case), optionally only ticked ones.
std::vector<HubAclSubjectOptionViewModel*> FilterSubjects(const std::vector<HubAclSubjectOptionViewModel*>& subjects,
                                                          const QString& filter, bool onlySelected);

// One permission's rule on the selected item. Thread-safety: UI thread only.
class HubAclPermissionRowViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString permissionLabel READ PermissionLabel CONSTANT)
    Q_PROPERTY(bool isTargetSupported READ IsTargetSupported CONSTANT)
    Q_PROPERTY(QString unavailableReason READ UnavailableReason CONSTANT)
    Q_PROPERTY(bool isEnabled READ IsEnabled WRITE SetIsEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(brevantix::HubAclAudienceChoice selectedAudience READ SelectedAudience WRITE SetSelectedAudience NOTIFY
                   selectedAudienceChanged)
    Q_PROPERTY(QVariantList audienceChoices READ AudienceChoices CONSTANT)
    Q_PROPERTY(bool isRecursive READ IsRecursive WRITE SetIsRecursive NOTIFY isRecursiveChanged)
    Q_PROPERTY(bool needsSubjects READ NeedsSubjects NOTIFY needsSubjectsChanged)
    Q_PROPERTY(QList<QObject*> displayMembers READ displayMembers NOTIFY displayMembersChanged)
    Q_PROPERTY(QList<QObject*> displayGroups READ displayGroups NOTIFY displayGroupsChanged)
    Q_PROPERTY(bool hasDisplayGroups READ HasDisplayGroups NOTIFY hasDisplayGroupsChanged)
    Q_PROPERTY(QString subjectFilter READ SubjectFilter WRITE SetSubjectFilter NOTIFY subjectFilterChanged)
    Q_PROPERTY(bool onlySelected READ OnlySelected WRITE SetOnlySelected NOTIFY onlySelectedChanged)

public:
    using Changed = std::function<void(HubAclPermissionRowViewModel*)>;

    // Subjects: the members in list order, then the groups; ticked as the rule names them.
    HubAclPermissionRowViewModel(HubPermission permission, bool isTargetSupported, QString unavailableReason,
                                 const std::optional<HubAclRule>& rule, const std::vector<HubMember>& members,
                                 const std::vector<HubGroup>& groups, Changed changed, QObject* parent = nullptr);

    HubPermission Permission() const { return m_permission; }
    QString PermissionLabel() const { return PermissionName(m_permission); }
    bool IsTargetSupported() const { return m_isTargetSupported; }
    QString UnavailableReason() const { return m_unavailableReason; }
    bool IsEnabled() const { return m_isEnabled; }
    void SetIsEnabled(bool value);
    const HubAclAudienceChoice& SelectedAudience() const { return m_selectedAudience; }
    // One of the three choices (by value); any other value changes nothing and announces the selection again, so
    // that the view shows it.
    void SetSelectedAudience(const HubAclAudienceChoice& value);
    static const QVariantList& AudienceChoices() { return HubAclAudienceChoice::AudienceChoiceList(); }
    bool IsRecursive() const { return m_isRecursive; }
    void SetIsRecursive(bool value);
    bool NeedsSubjects() const { return m_selectedAudience.Value != HubAclAudience::Everyone; }
    const std::vector<HubAclSubjectOptionViewModel*>& Subjects() const { return m_subjects; }
    const std::vector<HubAclSubjectOptionViewModel*>& DisplayMembers() const { return m_displayMembers; }
    const std::vector<HubAclSubjectOptionViewModel*>& DisplayGroups() const { return m_displayGroups; }
    QList<QObject*> displayMembers() const { return {m_displayMembers.begin(), m_displayMembers.end()}; }
    QList<QObject*> displayGroups() const { return {m_displayGroups.begin(), m_displayGroups.end()}; }
    bool HasDisplayGroups() const { return !m_displayGroups.empty(); }
    QString SubjectFilter() const { return m_subjectFilter; }
    void SetSubjectFilter(const QString& value);
    bool OnlySelected() const { return m_onlySelected; }
    void SetOnlySelected(bool value);
    std::vector<Guid> SelectedMemberIds() const;
    std::vector<Guid> SelectedGroupIds() const;

signals:
    void isEnabledChanged();
    void selectedAudienceChanged();
    void isRecursiveChanged();
    void needsSubjectsChanged();
    void displayMembersChanged();
    void displayGroupsChanged();
    void hasDisplayGroupsChanged();
    void subjectFilterChanged();
    void onlySelectedChanged();

private:
    void NotifyChanged();
    void RefillDisplay();

    HubPermission m_permission;
    bool m_isTargetSupported;
    QString m_unavailableReason;
    bool m_isEnabled = false;
    HubAclAudienceChoice m_selectedAudience;
    bool m_isRecursive = true;
    std::vector<HubAclSubjectOptionViewModel*> m_subjects;
    std::vector<HubAclSubjectOptionViewModel*> m_displayMembers;
    std::vector<HubAclSubjectOptionViewModel*> m_displayGroups;
    QString m_subjectFilter;
    bool m_onlySelected = false;
    bool m_holdNotifications = true;
    Changed m_changed;
};

// The editor of one group: its name and which members belong to it. Thread-safety: UI thread only.
class HubAclGroupEditorViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString name READ Name WRITE SetName NOTIFY nameChanged)
    Q_PROPERTY(QList<QObject*> displayMembers READ displayMembers NOTIFY displayMembersChanged)
    Q_PROPERTY(QString memberFilter READ MemberFilter WRITE SetMemberFilter NOTIFY memberFilterChanged)
    Q_PROPERTY(brevantix::CommandBase* removeCommand READ RemoveCommand CONSTANT)

public:
    using Callback = std::function<void(HubAclGroupEditorViewModel*)>;

    HubAclGroupEditorViewModel(const HubGroup& group, const std::vector<HubMember>& members,
                               const std::unordered_set<Guid>& memberIds, Callback changed, Callback remove,
                               QObject* parent = nullptr);

    Guid GroupId() const { return m_groupId; }
    QString Name() const { return m_name; }
    // The change callback runs before the notification.
    void SetName(const QString& value);
    const std::vector<HubAclSubjectOptionViewModel*>& Members() const { return m_members; }
    const std::vector<HubAclSubjectOptionViewModel*>& DisplayMembers() const { return m_displayMembers; }
    QList<QObject*> displayMembers() const { return {m_displayMembers.begin(), m_displayMembers.end()}; }
    QString MemberFilter() const { return m_memberFilter; }
    void SetMemberFilter(const QString& value);
    void Remove();
    CommandBase* RemoveCommand();

signals:
    void nameChanged();
    void displayMembersChanged();
    void memberFilterChanged();

private:
    void NotifyChanged();
    void RefillDisplay();

    Guid m_groupId;
    QString m_name;
    std::vector<HubAclSubjectOptionViewModel*> m_members;
    std::vector<HubAclSubjectOptionViewModel*> m_displayMembers;
    QString m_memberFilter;
    bool m_holdNotifications = true;
    Callback m_changed;
    Callback m_remove;
    QPointer<CommandBase> m_removeCommand;
};

}  // namespace brevantix

/*
 * Turns one access rule, or one group, into tickable subjects for the view and hands each edit to
 * the owner through a callback. The constructors build a subject per member or group, ticked from
 * the ids they are given, and then open the notification gate. From there a tick travels from the
 * subject's setter to NotifyChanged of its row or group editor, and on to the owner's callback
 * with that object as argument. The filter text and the only-selected switch just rebuild the
 * display lists and do not count as edits.
 */
#include "app/viewmodels/hub/editor/hub_acl_view_models.hpp"

#include <algorithm>
#include <utility>

#include "app/viewmodels/qt_text.hpp"

namespace brevantix {

namespace {

// An absent list names nobody, the same as an empty one.
bool Names(const HubGuidList& list, const Guid& id) {
    return list && std::find(list->begin(), list->end(), id) != list->end();
}

}  // namespace

// The order matters: For falls back to index 1. The vector is built on the first call and lives
// until the program ends, so references into it stay valid.
const std::vector<HubAclAudienceChoice>& HubAclAudienceChoice::AudienceChoices() {
    static const std::vector<HubAclAudienceChoice> choices{
        {HubAclAudience::Everyone, QStringLiteral("Everyone")},
        {HubAclAudience::Selected, QStringLiteral("Selected members or groups")},
        {HubAclAudience::EveryoneExcept, QStringLiteral("Everyone except")},
    };
    return choices;
}

const QVariantList& HubAclAudienceChoice::AudienceChoiceList() {
    static const QVariantList list = [] {
        QVariantList choices;
        for (const HubAclAudienceChoice& choice : AudienceChoices()) choices.push_back(QVariant::fromValue(choice));
        return choices;
    }();
    return list;
}

// A value outside the list gives "Selected members or groups" instead of failing, so the returned
// reference always points at a listed entry.
const HubAclAudienceChoice& HubAclAudienceChoice::For(HubAclAudience value) {
    const auto& choices = AudienceChoices();
    const auto found =
        std::find_if(choices.begin(), choices.end(), [&](const HubAclAudienceChoice& c) { return c.Value == value; });
    return found != choices.end() ? *found : choices[1];
}

QString PermissionName(HubPermission permission) {
    switch (permission) {
        case HubPermission::Browse:
            return QStringLiteral("Browse");
        case HubPermission::Download:
            return QStringLiteral("Download");
        case HubPermission::Upload:
            return QStringLiteral("Upload");
    }
    // Reached only when the value is none of the three enumerators; the label is then a null
    // string.
    return {};
}

// Keeps the input order and returns the same pointers, without taking ownership. With filter
// "ann", both "Ann" and "Joanna" pass; with onlySelected also set, only the ticked ones of them
// remain.
std::vector<HubAclSubjectOptionViewModel*> FilterSubjects(const std::vector<HubAclSubjectOptionViewModel*>& subjects,
                                                          const QString& filter, bool onlySelected) {
    std::vector<HubAclSubjectOptionViewModel*> out;
    for (HubAclSubjectOptionViewModel* subject : subjects) {
        if (onlySelected && !subject->IsSelected()) continue;
        if (!filter.isEmpty() && !subject->Name().contains(filter, Qt::CaseInsensitive)) continue;
        out.push_back(subject);
    }
    return out;
}

// --- Subject option

HubAclSubjectOptionViewModel::HubAclSubjectOptionViewModel(Guid id, QString name, bool isGroup, bool isSelected,
                                                           std::function<void()> changed, QObject* parent)
    : ViewModelBase(parent),
      m_id(id),
      m_name(std::move(name)),
      m_isGroup(isGroup),
      m_isSelected(isSelected),
      m_changed(std::move(changed)) {}

void HubAclSubjectOptionViewModel::SetIsSelected(bool value) {
    // A view that writes back the current value causes neither a callback nor a signal.
    if (m_isSelected == value) return;
    m_isSelected = value;
    // The new state has to be stored by now, because the owner's callback may collect the ticked
    // ids or rebuild an only-selected list from it.
    if (m_changed) m_changed();
    Notify(&HubAclSubjectOptionViewModel::isSelectedChanged);
}

// The command's lambda holds a bare pointer to this subject, so it must not run once the subject
// is gone.
CommandBase* HubAclSubjectOptionViewModel::ToggleCommand() {
    return LazyCommand(m_toggleCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { Toggle(); }, {}, this); });
}

// --- Permission row

HubAclPermissionRowViewModel::HubAclPermissionRowViewModel(
    HubPermission permission, bool isTargetSupported, QString unavailableReason, const std::optional<HubAclRule>& rule,
    const std::vector<HubMember>& members, const std::vector<HubGroup>& groups, Changed changed, QObject* parent)
    : ViewModelBase(parent),
      m_permission(permission),
      m_isTargetSupported(isTargetSupported),
      m_unavailableReason(std::move(unavailableReason)),
      m_isEnabled(rule.has_value()),
      m_selectedAudience(HubAclAudienceChoice::For(rule ? rule->Audience : HubAclAudience::Selected)),
      m_isRecursive(!rule || rule->Scope == HubAclScope::Recursive),
      m_changed(std::move(changed)) {
    // All subjects share this one callback, so the row learns that some tick changed but not
    // which. Without a rule the row starts disabled, recursive, and with the "Selected members or
    // groups" audience.
    const auto notify = [this] { NotifyChanged(); };
    for (const HubMember& member : members) {
        // Without a rule nobody is ticked. A member with no entered email gets an empty name and
        // is therefore shown only while the filter is empty.
        const bool ticked = rule && Names(rule->MemberIds, member.MemberId);
        m_subjects.push_back(new HubAclSubjectOptionViewModel(
            member.MemberId, ToQString(member.EnteredEmail.value_or(std::string())), false, ticked, notify, this));
    }
    for (const HubGroup& group : groups) {
        const bool ticked = rule && Names(rule->GroupIds, group.GroupId);
        m_subjects.push_back(new HubAclSubjectOptionViewModel(
            group.GroupId, ToQString(group.Name.value_or(std::string())), true, ticked, notify, this));
    }
    RefillDisplay();
    // Until this point NotifyChanged returns at once, so nothing done while building the row is
    // reported as an edit.
    m_holdNotifications = false;
}

void HubAclPermissionRowViewModel::NotifyChanged() {
    if (m_holdNotifications) return;
    // Ticks affect the display lists only in this mode. Unticking a subject then removes it from
    // the display while its own setter is still running; it stays in m_subjects, so the refill
    // does not destroy it. The refill comes first so that the owner's callback finds the lists
    // current.
    if (m_onlySelected) RefillDisplay();
    if (m_changed) m_changed(this);
}

// Only the flag changes here: audience, scope and ticks stay as they were, so switching the row
// off and on again does not lose them.
void HubAclPermissionRowViewModel::SetIsEnabled(bool value) {
    if (SetField(m_isEnabled, value, &HubAclPermissionRowViewModel::isEnabledChanged)) NotifyChanged();
}

void HubAclPermissionRowViewModel::SetSelectedAudience(const HubAclAudienceChoice& value) {
    const auto& choices = HubAclAudienceChoice::AudienceChoices();
    // Equality covers the label as well as the audience, so a known audience with a different
    // label is turned away too.
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
        Notify(&HubAclPermissionRowViewModel::selectedAudienceChanged);
        return;
    }
    // needsSubjects has no field of its own but is computed from the audience, so its signal is
    // passed along with the audience's.
    if (SetField(m_selectedAudience, value, &HubAclPermissionRowViewModel::selectedAudienceChanged,
                 &HubAclPermissionRowViewModel::needsSubjectsChanged)) {
        NotifyChanged();
    }
}

void HubAclPermissionRowViewModel::SetIsRecursive(bool value) {
    if (SetField(m_isRecursive, value, &HubAclPermissionRowViewModel::isRecursiveChanged)) NotifyChanged();
}

void HubAclPermissionRowViewModel::SetSubjectFilter(const QString& value) {
    if (SetField(m_subjectFilter, value, &HubAclPermissionRowViewModel::subjectFilterChanged)) RefillDisplay();
}

void HubAclPermissionRowViewModel::SetOnlySelected(bool value) {
    if (SetField(m_onlySelected, value, &HubAclPermissionRowViewModel::onlySelectedChanged)) RefillDisplay();
}

void HubAclPermissionRowViewModel::RefillDisplay() {
    m_displayMembers.clear();
    m_displayGroups.clear();
    for (HubAclSubjectOptionViewModel* subject : FilterSubjects(m_subjects, m_subjectFilter, m_onlySelected)) {
        (subject->IsGroup() ? m_displayGroups : m_displayMembers).push_back(subject);
    }
    // The signals wait until both lists are complete, so a handler that reads members and groups
    // together does not see one of them half filled. They are sent even when the contents came out
    // the same.
    Notify(&HubAclPermissionRowViewModel::displayMembersChanged);
    Notify(&HubAclPermissionRowViewModel::displayGroupsChanged);
    Notify(&HubAclPermissionRowViewModel::hasDisplayGroupsChanged);
}

// Reads the full subject list, not the displayed one: with five members ticked and a filter
// showing two, all five ids come back. The enabled flag and the audience are not consulted, so
// earlier ticks are still returned under Everyone.
std::vector<Guid> HubAclPermissionRowViewModel::SelectedMemberIds() const {
    std::vector<Guid> ids;
    for (const HubAclSubjectOptionViewModel* subject : m_subjects) {
        if (subject->IsSelected() && !subject->IsGroup()) ids.push_back(subject->Id());
    }
    return ids;
}

// Counterpart of SelectedMemberIds: IsGroup puts each ticked subject in exactly one of the two
// results, in list order.
std::vector<Guid> HubAclPermissionRowViewModel::SelectedGroupIds() const {
    std::vector<Guid> ids;
    for (const HubAclSubjectOptionViewModel* subject : m_subjects) {
        if (subject->IsSelected() && subject->IsGroup()) ids.push_back(subject->Id());
    }
    return ids;
}

// --- Group editor

HubAclGroupEditorViewModel::HubAclGroupEditorViewModel(const HubGroup& group, const std::vector<HubMember>& members,
                                                       const std::unordered_set<Guid>& memberIds, Callback changed,
                                                       Callback remove, QObject* parent)
    : ViewModelBase(parent),
      m_groupId(group.GroupId),
      m_name(ToQString(group.Name.value_or(std::string()))),
      m_changed(std::move(changed)),
      m_remove(std::move(remove)) {
    // Each member becomes a candidate, ticked if memberIds contains it. The set is read only here,
    // and an id in it that matches no member gets no subject.
    for (const HubMember& member : members) {
        m_members.push_back(new HubAclSubjectOptionViewModel(
            member.MemberId, ToQString(member.EnteredEmail.value_or(std::string())), false,
            memberIds.contains(member.MemberId), [this] { NotifyChanged(); }, this));
    }
    RefillDisplay();
    m_holdNotifications = false;
}

// Needs no refill, unlike the permission row, because ticks do not influence which members this
// editor displays.
void HubAclGroupEditorViewModel::NotifyChanged() {
    if (!m_holdNotifications && m_changed) m_changed(this);
}

// The text is stored exactly as given, an empty name included.
void HubAclGroupEditorViewModel::SetName(const QString& value) {
    if (m_name == value) return;
    m_name = value;
    NotifyChanged();
    Notify(&HubAclGroupEditorViewModel::nameChanged);
}

void HubAclGroupEditorViewModel::SetMemberFilter(const QString& value) {
    if (SetField(m_memberFilter, value, &HubAclGroupEditorViewModel::memberFilterChanged)) RefillDisplay();
}

void HubAclGroupEditorViewModel::RefillDisplay() {
    // Passing false keeps unticked members visible, so that they can be added to the group.
    m_displayMembers = FilterSubjects(m_members, m_memberFilter, false);
    Notify(&HubAclGroupEditorViewModel::displayMembersChanged);
}

// Changes nothing in the editor itself; the owner receives the pointer and carries out the
// removal.
void HubAclGroupEditorViewModel::Remove() {
    if (m_remove) m_remove(this);
}

CommandBase* HubAclGroupEditorViewModel::RemoveCommand() {
    return LazyCommand(m_removeCommand,
                       [this] { return new RelayCommand([this](const QVariant&) { Remove(); }, {}, this); });
}

}  // namespace brevantix

/*
 * Keeps one row of a hub's file tree and announces which derived texts and flags must be read
 * again after a change. A row starts from a saved node, from plain values or as a placeholder, and
 * RefreshFrom or RefreshLive later overwrites it in place, so it stays the same object. Its
 * storage state is separate from those refreshes: FireStorage moves it by looking up each trigger
 * in a table shared by all rows. Texts such as the tooltip are computed on reading, so a property
 * newly derived from a field needs its signal added wherever that field changes.
 */
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QLocale>
#include <array>

#include "engine/core/state_machine.hpp"

namespace brevantix {

using State = HubNodeViewModel::StorageState;
using Trigger = HubNodeViewModel::StorageTrigger;

// The array must keep the order of the enumerators, because the value is used as the index. A
// value outside it gives an empty name instead of reading past the end.
std::string_view EnumName(HubNodeViewModel::StorageState value) {
    static constexpr std::array<std::string_view, 6> kNames{"Unchecked",       "Checking", "Available",
                                                            "LoadingChildren", "Loaded",   "Unavailable"};
    const auto index = static_cast<std::size_t>(value);
    return index < kNames.size() ? kNames[index] : std::string_view();
}

// Indexed like the state names above. The same order also gives the columns of kStorageRules, so a
// new trigger has to be added in both places.
std::string_view EnumName(HubNodeViewModel::StorageTrigger value) {
    static constexpr std::array<std::string_view, 5> kNames{"Check", "Load", "Found", "Listed", "Failed"};
    const auto index = static_cast<std::size_t>(value);
    return index < kNames.size() ? kNames[index] : std::string_view();
}

// m_nameUtf8 is built from m_name because the parameter has already been moved from; this needs
// m_name to be declared first in the class. A length passed for anything but a file is dropped.
HubNodeViewModel::HubNodeViewModel(Guid nodeId, HubNodeKind kind, QString name, std::optional<QString> sourcePath,
                                   std::optional<std::int64_t> length, HubUploadPolicy uploadPolicy, QObject* parent)
    : ViewModelBase(parent),
      m_nodeId(nodeId),
      m_kind(kind),
      m_name(std::move(name)),
      m_nameUtf8(m_name.toStdString()),
      m_sourcePath(std::move(sourcePath)),
      m_sourceLength(kind == HubNodeKind::File ? length : std::nullopt),
      m_uploadPolicy(uploadPolicy) {}

// The caller supplies the name in both encodings, and they must be the same text, since SetName
// later keeps them in step. The upload target flag starts out derived from the node's policy, as
// RefreshFrom derives it again.
HubNodeViewModel::HubNodeViewModel(const HubVirtualNode& node, QString name, std::string nameUtf8,
                                   QString virtualPath, std::optional<Guid> parentFolderId, QObject* parent)
    : ViewModelBase(parent),
      m_nodeId(node.NodeId),
      m_kind(node.Kind),
      m_name(std::move(name)),
      m_nameUtf8(std::move(nameUtf8)),
      m_sourceLength(node.Kind == HubNodeKind::File ? node.SourceLength : std::nullopt),
      m_sourceLastWriteTimeUtc(node.SourceLastWriteTimeUtc),
      m_uploadPolicy(node.UploadPolicy),
      m_parentFolderId(parentFolderId),
      m_parentLocation(node.ParentLocation()),
      m_virtualPathDisplay(std::move(virtualPath)),
      m_isUploadTarget(node.UploadPolicy == HubUploadPolicy::Allowed) {
    // A node without a source path leaves the optional empty, which compares as different from a
    // path that is present but blank.
    if (node.SourcePath) m_sourcePath = QString::fromStdString(*node.SourcePath);
}

HubNodeViewModel::~HubNodeViewModel() = default;

// The list is created on first access, so even a const read can allocate it. The const_cast is
// there because the list takes a non-const row.
HubNodeList& HubNodeViewModel::Children() const {
    if (!m_children) m_children = new HubNodeList(const_cast<HubNodeViewModel*>(this));
    return *m_children;
}

// Each placeholder gets a fresh id, so several of them never share one. No parent is passed, so
// the caller decides who owns the returned row.
HubNodeViewModel* HubNodeViewModel::CreatePlaceholder() {
    auto* row = new HubNodeViewModel(Guid::NewGuid(), HubNodeKind::File, kPlaceholderName, std::nullopt, std::nullopt,
                                     HubUploadPolicy::Disabled);
    row->SetIsPlaceholder(true);
    return row;
}

namespace {

// What each trigger does in each state, shared by every row: a next state, Stay (accepted, nothing happens) or
// Refuse (no rule; FireStorage never fires it).
constexpr int kStay = -1;
// Both markers are negative so that they cannot collide with a next state, which is stored as its
// index from 0 to 5.
constexpr int kRefuse = -2;
// Rows follow the enumerator order of the states. A new state needs this count, a row in the table
// and a name in EnumName changed together.
constexpr int kStateCount = 6;
constexpr int kTriggerCount = 5;
// Columns: Check, Load, Found, Listed, Failed.
constexpr std::array<std::array<int, kTriggerCount>, kStateCount> kStorageRules{{
    // Unchecked
    {{static_cast<int>(State::Checking), static_cast<int>(State::LoadingChildren), kRefuse, kRefuse,
      static_cast<int>(State::Unavailable)}},
    // Checking
    {{kStay, static_cast<int>(State::LoadingChildren), static_cast<int>(State::Available), kRefuse,
      static_cast<int>(State::Unavailable)}},
    // Available
    {{static_cast<int>(State::Checking), static_cast<int>(State::LoadingChildren), kRefuse, kRefuse,
      static_cast<int>(State::Unavailable)}},
    // LoadingChildren
    {{static_cast<int>(State::Checking), kStay, kRefuse, static_cast<int>(State::Loaded),
      static_cast<int>(State::Unavailable)}},
    // Loaded
    {{static_cast<int>(State::Checking), static_cast<int>(State::LoadingChildren), kRefuse, kRefuse,
      static_cast<int>(State::Unavailable)}},
    // Unavailable
    {{static_cast<int>(State::Checking), static_cast<int>(State::LoadingChildren), kRefuse, kRefuse, kStay}},
}};

// Found is accepted in Checking alone and Listed in LoadingChildren alone, so a late answer cannot
// move a row that has gone on. For example, Check during LoadingChildren leads to Checking, and a
// Listed arriving then is refused. Failed is accepted in every state, and Check or Load leads out
// of Unavailable again.
int StorageRule(State state, Trigger trigger) {
    const auto s = static_cast<std::size_t>(state);
    const auto t = static_cast<std::size_t>(trigger);
    if (s >= kStorageRules.size() || t >= kStorageRules[s].size()) return kRefuse;
    return kStorageRules[s][t];
}

}  // namespace

// Runs the triggers one at a time in the order they were fired. A nested call from a change
// handler returns before its trigger has taken effect, so the handler must not expect the new
// state on return.
void HubNodeViewModel::FireStorage(StorageTrigger trigger) {
    // Tested against the state at the time of the call, so a trigger that has no rule now is
    // dropped silently, even if one already queued would have made it valid.
    if (StorageRule(m_storage, trigger) == kRefuse) return;
    // A trigger fired from a change handler runs after the current change, in the state current then.
    m_pendingStorage.push_back(trigger);
    // The outer call's loop picks up the trigger just queued. Without this return the handler's
    // change would be announced in the middle of the current one.
    if (m_firingStorage) return;
    m_firingStorage = true;
    // Clears the flag on every way out, including an exception from a handler; a flag left set
    // would make later calls queue triggers that nobody runs.
    struct Done {
        bool& Firing;
        ~Done() { Firing = false; }
    } done{m_firingStorage};
    while (!m_pendingStorage.empty()) {
        // Copied and removed before the notifications, because handlers may append to the vector
        // and so invalidate a reference into it.
        const Trigger next = m_pendingStorage.front();
        m_pendingStorage.erase(m_pendingStorage.begin());
        const int rule = StorageRule(m_storage, next);
        // The state may have moved since the trigger was queued. If a handler fires Found twice
        // while the row enters Checking, both pass the first test; the first leads to Available,
        // where the second has no rule and ends here.
        if (rule == kRefuse) {
            spdlog::debug("[HubNode] Invalid storage transition {} for {}. No rule in state {}.", EnumText(next),
                          m_nodeId.ToString(), EnumText(m_storage));
            continue;
        }
        // An accepted trigger that changes nothing sends no signals, such as a second Check while
        // already Checking.
        if (rule == kStay) continue;
        // Set before the signals below, so handlers that read the row or fire another trigger see
        // the new state.
        m_storage = static_cast<State>(rule);
        Notify(&HubNodeViewModel::storageStateChanged);
        Notify(&HubNodeViewModel::isLoadingChildrenChanged);
        Notify(&HubNodeViewModel::isBrokenMountChanged);
        Notify(&HubNodeViewModel::isMissingSourceChanged);
        Notify(&HubNodeViewModel::toolTipTextChanged);
    }
}

// A probe of the source counts as loading too, so this can be true before any listing of children
// has begun.
bool HubNodeViewModel::IsLoadingChildren() const {
    const State state = Storage();
    return state == State::Checking || state == State::LoadingChildren;
}

// Changes no field itself: the live-child fields must be set before the call, or the views read
// the old values again.
void HubNodeViewModel::RaiseLiveChildChanged() {
    Notify(&HubNodeViewModel::isLiveChildChanged);
    Notify(&HubNodeViewModel::isStoredMountChanged);
    Notify(&HubNodeViewModel::isNestedLinkedFolderChanged);
    Notify(&HubNodeViewModel::toolTipTextChanged);
}

void HubNodeViewModel::SetIsPlaceholder(bool value) {
    SetField(m_isPlaceholder, value, &HubNodeViewModel::isPlaceholderChanged, &HubNodeViewModel::toolTipTextChanged);
}

// The UTF-8 copy is updated before nameChanged goes out, so a handler never sees the two encodings
// disagree.
void HubNodeViewModel::SetName(const QString& value) {
    if (m_name == value) return;
    m_nameUtf8 = value.toStdString();
    SetField(m_name, value, &HubNodeViewModel::nameChanged);
}

// Whether a folder is virtual, real or a mount is among the properties announced with the path, so
// setting or clearing it can change the row's whole appearance.
void HubNodeViewModel::SetSourcePath(std::optional<QString> value) {
    SetField(m_sourcePath, std::move(value), &HubNodeViewModel::sourcePathChanged,
             &HubNodeViewModel::sourcePathDisplayChanged, &HubNodeViewModel::hasRealLocationChanged,
             &HubNodeViewModel::toolTipTextChanged, &HubNodeViewModel::isVirtualFolderChanged,
             &HubNodeViewModel::isRealFolderChanged, &HubNodeViewModel::isStoredMountChanged,
             &HubNodeViewModel::isNestedLinkedFolderChanged);
}

// Leaves the upload target flag alone; a caller that wants it to follow the policy sets it as
// well, as RefreshFrom does.
void HubNodeViewModel::SetUploadPolicy(HubUploadPolicy value) {
    SetField(m_uploadPolicy, value, &HubNodeViewModel::uploadPolicyChanged);
}

void HubNodeViewModel::SetParentFolderId(std::optional<Guid> value) {
    SetField(m_parentFolderId, value, &HubNodeViewModel::parentFolderIdChanged,
             &HubNodeViewModel::isNestedLinkedFolderChanged, &HubNodeViewModel::toolTipTextChanged);
}

void HubNodeViewModel::SetVirtualPathDisplay(const QString& value) {
    SetField(m_virtualPathDisplay, value, &HubNodeViewModel::virtualPathDisplayChanged);
}

// The ids are compared in order, so the same ids in another order count as a change. The count and
// flag are read before the swap and compared afterwards: replacing ids without changing either
// announces the id list alone.
void HubNodeViewModel::SetTransferActivity(std::vector<Guid> transferIds) {
    if (transferIds == m_activeTransferIds) return;
    const int count = ActiveTransferCount();
    const bool had = HasTransferActivity();
    m_activeTransferIds = std::move(transferIds);
    Notify(&HubNodeViewModel::activeTransferIdsChanged);
    if (count != ActiveTransferCount()) Notify(&HubNodeViewModel::activeTransferCountChanged);
    if (had != HasTransferActivity()) Notify(&HubNodeViewModel::hasTransferActivityChanged);
    if (count != ActiveTransferCount()) Notify(&HubNodeViewModel::transferActivityTextChanged);
}

// A count of 1 gives "1 transfer"; 0 and 2 give "0 transfers" and "2 transfers".
QString HubNodeViewModel::TransferActivityText() const {
    const int count = ActiveTransferCount();
    return QString::number(count) + (count == 1 ? QStringLiteral(" transfer") : QStringLiteral(" transfers"));
}

void HubNodeViewModel::SetIsUploadTarget(bool value) {
    SetField(m_isUploadTarget, value, &HubNodeViewModel::isUploadTargetChanged);
}
void HubNodeViewModel::SetShowUploadIcon(bool value) {
    SetField(m_showUploadIcon, value, &HubNodeViewModel::showUploadIconChanged);
}
void HubNodeViewModel::SetUploadIconTip(const QString& value) {
    SetField(m_uploadIconTip, value, &HubNodeViewModel::uploadIconTipChanged);
}
void HubNodeViewModel::SetAccessBadge(const QString& value) {
    SetField(m_accessBadge, value, &HubNodeViewModel::accessBadgeChanged, &HubNodeViewModel::hasAccessBadgeChanged);
}
void HubNodeViewModel::SetAccessBadgeTip(const QString& value) {
    SetField(m_accessBadgeTip, value, &HubNodeViewModel::accessBadgeTipChanged);
}
void HubNodeViewModel::SetIsPreviewVisible(bool value) {
    if (!SetField(m_isPreviewVisible, value, &HubNodeViewModel::isPreviewVisibleChanged)) return;
    // The flat rows hear of it through the row's list.
    if (auto* list = qobject_cast<ObjectListModelBase*>(parent())) list->NotifyRowChanged(list->indexOf(this));
}
void HubNodeViewModel::SetIsPreviewDownloadBlocked(bool value) {
    SetField(m_isPreviewDownloadBlocked, value, &HubNodeViewModel::isPreviewDownloadBlockedChanged);
}

// Expanding raises Expanded after the field is set but before the property change is announced, so
// its subscribers run first. Collapsing sends the property change alone.
void HubNodeViewModel::SetIsExpanded(bool value) {
    if (m_isExpanded == value) return;
    m_isExpanded = value;
    if (value) Expanded.Raise(this);
    Notify(&HubNodeViewModel::isExpandedChanged);
}

void HubNodeViewModel::SetIsEditing(bool value) {
    SetField(m_isEditing, value, &HubNodeViewModel::isEditingChanged);
}
void HubNodeViewModel::SetIsHoverScope(bool value) {
    SetField(m_isHoverScope, value, &HubNodeViewModel::isHoverScopeChanged);
}
void HubNodeViewModel::SetIsSelectedScope(bool value) {
    SetField(m_isSelectedScope, value, &HubNodeViewModel::isSelectedScopeChanged);
}
void HubNodeViewModel::SetIsDropTarget(bool value) {
    SetField(m_isDropTarget, value, &HubNodeViewModel::isDropTargetChanged);
}

QString HubNodeViewModel::SourcePathDisplay() const {
    if (IsVirtualFolder()) return {};
    return m_sourcePath.value_or(QString());
}

// Tests whether a length is known, not whether it is zero, so an empty file still shows a size
// while an unknown length shows nothing.
QString HubNodeViewModel::SizeDisplay() const {
    if (m_kind != HubNodeKind::File || !m_sourceLength) return {};
    return FormatBytes(*m_sourceLength);
}

// The stored time is UTC: its ticks become Unix milliseconds, then local time, and are formatted
// in the short form of the UI locale. An unknown time gives an empty text.
QString HubNodeViewModel::DateDisplay() const {
    if (!m_sourceLastWriteTimeUtc) return {};
    const std::int64_t unixMs = UnixMillisecondsFromTicks(m_sourceLastWriteTimeUtc->UtcTicks());
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC).toLocalTime();
    return UiLocale().toString(local, QLocale::ShortFormat);
}

QString HubNodeViewModel::OpenLocationLabel() const {
    return IsFolder() ? QStringLiteral("Open folder in file manager") : QStringLiteral("Show in File Manager");
}

// The order of the tests decides which text wins. Unavailable sources come before the general
// folder texts, and the virtual folder needs its own text because SourcePathDisplay is empty for
// it.
QString HubNodeViewModel::ToolTipText() const {
    if (m_isPlaceholder) return {};
    if (IsMissingSource()) return QStringLiteral("This linked file is unavailable: ") + SourcePathDisplay();
    if (IsBrokenMount()) return QStringLiteral("This linked folder is unavailable: ") + SourcePathDisplay();
    if (IsVirtualFolder()) {
        return QStringLiteral(
            "This is a virtual folder. It only organizes your files, and it is not a real folder, so members cannot "
            "upload into it.");
    }
    if (IsNestedLinkedFolder()) return QStringLiteral("Linked folder\n") + SourcePathDisplay();
    return SourcePathDisplay();
}

// A live child is addressed by its mount's node id plus the path below that mount, any other row
// by its own id and an empty path.
HubFolderLocation HubNodeViewModel::FolderLocation() const {
    if (m_isLiveChild) return {m_liveMountNodeId, m_liveRelativePathUtf8};
    return {m_nodeId, std::string()};
}

// Announces without comparing, so some signals repeat ones a setter has just sent. Both refresh
// methods call it last, when all their fields hold the new values.
void HubNodeViewModel::RaiseLocationChanged() {
    Notify(&HubNodeViewModel::sizeDisplayChanged);
    Notify(&HubNodeViewModel::sourcePathDisplayChanged);
    Notify(&HubNodeViewModel::toolTipTextChanged);
    Notify(&HubNodeViewModel::hasRealLocationChanged);
    Notify(&HubNodeViewModel::openLocationLabelChanged);
    Notify(&HubNodeViewModel::isVirtualFolderChanged);
    Notify(&HubNodeViewModel::isRealFolderChanged);
    Notify(&HubNodeViewModel::isStoredMountChanged);
    Notify(&HubNodeViewModel::isNestedLinkedFolderChanged);
}

void HubNodeViewModel::RefreshFrom(const HubVirtualNode& node) {
    std::optional<QString> source;
    if (node.SourcePath) source = QString::fromStdString(*node.SourcePath);
    // Must be taken before SetSourcePath, which overwrites the old path and moves the new one
    // away.
    const bool sameSource = m_sourcePath == source;
    SetName(QString::fromStdString(node.Name.value_or(std::string())));
    SetSourcePath(std::move(source));
    // A probe's size and date of the same source are newer than the saved ones.
    if (!sameSource || !m_sourceLastWriteTimeUtc) {
        // Reached for a new path, where the old size and date belong to another source, or when no
        // date is known yet. With the same path and a known date, the row keeps what it has.
        RefreshMetadata(node.SourceLength, node.SourceLastWriteTimeUtc);
    }
    m_parentLocation = node.ParentLocation();
    SetUploadPolicy(node.UploadPolicy);
    // Replaces any value set through SetIsUploadTarget since the last refresh.
    SetIsUploadTarget(m_uploadPolicy == HubUploadPolicy::Allowed);
    RaiseLocationChanged();
}

// Unlike RefreshFrom, takes the given size and date unconditionally, even when they are empty. The
// path is always present here, and the upload policy and parent stay untouched.
void HubNodeViewModel::RefreshLive(const QString& name, const QString& sourcePath, std::optional<std::int64_t> length,
                                   std::optional<DateTimeOffset> lastWriteTimeUtc) {
    SetName(name);
    SetSourcePath(sourcePath);
    RefreshMetadata(length, lastWriteTimeUtc);
    RaiseLocationChanged();
}

// Both fields are written before either signal. Passing no date clears the known one, which lets
// the next RefreshFrom take the saved size and date again.
void HubNodeViewModel::RefreshMetadata(std::optional<std::int64_t> length,
                                       std::optional<DateTimeOffset> lastWriteTimeUtc) {
    m_sourceLength = m_kind == HubNodeKind::File ? length : std::nullopt;
    m_sourceLastWriteTimeUtc = lastWriteTimeUtc;
    Notify(&HubNodeViewModel::sizeDisplayChanged);
    Notify(&HubNodeViewModel::dateDisplayChanged);
}

}  // namespace brevantix

/*
 * Presents one editor row to QML as notifying properties, while C++ code uses the typed getters
 * and setters beside them. The folder, mount, broken and missing flags are computed on each read
 * from the kind, source path, live flag, parent id and storage state, so they cannot go stale, but
 * a changed fact has to raise the signals of the flags that hang on it. Storage state advances by
 * triggers, not by assignment. Rows hold their children in a list of the same row type, made on
 * demand, and so form a tree.
 */
#pragma once
// HubNodeViewModel: one row of the owner's project editor: a stored node of the virtual tree (virtual folder,
// linked folder, linked file), a live item listed from disk below a linked folder, or a "Loading..." placeholder
// that gives a collapsed folder its expander. The editor sets the facts; the row derives its texts and flags from
// them and keeps the storage state of its linked item.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_project_records.hpp"

namespace brevantix {

// Declared ahead so that the list alias can name the row type, which in turn uses the alias for
// its own children.
class HubNodeViewModel;
using HubNodeList = ObjectListModel<HubNodeViewModel>;

// Thread-safety: UI thread only.
class HubNodeViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(QString name READ Name WRITE SetName NOTIFY nameChanged)
    Q_PROPERTY(QString sourcePathDisplay READ SourcePathDisplay NOTIFY sourcePathDisplayChanged)
    Q_PROPERTY(bool hasRealLocation READ HasRealLocation NOTIFY hasRealLocationChanged)
    Q_PROPERTY(QString sizeDisplay READ SizeDisplay NOTIFY sizeDisplayChanged)
    Q_PROPERTY(QString dateDisplay READ DateDisplay NOTIFY dateDisplayChanged)
    Q_PROPERTY(QString toolTipText READ ToolTipText NOTIFY toolTipTextChanged)
    Q_PROPERTY(
        QString virtualPathDisplay READ VirtualPathDisplay WRITE SetVirtualPathDisplay NOTIFY virtualPathDisplayChanged)
    Q_PROPERTY(QString openLocationLabel READ OpenLocationLabel NOTIFY openLocationLabelChanged)
    Q_PROPERTY(bool isFolder READ IsFolder CONSTANT)
    Q_PROPERTY(bool isVirtualFolder READ IsVirtualFolder NOTIFY isVirtualFolderChanged)
    Q_PROPERTY(bool isRealFolder READ IsRealFolder NOTIFY isRealFolderChanged)
    Q_PROPERTY(bool isStoredMount READ IsStoredMount NOTIFY isStoredMountChanged)
    Q_PROPERTY(bool isNestedLinkedFolder READ IsNestedLinkedFolder NOTIFY isNestedLinkedFolderChanged)
    Q_PROPERTY(bool isLiveChild READ IsLiveChild NOTIFY isLiveChildChanged)
    Q_PROPERTY(bool isPlaceholder READ IsPlaceholder WRITE SetIsPlaceholder NOTIFY isPlaceholderChanged)
    Q_PROPERTY(bool isLoadingChildren READ IsLoadingChildren NOTIFY isLoadingChildrenChanged)
    Q_PROPERTY(bool isBrokenMount READ IsBrokenMount NOTIFY isBrokenMountChanged)
    Q_PROPERTY(bool isMissingSource READ IsMissingSource NOTIFY isMissingSourceChanged)
    Q_PROPERTY(int storageState READ storageStateValue NOTIFY storageStateChanged)
    Q_PROPERTY(QObject* children READ childrenModel CONSTANT)
    Q_PROPERTY(bool isExpanded READ IsExpanded WRITE SetIsExpanded NOTIFY isExpandedChanged)
    Q_PROPERTY(bool isEditing READ IsEditing WRITE SetIsEditing NOTIFY isEditingChanged)
    Q_PROPERTY(bool isUploadTarget READ IsUploadTarget NOTIFY isUploadTargetChanged)
    Q_PROPERTY(bool showUploadIcon READ ShowUploadIcon WRITE SetShowUploadIcon NOTIFY showUploadIconChanged)
    Q_PROPERTY(QString uploadIconTip READ UploadIconTip WRITE SetUploadIconTip NOTIFY uploadIconTipChanged)
    Q_PROPERTY(QString accessBadge READ AccessBadge WRITE SetAccessBadge NOTIFY accessBadgeChanged)
    Q_PROPERTY(bool hasAccessBadge READ HasAccessBadge NOTIFY hasAccessBadgeChanged)
    Q_PROPERTY(QString accessBadgeTip READ AccessBadgeTip WRITE SetAccessBadgeTip NOTIFY accessBadgeTipChanged)
    Q_PROPERTY(bool isPreviewVisible READ IsPreviewVisible WRITE SetIsPreviewVisible NOTIFY isPreviewVisibleChanged)
    Q_PROPERTY(bool isPreviewDownloadBlocked READ IsPreviewDownloadBlocked WRITE SetIsPreviewDownloadBlocked NOTIFY
                   isPreviewDownloadBlockedChanged)
    Q_PROPERTY(bool isHoverScope READ IsHoverScope WRITE SetIsHoverScope NOTIFY isHoverScopeChanged)
    Q_PROPERTY(bool isSelectedScope READ IsSelectedScope WRITE SetIsSelectedScope NOTIFY isSelectedScopeChanged)
    Q_PROPERTY(bool isDropTarget READ IsDropTarget WRITE SetIsDropTarget NOTIFY isDropTargetChanged)
    Q_PROPERTY(int activeTransferCount READ ActiveTransferCount NOTIFY activeTransferCountChanged)
    Q_PROPERTY(bool hasTransferActivity READ HasTransferActivity NOTIFY hasTransferActivityChanged)
    Q_PROPERTY(QString transferActivityText READ TransferActivityText NOTIFY transferActivityTextChanged)

public:
    // storageStateValue hands these numbers to QML as a plain int, so they are part of the
    // interface: renumbering them would change the meaning of a comparison in a view without any
    // compile error.
    enum class StorageState : std::int32_t {
        Unchecked = 0,
        Checking = 1,
        Available = 2,
        LoadingChildren = 3,
        Loaded = 4,
        // What this means to the user depends on the row: a folder with a source path reports
        // IsBrokenMount, a file reports IsMissingSource, and a virtual folder reports neither.
        Unavailable = 5
    };
    // These are events, not target states. The current state decides whether FireStorage accepts
    // one, so a caller reports what happened and does not pick the state that follows.
    enum class StorageTrigger : std::int32_t { Check = 0, Load = 1, Found = 2, Listed = 3, Failed = 4 };

    static inline const QString kPlaceholderName = QStringLiteral("Loading...");

    // Stores the values without notifications; every other property keeps its default.
    HubNodeViewModel(Guid nodeId, HubNodeKind kind, QString name, std::optional<QString> sourcePath,
                     std::optional<std::int64_t> length, HubUploadPolicy uploadPolicy, QObject* parent = nullptr);
    // A stored row with every fact of `node`, shown as `name` at `virtualPath`, without notifications.
    HubNodeViewModel(const HubVirtualNode& node, QString name, std::string nameUtf8, QString virtualPath,
                     std::optional<Guid> parentFolderId, QObject* parent);
    ~HubNodeViewModel() override;

    // Takes no parent, so the caller receives a raw pointer and has to see that the row gets an
    // owner.
    static HubNodeViewModel* CreatePlaceholder();

    Guid NodeId() const { return m_nodeId; }
    HubNodeKind Kind() const { return m_kind; }

    bool IsLiveChild() const { return m_isLiveChild; }
    // Set directly by the editor, which raises the derived notifications itself (RaiseLiveChildChanged).
    void SetIsLiveChildSilently(bool value) { m_isLiveChild = value; }
    // Belongs after SetIsLiveChildSilently, once the row's other facts are in place. isLiveChild,
    // isStoredMount and isNestedLinkedFolder all read the flag, and their bindings keep the old
    // answer until the signals are raised.
    void RaiseLiveChildChanged();
    // Together with LiveRelativePath this places a live child: the mount it was listed under and
    // the path below it. No property exposes either, so their setters raise nothing.
    const std::optional<Guid>& LiveMountNodeId() const { return m_liveMountNodeId; }
    void SetLiveMountNodeId(std::optional<Guid> value) { m_liveMountNodeId = value; }
    const QString& LiveRelativePath() const { return m_liveRelativePath; }
    // The same path in UTF-8, kept beside it for the lookups that recount many rows.
    const std::string& LiveRelativePathUtf8() const { return m_liveRelativePathUtf8; }
    // The UTF-8 form has to be taken before the move, which may leave `value` empty; with the two
    // lines swapped, lookups by UTF-8 path could miss the row.
    void SetLiveRelativePath(QString value) {
        m_liveRelativePathUtf8 = value.toStdString();
        m_liveRelativePath = std::move(value);
    }
    // Saves a caller that already holds UTF-8 the conversion back. Like the other overload it
    // writes both forms, which keeps them in step.
    void SetLiveRelativePath(std::string utf8) {
        m_liveRelativePath = QString::fromStdString(utf8);
        m_liveRelativePathUtf8 = std::move(utf8);
    }
    bool IsPlaceholder() const { return m_isPlaceholder; }
    void SetIsPlaceholder(bool value);

    QString Name() const { return m_name; }
    // The name as UTF-8, kept for sorting.
    const std::string& NameUtf8() const { return m_nameUtf8; }
    void SetName(const QString& value);
    const std::optional<QString>& SourcePath() const { return m_sourcePath; }
    // For a folder this value decides its type: a path turns a virtual folder into a linked one,
    // and a blank path turns it back. isVirtualFolder, isRealFolder, isStoredMount,
    // isNestedLinkedFolder and the location texts therefore all depend on it.
    void SetSourcePath(std::optional<QString> value);
    std::optional<std::int64_t> SourceLength() const { return m_sourceLength; }
    const std::optional<DateTimeOffset>& SourceLastWriteTimeUtc() const { return m_sourceLastWriteTimeUtc; }
    HubUploadPolicy UploadPolicy() const { return m_uploadPolicy; }
    void SetUploadPolicy(HubUploadPolicy value);
    const std::optional<Guid>& ParentFolderId() const { return m_parentFolderId; }
    // No value means the row has no parent folder, which IsNestedLinkedFolder reads as not nested.
    void SetParentFolderId(std::optional<Guid> value);
    const HubFolderLocation& ParentLocation() const { return m_parentLocation; }
    void SetParentLocation(HubFolderLocation value) { m_parentLocation = std::move(value); }
    QString VirtualPathDisplay() const { return m_virtualPathDisplay; }
    void SetVirtualPathDisplay(const QString& value);

    // The child list, made on first use; ChildRows is null until then.
    HubNodeList& Children() const;
    // Looks without creating. A walk over many rows should use this or ChildCount, because
    // Children would allocate a list for every leaf it touches.
    HubNodeList* ChildRows() const { return m_children; }
    int ChildCount() const { return m_children ? m_children->count() : 0; }
    // Never null, since it goes through Children: the first QML read of the property builds the
    // list. That is what allows the property to be CONSTANT and need no signal.
    QObject* childrenModel() const { return &Children(); }

    const std::vector<Guid>& ActiveTransferIds() const { return m_activeTransferIds; }
    // Announces the ids, and the count, flag and text only where they change.
    void SetTransferActivity(std::vector<Guid> transferIds);
    // Count and flag are taken from the id list itself, so they cannot disagree with it. The cast
    // is there because the property is an int.
    int ActiveTransferCount() const { return static_cast<int>(m_activeTransferIds.size()); }
    bool HasTransferActivity() const { return ActiveTransferCount() > 0; }
    QString TransferActivityText() const;

    // The row's pending probe or listing, when its children were last listed, and the editor's tree generation
    // they were listed in; the editor's own.
    Task<void> StorageTask;
    // Both optionals start empty, which tells a row that was never listed from one that was listed
    // in generation 0.
    std::optional<Clock::TimePoint> ChildrenListedAt;
    std::optional<std::uint64_t> ListedGeneration;

    bool IsUploadTarget() const { return m_isUploadTarget; }
    // The property has no WRITE part, so QML can read the flag but C++ alone sets it.
    void SetIsUploadTarget(bool value);
    bool ShowUploadIcon() const { return m_showUploadIcon; }
    void SetShowUploadIcon(bool value);
    QString UploadIconTip() const { return m_uploadIconTip; }
    void SetUploadIconTip(const QString& value);
    QString AccessBadge() const { return m_accessBadge; }
    void SetAccessBadge(const QString& value);
    // An empty text is what "no badge" means, so setting an empty string is the way to remove one.
    // A text change can thus flip this flag too, which has its own signal.
    bool HasAccessBadge() const { return !m_accessBadge.isEmpty(); }
    QString AccessBadgeTip() const { return m_accessBadgeTip; }
    void SetAccessBadgeTip(const QString& value);
    bool IsPreviewVisible() const { return m_isPreviewVisible; }
    void SetIsPreviewVisible(bool value);
    bool IsPreviewDownloadBlocked() const { return m_isPreviewDownloadBlocked; }
    void SetIsPreviewDownloadBlocked(bool value);
    bool IsExpanded() const { return m_isExpanded; }
    // Raises Expanded before the change signal when the value becomes true.
    void SetIsExpanded(bool value);
    bool IsEditing() const { return m_isEditing; }
    void SetIsEditing(bool value);
    bool IsHoverScope() const { return m_isHoverScope; }
    void SetIsHoverScope(bool value);
    bool IsSelectedScope() const { return m_isSelectedScope; }
    void SetIsSelectedScope(bool value);
    bool IsDropTarget() const { return m_isDropTarget; }
    void SetIsDropTarget(bool value);

    StorageState Storage() const { return m_storage; }
    int storageStateValue() const { return static_cast<int>(Storage()); }
    // Fires the trigger when the current state permits it; otherwise nothing happens.
    void FireStorage(StorageTrigger trigger);

    // The kind has no setter, in line with the CONSTANT property: an item that changes between
    // file and folder needs a new row.
    bool IsFolder() const { return m_kind == HubNodeKind::Folder; }
    // A path made up of spaces counts as no path, so such a folder is virtual. Among folders this
    // and IsRealFolder are exact opposites; for a file both are false.
    bool IsVirtualFolder() const { return IsFolder() && IsBlank(m_sourcePath); }
    bool IsRealFolder() const { return IsFolder() && !IsBlank(m_sourcePath); }
    // A folder listed from disk has a source path as well, so the live flag is what separates it
    // from a link the owner stored.
    bool IsStoredMount() const { return IsRealFolder() && !m_isLiveChild; }
    // Narrows the flags step by step. A folder with a source path that is not live is a real
    // folder and a stored mount; with a parent folder id it is also nested, and without one the
    // first two still hold.
    bool IsNestedLinkedFolder() const { return IsStoredMount() && m_parentFolderId.has_value(); }
    bool IsLoadingChildren() const;
    // Tests for a real folder, not a stored mount, so a live subfolder that becomes unavailable is
    // reported as broken too.
    bool IsBrokenMount() const { return IsRealFolder() && Storage() == StorageState::Unavailable; }
    bool IsMissingSource() const { return m_kind == HubNodeKind::File && Storage() == StorageState::Unavailable; }
    QString SourcePathDisplay() const;
    // Judged by the text the user sees, not by the raw source path, so a row whose display text is
    // blank offers no location.
    bool HasRealLocation() const { return !SourcePathDisplay().trimmed().isEmpty(); }
    QString SizeDisplay() const;
    QString DateDisplay() const;
    QString OpenLocationLabel() const;
    QString ToolTipText() const;
    // A live child names its mount and path; any other row itself.
    HubFolderLocation FolderLocation() const;

    // Brings a stored row up to date with its saved node, keeping a probed size and date of an unchanged source.
    void RefreshFrom(const HubVirtualNode& node);
    // The counterpart of RefreshFrom for a row listed from disk. Such a row has no saved node to
    // copy from, so the caller passes the values of the new listing one by one.
    void RefreshLive(const QString& name, const QString& sourcePath, std::optional<std::int64_t> length,
                     std::optional<DateTimeOffset> lastWriteTimeUtc);
    // A folder keeps no length.
    void RefreshMetadata(std::optional<std::int64_t> length, std::optional<DateTimeOffset> lastWriteTimeUtc);

    // Raised with the row when IsExpanded becomes true.
    Event<HubNodeViewModel*> Expanded;

signals:
    void nameChanged();
    // Not the notify signal of a property, just like uploadPolicyChanged, parentFolderIdChanged
    // and activeTransferIdsChanged. These announce the fact itself; what a view shows of it has
    // signals of its own.
    void sourcePathChanged();
    void sourcePathDisplayChanged();
    void hasRealLocationChanged();
    void sizeDisplayChanged();
    void dateDisplayChanged();
    void toolTipTextChanged();
    void virtualPathDisplayChanged();
    void openLocationLabelChanged();
    void isVirtualFolderChanged();
    void isRealFolderChanged();
    void isStoredMountChanged();
    void isNestedLinkedFolderChanged();
    void isLiveChildChanged();
    void isPlaceholderChanged();
    void isLoadingChildrenChanged();
    void isBrokenMountChanged();
    void isMissingSourceChanged();
    void storageStateChanged();
    void uploadPolicyChanged();
    void parentFolderIdChanged();
    void isExpandedChanged();
    void isEditingChanged();
    void isUploadTargetChanged();
    void showUploadIconChanged();
    void uploadIconTipChanged();
    void accessBadgeChanged();
    void hasAccessBadgeChanged();
    void accessBadgeTipChanged();
    void isPreviewVisibleChanged();
    void isPreviewDownloadBlockedChanged();
    void isHoverScopeChanged();
    void isSelectedScopeChanged();
    void isDropTargetChanged();
    void activeTransferIdsChanged();
    void activeTransferCountChanged();
    void hasTransferActivityChanged();
    void transferActivityTextChanged();

private:
    // No value, an empty text and a text of spaces are all treated alike. The test for a value
    // comes first because the optional must not be dereferenced when empty.
    static bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }
    void RaiseLocationChanged();

    Guid m_nodeId;
    HubNodeKind m_kind;
    QString m_name;
    // Second form of m_name. Whatever writes one has to write the other, or the row would sort
    // under its old name.
    std::string m_nameUtf8;
    std::optional<QString> m_sourcePath;
    std::optional<std::int64_t> m_sourceLength;
    std::optional<DateTimeOffset> m_sourceLastWriteTimeUtc;
    HubUploadPolicy m_uploadPolicy;
    std::optional<Guid> m_parentFolderId;
    HubFolderLocation m_parentLocation;
    QString m_virtualPathDisplay;
    bool m_isLiveChild = false;
    std::optional<Guid> m_liveMountNodeId;
    QString m_liveRelativePath;
    std::string m_liveRelativePathUtf8;
    bool m_isPlaceholder = false;
    std::vector<Guid> m_activeTransferIds;
    bool m_isUploadTarget = false;
    bool m_showUploadIcon = false;
    QString m_uploadIconTip;
    QString m_accessBadge;
    QString m_accessBadgeTip;
    // Starts true, unlike the other flags, so a row counts as visible in the preview until
    // something hides it.
    bool m_isPreviewVisible = true;
    bool m_isPreviewDownloadBlocked = false;
    bool m_isExpanded = false;
    bool m_isEditing = false;
    bool m_isHoverScope = false;
    bool m_isSelectedScope = false;
    bool m_isDropTarget = false;
    // Mutable because Children is const yet creates the list on first use. Code in this class has
    // to expect null here.
    mutable HubNodeList* m_children = nullptr;
    // A new row claims nothing about its source: IsBrokenMount and IsMissingSource both stay false
    // until the state reaches Unavailable.
    StorageState m_storage = StorageState::Unchecked;
    // Marks that a trigger is being handled. A listener that reacts to a state change by firing
    // again would otherwise start a second transition inside the first; its trigger waits in
    // m_pendingStorage instead.
    bool m_firingStorage = false;
    // Triggers fired while one is being fired, run in order after it.
    std::vector<StorageTrigger> m_pendingStorage;
};

// Declared in the enclosing namespace, where argument-dependent lookup finds both overloads for
// generic code that is handed one of the enums. The returned view does not own its text.
std::string_view EnumName(HubNodeViewModel::StorageState value);
std::string_view EnumName(HubNodeViewModel::StorageTrigger value);

}  // namespace brevantix

/*
 * Translates pointer, hover and drag events of the project tree into calls on the editor view
 * model. Presses, moves and releases go through m_gesture, whose result ApplyGestureResult carries
 * out, including the start of a drag. Drag events are read by ReadDragData and resolved by
 * ResolveDrop, which asks HitTest for the place under the pointer; HitTest offers a cached
 * measurement of the rows. That cache must be cleared whenever rows may have moved or the editor
 * changes. Points are converted to this view's coordinates before they reach the gesture or the
 * hit test.
 */
#include "app/desktop/hub/hub_file_system_view_base.hpp"

#include <QJSValue>
#include <QMimeData>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/desktop/hub/hub_drag_starter.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_exceptions.hpp"

namespace brevantix {

namespace hub_file_system_view {
// Row delegates are recognised by this object-name prefix, so the QML names and this text must
// agree.
const QString kRowPrefix = QStringLiteral("TreeRow:");
const QString kHubNodeFormat = QStringLiteral("hub-node");

// The item's rectangle in `view`'s coordinates.
DropRect RectIn(const QQuickItem& item, const QQuickItem& view) {
    const QRectF rect = item.mapRectToItem(&view, QRectF(0, 0, item.width(), item.height()));
    return DropRect{rect.x(), rect.y(), rect.width(), rect.height()};
}

// The list is reached by method name through the meta-object. Null means that the row has no
// delegate at present, or that the call failed.
QQuickItem* ItemAtIndex(QQuickItem* list, int index) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
    return item;
}

// Expects content coordinates, so callers add the list's contentY to a viewport position. The
// result is -1 when no row lies there.
int IndexAt(QQuickItem* list, double x, double y) {
    int index = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, x), Q_ARG(qreal, y));
    return index;
}

// A property of a drag event; a script value (an event made in QML) as what it holds.
QVariant ReadProperty(QObject* event, const char* name) {
    const QVariant value = event->property(name);
    if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant();
    return value;
}

QList<QUrl> ReadUrls(QObject* event) {
    const QVariant value = ReadProperty(event, "urls");
    if (value.metaType() == QMetaType::fromType<QList<QUrl>>()) return value.value<QList<QUrl>>();
    QList<QUrl> urls;
    // A list from QML can arrive as a plain variant list, whose entries are converted one by one.
    for (const QVariant& item : value.toList()) urls.push_back(item.toUrl());
    return urls;
}

// DropEffect::None and a value outside the enum both end as IgnoreAction, which refuses the drop.
int ToAction(DropEffect effect) {
    switch (effect) {
        case DropEffect::Copy:
            return Qt::CopyAction;
        case DropEffect::Move:
            return Qt::MoveAction;
        case DropEffect::None:
            break;
    }
    return Qt::IgnoreAction;
}

// Links dropped items; the view and the editor may go while it waits.
boost::asio::awaitable<void> DropFilesAsync(QPointer<HubFileSystemViewBase> view,
                                            QPointer<HubProjectEditorViewModel> editor, QList<QUrl> urls,
                                            std::optional<Guid> target) {
    // The coroutine may start after the drop handler has returned, so both objects are checked
    // before the first use.
    if (!view || !editor) co_return;
    std::exception_ptr failure;
    try {
        // Thrown inside the try, so a drop without usable items is reported through the same path
        // as a failed import.
        if (urls.isEmpty()) throw HubValidationException(hub_drop_texts::kNoLocalItems.toStdString());
        co_await editor->AddStorageItemsAsync(std::move(urls), target, false);
    } catch (...) {
        // Kept rather than reported here: the editor may have been destroyed during the await, and
        // the check below must come first.
        failure = std::current_exception();
    }
    if (!view || !editor) co_return;
    if (failure) editor->ReportImportFailure(hub_drop_texts::kDroppedItems, failure);
}
}  // namespace hub_file_system_view

HubFileSystemViewBase::HubFileSystemViewBase(QQuickItem* parent)
    : QQuickItem(parent),
      m_dragStarter(IHubDragStarter::Shared()),
      m_dragSource(new QObject(this)),
      m_gesture([](QObject* target) {
          if (auto* item = qobject_cast<QQuickItem*>(target)) item->ungrabMouse();
      }) {}

HubFileSystemViewBase::~HubFileSystemViewBase() {
    // The event callbacks capture this view, so they must be removed before it is gone.
    Unsubscribe();
}

HubProjectEditorViewModel* HubFileSystemViewBase::viewModel() const {
    return m_viewModel.data();
}

void HubFileSystemViewBase::setViewModel(HubProjectEditorViewModel* value) {
    if (value == m_viewModel.data()) return;
    // The gesture and the cached layout can refer to nodes of the old editor, so both are cleared
    // before the switch.
    m_gesture.Reset();
    clearDropLayout();
    if (HubProjectEditorViewModel* old = m_viewModel.data()) {
        // The old editor may live on in another view or be attached again; it must not keep the
        // highlight of a drag that this view no longer follows.
        old->SetDropTargetFolder(nullptr);
        old->DragMachine().Set(HubBrowserDragState::Idle);
    }
    // Must run while m_viewModel still names the old editor, because Unsubscribe removes the
    // handlers from that one.
    Unsubscribe();
    m_viewModel = value;
    if (value != nullptr) {
        // Raised on the UI thread; the subscription ends before the view or the editor goes.
        m_renameSubscription = value->RenameFocusRequested.Add([this] { emit renameFocusRequested(); });
        m_selectionSubscription = value->SelectionFocusRequested.Add([this] { emit selectionFocusRequested(); });
        m_viewModelGone = connect(value, &QObject::destroyed, this, [this] {
            // The editor's events are going away with it, so the ids are merely forgotten;
            // Unsubscribe treats 0 as no subscription.
            m_renameSubscription = 0;
            m_selectionSubscription = 0;
            m_gesture.Reset();
            clearDropLayout();
            emit viewModelChanged();
        });
    }
    // Reports the reset gesture even when the new editor is null.
    OnGestureChanged();
    emit viewModelChanged();
}

void HubFileSystemViewBase::Unsubscribe() {
    disconnect(m_viewModelGone);
    if (HubProjectEditorViewModel* old = m_viewModel.data()) {
        if (m_renameSubscription != 0) old->RenameFocusRequested.Remove(m_renameSubscription);
        if (m_selectionSubscription != 0) old->SelectionFocusRequested.Remove(m_selectionSubscription);
    }
    m_renameSubscription = 0;
    m_selectionSubscription = 0;
}

void HubFileSystemViewBase::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change != ItemSceneChange) return;
    // Frames of the previous window no longer concern this view; without this, moving between
    // windows would leave the old connection in place.
    disconnect(m_frames);
    clearDropLayout();
    if (data.window == nullptr) {
        // Outside a window no release or leave event can be expected to end the interaction, so
        // the gesture and the drop highlight are cleared here.
        m_gesture.Reset();
        SetDropTarget(nullptr, false);
        OnGestureChanged();
        return;
    }
    // Each frame may have laid the rows out anew (a move keeps their count but not their order): the next drag event
    // measures again. Emitted on this thread, before the frame is drawn.
    m_frames = connect(data.window, &QQuickWindow::afterAnimating, this, &HubFileSystemViewBase::clearDropLayout);
}

HubNodeViewModel* HubFileSystemViewBase::FindNodeUnderPointer(const QQuickItem* source) {
    for (const QQuickItem* item = source; item != nullptr; item = item->parentItem()) {
        if (!item->objectName().startsWith(hub_file_system_view::kRowPrefix)) continue;
        // The first row found decides.
        auto* node = qobject_cast<HubNodeViewModel*>(item->property("node").value<QObject*>());
        // A placeholder row yields null rather than a search further up, so a pointer on it is not
        // credited to an enclosing row.
        return node != nullptr && !node->IsPlaceholder() ? node : nullptr;
    }
    return nullptr;
}

QObject* HubFileSystemViewBase::FindNodeUnderPointerObject(const QQuickItem* source) {
    return FindNodeUnderPointer(source);
}

// Searches the children recursively by object name. A part missing from the QML gives null, which
// callers have to check.
QQuickItem* HubFileSystemViewBase::Part(const char* name) const {
    return findChild<QQuickItem*>(QString::fromLatin1(name));
}

void HubFileSystemViewBase::OnGestureChanged() {
    const int state = gestureState();
    // Callers report after each gesture step; comparing with the last state keeps repeated moves
    // from emitting a change that did not happen.
    if (state == m_lastGestureState) return;
    m_lastGestureState = state;
    emit gestureStateChanged();
}

// --- Pointer input

bool HubFileSystemViewBase::treePressed(QQuickItem* area, double x, double y, int button, int modifiers) {
    if (area == nullptr) return false;
    HubProjectEditorViewModel* editor = m_viewModel.data();
    // Press and move points share the view's coordinates, so a distance between them stays right
    // even if the area itself shifts.
    const QPointF point = area->mapToItem(this, QPointF(x, y));
    PointerPress press;
    press.LeftButton = button == Qt::LeftButton;
    press.Control = (modifiers & Qt::ControlModifier) != 0;
    press.HasEditor = editor != nullptr;
    press.Node = FindNodeUnderPointer(area);
    press.SelectedNode = editor != nullptr ? editor->SelectedNode() : nullptr;
    press.Point = PointerPoint{point.x(), point.y()};
    press.CaptureTarget = area;
    // The expander handles its own clicks.
    const QQuickItem* row = area;
    while (row != nullptr && !row->objectName().startsWith(hub_file_system_view::kRowPrefix)) row = row->parentItem();
    if (row != nullptr && press.Node != nullptr) {
        if (const auto* expander = row->findChild<QQuickItem*>(QStringLiteral("Expander"))) {
            // An invisible expander does not count, so a press at its place remains a press on the
            // row.
            press.OnRowControl = expander->isVisible() && expander->contains(area->mapToItem(expander, QPointF(x, y)));
        }
    }
    // The empty space's area lies under the rows: a press a row left to its own control is not a press on space.
    if (row == nullptr && button == Qt::LeftButton) {
        if (QQuickItem* tree = Part("FileTree")) {
            const QPointF inTree = area->mapToItem(tree, QPointF(x, y));
            // The position is moved into content coordinates for the lookup: a press at y 30 in a
            // list scrolled by 200 asks for the row at 230. A hit returns false before the gesture
            // sees the press, so the selection is left alone.
            if (tree->contains(inTree) &&
                hub_file_system_view::IndexAt(tree, inTree.x(), inTree.y() + tree->property("contentY").toDouble()) >= 0) {
                return false;
            }
        }
    }
    const PointerGestureResult result = m_gesture.Press(press);
    // Taking the focus when the gesture captures the pointer sends the following key presses to
    // the tree.
    if (result.Capture) {
        if (QQuickItem* tree = Part("FileTree")) tree->forceActiveFocus(Qt::MouseFocusReason);
    }
    ApplyGestureResult(result);
    OnGestureChanged();
    return result.Handled;
}

bool HubFileSystemViewBase::treeDoubleClicked(QQuickItem* area, int button, int modifiers) {
    if (area == nullptr || button != Qt::LeftButton || (modifiers & Qt::ControlModifier) != 0) return false;
    HubProjectEditorViewModel* editor = m_viewModel.data();
    PointerPress press;
    // The gesture is told of the second click as a press with a count of two; its answer decides
    // below whether the double click takes effect.
    press.ClickCount = 2;
    press.HasEditor = editor != nullptr;
    press.Node = FindNodeUnderPointer(area);
    press.SelectedNode = editor != nullptr ? editor->SelectedNode() : nullptr;
    const PointerGestureResult result = m_gesture.Press(press);
    ApplyGestureResult(result);
    OnGestureChanged();
    // Anything but a plain selection of a node leaves the double click unhandled. For a file the
    // method still returns true, though nothing is expanded.
    if (result.Action != PointerGestureAction::SelectSingle || result.Node == nullptr) return false;
    // What the tree does with a double click on a folder.
    if (result.Node->IsFolder()) result.Node->SetIsExpanded(!result.Node->IsExpanded());
    return true;
}

bool HubFileSystemViewBase::treeMoved(QQuickItem* area, double x, double y, int buttons) {
    if (area == nullptr) return false;
    const QPointF point = area->mapToItem(this, QPointF(x, y));
    // `buttons` is the mask of buttons held during the move, unlike the single `button` of a
    // press, hence the bit test.
    const PointerGestureResult result = m_gesture.Move(PointerPoint{point.x(), point.y()}, (buttons & Qt::LeftButton) != 0);
    ApplyGestureResult(result);
    OnGestureChanged();
    return result.Handled;
}

bool HubFileSystemViewBase::treeReleased(QQuickItem*, int button) {
    if (button != Qt::LeftButton) return false;
    HubProjectEditorViewModel* editor = m_viewModel.data();
    // The selection is read at the release, not remembered from the press, because it may have
    // changed in between.
    const PointerGestureResult result = m_gesture.Release(editor != nullptr ? editor->SelectedNode() : nullptr);
    ApplyGestureResult(result);
    OnGestureChanged();
    return result.Handled;
}

void HubFileSystemViewBase::treeCaptureLost(QQuickItem* area) {
    // Losing the grab yields no action for the editor; just the gesture's state changes.
    m_gesture.CaptureLost(area);
    OnGestureChanged();
}

void HubFileSystemViewBase::ApplyGestureResult(const PointerGestureResult& result) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    // Without an editor the result is dropped whole, so no drag starts either.
    if (editor == nullptr) return;
    switch (result.Action) {
        case PointerGestureAction::None:
            break;
        case PointerGestureAction::SelectSingle:
            editor->SelectSingle(result.Node);
            break;
        case PointerGestureAction::ToggleSelection:
            // The command takes its argument as a QVariant holding a QObject pointer, so the node
            // is wrapped as that base type.
            editor->ToggleSelectionCommand()->execute(QVariant::fromValue<QObject*>(result.Node));
            break;
        case PointerGestureAction::ClearSelection:
            editor->ClearSelectionCommand()->execute();
            break;
        case PointerGestureAction::StartDrag:
            StartMoveDrag(result.Node);
            break;
    }
}

void HubFileSystemViewBase::StartMoveDrag(HubNodeViewModel* node) {
    // The id is copied now, since the node may be deleted before the queued call runs. `node` must
    // not be null.
    const Guid id = node->NodeId();
    // The drag runs after this event has been delivered: the handler returns to the toolkit first.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // The drag runs a nested event loop in which this view can be destroyed. The guard
            // tells afterwards whether members may still be touched.
            QPointer<HubFileSystemViewBase> self(this);
            // The local reference keeps the starter alive through the drag even if the view that
            // holds the other one goes.
            const std::shared_ptr<IHubDragStarter> starter = m_dragStarter;
            std::exception_ptr failure;
            try {
                auto data = std::make_unique<QMimeData>();
                // ReadDragData turns this text back into a Guid at the drop.
                data->setData(hub_file_system_view::kHubNodeFormat, QByteArray::fromStdString(id.ToString()));
                // The returned action is not needed: the move itself is made by treeDropped, while
                // this call is still running.
                starter->Run(m_dragSource, std::move(data), Qt::MoveAction);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) return;
            if (failure) {
                spdlog::warn("[HubBrowser] Could not start dragging {}. {}", id.ToString(), DescribeException(failure));
                if (HubProjectEditorViewModel* editor = m_viewModel.data()) {
                    editor->SetValidationMessage(hub_drop_texts::kDragFailed);
                }
            }
            // Reached after a drop, a cancel and a failed start alike, so the highlight and the
            // gesture do not stay in the dragging state.
            SetDropTarget(nullptr, false);
            m_gesture.DragFinished();
            OnGestureChanged();
        },
        Qt::QueuedConnection);
}

void HubFileSystemViewBase::treeHoverMoved(QQuickItem* source) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (editor == nullptr) return;
    // Over empty space the node is null, which clears the hover. The comparison below spares the
    // editor a call for each small movement within one row.
    HubNodeViewModel* node = FindNodeUnderPointer(source);
    if (editor->HoveredNode() != node) editor->SetHoveredNode(node);
}

void HubFileSystemViewBase::treeHoverExited() {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (editor != nullptr && editor->HoveredNode() != nullptr) editor->SetHoveredNode(nullptr);
}

void HubFileSystemViewBase::rootStripPressed(int button) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (editor == nullptr || button != Qt::LeftButton) return;
    // A press on the strip toggles: it selects the root, or clears the selection when the root is
    // selected already.
    if (editor->IsRootSelected()) {
        editor->ClearSelectionCommand()->execute();
    } else {
        editor->SelectRootCommand()->execute();
    }
}

void HubFileSystemViewBase::rootStripHovered(bool hovered) {
    if (HubProjectEditorViewModel* editor = m_viewModel.data()) editor->SetIsRootHovered(hovered);
}

// --- Drops

DropDragData HubFileSystemViewBase::ReadDragData(QObject* event) {
    DropDragData data;
    if (event == nullptr) return data;
    const QStringList formats = hub_file_system_view::ReadProperty(event, "formats").toStringList();
    // A node id means something only to this process: a drag of another program has no source object here.
    if (formats.contains(hub_file_system_view::kHubNodeFormat) && event->property("source").value<QObject*>() != nullptr) {
        // Set before the id is parsed. With unreadable text the drag still counts as a node drag,
        // but HubNodeId stays empty and treeDropped will not move anything.
        data.HasHubNode = true;
        QString text;
        QMetaObject::invokeMethod(event, "getDataAsString", Q_RETURN_ARG(QString, text),
                                  Q_ARG(QString, hub_file_system_view::kHubNodeFormat));
        data.HubNodeId = Guid::TryParse(text.toStdString());
    }
    // Read independently of the node format, so one drag can carry both marks.
    data.HasFiles = event->property("hasUrls").toBool();
    return data;
}

void HubFileSystemViewBase::clearDropLayout() {
    m_dropLayout.reset();
    // The flag is separate from the optional because an empty layout is a valid measurement too: a
    // hidden tree is remembered as such instead of being measured on each drag event.
    m_dropLayoutMeasured = false;
}

// The returned pointer refers to the cache and holds until clearDropLayout runs, so it must not be
// stored.
const DropLayout* HubFileSystemViewBase::CachedLayout() {
    if (!m_dropLayoutMeasured) {
        m_dropLayout = MeasureDropLayout();
        m_dropLayoutMeasured = true;
        ++m_measurements;
        emit dropLayoutMeasurementsChanged();
    }
    return m_dropLayout ? &*m_dropLayout : nullptr;
}

std::optional<DropLayout> HubFileSystemViewBase::MeasureDropLayout() const {
    QQuickItem* scroll = Part("TreeScroll");
    QQuickItem* tree = Part("FileTree");
    // Without a visible tree there are no rows to hit; HitTest still supplies the root strip and
    // the empty area.
    if (scroll == nullptr || !scroll->isVisible() || tree == nullptr) return std::nullopt;
    // Scrolling, resizing and new rows measure again.
    if (m_watchedTree.data() != tree) {
        auto* self = const_cast<HubFileSystemViewBase*>(this);
        // Remembering the tree limits the connections to one set per list; otherwise each
        // measurement would add another. The const_cast is needed because measuring is const while
        // this bookkeeping is not.
        self->m_watchedTree = tree;
        // The list's signals are connected by name, through the string form of connect, as its C++
        // type is not available here.
        for (const char* signal : {SIGNAL(contentYChanged()), SIGNAL(contentHeightChanged()), SIGNAL(heightChanged()),
                                   SIGNAL(widthChanged()), SIGNAL(countChanged())}) {
            connect(tree, signal, self, SLOT(clearDropLayout()));
        }
    }
    DropLayout layout;
    // The viewport is in this view's coordinates, while the rows added below are relative to the
    // tree.
    layout.Viewport = hub_file_system_view::RectIn(*tree, *this);
    const int count = tree->property("count").toInt();
    const double contentY = tree->property("contentY").toDouble();
    // The instantiated delegates around the first visible row (the list keeps a cache buffer beyond the viewport).
    int first = count > 0 ? hub_file_system_view::IndexAt(tree, 1, contentY) : -1;
    // No row at the top of the viewport, as when the list is scrolled past its end: the walk
    // starts from the last row. With 5 rows it begins at index 4; an empty list keeps -1 and skips
    // both loops.
    if (first < 0 && count > 0) first = count - 1;
    auto add = [&](QQuickItem* slot) {
        auto* node = qobject_cast<HubNodeViewModel*>(slot->property("node").value<QObject*>());
        // Slots without a node, hidden ones and collapsed ones take no room a pointer could hit.
        if (node == nullptr || !slot->isVisible() || slot->height() <= 0) return;
        // Measured from the tree's visible top, not from its content: a row 24 high at content
        // position 240 in a list scrolled by 200 spans 40 to 64.
        const double top = slot->mapToItem(tree, QPointF(0, 0)).y();
        layout.Rows.push_back(DropRow{node, top, top + slot->height()});
    };
    if (first >= 0) {
        for (int i = first; i >= 0; --i) {
            QQuickItem* slot = hub_file_system_view::ItemAtIndex(tree, i);
            // A missing delegate ends the walk in this direction, since the instantiated rows form
            // one run around the viewport.
            if (slot == nullptr) break;
            add(slot);
        }
        for (int i = first + 1; i < count; ++i) {
            QQuickItem* slot = hub_file_system_view::ItemAtIndex(tree, i);
            if (slot == nullptr) break;
            add(slot);
        }
    }
    // The walk yields rows out of order: from index 3 it adds 3, 2, 1, 0 and then 4, 5. Sorting by
    // top edge restores the order on screen.
    std::sort(layout.Rows.begin(), layout.Rows.end(),
              [](const DropRow& a, const DropRow& b) { return a.Top < b.Top; });
    if (QQuickItem* bar = Part("TreeScrollBar"); bar != nullptr && bar->isVisible()) {
        layout.ScrollBars.push_back(hub_file_system_view::RectIn(*bar, *this));
    }
    return layout;
}

DropSite HubFileSystemViewBase::HitTest(double x, double y) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    DropSiteInput input;
    input.X = x;
    input.Y = y;
    // A hidden strip is left out of the input, so its old rectangle cannot attract a drop.
    if (QQuickItem* strip = Part("RootStrip"); strip != nullptr && strip->isVisible()) {
        input.RootStrip = hub_file_system_view::RectIn(*strip, *this);
    }
    input.HasEditor = editor != nullptr;
    input.HasNodes = editor != nullptr && editor->HasNodes();
    if (QQuickItem* card = Part("TreeCardLayout")) {
        // The three heights follow the card's rows from top to bottom: root, preview, tree. They
        // describe the card even when no layout can be measured.
        input.EmptyArea = DropEmptyArea{hub_file_system_view::RectIn(*card, *this),
                                        {card->property("rootRowHeight").toDouble(),
                                         card->property("previewRowHeight").toDouble(),
                                         card->property("treeRowHeight").toDouble()}};
    }
    // Passed as a function, so the rows are measured when the hit test asks for them and not
    // before.
    input.Layout = [this] { return CachedLayout(); };
    return HitTestDropSite(input);
}

DropResolution HubFileSystemViewBase::ResolveDrop(const DropDragData& data, double x, double y) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    // Without an editor the default resolution is returned and no hit test takes place.
    if (editor == nullptr) return {};
    const DropEditorLookup lookup{[editor](const Guid& id) { return editor->FindNode(id); },
                                  [editor](const HubNodeViewModel* row) { return editor->CanAddInto(row); }};
    // The place is handed over as a callable too, so a drag that can be judged from its data alone
    // need not measure the tree.
    return ResolveDropTarget(&lookup, data, [&] { return HitTest(x, y); });
}

void HubFileSystemViewBase::ApplyDropFeedback(const DropResolution& resolution) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (editor == nullptr) return;
    // Target, state and reason come from one resolution and are set together, so the highlight and
    // the message describe the same pointer position.
    editor->SetDropTargetFolder(resolution.TargetFolder);
    editor->DragMachine().Set(resolution.State);
    editor->SetDropRejectionReason(resolution.RejectionReason);
}

void HubFileSystemViewBase::SetDropTarget(HubNodeViewModel* folder, bool external) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (editor == nullptr) return;
    editor->SetDropTargetFolder(folder);
    editor->SetIsExternalDragActive(external);
    // The reason belongs to the last hovered place and would otherwise outlast the drag.
    editor->SetDropRejectionReason(std::nullopt);
}

int HubFileSystemViewBase::treeDragMoved(QQuickItem* area, QObject* event) {
    if (area == nullptr || event == nullptr || m_viewModel.isNull()) return Qt::IgnoreAction;
    const QPointF point =
        area->mapToItem(this, QPointF(event->property("x").toDouble(), event->property("y").toDouble()));
    const DropDragData data = ReadDragData(event);
    // Some X drops arrive without their data: the URLs seen while the drag moved in stand in for them.
    if (data.HasFiles && m_draggedUrls.isEmpty()) m_draggedUrls = hub_file_system_view::ReadUrls(event);
    // Resolved on each move, so the action returned to the toolkit matches the feedback the user
    // sees at this point.
    const DropResolution resolution = ResolveDrop(data, point.x(), point.y());
    ApplyDropFeedback(resolution);
    return hub_file_system_view::ToAction(Effect(resolution.State));
}

void HubFileSystemViewBase::treeDragLeft() {
    // treeDragMoved stores URLs only while the list is empty, so leftovers would be taken for
    // those of the next drag.
    m_draggedUrls.clear();
    SetDropTarget(nullptr, false);
}

int HubFileSystemViewBase::treeDropped(QQuickItem* area, QObject* event) {
    HubProjectEditorViewModel* editor = m_viewModel.data();
    if (area == nullptr || event == nullptr || editor == nullptr) return Qt::IgnoreAction;
    const QPointF point =
        area->mapToItem(this, QPointF(event->property("x").toDouble(), event->property("y").toDouble()));
    const DropDragData data = ReadDragData(event);
    // Resolved again at the drop point instead of reusing the last move, as the pointer or the
    // tree may have changed since.
    const DropResolution resolution = ResolveDrop(data, point.x(), point.y());
    QList<QUrl> urls = hub_file_system_view::ReadUrls(event);
    // The event's own URLs take precedence; those remembered from the moves serve when it brings
    // none.
    if (urls.isEmpty()) urls = m_draggedUrls;
    m_draggedUrls.clear();
    SetDropTarget(nullptr, false);
    // The folder is kept by id, because the import continues after this handler and the node may
    // be gone by then. No value means that no folder was hit.
    const std::optional<Guid> target =
        resolution.TargetFolder != nullptr ? std::optional<Guid>(resolution.TargetFolder->NodeId()) : std::nullopt;
    // A move needs the parsed id as well as the state. If the id is missing, control falls to the
    // next check, which ignores the drop because the state is not ExternalLink.
    if (resolution.State == HubBrowserDragState::InternalMove && data.HubNodeId) {
        editor->MoveInto(*data.HubNodeId, target);
        return Qt::MoveAction;
    }
    if (resolution.State != HubBrowserDragState::ExternalLink) return Qt::IgnoreAction;
    UiContext* ui = UiContext::Current();
    if (ui == nullptr) return Qt::IgnoreAction;
    // The import runs on after this handler returns; its failures reach the user through
    // DropFilesAsync, not through the returned action.
    Spawn(ui->GetExecutor(),
          StartIfAlive(this, hub_file_system_view::DropFilesAsync(this, editor, std::move(urls), target)),
          "Tree_Drop");
    // Answers copy even though the work is still running. By drag-and-drop convention, a move
    // would allow the source program to remove its originals.
    return Qt::CopyAction;
}

}  // namespace brevantix

#include "moc_hub_file_system_view_base.cpp"

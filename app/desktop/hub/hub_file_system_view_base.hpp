#pragma once
// HubFileSystemViewBase (QML type in the module Brevantix): the code under HubFileSystemView.qml that turns pointer
// input and drags over the project editor's tree into calls on its HubProjectEditorViewModel. The view's MouseAreas
// hand presses, moves and releases to it (HubPointerGesture decides), its DropArea hands the drag events (the hit
// test and the resolution decide), and it starts the move drags. It follows the editor's two focus requests while
// that editor is its `viewModel`. The view keeps no project data, only pointer, drag and layout state.
//
// Thread-safety: UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/viewmodels/hub/editor/hub_editor_drops.hpp"
#include "app/viewmodels/hub/editor/hub_editor_gestures.hpp"

namespace brevantix {

class HubNodeViewModel;
class HubProjectEditorViewModel;
class IHubDragStarter;

class HubFileSystemViewBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brevantix::HubProjectEditorViewModel* viewModel READ viewModel WRITE setViewModel NOTIFY
                   viewModelChanged)
    // A PointerGestureState.
    Q_PROPERTY(int gestureState READ gestureState NOTIFY gestureStateChanged)
    // How often the tree's rows were measured for a drop (tests).
    Q_PROPERTY(int dropLayoutMeasurements READ dropLayoutMeasurements NOTIFY dropLayoutMeasurementsChanged)

public:
    explicit HubFileSystemViewBase(QQuickItem* parent = nullptr);
    ~HubFileSystemViewBase() override;

    HubProjectEditorViewModel* viewModel() const;
    // A new editor: the gesture resets, the old editor loses its drop target and drag state, and the focus
    // requests of the new one reach the view (those of the old one no longer).
    void setViewModel(HubProjectEditorViewModel* value);
    int gestureState() const { return static_cast<int>(m_gesture.State()); }
    int dropLayoutMeasurements() const { return m_measurements; }
    HubPointerGesture& Gesture() { return m_gesture; }
    // Replaces the shared drag starter of this view (tests).
    void SetDragStarter(std::shared_ptr<IHubDragStarter> starter) { m_dragStarter = std::move(starter); }

    // The tree row under the pointer from the element the event reached: the node of the first HubFileTreeRow
    // among it and its ancestors, none for empty space and for loading placeholders.
    static HubNodeViewModel* FindNodeUnderPointer(const QQuickItem* source);
    Q_INVOKABLE QObject* findNodeUnderPointer(QQuickItem* source) const { return FindNodeUnderPointerObject(source); }

    // --- Pointer input of the tree. `area` is the MouseArea the event reached (it takes the capture); x and y
    // are in its coordinates; button, buttons and modifiers are Qt's values. Each returns whether it acted (the
    // event then counts as handled).
    Q_INVOKABLE bool treePressed(QQuickItem* area, double x, double y, int button, int modifiers);
    // The second press of a double click: the row alone is selected and its expansion toggles.
    Q_INVOKABLE bool treeDoubleClicked(QQuickItem* area, int button, int modifiers);
    Q_INVOKABLE bool treeMoved(QQuickItem* area, double x, double y, int buttons);
    Q_INVOKABLE bool treeReleased(QQuickItem* area, int button);
    // The area lost its grab (MouseArea.onCanceled).
    Q_INVOKABLE void treeCaptureLost(QQuickItem* area);
    // Hover over the tree: `source` is the element under the pointer (none: empty space).
    Q_INVOKABLE void treeHoverMoved(QQuickItem* source);
    Q_INVOKABLE void treeHoverExited();
    Q_INVOKABLE void rootStripPressed(int button);
    Q_INVOKABLE void rootStripHovered(bool hovered);

    // --- Drags over the tree card: `area` is the DropArea, `event` its DragEvent. Each returns the drop action
    // (Qt's value) to accept the event with: every event is accepted, so that moves keep arriving, and a refusal
    // is the action none.
    Q_INVOKABLE int treeDragMoved(QQuickItem* area, QObject* event);
    Q_INVOKABLE void treeDragLeft();
    Q_INVOKABLE int treeDropped(QQuickItem* area, QObject* event);

    // The drag's data as the resolution reads it.
    static DropDragData ReadDragData(QObject* event);
    DropResolution ResolveDrop(const DropDragData& data, double x, double y);
    DropSite HitTest(double x, double y);
    // Measures the tree's instantiated rows, none without a shown tree.
    std::optional<DropLayout> MeasureDropLayout() const;
    // Sets the editor's target folder and external flag and clears the reason.
    void SetDropTarget(HubNodeViewModel* folder, bool external);

public slots:
    // Forgets the measured rows; the next drag event measures again.
    void clearDropLayout();

signals:
    void viewModelChanged();
    void gestureStateChanged();
    void dropLayoutMeasurementsChanged();
    // The current editor asks to bring the selected row into view and focus it.
    void selectionFocusRequested();
    // The current editor asks to focus the rename box.
    void renameFocusRequested();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    static QObject* FindNodeUnderPointerObject(const QQuickItem* source);
    void Unsubscribe();
    void ApplyGestureResult(const PointerGestureResult& result);
    void StartMoveDrag(HubNodeViewModel* node);
    void ApplyDropFeedback(const DropResolution& resolution);
    QQuickItem* Part(const char* name) const;
    const DropLayout* CachedLayout();
    void OnGestureChanged();

    QPointer<HubProjectEditorViewModel> m_viewModel;
    std::uint64_t m_renameSubscription = 0;
    std::uint64_t m_selectionSubscription = 0;
    QMetaObject::Connection m_viewModelGone;
    QMetaObject::Connection m_frames;
    std::shared_ptr<IHubDragStarter> m_dragStarter;
    // The source object of the view's drags: not an item, since a drop area ignores drags from its ancestors.
    QObject* m_dragSource;
    HubPointerGesture m_gesture;
    std::optional<DropLayout> m_dropLayout;
    bool m_dropLayoutMeasured = false;
    int m_measurements = 0;
    int m_lastGestureState = 0;
    QPointer<QQuickItem> m_watchedTree;
    QList<QUrl> m_draggedUrls;  // of the drag over the card, as it moved in
};

}  // namespace brevantix

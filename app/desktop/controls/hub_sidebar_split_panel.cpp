/*
 * Lays out two stacked children in the polish step of Qt Quick. Setters, child changes and size
 * changes only ask for a polish; updatePolish() then reads the children's implicit heights and the
 * panel's height and places the children in one pass. A count change goes through the event queue
 * first, so list changes of the same burst are in place before anything is measured. The panel
 * reports its natural size through its own implicit size.
 */
#include "app/desktop/controls/hub_sidebar_split_panel.hpp"

#include <QMetaObject>
#include <algorithm>

namespace brevantix {

HubSidebarSplitPanel::HubSidebarSplitPanel(QQuickItem* parent) : QQuickItem(parent) {
    // A section may get less height than its content needs; clipping keeps what spills past the
    // panel's edge from being painted.
    setClip(true);
    setFlag(ItemHasContents, false);
}

std::pair<double, double> HubSidebarSplitPanel::CalculateSections(double available, double firstNeed,
                                                                   double secondNeed) {
    available = std::max(0.0, available);
    firstNeed = std::max(0.0, firstNeed);
    secondNeed = std::max(0.0, secondNeed);
    const double half = available * 0.5;
    // The first need is tested first, so when both fit the second section takes the surplus: 400
    // with needs 100 and 50 gives 100 and 300. Needs 300 and 150 give 250 and 150.
    if (firstNeed <= half) {
        return {firstNeed, available - firstNeed};
    }
    if (secondNeed <= half) {
        return {available - secondNeed, secondNeed};
    }
    return {half, half};
}

void HubSidebarSplitPanel::SetSpacing(double value) {
    if (value == m_spacing) {
        return;
    }
    m_spacing = value;
    emit spacingChanged();
    polish();
}

void HubSidebarSplitPanel::SetFirstSectionItemCount(int value) {
    if (value == m_firstCount) {
        return;
    }
    m_firstCount = value;
    emit firstSectionItemCountChanged();
    ScheduleRemeasure();
}

void HubSidebarSplitPanel::SetSecondSectionItemCount(int value) {
    if (value == m_secondCount) {
        return;
    }
    m_secondCount = value;
    emit secondSectionItemCountChanged();
    ScheduleRemeasure();
}

void HubSidebarSplitPanel::ScheduleRemeasure() {
    // One flag serves both counts, so changing both in a burst queues a single pass.
    if (m_remeasurePending) {
        return;
    }
    m_remeasurePending = true;
    // Queued behind the list changes of the same burst, so their new heights are read once.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_remeasurePending = false;
            ++m_remeasures;
            polish();
        },
        Qt::QueuedConnection);
}

void HubSidebarSplitPanel::Watch(QQuickItem* child) {
    // UniqueConnection keeps a child that is added again from being connected twice; it works with
    // member function pointers but not with lambdas.
    connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
    connect(child, &QQuickItem::implicitWidthChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
}

void HubSidebarSplitPanel::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemChildAddedChange && value.item != nullptr) {
        Watch(value.item);
        polish();
    } else if (change == ItemChildRemovedChange && value.item != nullptr) {
        disconnect(value.item, nullptr, this, nullptr);
        polish();
    }
    QQuickItem::itemChange(change, value);
}

void HubSidebarSplitPanel::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A mere move leaves the sections as they are.
    if (newGeometry.size() != oldGeometry.size()) {
        polish();
    }
}

void HubSidebarSplitPanel::updatePolish() {
    const QList<QQuickItem*> children = childItems();
    if (children.isEmpty()) {
        setImplicitSize(0, 0);
        return;
    }
    QQuickItem* first = children.at(0);
    QQuickItem* second = children.size() > 1 ? children.at(1) : nullptr;
    const double firstNeed = std::max(0.0, first->implicitHeight());
    const double secondNeed = second != nullptr ? std::max(0.0, second->implicitHeight()) : 0.0;
    const double spacing = second != nullptr ? std::max(0.0, m_spacing) : 0.0;
    const double contentWidth =
        std::max(first->implicitWidth(), second != nullptr ? second->implicitWidth() : 0.0);
    // The implicit size carries the full needs, not the shared heights, so a surrounding layout
    // sees what the content would like.
    setImplicitSize(contentWidth, firstNeed + spacing + secondNeed);

    // The gap comes off before sharing: a height of 412 with spacing 12 leaves 400.
    const double usable = std::max(0.0, height() - spacing);
    const auto [firstHeight, secondHeight] = CalculateSections(usable, firstNeed, secondNeed);
    first->setPosition(QPointF(0, 0));
    first->setSize(QSizeF(width(), firstHeight));
    if (second != nullptr) {
        second->setPosition(QPointF(0, firstHeight + spacing));
        second->setSize(QSizeF(width(), secondHeight));
    }
    for (qsizetype index = 2; index < children.size(); ++index) {
        QQuickItem* extra = children.at(index);
        extra->setPosition(QPointF(0, 0));
        extra->setSize(QSizeF(0, 0));
        extra->setClip(true);
    }
}

}  // namespace brevantix

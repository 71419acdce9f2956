/*
 * Passes one monitor's activity log events on as Qt signals and carries a reading position across
 * a refresh. Between bind and unbind, capture turns the QML rows into anchor rows identified by
 * event key, and restore uses the kept position up to work out the new offset. Changes to that
 * position go through SetPending, which raises the notice.
 */
#include "app/desktop/controls/hub_activity_feed_anchor.hpp"

#include <QVariantMap>

#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"

namespace brevantix {

HubActivityFeedAnchor::HubActivityFeedAnchor(QObject* parent) : QObject(parent) {}

// The refresh handlers capture this and are not Qt connections, so they must be removed by hand
// before the object goes.
HubActivityFeedAnchor::~HubActivityFeedAnchor() {
    unbind();
}

HubServerMonitorViewModel* HubActivityFeedAnchor::monitor() const {
    return m_monitor.data();
}

QString HubActivityFeedAnchor::pendingKey() const {
    return m_pending && m_pending->EventKey ? QString::fromStdString(*m_pending->EventKey) : QString();
}

void HubActivityFeedAnchor::bind(HubServerMonitorViewModel* monitor) {
    // Moving from one monitor to another therefore raises monitorChanged twice: once unbound, once
    // bound.
    unbind();
    if (monitor == nullptr) {
        return;
    }
    m_monitor = monitor;
    HubActivityLogViewModel& log = monitor->ActivityLog();
    m_detailsOpen =
        connect(&log, &HubActivityLogViewModel::isDetailsOpenChanged, this, &HubActivityFeedAnchor::detailsOpenChanged);
    ObjectListModel<HubActivityItemViewModel>* activity = &log.Activity();
    m_emptied = connect(activity, &ObjectListModelBase::countChanged, this, [this, activity] {
        if (activity->count() == 0) {
            emit activityEmptied();
        }
    });
    m_starting = log.ActivityRefreshStarting.Add([this] { emit refreshStarting(); });
    m_completed = log.ActivityRefreshCompleted.Add([this] { emit refreshCompleted(); });
    emit monitorChanged();
}

void HubActivityFeedAnchor::unbind() {
    // A nonzero token marks a binding. The guarded pointer cannot serve, since it turns null when
    // the monitor is destroyed, and the change must still be announced then.
    const bool wasBound = m_starting != 0;
    disconnect(m_detailsOpen);
    disconnect(m_emptied);
    if (HubServerMonitorViewModel* monitor = m_monitor.data()) {
        monitor->ActivityLog().ActivityRefreshStarting.Remove(m_starting);
        monitor->ActivityLog().ActivityRefreshCompleted.Remove(m_completed);
    }
    m_starting = 0;
    m_completed = 0;
    m_monitor.clear();
    SetPending(std::nullopt);
    if (wasBound) {
        emit monitorChanged();
    }
}

// When nothing is bound, the position is taken over no rows, since row indexes mean nothing
// without a log.
void HubActivityFeedAnchor::capture(double offset, const QVariantList& rows) {
    const std::vector<ScrollAnchorRow> laidOut = m_monitor ? Rows(rows) : std::vector<ScrollAnchorRow>{};
    SetPending(CaptureScrollPosition(offset, laidOut));
}

QVariant HubActivityFeedAnchor::restore(double offset, const QVariantList& rows, double maxOffset) {
    if (!m_pending || !m_monitor) {
        return {};
    }
    // Copied before the reset, which clears m_pending and raises pendingChanged; a handler may
    // capture a new position without disturbing this one.
    const ScrollPosition taken = *m_pending;
    SetPending(std::nullopt);
    return RestoredScrollOffset(taken, offset, Rows(rows), maxOffset);
}

int HubActivityFeedAnchor::pendingIndex() const {
    if (!m_pending || !m_pending->EventKey || !m_monitor) {
        return -1;
    }
    // Searched by key because the refresh may have moved the row: an anchor at index 2 is found at
    // 5 after three newer entries come in above it.
    const ObjectListModel<HubActivityItemViewModel>& activity = m_monitor->ActivityLog().Activity();
    for (int i = 0; i < activity.count(); ++i) {
        if (activity.At(i)->Entry().EventKey == m_pending->EventKey) {
            return i;
        }
    }
    return -1;
}

std::vector<ScrollAnchorRow> HubActivityFeedAnchor::Rows(const QVariantList& rows) const {
    std::vector<ScrollAnchorRow> laidOut;
    if (!m_monitor) {
        return laidOut;
    }
    const ObjectListModel<HubActivityItemViewModel>& activity = m_monitor->ActivityLog().Activity();
    laidOut.reserve(static_cast<std::size_t>(rows.size()));
    for (const QVariant& value : rows) {
        const QVariantMap row = value.toMap();
        const int index = row.value(QStringLiteral("index"), -1).toInt();
        const QVariant top = row.value(QStringLiteral("top"));
        // With 5 entries, index 5 is skipped, as is a row without an index, which reads as -1. A
        // missing or null top means there is no position to anchor to.
        if (index < 0 || index >= activity.count() || !top.isValid() || top.isNull()) {
            continue;
        }
        laidOut.push_back(ScrollAnchorRow{activity.At(index)->Entry().EventKey, top.toDouble(),
                                          row.value(QStringLiteral("height")).toDouble()});
    }
    return laidOut;
}

void HubActivityFeedAnchor::SetPending(std::optional<ScrollPosition> pending) {
    const bool had = m_pending.has_value();
    m_pending = std::move(pending);
    // Replacing one position with another also signals, since pendingKey may differ; clearing when
    // nothing was pending does not.
    if (had != m_pending.has_value() || m_pending) {
        emit pendingChanged();
    }
}

}  // namespace brevantix

#pragma once
// HubActivityFeedAnchor (QML type in the module Brevantix): the activity feed's subscription to the server monitor's
// activity log and its reading position across refreshes. `bind` drops any earlier subscription, then follows the
// log's `isDetailsOpen` notices as `detailsOpenChanged`, its refresh events as `refreshStarting` and
// `refreshCompleted`, and its list becoming empty (a reload) as `activityEmptied`, all raised synchronously on the
// monitor's (UI) thread.
// `capture` keeps a position from the rows laid out before the merge; `restore` consumes it and gives the offset
// that keeps the anchor row in place. A row is {index, top, height}: its index in the log's `Activity`, its top
// relative to the top of the visible area, its height with its gap; rows without a laid-out element are left out.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <optional>

#include "app/desktop/controls/scroll_position.hpp"

namespace brevantix {

class HubServerMonitorViewModel;

class HubActivityFeedAnchor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp")
    Q_PROPERTY(brevantix::HubServerMonitorViewModel* monitor READ monitor NOTIFY monitorChanged)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY pendingChanged)
    // The pending anchor row's key; empty without one.
    Q_PROPERTY(QString pendingKey READ pendingKey NOTIFY pendingChanged)

public:
    explicit HubActivityFeedAnchor(QObject* parent = nullptr);
    ~HubActivityFeedAnchor() override;

    HubServerMonitorViewModel* monitor() const;
    bool hasPending() const { return m_pending.has_value(); }
    QString pendingKey() const;
    const std::optional<ScrollPosition>& Pending() const { return m_pending; }

    // Unbinds, then subscribes to `monitor` (none: stays unbound).
    Q_INVOKABLE void bind(brevantix::HubServerMonitorViewModel* monitor);
    // Removes the subscriptions and drops the bound monitor and the pending position.
    Q_INVOKABLE void unbind();
    // Keeps the position at `offset` over `rows` (in list order) as the pending one.
    Q_INVOKABLE void capture(double offset, const QVariantList& rows);
    // The index in the log's `Activity` of the pending anchor row; -1 without one.
    Q_INVOKABLE int pendingIndex() const;
    // Consumes the pending position: the offset to scroll to, within 0 .. `maxOffset`; undefined when nothing was
    // pending or nothing is bound.
    Q_INVOKABLE QVariant restore(double offset, const QVariantList& rows, double maxOffset);

signals:
    void monitorChanged();
    void pendingChanged();
    void detailsOpenChanged();
    void refreshStarting();
    void refreshCompleted();
    void activityEmptied();

private:
    std::vector<ScrollAnchorRow> Rows(const QVariantList& rows) const;
    void SetPending(std::optional<ScrollPosition> pending);

    QPointer<HubServerMonitorViewModel> m_monitor;
    QMetaObject::Connection m_detailsOpen;
    QMetaObject::Connection m_emptied;
    std::uint64_t m_starting = 0;
    std::uint64_t m_completed = 0;
    std::optional<ScrollPosition> m_pending;
};

}  // namespace brevantix

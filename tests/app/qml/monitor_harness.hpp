#pragma once
// The monitor views' side of the Quick Test runner (the context property "MonitorHarness"): a real server monitor
// bound to a scripted hosting runtime, fed with snapshots the tests describe (transfers and connections by key),
// its confirmations answered by the test, and a real activity log on a temporary database holding one fixture
// entry of every kind the details view shows.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_activity.hpp"

namespace brevantix {

class HubActivityItemViewModel;
class UiContext;
namespace testkit {
class FakeHubRuntime;
}
namespace storetest {
class TempDatabase;
}

class MonitorHarness final : public QObject {
    Q_OBJECT
    Q_PROPERTY(brevantix::HubServerMonitorViewModel* monitor READ monitor NOTIFY monitorChanged)
    Q_PROPERTY(bool confirmAnswer MEMBER m_confirmAnswer)
    Q_PROPERTY(QStringList asked READ asked)
    Q_PROPERTY(QStringList commands READ commands)
    Q_PROPERTY(int diagnosticsOpened READ diagnosticsOpened)

public:
    explicit MonitorHarness(UiContext& ui, QObject* parent = nullptr);
    ~MonitorHarness() override;

    // A fresh monitor over a fresh runtime, log and database, in scope Project of the project "Alpha".
    Q_INVOKABLE brevantix::HubServerMonitorViewModel* reset();
    HubServerMonitorViewModel* monitor() const { return m_monitor.get(); }

    // Publishes the next snapshot of the current host: {active: [...], pending: [...], connections: [...]}. A
    // transfer: {key, state (a HubTransferItemState name), project ("Alpha" or "Beta"), client, summary, path,
    // total, done, speed, remaining, direction ("Download"/"Upload"), pause (0-3), message, connected}. A
    // connection: {client, project, relay, key (its relay activity event key)}.
    Q_INVOKABLE void publish(const QVariantMap& scene);
    Q_INVOKABLE void selectProject(const QString& name);
    Q_INVOKABLE void showAllConnections();
    Q_INVOKABLE void focusTransfers(const QStringList& keys, const QString& label);
    // Server commands received, each "<Kind> <transfer key>" ("<Kind> -" for an unknown transfer).
    QStringList commands() const;
    QStringList asked() const { return m_asked; }
    int diagnosticsOpened() const { return m_diagnosticsOpened; }
    // While held, server commands wait for `releaseCommands`; `retryUnavailable`: the answer says no further
    // retry is possible.
    Q_INVOKABLE void holdCommands();
    Q_INVOKABLE void releaseCommands(bool retryUnavailable);

    // Stores the fixture entries in the project "Alpha" and opens its activity log.
    Q_INVOKABLE void openActivity();
    // The shown row of the fixture entry with this key, once loaded; null before.
    Q_INVOKABLE brevantix::HubActivityItemViewModel* activityItem(const QString& key) const;
    // The fixture's keys, in the order of the details view's table.
    Q_INVOKABLE QStringList activityKeys() const;

    // The activity feed's log: `count` entries in the project "Alpha", newest first "feed-0", "feed-1", ... a
    // minute apart; every tenth a failed post-transfer webhook (kept for retry), every seventh a failed upload, the
    // rest completed downloads. Opens the project's activity tab.
    Q_INVOKABLE void openFeed(int count);
    // Stores `count` entries newer than every earlier one, "new-<n>-0" (newest) ..., without telling the monitor.
    Q_INVOKABLE void addNewerFeedEntries(int count);
    // Deletes the stored entry with this key, without telling the monitor.
    Q_INVOKABLE void removeFeedEntry(const QString& key);
    // The handlers on the monitor's refresh-starting event.
    Q_INVOKABLE int refreshSubscriptions() const;
    // From now on raises `refreshStartingSeen` inside each refresh, after the handlers added earlier.
    Q_INVOKABLE void watchRefresh();

signals:
    void monitorChanged();
    void refreshStartingSeen();

private:
    class Dialogs;
    Guid TransferId(const std::string& key);
    Guid ProjectId(const QString& name) const;
    boost::asio::awaitable<void> OpenActivityAsync(std::vector<HubActivityEntry> entries);

    UiContext& m_ui;
    std::unique_ptr<storetest::TempDatabase> m_template;
    std::unique_ptr<storetest::TempDatabase> m_db;
    std::unique_ptr<testkit::FakeHubRuntime> m_runtime;
    std::unique_ptr<Dialogs> m_dialogs;
    std::unique_ptr<HubServerMonitorViewModel> m_monitor;
    std::map<std::string, Guid> m_transfers;
    // Built from the store for the entries the log does not list (routine ones).
    std::map<std::string, std::unique_ptr<HubActivityItemViewModel>> m_items;
    Guid m_alpha = Guid::NewGuid();
    Guid m_beta = Guid::NewGuid();
    Guid m_epoch = Guid::NewGuid();
    std::int64_t m_sequence = 0;
    bool m_confirmAnswer = true;
    QStringList m_asked;
    int m_diagnosticsOpened = 0;
    // The batches of newer feed entries stored so far.
    int m_feedBatches = 0;
};

}  // namespace brevantix

/*
 * Drives a HubServerMonitorViewModel for the QML tests with a fake runtime, scripted dialogs and a
 * temporary SQLite database. reset() builds that set afresh and has to come before the methods
 * that publish, command or store. Live transfers and connections arrive as scene maps that
 * publish() turns into numbered snapshots, while activity entries are written straight into the
 * database before the view is switched to them. Tests name transfers by short keys, and one
 * key-to-id map lets publish(), focusTransfers() and commands() mean the same transfer. Opening
 * the activity log or the feed ends in a coroutine, so its rows appear some time after the call.
 */
#include "tests/app/qml/monitor_harness.hpp"

#include <QQmlEngine>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_post_webhook_retry_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix {

namespace {

// In clock ticks, the unit of the UTC times below.
constexpr std::int64_t kMinute = 60 * kTicksPerSecond;

// Tries the values from 0 up to WaitingForReconnect, so that one has to remain the last enumerator
// and the values have to stay contiguous. The comparison is exact, and an unknown name throws,
// which makes a typing error in a scene visible at once.
HubTransferItemState StateNamed(const QString& name) {
    for (int value = 0; value <= static_cast<int>(HubTransferItemState::WaitingForReconnect); ++value) {
        const auto state = static_cast<HubTransferItemState>(value);
        if (name.toStdString() == EnumName(state)) {
            return state;
        }
    }
    throw std::invalid_argument("no transfer state " + name.toStdString());
}

// A missing key gives no value, while a key that is present with an empty or null value gives an
// empty string. Callers rely on the difference to leave a field unset.
std::optional<std::string> OptionalText(const QVariantMap& map, const char* key) {
    if (!map.contains(QLatin1String(key))) {
        return std::nullopt;
    }
    return map.value(QLatin1String(key)).toString().toStdString();
}

// Negative minutes lie in the past: -30 is half an hour ago. The second member is the offset, 0
// for UTC.
DateTimeOffset MinutesFromNow(std::int64_t minutes) {
    return DateTimeOffset{Clock::System()->UtcNow().UtcTicks() + minutes * kMinute, 0};
}

// Both ends of a relay fixture use this report and differ only in interface and latency, so those
// two values tell a test which side it is looking at.
ConnectionDiagnostics Report(std::string interfaceType, double latency) {
    ConnectionDiagnostics report;
    report.CollectedAtUtc = MinutesFromNow(-30);
    report.InterfaceType = std::move(interfaceType);
    report.TransportFamily = "ipv4";
    report.LocalPort = 50211;
    report.NatTestStatus = "completed";
    report.NatType = "Port-restricted cone";
    report.NatMapping = "Endpoint-independent";
    report.NatFiltering = "Address and port dependent";
    report.NatServer = "stun.studio.test:3478";
    report.Ipv6TestStatus = "unreachable";
    report.Ipv6AddressAvailable = false;
    report.PingMedianMs = latency;
    report.PingSamples = 5;
    report.RelayUsed = true;
    return report;
}

// One entry of every kind the details view shows, keyed as the tests name them.
std::vector<HubActivityEntry> FixtureEntries(const Guid& project) {
    std::vector<HubActivityEntry> entries;
    // Returns a reference into the vector, which the next add may invalidate by reallocating. Each
    // block below therefore finishes with its entry before another is added.
    const auto add = [&](std::string key, std::string summary, HubActivityCategory category,
                         HubActivitySeverity severity, HubActivityKind kind) -> HubActivityEntry& {
        HubActivityEntry entry = HubActivityEntry::Create(std::move(key), project, std::move(summary));
        entry.ProjectName = "Alpha";
        entry.Category = category;
        entry.Severity = severity;
        entry.Kind = kind;
        // The size is read before the entry is pushed, so the first entry is one minute old, the
        // second two, and so on. Newest first is thus the order in which they are written here.
        entry.OccurredAtUtc = MinutesFromNow(-static_cast<std::int64_t>(entries.size()) - 1);
        entries.push_back(std::move(entry));
        return entries.back();
    };
    {
        HubActivityEntry& e = add("completed", "Download completed", HubActivityCategory::Transfer,
                                  HubActivitySeverity::Success, HubActivityKind::TransferCompleted);
        // The client name and one of the item names below contain markup, which shows whether a
        // view treats them as plain text.
        e.ClientName = "<b>x</b>";
        e.VirtualPath = "/Deliveries/Final";
        e.Direction = HubTransferDirection::Download;
        // The three numbers agree: 1,610,612,736 bytes are 1.5 GiB, and divided by 83 seconds they
        // give about 19,405,000 bytes per second. Change them together.
        e.BytesTransferred = 1'610'612'736;
        e.DurationSeconds = 83;
        e.AverageSpeedBytesPerSecond = 19'405'000;
        e.FileCount = 3;
        e.ItemNames = std::make_shared<const HubActivityTextList>(
            HubActivityTextList{"keynote-master.mov", "<i>stills</i>.zip", "credits.pdf"});
    }
    {
        HubActivityEntry& e = add("blocked", "Upload blocked by the receive policy", HubActivityCategory::Transfer,
                                  HubActivitySeverity::Warning, HubActivityKind::TransferBlocked);
        e.ClientName = "bea@example.com";
        e.Direction = HubTransferDirection::Upload;
        e.ReceivePolicyNoticeStage = ReceivePolicyNoticeStage::Offer;
        HubActivityTextList paths;
        // Forty paths, frame-1001 to frame-1040, give the view a long list; starting from 1000
        // keeps the numbers at four digits.
        for (int i = 1; i <= 40; ++i) {
            paths.push_back("Incoming/batch/frame-" + std::to_string(1000 + i) + ".exr");
        }
        e.SkippedPaths = std::make_shared<const HubActivityTextList>(std::move(paths));
    }
    {
        // This is the only fixture entry of the kind WebhookDeliveryFailed, and OpenActivityAsync
        // picks it by that kind to store a payload for its retry.
        HubActivityEntry& e = add("t001/post-1", "Post-transfer webhook failed", HubActivityCategory::Webhook,
                                  HubActivitySeverity::Error, HubActivityKind::WebhookDeliveryFailed);
        e.ClientName = "ada@example.com";
        e.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        e.Detail = "The endpoint answered 502 Bad Gateway.";
        std::string markdown = "## Delivery report\n\nThe endpoint refused the notification.\n\n";
        // Forty bullet lines make a long document with bold text and code spans in it.
        for (int i = 1; i <= 40; ++i) {
            markdown += "- Attempt " + std::to_string(i) + ": **502** from `hooks.studio.test`\n";
        }
        e.Markdown = markdown;
        // The retry is open for another 24 hours, and the last attempt, 20 minutes ago, failed as
        // well.
        e.WebhookRetryExpiresAtUtc = MinutesFromNow(24 * 60);
        e.WebhookLastRetriedAtUtc = MinutesFromNow(-20);
        e.WebhookLastRetryKind = HubActivityKind::WebhookDeliveryFailed;
    }
    // The report is optional, which gives the three relay entries below their difference: complete
    // results, connection facts without results, and no report. They go through add, so they take
    // their place in the sequence of times.
    const auto relay = [&](std::string key, std::optional<RelayDiagnosticsReport> report) {
        HubActivityEntry& e = add(std::move(key), "Relay connection", HubActivityCategory::Hosting,
                                  HubActivitySeverity::Warning, HubActivityKind::RelayConnection);
        e.ClientName = "cy@example.com";
        e.RelayDiagnostics = std::move(report);
    };
    {
        RelayDiagnosticsReport report;
        report.State = RelayDiagnosticsState::Completed;
        ConnectionDiagnosticsSnapshot snapshot;
        snapshot.Connection = ConnectionLiveFacts{.RelayUsed = true,
                                                  .TransportFamily = "ipv4",
                                                  .LocalIpAddress = "192.0.2.10",
                                                  .RemoteIpAddress = "198.51.100.7"};
        // One minute before the 30-minute-old time at which both reports say they were collected,
        // so the run starts before its results.
        snapshot.RunStartedAtUtc = MinutesFromNow(-31);
        snapshot.State = ConnectionDiagnosticsState::Ready;
        snapshot.Local = Report("ethernet", 41.5);
        snapshot.Remote = Report("wifi", 44.0);
        report.Snapshot = snapshot;
        relay("relay-results", report);
    }
    {
        // The connection ended early: the snapshot has neither a local nor a remote report, and
        // even the remote address is absent.
        RelayDiagnosticsReport report;
        report.State = RelayDiagnosticsState::ConnectionEnded;
        ConnectionDiagnosticsSnapshot snapshot;
        snapshot.Connection = ConnectionLiveFacts{.RelayUsed = true,
                                                  .TransportFamily = "ipv6",
                                                  .LocalIpAddress = "2001:db8::10",
                                                  .RemoteIpAddress = std::nullopt};
        report.Snapshot = snapshot;
        relay("relay-facts", report);
    }
    relay("relay-none", std::nullopt);
    {
        HubActivityEntry& e = add("error", "Upload failed", HubActivityCategory::Transfer, HubActivitySeverity::Error,
                                  HubActivityKind::TransferFailed);
        e.ClientName = "dee@example.com";
        e.VirtualPath = "/Incoming";
        // The line break splits the text in two, so the view has to deal with a detail of more
        // than one line.
        e.Detail = "The destination disk is full.\nFree some space and ask the client to resume.";
    }
    // Only the common fields are set; client, path and detail stay absent, which is the barest
    // entry of the set.
    add("hosting", "Hosting resumed", HubActivityCategory::Hosting, HubActivitySeverity::Information,
        HubActivityKind::HostingStatus);
    return entries;
}

// One entry of the activity feed's log.
HubActivityEntry FeedEntry(const Guid& project, std::string key, int index, std::int64_t minutesAgo) {
    HubActivityEntry entry;
    // The test for 10 comes before the test for 7, so it wins where both match: 0 and 70 are
    // failed webhooks, 7 and 14 failed uploads. Among indexes 0 to 9 that makes one webhook
    // failure, one upload failure and eight downloads.
    if (index % 10 == 0) {
        entry = HubActivityEntry::Create(std::move(key), project, "Post-transfer webhook failed");
        entry.Category = HubActivityCategory::Webhook;
        entry.Severity = HubActivitySeverity::Error;
        entry.Kind = HubActivityKind::WebhookDeliveryFailed;
        entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        entry.Detail = "The endpoint answered 502 Bad Gateway.";
        entry.WebhookRetryExpiresAtUtc = MinutesFromNow(24 * 60);
    } else if (index % 7 == 0) {
        entry = HubActivityEntry::Create(std::move(key), project, "Upload failed");
        entry.Category = HubActivityCategory::Transfer;
        entry.Severity = HubActivitySeverity::Error;
        entry.Kind = HubActivityKind::TransferFailed;
        entry.Direction = HubTransferDirection::Upload;
        entry.Detail = "The destination disk is full.";
    } else {
        entry = HubActivityEntry::Create(std::move(key), project, "Download completed");
        entry.Category = HubActivityCategory::Transfer;
        entry.Severity = HubActivitySeverity::Success;
        entry.Kind = HubActivityKind::TransferCompleted;
        entry.Direction = HubTransferDirection::Download;
        entry.BytesTransferred = 1'048'576 * (index + 1);
        entry.FileCount = 1 + index % 3;
    }
    entry.ProjectName = "Alpha";
    // Even indexes belong to ada and odd ones to bea, so neighbouring rows have different clients.
    entry.ClientName = index % 2 == 0 ? "ada@example.com" : "bea@example.com";
    entry.OccurredAtUtc = MinutesFromNow(-minutesAgo);
    return entry;
}

}  // namespace

// Stands in for the real dialogs of the monitor. No window opens and nothing waits for a user:
// each method completes as soon as it is awaited, and the ones a test cares about leave a trace in
// the harness.
class MonitorHarness::Dialogs final : public IDialogs {
public:
    explicit Dialogs(MonitorHarness& harness) : m_harness(harness) {}

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon) override {
        // Question and title are kept as one string, "title|text". The answer is read at the
        // moment of asking, so a test has to set it before it triggers the command.
        m_harness.m_asked.push_back(QString::fromStdString(title + "|" + text));
        co_return m_harness.m_confirmAnswer;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        // No value means that no choice was made, so code under test takes its path for a
        // dismissed dialog.
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override {
        // Only the opening is counted; the source passed in is dropped without being read.
        ++m_harness.m_diagnosticsOpened;
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }

private:
    // Valid throughout, because the harness owns this object.
    MonitorHarness& m_harness;
};

MonitorHarness::MonitorHarness(UiContext& ui, QObject* parent) : QObject(parent), m_ui(ui) {}

MonitorHarness::~MonitorHarness() {
    // The monitor was given plain pointers to the runtime and the dialogs, so it is destroyed by
    // hand while both still exist. The activity items go before it.
    m_items.clear();
    m_monitor.reset();
}

// Returns a new monitor and destroys the previous one, so pointers from an earlier reset() or
// activityItem() are dead afterwards. The old monitor goes before the runtime, database and
// dialogs it was using are replaced.
HubServerMonitorViewModel* MonitorHarness::reset() {
    m_items.clear();
    m_monitor.reset();
    m_runtime = std::make_unique<testkit::FakeHubRuntime>();
    // Every monitor starts from a copy of one migrated database.
    if (!m_template) {
        // Made by the first reset and kept for the life of the harness, so the migrations run once
        // and later resets only copy files.
        m_template = std::make_unique<storetest::TempDatabase>();
        DatabaseManager::Migrate(m_template->ConnectionString());
    }
    m_db = std::make_unique<storetest::TempDatabase>();
    // SQLite in WAL mode can hold committed pages in the -wal file, with -shm as its index, so
    // copying the main file alone could lose part of the schema. A companion that does not exist
    // is skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path from = m_template->Path() + suffix;
        if (std::filesystem::exists(from)) {
            // Overwriting lets the copy succeed when the new temporary database already has a file
            // at that path.
            std::filesystem::copy_file(from, m_db->Path() + suffix, std::filesystem::copy_options::overwrite_existing);
        }
    }
    m_dialogs = std::make_unique<Dialogs>(*this);
    // With the map emptied, a key used before the reset gets a new id afterwards.
    m_transfers.clear();
    m_asked.clear();
    m_diagnosticsOpened = 0;
    m_confirmAnswer = true;
    // A new epoch goes with the sequence starting over: the first snapshot published to this
    // monitor has number 1, and nothing ties it to the numbers of the previous one.
    m_epoch = Guid::NewGuid();
    m_sequence = 0;
    m_feedBatches = 0;
    HubServerMonitorViewModel::Options options;
    options.Database = m_db->ConnectionString();
    options.Dialogs = m_dialogs.get();
    m_monitor = std::make_unique<HubServerMonitorViewModel>(std::move(options));
    QQmlEngine::setObjectOwnership(m_monitor.get(), QQmlEngine::CppOwnership);
    m_monitor->BindRuntime(m_runtime.get());
    m_monitor->SelectProject(m_alpha);
    // Emitted only after the runtime is bound and the project selected, so a handler finds a
    // monitor that is ready for use.
    emit monitorChanged();
    return m_monitor.get();
}

// Gives a key the same id on every call until the next reset. The id is made on first use, so a
// test may focus a transfer before it publishes it. An empty Guid is inserted first and replaced
// only when the key is new.
Guid MonitorHarness::TransferId(const std::string& key) {
    auto [found, added] = m_transfers.try_emplace(key, Guid{});
    if (added) {
        found->second = Guid::NewGuid();
    }
    return found->second;
}

Guid MonitorHarness::ProjectId(const QString& name) const {
    // Any name other than "Beta", a misspelt one included, means Alpha.
    return name == QLatin1String("Beta") ? m_beta : m_alpha;
}

// Each call describes the complete state: a transfer or connection left out of the scene is absent
// from the new snapshot. Missing fields take the defaults below, except the state, which has to
// name a real one.
void MonitorHarness::publish(const QVariantMap& scene) {
    const auto transfers = [&](const char* list) {
        std::vector<HubServerTransferInfo> rows;
        for (const QVariant& value : scene.value(QLatin1String(list)).toList()) {
            const QVariantMap row = value.toMap();
            HubServerTransferInfo info;
            const QString project = row.value(QStringLiteral("project"), QStringLiteral("Alpha")).toString();
            info.ProjectId = ProjectId(project);
            info.ProjectName = project.toStdString();
            info.TransferId = TransferId(row.value(QStringLiteral("key")).toString().toStdString());
            // New on each publish, while the transfer and session ids stay the same for a key, so
            // the same transfer appears under a different attempt every time.
            info.AttemptId = Guid::NewGuid();
            info.SessionId = "session-" + info.TransferId.ToString();
            info.ClientName =
                row.value(QStringLiteral("client"), QStringLiteral("ada@example.com")).toString().toStdString();
            info.State = StateNamed(row.value(QStringLiteral("state")).toString());
            // Everything but "Upload" counts as a download, a missing direction too.
            info.Direction = row.value(QStringLiteral("direction")).toString() == QLatin1String("Upload")
                                 ? HubTransferDirection::Upload
                                 : HubTransferDirection::Download;
            // Given as the number of the enum value and cast unchecked; a row without it gets 0.
            info.PauseInitiator = static_cast<PauseInitiator>(row.value(QStringLiteral("pause")).toInt());
            // The default applies only if the key is missing; an empty summary in the scene stays
            // empty.
            info.Summary = OptionalText(row, "summary").value_or("Project files");
            info.VirtualPath = OptionalText(row, "path");
            info.TotalBytes = row.value(QStringLiteral("total")).toLongLong();
            info.BytesTransferred = row.value(QStringLiteral("done")).toLongLong();
            info.SpeedBytesPerSecond = row.value(QStringLiteral("speed")).toDouble();
            // Without the key the remaining time is unknown, which is different from 0 seconds.
            if (row.contains(QStringLiteral("remaining"))) {
                info.RemainingSeconds = row.value(QStringLiteral("remaining")).toDouble();
            }
            info.DisplayMessage = OptionalText(row, "message");
            info.ClientConnected = row.value(QStringLiteral("connected"), true).toBool();
            // A fixed time, so publishing the same scene twice does not look like a newer update.
            info.UpdatedAtUtc = DateTimeOffset{TicksFromUnixMilliseconds(1'700'000'000'000), 0};
            rows.push_back(std::move(info));
        }
        return std::make_shared<const std::vector<HubServerTransferInfo>>(std::move(rows));
    };
    std::vector<HubConnectionInfo> connections;
    for (const QVariant& value : scene.value(QStringLiteral("connections")).toList()) {
        const QVariantMap row = value.toMap();
        HubConnectionInfo connection;
        const QString project = row.value(QStringLiteral("project"), QStringLiteral("Alpha")).toString();
        connection.ProjectId = ProjectId(project);
        connection.ProjectName = project.toStdString();
        connection.ClientName = row.value(QStringLiteral("client")).toString().toStdString();
        // The client name was assigned just above, so the dereference holds even for a row without
        // a client, which gives "s-". Two connections of the same client share a session id.
        connection.SessionId = "s-" + *connection.ClientName;
        connection.RelayUsed = row.value(QStringLiteral("relay")).toBool();
        if (connection.RelayUsed) {
            // Links a relayed connection to its activity entry, for example "relay-results"; a
            // direct connection has no such key, even if the scene gives one.
            connection.RelayActivityEventKey = OptionalText(row, "key");
        }
        connections.push_back(std::move(connection));
    }
    HubServerMonitoringSnapshot monitoring;
    monitoring.Epoch = m_epoch;
    // Incremented before use, so every snapshot of an epoch has a higher number than the one
    // before it.
    monitoring.Sequence = ++m_sequence;
    monitoring.Active = transfers("active");
    monitoring.Pending = transfers("pending");
    monitoring.Connections = std::make_shared<const std::vector<HubConnectionInfo>>(std::move(connections));
    HubRuntimeSnapshot snapshot;
    snapshot.ServerMonitoring = std::move(monitoring);
    // The runtime's own copy is set first, because the next call moves the snapshot away; code
    // that asks the runtime and code that listens to it see the same state.
    m_runtime->Snapshot = snapshot;
    // From a worker thread, as the hosting code raises it; the monitor posts it to this thread.
    m_runtime->PublishFromWorker(std::move(snapshot));
}

void MonitorHarness::selectProject(const QString& name) {
    m_monitor->SelectProject(ProjectId(name));
}

void MonitorHarness::showAllConnections() {
    m_monitor->ShowAllConnections();
}

void MonitorHarness::focusTransfers(const QStringList& keys, const QString& label) {
    // The set drops repeated keys, and a key not published so far gets its id here.
    std::set<Guid> ids;
    for (const QString& key : keys) {
        ids.insert(TransferId(key.toStdString()));
    }
    m_monitor->FocusTransfers(std::move(ids), label.toStdString());
}

// Lists the commands the fake runtime recorded, in order, each as the kind's name, a space and the
// transfer's key. The map runs from key to id, so the key is searched by value; a command for an
// id outside the map shows "-".
QStringList MonitorHarness::commands() const {
    QStringList made;
    for (const HubServerCommand& command : m_runtime->Commands) {
        const auto found = std::find_if(m_transfers.begin(), m_transfers.end(),
                                        [&](const auto& known) { return known.second == command.TransferId; });
        made.push_back(QString::fromStdString(std::string(EnumName(command.Kind)) + " " +
                                              (found == m_transfers.end() ? "-" : found->first)));
    }
    return made;
}

void MonitorHarness::holdCommands() {
    // The pending source stays in the runtime until releaseCommands() completes it, which gives a
    // test time to look at a command in progress.
    m_runtime->HoldCommands = std::make_shared<TaskCompletionSource<void>>();
}

// Sets a failed result for the commands, with or without a further retry, and then lets a held
// command continue. The result has to be in place first, since the waiting side may resume as soon
// as the hold completes.
void MonitorHarness::releaseCommands(bool retryUnavailable) {
    HubServerCommandResult result = HubServerCommandResult::Failed("The endpoint answered 502 Bad Gateway.");
    result.RetryAvailable = !retryUnavailable;
    m_runtime->CommandResult = result;
    // The source is taken out of the runtime before it is completed, so a command sent by the
    // resumed code is not held again. Without a hold only the result changes.
    if (const auto hold = std::exchange(m_runtime->HoldCommands, nullptr)) {
        hold->TrySetResult();
    }
}

void MonitorHarness::openActivity() {
    const std::vector<HubActivityEntry> entries = FixtureEntries(m_alpha);
    {
        // The block commits all entries together and closes the connection before the coroutine
        // opens stores of its own on the same database.
        SqliteConnection connection(m_db->ConnectionString());
        ImmediateTransaction transaction(connection);
        for (const HubActivityEntry& entry : entries) {
            HubActivityStore::Insert(connection, entry, {});
        }
        transaction.Commit();
    }
    Spawn(m_ui.GetExecutor(), OpenActivityAsync(entries), "monitor harness activity");
}

boost::asio::awaitable<void> MonitorHarness::OpenActivityAsync(std::vector<HubActivityEntry> entries) {
    // The harness can be destroyed while the coroutine is suspended, so this pointer is checked
    // after the awaits before any member is touched. The database string is copied for the same
    // reason.
    const QPointer<MonitorHarness> self(this);
    const std::string database = m_db->ConnectionString();
    // The failed post-transfer webhook keeps its payload for a retry.
    HubPostWebhookRetryStore retries(database);
    for (const HubActivityEntry& entry : entries) {
        if (entry.Kind == HubActivityKind::WebhookDeliveryFailed) {
            co_await retries.SaveAsync(entry, "https://hooks.studio.test/delivery", "{}");
        }
    }
    if (!self) {
        co_return;
    }
    // Selected only after the retry payload is saved, so the log loads its entries when everything
    // about them is in the database.
    m_monitor->SelectProject(m_alpha);
    m_monitor->SetSelectedTabIndex(4);
    // The routine entries the log leaves out, read back from the same store.
    HubActivityStore store(database);
    HubActivityQuery query;
    query.ProjectId = m_alpha;
    const std::vector<HubActivityEntry> stored = co_await store.QueryAsync(query, Clock::System()->UtcNow());
    if (!self) {
        co_return;
    }
    for (const HubActivityEntry& entry : stored) {
        // Important entries are found among the log's own rows, so items are made only for the
        // others. Together the two sources cover the fixture for activityItem().
        if (!HubActivityPolicy::IsImportant(entry)) {
            auto item = std::make_unique<HubActivityItemViewModel>(entry, HubActivityItemViewModel::Callbacks{});
            QQmlEngine::setObjectOwnership(item.get(), QQmlEngine::CppOwnership);
            // Opening the activity again replaces the item of the same key and destroys the old
            // one, and with it any pointer a test still has.
            m_items[entry.EventKey.value_or("")] = std::move(item);
        }
    }
}

// Looks first among the items made by OpenActivityAsync, then among the rows of the monitor's log.
// Null can simply mean that loading has not finished, so a test should ask again until the row is
// there.
HubActivityItemViewModel* MonitorHarness::activityItem(const QString& key) const {
    const std::string wanted = key.toStdString();
    if (const auto found = m_items.find(wanted); found != m_items.end()) {
        return found->second.get();
    }
    if (!m_monitor) {
        return nullptr;
    }
    const auto& rows = m_monitor->ActivityLog().Activity();
    for (int i = 0; i < rows.count(); ++i) {
        // The key of an entry is optional; an entry without one never equals the wanted text, not
        // even an empty one.
        if (rows.At(i)->Entry().EventKey == wanted) {
            return rows.At(i);
        }
    }
    return nullptr;
}

// Repeats the keys of FixtureEntries in the same order; a fixture entry added there has to be
// added here as well.
QStringList MonitorHarness::activityKeys() const {
    return {QStringLiteral("completed"),     QStringLiteral("blocked"),     QStringLiteral("t001/post-1"),
            QStringLiteral("relay-results"), QStringLiteral("relay-facts"), QStringLiteral("relay-none"),
            QStringLiteral("error"),         QStringLiteral("hosting")};
}

void MonitorHarness::openFeed(int count) {
    std::vector<HubActivityEntry> entries;
    for (int i = 0; i < count; ++i) {
        // Entry i is i + 1 minutes old, so feed-0 is the newest. With a count of 3 the reversal
        // below stores feed-2, feed-1 and feed-0.
        entries.push_back(FeedEntry(m_alpha, "feed-" + std::to_string(i), i, i + 1));
    }
    // Stored oldest first, so the newest has the highest sequence.
    std::reverse(entries.begin(), entries.end());
    {
        SqliteConnection connection(m_db->ConnectionString());
        ImmediateTransaction transaction(connection);
        for (const HubActivityEntry& entry : entries) {
            HubActivityStore::Insert(connection, entry, {});
        }
        transaction.Commit();
    }
    Spawn(
        m_ui.GetExecutor(),
        [](QPointer<MonitorHarness> self, std::string database, std::vector<HubActivityEntry> entries,
           Guid project) -> boost::asio::awaitable<void> {
            HubPostWebhookRetryStore retries(database);
            for (const HubActivityEntry& entry : entries) {
                if (entry.Kind == HubActivityKind::WebhookDeliveryFailed) {
                    co_await retries.SaveAsync(entry, "https://hooks.studio.test/delivery", "{}");
                }
            }
            // One check after the loop is enough, since nothing before it touches the harness. The
            // project and tab come last, so entries and retry payloads are stored before the log
            // shows them.
            if (self) {
                self->m_monitor->SelectProject(project);
                self->m_monitor->SetSelectedTabIndex(4);
            }
        }(this, m_db->ConnectionString(), std::move(entries), m_alpha),
        "monitor harness feed");
}

void MonitorHarness::addNewerFeedEntries(int count) {
    // The batch number keeps the keys of separate calls apart: a second call with a count of 2
    // stores new-2-1 and then new-2-0.
    const int batch = ++m_feedBatches;
    const std::int64_t now = Clock::System()->UtcNow().UtcTicks();
    SqliteConnection connection(m_db->ConnectionString());
    ImmediateTransaction transaction(connection);
    // Oldest first, so the newest has the highest sequence.
    for (int i = count - 1; i >= 0; --i) {
        // The index is i + 1, so the newest entry is a download and not the webhook failure that
        // index 0 would give.
        HubActivityEntry entry = FeedEntry(m_alpha, "new-" + std::to_string(batch) + "-" + std::to_string(i), i + 1, 0);
        // Replaces the time set by FeedEntry. The clock is read once, and entry i lies i seconds
        // before that moment, which gives the batch distinct times in the order of insertion.
        entry.OccurredAtUtc = DateTimeOffset{now - i * kTicksPerSecond, 0};
        HubActivityStore::Insert(connection, entry, {});
    }
    transaction.Commit();
}

// Deletes the row behind the monitor's back: nothing notifies the log, so a row already on screen
// stays until the log reads the store again. A key that does not exist removes nothing.
void MonitorHarness::removeFeedEntry(const QString& key) {
    SqliteConnection connection(m_db->ConnectionString());
    const SqlParameters parameters{{"@EventKey", key.toStdString()}};
    ExecuteStatement(connection, "DELETE FROM HubActivity WHERE EventKey = @EventKey;", &parameters);
}

// The number of handlers on the log's refresh event, including those added by watchRefresh(); 0
// before the first reset. A test can compare it before and after closing a view to see whether the
// view let go of its handler.
int MonitorHarness::refreshSubscriptions() const {
    return m_monitor ? static_cast<int>(m_monitor->ActivityLog().ActivityRefreshStarting.Count()) : 0;
}

void MonitorHarness::watchRefresh() {
    if (m_monitor) {
        // Each call adds one more handler, so two calls emit the signal twice per refresh. The
        // handler belongs to the current monitor's log; after a reset it has to be added again.
        m_monitor->ActivityLog().ActivityRefreshStarting.Add([this] { emit refreshStartingSeen(); });
    }
}

}  // namespace brevantix

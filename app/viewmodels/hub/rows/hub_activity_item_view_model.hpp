#pragma once
// HubActivityItemViewModel: one entry of the owner's activity log. It turns the stored entry into the texts, flags
// and icon of the feed card and the details pane, keeps the entry's webhook retry facts and relay diagnostics
// current, retries a failed post-transfer webhook kept for manual retry, and opens the live diagnostics of a relay
// connection that is still up. The entry is replaced, never edited, when its facts change.
//
// Entry texts (summaries, details, names, paths, webhook Markdown) are service and member data: views show them
// as plain text, and the Markdown only in the sanitised viewer.
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/machines/hub_activity_machines.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "app/viewmodels/view_model_base.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_server_commands.hpp"

namespace brevantix {

class CommandBase;
class ConnectionDiagnosticsViewModel;

// One affected path of an entry as a QML value: the path and why the receive policy touched it.
class ReceivePolicyPathRowValue {
    Q_GADGET
    QML_VALUE_TYPE(receivePolicyPathRow)
    Q_PROPERTY(QString path READ path CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)

public:
    ReceivePolicyPathRowValue() = default;
    explicit ReceivePolicyPathRowValue(ReceivePolicyPathRow row) : m_row(std::move(row)) {}

    const ReceivePolicyPathRow& Row() const { return m_row; }
    QString path() const { return QString::fromStdString(m_row.Path); }
    QString explanation() const { return QString::fromStdString(m_row.Explanation); }

    bool operator==(const ReceivePolicyPathRowValue&) const = default;

private:
    ReceivePolicyPathRow m_row;
};

// Thread-safety: UI thread only.
class HubActivityItemViewModel : public ViewModelBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its monitor")
    // The entry's own texts; they change only with the entry.
    Q_PROPERTY(QString summary READ Summary NOTIFY entryChanged)
    Q_PROPERTY(QString detail READ Detail NOTIFY entryChanged)
    Q_PROPERTY(QString markdown READ Markdown NOTIFY entryChanged)
    Q_PROPERTY(QString virtualPath READ VirtualPath NOTIFY entryChanged)
    Q_PROPERTY(QString itemSummary READ ItemSummary NOTIFY entryChanged)
    Q_PROPERTY(QStringList itemNames READ ItemNames NOTIFY entryChanged)
    Q_PROPERTY(QString projectText READ ProjectText NOTIFY entryChanged)
    Q_PROPERTY(QString clientText READ ClientText NOTIFY entryChanged)
    Q_PROPERTY(bool hasClient READ HasClient NOTIFY entryChanged)
    Q_PROPERTY(bool hasVirtualPath READ HasVirtualPath NOTIFY entryChanged)
    Q_PROPERTY(bool hasItemSummary READ HasItemSummary NOTIFY entryChanged)
    Q_PROPERTY(bool hasMarkdown READ HasMarkdown NOTIFY entryChanged)
    Q_PROPERTY(QString timeText READ TimeText NOTIFY entryChanged)
    Q_PROPERTY(QString dateText READ DateText NOTIFY entryChanged)
    Q_PROPERTY(QString timestampText READ TimestampText NOTIFY entryChanged)
    Q_PROPERTY(QString contextText READ ContextText NOTIFY entryChanged)
    Q_PROPERTY(bool isCompleted READ IsCompleted NOTIFY entryChanged)
    Q_PROPERTY(bool isRelay READ IsRelay NOTIFY entryChanged)
    Q_PROPERTY(bool isWebhook READ IsWebhook NOTIFY entryChanged)
    Q_PROPERTY(bool isWarning READ IsWarning NOTIFY entryChanged)
    Q_PROPERTY(bool isError READ IsError NOTIFY entryChanged)
    Q_PROPERTY(bool isRoutine READ IsRoutine NOTIFY entryChanged)
    Q_PROPERTY(bool hasDirection READ HasDirection NOTIFY entryChanged)
    Q_PROPERTY(QString directionText READ DirectionText NOTIFY entryChanged)
    Q_PROPERTY(QString typeLabel READ TypeLabel NOTIFY entryChanged)
    Q_PROPERTY(QString iconPath READ IconPath NOTIFY entryChanged)
    Q_PROPERTY(QString detailActionText READ DetailActionText NOTIFY entryChanged)
    Q_PROPERTY(QString detailHeading READ DetailHeading NOTIFY entryChanged)
    Q_PROPERTY(QString webhookPhaseText READ WebhookPhaseText NOTIFY entryChanged)
    Q_PROPERTY(QString webhookOutcomeText READ WebhookOutcomeText NOTIFY entryChanged)
    Q_PROPERTY(QString responseHeading READ ResponseHeading NOTIFY entryChanged)
    Q_PROPERTY(QString diagnosticHeading READ DiagnosticHeading NOTIFY entryChanged)
    Q_PROPERTY(bool hasDiagnostic READ HasDiagnostic NOTIFY entryChanged)
    Q_PROPERTY(QString impactText READ ImpactText NOTIFY entryChanged)
    Q_PROPERTY(bool hasImpact READ HasImpact NOTIFY entryChanged)
    Q_PROPERTY(QString previewText READ PreviewText NOTIFY entryChanged)
    Q_PROPERTY(bool hasPreview READ HasPreview NOTIFY entryChanged)
    Q_PROPERTY(bool hasBytes READ HasBytes NOTIFY entryChanged)
    Q_PROPERTY(QString bytesText READ BytesText NOTIFY entryChanged)
    Q_PROPERTY(bool hasDuration READ HasDuration NOTIFY entryChanged)
    Q_PROPERTY(QString durationText READ DurationText NOTIFY entryChanged)
    Q_PROPERTY(bool hasAverageSpeed READ HasAverageSpeed NOTIFY entryChanged)
    Q_PROPERTY(QString averageSpeedText READ AverageSpeedText NOTIFY entryChanged)
    Q_PROPERTY(bool hasMetrics READ HasMetrics NOTIFY entryChanged)
    Q_PROPERTY(QString metricsText READ MetricsText NOTIFY entryChanged)
    Q_PROPERTY(bool hasFileCount READ HasFileCount NOTIFY entryChanged)
    Q_PROPERTY(QString fileCountText READ FileCountText NOTIFY entryChanged)
    Q_PROPERTY(bool hasReceiptItemSummary READ HasReceiptItemSummary NOTIFY entryChanged)
    Q_PROPERTY(bool showReceiptItems READ ShowReceiptItems NOTIFY entryChanged)
    Q_PROPERTY(bool hasPolicyPaths READ HasPolicyPaths NOTIFY entryChanged)
    // Each row a ReceivePolicyPathRowValue.
    Q_PROPERTY(QVariantList policyPaths READ policyPathRows NOTIFY entryChanged)
    Q_PROPERTY(bool hasDetails READ HasDetails NOTIFY hasDetailsChanged)
    // Relay diagnostics.
    Q_PROPERTY(QString relayDiagnosticsStatus READ RelayDiagnosticsStatus NOTIFY relayDiagnosticsChanged)
    Q_PROPERTY(QString relayDiagnosticsTestedAt READ RelayDiagnosticsTestedAt NOTIFY relayDiagnosticsChanged)
    Q_PROPERTY(QObject* savedDiagnostics READ savedDiagnosticsObject CONSTANT)
    Q_PROPERTY(bool canInspectConnection READ CanInspectConnection NOTIFY canInspectConnectionChanged)
    // Webhook retry.
    Q_PROPERTY(bool showRetryWebhook READ ShowRetryWebhook NOTIFY retryChanged)
    Q_PROPERTY(bool canRetryWebhook READ CanRetryWebhook NOTIFY retryChanged)
    Q_PROPERTY(bool hasSuccessfulWebhookRetry READ HasSuccessfulWebhookRetry NOTIFY retryChanged)
    Q_PROPERTY(bool hasWebhookRetries READ HasWebhookRetries NOTIFY retryChanged)
    Q_PROPERTY(bool hasRetryAttemptNotice READ HasRetryAttemptNotice NOTIFY retryChanged)
    Q_PROPERTY(QString retryAttemptText READ RetryAttemptText NOTIFY retryChanged)
    Q_PROPERTY(QString successfulWebhookRetryText READ SuccessfulWebhookRetryText NOTIFY retryChanged)
    Q_PROPERTY(QString retryWebhookText READ RetryWebhookText NOTIFY retryChanged)
    Q_PROPERTY(brevantix::CommandBase* retryWebhookCommand READ RetryWebhookCommand CONSTANT)
    Q_PROPERTY(brevantix::CommandBase* inspectConnectionCommand READ InspectConnectionCommand CONSTANT)

public:
    // What the owning monitor supplies; every member may be empty.
    struct Callbacks {
        // Retries the row's webhook; a row without it never offers a retry.
        std::function<boost::asio::awaitable<HubServerCommandResult>(HubActivityItemViewModel& row)> Retry;
        // Whether a retry may start now; none: always.
        std::function<bool()> RetryGate;
        // Opens the live diagnostics of the entry's connection.
        std::function<boost::asio::awaitable<void>(HubActivityEntry entry)> Inspect;
        // Whether the entry's connection is still live.
        std::function<bool(const HubActivityEntry& entry)> InspectGate;
    };

    static constexpr const char* RetryNoLongerAvailableText = "The saved webhook is no longer available for retry.";
    static constexpr const char* RetryFailedText = "The webhook could not be retried.";

    // `ui`: the executor of the row's commands; none: the current UI context's.
    HubActivityItemViewModel(const HubActivityEntry& entry, Callbacks callbacks,
                             std::shared_ptr<Clock> clock = Clock::System(), std::optional<UiExecutor> ui = {},
                             QObject* parent = nullptr);
    ~HubActivityItemViewModel() override;

    // Normalises the entry and moves the metrics of an older transfer entry, written as a line of its detail, into
    // the entry's metric fields.
    static HubActivityEntry PrepareEntry(const HubActivityEntry& entry);
    // "59.9 s" below a minute, then "2 min 5 s", from an hour "1 h 2 min".
    static QString FormatDuration(double seconds);
    // The first line, trimmed, cut to 147 characters and "…" when longer than 150; empty for a blank text.
    static QString FirstLine(const QString& text);

    const HubActivityEntry& Entry() const { return m_entry; }
    HubActivityKind Kind() const { return m_kind; }
    HubActivityWebhookPhase Phase() const { return m_phase; }
    bool IsImportant() const { return m_important; }
    RetryState CurrentRetryState() const { return m_retry.State(); }
    // The state a retry may start from now.
    RetryState AvailableRetryState() const;

    QString Summary() const;
    QString Detail() const;
    QString Markdown() const;
    QString VirtualPath() const;
    QString ItemSummary() const;
    QStringList ItemNames() const;
    QString ProjectText() const;
    QString ClientText() const;
    bool HasClient() const;
    bool HasVirtualPath() const;
    bool HasItemSummary() const;
    bool HasMarkdown() const;
    QString TimeText() const;
    QString DateText() const;
    QString TimestampText() const;
    QString ContextText() const;
    bool IsCompleted() const { return m_kind == HubActivityKind::TransferCompleted; }
    bool IsRelay() const { return m_kind == HubActivityKind::RelayConnection; }
    bool IsWebhook() const { return m_entry.Category == HubActivityCategory::Webhook; }
    bool IsWarning() const { return m_entry.Severity == HubActivitySeverity::Warning; }
    bool IsError() const { return m_entry.Severity == HubActivitySeverity::Error; }
    bool IsRoutine() const { return !m_important; }
    bool HasDirection() const { return m_entry.Direction.has_value(); }
    QString DirectionText() const;
    QString TypeLabel() const;
    QString IconPath() const;
    QString DetailActionText() const;
    QString DetailHeading() const;
    QString WebhookPhaseText() const;
    QString WebhookOutcomeText() const;
    QString ResponseHeading() const;
    QString DiagnosticHeading() const;
    bool HasDiagnostic() const;
    QString ImpactText() const;
    bool HasImpact() const { return !ImpactText().isEmpty(); }
    QString PreviewText() const;
    bool HasPreview() const { return !PreviewText().isEmpty(); }
    bool HasBytes() const;
    QString BytesText() const;
    bool HasDuration() const;
    QString DurationText() const;
    bool HasAverageSpeed() const;
    QString AverageSpeedText() const;
    bool HasMetrics() const { return HasBytes() || HasDuration() || HasAverageSpeed(); }
    QString MetricsText() const;
    bool HasFileCount() const;
    QString FileCountText() const;
    bool HasReceiptItemSummary() const;
    bool ShowReceiptItems() const;
    bool HasPolicyPaths() const;
    const std::vector<ReceivePolicyPathRow>& PolicyPaths() const;
    QVariantList policyPathRows() const;
    bool HasDetails() const;

    QString RelayDiagnosticsStatus() const;
    QString RelayDiagnosticsTestedAt() const;
    ConnectionDiagnosticsViewModel* SavedDiagnostics();
    QObject* savedDiagnosticsObject();
    bool CanInspectConnection() const;

    bool ShowRetryWebhook() const;
    bool CanStartRetry() const;
    bool CanRetryWebhook() const;
    bool HasSuccessfulWebhookRetry() const { return m_entry.WebhookLastSuccessfulRetryAtUtc.has_value(); }
    bool HasWebhookRetries() const;
    bool HasRetryAttemptNotice() const;
    QString RetryAttemptText() const;
    QString SuccessfulWebhookRetryText() const;
    QString RetryWebhookText() const;

    CommandBase* RetryWebhookCommand();
    CommandBase* InspectConnectionCommand();

    // Takes the newer entry's retry facts, keeping a newer successful or last retry time the row already knows.
    void UpdateRetryStatus(const HubActivityEntry& newer);
    // Takes the facts a retry reported.
    void ApplyRetryResult(const HubServerCommandResult& result);
    // Takes the newer entry's relay diagnostics when they differ.
    void UpdateRelayDiagnostics(const HubActivityEntry& newer);
    // Moves the retry to Expired once its saved webhook has expired at `now`.
    void RefreshRetryAvailability(const DateTimeOffset& now);
    // Re-announces whether the retry command can run (the gate changed).
    void RefreshRetryCommandState();
    // Re-announces whether the connection can be inspected (the live connections changed).
    void RefreshConnectionAvailability();
    // One retry: the callback's result, or a failed result when none could start or the retry threw.
    boost::asio::awaitable<HubServerCommandResult> RetryWebhookAsync();

signals:
    void entryChanged();
    void hasDetailsChanged();
    void relayDiagnosticsChanged();
    void canInspectConnectionChanged();
    void retryChanged();

private:
    struct Facts {
        std::optional<DateTimeOffset> ExpiresAtUtc;
        std::optional<DateTimeOffset> LastSuccessfulRetryAtUtc;
        std::optional<DateTimeOffset> LastRetriedAtUtc;
        std::optional<HubActivityKind> LastRetryKind;
        bool operator==(const Facts&) const = default;
    };
    void MergeRetryFacts(Facts newer);
    bool IsExpired(const DateTimeOffset& now) const;
    void FireRetry(RetryTrigger trigger);
    boost::asio::awaitable<void> RetryWebhook();

    HubActivityEntry m_entry;
    HubActivityKind m_kind;
    HubActivityWebhookPhase m_phase;
    bool m_important;
    Callbacks m_callbacks;
    std::shared_ptr<Clock> m_clock;
    UiExecutor m_ui;
    HubActivityRetryMachine m_retry;
    mutable std::optional<std::vector<ReceivePolicyPathRow>> m_policyPaths;
    QPointer<ConnectionDiagnosticsViewModel> m_savedDiagnostics;
    QPointer<CommandBase> m_retryCommand;
    QPointer<CommandBase> m_inspectCommand;
};

}  // namespace brevantix

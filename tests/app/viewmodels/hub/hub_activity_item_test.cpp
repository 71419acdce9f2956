// One activity log row: the prepared entry, its texts and flags, relay diagnostics and the webhook retry.
#include <gtest/gtest.h>

#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_activity_item_test {
namespace {

using Row = HubActivityItemViewModel;
using Kind = HubActivityKind;
using Category = HubActivityCategory;
using Severity = HubActivitySeverity;

// One minute in the unit of DateTimeOffset::Ticks, so At can add multiples of it directly.
constexpr std::int64_t kMinute = 60 * kTicksPerSecond;

// The process time zone for one test.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string, because the setenv below may invalidate the pointer that
            // getenv returned.
            m_saved = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; changing the variable alone need not affect later
        // local time conversions.
        tzset();
    }
    ~ScopedZone() {
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            // A variable that was absent is removed again, since an empty TZ is not the same as
            // none.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set before the test, which tells the destructor to unset it.
    std::optional<std::string> m_saved;
};

// Wraps the texts in a shared pointer to const, the form the entry's list fields take, so holders
// share one list that cannot be changed through it.
std::shared_ptr<const HubActivityTextList> List(std::vector<std::string> texts) {
    HubActivityTextList list(texts.begin(), texts.end());
    return std::make_shared<const HubActivityTextList>(std::move(list));
}

class HubActivityItemTest : public testkit::UiTest {
protected:
    // Most expected texts are written with a decimal point, so the tests start in the C locale
    // whatever the machine uses. Tests that need German switch to it themselves.
    HubActivityItemTest() { ViewModelBase::SetUiLocale(QLocale::c()); }
    ~HubActivityItemTest() override { ViewModelBase::SetUiLocale(m_savedLocale); }

    // Reads the manual clock that Make also hands to the rows, so a test and its row agree on the
    // time to the tick.
    DateTimeOffset Now() const { return m_clock->UtcNow(); }
    // Negative minutes give a time in the past, as At(-30) does for an old retry.
    DateTimeOffset At(std::int64_t minutes) const { return DateTimeOffset{Now().Ticks + minutes * kMinute, 0}; }

    // Sets just the fields that choose labels, icons and texts. A test adds the details, metrics
    // or webhook data that its case needs.
    static HubActivityEntry Entry(Category category, Severity severity, Kind kind, std::string summary = "Summary") {
        HubActivityEntry entry = HubActivityEntry::Create("event-" + summary, Guid::NewGuid(), std::move(summary));
        entry.Category = category;
        entry.Severity = severity;
        entry.Kind = kind;
        return entry;
    }
    // A failed post-transfer webhook kept for retry until `expiresIn` minutes from now.
    HubActivityEntry FailedWebhook(std::int64_t expiresIn = 60) const {
        // Category, phase, event key and expiry together describe a webhook that can be retried.
        // The retry tests start from this entry and change some of them to close the retry.
        HubActivityEntry entry = Entry(Category::Webhook, Severity::Error, Kind::WebhookDeliveryFailed);
        entry.EventKey = "transfer/post-webhook";
        entry.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
        entry.WebhookRetryExpiresAtUtc = At(expiresIn);
        return entry;
    }

    // Without callbacks the row has nothing to call for a retry or an inspection, which is enough
    // for the tests that only read texts.
    std::unique_ptr<Row> Make(const HubActivityEntry& entry, Row::Callbacks callbacks = {}) {
        return std::make_unique<Row>(entry, std::move(callbacks), m_clock, Executor());
    }
    // Callbacks whose retry answers with `*result`, or throws when it is none.
    Row::Callbacks Retrying(std::shared_ptr<std::optional<HubServerCommandResult>> result) {
        Row::Callbacks callbacks;
        // The pointer is captured by value but its target is shared, so a test can change the next
        // answer after the row is built. The coroutine reads its captures from the stored closure,
        // which therefore has to outlive a running retry.
        callbacks.Retry = [result, this](Row&) -> boost::asio::awaitable<HubServerCommandResult> {
            // Counted before the outcome is decided, so an attempt that throws counts too.
            ++m_retries;
            if (!*result) {
                throw std::runtime_error("host gone");
            }
            co_return **result;
        };
        return callbacks;
    }

    // Lets a plain test body wait for a coroutine: it spawns the work on the fixture's executor,
    // pumps until the task ends, and then returns the result or throws what the work threw.
    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        const Task<T> task = SpawnTask(Executor(), std::move(work), "activity row test");
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns T.
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
        return *task.TryGetResult();
    }

    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    int m_retries = 0;
    // Members are initialised before the constructor body runs, so this still holds the locale
    // from before the switch to C.
    QLocale m_savedLocale = ViewModelBase::UiLocale();
};

// A metrics line is recognised by its whole shape, and its numbers go into the entry's own fields.
// For a completed transfer the line is then removed, while for another transfer kind it stays in
// the detail with readable units.
TEST_F(HubActivityItemTest, PrepareEntryMovesLegacyMetricsOutOfTheDetail) {
    struct Case {
        const char* Name;
        Kind EntryKind;
        std::string Detail;
        // None means that nothing was left after the metrics line was taken out; the detail is
        // then absent, not an empty string.
        std::optional<std::string> ExpectedDetail;
        std::optional<std::int64_t> Bytes;
        std::optional<double> Seconds;
        std::optional<double> Speed;
    };
    // Commas, dots and no-break spaces may group thousands, so "1.536 bytes" is 1536, while "2,5
    // seconds" is 2.5. In the CRLF case the line goes with its padding and its own CR, but the LF
    // on either side stays, hence "Done\r\n\nmore". A line is taken whole or not at all:
    // 99999999999999999999 does not fit in an int64, so its valid "3 seconds" is not used either
    // and the text stays as it was.
    const std::vector<Case> cases{
        {"completed", Kind::TransferCompleted, "2048 bytes · 3 seconds · 1024 bytes/s average", std::nullopt, 2048, 3.0,
         1024.0},
        {"other kind", Kind::TransferFailed, "2,048 bytes · 3 seconds · 1,024 bytes/s average",
         "2 KB · 3 s · 1 KB/s average", 2048, 3.0, 1024.0},
        {"no speed", Kind::TransferFailed, "Stopped early.\n1.536 bytes · 59.96 seconds",
         "Stopped early.\n1.5 KB · 60 s", 1536, 59.96, std::nullopt},
        {"no-break thousands", Kind::TransferCompleted,
         "1\u00a0048\u00a0576 bytes · 2 seconds · 524\u202f288 bytes/s average", std::nullopt, 1'048'576, 2.0,
         524'288.0},
        {"comma decimal, CRLF", Kind::TransferCompleted, "Done\r\n  12 bytes · 2,5 seconds  \r\nmore", "Done\r\n\nmore",
         12, 2.5, std::nullopt},
        {"not a metrics line", Kind::TransferFailed, "2048 bytes in 3 seconds", "2048 bytes in 3 seconds", std::nullopt,
         std::nullopt, std::nullopt},
        {"bytes overflow", Kind::TransferCompleted, "99999999999999999999 bytes · 3 seconds",
         "99999999999999999999 bytes · 3 seconds", std::nullopt, std::nullopt, std::nullopt},
        {"two decimal points", Kind::TransferCompleted, "10 bytes · 1.2.3 seconds", "10 bytes · 1.2.3 seconds",
         std::nullopt, std::nullopt, std::nullopt},
        {"separators only", Kind::TransferCompleted, ", bytes · 3 seconds", ", bytes · 3 seconds", std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HubActivityEntry entry = Entry(Category::Transfer, Severity::Information, c.EntryKind);
        entry.Detail = c.Detail;
        const HubActivityEntry prepared = Row::PrepareEntry(entry);
        EXPECT_EQ(prepared.Detail, c.ExpectedDetail);
        EXPECT_EQ(prepared.BytesTransferred, c.Bytes);
        // Compared exactly, so parsing "59.96" must give the same double as the literal in the
        // table.
        EXPECT_EQ(prepared.DurationSeconds, c.Seconds);
        EXPECT_EQ(prepared.AverageSpeedBytesPerSecond, c.Speed);
    }

    // The entry's own metrics win; other categories keep their detail.
    HubActivityEntry own = Entry(Category::Transfer, Severity::Information, Kind::TransferCompleted);
    // The line offers 2048 bytes and 3 seconds, but the entry already has a byte count. Each field
    // is settled separately: the 7 stays and the missing duration is filled from the text.
    own.Detail = "2048 bytes · 3 seconds";
    own.BytesTransferred = 7;
    const HubActivityEntry kept = Row::PrepareEntry(own);
    EXPECT_EQ(kept.BytesTransferred, 7);
    EXPECT_EQ(kept.DurationSeconds, 3.0);
    // The same text under the Webhook category is left alone, even though it has the shape of a
    // metrics line.
    HubActivityEntry webhook = Entry(Category::Webhook, Severity::Error, Kind::WebhookDeliveryFailed);
    webhook.Detail = "2048 bytes · 3 seconds";
    EXPECT_EQ(Row::PrepareEntry(webhook).Detail, "2048 bytes · 3 seconds");
    EXPECT_FALSE(Row::PrepareEntry(webhook).BytesTransferred);
}

TEST_F(HubActivityItemTest, DurationsAndFirstLines) {
    // Under a minute there is one decimal, dropped when zero. The unit is chosen before rounding,
    // so 59.96 becomes "60 s" and not "1 min 0 s". From a minute on, the rest is cut: 125.7 is 2 *
    // 60 + 5.7, giving "2 min 5 s". From an hour on, the seconds go too: 3725 is 3600 + 2 * 60 +
    // 5, giving "1 h 2 min". Hours do not turn into days, so 90'000 / 3600 stays 25 h.
    const std::vector<std::pair<double, const char*>> durations{
        {0, "0 s"},           {2.25, "2.3 s"},       {59.94, "59.9 s"},   {59.96, "60 s"},       {60, "1 min 0 s"},
        {125.7, "2 min 5 s"}, {3599, "59 min 59 s"}, {3725, "1 h 2 min"}, {90'000, "25 h 0 min"}};
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(Row::FormatDuration(seconds).toStdString(), text) << seconds;
    }
    ViewModelBase::SetUiLocale(QLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(Row::FormatDuration(2.5).toStdString(), "2,5 s");

    // The leading spaces are trimmed before the length counts. The 200 characters are cut to 147
    // plus one ellipsis, 148 in all, which is shorter than the 150 characters that pass uncut
    // below.
    const QString longLine = QString(200, u'x');
    const QString first = Row::FirstLine(QStringLiteral("  ") + longLine + QStringLiteral("\nsecond"));
    EXPECT_EQ(first.size(), 148);
    EXPECT_EQ(first, QString(147, u'x') + QStringLiteral("…"));
    EXPECT_EQ(Row::FirstLine(QStringLiteral("  short \r\nnext")), QStringLiteral("short"));
    EXPECT_EQ(Row::FirstLine(QString(150, u'y')), QString(150, u'y'));
    EXPECT_TRUE(Row::FirstLine(QStringLiteral(" \n ")).isEmpty());
}

// Each case sets category, severity and kind against each other to show which one decides a text,
// so a change in the order of the checks shows up here.
TEST_F(HubActivityItemTest, LabelsIconsAndDetailTextsFollowTheirPrecedence) {
    struct Case {
        Category EntryCategory;
        Severity EntrySeverity;
        Kind EntryKind;
        const char* Label;
        // Only the start of the path is compared. The error and information icons share a long
        // beginning and differ in the last stroke, "L12,13" against "L12,8", so those cases need
        // the longer text.
        const char* IconStart;
        const char* Action;
        const char* Heading;
    };
    // The Webhook category wins over the relay kind, and the relay and completed kinds win over
    // the severity. A blocked transfer has its own label but shares the error icon. With neither a
    // special kind nor a raised severity, the label falls back to "Activity". The webhook case
    // sets no phase and gets the approval heading.
    const std::vector<Case> cases{
        {Category::Webhook, Severity::Error, Kind::RelayConnection, "Webhook", "M7,7", "Webhook details",
         "Upload approval"},
        {Category::Hosting, Severity::Warning, Kind::RelayConnection, "Relay connection", "M4,6", "Connection details",
         "Relay connection"},
        {Category::Transfer, Severity::Error, Kind::TransferCompleted, "Transfer completed", "M4,12",
         "Transfer details", "Transfer summary"},
        {Category::Transfer, Severity::Error, Kind::TransferBlocked, "Transfer blocked",
         "M12,3 A9,9 0 1 0 12,21 A9,9 0 1 0 12,3 M12,7 L12,13", "View reason", "Rejection details"},
        {Category::Hosting, Severity::Warning, Kind::PortFallback, "Warning", "M12,3 L22,21", "Connection details",
         "Connection details"},
        {Category::Transfer, Severity::Error, Kind::TransferFailed, "Error",
         "M12,3 A9,9 0 1 0 12,21 A9,9 0 1 0 12,3 M12,7 L12,13", "View error", "Error details"},
        {Category::Storage, Severity::Information, Kind::StorageWarning, "Activity",
         "M12,3 A9,9 0 1 0 12,21 A9,9 0 1 0 12,3 M12,7 L12,8", "View error", "Error details"},
    };
    for (const Case& c : cases) {
        const auto row = Make(Entry(c.EntryCategory, c.EntrySeverity, c.EntryKind));
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(row->TypeLabel().toStdString(), c.Label);
        EXPECT_TRUE(row->IconPath().startsWith(QString::fromUtf8(c.IconStart))) << row->IconPath().toStdString();
        EXPECT_EQ(row->DetailActionText().toStdString(), c.Action);
        EXPECT_EQ(row->DetailHeading().toStdString(), c.Heading);
    }

    // A post-transfer webhook with a response.
    HubActivityEntry post = FailedWebhook();
    // The severity stays Error from FailedWebhook, so the "Delivered" outcome below has to come
    // from the kind.
    post.Kind = Kind::WebhookDelivered;
    // The response text is what turns the action from "Webhook details" into "Read response".
    post.Markdown = "**Thanks**";
    const auto row = Make(post);
    EXPECT_EQ(row->DetailActionText().toStdString(), "Read response");
    EXPECT_EQ(row->DetailHeading().toStdString(), "After-transfer webhook");
    EXPECT_EQ(row->WebhookPhaseText().toStdString(), "After transfer");
    EXPECT_EQ(row->WebhookOutcomeText().toStdString(), "Delivered");
    EXPECT_EQ(row->ImpactText().toStdString(),
              "The files have already arrived. This result does not undo the transfer.");
    EXPECT_EQ(row->DiagnosticHeading().toStdString(), "Delivery error");
}

TEST_F(HubActivityItemTest, ImpactPreviewAndMetricTexts) {
    // A completed transfer with Warning severity stands for files that arrived while the webhook
    // after them failed, which is what the impact text says.
    HubActivityEntry completed = Entry(Category::Transfer, Severity::Warning, Kind::TransferCompleted, "Upload done");
    // Make prepares the entry, so this line ends up in the metric fields and the preview is built
    // from them.
    completed.Detail = "2048 bytes · 3 seconds · 1024 bytes/s average";
    completed.FileCount = 1234;
    // The blank name is dropped from the item list, while the file count comes from FileCount and
    // not from the number of names.
    completed.ItemNames = List({"a.txt", " ", "b.txt"});
    const auto done = Make(completed);
    EXPECT_EQ(done->PreviewText().toStdString(), "2 KB · 3 s · 1 KB/s");
    EXPECT_EQ(done->MetricsText(), done->PreviewText());
    EXPECT_EQ(done->ImpactText().toStdString(),
              "Files were transferred successfully. The follow-up webhook needs attention.");
    EXPECT_EQ(done->FileCountText().toStdString(), "1,234 files");
    EXPECT_EQ(done->ItemNames(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    EXPECT_TRUE(done->ShowReceiptItems());
    EXPECT_FALSE(done->HasDiagnostic()) << "the metrics line was the whole detail";
    EXPECT_TRUE(done->HasDetails());
    // The same row is asked again after the switch, so the count text must be made on each call
    // and not kept from construction.
    ViewModelBase::SetUiLocale(QLocale(QStringLiteral("de_DE")));
    EXPECT_EQ(done->FileCountText().toStdString(), "1.234 files");
    ViewModelBase::SetUiLocale(QLocale::c());

    // The copy still has its item names. The skipped paths change the impact text and hide the
    // receipt items in favour of the policy paths.
    HubActivityEntry skipped = completed;
    // The backslash is shown as a slash, so the path reads "dir/old.txt" below.
    skipped.SkippedPaths = List({"dir\\old.txt"});
    const auto partial = Make(skipped);
    EXPECT_EQ(partial->ImpactText().toStdString(), "Accepted items were transferred. Skipped items were not written.");
    EXPECT_TRUE(partial->HasPolicyPaths());
    // Stops the test here if the count is wrong, because the next line reads element 0.
    ASSERT_EQ(partial->PolicyPaths().size(), 1U);
    EXPECT_EQ(partial->PolicyPaths()[0].Path, "dir/old.txt");
    EXPECT_FALSE(partial->ShowReceiptItems());

    HubActivityEntry blocked = Entry(Category::Transfer, Severity::Error, Kind::TransferBlocked);
    // The Offer stage is what lets the text say that nothing was received or saved.
    blocked.ReceivePolicyNoticeStage = ReceivePolicyNoticeStage::Offer;
    EXPECT_EQ(Make(blocked)->ImpactText().toStdString(),
              "The entire transfer was rejected before receiving started. No files were saved by this attempt.");

    HubActivityEntry failed = Entry(Category::Webhook, Severity::Error, Kind::WebhookDeliveryFailed, "Webhook failed");
    // With no detail, the preview is a fixed sentence for this phase; once a detail is set below,
    // its first line is shown instead.
    failed.WebhookPhase = HubActivityWebhookPhase::PreTransfer;
    const auto approval = Make(failed);
    EXPECT_EQ(approval->PreviewText().toStdString(), "The upload could not be approved. The client can try again.");
    failed.Detail = "HTTP 502 from the endpoint\nstack";
    EXPECT_EQ(Make(failed)->PreviewText().toStdString(), "HTTP 502 from the endpoint");

    HubActivityEntry error = Entry(Category::Transfer, Severity::Error, Kind::TransferFailed, "Stopped");
    // Differs from the summary in its outer spaces alone, so the comparison must trim before it
    // decides that the detail adds nothing.
    error.Detail = " Stopped ";
    const auto stopped = Make(error);
    EXPECT_FALSE(stopped->HasDiagnostic()) << "a detail that repeats the summary is no diagnostic";
    EXPECT_EQ(stopped->PreviewText().toStdString(), "Stopped");
    EXPECT_FALSE(stopped->HasDetails());

    HubActivityEntry relay = Entry(Category::Hosting, Severity::Warning, Kind::RelayConnection);
    // A relay row offers no markdown even when the entry has some; the check below is for a null
    // string, not just an empty one.
    relay.Markdown = "ignored";
    relay.ProjectName = "Project";
    // A blank part is left out together with its separator, so the context reads "Project · /docs"
    // without a gap.
    relay.ClientName = " ";
    relay.VirtualPath = "/docs";
    const auto viaRelay = Make(relay);
    EXPECT_EQ(viaRelay->PreviewText().toStdString(), "A direct connection was unavailable; transfers may be slower.");
    EXPECT_TRUE(viaRelay->Markdown().isNull());
    EXPECT_EQ(viaRelay->ContextText().toStdString(), "Project · /docs");
}

TEST_F(HubActivityItemTest, TimesAreLocalWithTheirOffset) {
    // POSIX zone strings count west as positive, so "XYZ-2" lies two hours east of UTC and has no
    // daylight saving rule: 21:05:09Z is shown as 23:05:09 +02:00. The guard is declared first and
    // so outlives the row.
    const ScopedZone zone("XYZ-2");
    HubActivityEntry entry = Entry(Category::Transfer, Severity::Error, Kind::TransferFailed);
    // 2025-01-07T21:05:09Z.
    entry.OccurredAtUtc = DateTimeOffset{kUnixEpochTicks + 1'736'283'909LL * kTicksPerSecond, 0};
    // No retry kind is set with the time, so the attempt text says "Attempt completed" and claims
    // neither delivery nor failure.
    entry.WebhookLastRetriedAtUtc = entry.OccurredAtUtc;
    const auto row = Make(entry);
    EXPECT_EQ(row->TimeText().toStdString(), "23:05");
    EXPECT_EQ(row->DateText().toStdString(), "Tue, Jan 7");
    EXPECT_EQ(row->TimestampText().toStdString(), "2025-01-07 · 23:05:09 +02:00");
    EXPECT_EQ(row->RetryAttemptText().toStdString(),
              "Webhook retried · Attempt completed · 2025-01-07 23:05:09 +02:00");
}

TEST_F(HubActivityItemTest, RelayDiagnosticsStatusAndUpdates) {
    ConnectionDiagnosticsSnapshot withReport;
    // A local report is what makes a snapshot count as having results; the empty snapshot used
    // further down does not.
    withReport.Local = ConnectionDiagnostics{};
    ConnectionDiagnosticsSnapshot failedWithMessage;
    failedWithMessage.Message = "STUN timed out";
    using State = RelayDiagnosticsState;
    struct Case {
        std::optional<RelayDiagnosticsReport> Report;
        const char* Status;
    };
    // While waiting for idle, a snapshot means that a run had begun and was interrupted, and none
    // means that it is still pending. A failed run shows its own message when there is one and a
    // fixed sentence otherwise.
    const std::vector<Case> cases{
        {std::nullopt, "No diagnostics were saved for this connection."},
        {RelayDiagnosticsReport{State::WaitingForIdle, withReport},
         "Diagnostics interrupted; waiting for the connection to be idle before retrying."},
        {RelayDiagnosticsReport{State::WaitingForIdle, std::nullopt},
         "Diagnostics pending; waiting for both devices to be idle."},
        {RelayDiagnosticsReport{State::Running, std::nullopt},
         "Running automatic connection diagnostics. Transfers take priority."},
        {RelayDiagnosticsReport{State::Completed, std::nullopt},
         "Diagnostics complete. Results describe the network when tested."},
        {RelayDiagnosticsReport{State::Cancelled, std::nullopt},
         "Diagnostics were cancelled. Any partial results are saved below."},
        {RelayDiagnosticsReport{State::ConnectionEnded, std::nullopt},
         "Connection ended before diagnostics completed. Any partial results are saved below."},
        {RelayDiagnosticsReport{State::Failed, failedWithMessage}, "STUN timed out"},
        {RelayDiagnosticsReport{State::Failed, ConnectionDiagnosticsSnapshot{}},
         "Diagnostics could not complete. Any partial results are saved below."},
    };
    for (const Case& c : cases) {
        HubActivityEntry entry = Entry(Category::Hosting, Severity::Warning, Kind::RelayConnection);
        entry.RelayDiagnostics = c.Report;
        EXPECT_EQ(Make(entry)->RelayDiagnosticsStatus().toStdString(), c.Status);
    }

    // A later report reaches the saved diagnostics view; the same report changes nothing.
    HubActivityEntry entry = Entry(Category::Hosting, Severity::Warning, Kind::RelayConnection);
    // A snapshot without reports is enough for the row to have a diagnostics view, which then says
    // that it has no results.
    entry.RelayDiagnostics = RelayDiagnosticsReport{State::Running, ConnectionDiagnosticsSnapshot{}};
    const auto row = Make(entry);
    ConnectionDiagnosticsViewModel* saved = row->SavedDiagnostics();
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->IsReadOnly());
    EXPECT_FALSE(saved->hasResults());
    int changes = 0;
    QObject::connect(row.get(), &Row::relayDiagnosticsChanged, [&] { ++changes; });
    // Passing the entry the row was built from must not emit the signal, so a refresh with
    // unchanged data causes no update in the UI.
    row->UpdateRelayDiagnostics(entry);
    EXPECT_EQ(changes, 0);
    HubActivityEntry later = entry;
    later.RelayDiagnostics = RelayDiagnosticsReport{State::Completed, withReport};
    // Set on the copy inside this report, so withReport stays without a time. The "Tested at" text
    // needs it.
    later.RelayDiagnostics->Snapshot->RunStartedAtUtc = Now();
    row->UpdateRelayDiagnostics(later);
    EXPECT_EQ(changes, 1);
    // Asked through the pointer fetched before the update: the row fills the existing view and
    // does not replace it, so whatever is bound to the view stays valid.
    EXPECT_TRUE(saved->hasResults());
    EXPECT_TRUE(row->RelayDiagnosticsTestedAt().startsWith(QStringLiteral("Tested at ")));

    // The connection can be inspected while the gate finds it live.
    bool live = false;
    int inspected = 0;
    Row::Callbacks callbacks;
    // Captures live by reference, so the later assignment changes what the gate answers.
    callbacks.InspectGate = [&](const HubActivityEntry&) { return live; };
    // Takes the entry by value, so the coroutine has its own copy and does not depend on the
    // caller's object after a suspension.
    callbacks.Inspect = [&](HubActivityEntry) -> boost::asio::awaitable<void> {
        ++inspected;
        co_return;
    };
    const auto inspectable = Make(entry, callbacks);
    EXPECT_FALSE(inspectable->CanInspectConnection());
    live = true;
    // Nothing signals the change of a plain bool, so the row has to be told to ask the gate again.
    inspectable->RefreshConnectionAvailability();
    ASSERT_TRUE(inspectable->InspectConnectionCommand()->canExecute());
    inspectable->InspectConnectionCommand()->execute();
    // execute() returns no result to wait on, so the test pumps until the callback has run.
    EXPECT_TRUE(testkit::PumpUntil([&] { return inspected == 1; }));
}

// A retry needs the right phase, a callback and an expiry that still lies ahead. The cases take
// these away in turn, and m_retries at the end shows that the host was not called.
TEST_F(HubActivityItemTest, OnlyKeptPostTransferWebhooksOfferARetry) {
    auto result = std::make_shared<std::optional<HubServerCommandResult>>(HubServerCommandResult::Success());
    HubActivityEntry pre = FailedWebhook();
    pre.EventKey = "transfer/pre-webhook";
    pre.WebhookPhase = HubActivityWebhookPhase::PreTransfer;
    // Even an earlier successful retry does not make a pre-transfer webhook available again.
    pre.WebhookLastSuccessfulRetryAtUtc = At(-5);
    const auto before = Make(pre, Retrying(result));
    EXPECT_EQ(before->CurrentRetryState(), RetryState::Unavailable);
    EXPECT_FALSE(before->ShowRetryWebhook());
    EXPECT_FALSE(Make(FailedWebhook())->ShowRetryWebhook()) << "no retry callback";

    HubActivityEntry unkept = FailedWebhook();
    // No expiry means that the webhook was not kept, which gives Unavailable and not Expired.
    unkept.WebhookRetryExpiresAtUtc.reset();
    EXPECT_EQ(Make(unkept, Retrying(result))->CurrentRetryState(), RetryState::Unavailable);

    // Expired already, and expiring at a minute tick.
    EXPECT_EQ(Make(FailedWebhook(0), Retrying(result))->CurrentRetryState(), RetryState::Expired);
    // The expiry itself is already too late: FailedWebhook(0) expires exactly now and counts as
    // expired. This one is available now and ends when the clock has moved one minute.
    const auto row = Make(FailedWebhook(1), Retrying(result));
    EXPECT_TRUE(row->ShowRetryWebhook());
    EXPECT_TRUE(row->CanRetryWebhook());
    EXPECT_TRUE(row->HasDetails());
    row->RefreshRetryAvailability(Now());
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Available);
    m_clock->Advance(std::chrono::minutes(1));
    // Checked before the refresh, so CanRetryWebhook has to compare with the clock and not rely on
    // the last refreshed state.
    EXPECT_FALSE(row->CanRetryWebhook());
    row->RefreshRetryAvailability(Now());
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Expired);
    EXPECT_FALSE(row->ShowRetryWebhook());
    // Calling the method directly, past the command, still checks the expiry and answers with an
    // error without reaching the callback.
    const HubServerCommandResult refused = Run(row->RetryWebhookAsync());
    EXPECT_EQ(refused.Error, Row::RetryNoLongerAvailableText);
    EXPECT_EQ(m_retries, 0);
}

TEST_F(HubActivityItemTest, ARetryRecordsItsOutcome) {
    auto result = std::make_shared<std::optional<HubServerCommandResult>>(HubServerCommandResult::Success());
    const auto row = Make(FailedWebhook(), Retrying(result));
    EXPECT_EQ(row->RetryWebhookText().toStdString(), "Retry webhook");
    std::vector<RetryState> seen;
    // Retrying lasts only while the call runs and is over when Run returns, so the states are
    // collected at each signal.
    QObject::connect(row.get(), &Row::retryChanged, [&] { seen.push_back(row->CurrentRetryState()); });

    const HubServerCommandResult delivered = Run(row->RetryWebhookAsync());
    EXPECT_TRUE(delivered.Succeeded);
    EXPECT_NE(std::find(seen.begin(), seen.end(), RetryState::Retrying), seen.end());
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Succeeded);
    EXPECT_EQ(row->RetryWebhookText().toStdString(), "Retry webhook again");
    // The plain success carries no time, so the row stamps it from its clock. The manual clock has
    // not moved, which makes the exact comparison possible.
    EXPECT_EQ(row->Entry().WebhookLastSuccessfulRetryAtUtc, Now());
    EXPECT_EQ(row->Entry().WebhookLastRetryKind, Kind::WebhookDelivered);
    EXPECT_TRUE(row->SuccessfulWebhookRetryText().startsWith(QStringLiteral("Webhook retried successfully · ")));
    // The latest attempt is the success itself, so there is nothing to add beside it.
    EXPECT_FALSE(row->HasRetryAttemptNotice());
    EXPECT_TRUE(row->CanRetryWebhook()) << "available again until it expires";

    // A refresh bringing an older success keeps the newer one, and takes a later expiry.
    HubActivityEntry stale = FailedWebhook(120);
    stale.WebhookLastSuccessfulRetryAtUtc = At(-30);
    stale.WebhookLastRetriedAtUtc = At(-30);
    // The kind belongs to the attempt time. Taking this older failure while keeping the newer time
    // would mark the delivered retry as failed.
    stale.WebhookLastRetryKind = Kind::WebhookDeliveryFailed;
    row->UpdateRetryStatus(stale);
    EXPECT_EQ(row->Entry().WebhookLastSuccessfulRetryAtUtc, Now());
    EXPECT_EQ(row->Entry().WebhookLastRetriedAtUtc, Now());
    EXPECT_EQ(row->Entry().WebhookLastRetryKind, Kind::WebhookDelivered);
    // The expiry is merged on its own: the stale entry's 120 minutes replace the original 60
    // although its retry times are ignored.
    EXPECT_EQ(row->Entry().WebhookRetryExpiresAtUtc, At(120));

    // A later failed attempt is noticed beside the earlier success.
    m_clock->Advance(std::chrono::minutes(2));
    // The clock is two minutes past the success here, so the time the host reports makes this the
    // later attempt.
    HubServerCommandResult failed = HubServerCommandResult::Failed("HTTP 500");
    failed.WebhookLastRetriedAtUtc = Now();
    failed.WebhookLastRetryKind = Kind::WebhookDeliveryFailed;
    *result = failed;
    EXPECT_EQ(Run(row->RetryWebhookAsync()).Error, "HTTP 500");
    // A failed repeat does not take back the earlier delivery; the failure appears in the attempt
    // notice.
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Succeeded);
    EXPECT_TRUE(row->HasRetryAttemptNotice());
    EXPECT_TRUE(row->RetryAttemptText().startsWith(QStringLiteral("Webhook retried · Delivery failed · ")));

    // The host says it is gone for good.
    HubServerCommandResult gone = HubServerCommandResult::Failed("The saved webhook or its project is unavailable.");
    // This ends the retry although the expiry still lies far ahead and an earlier attempt
    // succeeded: the host's answer outranks both.
    gone.RetryAvailable = false;
    *result = gone;
    Run(row->RetryWebhookAsync());
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Unavailable);
    EXPECT_FALSE(row->ShowRetryWebhook());
}

TEST_F(HubActivityItemTest, AThrowingRetryEndsFailedAndTheGateHoldsTheCommand) {
    // The optional is left empty, which makes the callback throw.
    auto result = std::make_shared<std::optional<HubServerCommandResult>>();
    bool open = false;
    Row::Callbacks callbacks = Retrying(result);
    callbacks.RetryGate = [&] { return open; };
    const auto row = Make(FailedWebhook(), callbacks);
    EXPECT_FALSE(row->RetryWebhookCommand()->canExecute());
    open = true;
    // The command does not see the flag change, so it is told to ask the gate again.
    row->RefreshRetryCommandState();
    EXPECT_TRUE(row->RetryWebhookCommand()->canExecute());

    // Started just before the retry, so the count below covers the lines of that one attempt.
    testkit::LogCapture log;
    // The row catches the exception and turns it into a failed result, so Run has nothing to
    // rethrow and the caller gets a text to show.
    const HubServerCommandResult thrown = Run(row->RetryWebhookAsync());
    EXPECT_EQ(thrown.Error, Row::RetryFailedText);
    EXPECT_EQ(log.LinesStartingWith("[HubWebhook] Manual retry could not complete.").size(), 1U);
    // The row must not stay in Retrying after an exception, or the user could not try again.
    EXPECT_EQ(row->CurrentRetryState(), RetryState::Available);
    EXPECT_EQ(m_retries, 1);

    *result = HubServerCommandResult::Success();
    row->RetryWebhookCommand()->execute();
    // The command gives back no task, so the end is seen from the row's state.
    EXPECT_TRUE(testkit::PumpUntil([&] { return row->CurrentRetryState() == RetryState::Succeeded; }));
}

// The byte texts show one decimal, as the monitor's transfer rows do, and the speed is not rounded first.
TEST_F(HubActivityItemTest, ByteTextsShowOneDecimal) {
    struct Case {
        std::int64_t Bytes;
        double Speed;
        const char* BytesText;
        const char* SpeedText;
    };
    // 1600 / 1024 = 1.5625 gives "1.6 KB", where whole units would give 2. Below 1024 there is no
    // decimal, so 1023.4 shows as 1023. 1024 * 1024 + 100 * 1024 bytes are about 1.098 MB, shown
    // as "1.1 MB".
    const std::vector<Case> cases = {
        {1600, 1600.4, "1.6 KB", "1.6 KB/s"},
        {1023, 1023.4, "1023 B", "1023 B/s"},
        {1024 * 1024 + 100 * 1024, 1536.0, "1.1 MB", "1.5 KB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.BytesText);
        HubActivityEntry entry = Entry(Category::Transfer, Severity::Information, Kind::TransferCompleted, "Upload done");
        // The metrics are set directly and there is no detail, so this checks the texts without
        // the parsing of old lines.
        entry.BytesTransferred = c.Bytes;
        entry.AverageSpeedBytesPerSecond = c.Speed;
        const auto row = Make(entry);
        EXPECT_EQ(row->BytesText().toStdString(), c.BytesText);
        EXPECT_EQ(row->AverageSpeedText().toStdString(), c.SpeedText);
    }
    // The legacy metrics line of another kind is rewritten with the same texts.
    HubActivityEntry failed = Entry(Category::Transfer, Severity::Error, Kind::TransferFailed, "Upload failed");
    // A failed transfer keeps its metrics line, so the rewritten numbers can be read in the
    // detail; for a completed one the line would be gone.
    failed.Detail = "1600 bytes · 3 seconds · 1600 bytes/s average";
    EXPECT_EQ(Row::PrepareEntry(failed).Detail, "1.6 KB · 3 s · 1.6 KB/s average");
}

}  // namespace
}  // namespace brevantix::hub_activity_item_test

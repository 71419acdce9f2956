/*
 * Turns one hub activity entry into the texts, icon, flags and commands that the interface shows
 * for it. The constructor normalises the entry and works out its kind, phase and importance once,
 * while the text getters read m_entry on each call. Later news comes in through UpdateRetryStatus,
 * ApplyRetryResult and UpdateRelayDiagnostics, which replace m_entry first and emit change signals
 * afterwards. Webhook retries are tracked by the m_retry state machine, and the time limit is
 * checked against m_clock whenever a retry is about to start or has just ended.
 */
#include "app/viewmodels/hub/rows/hub_activity_item_view_model.hpp"

#include <spdlog/spdlog.h>

#include <QDateTime>
#include <QLocale>
#include <QVariantMap>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "app/viewmodels/room/connection_diagnostics_view_model.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/text_pattern.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

constexpr std::string_view kRetryRaced = "[HubWebhook] Retry state changed during navigation.";

// A metrics line of older transfer entries: "2,048 bytes · 3 seconds · 1,024 bytes/s average", with any of the
// thousands separators of the cultures that wrote them.
const TextPattern& LegacyMetricsPattern() {
    // Multiline lets ^ and $ match at each line, so the metrics line is found among other lines of
    // the detail, and \r? accepts Windows line ends. The speed group is optional. Being static,
    // the pattern is built once, on the first call.
    static const TextPattern pattern(
        R"(^[ \t]*(?<bytes>[0-9., \x{00A0}\x{202F}]+) bytes · (?<seconds>[0-9.,]+) seconds)"
        R"((?: · (?<speed>[0-9., \x{00A0}\x{202F}]+) bytes/s average)?[ \t]*\r?$)",
        PatternOptions::Multiline | PatternOptions::CultureInvariant);
    return pattern;
}

// The ASCII digits of `text` as a 64-bit count; none without digits or beyond the range.
std::optional<std::int64_t> ParseDigits(std::string_view text) {
    // Dropping everything but digits makes the separator's culture irrelevant: "2,048", "2.048"
    // and "2 048" all give 2048. A run of twenty nines exceeds 64 bits, from_chars reports it as
    // out of range, and the result is none.
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Digits with at most one decimal point or comma; none when not finite.
std::optional<double> ParseSeconds(std::string_view text) {
    std::string number(text);
    // from_chars knows only the point as decimal sign, whatever the locale. "3,5" becomes "3.5"
    // and gives 3.5, while "1,234.5" becomes "1.234.5", where parsing stops at the second point,
    // so the end check rejects it.
    std::replace(number.begin(), number.end(), ',', '.');
    double value = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    if (number.empty() || error != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

QString EntryText(const std::optional<std::string>& text) {
    return text ? ToQString(*text) : QString();
}

// Counts null elements too, whereas Texts leaves them out: a list of "a", null and "b" counts 3
// but yields two texts.
std::size_t Count(const std::shared_ptr<const HubActivityTextList>& list) {
    return list ? list->size() : 0;
}

std::vector<std::string> Texts(const std::shared_ptr<const HubActivityTextList>& list) {
    std::vector<std::string> texts;
    if (list) {
        for (const auto& text : *list) {
            if (text) {
                texts.push_back(*text);
            }
        }
    }
    return texts;
}

bool Before(const DateTimeOffset& a, const DateTimeOffset& b) {
    // Comparing UTC ticks keeps the offset out of it: 12:00 +02:00 is before 11:00 +00:00, because
    // it is 10:00 in UTC.
    return a.UtcTicks() < b.UtcTicks();
}

QDateTime LocalTime(const DateTimeOffset& time) {
    // Going through UTC lets Qt apply the offset that was in force on that date, summer time
    // included. Anything finer than a millisecond is lost.
    return QDateTime::fromMSecsSinceEpoch(UnixMillisecondsFromTicks(time.UtcTicks()), Qt::UTC).toLocalTime();
}

// "+02:00": the local time's offset from UTC (Qt's own "zzz" would be milliseconds).
QString OffsetText(const QDateTime& local) {
    const int offset = local.offsetFromUtc();
    // The sign is taken from the offset itself and the digits from its absolute value, so offsets
    // under an hour keep their sign. An offset of -12600 seconds gives 210 minutes and "-03:30";
    // -1800 gives "-00:30".
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// "yyyy-MM-dd HH:mm:ss +hh:mm" in local time, with `separator` between date and time.
QString StampText(const DateTimeOffset& time, const QString& separator) {
    const QDateTime local = LocalTime(time);
    const QLocale locale = ViewModelBase::UiLocale();
    return locale.toString(local, QStringLiteral("yyyy-MM-dd")) + separator +
           locale.toString(local, QStringLiteral("HH:mm:ss")) + u' ' + OffsetText(local);
}

QString RetryStamp(const DateTimeOffset& time) {
    return StampText(time, QStringLiteral(" "));
}

// The monitor's byte texts: one decimal.
QString ActivityBytes(double value) {
    return HubServerTransferItemViewModel::FormatBytes(value);
}

// Blank parts are skipped along with their separator: "Alpha", "" and "/docs" give "Alpha ·
// /docs", and only blank parts give an empty text.
QString JoinNonBlank(std::initializer_list<QString> parts) {
    QStringList kept;
    for (const QString& part : parts) {
        if (!part.trimmed().isEmpty()) {
            kept.push_back(part);
        }
    }
    return kept.join(QStringLiteral(" · "));
}

}  // namespace

// Members are initialised in the order the class declares them, so m_entry must be declared ahead
// of m_kind, m_phase and m_important, which are computed from it. Those three are not recomputed
// later, which holds as long as updates touch only retry facts and relay diagnostics. Without an
// explicit executor the current UiContext supplies one, so the object must then be created where
// such a context exists.
HubActivityItemViewModel::HubActivityItemViewModel(const HubActivityEntry& entry, Callbacks callbacks,
                                                   std::shared_ptr<Clock> clock, std::optional<UiExecutor> ui,
                                                   QObject* parent)
    : ViewModelBase(parent),
      m_entry(PrepareEntry(entry)),
      m_kind(HubActivityPolicy::GetKind(m_entry)),
      m_phase(HubActivityPolicy::GetWebhookPhase(m_entry)),
      m_important(HubActivityPolicy::IsImportant(m_entry)),
      m_callbacks(std::move(callbacks)),
      m_clock(std::move(clock)),
      m_ui(ui ? *ui : UiContext::Current()->GetExecutor()),
      m_retry([this] { return AvailableRetryState(); }) {
    // A transition can change the retry texts, whether the details are worth opening and whether
    // the command can run, so all three are announced together.
    m_retry.Transitioned().Add([this](RetryState, RetryState, RetryTrigger) {
        emit retryChanged();
        emit hasDetailsChanged();
        RefreshRetryCommandState();
    });
}

HubActivityItemViewModel::~HubActivityItemViewModel() = default;

HubActivityEntry HubActivityItemViewModel::PrepareEntry(const HubActivityEntry& entry) {
    // Moves the figures of an older entry's metrics line out of its free text and into the numeric
    // fields. An entry that is not a transfer, has no such line or has numbers that do not parse
    // is returned as Normalize left it.
    HubActivityEntry prepared = HubActivityPolicy::Normalize(entry);
    if (prepared.Category != HubActivityCategory::Transfer || IsBlank(prepared.Detail)) {
        return prepared;
    }
    // This refers into prepared.Detail, so the new text has to be fully assembled in `rest` before
    // Detail is assigned below.
    const std::string& detail = *prepared.Detail;
    const auto match = LegacyMetricsPattern().Match(detail);
    if (!match) {
        return prepared;
    }
    const auto bytes = ParseDigits(match->Group("bytes").Value);
    const auto seconds = ParseSeconds(match->Group("seconds").Value);
    // If a figure cannot be read the original line stays, since removing it would lose the
    // information.
    if (!bytes || !seconds) {
        return prepared;
    }
    std::optional<std::int64_t> speed;
    if (const PatternGroup& group = match->Group("speed"); group.Success) {
        speed = ParseDigits(group.Value);
        if (!speed) {
            return prepared;
        }
    }
    std::string replacement;
    // A completed transfer shows its figures through MetricsText, so the line is cut out; other
    // kinds keep it in place, rewritten in the current format, where 3 seconds reads "3 s". The
    // kind is asked of the policy because m_kind is not yet set while m_entry is being
    // initialised.
    if (HubActivityPolicy::GetKind(prepared) != HubActivityKind::TransferCompleted) {
        replacement = (ActivityBytes(static_cast<double>(*bytes)) + QStringLiteral(" · ") + FormatDuration(*seconds))
                          .toStdString();
        if (speed) {
            replacement +=
                (QStringLiteral(" · ") + ActivityBytes(static_cast<double>(*speed)) + QStringLiteral("/s average"))
                    .toStdString();
        }
    }
    const std::string rest =
        detail.substr(0, match->Index()) + replacement + detail.substr(match->Index() + match->Length());
    const std::string_view trimmed = TrimWhiteSpace(rest);
    // `trimmed` is a view into `rest` and needs copying. When the metrics line was the whole
    // detail, a completed entry ends up with none, so HasDiagnostic is false and no blank notes
    // appear.
    prepared.Detail = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
    // Figures recorded in the entry win over those parsed from text, which only fill gaps.
    prepared.BytesTransferred = prepared.BytesTransferred ? prepared.BytesTransferred : bytes;
    prepared.DurationSeconds = prepared.DurationSeconds ? prepared.DurationSeconds : seconds;
    if (!prepared.AverageSpeedBytesPerSecond && speed) {
        prepared.AverageSpeedBytesPerSecond = static_cast<double>(*speed);
    }
    return prepared;
}

QString HubActivityItemViewModel::FormatDuration(double seconds) {
    QLocale locale = UiLocale();
    // Without this a duration of a thousand hours or more would carry a thousands separator.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    if (seconds < 60) {
        // "0.#": one decimal at most, halves away from zero.
        const double rounded = std::round(seconds * 10) / 10;
        // A value that rounds to a whole number loses its decimal: 3.04 rounds to 3.0 and is shown
        // as "3 s".
        const bool whole = std::fmod(std::abs(rounded * 10), 10.0) == 0;
        return locale.toString(rounded, 'f', whole ? 0 : 1) + QStringLiteral(" s");
    }
    // Converting a double beyond the integer's range is undefined behaviour, so the value is
    // capped well below it first.
    const auto total = static_cast<std::int64_t>(std::min(seconds, 9.2e15));
    // Minutes within the hour: 3725 seconds are 62 minutes, which leaves 2.
    const std::int64_t minutes = (total / 60) % 60;
    if (total >= 3600) {
        return locale.toString(static_cast<qlonglong>(total / 3600)) + QStringLiteral(" h ") +
               locale.toString(static_cast<qlonglong>(minutes)) + QStringLiteral(" min");
    }
    return locale.toString(static_cast<qlonglong>(minutes)) + QStringLiteral(" min ") +
           locale.toString(static_cast<qlonglong>(total % 60)) + QStringLiteral(" s");
}

QString HubActivityItemViewModel::FirstLine(const QString& text) {
    if (text.trimmed().isEmpty()) {
        return {};
    }
    // Only the text before the first line break counts, and trimming also removes a trailing
    // carriage return. A text that opens with a line break therefore gives an empty line, which
    // PreviewText replaces with the impact text.
    const QString line = text.section(u'\n', 0, 0).trimmed();
    // Lengths are in UTF-16 units. A line of 151 is cut to 147 plus the ellipsis; if the unit at
    // index 146 starts a surrogate pair, the cut is at 146 and the whole character goes.
    if (line.size() <= 150) {
        return line;
    }
    // Never splits a surrogate pair.
    const qsizetype cut = line.at(146).isHighSurrogate() ? 146 : 147;
    return line.left(cut) + QStringLiteral("…");
}

// Derives the retry state from the entry's facts alone. Only an after-transfer webhook with an
// expiry time can be retried at all.
RetryState HubActivityItemViewModel::AvailableRetryState() const {
    if (m_entry.Category != HubActivityCategory::Webhook || m_phase != HubActivityWebhookPhase::PostTransfer ||
        !m_entry.WebhookRetryExpiresAtUtc) {
        return RetryState::Unavailable;
    }
    // Expiry is tested before success, so once the time is up an entry that was already retried
    // successfully also counts as expired.
    if (IsExpired(m_clock->UtcNow())) {
        return RetryState::Expired;
    }
    return HasSuccessfulWebhookRetry() ? RetryState::Succeeded : RetryState::Available;
}

bool HubActivityItemViewModel::IsExpired(const DateTimeOffset& now) const {
    // The expiry instant itself is already too late: with an expiry of 10:00:00, a clock at
    // exactly 10:00:00 gives true. An entry without an expiry time never expires here.
    return m_entry.WebhookRetryExpiresAtUtc && !Before(now, *m_entry.WebhookRetryExpiresAtUtc);
}

QString HubActivityItemViewModel::Summary() const {
    return EntryText(m_entry.Summary);
}
QString HubActivityItemViewModel::Detail() const {
    return EntryText(m_entry.Detail);
}
QString HubActivityItemViewModel::Markdown() const {
    // Relay entries show no markdown even if they carry some. HasMarkdown goes through this
    // getter, so the details check and the action text follow the same rule.
    return IsRelay() ? QString() : EntryText(m_entry.Markdown);
}
QString HubActivityItemViewModel::VirtualPath() const {
    return EntryText(m_entry.VirtualPath);
}
QString HubActivityItemViewModel::ItemSummary() const {
    return EntryText(m_entry.ItemSummary);
}

QStringList HubActivityItemViewModel::ItemNames() const {
    QStringList names;
    // Texts skips null names, so the result can be shorter than the count of ItemNames.
    for (const std::string& name : Texts(m_entry.ItemNames)) {
        names.push_back(ToQString(name));
    }
    return names;
}

QString HubActivityItemViewModel::ProjectText() const {
    return EntryText(m_entry.ProjectName);
}
QString HubActivityItemViewModel::ClientText() const {
    return EntryText(m_entry.ClientName);
}
bool HubActivityItemViewModel::HasClient() const {
    return !IsBlank(m_entry.ClientName);
}
bool HubActivityItemViewModel::HasVirtualPath() const {
    return !IsBlank(m_entry.VirtualPath);
}
bool HubActivityItemViewModel::HasItemSummary() const {
    return !IsBlank(m_entry.ItemSummary);
}
bool HubActivityItemViewModel::HasMarkdown() const {
    return !Markdown().trimmed().isEmpty();
}

QString HubActivityItemViewModel::TimeText() const {
    return UiLocale().toString(LocalTime(m_entry.OccurredAtUtc), QStringLiteral("HH:mm"));
}

QString HubActivityItemViewModel::DateText() const {
    // The pattern is fixed, but day and month names come from the interface locale.
    return UiLocale().toString(LocalTime(m_entry.OccurredAtUtc), QStringLiteral("ddd, MMM d"));
}

QString HubActivityItemViewModel::TimestampText() const {
    return StampText(m_entry.OccurredAtUtc, QStringLiteral(" · "));
}

QString HubActivityItemViewModel::ContextText() const {
    return JoinNonBlank({ProjectText(), ClientText(), VirtualPath()});
}

QString HubActivityItemViewModel::DirectionText() const {
    // The direction is named from the hub's side, so a client's download is outgoing. Any value
    // other than Download reads as incoming.
    return m_entry.Direction == HubTransferDirection::Download ? QStringLiteral("Outgoing · to client")
                                                               : QStringLiteral("Incoming · from client");
}

QString HubActivityItemViewModel::TypeLabel() const {
    // The first match decides, so the order matters: a webhook that failed is still labelled a
    // webhook, and a completed transfer that also carries a warning is still labelled completed.
    if (IsWebhook()) return QStringLiteral("Webhook");
    if (IsRelay()) return QStringLiteral("Relay connection");
    if (IsCompleted()) return QStringLiteral("Transfer completed");
    if (m_kind == HubActivityKind::TransferBlocked) return QStringLiteral("Transfer blocked");
    if (IsError()) return QStringLiteral("Error");
    if (IsWarning()) return QStringLiteral("Warning");
    return QStringLiteral("Activity");
}

QString HubActivityItemViewModel::IconPath() const {
    // Checks run in the same order as in TypeLabel, so label and icon agree. A blocked transfer
    // has no icon of its own and takes the one for its severity.
    if (IsWebhook()) {
        return QStringLiteral("M7,7 L17,7 M17,7 L14,4 M17,7 L14,10 M17,17 L7,17 M7,17 L10,14 M7,17 L10,20");
    }
    if (IsRelay()) {
        return QStringLiteral(
            "M4,6 L8,6 L8,10 L4,10 Z M16,6 L20,6 L20,10 L16,10 Z M10,16 L14,16 L14,20 L10,20 Z M6,10 L6,13 L18,13 "
            "L18,10 M12,13 L12,16");
    }
    if (IsCompleted()) return QStringLiteral("M4,12 L9,17 L20,7");
    if (IsError()) return QStringLiteral("M12,3 A9,9 0 1 0 12,21 A9,9 0 1 0 12,3 M12,7 L12,13 M12,16 L12,17");
    if (IsWarning()) return QStringLiteral("M12,3 L22,21 L2,21 Z M12,9 L12,14 M12,17 L12,18");
    return QStringLiteral("M12,3 A9,9 0 1 0 12,21 A9,9 0 1 0 12,3 M12,7 L12,8 M12,11 L12,17");
}

QString HubActivityItemViewModel::DetailActionText() const {
    // As with the label, the first match wins; a kind not named here ends at the error wording.
    if (IsWebhook()) return HasMarkdown() ? QStringLiteral("Read response") : QStringLiteral("Webhook details");
    if (IsCompleted()) return QStringLiteral("Transfer details");
    if (m_kind == HubActivityKind::TransferBlocked) return QStringLiteral("View reason");
    if (IsRelay() || m_kind == HubActivityKind::PortFallback) return QStringLiteral("Connection details");
    return QStringLiteral("View error");
}

QString HubActivityItemViewModel::DetailHeading() const {
    if (IsWebhook()) {
        return m_phase == HubActivityWebhookPhase::PostTransfer ? QStringLiteral("After-transfer webhook")
                                                                : QStringLiteral("Upload approval");
    }
    if (IsCompleted()) return QStringLiteral("Transfer summary");
    if (IsRelay()) return QStringLiteral("Relay connection");
    if (m_kind == HubActivityKind::TransferBlocked) return QStringLiteral("Rejection details");
    if (m_kind == HubActivityKind::PortFallback) return QStringLiteral("Connection details");
    return QStringLiteral("Error details");
}

QString HubActivityItemViewModel::WebhookPhaseText() const {
    return m_phase == HubActivityWebhookPhase::PostTransfer ? QStringLiteral("After transfer")
                                                            : QStringLiteral("Before transfer");
}

QString HubActivityItemViewModel::WebhookOutcomeText() const {
    // Kinds without a case of their own read as accepted, with a note when the webhook also sent
    // markdown.
    switch (m_kind) {
        case HubActivityKind::WebhookRejected:
            return QStringLiteral("Rejected");
        case HubActivityKind::WebhookPartiallyApproved:
            return QStringLiteral("Partially approved");
        case HubActivityKind::WebhookDeliveryFailed:
            return QStringLiteral("Delivery failed");
        case HubActivityKind::WebhookDelivered:
            return QStringLiteral("Delivered");
        default:
            return HasMarkdown() ? QStringLiteral("Accepted with a message") : QStringLiteral("Accepted");
    }
}

QString HubActivityItemViewModel::ResponseHeading() const {
    return m_kind == HubActivityKind::WebhookPartiallyApproved ? QStringLiteral("Rejected items and explanation")
                                                               : QStringLiteral("Webhook response");
}

QString HubActivityItemViewModel::DiagnosticHeading() const {
    if (IsWebhook()) return QStringLiteral("Delivery error");
    if (IsCompleted()) return QStringLiteral("Transfer notes");
    return QStringLiteral("What happened");
}

bool HubActivityItemViewModel::HasDiagnostic() const {
    // A detail that only repeats the summary is not worth a section. Surrounding white space is
    // ignored, so "Upload failed" followed by a line break equals "Upload failed".
    return !IsRelay() && !IsBlank(m_entry.Detail) &&
           TrimWhiteSpace(*m_entry.Detail) != TrimWhiteSpace(m_entry.Summary.value_or(std::string()));
}

QString HubActivityItemViewModel::ImpactText() const {
    // Skipped items are tested ahead of the warning case, because a completed transfer can be both
    // and the skipped files matter more than a general success message.
    if (IsCompleted() && Count(m_entry.SkippedPaths) > 0) {
        return QStringLiteral("Accepted items were transferred. Skipped items were not written.");
    }
    if (m_kind == HubActivityKind::TransferBlocked) {
        return ToQString(ReceivePolicyNoticePresentation::BlockedOutcome(m_entry.ReceivePolicyNoticeStage));
    }
    if (IsCompleted() && IsWarning()) {
        return QStringLiteral("Files were transferred successfully. The follow-up webhook needs attention.");
    }
    if (IsWebhook()) {
        // After the transfer the files are in place whatever the webhook answered, so one sentence
        // serves each outcome and the switch below deals only with approval before the transfer.
        if (m_phase == HubActivityWebhookPhase::PostTransfer) {
            return QStringLiteral("The files have already arrived. This result does not undo the transfer.");
        }
        switch (m_kind) {
            case HubActivityKind::WebhookDeliveryFailed:
                return QStringLiteral("The upload could not be approved. The client can try again.");
            case HubActivityKind::WebhookRejected:
                return QStringLiteral("The upload was not approved.");
            case HubActivityKind::WebhookPartiallyApproved:
                return QStringLiteral("Only the approved items continue transferring.");
            default:
                break;
        }
    }
    return {};
}

QString HubActivityItemViewModel::PreviewText() const {
    // Prefers the entry's own words and falls back to the standard impact sentence when the detail
    // has no usable first line.
    const auto firstLineOrImpact = [this] {
        const QString line = FirstLine(Detail());
        return line.isEmpty() ? ImpactText() : line;
    };
    if (IsRelay()) return QStringLiteral("A direct connection was unavailable; transfers may be slower.");
    // A failed delivery is picked out by kind, so it gets a preview whatever severity the entry
    // has; other webhooks get one only as errors or warnings.
    if (IsWebhook() && m_kind == HubActivityKind::WebhookDeliveryFailed) return firstLineOrImpact();
    if (IsCompleted()) return MetricsText();
    if (IsError() || IsWarning()) return firstLineOrImpact();
    return {};
}

bool HubActivityItemViewModel::HasBytes() const {
    // Zero bytes is a valid figure and is shown; a missing or negative one is not.
    return m_entry.BytesTransferred && *m_entry.BytesTransferred >= 0;
}
QString HubActivityItemViewModel::BytesText() const {
    return HasBytes() ? ActivityBytes(static_cast<double>(*m_entry.BytesTransferred)) : QString();
}

bool HubActivityItemViewModel::HasDuration() const {
    // Rejecting infinite, undefined and negative values here keeps them out of FormatDuration,
    // which does not check its input.
    return m_entry.DurationSeconds && std::isfinite(*m_entry.DurationSeconds) && *m_entry.DurationSeconds >= 0;
}
QString HubActivityItemViewModel::DurationText() const {
    return HasDuration() ? FormatDuration(*m_entry.DurationSeconds) : QString();
}

bool HubActivityItemViewModel::HasAverageSpeed() const {
    const auto& speed = m_entry.AverageSpeedBytesPerSecond;
    // Unlike bytes and duration, a speed of zero is treated as no figure.
    return speed && std::isfinite(*speed) && *speed > 0;
}
QString HubActivityItemViewModel::AverageSpeedText() const {
    return HasAverageSpeed() ? ActivityBytes(*m_entry.AverageSpeedBytesPerSecond) + QStringLiteral("/s") : QString();
}

QString HubActivityItemViewModel::MetricsText() const {
    // Figures that are absent yield empty texts and drop out with their separators; a duration of
    // 75 seconds on its own gives "1 min 15 s".
    return JoinNonBlank({BytesText(), DurationText(), AverageSpeedText()});
}

bool HubActivityItemViewModel::HasFileCount() const {
    return m_entry.FileCount && *m_entry.FileCount > 0;
}

QString HubActivityItemViewModel::FileCountText() const {
    if (!HasFileCount()) {
        return {};
    }
    // "N0": grouped digits, whatever the locale's default.
    QLocale locale = UiLocale();
    // Clears the flag that FormatDuration sets, so 1234 reads "1,234 files" in an English locale.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(*m_entry.FileCount) +
           (*m_entry.FileCount == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

bool HubActivityItemViewModel::HasReceiptItemSummary() const {
    // The summary stands in for the list of names, so it is offered only when there are no names
    // to list.
    return HasItemSummary() && Count(m_entry.ItemNames) == 0;
}

bool HubActivityItemViewModel::ShowReceiptItems() const {
    // Never true together with HasPolicyPaths: once something was skipped or in conflict, the
    // policy rows take the place of the plain item list.
    return Count(m_entry.ItemNames) > 0 && Count(m_entry.SkippedPaths) == 0 && Count(m_entry.ConflictPaths) == 0;
}

bool HubActivityItemViewModel::HasPolicyPaths() const {
    return Count(m_entry.SkippedPaths) > 0 || Count(m_entry.ConflictPaths) > 0;
}

const std::vector<ReceivePolicyPathRow>& HubActivityItemViewModel::PolicyPaths() const {
    // Built on first use and then kept. This stays correct because the updates in this class never
    // replace the skipped or conflict paths; a change that does so must also reset m_policyPaths.
    if (!m_policyPaths) {
        m_policyPaths = ReceivePolicyNoticePresentation::BuildPaths(
            Texts(m_entry.SkippedPaths), Texts(m_entry.ConflictPaths),
            m_kind == HubActivityKind::TransferBlocked ? ReceivePolicyNoticeKind::Blocked
                                                       : ReceivePolicyNoticeKind::Skipped,
            m_entry.ReceivePolicyNoticeStage);
    }
    return *m_policyPaths;
}

QVariantList HubActivityItemViewModel::policyPathRows() const {
    QVariantList rows;
    for (const ReceivePolicyPathRow& row : PolicyPaths()) {
        rows.push_back(QVariant::fromValue(ReceivePolicyPathRowValue(row)));
    }
    return rows;
}

bool HubActivityItemViewModel::HasDetails() const {
    // An entry that is not important offers no details, whatever it holds. A single item name is
    // not reason enough by itself, hence the test for more than one.
    return m_important && (IsRelay() || HasDiagnostic() || HasMarkdown() || HasMetrics() ||
                           Count(m_entry.ItemNames) > 1 || Count(m_entry.SkippedPaths) > 0 ||
                           Count(m_entry.ConflictPaths) > 0 || ShowRetryWebhook() || HasWebhookRetries());
}

QString HubActivityItemViewModel::RelayDiagnosticsStatus() const {
    const auto& report = m_entry.RelayDiagnostics;
    if (!report) {
        return QStringLiteral("No diagnostics were saved for this connection.");
    }
    switch (report->State) {
        case RelayDiagnosticsState::WaitingForIdle:
            // Results from either side mean a run had begun and was interrupted; without any, the
            // diagnostics are still to start.
            return report->Snapshot && (report->Snapshot->Local || report->Snapshot->Remote)
                       ? QStringLiteral(
                             "Diagnostics interrupted; waiting for the connection to be idle before retrying.")
                       : QStringLiteral("Diagnostics pending; waiting for both devices to be idle.");
        case RelayDiagnosticsState::Running:
            return QStringLiteral("Running automatic connection diagnostics. Transfers take priority.");
        case RelayDiagnosticsState::Completed:
            return QStringLiteral("Diagnostics complete. Results describe the network when tested.");
        case RelayDiagnosticsState::Cancelled:
            return QStringLiteral("Diagnostics were cancelled. Any partial results are saved below.");
        case RelayDiagnosticsState::ConnectionEnded:
            return QStringLiteral(
                "Connection ended before diagnostics completed. Any partial results are saved below.");
        case RelayDiagnosticsState::Failed:
            // A failed run leaves the switch so that the snapshot's own message can be shown
            // below, with a general sentence when that message is missing or blank.
            break;
    }
    if (report->Snapshot && !IsBlank(report->Snapshot->Message)) {
        return ToQString(*report->Snapshot->Message);
    }
    return QStringLiteral("Diagnostics could not complete. Any partial results are saved below.");
}

QString HubActivityItemViewModel::RelayDiagnosticsTestedAt() const {
    const auto& report = m_entry.RelayDiagnostics;
    // Each level can be missing, so all are tested before the start time is read.
    if (!report || !report->Snapshot || !report->Snapshot->RunStartedAtUtc) {
        return {};
    }
    return QStringLiteral("Tested at ") + RetryStamp(*report->Snapshot->RunStartedAtUtc);
}

ConnectionDiagnosticsViewModel* HubActivityItemViewModel::SavedDiagnostics() {
    // Created on the first request and reused after that, with this object as its parent.
    if (!m_savedDiagnostics) {
        const QPointer<HubActivityItemViewModel> self(this);
        // A saved report has nothing to run, so both actions of the source return a task that is
        // already complete.
        const auto nothing = [] {
            TaskCompletionSource<void> done;
            done.TrySetResult();
            return done.GetTask();
        };
        ConnectionDiagnosticsSource source(
            [self] {
                // m_entry is read on each call instead of being captured, so a Refresh after
                // UpdateRelayDiagnostics picks up the new snapshot. Without one, an empty snapshot
                // is returned.
                if (self && self->m_entry.RelayDiagnostics && self->m_entry.RelayDiagnostics->Snapshot) {
                    return *self->m_entry.RelayDiagnostics->Snapshot;
                }
                return ConnectionDiagnosticsSnapshot{};
            },
            nothing, nothing);
        m_savedDiagnostics = new ConnectionDiagnosticsViewModel(std::move(source), true, this);
    }
    return m_savedDiagnostics;
}

QObject* HubActivityItemViewModel::savedDiagnosticsObject() {
    return SavedDiagnostics();
}

bool HubActivityItemViewModel::CanInspectConnection() const {
    // Both callbacks are tested for presence before the gate is called, and the gate decides last,
    // with the entry in hand.
    return IsRelay() && m_callbacks.Inspect && m_callbacks.InspectGate && m_callbacks.InspectGate(m_entry);
}

bool HubActivityItemViewModel::ShowRetryWebhook() const {
    const RetryState state = m_retry.State();
    // Retrying counts as visible so that the button stays in place during the attempt, and
    // Succeeded so that the webhook can be sent again.
    return m_callbacks.Retry &&
           (state == RetryState::Available || state == RetryState::Retrying || state == RetryState::Succeeded);
}

bool HubActivityItemViewModel::CanStartRetry() const {
    const RetryState state = m_retry.State();
    // The clock is asked as well as the state, so a retry cannot start after the expiry even if no
    // trigger has yet moved the machine to Expired.
    return m_callbacks.Retry && (state == RetryState::Available || state == RetryState::Succeeded) &&
           m_entry.WebhookRetryExpiresAtUtc && !IsExpired(m_clock->UtcNow());
}

bool HubActivityItemViewModel::CanRetryWebhook() const {
    // The gate is optional, and without one nothing further restricts the command. It applies to
    // the command's path; RetryWebhookAsync itself tests CanStartRetry.
    return (!m_callbacks.RetryGate || m_callbacks.RetryGate()) && CanStartRetry();
}

bool HubActivityItemViewModel::HasWebhookRetries() const {
    return m_entry.WebhookLastRetriedAtUtc.has_value() || HasSuccessfulWebhookRetry();
}

bool HubActivityItemViewModel::HasRetryAttemptNotice() const {
    const auto& last = m_entry.WebhookLastRetriedAtUtc;
    const auto& success = m_entry.WebhookLastSuccessfulRetryAtUtc;
    // The notice is for an attempt later than the last success. With a success at 10:00 and an
    // attempt at 10:05 it shows; when both times are equal the attempt was the success, and
    // SuccessfulWebhookRetryText already reports it.
    return last && (!success || Before(*success, *last));
}

QString HubActivityItemViewModel::RetryAttemptText() const {
    if (!m_entry.WebhookLastRetriedAtUtc) {
        return {};
    }
    // Stays in use when the kind of the attempt is missing or has no wording of its own.
    QString outcome = QStringLiteral("Attempt completed");
    switch (m_entry.WebhookLastRetryKind.value_or(HubActivityKind::Unspecified)) {
        case HubActivityKind::WebhookRejected:
            outcome = QStringLiteral("Rejected by endpoint");
            break;
        case HubActivityKind::WebhookDeliveryFailed:
            outcome = QStringLiteral("Delivery failed");
            break;
        case HubActivityKind::WebhookAccepted:
            outcome = QStringLiteral("Accepted");
            break;
        case HubActivityKind::WebhookDelivered:
            outcome = QStringLiteral("Delivered");
            break;
        default:
            break;
    }
    return QStringLiteral("Webhook retried · ") + outcome + QStringLiteral(" · ") +
           RetryStamp(*m_entry.WebhookLastRetriedAtUtc);
}

QString HubActivityItemViewModel::SuccessfulWebhookRetryText() const {
    if (!m_entry.WebhookLastSuccessfulRetryAtUtc) {
        return {};
    }
    return QStringLiteral("Webhook retried successfully · ") + RetryStamp(*m_entry.WebhookLastSuccessfulRetryAtUtc);
}

QString HubActivityItemViewModel::RetryWebhookText() const {
    if (m_retry.State() == RetryState::Retrying) return QStringLiteral("Retrying webhook…");
    return HasWebhookRetries() ? QStringLiteral("Retry webhook again") : QStringLiteral("Retry webhook");
}

CommandBase* HubActivityItemViewModel::RetryWebhookCommand() {
    return LazyCommand(m_retryCommand, [this] {
        return new AsyncCommand(
            m_ui, [this](QVariant) { return RetryWebhook(); }, [this](const QVariant&) { return CanRetryWebhook(); },
            "retry an activity entry's webhook", this);
    });
}

CommandBase* HubActivityItemViewModel::InspectConnectionCommand() {
    return LazyCommand(m_inspectCommand, [this] {
        return new AsyncCommand(
            m_ui,
            [this](QVariant) -> boost::asio::awaitable<void> {
                // The gate belongs to the second function, which decides whether the command can
                // run, so the action itself tests only that there is something to call.
                if (m_callbacks.Inspect) {
                    co_await m_callbacks.Inspect(m_entry);
                }
            },
            [this](const QVariant&) { return CanInspectConnection(); }, "inspect an activity entry's connection", this);
    });
}

void HubActivityItemViewModel::UpdateRetryStatus(const HubActivityEntry& newer) {
    // The values are listed in the order of the Facts fields: expiry, last success, last attempt,
    // kind of that attempt.
    MergeRetryFacts({newer.WebhookRetryExpiresAtUtc, newer.WebhookLastSuccessfulRetryAtUtc,
                     newer.WebhookLastRetriedAtUtc, newer.WebhookLastRetryKind});
}

// Combines two sets of facts so that an older report arriving late cannot undo newer knowledge.
// The expiry is always taken from the incoming set, even when it is missing there; success and
// attempt are each kept from whichever side is later. If this entry has an attempt at 10:05 that
// was rejected and the news has one at 10:00 that was accepted, 10:05 and the rejection stay.
void HubActivityItemViewModel::MergeRetryFacts(Facts newer) {
    const Facts own{m_entry.WebhookRetryExpiresAtUtc, m_entry.WebhookLastSuccessfulRetryAtUtc,
                    m_entry.WebhookLastRetriedAtUtc, m_entry.WebhookLastRetryKind};
    Facts merged = newer;
    if (own.LastSuccessfulRetryAtUtc &&
        (!newer.LastSuccessfulRetryAtUtc || Before(*newer.LastSuccessfulRetryAtUtc, *own.LastSuccessfulRetryAtUtc))) {
        merged.LastSuccessfulRetryAtUtc = own.LastSuccessfulRetryAtUtc;
    }
    if (own.LastRetriedAtUtc && (!newer.LastRetriedAtUtc || Before(*newer.LastRetriedAtUtc, *own.LastRetriedAtUtc))) {
        merged.LastRetriedAtUtc = own.LastRetriedAtUtc;
        // The kind describes the attempt, so it moves with the attempt's time; taken separately,
        // it could pair one attempt's outcome with another's time.
        merged.LastRetryKind = own.LastRetryKind;
    }
    // Stopping here when nothing changed spares the views needless signals and the state machine a
    // needless trigger.
    if (merged == own) {
        return;
    }
    // The changes are made on a copy and moved in at once, and signals follow only then, so a
    // handler never reads a half-updated entry.
    HubActivityEntry entry = m_entry;
    entry.WebhookRetryExpiresAtUtc = merged.ExpiresAtUtc;
    entry.WebhookLastSuccessfulRetryAtUtc = merged.LastSuccessfulRetryAtUtc;
    entry.WebhookLastRetriedAtUtc = merged.LastRetriedAtUtc;
    entry.WebhookLastRetryKind = merged.LastRetryKind;
    m_entry = std::move(entry);
    emit entryChanged();
    emit retryChanged();
    emit hasDetailsChanged();
    // Fired last, when m_entry already holds the merged facts that AvailableRetryState reads.
    FireRetry(RetryTrigger::Refresh);
}

void HubActivityItemViewModel::ApplyRetryResult(const HubServerCommandResult& result) {
    // A failure that reports no times gives no sign that an attempt was made, so the entry is left
    // alone.
    if (!result.Succeeded && !result.WebhookLastRetriedAtUtc && !result.WebhookLastSuccessfulRetryAtUtc) {
        return;
    }
    std::optional<DateTimeOffset> lastRetried = result.WebhookLastRetriedAtUtc;
    // A success without an attempt time uses the reported success time, or the present if that is
    // missing too; a failure keeps the time already known.
    if (!lastRetried) {
        lastRetried = result.Succeeded
                          ? std::optional(result.WebhookLastSuccessfulRetryAtUtc.value_or(m_clock->UtcNow()))
                          : m_entry.WebhookLastRetriedAtUtc;
    }
    std::optional<HubActivityKind> kind = result.WebhookLastRetryKind;
    // A success that names no outcome is recorded as delivered.
    if (!kind) {
        kind = result.Succeeded ? std::optional(HubActivityKind::WebhookDelivered) : m_entry.WebhookLastRetryKind;
    }
    std::optional<DateTimeOffset> succeeded = result.WebhookLastSuccessfulRetryAtUtc;
    if (!succeeded) {
        // Falling back to the attempt's time makes the two equal, so HasRetryAttemptNotice stays
        // false after a success. For a success at 10:05 that reports no times, both become 10:05.
        succeeded = result.Succeeded ? lastRetried : m_entry.WebhookLastSuccessfulRetryAtUtc;
    }
    // The entry's own expiry is passed back in, because the merge takes that field from the
    // incoming set and would clear it otherwise.
    MergeRetryFacts({m_entry.WebhookRetryExpiresAtUtc, succeeded, lastRetried, kind});
}

void HubActivityItemViewModel::UpdateRelayDiagnostics(const HubActivityEntry& newer) {
    // Equal diagnostics end here, without signals.
    if (newer.RelayDiagnostics == m_entry.RelayDiagnostics) {
        return;
    }
    HubActivityEntry entry = m_entry;
    entry.RelayDiagnostics = newer.RelayDiagnostics;
    m_entry = std::move(entry);
    // This must follow the replacement of m_entry, since the saved view model reads its snapshot
    // from there. One that has not been created yet needs no refresh and will read the new entry
    // when it is.
    if (m_savedDiagnostics) {
        m_savedDiagnostics->Refresh();
    }
    emit entryChanged();
    emit relayDiagnosticsChanged();
}

// Expiry is not noticed by itself: a caller has to pass in the time, and only then does the
// machine move.
void HubActivityItemViewModel::RefreshRetryAvailability(const DateTimeOffset& now) {
    if (IsExpired(now)) {
        FireRetry(RetryTrigger::Expire);
    }
}

void HubActivityItemViewModel::RefreshRetryCommandState() {
    emit retryChanged();
    // The command exists only once something has asked for it, and one created later evaluates its
    // state afresh.
    if (m_retryCommand) {
        m_retryCommand->RaiseCanExecuteChanged();
    }
}

void HubActivityItemViewModel::RefreshConnectionAvailability() {
    // The gate's answer can change while the entry stays the same, so this is for the owner to
    // call when that happens.
    emit canInspectConnectionChanged();
    if (m_inspectCommand) {
        m_inspectCommand->RaiseCanExecuteChanged();
    }
}

void HubActivityItemViewModel::FireRetry(RetryTrigger trigger) {
    // A trigger can reach a state that no longer takes it, as when an entry already expired is
    // refreshed again, so each one passes through FireIfPermitted.
    FireIfPermitted(m_retry, trigger, kRetryRaced);
}

// Runs one retry and returns its result. Ordinary exceptions are logged and turned into a failed
// result; cancellation alone is passed on to the caller, after the state has been put in order.
boost::asio::awaitable<HubServerCommandResult> HubActivityItemViewModel::RetryWebhookAsync() {
    if (!CanStartRetry()) {
        // A refusal may mean that the time ran out unnoticed, so the state is brought up to date
        // and the interface stops offering the retry.
        RefreshRetryAvailability(m_clock->UtcNow());
        co_return HubServerCommandResult::Failed(RetryNoLongerAvailableText);
    }
    const QPointer<HubActivityItemViewModel> self(this);
    // Entering Retrying before the wait makes CanStartRetry false, so a second call during the
    // attempt is refused.
    FireRetry(RetryTrigger::Start);
    HubServerCommandResult result;
    std::exception_ptr cancelled;
    try {
        result = co_await m_callbacks.Retry(*this);
        // The object can be destroyed while the callback runs; the result is still returned, but
        // no member may be touched.
        if (!self) {
            co_return result;
        }
        // The facts go in before the trigger, so handlers of the transition already read the new
        // times and outcome.
        ApplyRetryResult(result);
        if (result.Succeeded) {
            FireRetry(RetryTrigger::Succeed);
        } else if (result.RetryAvailable == false) {
            // RetryAvailable can be unset, and only an explicit false withdraws the retry; an
            // unset value is treated as an ordinary failure that may be tried again.
            FireRetry(RetryTrigger::Unavailable);
        } else {
            FireRetry(IsExpired(m_clock->UtcNow()) ? RetryTrigger::Expire : RetryTrigger::Fail);
        }
        // The time may have run out during the attempt, so even a success is followed by an expiry
        // check.
        RefreshRetryAvailability(m_clock->UtcNow());
    } catch (const OperationCanceledException&) {
        // The exception is kept and rethrown later, so that the clean-up below also runs on
        // cancellation.
        cancelled = std::current_exception();
    } catch (const std::exception& e) {
        spdlog::warn("[HubWebhook] Manual retry could not complete. error={}", DescribeException(e));
        result = HubServerCommandResult::Failed(RetryFailedText);
    }
    // After an exception no closing trigger has been fired, and the machine would stay in Retrying
    // and block each later attempt. self is tested first, because the object may be gone by now.
    if (self && m_retry.State() == RetryState::Retrying) {
        FireRetry(IsExpired(m_clock->UtcNow()) ? RetryTrigger::Expire : RetryTrigger::Fail);
    }
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    co_return result;
}

boost::asio::awaitable<void> HubActivityItemViewModel::RetryWebhook() {
    // Conditions can change between the click and the run, so the gate and the state are tested
    // again here. The result is dropped because the outcome reaches the views through m_entry and
    // the retry state.
    if (!CanRetryWebhook()) {
        RefreshRetryAvailability(m_clock->UtcNow());
        co_return;
    }
    co_await RetryWebhookAsync();
}

}  // namespace brevantix

/*
 * Turns typed speed-limit text into checked numbers, carries those numbers into and between
 * AppConfig documents, and converts a limit to a byte rate. Text enters through Check, which
 * parses both entries with the UI locale, and its result feeds Write. Write does not look at
 * Error, so testing IsValid first is left to its caller. Parse and BytesPerSecond apply the same
 * range test, one to typed text and the other to values already stored.
 */
#include "app/viewmodels/settings/speed_limit.hpp"

#include <cmath>

#include "app/viewmodels/view_model_base.hpp"

namespace brevantix {

std::optional<double> SpeedLimit::Parse(const QString& text) {
    return Parse(text, ViewModelBase::UiLocale());
}

QString SpeedLimit::Format(double value) {
    return Format(value, ViewModelBase::UiLocale());
}

SpeedLimit::Checked SpeedLimit::Check(const Entry& upload, const Entry& download) {
    Checked result;
    result.Upload = Parse(upload.Text);
    // Only an enabled entry can fail. A disabled one with unreadable text leaves Upload empty and
    // the check goes on. Returning here means Download is still unset when the upload is at fault.
    if (upload.Enabled && !result.Upload) {
        result.Error = QStringLiteral("Upload limit must be a valid positive number.");
        return result;
    }
    result.Download = Parse(download.Text);
    if (download.Enabled && !result.Download) {
        result.Error = QStringLiteral("Download limit must be a valid positive number.");
    }
    return result;
}

void SpeedLimit::Write(AppConfig& document, const Checked& limits, bool uploadEnabled, int uploadUnit,
                       bool downloadEnabled, int downloadUnit) {
    document.IsUploadLimitEnabled = uploadEnabled;
    // With 50 stored, a disabled limit whose text is "abc" keeps 50, but one whose text is "20"
    // stores 20 even though its switch is off.
    document.UploadLimitValue = limits.Upload.value_or(document.UploadLimitValue);
    document.UploadLimitUnit = UnitOf(uploadUnit);
    document.IsDownloadLimitEnabled = downloadEnabled;
    document.DownloadLimitValue = limits.Download.value_or(document.DownloadLimitValue);
    document.DownloadLimitUnit = UnitOf(downloadUnit);
}

void SpeedLimit::Copy(const AppConfig& from, AppConfig& to) {
    to.IsUploadLimitEnabled = from.IsUploadLimitEnabled;
    to.UploadLimitValue = from.UploadLimitValue;
    to.UploadLimitUnit = from.UploadLimitUnit;
    to.IsDownloadLimitEnabled = from.IsDownloadLimitEnabled;
    to.DownloadLimitValue = from.DownloadLimitValue;
    to.DownloadLimitUnit = from.DownloadLimitUnit;
}

std::optional<double> SpeedLimit::Parse(const QString& text, const QLocale& locale) {
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    // The finite test is needed besides the range tests, because NaN compares false with both
    // bounds and would otherwise pass.
    if (!ok || !std::isfinite(value) || value <= 0 || value > MaxValue) {
        return std::nullopt;
    }
    return value;
}

QString SpeedLimit::Format(double value, const QLocale& locale) {
    // The shortest form uses just enough digits to read back as the same double, so 0.1 is not
    // shown with a tail of rounding digits.
    return locale.toString(value, 'g', QLocale::FloatingPointShortest);
}

std::optional<std::int64_t> SpeedLimit::BytesPerSecond(bool enabled, double value, const std::string& unit) {
    // A stored value outside the range the page accepts is treated as no limit rather than overflowing.
    if (!enabled || !std::isfinite(value) || value <= 0 || value > MaxValue) {
        return std::nullopt;
    }
    const double factor = unit == MegabitsUnit ? 131'072.0 : 1'048'576.0;
    // 10 with "Mbps" gives 1,310,720 and 1.5 with "MB/s" gives 1,572,864. The largest product,
    // 1,000,000 × 1,048,576, is about 1.05 × 10^12, so the cast to 64 bits cannot overflow.
    return static_cast<std::int64_t>(std::trunc(value * factor));
}

}  // namespace brevantix

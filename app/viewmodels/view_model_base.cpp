/*
 * Implements the number formats and the generic change signal of the view models. A size or speed
 * is first scaled to a value and a unit index, then printed in the UI locale, and the index picks
 * the unit name from a table. The locale is process-wide state behind a mutex and is read afresh
 * for each format, so a new one applies from the next call on.
 */
#include "app/viewmodels/view_model_base.hpp"

#include <QLocale>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

namespace brevantix {

namespace {

std::mutex g_localeMutex;
std::optional<QLocale> g_uiLocale;  // none: the system locale

// The value scaled by 1024 while it is at least 1024, at most four times, and the index of its unit.
std::pair<double, std::size_t> Scale(double value) {
    std::size_t unit = 0;
    while (value >= 1024.0 && unit < 4) {
        // This is 1/1024, a power of two, so the scaling adds no rounding error: 1536 becomes 1.5
        // with unit 1.
        value *= 0.0009765625;
        ++unit;
    }
    return {value, unit};
}

QLocale NumberLocale() {
    QLocale locale = ViewModelBase::UiLocale();
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale;
}

// Both tables are indexed by the unit from Scale, whose limit of four steps keeps the index within
// five entries.
constexpr std::array<const char*, 5> kByteUnits{"B", "KB", "MB", "GB", "TB"};
constexpr std::array<const char*, 5> kSpeedUnits{"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};

}  // namespace

QLocale ViewModelBase::UiLocale() {
    std::lock_guard lock(g_localeMutex);
    return g_uiLocale.value_or(QLocale());
}

void ViewModelBase::SetUiLocale(const QLocale& locale) {
    std::lock_guard lock(g_localeMutex);
    g_uiLocale = locale;
}

const QMetaMethod& ViewModelBase::GenericSignal() {
    static const QMetaMethod method = QMetaMethod::fromSignal(&ViewModelBase::propertyChanged);
    return method;
}

void ViewModelBase::EmitPropertyChanged(const QMetaMethod& signal) {
    QByteArray name = signal.name();
    if (name.endsWith("Changed")) {
        name.chop(7);
    }
    emit propertyChanged(name);
}

QString ViewModelBase::FormatBytes(std::int64_t bytes) {
    return FormatBytes(bytes, ByteDecimals{});
}

QString ViewModelBase::FormatBytes(std::int64_t bytes, ByteDecimals decimals) {
    const auto [value, unit] = Scale(static_cast<double>(bytes));
    const QLocale locale = NumberLocale();
    QString text = locale.toString(value, 'f', unit == 0 ? decimals.Bytes : decimals.Units);
    // Without trailing zeros: drop zeros after the separator, then a bare separator.
    const QString separator = locale.decimalPoint();
    // A text without a separator is left alone, or "100" would shrink to "1". With two decimals,
    // 1536 goes from "1.50" to "1.5", and 2048 from "2.00" through "2." to "2".
    if (text.contains(separator)) {
        while (text.endsWith(u'0')) {
            text.chop(1);
        }
        if (text.endsWith(separator)) {
            text.chop(separator.size());
        }
    }
    return text + u' ' + QLatin1String(kByteUnits[unit]);
}

QString ViewModelBase::FormatBytesRounded(double bytes) {
    const auto [value, unit] = Scale(bytes);
    // Rounding comes after scaling and does not move on to the next unit: 1048575 gives "1024 KB",
    // not "1 MB".
    return NumberLocale().toString(std::round(value), 'f', 0) + u' ' + QLatin1String(kByteUnits[unit]);
}

QString ViewModelBase::FormatSpeed(double bytesPerSecond) {
    const auto [value, unit] = Scale(bytesPerSecond);
    return NumberLocale().toString(value, 'f', 1) + u' ' + QLatin1String(kSpeedUnits[unit]);
}

}  // namespace brevantix

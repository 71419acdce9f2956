#include "app/viewmodels/speed_limit.hpp"

#include <cmath>

namespace brevantix {

std::optional<double> SpeedLimit::Parse(const QString& text, const QLocale& locale) {
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value) || value <= 0 || value > MaxValue) {
        return std::nullopt;
    }
    return value;
}

QString SpeedLimit::Format(double value, const QLocale& locale) {
    return locale.toString(value, 'g', QLocale::FloatingPointShortest);
}

std::optional<std::int64_t> SpeedLimit::BytesPerSecond(bool enabled, double value, const std::string& unit) {
    // A stored value outside the range the page accepts is treated as no limit rather than overflowing.
    if (!enabled || !std::isfinite(value) || value <= 0 || value > MaxValue) {
        return std::nullopt;
    }
    const double factor = unit == MegabitsUnit ? 131'072.0 : 1'048'576.0;
    return static_cast<std::int64_t>(std::trunc(value * factor));
}

}  // namespace brevantix

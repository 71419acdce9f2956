#pragma once
// Speed-limit texts of the settings page: parsed and formatted with a locale, and turned into byte rates.
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/app_config.hpp"

namespace brevantix {

struct SpeedLimit {
    static constexpr double MaxValue = 1'000'000;
    static constexpr const char* MegabitsUnit = "Mbps";
    static constexpr const char* MegabytesUnit = "MB/s";

    // The trimmed text as a number of `locale` (group separators, sign and exponent accepted); none unless it is
    // finite, greater than 0 and at most MaxValue. Without a locale: the UI locale.
    static std::optional<double> Parse(const QString& text);
    static std::optional<double> Parse(const QString& text, const QLocale& locale);
    static QString Format(double value);
    static QString Format(double value, const QLocale& locale);

    // The limits typed on the settings page or in the speed-limits window. Valid when every enabled limit parses;
    // a disabled one has a value only when its text parses (otherwise its stored value stays). Error is the message
    // of the first invalid enabled one.
    struct Entry {
        bool Enabled = false;
        QString Text;
    };
    struct Checked {
        std::optional<double> Upload;
        std::optional<double> Download;
        QString Error;
        bool IsValid() const { return Error.isEmpty(); }
    };
    static Checked Check(const Entry& upload, const Entry& download);
    // Writes checked limits into a document: the switches, the values (a disabled limit keeps the stored one) and
    // the units of the given indices.
    static void Write(AppConfig& document, const Checked& limits, bool uploadEnabled, int uploadUnit,
                      bool downloadEnabled, int downloadUnit);
    // Copies the six speed-limit members.
    static void Copy(const AppConfig& from, AppConfig& to);

    // Bytes per second of an enabled limit with a value above 0: value × 131,072 for exactly "Mbps", otherwise
    // × 1,048,576, truncated; none (unlimited) otherwise.
    static std::optional<std::int64_t> BytesPerSecond(bool enabled, double value, const std::string& unit);

    // Unit index of the page: 1 for exactly "Mbps", else 0; and back.
    static int UnitIndex(const std::string& unit) { return unit == MegabitsUnit ? 1 : 0; }
    static std::string UnitOf(int index) { return index == 1 ? MegabitsUnit : MegabytesUnit; }
};

}  // namespace brevantix

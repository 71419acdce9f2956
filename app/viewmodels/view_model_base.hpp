#pragma once
// The base of every view model: a QObject whose setters store a value only when it changed and then raise the
// property's changed signal and the signals of the properties derived from it. There are no "changing" signals.
// It also formats sizes and speeds for every screen, in the UI locale.
#include <QObject>
#include <QString>
#include <cstdint>
#include <utility>

class QLocale;

namespace brevantix {

// Thread-safety: UI thread only, like every QObject of the views.
class ViewModelBase : public QObject {
    Q_OBJECT

public:
    explicit ViewModelBase(QObject* parent = nullptr) : QObject(parent) {}

    // Sizes scale by 1024 up to "TB" (larger values stay in TB; values below 1024, negative ones included, are not
    // scaled). "1.5 KB": at most two decimals, no trailing zeros. "2 KB": halves rounded away from zero.
    // "1.5 KB/s": exactly one decimal. Decimal separator and minus sign of the UI locale; no group separators.
    static QString FormatBytes(std::int64_t bytes);
    static QString FormatBytesRounded(double bytes);
    static QString FormatSpeed(double bytesPerSecond);

    // The locale of the formats above: the system locale until set (tests pin "C" or "de_DE"). Any thread.
    static QLocale UiLocale();
    static void SetUiLocale(const QLocale& locale);

protected:
    // Stores `value` in `field` unless they are equal (QString compares ordinally, pointers by identity), then
    // emits `changed` and each of `derived` on the view model. Returns whether the field changed.
    template <class T, class U, class Owner, class... Derived>
    bool SetField(T& field, U&& value, void (Owner::*changed)(), Derived... derived) {
        if (field == value) {
            return false;
        }
        field = std::forward<U>(value);
        auto* self = static_cast<Owner*>(this);
        (self->*changed)();
        (Emit(self, derived), ...);
        return true;
    }

private:
    template <class Owner, class Signal>
    static void Emit(Owner* self, Signal signal) {
        (self->*signal)();
    }
};

}  // namespace brevantix

#pragma once
// The base of every view model: a QObject whose setters store a value only when it changed and then raise the
// property's changed signal and the signals of the properties derived from it, each followed by the generic
// propertyChanged(name) that an owner listening to every property of a child connects to. There are no "changing"
// signals. It also formats sizes and speeds for every screen, in the UI locale.
#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <cstdint>
#include <utility>

class QLocale;

namespace brevantix {

// Thread-safety: UI thread only, like every QObject of the views.
class ViewModelBase : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    explicit ViewModelBase(QObject* parent = nullptr) : QObject(parent) {}

    // Sizes scale by 1024 up to "TB" (larger values stay in TB; values below 1024, negative ones included, are not
    // scaled). "1.5 KB": at most two decimals, no trailing zeros. "2 KB": halves rounded away from zero.
    // "1.5 KB/s": exactly one decimal. Decimal separator and minus sign of the UI locale; no group separators.
    static QString FormatBytes(std::int64_t bytes);
    // A caller's own rule: at most this many decimals below 1024 bytes and in the larger units, trailing zeros
    // dropped (FormatBytes above is {2, 2}; "0" for bytes and "0.#" for the rest is {0, 1}).
    struct ByteDecimals {
        int Bytes = 2;
        int Units = 2;
    };
    static QString FormatBytes(std::int64_t bytes, ByteDecimals decimals);
    static QString FormatBytesRounded(double bytes);
    static QString FormatSpeed(double bytesPerSecond);

    // The locale of the formats above: the system locale until set (tests pin "C" or "de_DE"). Any thread.
    static QLocale UiLocale();
    static void SetUiLocale(const QLocale& locale);

signals:
    // After every change signal raised through SetField or Notify: the property's name (the signal's name without
    // its "Changed" suffix).
    void propertyChanged(const QByteArray& name);

protected:
    // Raises the change signal of a derived property, then propertyChanged.
    template <class Owner>
    void Notify(void (Owner::*changed)()) {
        Emit(static_cast<Owner*>(this), changed);
    }

    // Stores `value` in `field` unless they are equal (QString compares ordinally, pointers by identity), then
    // emits `changed` and each of `derived` on the view model. Returns whether the field changed.
    template <class T, class U, class Owner, class... Derived>
    bool SetField(T& field, U&& value, void (Owner::*changed)(), Derived... derived) {
        if (field == value) {
            return false;
        }
        field = std::forward<U>(value);
        auto* self = static_cast<Owner*>(this);
        Emit(self, changed);
        (Emit(self, derived), ...);
        return true;
    }

private:
    template <class Owner, class Signal>
    static void Emit(Owner* self, Signal signal) {
        (self->*signal)();
        // The name is looked up only for a listener.
        if (self->isSignalConnected(GenericSignal())) {
            self->EmitPropertyChanged(QMetaMethod::fromSignal(signal));
        }
    }
    static const QMetaMethod& GenericSignal();
    void EmitPropertyChanged(const QMetaMethod& signal);
};

}  // namespace brevantix

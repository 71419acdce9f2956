#pragma once
// The base of every view model: a QObject whose setters store a value only when it changed and then raise the
// property's changed signal and the signals of the properties derived from it. There are no "changing" signals.
#include <QObject>
#include <utility>

namespace brevantix {

// Thread-safety: UI thread only, like every QObject of the views.
class ViewModelBase : public QObject {
    Q_OBJECT

public:
    explicit ViewModelBase(QObject* parent = nullptr) : QObject(parent) {}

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

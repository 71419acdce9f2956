#pragma once
// IsStringNotEmptyConverter: the views' not-blank test, a QML singleton in the module Brevantix. A value converts to
// true exactly when it is a text that is neither empty nor only white space, white space being the engine's
// Unicode set (IsBlank); none and values that are not texts give false.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

namespace brevantix {

class IsStringNotEmptyConverter final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit IsStringNotEmptyConverter(QObject* parent = nullptr) : QObject(parent) {}

    static bool Convert(const QVariant& value);
    Q_INVOKABLE bool convert(const QVariant& value) const { return Convert(value); }
};

}  // namespace brevantix

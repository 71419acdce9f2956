#pragma once
// ConnectionStatusIndicatorBase (QML type in the module Brevantix): the properties under
// ConnectionStatusIndicator.qml. `route` is 1 for a direct connection, 2 for the relay, anything else for none;
// `label` is a text or none (null or undefined; an empty text counts as a text) that replaces the route's text in
// `displayText`. A property set to the value it has raises no notice, and `displayText` signals only when it
// changes.
#include <QtQml/qqmlregistration.h>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <optional>

namespace brevantix {

class ConnectionStatusIndicatorBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int route READ route WRITE setRoute NOTIFY routeChanged)
    Q_PROPERTY(QVariant label READ label WRITE setLabel RESET resetLabel NOTIFY labelChanged)
    Q_PROPERTY(QString displayText READ displayText NOTIFY displayTextChanged)

public:
    static constexpr int kDirectRoute = 1;
    static constexpr int kRelayRoute = 2;

    explicit ConnectionStatusIndicatorBase(QQuickItem* parent = nullptr);

    int route() const { return m_route; }
    void setRoute(int value);
    // The text, or an invalid variant for none.
    QVariant label() const;
    // Null, undefined or an invalid variant: none; anything else: its text.
    void setLabel(const QVariant& value);
    void resetLabel() { setLabel(QVariant()); }
    QString displayText() const { return m_displayText; }

    // The text shown for `route` under `label`.
    static QString TextFor(int route, const std::optional<QString>& label);

signals:
    void routeChanged();
    void labelChanged();
    void displayTextChanged();

private:
    void UpdateText();

    int m_route = 0;
    std::optional<QString> m_label;
    QString m_displayText;
};

}  // namespace brevantix

/*
 * Derives one display text from a route number and an optional label. Both setters store the
 * value, announce it and then call UpdateText, which works the text out again through TextFor.
 */
#include "app/desktop/controls/connection_status_indicator_base.hpp"

namespace brevantix {

// The route and label are declared before the text, so they are initialised when TextFor reads
// them; the first text is "Connection unavailable".
ConnectionStatusIndicatorBase::ConnectionStatusIndicatorBase(QQuickItem* parent)
    : QQuickItem(parent), m_displayText(TextFor(m_route, m_label)) {}

QString ConnectionStatusIndicatorBase::TextFor(int route, const std::optional<QString>& label) {
    if (label) {
        return *label;
    }
    switch (route) {
        case kDirectRoute:
            return QStringLiteral("Direct connection");
        case kRelayRoute:
            return QStringLiteral("Relay active");
        default:
            return QStringLiteral("Connection unavailable");
    }
}

void ConnectionStatusIndicatorBase::setRoute(int value) {
    if (value == m_route) {
        return;
    }
    m_route = value;
    emit routeChanged();
    UpdateText();
}

QVariant ConnectionStatusIndicatorBase::label() const {
    return m_label ? QVariant(*m_label) : QVariant();
}

void ConnectionStatusIndicatorBase::setLabel(const QVariant& value) {
    std::optional<QString> label;
    if (value.isValid() && !value.isNull()) {
        label = value.toString();
    }
    // Comparing optionals keeps no label apart from an empty one, so changing between them is
    // announced.
    if (label == m_label) {
        return;
    }
    m_label = std::move(label);
    emit labelChanged();
    UpdateText();
}

// With a label set, a route change from 1 to 2 gives the same text and stops here.
void ConnectionStatusIndicatorBase::UpdateText() {
    QString text = TextFor(m_route, m_label);
    if (text == m_displayText) {
        return;
    }
    m_displayText = std::move(text);
    emit displayTextChanged();
}

}  // namespace brevantix

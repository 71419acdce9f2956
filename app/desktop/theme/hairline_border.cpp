/*
 * Draws the item in one pass: the fill first, then one stroke on the same path, so the frame lies
 * over the fill's edge.
 */
#include "app/desktop/theme/hairline_border.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/desktop/theme/colors.hpp"

namespace brevantix {

HairlineBorder::HairlineBorder(QQuickItem* parent)
    : QQuickPaintedItem(parent), m_topColor(Colors::hairlineTop()), m_bottomColor(Colors::hairlineBottom()) {
    setAntialiasing(true);
}

void HairlineBorder::paint(QPainter* painter) {
    const QRectF bounds(0, 0, width(), height());
    if (bounds.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal stroke = std::max<qreal>(0, m_borderWidth);
    // The stroke is centred on its path: half of it inside the item, none outside.
    const QRectF frame = bounds.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // The path runs half a stroke inside the item, so its corner radius shrinks by the same half
    // and the outer edge keeps the asked radius: radius 8 with width 2 gives a path radius of 7.
    const qreal radius = std::clamp<qreal>(m_radius - stroke / 2, 0, std::min(frame.width(), frame.height()) / 2);
    QPainterPath path;
    path.addRoundedRect(frame, radius, radius);
    if (m_color.alpha() > 0) painter->fillPath(path, m_color);
    if (stroke <= 0) return;
    if (m_frameColor.alpha() > 0) {
        painter->strokePath(path, QPen(m_frameColor, stroke));
        return;
    }
    // The stops sit at the item's own edges, not at those of the inset path.
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
    gradient.setColorAt(0.0, m_topColor);
    gradient.setColorAt(1.0, m_bottomColor);
    painter->strokePath(path, QPen(QBrush(gradient), stroke));
}

}  // namespace brevantix

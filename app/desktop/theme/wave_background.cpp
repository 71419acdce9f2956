/*
 * Paints two closed wave shapes, each filled from its curve down to the bottom of the drawing
 * space.
 */
#include "app/desktop/theme/wave_background.hpp"

#include <QPainter>
#include <QPainterPath>

#include "app/desktop/theme/colors.hpp"

namespace brevantix {
namespace {

// "M0,y0 C x1,y1 x2,y2 900,y3 L900,500 L0,500 Z" in the 900 × 500 space.
QPainterPath Wave(qreal y0, QPointF c1, QPointF c2, qreal y3) {
    QPainterPath path(QPointF(0, y0));
    path.cubicTo(c1, c2, QPointF(900, y3));
    path.lineTo(900, 500);
    path.lineTo(0, 500);
    path.closeSubpath();
    return path;
}

}  // namespace

// The colour is read from the shared palette once, so a later change of colorSurface1 does not
// reach an existing item.
WaveBackground::WaveBackground(QQuickItem* parent)
    : QQuickPaintedItem(parent), m_color(Colors::Shared().colorSurface1()) {
    setAntialiasing(true);
}

void WaveBackground::setColor(const QColor& value) {
    if (m_color == value) return;
    m_color = value;
    emit colorChanged();
    update();
}

void WaveBackground::paint(QPainter* painter) {
    if (width() <= 0 || height() <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // Each axis scales on its own: in an 1800 × 250 item the first curve's end (900, 356) lands at
    // (1800, 178).
    painter->scale(width() / 900, height() / 500);
    painter->setPen(Qt::NoPen);
    painter->setOpacity(0.18);
    painter->fillPath(Wave(389, {225, 333}, {450, 444}, 356), m_color);
    // setOpacity replaces the earlier value instead of multiplying it, so this wave is drawn at
    // 0.1, not 0.018.
    painter->setOpacity(0.1);
    painter->fillPath(Wave(422, {281, 367}, {619, 467}, 389), m_color);
}

}  // namespace brevantix

#pragma once
// HairlineBorder (QML type in the module Brevantix): a rounded rectangle filled with `color` and framed by a line
// that runs as a vertical gradient from `topColor` to `bottomColor` (the palette's hairline by default). Translucent
// fills rule out drawing the frame as an inset of a larger shape, so the frame is stroked with a gradient pen. A
// `frameColor` with alpha replaces the gradient with that solid colour.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace brevantix {

class HairlineBorder : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor topColor READ topColor WRITE setTopColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor bottomColor READ bottomColor WRITE setBottomColor NOTIFY appearanceChanged)
    Q_PROPERTY(QColor frameColor READ frameColor WRITE setFrameColor NOTIFY appearanceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY appearanceChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY appearanceChanged)

public:
    explicit HairlineBorder(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    QColor color() const { return m_color; }
    QColor topColor() const { return m_topColor; }
    QColor bottomColor() const { return m_bottomColor; }
    QColor frameColor() const { return m_frameColor; }
    qreal radius() const { return m_radius; }
    qreal borderWidth() const { return m_borderWidth; }
    void setColor(const QColor& value) { Set(m_color, value); }
    void setTopColor(const QColor& value) { Set(m_topColor, value); }
    void setBottomColor(const QColor& value) { Set(m_bottomColor, value); }
    void setFrameColor(const QColor& value) { Set(m_frameColor, value); }
    void setRadius(qreal value) { Set(m_radius, value); }
    void setBorderWidth(qreal value) { Set(m_borderWidth, value); }

signals:
    void appearanceChanged();

private:
    template <class T>
    void Set(T& field, const T& value) {
        if (field == value) return;
        field = value;
        emit appearanceChanged();
        update();
    }

    QColor m_color = Qt::transparent;
    QColor m_topColor;
    QColor m_bottomColor;
    QColor m_frameColor = Qt::transparent;
    qreal m_radius = 0;
    qreal m_borderWidth = 1;
};

}  // namespace brevantix

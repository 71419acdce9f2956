#pragma once
// WaveBackground (QML type in the module Brevantix): two translucent waves in `color` along the bottom edge, drawn
// in a 900 × 500 space stretched over the item (opacities 0.18 and 0.1).
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace brevantix {

class WaveBackground : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit WaveBackground(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    QColor color() const { return m_color; }
    void setColor(const QColor& value);

signals:
    void colorChanged();

private:
    QColor m_color;
};

}  // namespace brevantix

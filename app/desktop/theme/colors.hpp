#pragma once
// Colors: the application's one dark palette, a QML singleton ("Colors" in the module Brevantix) shared by every
// engine of the process. Its properties are the palette keys in lower camel case: 11 colours (writable, so a colour
// can be replaced), 15 colour-bound brushes that follow their colour (they signal with it), 3 fixed tints and the
// hairline gradient. Code finds an entry by its exact key ("BrushSurface1"): found or not found.
#include <QtQml/qqmlregistration.h>
#include <QBrush>
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <array>
#include <optional>
#include <string_view>

namespace brevantix {

class Colors final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor colorBase MEMBER m_colorBase NOTIFY colorBaseChanged)
    Q_PROPERTY(QColor colorSurface1 MEMBER m_colorSurface1 NOTIFY colorSurface1Changed)
    Q_PROPERTY(QColor colorSurface2 MEMBER m_colorSurface2 NOTIFY colorSurface2Changed)
    Q_PROPERTY(QColor colorAccent MEMBER m_colorAccent NOTIFY colorAccentChanged)
    Q_PROPERTY(QColor colorAccentHover MEMBER m_colorAccentHover NOTIFY colorAccentHoverChanged)
    Q_PROPERTY(QColor colorTextPrimary MEMBER m_colorTextPrimary NOTIFY colorTextPrimaryChanged)
    Q_PROPERTY(QColor colorTextSecondary MEMBER m_colorTextSecondary NOTIFY colorTextSecondaryChanged)
    Q_PROPERTY(QColor colorSuccess MEMBER m_colorSuccess NOTIFY colorSuccessChanged)
    Q_PROPERTY(QColor colorWarning MEMBER m_colorWarning NOTIFY colorWarningChanged)
    Q_PROPERTY(QColor colorDanger MEMBER m_colorDanger NOTIFY colorDangerChanged)
    Q_PROPERTY(QColor darkShadow MEMBER m_darkShadow NOTIFY darkShadowChanged)

    Q_PROPERTY(QColor brushBase READ colorBase NOTIFY colorBaseChanged)
    Q_PROPERTY(QColor brushSurface1 READ colorSurface1 NOTIFY colorSurface1Changed)
    Q_PROPERTY(QColor brushSurface2 READ colorSurface2 NOTIFY colorSurface2Changed)
    Q_PROPERTY(QColor brushAccent READ colorAccent NOTIFY colorAccentChanged)
    Q_PROPERTY(QColor brushAccentHover READ colorAccentHover NOTIFY colorAccentHoverChanged)
    Q_PROPERTY(QColor brushTextPrimary READ colorTextPrimary NOTIFY colorTextPrimaryChanged)
    Q_PROPERTY(QColor brushTextSecondary READ colorTextSecondary NOTIFY colorTextSecondaryChanged)
    Q_PROPERTY(QColor brushSuccess READ colorSuccess NOTIFY colorSuccessChanged)
    Q_PROPERTY(QColor brushWarning READ colorWarning NOTIFY colorWarningChanged)
    Q_PROPERTY(QColor brushDanger READ colorDanger NOTIFY colorDangerChanged)
    Q_PROPERTY(QColor brushHubTreeHover READ brushHubTreeHover CONSTANT)
    Q_PROPERTY(QColor brushHubTreeSelected READ brushHubTreeSelected CONSTANT)
    Q_PROPERTY(QColor brushGlassPanel READ brushGlassPanel CONSTANT)
    Q_PROPERTY(QBrush brushHairlineBorder READ brushHairlineBorder CONSTANT)
    Q_PROPERTY(QColor primaryBrush READ colorSurface1 NOTIFY colorSurface1Changed)
    Q_PROPERTY(QColor secondaryBrush READ colorSurface2 NOTIFY colorSurface2Changed)
    Q_PROPERTY(QColor accentBrush READ colorAccent NOTIFY colorAccentChanged)
    Q_PROPERTY(QColor textBrush READ colorTextPrimary NOTIFY colorTextPrimaryChanged)
    Q_PROPERTY(QColor successBrush READ colorSuccess NOTIFY colorSuccessChanged)

public:
    // The parent is required: QML 6.4 would otherwise make an instance of its own beside the shared one.
    explicit Colors(QObject* parent);

    // The palette of the process (UI thread).
    static Colors& Shared();
    // Makes "Colors" and the painted items of the theme known to QML; once per process (DesktopQmlTypes calls it).
    static void RegisterQmlTypes();

    // The 30 keys, in palette order.
    static const std::array<std::string_view, 30>& Keys();
    // The entry under the exact key: a solid brush, or the hairline gradient (bounding-box relative); none when
    // no entry has that key.
    std::optional<QBrush> Find(std::string_view key) const;
    // For QML: the entry's colour (or the gradient's brush), undefined when not found.
    Q_INVOKABLE QVariant find(const QString& key) const;

    QColor colorBase() const { return m_colorBase; }
    QColor colorSurface1() const { return m_colorSurface1; }
    QColor colorSurface2() const { return m_colorSurface2; }
    QColor colorAccent() const { return m_colorAccent; }
    QColor colorAccentHover() const { return m_colorAccentHover; }
    QColor colorTextPrimary() const { return m_colorTextPrimary; }
    QColor colorTextSecondary() const { return m_colorTextSecondary; }
    QColor colorSuccess() const { return m_colorSuccess; }
    QColor colorWarning() const { return m_colorWarning; }
    QColor colorDanger() const { return m_colorDanger; }
    static QColor brushHubTreeHover() { return QColor::fromRgba(0x0FFFFFFF); }
    static QColor brushHubTreeSelected() { return QColor::fromRgba(0x264C9EFF); }
    // The RGB of the first surface at half alpha; a constant that does not follow colorSurface1.
    static QColor brushGlassPanel() { return QColor::fromRgba(0x801D1D21); }
    // The hairline's stops at the top (0.0) and the bottom (1.0).
    static QColor hairlineTop() { return QColor::fromRgba(0x48FFFFFF); }
    static QColor hairlineBottom() { return QColor::fromRgba(0x14FFFFFF); }
    // Straight down from the top edge to the bottom edge of the painted area.
    static QBrush brushHairlineBorder();

signals:
    void colorBaseChanged();
    void colorSurface1Changed();
    void colorSurface2Changed();
    void colorAccentChanged();
    void colorAccentHoverChanged();
    void colorTextPrimaryChanged();
    void colorTextSecondaryChanged();
    void colorSuccessChanged();
    void colorWarningChanged();
    void colorDangerChanged();
    void darkShadowChanged();

private:
    QColor m_colorBase = QColor::fromRgba(0xFF09090C);
    QColor m_colorSurface1 = QColor::fromRgba(0xFF1D1D21);
    QColor m_colorSurface2 = QColor::fromRgba(0xFF27272D);
    QColor m_colorAccent = QColor::fromRgba(0xFF3B82F6);
    QColor m_colorAccentHover = QColor::fromRgba(0xFF5B9EFF);
    QColor m_colorTextPrimary = QColor::fromRgba(0xFFF1F5F9);
    QColor m_colorTextSecondary = QColor::fromRgba(0xFF94A3B8);
    QColor m_colorSuccess = QColor::fromRgba(0xFF22C55E);
    QColor m_colorWarning = QColor::fromRgba(0xFFF2C94C);
    QColor m_colorDanger = QColor::fromRgba(0xFFEF4444);
    QColor m_darkShadow = QColor::fromRgba(0xFF000000);
};

}  // namespace brevantix

/*
 * Serves theme entries by name to C++ and QML from one shared instance. A key is checked against a
 * fixed list, converted to a property name and read through Qt's property system, so the list, the
 * naming rule and the declared properties must agree. RegisterQmlTypes exposes that same instance
 * to QML, along with the module's other types.
 */
#include "app/desktop/theme/colors.hpp"

#include <QByteArray>
#include <QLinearGradient>
#include <QMetaProperty>
#include <QQmlEngine>
#include <algorithm>
#include <mutex>

#include "app/desktop/theme/hairline_border.hpp"
#include "app/desktop/theme/string_not_empty_converter.hpp"
#include "app/desktop/theme/wave_background.hpp"

namespace brevantix {

namespace {

// A new entry needs a matching property and a larger array size, here and in Keys(). Without the
// property, the lookup reads an invalid variant.
constexpr std::array<std::string_view, 30> kKeys = {
    "ColorBase",          "ColorSurface1",        "ColorSurface2",      "ColorAccent",
    "ColorAccentHover",   "ColorTextPrimary",     "ColorTextSecondary", "ColorSuccess",
    "ColorWarning",       "ColorDanger",          "DarkShadow",         "BrushBase",
    "BrushSurface1",      "BrushSurface2",        "BrushAccent",        "BrushAccentHover",
    "BrushTextPrimary",   "BrushTextSecondary",   "BrushSuccess",       "BrushWarning",
    "BrushDanger",        "BrushHubTreeHover",    "BrushHubTreeSelected", "BrushGlassPanel",
    "BrushHairlineBorder", "PrimaryBrush",        "SecondaryBrush",     "AccentBrush",
    "TextBrush",          "SuccessBrush",
};

// "BrushAccent" → "brushAccent": the property that holds the entry.
QByteArray PropertyName(std::string_view key) {
    QByteArray name(key.data(), static_cast<qsizetype>(key.size()));
    // ASCII arithmetic: 'B' - 'A' + 'a' is 'b'. The key must be non-empty and start with a
    // capital, which the lookups ensure by checking the list first.
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return name;
}

}  // namespace

Colors::Colors(QObject* parent) : QObject(parent) {}

Colors& Colors::Shared() {
    static Colors* const instance = new Colors(nullptr);  // lives as long as the process
    return *instance;
}

void Colors::RegisterQmlTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterSingletonType<Colors>("Brevantix", 1, 0, "Colors", [](QQmlEngine*, QJSEngine*) -> QObject* {
            // Without this the QML engine would own the singleton and delete it on shutdown,
            // leaving other users of Shared() with a dangling reference.
            QQmlEngine::setObjectOwnership(&Shared(), QQmlEngine::CppOwnership);
            return &Shared();
        });
        qmlRegisterType<HairlineBorder>("Brevantix", 1, 0, "HairlineBorder");
        qmlRegisterType<WaveBackground>("Brevantix", 1, 0, "WaveBackground");
        // Here each engine gets an instance of its own, which it owns and deletes.
        qmlRegisterSingletonType<IsStringNotEmptyConverter>(
            "Brevantix", 1, 0, "IsStringNotEmptyConverter",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new IsStringNotEmptyConverter; });
    });
}

const std::array<std::string_view, 30>& Colors::Keys() {
    return kKeys;
}

QBrush Colors::brushHairlineBorder() {
    // In bounding-box coordinates 1 means the full height, so the gradient runs from top to bottom
    // whether the shape is 30 or 300 units high.
    QLinearGradient gradient(0, 0, 0, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0.0, hairlineTop());
    gradient.setColorAt(1.0, hairlineBottom());
    return QBrush(gradient);
}

std::optional<QBrush> Colors::Find(std::string_view key) const {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return std::nullopt;
    const QVariant value = property(PropertyName(key).constData());
    // A brush is returned unchanged; an entry that holds a colour becomes a solid brush of it.
    if (value.metaType() == QMetaType::fromType<QBrush>()) return value.value<QBrush>();
    return QBrush(value.value<QColor>());
}

// Unlike Find, this keeps the entry's own type, so a colour stays a colour. An unknown key gives
// an invalid QVariant, which QML sees as undefined.
QVariant Colors::find(const QString& key) const {
    const QByteArray utf8 = key.toUtf8();
    // The view points into utf8, which therefore has to stay alive until the lookup is done.
    const std::string_view view(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (std::find(kKeys.begin(), kKeys.end(), view) == kKeys.end()) return {};
    return property(PropertyName(view).constData());
}

}  // namespace brevantix

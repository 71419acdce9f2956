/*
 * Checks the theme's colours through three ways in: the Qt property, Find with a C++ string and
 * find with a QString. The solid entries share one table of expected values, while the single
 * gradient entry is compared stop by stop. Other tests replace a colour through the property
 * system and watch which properties change and signal, and paint a HairlineBorder into an image to
 * compare pixel brightness.
 */
#include "app/desktop/theme/colors.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QMetaProperty>
#include <QPainter>
#include <QSignalSpy>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/theme/hairline_border.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix {
namespace {

// One row expects the same value under two names: Key is the lookup string and Property the Qt
// property, which differ in the case of the first letter, as in "BrushBase" and "brushBase". Argb
// has the alpha in its top byte, so 0x801D1D21 is the colour 1D1D21 at alpha 128 of 255.
struct Entry {
    const char* Key;
    const char* Property;
    QRgb Argb;
};

// Every solid entry; the gradient is checked on its own.
const std::vector<Entry> kSolidEntries = {
    {"ColorBase", "colorBase", 0xFF09090C},
    {"ColorSurface1", "colorSurface1", 0xFF1D1D21},
    {"ColorSurface2", "colorSurface2", 0xFF27272D},
    {"ColorAccent", "colorAccent", 0xFF3B82F6},
    {"ColorAccentHover", "colorAccentHover", 0xFF5B9EFF},
    {"ColorTextPrimary", "colorTextPrimary", 0xFFF1F5F9},
    {"ColorTextSecondary", "colorTextSecondary", 0xFF94A3B8},
    {"ColorSuccess", "colorSuccess", 0xFF22C55E},
    {"ColorWarning", "colorWarning", 0xFFF2C94C},
    {"ColorDanger", "colorDanger", 0xFFEF4444},
    {"DarkShadow", "darkShadow", 0xFF000000},
    {"BrushBase", "brushBase", 0xFF09090C},
    {"BrushSurface1", "brushSurface1", 0xFF1D1D21},
    {"BrushSurface2", "brushSurface2", 0xFF27272D},
    {"BrushAccent", "brushAccent", 0xFF3B82F6},
    {"BrushAccentHover", "brushAccentHover", 0xFF5B9EFF},
    {"BrushTextPrimary", "brushTextPrimary", 0xFFF1F5F9},
    {"BrushTextSecondary", "brushTextSecondary", 0xFF94A3B8},
    {"BrushSuccess", "brushSuccess", 0xFF22C55E},
    {"BrushWarning", "brushWarning", 0xFFF2C94C},
    {"BrushDanger", "brushDanger", 0xFFEF4444},
    {"BrushHubTreeHover", "brushHubTreeHover", 0x0FFFFFFF},
    {"BrushHubTreeSelected", "brushHubTreeSelected", 0x264C9EFF},
    {"BrushGlassPanel", "brushGlassPanel", 0x801D1D21},
    {"PrimaryBrush", "primaryBrush", 0xFF1D1D21},
    {"SecondaryBrush", "secondaryBrush", 0xFF27272D},
    {"AccentBrush", "accentBrush", 0xFF3B82F6},
    {"TextBrush", "textBrush", 0xFFF1F5F9},
    {"SuccessBrush", "successBrush", 0xFF22C55E},
};

class ColorsTest : public ::testing::Test {
protected:
    ColorsTest() { testkit::EnsureGuiApplication(); }
    Colors m_colors{nullptr};
};

TEST_F(ColorsTest, EveryEntryHasItsValueByPropertyAndByKey) {
    // The extra one is BrushHairlineBorder, which has no row in the table: 29 solid rows and the
    // gradient make 30 keys. A new solid entry needs a row above and a higher count in the set
    // check below.
    ASSERT_EQ(Colors::Keys().size(), kSolidEntries.size() + 1);
    std::set<std::string> keys(Colors::Keys().begin(), Colors::Keys().end());
    EXPECT_EQ(keys.size(), 30U) << "a key is listed twice";
    for (const Entry& entry : kSolidEntries) {
        SCOPED_TRACE(entry.Key);
        EXPECT_TRUE(keys.count(entry.Key));
        EXPECT_EQ(m_colors.property(entry.Property).value<QColor>().rgba(), entry.Argb);
        const std::optional<QBrush> found = m_colors.Find(entry.Key);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->style(), Qt::SolidPattern);
        EXPECT_EQ(found->color().rgba(), entry.Argb);
        EXPECT_EQ(m_colors.find(QString::fromLatin1(entry.Key)).value<QColor>().rgba(), entry.Argb);
    }
    // The hairline: straight down the painted area, #48FFFFFF at the top to #14FFFFFF at the bottom.
    for (const QBrush& hairline :
         {*m_colors.Find("BrushHairlineBorder"), m_colors.property("brushHairlineBorder").value<QBrush>()}) {
        // The style check must come first, because only a linear gradient brush may be downcast to
        // QLinearGradient on the next line.
        ASSERT_EQ(hairline.style(), Qt::LinearGradientPattern);
        const auto* gradient = static_cast<const QLinearGradient*>(hairline.gradient());
        // In this mode the coordinates run from 0 to 1 over the painted shape, so the line from
        // (0, 0) to (0, 1) spans its full height at any size.
        EXPECT_EQ(gradient->coordinateMode(), QGradient::ObjectBoundingMode);
        EXPECT_EQ(gradient->start(), QPointF(0, 0));
        EXPECT_EQ(gradient->finalStop(), QPointF(0, 1));
        const QGradientStops stops = gradient->stops();
        ASSERT_EQ(stops.size(), 2);
        // fromRgba keeps the alpha byte, the only part that differs between the two stops: 0x48 is
        // 72 and 0x14 is 20, both on white.
        EXPECT_EQ(stops[0], QGradientStop(0.0, QColor::fromRgba(0x48FFFFFF)));
        EXPECT_EQ(stops[1], QGradientStop(1.0, QColor::fromRgba(0x14FFFFFF)));
    }
}

TEST_F(ColorsTest, KeysAreExactStrings) {
    // Near misses must not match: other letter case, a trailing space, an unused number, and
    // colorBase, which is a property name and not a key.
    for (const char* key : {"brushSurface1", "BRUSHSURFACE1", "BrushSurface1 ", "", "BrushSurface3", "colorBase"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(m_colors.Find(key).has_value());
        EXPECT_FALSE(m_colors.find(QString::fromLatin1(key)).isValid());
    }
}

// Replacing a colour repaints exactly the brushes bound to it: each changes value and signals, and nothing else does.
TEST_F(ColorsTest, ReplacingAColourRepaintsExactlyItsBrushes) {
    struct Case {
        const char* Colour;
        std::set<std::string> Repainted;
    };
    const std::vector<Case> cases = {
        {"colorAccent", {"colorAccent", "brushAccent", "accentBrush"}},
        {"colorSurface1", {"colorSurface1", "brushSurface1", "primaryBrush"}},
        {"colorTextPrimary", {"colorTextPrimary", "brushTextPrimary", "textBrush"}},
    };
    const QMetaObject& meta = Colors::staticMetaObject;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Colour);
        // A new object per case starts from the default colours, so one replacement does not add
        // to the next.
        Colors colors(nullptr);
        std::map<std::string, QVariant> before;
        std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
        // Starting at propertyOffset skips what the base class declares, such as objectName.
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            before[property.name()] = property.read(&colors);
            if (property.hasNotifySignal()) {
                spies[property.name()] = std::make_unique<QSignalSpy>(&colors, property.notifySignal());
            }
        }
        // setProperty returns true only for a declared property that accepted the value.
        // 0xFF123456 is none of the starting colours, so each bound brush has to change visibly.
        ASSERT_TRUE(colors.setProperty(test.Colour, QColor::fromRgba(0xFF123456)));
        for (const auto& [name, old] : before) {
            const bool changed = colors.property(name.c_str()) != old;
            // The count test guards the lookup: operator[] on a name without a spy would insert a
            // null pointer, which must not be dereferenced.
            const bool signalled = spies.count(name) != 0 && spies[name]->count() > 0;
            const bool expected = test.Repainted.count(name) != 0;
            EXPECT_EQ(changed, expected) << name;
            EXPECT_EQ(signalled, expected) << name;
            if (expected) {
                EXPECT_EQ(colors.property(name.c_str()).value<QColor>().rgba(), 0xFF123456U) << name;
            }
        }
    }
    // The fixed tints made from the same blue and grey stay as they are.
    EXPECT_EQ(Colors::brushGlassPanel().rgba(), 0x801D1D21U);
}

// A framed card is brighter along its top edge than along its bottom edge, and the sides fade downwards.
TEST_F(ColorsTest, HairlineIsBrighterAtTheTop) {
    HairlineBorder border;
    border.setSize(QSizeF(200, 120));
    border.setRadius(12);
    QImage image(200, 120, QImage::Format_ARGB32_Premultiplied);
    // On a black ground, any brightness comes from what the border paints.
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        border.paint(&painter);
    }
    const auto brightness = [&](int x, int y) { return qGray(image.pixel(x, y)); };
    // Column 100 is mid-width and row 119 the last of 120, so both points lie clear of the
    // 12-pixel corners. Rows 30 and 90 below lie on the straight part of the left side.
    EXPECT_GT(brightness(100, 0), brightness(100, 119));
    EXPECT_GT(brightness(0, 30), brightness(0, 90));
    EXPECT_GT(brightness(100, 119), 0) << "the bottom edge is faint, not missing";
    EXPECT_EQ(brightness(100, 60), 0) << "no fill by default";
}

}  // namespace
}  // namespace brevantix

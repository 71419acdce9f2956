/*
 * Checks how the two window presentations treat a window's stored geometry and its state. The
 * desktop one restores and captures size and position through AppConfig and brings a minimised
 * window back. The container one leaves both window and configuration alone there, and instead
 * holds its window in full screen. The tests use real QWindow objects and read the outcome from
 * them.
 */
#include "app/desktop/shell/window_presentation.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <optional>
#include <vector>

#include "app/utils/app_config.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::testing {
namespace {

class WindowPresentationTest : public ::testing::Test {
protected:
    // Windows and screens need a QGuiApplication. The test bodies create their windows after this
    // has run.
    void SetUp() override { testkit::EnsureGuiApplication(); }
    WindowPresentation m_desktop{WindowPresentationProfile::Desktop};
    WindowPresentation m_container{WindowPresentationProfile::Container};
};

TEST_F(WindowPresentationTest, RestoresOnlyCompletePairs) {
    struct Case {
        std::optional<int> Width, Height, X, Y;
        QSize Size;
        QPoint Position;
    };
    // Size and position are judged separately, and each needs both of its values. Width 800
    // without a height keeps the old size 300 x 200, yet the complete position 10, 20 is still
    // applied.
    const std::vector<Case> cases = {
        {800, 600, 10, 20, {800, 600}, {10, 20}},
        {800, std::nullopt, 10, 20, {300, 200}, {10, 20}},
        {std::nullopt, 600, std::nullopt, 20, {300, 200}, {5, 5}},
        {640, 480, 10, std::nullopt, {640, 480}, {5, 5}},
        {1024, 768, -5000, 9000, {1024, 768}, {-5000, 9000}},  // off every screen: applied unchanged
    };
    for (const auto& c : cases) {
        QWindow window;
        // The starting geometry differs from the stored values, so an expected 300 x 200 or 5, 5
        // means that this part was left alone.
        window.setGeometry(5, 5, 300, 200);
        AppConfig config;
        config.WindowWidth = c.Width;
        config.WindowHeight = c.Height;
        config.WindowX = c.X;
        config.WindowY = c.Y;
        m_desktop.RestoreGeometry(window, config);
        EXPECT_EQ(window.size(), c.Size);
        EXPECT_EQ(window.position(), c.Position);

        QWindow untouched;
        untouched.setGeometry(5, 5, 300, 200);
        m_container.RestoreGeometry(untouched, config);
        EXPECT_EQ(untouched.geometry(), QRect(5, 5, 300, 200)) << "the container presentation restores nothing";
    }
}

TEST_F(WindowPresentationTest, CapturesWholeUnits) {
    // Fractions are cut off towards zero, so -3.9 becomes -3 and not -4. A value outside the range
    // of int, such as 1e12, gives 0.
    EXPECT_EQ(WindowPresentation::ToStoredUnits(1024.7), 1024);
    EXPECT_EQ(WindowPresentation::ToStoredUnits(-3.9), -3);
    EXPECT_EQ(WindowPresentation::ToStoredUnits(1e12), 0);
    QWindow window;
    window.setGeometry(40, 50, 1024, 700);
    AppConfig config;
    m_desktop.CaptureGeometry(window, config);
    EXPECT_EQ(config.WindowWidth, 1024);
    EXPECT_EQ(config.WindowHeight, 700);
    EXPECT_EQ(config.WindowX, 40);
    EXPECT_EQ(config.WindowY, 50);
    // Starts without values, so an empty width afterwards shows that the container presentation
    // stored none.
    AppConfig unchanged;
    m_container.CaptureGeometry(window, unchanged);
    EXPECT_FALSE(unchanged.WindowWidth);
}

TEST_F(WindowPresentationTest, ContainerWindowStaysAFullScreenKiosk) {
    QWindow window;
    window.setGeometry(0, 0, 300, 200);
    // Attach comes before the window is shown. The window then has to stay in full screen without
    // further calls from the test.
    m_container.Attach(window);
    m_container.ShowAndActivate(window);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_TRUE(testkit::PumpUntil([&] { return window.isVisible(); }));
    EXPECT_TRUE(window.flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowStates() & Qt::WindowFullScreen);
    EXPECT_EQ(window.size(), screen.size());
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";

    // Minimising stands for any way out of full screen. The state comes back through events, so it
    // is awaited and not read at once.
    window.setWindowStates(Qt::WindowMinimized);
    EXPECT_TRUE(testkit::PumpUntil([&] { return bool(window.windowStates() & Qt::WindowFullScreen); }))
        << "leaving full screen is undone while the window is visible";
    window.close();
}

TEST_F(WindowPresentationTest, DesktopShowRestoresAMinimisedWindow) {
    QWindow window;
    window.setGeometry(0, 0, 300, 200);
    window.show();
    window.setWindowStates(Qt::WindowMinimized);
    // Bringing the window forward must clear the minimised state and keep the size of 300 x 200.
    m_desktop.BringToFront(window);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_EQ(window.size(), QSize(300, 200));
    window.close();
}

}  // namespace
}  // namespace brevantix::testing

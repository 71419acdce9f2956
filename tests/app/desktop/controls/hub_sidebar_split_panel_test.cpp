#include "app/desktop/controls/hub_sidebar_split_panel.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <memory>
#include <vector>

#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_sidebar_split_panel_test {
namespace {

// The panel with its layout pass callable, as a window's polish would call it.
class Panel final : public HubSidebarSplitPanel {
public:
    using HubSidebarSplitPanel::updatePolish;
};

class SplitPanelTest : public ::testing::Test {
protected:
    SplitPanelTest() { testkit::EnsureGuiApplication(); }

    QQuickItem* Child(double need, double width = 100) {
        auto* child = new QQuickItem(&m_panel);
        child->setImplicitHeight(need);
        child->setImplicitWidth(width);
        return child;
    }
    // Lays the panel out at 236 × `height` with the spacing `spacing`.
    void Layout(double height, double spacing = 12) {
        m_panel.SetSpacing(spacing);
        m_panel.setSize(QSizeF(236, height));
        m_panel.updatePolish();
    }

    Panel m_panel;
};

struct Split {
    double Available;
    double First;
    double Second;
    double ExpectedFirst;
    double ExpectedSecond;
};

TEST(SplitPanelSections, ShareTheHeightByNeed) {
    const std::vector<Split> table = {
        {600, 100, 100, 100, 500},  // two small sections: the first its need, the second the rest
        {588, 900, 150, 438, 150},  // a long first and a short second
        {600, 900, 800, 300, 300},  // both long: half each
        {600, 300, 900, 300, 300},  // exactly half fits
        {600, 301, 299, 301, 299},  // the first above half, the second fits
        {600, 0, 0, 0, 600},        // nothing needed: the second takes everything
        {-10, 50, 50, 0, 0},        // no room at all (inputs count as at least 0)
        {600, -40, 100, 0, 600},
    };
    for (const Split& row : table) {
        const auto [first, second] = HubSidebarSplitPanel::CalculateSections(row.Available, row.First, row.Second);
        EXPECT_DOUBLE_EQ(first, row.ExpectedFirst) << row.Available << " " << row.First << " " << row.Second;
        EXPECT_DOUBLE_EQ(second, row.ExpectedSecond) << row.Available << " " << row.First << " " << row.Second;
    }
}

TEST_F(SplitPanelTest, TwoSectionsAreStackedWithTheSpacingBetween) {
    QQuickItem* first = Child(100);
    QQuickItem* second = Child(100);
    Layout(612);
    EXPECT_EQ(first->position(), QPointF(0, 0));
    EXPECT_EQ(first->size(), QSizeF(236, 100));
    EXPECT_EQ(second->position(), QPointF(0, 112));
    EXPECT_EQ(second->size(), QSizeF(236, 500));
    // The natural height: both needs and the spacing.
    EXPECT_DOUBLE_EQ(m_panel.implicitHeight(), 212);
    EXPECT_DOUBLE_EQ(m_panel.implicitWidth(), 100);
}

TEST_F(SplitPanelTest, ALongFirstListGivesWayToAShortSecond) {
    QQuickItem* first = Child(900);
    QQuickItem* second = Child(150);
    Layout(600);
    EXPECT_DOUBLE_EQ(first->height(), 438);
    EXPECT_DOUBLE_EQ(second->y(), 450);
    EXPECT_DOUBLE_EQ(second->height(), 150);
}

TEST_F(SplitPanelTest, ASingleChildGetsItsNeedOrTheWholeHeight) {
    QQuickItem* only = Child(200);
    Layout(600);
    EXPECT_DOUBLE_EQ(only->height(), 200);  // no spacing without a second child
    only->setImplicitHeight(301);
    m_panel.updatePolish();
    EXPECT_DOUBLE_EQ(only->height(), 600);
}

TEST_F(SplitPanelTest, ANegativeSpacingCountsAsNoneAndALowPanelLeavesNoRoom) {
    QQuickItem* first = Child(100);
    QQuickItem* second = Child(100);
    Layout(400, -8);
    EXPECT_DOUBLE_EQ(second->y(), 100);
    EXPECT_DOUBLE_EQ(second->height(), 300);
    Layout(10, 12);
    EXPECT_DOUBLE_EQ(first->height(), 0);
    EXPECT_DOUBLE_EQ(second->height(), 0);
}

TEST_F(SplitPanelTest, AThirdChildTakesNoSpace) {
    Child(100);
    Child(100);
    QQuickItem* third = Child(100);
    Layout(600);
    EXPECT_EQ(third->position(), QPointF(0, 0));
    EXPECT_EQ(third->size(), QSizeF(0, 0));
    EXPECT_TRUE(third->clip());
}

TEST_F(SplitPanelTest, ABurstOfCountChangesRemeasuresOnce) {
    Child(100);
    Child(100);
    for (int count = 1; count <= 5; ++count) {
        m_panel.SetFirstSectionItemCount(count);
        m_panel.SetSecondSectionItemCount(count);
    }
    EXPECT_EQ(m_panel.RemeasureCount(), 0);  // posted, not run inside the burst
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_panel.RemeasureCount() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_panel.RemeasureCount(), 1);
    // The same count again is no change; a new burst posts again.
    m_panel.SetFirstSectionItemCount(5);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_panel.RemeasureCount(), 1);
    m_panel.SetFirstSectionItemCount(6);
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_panel.RemeasureCount() == 2; }));
}

}  // namespace
}  // namespace brevantix::hub_sidebar_split_panel_test

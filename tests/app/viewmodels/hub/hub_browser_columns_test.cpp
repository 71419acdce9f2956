/*
 * Checks how three column widths share a viewport, how splitters and sort clicks change them, and
 * how a drag state machine reports its changes. The column tests use one fixture whose view model
 * starts at 364, 165 and 96, exactly filling 625, so each expected width can be worked out from
 * those numbers. They read state through the getters and catch notifications with signal spies or
 * an ordered list, because both the number and the order of signals are checked. The drag test
 * stands alone and walks through pairs of states.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/member/hub_browser_drag_machine.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_browser_columns_test {
namespace {

class HubBrowserColumnsTest : public ::testing::Test {
protected:
    HubBrowserColumnsTest() { testkit::EnsureGuiApplication(); }

    // Compares with a tolerance because a shrunk viewport gives fractional widths: at 200 the date
    // column is about 114.9 and the size column about 69.1.
    void ExpectWidths(double name, double date, double size) const {
        EXPECT_NEAR(m_columns.NameWidth(), name, 1e-9);
        EXPECT_NEAR(m_columns.DateWidth(), date, 1e-9);
        EXPECT_NEAR(m_columns.SizeWidth(), size, 1e-9);
    }

    HubBrowserColumnsViewModel m_columns;
};

TEST_F(HubBrowserColumnsTest, FitsNarrowShrunkAndRestoredViewports) {
    ExpectWidths(364, 165, 96);
    // 30 is less than three minimum widths of 16 (48), so the minimum is dropped and each column
    // gets a third.
    m_columns.SetViewportWidth(30);
    ExpectWidths(10, 10, 10);
    m_columns.SetViewportWidth(200);
    // Overflow 165 + 96 + 16 - 200 = 77, taken in proportion to what each has above 16.
    ExpectWidths(16, 165 - 77.0 * 149 / 229, 96 - 77.0 * 80 / 229);
    // Going back to 625 must bring the first widths back, so shrinking may change only the
    // effective widths and must not overwrite the preferred ones.
    m_columns.SetViewportWidth(625);
    ExpectWidths(364, 165, 96);
}

TEST_F(HubBrowserColumnsTest, IgnoresTinyAndInvalidViewportChanges) {
    QSignalSpy name(&m_columns, &HubBrowserColumnsViewModel::nameWidthChanged);
    QSignalSpy any(&m_columns, &ViewModelBase::propertyChanged);
    // 625.05 is only 0.05 from the current width and counts as no change. Zero, negative, NaN and
    // infinite widths are dropped as well, before they can reach the width arithmetic.
    for (const double width : {625.05, 0.0, -10.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        m_columns.SetViewportWidth(width);
    }
    EXPECT_EQ(name.count(), 0);
    ExpectWidths(364, 165, 96);
    // A step of 0.2 is large enough to count. The name column alone takes the extra space, so
    // exactly one property changes.
    m_columns.SetViewportWidth(625.2);
    EXPECT_EQ(name.count(), 1);
    // Every change signal of a setter is followed by the generic one with the property's name.
    ASSERT_EQ(any.count(), 1);
    EXPECT_EQ(any.at(0).at(0).toByteArray(), QByteArray("nameWidth"));
}

TEST_F(HubBrowserColumnsTest, SplittersClampAtTheMinimumWidth) {
    // A splitter moves width between two columns and keeps the total at 625: the date column can
    // give only 165 - 16 = 149, so the name column stops at 364 + 149 = 513.
    m_columns.Resize(QStringLiteral("Name"), 10000);  // the date column gives way down to 16
    ExpectWidths(625 - 16 - 96, 16, 96);
    m_columns.Resize(QStringLiteral("Name"), -10000);  // then the name column down to 16
    ExpectWidths(16, 625 - 16 - 96, 96);
    m_columns.Resize(QStringLiteral("Date"), -10000);  // the date column gives to the size column
    ExpectWidths(16, 16, 625 - 32);
    // The size splitter trades with the name column, not with its neighbour: size drops from 593
    // to 573 and name grows from 16 to 36, while date stays at 16.
    m_columns.Resize(QStringLiteral("Size"), -20);
    ExpectWidths(36, 16, 625 - 52);
    // An unknown column name and a NaN distance must both leave the widths as they were.
    m_columns.Resize(QStringLiteral("Other"), 50);
    m_columns.Resize(QStringLiteral("Date"), std::numeric_limits<double>::quiet_NaN());
    ExpectWidths(36, 16, 625 - 52);
    // Narrow windows share the viewport; the splitters then do nothing.
    m_columns.SetViewportWidth(30);
    m_columns.Resize(QStringLiteral("Name"), 5);
    ExpectWidths(10, 10, 10);
}

TEST_F(HubBrowserColumnsTest, SortCycleRaisesSortChangedBeforeTheProperties) {
    // One list collects all three kinds of notification, so their order relative to each other can
    // be checked, which separate counters could not show.
    std::vector<std::string> order;
    m_columns.SortChanged.Add([&] { order.push_back("SortChanged"); });
    QObject::connect(&m_columns, &HubBrowserColumnsViewModel::sortChanged, [&] { order.push_back("sort"); });
    QObject::connect(&m_columns, &ViewModelBase::propertyChanged,
                     [&](const QByteArray& name) { order.push_back("any:" + name.toStdString()); });

    EXPECT_TRUE(m_columns.IsNameSorted());
    m_columns.SortBy(HubFileSortKey::Name);
    EXPECT_EQ(m_columns.Sort(), (HubFileSortOptions{HubFileSortKey::Name, HubSortDirection::Descending}));
    EXPECT_EQ(m_columns.SortIndicatorAngle(), 180);
    ASSERT_GE(order.size(), 3U);
    EXPECT_EQ(order[0], "SortChanged");
    EXPECT_EQ(order[1], "sort");
    EXPECT_EQ(order[2], "any:sort");
    EXPECT_EQ(order.back(), "any:sortIndicatorAngle");

    m_columns.SortBy(HubFileSortKey::Date);
    EXPECT_EQ(m_columns.Sort(), (HubFileSortOptions{HubFileSortKey::Date, HubSortDirection::Ascending}));
    EXPECT_TRUE(m_columns.IsDateSorted());
    EXPECT_FALSE(m_columns.IsNameSorted());
    EXPECT_EQ(m_columns.SortIndicatorAngle(), 0);
    // Two more clicks on the same column go to descending and back to ascending, so the cycle has
    // two steps and no unsorted state.
    m_columns.SortBy(HubFileSortKey::Date);
    m_columns.SortBy(HubFileSortKey::Date);
    EXPECT_EQ(m_columns.Sort().Direction, HubSortDirection::Ascending);

    order.clear();
    m_columns.SetSort(m_columns.Sort());
    EXPECT_TRUE(order.empty());

    // Turning sorting off hides the indicator. The list is cleared only afterwards, so that
    // signals from this setter are not mistaken for signals from the command below.
    m_columns.SetCanSort(false);
    EXPECT_FALSE(m_columns.IsDateSorted());
    order.clear();
    m_columns.SortByCommand()->execute(static_cast<int>(HubFileSortKey::Size));
    EXPECT_TRUE(order.empty());
    m_columns.SetCanSort(true);
    m_columns.SortByCommand()->execute(static_cast<int>(HubFileSortKey::Size));
    EXPECT_TRUE(m_columns.IsSizeSorted());
}

TEST(HubBrowserDragMachineTest, EveryStateFollowsEveryOtherAndTheCurrentOneRaisesNothing) {
    testkit::LogCapture log;
    HubBrowserDragMachine drag;
    int changed = 0;
    drag.Changed.Add([&] { ++changed; });
    EXPECT_EQ(drag.State(), HubBrowserDragState::Idle);
    drag.Set(HubBrowserDragState::Upload);
    drag.Set(HubBrowserDragState::Upload);
    EXPECT_EQ(changed, 1);
    const HubBrowserDragState states[] = {HubBrowserDragState::Idle, HubBrowserDragState::ExternalLink,
                                          HubBrowserDragState::InternalMove, HubBrowserDragState::Upload,
                                          HubBrowserDragState::Rejected};
    for (const auto from : states) {
        for (const auto to : states) {
            drag.Set(from);
            // Read after moving to the start state, because that move may itself raise a change.
            // Only the step from one state to the other is counted.
            const int before = changed;
            drag.Set(to);
            EXPECT_EQ(drag.State(), to);
            EXPECT_EQ(changed - before, from == to ? 0 : 1);
        }
    }
    // A failing listener is logged, never thrown at the caller.
    drag.Changed.Add([] { throw InvalidOperationException("listener broke"); });
    // The loops end in Rejected, so Idle is a real change and the throwing listener does run.
    drag.Set(HubBrowserDragState::Idle);
    EXPECT_EQ(log.LinesStartingWith("[HubBrowser] Invalid drag transition to Idle.").size(), 1U);
}

}  // namespace
}  // namespace brevantix::hub_browser_columns_test

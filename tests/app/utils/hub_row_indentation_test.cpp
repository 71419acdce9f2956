/*
 * Checks the layout arithmetic for a tree row inside a Name column, from nesting depth, column
 * width and left padding to the resulting sizes. One table covers normal, capped and very narrow
 * columns, and a second test covers negative input.
 */
#include "app/utils/hub_row_indentation.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brevantix {
namespace {

struct IndentationCase {
    const char* Name;
    int Depth;
    double NameWidth;
    double LeftPadding;
    HubRowIndentation Expected;  // indent, slot, chevron width, chevron margin, name offset, name cell
};

TEST(HubRowIndentationTest, PlacesRowsSoThatTheNameCellEndsAtTheNameColumn) {
    // A level adds 16, but the indent is capped so that 80 remains for the name after the 36 wide
    // slot. At level 6 in a 200 column, 96 is cut to 200 - 36 - 80 = 84, so the name starts at
    // 120. The chevron margin is half of what the slot leaves over: (30 - 12) / 2 = 9.
    const IndentationCase cases[] = {
        {"top level", 0, 364, 0, {0, 36, 12, 12, 36, 328}},
        {"level 3", 3, 364, 0, {48, 36, 12, 12, 84, 280}},
        {"left padding", 1, 364, 8, {16, 36, 12, 12, 60, 304}},
        {"level 5 under a 200 column", 5, 200, 0, {80, 36, 12, 12, 116, 84}},
        {"level 6 capped", 6, 200, 0, {84, 36, 12, 12, 120, 80}},
        {"level 40 capped", 40, 200, 0, {84, 36, 12, 12, 120, 80}},
        {"116 wide: no indent", 4, 116, 0, {0, 36, 12, 12, 36, 80}},
        {"below 116: no indent", 4, 100, 0, {0, 36, 12, 12, 36, 64}},
        {"below 36: the slot is the column", 2, 30, 0, {0, 30, 12, 9, 30, 0}},
        {"below 12: the chevron is the column", 2, 10, 0, {0, 10, 10, 0, 10, 0}},
        {"a zero column", 3, 0, 0, {0, 0, 0, 0, 0, 0}},
        {"padding beyond the column", 0, 40, 20, {0, 36, 12, 12, 56, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const HubRowIndentation got = ComputeHubRowIndentation(c.Depth, c.NameWidth, c.LeftPadding);
        EXPECT_DOUBLE_EQ(got.Indent, c.Expected.Indent);
        EXPECT_DOUBLE_EQ(got.ExpanderSlot, c.Expected.ExpanderSlot);
        EXPECT_DOUBLE_EQ(got.ChevronWidth, c.Expected.ChevronWidth);
        EXPECT_DOUBLE_EQ(got.ChevronMargin, c.Expected.ChevronMargin);
        EXPECT_DOUBLE_EQ(got.NameOffset, c.Expected.NameOffset);
        EXPECT_DOUBLE_EQ(got.NameCell, c.Expected.NameCell);
        // The cell never goes negative (nor to a negative zero), and where the row has room it ends exactly at
        // the Name column's right edge.
        EXPECT_FALSE(std::signbit(got.NameCell));
        // Excludes rows whose name would start beyond the column, such as padding 20 plus slot 36
        // = 56 in a width of 40.
        if (got.NameOffset <= c.NameWidth) {
            EXPECT_DOUBLE_EQ(got.NameOffset + got.NameCell, c.NameWidth);
        }
    }
}

TEST(HubRowIndentationTest, NegativeInputsCountAsZero) {
    EXPECT_EQ(ComputeHubRowIndentation(-3, 364, -10), ComputeHubRowIndentation(0, 364, 0));
    const HubRowIndentation none = ComputeHubRowIndentation(2, -50, 0);
    EXPECT_DOUBLE_EQ(none.NameOffset, 0);
    // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(none.NameCell));
}

}  // namespace
}  // namespace brevantix

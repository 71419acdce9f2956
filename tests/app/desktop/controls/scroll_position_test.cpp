#include "app/desktop/controls/scroll_position.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brevantix {
namespace scroll_position_test {

ScrollAnchorRow Row(std::optional<std::string> key, std::optional<double> top, double height = 40) {
    return ScrollAnchorRow{std::move(key), top, height};
}

struct CaptureCase {
    const char* Name;
    double Offset;
    std::vector<ScrollAnchorRow> Rows;
    std::optional<std::string> Key;
    double RelativeY;
    double OffsetY;
};

TEST(ScrollPositionTest, CaptureTakesTheFirstRowStillInView) {
    const std::vector<CaptureCase> cases = {
        {"at the top", 0, {Row("a", 0)}, std::nullopt, 0, 0},
        {"96 is still the top", 96, {Row("a", -96, 200)}, std::nullopt, 0, 0},
        {"97 anchors", 97, {Row("a", -40, 30), Row("b", -10, 30), Row("c", 20)}, "b", -10, 97},
        {"half out of view", 300, {Row("a", -60), Row("b", -20), Row("c", 20)}, "b", -20, 300},
        {"bottom exactly at the top", 300, {Row("a", -40), Row("b", 0)}, "b", 0, 300},
        {"a row without an element is skipped", 300, {Row("a", std::nullopt, 400), Row("b", 5)}, "b", 5, 300},
        {"nothing in view", 300, {Row("a", -80), Row("b", -40)}, std::nullopt, 0, 300},
        {"no rows", 300, {}, std::nullopt, 0, 300},
        {"an anchor without a key keeps the offset", 300, {Row(std::nullopt, -10), Row("b", 30)}, std::nullopt, 0,
         300},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ScrollPosition position = CaptureScrollPosition(c.Offset, c.Rows);
        EXPECT_EQ(position.EventKey, c.Key);
        EXPECT_DOUBLE_EQ(position.RelativeY, c.RelativeY);
        EXPECT_DOUBLE_EQ(position.OffsetY, c.OffsetY);
    }
}

struct RestoreCase {
    const char* Name;
    ScrollPosition Position;
    double Offset;
    std::vector<ScrollAnchorRow> Rows;
    double MaxOffset;
    double Expected;
};

TEST(ScrollPositionTest, RestorePutsTheAnchorBackOrFallsBackToTheSavedOffset) {
    const std::vector<RestoreCase> cases = {
        {"rows inserted above move the anchor down", {"b", -10, 500}, 500, {Row("n", 50), Row("b", 1990)}, 10'000,
         2500},
        {"the anchor where it was", {"b", -10, 500}, 500, {Row("b", -10)}, 10'000, 500},
        {"the anchor is gone", {"b", -10, 500}, 800, {Row("a", 0), Row("c", 40)}, 10'000, 500},
        {"keys compare case-sensitively", {"b", -10, 500}, 800, {Row("B", 0)}, 10'000, 500},
        {"a match without an element does not end the walk",
         {"b", 0, 500},
         500,
         {Row("b", std::nullopt), Row("b", 100)},
         10'000,
         600},
        {"no anchor, near the top", {std::nullopt, 0, 0}, 400, {Row("a", 0)}, 10'000, 0},
        {"no anchor, further down", {std::nullopt, 0, 350}, 0, {}, 10'000, 350},
        {"the saved offset is clamped at the end", {std::nullopt, 0, 900}, 0, {}, 600, 600},
        {"the anchor's offset is clamped at the end", {"b", 0, 500}, 500, {Row("b", 400)}, 700, 700},
        {"the anchor's offset is clamped at the top", {"b", 50, 500}, 100, {Row("b", -100)}, 10'000, 0},
        {"content shorter than the view", {std::nullopt, 0, 300}, 0, {}, -50, 0},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_DOUBLE_EQ(RestoredScrollOffset(c.Position, c.Offset, c.Rows, c.MaxOffset), c.Expected);
    }
}

}  // namespace scroll_position_test
}  // namespace brevantix

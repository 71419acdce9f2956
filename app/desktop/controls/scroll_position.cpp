/*
 * Saves a list's scroll position as an anchor row plus a plain offset before its rows change, and
 * turns the saved value back into an offset afterwards.
 */
#include "app/desktop/controls/scroll_position.hpp"

#include <algorithm>

namespace brevantix {

ScrollPosition CaptureScrollPosition(double offset, std::span<const ScrollAnchorRow> rows) {
    if (offset <= kScrollAnchorTopZone) {
        return ScrollPosition{};
    }
    for (const ScrollAnchorRow& row : rows) {
        if (row.Top && *row.Top + row.Height > 0) {
            // A row without a key cannot be found again: the offset alone is kept.
            return ScrollPosition{row.EventKey, row.EventKey ? *row.Top : 0.0, offset};
        }
    }
    return ScrollPosition{std::nullopt, 0, offset};
}

double RestoredScrollOffset(const ScrollPosition& position, double offset, std::span<const ScrollAnchorRow> rows,
                            double maxOffset) {
    double target = position.OffsetY;
    if (position.EventKey) {
        const auto anchor = std::find_if(rows.begin(), rows.end(), [&](const ScrollAnchorRow& row) {
            return row.Top && row.EventKey == position.EventKey;
        });
        if (anchor != rows.end()) {
            // At offset 500, a row captured at -20 that now sits at 180 gives 500 + 180 + 20 =
            // 700.
            target = offset + *anchor->Top - position.RelativeY;
        }
    }
    // The inner max keeps the bounds ordered, as std::clamp requires, when maxOffset is negative.
    return std::clamp(target, 0.0, std::max(0.0, maxOffset));
}

}  // namespace brevantix

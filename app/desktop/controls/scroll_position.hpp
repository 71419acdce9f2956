#pragma once
// Scroll anchoring of a list whose rows are merged under the reader: before the merge the first row still (partly)
// in view is remembered with its height on the screen, and after it the offset that puts that row back at that
// height is computed. Offsets are measured from the top of the content; a row's top is relative to the top of the
// visible area (negative when it starts above it).
#include <optional>
#include <span>
#include <string>

namespace brevantix {

struct ScrollPosition {
    // The anchor row's key; none when no anchor was taken.
    std::optional<std::string> EventKey;
    // The anchor row's top relative to the top of the visible area at capture time; 0 without an anchor.
    double RelativeY = 0;
    // The offset to fall back to: the offset at capture time, or 0 when that was near the top.
    double OffsetY = 0;
};

// One row as laid out now: `Top` is none while the row has no laid-out element.
struct ScrollAnchorRow {
    std::optional<std::string> EventKey;
    std::optional<double> Top;
    double Height = 0;
};

// At this offset or less the reader is at the top: no anchor is taken and the top is restored.
inline constexpr double kScrollAnchorTopZone = 96;

// The position to keep across a merge, from the offset and the rows in list order before it.
ScrollPosition CaptureScrollPosition(double offset, std::span<const ScrollAnchorRow> rows);

// The offset that puts the anchor back where it was, from the offset and rows after the merge; the saved offset
// when the anchor is gone. Limited to 0 .. `maxOffset`.
double RestoredScrollOffset(const ScrollPosition& position, double offset, std::span<const ScrollAnchorRow> rows,
                            double maxOffset);

}  // namespace brevantix

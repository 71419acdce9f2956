#include "app/utils/hub_row_indentation.hpp"

#include <algorithm>

namespace brevantix {

namespace {
constexpr double kLevelIndent = 16;
constexpr double kExpanderSlot = 36;
constexpr double kChevronWidth = 12;
// What the Name column keeps for the row's icon and name however deep the row lies.
constexpr double kNameReserve = 80;

// Raises negatives, and a negative zero, to +0.
double NotNegative(double value) {
    return value > 0 ? value : 0.0;
}
}  // namespace

HubRowIndentation ComputeHubRowIndentation(int depth, double nameWidth, double leftPadding) {
    nameWidth = NotNegative(nameWidth);
    HubRowIndentation result;
    result.ExpanderSlot = std::min(nameWidth, kExpanderSlot);
    result.ChevronWidth = std::min(result.ExpanderSlot, kChevronWidth);
    result.ChevronMargin = (result.ExpanderSlot - result.ChevronWidth) / 2;
    result.Indent = std::min(std::max(depth, 0) * kLevelIndent,
                             NotNegative(nameWidth - result.ExpanderSlot - kNameReserve));
    result.NameOffset = result.Indent + result.ExpanderSlot + NotNegative(leftPadding);
    result.NameCell = NotNegative(nameWidth - result.NameOffset);
    return result;
}

}  // namespace brevantix

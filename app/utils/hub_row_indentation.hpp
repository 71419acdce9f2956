#pragma once
// The indentation of one hub file-tree row: where its expander sits and how much of the Name column the row still
// owns, so that the Date and Size cells start at the Name column's right edge at every depth. All values are in
// device-independent pixels from the tree's content edge; none is negative.

namespace brevantix {

struct HubRowIndentation {
    double Indent = 0;          // the level's indentation, capped so that 80 px of the Name column stay free
    double ExpanderSlot = 0;    // the slot of the expand/collapse chevron, at most 36
    double ChevronWidth = 0;    // the chevron's width, at most 12, centred in the slot
    double ChevronMargin = 0;   // left and right margin of the chevron in its slot
    double NameOffset = 0;      // indent + slot + the tree's left padding
    double NameCell = 0;        // the Name cell: NameWidth less the offset, at least 0

    bool operator==(const HubRowIndentation&) const = default;
};

// `depth` 0 is a top-level row.
HubRowIndentation ComputeHubRowIndentation(int depth, double nameWidth, double leftPadding);

}  // namespace brevantix

/*
 * Keeps a flat row array in step with nested node lists by turning their insert, remove, move and
 * expansion signals into row-range changes. Signals from a followed list reach the On... handlers,
 * which find the affected block in m_rows by node and depth, change it between the matching begin
 * and end calls, then adjust which folders are watched. Both the search and the block limits rely
 * on m_rows staying in depth-first order. Folders with a row are watched even while collapsed, so
 * a later expansion is noticed.
 */
#include "app/viewmodels/hub/hub_remote_tree_rows.hpp"

#include <algorithm>

namespace brevantix {

HubRemoteTreeRows::HubRemoteTreeRows(HubRemoteNodeList& roots, QObject* parent)
    : QAbstractListModel(parent), m_roots(roots) {
    // The root list has no owner node, which the handlers read as depth 0 and always shown.
    Follow(m_roots, nullptr, m_rootConnections);
    for (int i = 0; i < m_roots.count(); ++i) AppendVisible(m_roots.At(i), 0, m_rows);
    // Watching is a separate pass over the finished rows, so collapsed folders are connected too
    // and can report their expansion.
    for (const Row& row : m_rows) Watch(row.Node);
}

HubRemoteTreeRows::~HubRemoteTreeRows() {
    // For the roots the fourth slot is never filled, and disconnecting an empty connection does
    // nothing.
    for (auto& connection : m_rootConnections) disconnect(connection);
    for (auto& connections : m_watched) {
        for (auto& connection : connections) disconnect(connection);
    }
}

int HubRemoteTreeRows::rowCount(const QModelIndex& parent) const {
    // A list model has no children below a row, so a valid parent gets 0.
    return parent.isValid() ? 0 : count();
}

QVariant HubRemoteTreeRows::data(const QModelIndex& index, int role) const {
    // Rejects an index that is out of range, belongs to another model or has a parent, so the
    // lookup below cannot run past m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
        case NodeRole:
            // Stored as a plain QObject pointer so QML receives the node as an object.
            return QVariant::fromValue(static_cast<QObject*>(row.Node));
        case DepthRole:
            return row.Depth;
        case IsFolderRole:
            return row.Node->IsFolder();
        case IsLoadingPlaceholderRole:
            return row.Node->IsLoadingPlaceholder();
        case IsLoadMoreRole:
            return row.Node->IsLoadMoreRow();
        default:
            return {};
    }
}

QHash<int, QByteArray> HubRemoteTreeRows::roleNames() const {
    return {{NodeRole, "node"},
            {DepthRole, "depth"},
            {IsFolderRole, "isFolder"},
            {IsLoadingPlaceholderRole, "isLoadingPlaceholder"},
            {IsLoadMoreRole, "isLoadMoreRow"}};
}

HubRemoteNodeViewModel* HubRemoteTreeRows::NodeAt(int row) const {
    return row >= 0 && row < count() ? m_rows.at(row).Node : nullptr;
}

int HubRemoteTreeRows::DepthAt(int row) const {
    // -1 marks a row out of range, since 0 is a real depth.
    return row >= 0 && row < count() ? m_rows.at(row).Depth : -1;
}

void HubRemoteTreeRows::Follow(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, Connections& connections) {
    // The lambdas capture this pointer by value; the reference parameter itself would be gone when
    // a signal arrives.
    HubRemoteNodeList* source = &list;
    connections[0] = connect(source, &QAbstractItemModel::rowsInserted, this,
                             [this, source, owner](const QModelIndex&, int first, int last) {
                                 OnInserted(*source, owner, first, last);
                             });
    // Removal is handled before it happens, while the list can still name the nodes that are
    // leaving; insertions and moves are handled afterwards, when the list already has its new
    // order.
    connections[1] = connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                             [this, source, owner](const QModelIndex&, int first, int last) {
                                 OnAboutToRemove(*source, owner, first, last);
                             });
    connections[2] = connect(source, &QAbstractItemModel::rowsMoved, this,
                             [this, source, owner](const QModelIndex&, int start, int, const QModelIndex&, int row) {
                                 OnMoved(*source, owner, start, row);
                             });
}

void HubRemoteTreeRows::Watch(HubRemoteNodeViewModel* node) {
    // Files and placeholder rows never show rows below them.
    if (!node->IsFolder() || node->IsPlaceholder() || m_watched.contains(node)) return;
    Connections& connections = m_watched[node];
    Follow(node->Children(), node, connections);
    connections[3] = connect(node, &HubRemoteNodeViewModel::isExpandedChanged, this,
                             [this, node] { OnExpandedChanged(node); });
}

void HubRemoteTreeRows::Unwatch(HubRemoteNodeViewModel* node) {
    const auto found = m_watched.find(node);
    if (found == m_watched.end()) return;
    for (auto& connection : *found) disconnect(connection);
    m_watched.erase(found);
}

bool HubRemoteTreeRows::Shows(HubRemoteNodeViewModel* owner) const {
    // A collapsed folder stays watched, so its list still sends signals; they are dropped here,
    // and OnExpandedChanged reads the list afresh when the folder opens.
    return !owner || (owner->IsExpanded() && RowOf(owner) >= 0);
}

// Positions are searched on demand rather than stored, because an insertion or removal shifts the
// rows after it.
int HubRemoteTreeRows::RowOf(const HubRemoteNodeViewModel* node) const {
    for (int i = 0; i < count(); ++i) {
        if (m_rows.at(i).Node == node) return i;
    }
    return -1;
}

// Depth alone marks the end: with depths 0, 1, 2, 1, 0 the subtree at row 1 ends at 3, the next
// row that is not deeper. The row must be valid.
int HubRemoteTreeRows::SubtreeEnd(int row) const {
    const int depth = m_rows.at(row).Depth;
    int end = row + 1;
    while (end < count() && m_rows.at(end).Depth > depth) ++end;
    return end;
}

int HubRemoteTreeRows::InsertionRow(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int position) const {
    if (position == 0) return owner ? RowOf(owner) + 1 : 0;
    // The preceding sibling's whole subtree is skipped. If A is at row 0 with two visible
    // children, an item inserted after it goes to row 3, not row 1.
    return SubtreeEnd(RowOf(list.At(position - 1)));
}

void HubRemoteTreeRows::AppendVisible(HubRemoteNodeViewModel* node, int depth, QList<Row>& out) const {
    out.append({node, depth});
    const HubRemoteNodeList* children = node->ChildRows();
    // The node itself is already in the output, so a collapsed folder, or one without a child
    // list, still gives its own row.
    if (!node->IsExpanded() || !children || node->IsPlaceholder()) return;
    for (int i = 0; i < children->count(); ++i) AppendVisible(children->At(i), depth + 1, out);
}

void HubRemoteTreeRows::OnInserted(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int first, int last) {
    if (!Shows(owner)) return;
    const int depth = owner ? m_rows.at(RowOf(owner)).Depth + 1 : 0;
    const int at = InsertionRow(list, owner, first);
    QList<Row> added;
    for (int i = first; i <= last; ++i) AppendVisible(list.At(i), depth, added);
    // The last row is inclusive: three rows added at 4 are announced as 4 to 6. Each inserted node
    // adds at least its own row, so the range is not empty.
    beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
    // Opens a gap of filler rows, then fills it in one copy, so the later rows shift only once.
    m_rows.insert(at, added.size(), Row{nullptr, 0});
    std::copy(added.begin(), added.end(), m_rows.begin() + at);
    endInsertRows();
    for (const Row& row : added) Watch(row.Node);
    emit countChanged();
}

void HubRemoteTreeRows::OnAboutToRemove(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int first, int last) {
    if (!Shows(owner)) return;
    const int start = RowOf(list.At(first));
    // The removed siblings sit next to each other, so the block runs from the first one's row to
    // the end of the last one's subtree. With these at rows 1 and 3, and two rows below the
    // latter, rows 1 to 5 go.
    const int end = SubtreeEnd(RowOf(list.At(last)));
    if (start < 0 || end <= start) return;
    beginRemoveRows({}, start, end - 1);
    // Must run before the rows are removed, as m_rows is what names the nodes to disconnect.
    for (int i = start; i < end; ++i) Unwatch(m_rows.at(i).Node);
    m_rows.remove(start, end - start);
    endRemoveRows();
    emit countChanged();
}

// The list is already in its new order while m_rows still has the old one, so the list tells who
// the new neighbour is and m_rows tells where it stands. The same nodes stay visible, so neither
// the connections nor the count change.
void HubRemoteTreeRows::OnMoved(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int start, int destination) {
    if (!Shows(owner)) return;
    // One row moved; it now sits at `to`.
    const int to = destination > start ? destination - 1 : destination;
    const int first = RowOf(list.At(to));
    const int end = SubtreeEnd(first);
    // Where it goes among the rows as they still are: after the subtree of its new predecessor.
    int target = 0;
    if (to == 0) {
        target = owner ? RowOf(owner) + 1 : 0;
    } else {
        target = SubtreeEnd(RowOf(list.At(to - 1)));
    }
    // A target inside the block or at either edge means no change, and beginMoveRows does not
    // accept such a destination.
    if (target >= first && target <= end) return;
    beginMoveRows({}, first, end - 1, {}, target);
    const QList<Row> moved = m_rows.mid(first, end - first);
    m_rows.remove(first, end - first);
    // Removing the block first shifts later rows up. Moving one row from 0 to target 5 therefore
    // inserts at 4, while a move upwards needs no correction.
    const int insertAt = target > first ? target - static_cast<int>(moved.size()) : target;
    m_rows.insert(insertAt, moved.size(), Row{nullptr, 0});
    std::copy(moved.begin(), moved.end(), m_rows.begin() + insertAt);
    endMoveRows();
}

void HubRemoteTreeRows::OnExpandedChanged(HubRemoteNodeViewModel* node) {
    const int row = RowOf(node);
    if (row < 0) return;
    const int depth = m_rows.at(row).Depth;
    if (node->IsExpanded()) {
        // Rows below the folder are already there, and adding them again would duplicate them.
        if (SubtreeEnd(row) != row + 1) return;  // already shown
        QList<Row> added;
        const HubRemoteNodeList* children = node->ChildRows();
        for (int i = 0; children && i < children->count(); ++i) AppendVisible(children->At(i), depth + 1, added);
        // Opening an empty folder changes no row, so no range is announced; rows that arrive later
        // come through OnInserted.
        if (added.isEmpty()) return;
        beginInsertRows({}, row + 1, row + static_cast<int>(added.size()));
        m_rows.insert(row + 1, added.size(), Row{nullptr, 0});
        std::copy(added.begin(), added.end(), m_rows.begin() + row + 1);
        endInsertRows();
        for (const Row& shown : added) Watch(shown.Node);
    } else {
        const int end = SubtreeEnd(row);
        if (end == row + 1) return;
        beginRemoveRows({}, row + 1, end - 1);
        // The collapsed folder itself is left watched, so it can be opened again; only the rows
        // below it are disconnected.
        for (int i = row + 1; i < end; ++i) Unwatch(m_rows.at(i).Node);
        m_rows.remove(row + 1, end - row - 1);
        endRemoveRows();
    }
    emit countChanged();
}

}  // namespace brevantix

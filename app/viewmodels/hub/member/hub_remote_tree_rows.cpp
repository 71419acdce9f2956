/*
 * Keeps a flat, depth-first list of node and depth pairs in step with a tree of nested list
 * models. Follow turns the signals of one child list into handler calls, and Watch does so for a
 * shown folder and its expansion. The handlers find row ranges from the depths alone and mostly
 * pass them to InsertRows and RemoveRows, which also start and stop watching the nodes concerned.
 * Rows are looked up by scanning m_rows, so no stored row number can go out of date. Every handler
 * except the one for removal asks Defers first, because inside a batch the rows may lag behind the
 * lists.
 */
#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"

#include <algorithm>

#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"

namespace brevantix {

template <>
struct HubTreeRowsTraits<HubRemoteNodeViewModel> {
    static HubRemoteNodeList* ChildRows(const HubRemoteNodeViewModel& node) { return node.ChildRows(); }
    static HubRemoteNodeList& Children(HubRemoteNodeViewModel& node) { return node.Children(); }
    // Files and placeholder rows never show rows below them.
    static bool HasRows(const HubRemoteNodeViewModel& node) { return node.IsFolder() && !node.IsPlaceholder(); }
    // Pointer to the member signal, so that Watch can connect to either node type without knowing
    // its class.
    static constexpr auto ExpandedChanged = &HubRemoteNodeViewModel::isExpandedChanged;
    // The remote tree hides nothing.
    static constexpr bool CanHide = false;
    // AppendVisible asks this for both node types, so it must exist here although CanHide already
    // keeps Follow from connecting dataChanged.
    static bool IsHidden(const HubRemoteNodeViewModel&) { return false; }
    static QVariant Data(const HubRemoteNodeViewModel& node, int role) {
        switch (role) {
            case HubTreeRowsBase::IsFolderRole:
                return node.IsFolder();
            case HubTreeRowsBase::IsLoadingPlaceholderRole:
                return node.IsLoadingPlaceholder();
            case HubTreeRowsBase::IsLoadMoreRole:
                return node.IsLoadMoreRow();
            default:
                return {};
        }
    }
    static QHash<int, QByteArray> Roles() {
        return {{HubTreeRowsBase::IsFolderRole, "isFolder"},
                {HubTreeRowsBase::IsLoadingPlaceholderRole, "isLoadingPlaceholder"},
                {HubTreeRowsBase::IsLoadMoreRole, "isLoadMoreRow"}};
    }
};

template <>
struct HubTreeRowsTraits<HubNodeViewModel> {
    static HubNodeList* ChildRows(const HubNodeViewModel& node) { return node.ChildRows(); }
    static HubNodeList& Children(HubNodeViewModel& node) { return node.Children(); }
    static bool HasRows(const HubNodeViewModel& node) { return node.IsFolder() && !node.IsPlaceholder(); }
    static constexpr auto ExpandedChanged = &HubNodeViewModel::isExpandedChanged;
    // A preview hides what the previewed member cannot see, with its subtree.
    static constexpr bool CanHide = true;
    static bool IsHidden(const HubNodeViewModel& node) { return !node.IsPreviewVisible(); }
    // Only the folder flag has a value in this tree; any other role that reaches this point yields
    // an invalid QVariant.
    static QVariant Data(const HubNodeViewModel& node, int role) {
        return role == HubTreeRowsBase::IsFolderRole ? QVariant(node.IsFolder()) : QVariant();
    }
    static QHash<int, QByteArray> Roles() { return {{HubTreeRowsBase::IsFolderRole, "isFolder"}}; }
};

template <class Node>
HubTreeRows<Node>::HubTreeRows(List& roots, QObject* parent) : HubTreeRowsBase(parent), m_roots(roots) {
    // The rows are filled without begin and end signals, since nothing can be attached to the
    // model during its construction. Watching waits until the list is complete.
    Follow(m_roots, nullptr, m_rootConnections);
    for (int i = 0; i < m_roots.count(); ++i) AppendVisible(m_roots.At(i), 0, m_rows);
    for (const Row& row : m_rows) Watch(row.Item);
}

template <class Node>
HubTreeRows<Node>::~HubTreeRows() {
    // The lambdas use m_rows and m_watched, which are destroyed before the QObject base would cut
    // the connections itself, so they are cut here first.
    DisconnectAll();
}

template <class Node>
void HubTreeRows<Node>::DisconnectAll() {
    // Slots that were never connected hold a default Connection, for which disconnect merely
    // returns false. This covers index 3 of the root list, and index 4 where CanHide is false.
    for (auto& connection : m_rootConnections) disconnect(connection);
    for (auto& connections : m_watched) {
        for (auto& connection : connections) disconnect(connection);
    }
}

// Asking has a side effect: inside a batch it also marks the rows stale, which makes EndBatch
// rebuild. Call it only for a change that is really being put off.
template <class Node>
bool HubTreeRows<Node>::Defers() {
    if (m_batchDepth == 0) return false;
    m_stale = true;
    return true;
}

template <class Node>
void HubTreeRows<Node>::EndBatch() {
    // The order of the tests matters: an unmatched call stops at zero before the decrement. With
    // two nested batches the first call takes the depth from 2 to 1 and returns, and the second
    // reaches 0 and rebuilds if anything was noted.
    if (m_batchDepth == 0 || --m_batchDepth > 0 || !m_stale) return;
    m_stale = false;
    Rebuild();
}

// Starts over from the top-level list without touching the nodes the rows held, some of which may be gone.
template <class Node>
void HubTreeRows<Node>::Rebuild() {
    const int before = count();
    beginResetModel();
    // The old connections must go before Follow overwrites their handles, or the root list would
    // call each handler twice. m_watched must be emptied too, because Watch skips a node it
    // already finds there.
    DisconnectAll();
    m_watched.clear();
    m_rows.clear();
    Follow(m_roots, nullptr, m_rootConnections);
    for (int i = 0; i < m_roots.count(); ++i) AppendVisible(m_roots.At(i), 0, m_rows);
    for (const Row& row : m_rows) Watch(row.Item);
    endResetModel();
    // A reset can end with as many rows as before, unlike InsertRows and RemoveRows, which change
    // the count whenever they signal.
    if (count() != before) emit countChanged();
}

template <class Node>
int HubTreeRows<Node>::rowOf(QObject* node) const {
    // A null node ends the loop at once and gives -1.
    for (int i = 0; node && i < count(); ++i) {
        if (m_rows.at(i).Item == node) return i;
    }
    return -1;
}

template <class Node>
int HubTreeRows<Node>::parentRowOf(int row) const {
    if (row < 0 || row >= count()) return -1;
    const int depth = m_rows.at(row).Depth;
    // The nearest row above with a smaller depth is the parent. With depths 0, 1, 2, 1, row 3
    // passes over rows 2 and 1 and finds row 0.
    for (int above = row - 1; above >= 0; --above) {
        if (m_rows.at(above).Depth < depth) return above;
    }
    return -1;
}

template <class Node>
int HubTreeRows<Node>::rowCount(const QModelIndex& parent) const {
    // The tree is shown through depths, not through model parents, so no row has children as far
    // as Qt is concerned.
    return parent.isValid() ? 0 : count();
}

template <class Node>
QVariant HubTreeRows<Node>::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
        case NodeRole:
            return QVariant::fromValue(static_cast<QObject*>(row.Item));
        case DepthRole:
            return row.Depth;
        default:
            return HubTreeRowsTraits<Node>::Data(*row.Item, role);
    }
}

template <class Node>
QHash<int, QByteArray> HubTreeRows<Node>::roleNames() const {
    QHash<int, QByteArray> roles = HubTreeRowsTraits<Node>::Roles();
    roles.insert(NodeRole, "node");
    roles.insert(DepthRole, "depth");
    return roles;
}

template <class Node>
int HubTreeRows<Node>::moveFrom(int row, Move move) {
    const int last = count() - 1;
    if (last < 0) return -1;
    // With five rows and nothing selected, Up gives 4, Down gives 0, and Left and Right give -1.
    if (row < 0 || row > last) {
        if (move == MoveUp) return last;
        return move == MoveDown ? 0 : -1;
    }
    Node* node = m_rows.at(row).Item;
    const bool folder = HubTreeRowsTraits<Node>::HasRows(*node);
    switch (move) {
        case MoveUp:
            return std::max(0, row - 1);
        case MoveDown:
            return std::min(last, row + 1);
        case MoveRight:
            if (!folder) return row;
            if (!node->IsExpanded()) {
                node->SetIsExpanded(true);
                return row;
            }
            // An expanded folder can be empty or have only hidden children. Then the next row is
            // not deeper and the selection stays where it is.
            return row < last && m_rows.at(row + 1).Depth > m_rows.at(row).Depth ? row + 1 : row;
        case MoveLeft:
            if (folder && node->IsExpanded()) {
                // Collapsing removes only rows below this one, so `row` still names the same
                // folder afterwards.
                node->SetIsExpanded(false);
                return row;
            }
            return parentRowOf(row) >= 0 ? parentRowOf(row) : row;
    }
    return row;
}

template <class Node>
Node* HubTreeRows<Node>::NodeAt(int row) const {
    return row >= 0 && row < count() ? m_rows.at(row).Item : nullptr;
}

template <class Node>
int HubTreeRows<Node>::DepthAt(int row) const {
    return row >= 0 && row < count() ? m_rows.at(row).Depth : -1;
}

template <class Node>
void HubTreeRows<Node>::Follow(List& list, Node* owner, Connections& connections) {
    // The lambdas capture this pointer by value; capturing `list` itself by value would try to
    // copy the model.
    List* source = &list;
    connections[0] = connect(source, &QAbstractItemModel::rowsInserted, this,
                             [this, source, owner](const QModelIndex&, int first, int last) {
                                 OnInserted(*source, owner, first, last);
                             });
    // The signal before the removal is used because the handler still has to read the leaving
    // nodes from the list.
    connections[1] = connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                             [this, source, owner](const QModelIndex&, int first, int last) {
                                 OnAboutToRemove(*source, owner, first, last);
                             });
    connections[2] = connect(source, &QAbstractItemModel::rowsMoved, this,
                             [this, source, owner](const QModelIndex&, int start, int, const QModelIndex&, int row) {
                                 OnMoved(*source, owner, start, row);
                             });
    connections[5] = connect(source, &QAbstractItemModel::layoutChanged, this,
                             [this, source, owner] { OnReordered(*source, owner); });
    if constexpr (HubTreeRowsTraits<Node>::CanHide) {
        connections[4] = connect(source, &QAbstractItemModel::dataChanged, this,
                                 [this, source, owner](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                                     // Any data change of a row leads here, whichever role it
                                     // concerns. OnHiddenChanged compares the flag with the rows
                                     // and does nothing when they already agree.
                                     for (int i = topLeft.row(); i <= bottomRight.row(); ++i) {
                                         if (Node* member = source->At(i)) OnHiddenChanged(*source, owner, member);
                                     }
                                 });
    }
}

// Collapsed folders are watched as well, since their expansion signal is what brings their rows
// in. The check for an existing entry keeps a folder from being connected twice, which would
// handle each change twice.
template <class Node>
void HubTreeRows<Node>::Watch(Node* node) {
    if (!HubTreeRowsTraits<Node>::HasRows(*node) || m_watched.contains(node)) return;
    Connections& connections = m_watched[node];
    Follow(HubTreeRowsTraits<Node>::Children(*node), node, connections);
    connections[3] = connect(node, HubTreeRowsTraits<Node>::ExpandedChanged, this,
                             [this, node] { OnExpandedChanged(node); });
}

template <class Node>
void HubTreeRows<Node>::Unwatch(Node* node) {
    const auto found = m_watched.find(node);
    if (found == m_watched.end()) return;
    for (auto& connection : *found) disconnect(connection);
    m_watched.erase(found);
}

template <class Node>
bool HubTreeRows<Node>::Shows(Node* owner) const {
    // An expanded folder may itself lie under a collapsed or hidden one; it then has no row, and
    // its children must not get any either.
    return !owner || (owner->IsExpanded() && RowOf(owner) >= 0);
}

template <class Node>
int HubTreeRows<Node>::RowOf(const Node* node) const {
    for (int i = 0; i < count(); ++i) {
        if (m_rows.at(i).Item == node) return i;
    }
    return -1;
}

template <class Node>
int HubTreeRows<Node>::SubtreeEnd(int row) const {
    // Every deeper row that follows directly belongs to the subtree. With depths 0, 1, 2, 1, 0,
    // the subtree of row 0 ends at 4 and that of row 1 at 3. The result is one past the last row.
    const int depth = m_rows.at(row).Depth;
    int end = row + 1;
    while (end < count() && m_rows.at(end).Depth > depth) ++end;
    return end;
}

template <class Node>
int HubTreeRows<Node>::InsertionRow(List& list, Node* owner, int position) const {
    // Hidden predecessors have no row and are skipped. Without a shown one, the place is directly
    // below the owner, or row 0 at the top level.
    for (int before = position - 1; before >= 0; --before) {
        const int row = RowOf(list.At(before));
        if (row >= 0) return SubtreeEnd(row);
    }
    return owner ? RowOf(owner) + 1 : 0;
}

// A non-null owner must have a row, because the result of RowOf is used as an index unchecked.
// Callers make sure of this through Shows.
template <class Node>
int HubTreeRows<Node>::DepthBelow(Node* owner) const {
    return owner ? m_rows.at(RowOf(owner)).Depth + 1 : 0;
}

template <class Node>
void HubTreeRows<Node>::AppendVisible(Node* node, int depth, QList<Row>& out) const {
    if (HubTreeRowsTraits<Node>::IsHidden(*node)) return;
    out.append({node, depth});
    // May be null for an expanded folder whose child list has not been made; the folder then
    // contributes just its own row.
    const List* children = HubTreeRowsTraits<Node>::ChildRows(*node);
    if (!node->IsExpanded() || !children || !HubTreeRowsTraits<Node>::HasRows(*node)) return;
    for (int i = 0; i < children->count(); ++i) AppendVisible(children->At(i), depth + 1, out);
}

template <class Node>
void HubTreeRows<Node>::InsertRows(int at, const QList<Row>& added) {
    if (added.isEmpty()) return;
    beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
    // Opens the whole gap with blank rows in one shift and then fills it, instead of shifting the
    // tail once per added row.
    m_rows.insert(at, added.size(), Row{nullptr, 0});
    std::copy(added.begin(), added.end(), m_rows.begin() + at);
    endInsertRows();
    for (const Row& row : added) Watch(row.Item);
    emit countChanged();
}

// Takes a half-open range, while Qt wants the last row included: 2 and 5 remove rows 2 to 4. An
// empty range or a start of -1, meaning nothing was found, is ignored.
template <class Node>
void HubTreeRows<Node>::RemoveRows(int start, int end) {
    if (start < 0 || end <= start) return;
    beginRemoveRows({}, start, end - 1);
    // Nodes must be unwatched while their rows still name them; a node left in m_watched would
    // keep sending changes for rows that are gone.
    for (int i = start; i < end; ++i) Unwatch(m_rows.at(i).Item);
    m_rows.remove(start, end - start);
    endRemoveRows();
    emit countChanged();
}

template <class Node>
void HubTreeRows<Node>::OnInserted(List& list, Node* owner, int first, int last) {
    if (Defers()) return;
    if (!Shows(owner)) return;
    QList<Row> added;
    const int depth = DepthBelow(owner);
    for (int i = first; i <= last; ++i) AppendVisible(list.At(i), depth, added);
    InsertRows(InsertionRow(list, owner, first), added);
}

template <class Node>
void HubTreeRows<Node>::OnAboutToRemove(List& list, Node* owner, int first, int last) {
    if (m_batchDepth > 0) {
        // Noted changes may have left the range's rows apart, or under a folder collapsed since: each goes alone.
        for (int i = first; i <= last; ++i) {
            // Looked up afresh for each item, since every removal shifts the rows after it.
            const int row = RowOf(list.At(i));
            if (row >= 0) RemoveRows(row, SubtreeEnd(row));
        }
    } else if (Shows(owner)) {
        // The shown members of the range lie together among the rows.
        int start = -1;
        int end = -1;
        for (int i = first; i <= last; ++i) {
            const int row = RowOf(list.At(i));
            if (row < 0) continue;
            if (start < 0) start = row;
            // Overwritten by each shown member, so it finishes after the subtree of the last one,
            // including any expanded rows below it.
            end = SubtreeEnd(row);
        }
        RemoveRows(start, end);
    }
}

template <class Node>
void HubTreeRows<Node>::OnMoved(List& list, Node* owner, int start, int destination) {
    if (Defers()) return;
    if (!Shows(owner)) return;
    // One item moved; it now sits at `to`.
    const int to = destination > start ? destination - 1 : destination;
    // Qt gives the destination as counted before the move. In A, B, C, moving A to the end reports
    // start 0 and destination 3, so A now sits at 2.
    const int first = RowOf(list.At(to));
    if (first < 0) return;  // hidden: nothing shown moves
    const int end = SubtreeEnd(first);
    // Where it goes among the rows as they still are: after the subtree of its nearest shown predecessor.
    const int target = InsertionRow(list, owner, to);
    // The block is already in place, for instance when it only passed hidden siblings.
    // beginMoveRows refuses a target inside or at the edge of the moved range, so this must return
    // first.
    if (target >= first && target <= end) return;
    beginMoveRows({}, first, end - 1, {}, target);
    // m_rows is edited directly rather than through RemoveRows, so the moved folders keep their
    // connections and the count is not announced.
    const QList<Row> moved = m_rows.mid(first, end - first);
    m_rows.remove(first, end - first);
    // Taking the block out shifts later rows up by its size. Moving row 0 of three to target 3
    // inserts it at 2.
    const int insertAt = target > first ? target - static_cast<int>(moved.size()) : target;
    m_rows.insert(insertAt, moved.size(), Row{nullptr, 0});
    std::copy(moved.begin(), moved.end(), m_rows.begin() + insertAt);
    endMoveRows();
}

// A list put in a new order at once: its shown rows go and come back in that order.
template <class Node>
void HubTreeRows<Node>::OnReordered(List& list, Node* owner) {
    if (Defers()) return;
    if (!Shows(owner)) return;
    const int start = owner ? RowOf(owner) + 1 : 0;
    // The owner's own row stays, so DepthBelow can still find it. With the owner at row 3 and its
    // subtree ending at 7, rows 4 to 6 go and the new ones start at 4.
    RemoveRows(start, owner ? SubtreeEnd(start - 1) : count());
    QList<Row> added;
    const int depth = DepthBelow(owner);
    for (int i = 0; i < list.count(); ++i) AppendVisible(list.At(i), depth, added);
    InsertRows(start, added);
}

template <class Node>
void HubTreeRows<Node>::OnExpandedChanged(Node* node) {
    if (Defers()) return;
    const int row = RowOf(node);
    if (row < 0) return;
    if (node->IsExpanded()) {
        // Inserting again would show the children twice.
        if (SubtreeEnd(row) != row + 1) return;  // already shown
        QList<Row> added;
        const List* children = HubTreeRowsTraits<Node>::ChildRows(*node);
        const int depth = m_rows.at(row).Depth + 1;
        for (int i = 0; children && i < children->count(); ++i) AppendVisible(children->At(i), depth, added);
        InsertRows(row + 1, added);
    } else {
        RemoveRows(row + 1, SubtreeEnd(row));
    }
}

template <class Node>
void HubTreeRows<Node>::OnHiddenChanged(List& list, Node* owner, Node* node) {
    if (Defers()) return;
    const int row = RowOf(node);
    if (HubTreeRowsTraits<Node>::IsHidden(*node)) {
        if (row >= 0) RemoveRows(row, SubtreeEnd(row));
        return;
    }
    // A node that became visible gets rows only if it has none yet and its folder's list is shown;
    // otherwise expanding that folder later brings it in.
    if (row >= 0 || !Shows(owner)) return;
    const int position = list.indexOf(node);
    if (position < 0) return;
    QList<Row> added;
    AppendVisible(node, DepthBelow(owner), added);
    InsertRows(InsertionRow(list, owner, position), added);
}

// The member definitions live in this file, and the header declares these two instantiations
// extern, so other files link against them. Another node type needs its own traits specialisation
// and a line here.
template class HubTreeRows<HubRemoteNodeViewModel>;
template class HubTreeRows<HubNodeViewModel>;

}  // namespace brevantix

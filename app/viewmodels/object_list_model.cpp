/*
 * Implements a flat list model whose rows are QObject pointers owned by the model. Each change to
 * the list is made between the matching begin and end calls of QAbstractItemModel, so that
 * attached views update single rows and keep their delegates. countChanged follows once the row
 * change is complete, and only when the number of rows has changed. Objects that leave the list
 * are either deleted later or, through TakeAt, handed to the caller.
 */
#include "app/viewmodels/object_list_model.hpp"

#include <QHash>
#include <algorithm>

namespace brevantix {

int ObjectListModelBase::rowCount(const QModelIndex& parent) const {
    // A valid parent means a view is asking for the children of a row; a flat list has none.
    return parent.isValid() ? 0 : count();
}

QVariant ObjectListModelBase::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || role != ItemRole) {
        return {};
    }
    return QVariant::fromValue(m_rows.at(index.row()));
}

QHash<int, QByteArray> ObjectListModelBase::roleNames() const {
    return {{ItemRole, "item"}};
}

QObject* ObjectListModelBase::get(int row) const {
    return row >= 0 && row < count() ? m_rows.at(row) : nullptr;
}

void ObjectListModelBase::InsertObject(int row, QObject* item) {
    // Out-of-range positions are pulled to the nearest end: with three rows, 9 becomes 3 (append)
    // and -1 becomes 0.
    row = std::clamp(row, 0, count());
    item->setParent(this);
    beginInsertRows({}, row, row);
    m_rows.insert(row, item);
    endInsertRows();
    emit countChanged();
}

void ObjectListModelBase::InsertObjects(int row, const QList<QObject*>& items) {
    if (items.isEmpty()) {
        return;
    }
    row = std::clamp(row, 0, count());
    for (QObject* item : items) {
        item->setParent(this);
    }
    beginInsertRows({}, row, row + static_cast<int>(items.size()) - 1);
    // Opens the gap in one step with null placeholders, which the copy fills before endInsertRows
    // lets views read the rows.
    m_rows.insert(row, items.size(), nullptr);
    std::copy(items.begin(), items.end(), m_rows.begin() + row);
    endInsertRows();
    emit countChanged();
}

void ObjectListModelBase::Clear() {
    if (m_rows.isEmpty()) {
        return;
    }
    beginRemoveRows({}, 0, count() - 1);
    // The list is emptied before any object is scheduled for deletion, so handlers of the signals
    // below already see a count of 0.
    const QList<QObject*> removed = std::exchange(m_rows, {});
    endRemoveRows();
    emit countChanged();
    for (QObject* item : removed) {
        item->deleteLater();
    }
}

bool ObjectListModelBase::RemoveAt(int row) {
    if (row < 0 || row >= count()) {
        return false;
    }
    beginRemoveRows({}, row, row);
    QObject* item = m_rows.takeAt(row);
    endRemoveRows();
    emit countChanged();
    // Later, so that a delegate still bound to it can finish the current event.
    item->deleteLater();
    return true;
}

QObject* ObjectListModelBase::TakeAt(int row) {
    if (row < 0 || row >= count()) {
        return nullptr;
    }
    beginRemoveRows({}, row, row);
    QObject* item = m_rows.takeAt(row);
    endRemoveRows();
    emit countChanged();
    // Without a parent the object no longer dies with this model; the caller must delete it or
    // give it a new owner.
    item->setParent(nullptr);
    return item;
}

bool ObjectListModelBase::Move(int from, int to) {
    if (from < 0 || from >= count() || to < 0 || to >= count()) {
        return false;
    }
    // beginMoveRows refuses a move of a row onto itself, so this case ends here and still counts
    // as success.
    if (from == to) {
        return true;
    }
    // beginMoveRows counts the destination before the move: moving down targets the row after `to`.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    m_rows.move(from, to);
    endMoveRows();
    return true;
}

// The order must hold the same objects as the list: no row or count signal is emitted here, and
// nothing is deleted.
void ObjectListModelBase::Reorder(const QList<QObject*>& order) {
    if (order == m_rows) {
        return;
    }
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    if (!before.isEmpty()) {
        QHash<const QObject*, int> at;
        at.reserve(order.size());
        for (int i = 0; i < static_cast<int>(order.size()); ++i) {
            at.insert(order.at(i), i);
        }
        after.reserve(before.size());
        for (const QModelIndex& index : before) {
            // m_rows still has the old order here, so it tells which object the index pointed to,
            // and the hash gives that object's new row. If C moves from row 2 to row 0, an index
            // on row 2 becomes one on row 0.
            const int row = index.isValid() ? at.value(m_rows.at(index.row()), -1) : -1;
            after.push_back(row >= 0 ? this->index(row, index.column()) : QModelIndex());
        }
    }
    m_rows = order;
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ObjectListModelBase::NotifyRowChanged(int row) {
    if (row < 0 || row >= count()) {
        return;
    }
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {ItemRole});
}

}  // namespace brevantix

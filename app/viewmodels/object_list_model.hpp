#pragma once
// A list model of QObject rows for the views: one role, "item" (the row object), and a `count` property. Rows
// keep their identity: inserting, removing, moving and clearing emit the fine-grained row signals, and a row that
// changed is announced with dataChanged for that row only, never with a model reset.
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <functional>

namespace brevantix {

// The model owns its rows (it is their parent) and deletes a row later (deleteLater) when it is removed or cleared, so
// that whoever still holds it through a QPointer across a wait sees it go only after the current event.
// Thread-safety: UI thread only.
class ObjectListModelBase : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a list belongs to its view model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    static constexpr int ItemRole = Qt::UserRole + 1;

    explicit ObjectListModelBase(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    // The row object at `row`, or null outside the list.
    Q_INVOKABLE QObject* get(int row) const;
    Q_INVOKABLE int indexOf(QObject* item) const { return static_cast<int>(m_rows.indexOf(item)); }

    void Clear();
    // Removes and deletes the row at `row`; false outside the list.
    bool RemoveAt(int row);
    bool Remove(QObject* item) { return RemoveAt(indexOf(item)); }
    // Removes the row at `row` without deleting it and gives up its ownership (the caller takes it, typically by
    // inserting it into another list); null outside the list.
    QObject* TakeAt(int row);
    // Moves the row at `from` so that it ends up at index `to`; false outside the list.
    bool Move(int from, int to);
    // Puts the same rows in this order, announced as one layout change (views keep their rows and indexes).
    void Reorder(const QList<QObject*>& order);
    // Announces that the row object changed in a way its properties do not signal.
    void NotifyRowChanged(int row);

signals:
    void countChanged();

protected:
    // Takes ownership of `item` and inserts it at `row` (clamped to the list).
    void InsertObject(int row, QObject* item);
    // The same for several rows at once, announced as one range.
    void InsertObjects(int row, const QList<QObject*>& items);
    const QList<QObject*>& Rows() const { return m_rows; }

private:
    QList<QObject*> m_rows;
};

template <class T>
class ObjectListModel final : public ObjectListModelBase {
public:
    explicit ObjectListModel(QObject* parent = nullptr) : ObjectListModelBase(parent) {}

    void Append(T* item) { InsertObject(count(), item); }
    void Insert(int row, T* item) { InsertObject(row, item); }
    void ReorderRows(const QList<T*>& order) {
        QList<QObject*> objects;
        objects.reserve(order.size());
        for (T* item : order) objects.append(item);
        Reorder(objects);
    }
    // Inserts the items in order at `row`, announced as one range.
    void InsertRange(int row, const QList<T*>& items) {
        QList<QObject*> objects;
        objects.reserve(items.size());
        for (T* item : items) objects.append(item);
        InsertObjects(row, objects);
    }
    void AppendRange(const QList<T*>& items) {
        QList<QObject*> objects;
        objects.reserve(items.size());
        for (T* item : items) objects.append(item);
        InsertObjects(count(), objects);
    }
    T* At(int row) const { return static_cast<T*>(get(row)); }
    T* Take(int row) { return static_cast<T*>(TakeAt(row)); }
    // The first row that satisfies `predicate`, or null.
    T* Find(const std::function<bool(const T&)>& predicate) const {
        for (QObject* row : Rows()) {
            if (predicate(*static_cast<T*>(row))) {
                return static_cast<T*>(row);
            }
        }
        return nullptr;
    }
};

}  // namespace brevantix

#pragma once
// HubTreeRows: the visible rows of a hub file tree as one flat list for a ListView: the top-level nodes and, below
// every expanded folder, its rows, depth first in display order; a node whose hidden flag is set is left out with
// its subtree. It follows the collections, each folder's expansion and each node's hidden flag: a change becomes
// one row-range signal covering whole visible subtrees. One model serves both trees through HubTreeRowsTraits:
// HubRemoteTreeRows (the member's remote tree) and HubNodeRows (the project editor's tree, hiding what a preview
// does not show).
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <array>

#include "app/viewmodels/hub/hub_remote_node_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"

namespace brevantix {

class HubNodeViewModel;

// Thread-safety: UI thread only.
class HubTreeRowsBase : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        NodeRole = Qt::UserRole + 1,   // "node": the row's node view model
        DepthRole,                     // "depth": 0 for a top-level row
        IsFolderRole,                  // "isFolder"
        IsLoadingPlaceholderRole,      // "isLoadingPlaceholder" (remote tree)
        IsLoadMoreRole                 // "isLoadMoreRow" (remote tree)
    };

    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;

signals:
    void countChanged();
};

// What the rows need of a node type (specialised beside the rows' definition): its child list (ChildRows: none
// until made; Children: made on demand), whether rows can show below it (HasRows), its expansion and hidden flag
// with their signals, and its role data.
template <class Node>
struct HubTreeRowsTraits;

// Thread-safety: UI thread only. The top-level collection must outlive the rows model.
template <class Node>
class HubTreeRows final : public HubTreeRowsBase {
public:
    using List = ObjectListModel<Node>;

    explicit HubTreeRows(List& roots, QObject* parent = nullptr);
    ~HubTreeRows() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const override { return static_cast<int>(m_rows.size()); }
    Node* NodeAt(int row) const;
    int DepthAt(int row) const;

private:
    struct Row {
        Node* Item;
        int Depth;
    };
    using Connections = std::array<QMetaObject::Connection, 4>;
    // A member of a followed list: its hidden-flag connection and where it lives.
    struct Member {
        QMetaObject::Connection Hidden;
        List* Siblings;
        Node* Parent;  // none at the top level
    };

    void Follow(List& list, Node* owner, Connections& connections);
    void Unfollow(List& list);
    void WatchMember(List& list, Node* owner, Node* member);
    void UnwatchMember(Node* member);
    void Watch(Node* node);
    void Unwatch(Node* node);
    // Whether the rows of `owner`'s list are shown (the top level always is).
    bool Shows(Node* owner) const;
    int RowOf(const Node* node) const;
    // The row after the visible subtree that starts at `row`.
    int SubtreeEnd(int row) const;
    // Where the subtree of `list`'s item at `position` starts: after the nearest shown item before it.
    int InsertionRow(List& list, Node* owner, int position) const;
    int DepthBelow(Node* owner) const;
    void AppendVisible(Node* node, int depth, QList<Row>& out) const;
    void InsertRows(int at, const QList<Row>& added);
    void RemoveRows(int start, int end);

    void OnInserted(List& list, Node* owner, int first, int last);
    void OnAboutToRemove(List& list, Node* owner, int first, int last);
    void OnMoved(List& list, Node* owner, int start, int destination);
    void OnExpandedChanged(Node* node);
    void OnHiddenChanged(Node* node);

    List& m_roots;
    QList<Row> m_rows;
    Connections m_rootConnections;
    // The folders among the rows and what connects them.
    QHash<Node*, Connections> m_watched;
    // The members of every followed list.
    QHash<Node*, Member> m_members;
};

extern template class HubTreeRows<HubRemoteNodeViewModel>;
extern template class HubTreeRows<HubNodeViewModel>;

using HubRemoteTreeRows = HubTreeRows<HubRemoteNodeViewModel>;
using HubNodeRows = HubTreeRows<HubNodeViewModel>;

}  // namespace brevantix

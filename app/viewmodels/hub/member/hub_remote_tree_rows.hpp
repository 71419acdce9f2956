#pragma once
// HubTreeRows: the visible rows of a hub file tree as one flat list for a ListView: the top-level nodes and, below
// every expanded folder, its rows, depth first in display order; a node whose hidden flag is set is left out with
// its subtree. It follows the collections, each folder's expansion and each node's hidden flag (which the node's
// list announces as a changed row, so that no node needs a connection of its own): a change becomes
// one row-range signal covering whole visible subtrees; inside a batch (BeginBatch/EndBatch) only removals are
// applied and the rest becomes one reset at its end, so that expanding every folder does not shift the list once
// per folder. One model serves both trees through HubTreeRowsTraits:
// HubRemoteTreeRows (the member's remote tree) and HubNodeRows (the project editor's tree, hiding what a preview
// does not show).
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <array>

#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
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

    // The tree's keys: Up and Down step over the visible rows; Right expands a folder, or goes to its first row
    // once it is expanded; Left collapses an expanded folder, or goes to the folder above.
    enum Move { MoveUp, MoveDown, MoveRight, MoveLeft };
    Q_ENUM(Move)

    using QAbstractListModel::QAbstractListModel;

    virtual int count() const = 0;
    // The node shown at `row`, or null.
    Q_INVOKABLE virtual QObject* nodeAt(int row) const = 0;
    // The row showing `node`, or -1.
    Q_INVOKABLE virtual int rowOf(QObject* node) const = 0;
    // The row of the folder holding the node at `row`; -1 at the top level or outside the rows.
    Q_INVOKABLE virtual int parentRowOf(int row) const = 0;
    // The row a key leads to from `row` (-1: none selected; Up and Down then start at the last or first row),
    // expanding or collapsing the folder at `row` where the key does that; -1 when there is no row to go to.
    Q_INVOKABLE virtual int moveFrom(int row, brevantix::HubTreeRowsBase::Move move) = 0;

signals:
    void countChanged();
};

// What the rows need of a node type (specialised beside the rows' definition): its child list (ChildRows: none
// until made; Children: made on demand), whether rows can show below it (HasRows), its expansion with its signal,
// its hidden flag (whose change its list announces with dataChanged), and its role data.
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
    QObject* nodeAt(int row) const override { return NodeAt(row); }
    int rowOf(QObject* node) const override;
    int parentRowOf(int row) const override;
    int moveFrom(int row, Move move) override;
    Node* NodeAt(int row) const;
    int DepthAt(int row) const;

    // Batches nest. Until the outermost ends, removed nodes leave the rows at once (no row outlives its node) and
    // every other change is only noted; the end then rebuilds the rows in one reset when something was noted.
    void BeginBatch() { ++m_batchDepth; }
    void EndBatch();

private:
    struct Row {
        Node* Item;
        int Depth;
    };
    using Connections = std::array<QMetaObject::Connection, 6>;

    void Follow(List& list, Node* owner, Connections& connections);
    void OnReordered(List& list, Node* owner);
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
    // Whether a change is to be noted for the end of the batch instead of being applied.
    bool Defers();
    void DisconnectAll();
    void Rebuild();

    void OnInserted(List& list, Node* owner, int first, int last);
    void OnAboutToRemove(List& list, Node* owner, int first, int last);
    void OnMoved(List& list, Node* owner, int start, int destination);
    void OnExpandedChanged(Node* node);
    void OnHiddenChanged(List& list, Node* owner, Node* node);

    List& m_roots;
    QList<Row> m_rows;
    Connections m_rootConnections;
    // The folders among the rows and what connects them.
    QHash<Node*, Connections> m_watched;
    int m_batchDepth = 0;
    bool m_stale = false;
};

// A batch of the rows for a scope: begun at construction, ended at destruction.
template <class Node>
class HubTreeRowsBatch final {
public:
    explicit HubTreeRowsBatch(HubTreeRows<Node>* rows) : m_rows(rows) {
        if (m_rows) m_rows->BeginBatch();
    }
    ~HubTreeRowsBatch() {
        if (m_rows) m_rows->EndBatch();
    }
    HubTreeRowsBatch(const HubTreeRowsBatch&) = delete;
    HubTreeRowsBatch& operator=(const HubTreeRowsBatch&) = delete;

private:
    QPointer<HubTreeRows<Node>> m_rows;
};

extern template class HubTreeRows<HubRemoteNodeViewModel>;
extern template class HubTreeRows<HubNodeViewModel>;

using HubRemoteTreeRows = HubTreeRows<HubRemoteNodeViewModel>;
using HubNodeRows = HubTreeRows<HubNodeViewModel>;

}  // namespace brevantix

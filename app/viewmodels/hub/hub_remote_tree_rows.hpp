#pragma once
// HubRemoteTreeRows: the visible rows of a remote tree as one flat list for a ListView: the top-level nodes and,
// below every expanded folder, its rows, depth first in display order. It follows the collections and each
// folder's expansion: a change becomes one row-range signal covering whole visible subtrees.
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <array>

#include "app/viewmodels/hub/hub_remote_node_view_model.hpp"

namespace brevantix {

// Thread-safety: UI thread only. The top-level collection must outlive the rows model.
class HubRemoteTreeRows : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its owner")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        NodeRole = Qt::UserRole + 1,   // "node": the row's HubRemoteNodeViewModel
        DepthRole,                     // "depth": 0 for a top-level row
        IsFolderRole,                  // "isFolder"
        IsLoadingPlaceholderRole,      // "isLoadingPlaceholder"
        IsLoadMoreRole                 // "isLoadMoreRow"
    };

    explicit HubRemoteTreeRows(HubRemoteNodeList& roots, QObject* parent = nullptr);
    ~HubRemoteTreeRows() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    HubRemoteNodeViewModel* NodeAt(int row) const;
    int DepthAt(int row) const;

signals:
    void countChanged();

private:
    struct Row {
        HubRemoteNodeViewModel* Node;
        int Depth;
    };
    using Connections = std::array<QMetaObject::Connection, 4>;

    void Follow(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, Connections& connections);
    void Watch(HubRemoteNodeViewModel* node);
    void Unwatch(HubRemoteNodeViewModel* node);
    // Whether the rows of `owner`'s list are shown (the top level always is).
    bool Shows(HubRemoteNodeViewModel* owner) const;
    int RowOf(const HubRemoteNodeViewModel* node) const;
    // The row after the visible subtree that starts at `row`.
    int SubtreeEnd(int row) const;
    // Where the subtree of `list`'s item at `position` starts (that item not yet shown there).
    int InsertionRow(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int position) const;
    void AppendVisible(HubRemoteNodeViewModel* node, int depth, QList<Row>& out) const;

    void OnInserted(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int first, int last);
    void OnAboutToRemove(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int first, int last);
    void OnMoved(HubRemoteNodeList& list, HubRemoteNodeViewModel* owner, int start, int destination);
    void OnExpandedChanged(HubRemoteNodeViewModel* node);

    HubRemoteNodeList& m_roots;
    QList<Row> m_rows;
    Connections m_rootConnections;
    // The folders among the rows and what connects them.
    QHash<HubRemoteNodeViewModel*, Connections> m_watched;
};

}  // namespace brevantix

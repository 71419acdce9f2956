#pragma once
// The hub controls' side of the Quick Test runner (the context property "HubHarness"): real column layouts, real
// permission rows and tree rows that count what reaches their owner, and scripted commands that count their runs and
// can be made unable to run.
#include <QObject>
#include <QVariant>
#include <map>
#include <memory>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/editor/hub_acl_view_models.hpp"
#include "app/viewmodels/hub/member/hub_browser_columns_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"

namespace brevantix {

class HubHarness final : public QObject {
    Q_OBJECT

public:
    explicit HubHarness(QObject* parent = nullptr) : QObject(parent) {}

    // A new column layout at its defaults (Name 364, Date 165, Size 96 over 625), owned by the harness.
    Q_INVOKABLE brevantix::HubBrowserColumnsViewModel* columns();
    // A Browse row without a rule over the members ann and bob and the group Editors; each edit it hands to its
    // owner is counted (edits).
    Q_INVOKABLE brevantix::HubAclPermissionRowViewModel* permissionRow();
    Q_INVOKABLE int edits(brevantix::HubAclPermissionRowViewModel* row) const;
    // A collapsed folder row; each expansion it raises is counted (expansions).
    Q_INVOKABLE brevantix::HubNodeViewModel* folderRow();
    Q_INVOKABLE int expansions(brevantix::HubNodeViewModel* row) const;
    // What the owners do on their own: the editor collapsing every row.
    Q_INVOKABLE void collapse(brevantix::HubNodeViewModel* row) { row->SetIsExpanded(false); }
    // A command that counts its runs and keeps its last parameter; `canRun` false: it reports it cannot execute.
    Q_INVOKABLE brevantix::CommandBase* command(bool canRun);
    Q_INVOKABLE void setCanRun(brevantix::CommandBase* command, bool canRun);
    Q_INVOKABLE int runs(brevantix::CommandBase* command) const;
    Q_INVOKABLE QVariant lastParameter(brevantix::CommandBase* command) const;

private:
    struct Script {
        bool CanRun = true;
        int Runs = 0;
        QVariant LastParameter;
    };
    std::map<const CommandBase*, std::shared_ptr<Script>> m_scripts;
    std::map<const QObject*, std::shared_ptr<int>> m_counts;
};

}  // namespace brevantix

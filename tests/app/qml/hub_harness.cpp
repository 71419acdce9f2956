/*
 * Makes view models and commands for QML tests and counts what the QML under test does to them.
 * Each counter or script is shared between the object's callbacks and a map keyed by the object's
 * pointer, which the query methods look up. A count query for an object not made here answers -1,
 * which sets it apart from one made here that was never used.
 */
#include "tests/app/qml/hub_harness.hpp"

#include <vector>

#include "engine/core/time.hpp"
#include "engine/hub/hub_member_records.hpp"

namespace brevantix {

HubBrowserColumnsViewModel* HubHarness::columns() {
    return new HubBrowserColumnsViewModel(this);
}

HubAclPermissionRowViewModel* HubHarness::permissionRow() {
    const Guid project = Guid::NewGuid();
    const DateTimeOffset now{UtcNowTicks(), 0};
    const std::vector<HubMember> members{HubMember(project, "ann@example.com", "ann@example.com", now),
                                         HubMember(project, "bob@example.com", "bob@example.com", now)};
    const std::vector<HubGroup> groups{HubGroup(Guid::NewGuid(), project, "Editors")};
    auto count = std::make_shared<int>(0);
    // The callback holds its own share of the counter and adds one for each edit the row reports.
    auto* row = new HubAclPermissionRowViewModel(
        HubPermission::Browse, true, QString(), std::nullopt, members, groups,
        [count](HubAclPermissionRowViewModel*) { ++*count; }, this);
    m_counts[row] = std::move(count);
    return row;
}

int HubHarness::edits(HubAclPermissionRowViewModel* row) const {
    const auto found = m_counts.find(row);
    return found == m_counts.end() ? -1 : *found->second;
}

HubNodeViewModel* HubHarness::folderRow() {
    auto count = std::make_shared<int>(0);
    auto* row = new HubNodeViewModel(Guid::NewGuid(), HubNodeKind::Folder, QStringLiteral("Docs"), std::nullopt,
                                     std::nullopt, HubUploadPolicy::Disabled, this);
    // Counts each raise of Expanded, so opening the same folder twice gives 2.
    row->Expanded.Add([count](HubNodeViewModel*) { ++*count; });
    m_counts[row] = std::move(count);
    return row;
}

int HubHarness::expansions(HubNodeViewModel* row) const {
    const auto found = m_counts.find(row);
    return found == m_counts.end() ? -1 : *found->second;
}

CommandBase* HubHarness::command(bool canRun) {
    // Both callbacks and the map share this script, so a later setCanRun() changes what the
    // command's own check returns.
    auto script = std::make_shared<Script>();
    script->CanRun = canRun;
    auto* made = new RelayCommand(
        [script](const QVariant& parameter) {
            ++script->Runs;
            script->LastParameter = parameter;
        },
        [script](const QVariant&) { return script->CanRun; }, this);
    m_scripts[made] = std::move(script);
    return made;
}

void HubHarness::setCanRun(CommandBase* command, bool canRun) {
    const auto found = m_scripts.find(command);
    // Setting the value it already has raises nothing, so bindings are notified only of real
    // changes.
    if (found == m_scripts.end() || found->second->CanRun == canRun) return;
    // Changed before the notification, because listeners that ask again at once must get the new
    // answer.
    found->second->CanRun = canRun;
    command->RaiseCanExecuteChanged();
}

int HubHarness::runs(CommandBase* command) const {
    const auto found = m_scripts.find(command);
    return found == m_scripts.end() ? -1 : found->second->Runs;
}

QVariant HubHarness::lastParameter(CommandBase* command) const {
    const auto found = m_scripts.find(command);
    // Holds the parameter of the latest run only; an unknown command gives an invalid QVariant.
    return found == m_scripts.end() ? QVariant() : found->second->LastParameter;
}

}  // namespace brevantix

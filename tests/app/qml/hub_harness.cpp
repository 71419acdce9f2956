#include "tests/app/qml/hub_harness.hpp"

namespace brevantix {

HubBrowserColumnsViewModel* HubHarness::columns() {
    return new HubBrowserColumnsViewModel(this);
}

CommandBase* HubHarness::command(bool canRun) {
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
    if (found == m_scripts.end() || found->second->CanRun == canRun) return;
    found->second->CanRun = canRun;
    command->RaiseCanExecuteChanged();
}

int HubHarness::runs(CommandBase* command) const {
    const auto found = m_scripts.find(command);
    return found == m_scripts.end() ? -1 : found->second->Runs;
}

QVariant HubHarness::lastParameter(CommandBase* command) const {
    const auto found = m_scripts.find(command);
    return found == m_scripts.end() ? QVariant() : found->second->LastParameter;
}

}  // namespace brevantix

// HubViewModel: the receive-policy defaults and the selected project's policy texts.
#include "app/utils/app_config.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/viewmodels/hub/hub_project_display.hpp"
#include "app/viewmodels/hub/hub_view_model.hpp"

namespace brevantix {

namespace {

// Maps a value outside 0 to 4 to Rename. The result is also used as an index into the policy
// names, so an unknown number from the configuration must not get through: 7 becomes Rename, 3
// stays 3.
ReceiveStoragePolicy KnownOrRename(ReceiveStoragePolicy policy) {
    const auto value = static_cast<std::int32_t>(policy);
    return value >= 0 && value <= 4 ? policy : ReceiveStoragePolicy::Rename;
}

}  // namespace

void HubViewModel::RefreshReceivePolicyDefaults(const AppConfig& config) {
    // Both defaults are stored before either signal goes out, so a binding that re-reads a
    // description sees the new values.
    m_joinedPolicyDefault = KnownOrRename(config.HubClientReceivePolicy);
    m_projectPolicyDefault = KnownOrRename(config.HubServerReceivePolicy);
    Notify(&HubViewModel::joinedReceivePolicyDescriptionChanged);
    Notify(&HubViewModel::projectReceivePolicyDescriptionChanged);
}

// Index 0 means the project has no policy of its own, or none is selected; otherwise it is the
// stored value plus one. A stored 2 gives index 3, which OverrideDescription turns back into 2.
int HubViewModel::ProjectReceivePolicyIndex() const {
    if (!m_selectedProject || !SelectedProject()->Project().ReceiveStoragePolicy) {
        return 0;
    }
    return static_cast<int>(*SelectedProject()->Project().ReceiveStoragePolicy) + 1;
}

std::string HubViewModel::ProjectReceivePolicyDescription() const {
    return OverrideDescription(ProjectReceivePolicyIndex(), m_projectPolicyDefault, HubPermission::Upload);
}

std::string HubViewModel::OverrideDescription(int index, ReceiveStoragePolicy defaultPolicy, HubPermission direction) {
    const ReceivePolicyUi::Scope scope = direction == HubPermission::Download ? 1 : 2;
    if (index == 0) {
        const ReceiveStoragePolicy policy = KnownOrRename(defaultPolicy);
        return "Global default: " + ReceivePolicyUi::Names()[static_cast<std::size_t>(policy)] + ". " +
               ReceivePolicyUi::Description(policy, scope);
    }
    // Undoes the plus one of the index; anything outside 1 to 5 is described as Rename.
    const ReceiveStoragePolicy policy =
        index >= 1 && index <= 5 ? static_cast<ReceiveStoragePolicy>(index - 1) : ReceiveStoragePolicy::Rename;
    return ReceivePolicyUi::Description(policy, scope);
}

}  // namespace brevantix

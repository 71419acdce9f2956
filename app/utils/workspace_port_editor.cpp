#include "app/utils/workspace_port_editor.hpp"

#include <array>

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"

namespace brevantix {

WorkspacePortEditor::WorkspacePortEditor() : m_machine(EditorState::Following) {
    using S = EditorState;
    constexpr std::array<S, 6> all{S::Following, S::Local, S::Edited, S::ResetStaged, S::Resetting, S::Hydrating};
    for (const S state : all) {
        auto config = m_machine.Configure(state);
        if (state != S::Hydrating) {
            config.Permit(Trigger::Hydrate, S::Hydrating);
        }
        if (state == S::Edited) {
            config.PermitReentry(Trigger::Edit);
        } else if (state != S::Hydrating) {
            config.Permit(Trigger::Edit, S::Edited);
        }
        if (state != S::Hydrating && state != S::Resetting) {
            config.Permit(Trigger::Reset, S::Resetting);
        }
    }
    m_machine.Configure(S::Hydrating)
        .Permit(Trigger::Follow, S::Following)
        .Permit(Trigger::Local, S::Local)
        .Permit(Trigger::Stage, S::ResetStaged);
    m_machine.Configure(S::Resetting).PermitDynamic(Trigger::Fail, [this] { return m_stateBeforeReset; });
    m_machine.OnTransitioned([this](const auto&) { m_changed.Raise(); });
}

bool WorkspacePortEditor::IsClean() const {
    const EditorState state = State();
    return state == EditorState::Following || state == EditorState::Local;
}

PortSettingsWrite WorkspacePortEditor::Write() const {
    switch (State()) {
        case EditorState::Edited:
            return PortSettingsWrite::LocalOverride;
        case EditorState::ResetStaged:
            return PortSettingsWrite::WorkspaceDefault;
        default:
            return PortSettingsWrite::Preserve;
    }
}

void WorkspacePortEditor::Load(const AppConfig& config, const ApplyFields& apply) {
    ++m_counter;
    FireIfPermitted(Trigger::Hydrate);
    const Trigger settle =
        config.ResolvedPortPreferenceSource() == PortPreferenceSource::WorkspaceDefault ? Trigger::Follow
                                                                                        : Trigger::Local;
    RunThenFire(apply, settle);
}

void WorkspacePortEditor::Edit() {
    if (State() == EditorState::Hydrating) {
        return;
    }
    ++m_counter;
    FireIfPermitted(Trigger::Edit);
}

std::int64_t WorkspacePortEditor::BeginReset() {
    // A reset begun while another runs keeps the state from before the first, so that a failure returns there.
    if (State() != EditorState::Resetting) {
        m_stateBeforeReset = State();
    }
    ++m_counter;
    FireIfPermitted(Trigger::Reset);
    return m_counter;
}

bool WorkspacePortEditor::IsCurrent(std::int64_t token) const {
    return State() == EditorState::Resetting && token == m_counter;
}

void WorkspacePortEditor::InvalidateReset() {
    ++m_counter;
    if (State() == EditorState::Resetting) {
        FireIfPermitted(Trigger::Fail);
    }
}

void WorkspacePortEditor::Stage(std::int64_t token, const ApplyFields& apply) {
    if (!IsCurrent(token)) {
        return;
    }
    FireIfPermitted(Trigger::Hydrate);
    RunThenFire(apply, Trigger::Stage);
}

void WorkspacePortEditor::RunThenFire(const ApplyFields& apply, Trigger trigger) {
    try {
        apply();
    } catch (...) {
        FireIfPermitted(trigger);
        throw;
    }
    FireIfPermitted(trigger);
}

void WorkspacePortEditor::FireIfPermitted(Trigger trigger) {
    if (!m_machine.CanFire(trigger)) {
        return;
    }
    try {
        m_machine.Fire(trigger);
    } catch (const InvalidOperationException&) {
        spdlog::debug("[WorkspacePorts] Port editor changed while applying settings.");
    }
}

}  // namespace brevantix

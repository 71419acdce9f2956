#pragma once
// WorkspacePortEditor: for the settings page, whether the port fields follow the workspace, hold a local choice,
// were edited by the user or are being reset to the workspace default, and so which way a save writes them.
// A change counter makes a reset's token stale as soon as a load, an edit, another reset or an invalidation
// happens, so a late Stage of that reset does nothing. UI thread only.
#include <cstdint>
#include <functional>

#include "app/utils/app_config.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "engine/core/event.hpp"
#include "engine/core/state_machine.hpp"

namespace brevantix {

class WorkspacePortEditor {
public:
    enum class EditorState : std::int32_t {
        Following = 0,
        Local = 1,
        Edited = 2,
        ResetStaged = 3,
        Resetting = 4,
        Hydrating = 5,
    };
    enum class Trigger : std::int32_t { Hydrate = 0, Follow = 1, Local = 2, Edit = 3, Reset = 4, Stage = 5, Fail = 6 };

    // The caller's routine that copies port values into its own fields.
    using ApplyFields = std::function<void()>;

    WorkspacePortEditor();
    WorkspacePortEditor(const WorkspacePortEditor&) = delete;
    WorkspacePortEditor& operator=(const WorkspacePortEditor&) = delete;

    EditorState State() const { return m_machine.State(); }
    // Following or Local: nothing waits to be saved.
    bool IsClean() const;
    // Edited: LocalOverride; ResetStaged: WorkspaceDefault; otherwise Preserve.
    PortSettingsWrite Write() const;

    // Takes a loaded document: runs `apply` while Hydrating (its field changes are no user edits), then follows
    // the workspace or keeps a local choice as the document's resolved source says, also when `apply` throws.
    void Load(const AppConfig& config, const ApplyFields& apply);
    // A user edit of the port fields; ignored while Hydrating.
    void Edit();
    // Starts a reset to the workspace default; the token identifies it.
    std::int64_t BeginReset();
    // Whether the reset of `token` is still the one running.
    bool IsCurrent(std::int64_t token) const;
    // Makes every reset token stale; a running reset returns to the state it began in.
    void InvalidateReset();
    // Only for the current reset: runs `apply` (copying the fetched default into the fields) while Hydrating, then
    // stages the default for the next save, also when `apply` throws.
    void Stage(std::int64_t token, const ApplyFields& apply);

    // Raised after every transition.
    Event<>& Changed() { return m_changed; }

private:
    // Runs `apply`, then fires the trigger, also when `apply` throws (its error then goes on to the caller).
    void RunThenFire(const ApplyFields& apply, Trigger trigger);
    void FireIfPermitted(Trigger trigger);

    StateMachine<EditorState, Trigger> m_machine;
    std::int64_t m_counter = 0;
    EditorState m_stateBeforeReset = EditorState::Following;
    Event<> m_changed;
};

}  // namespace brevantix

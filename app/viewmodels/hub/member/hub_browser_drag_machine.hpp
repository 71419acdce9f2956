#pragma once
// HubBrowserDragMachine: the state of a drag over a hub file browser. Every state may follow every other; asking
// for the current state changes nothing.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/core/event.hpp"

namespace brevantix {

enum class HubBrowserDragState : std::int32_t {
    Idle = 0,          // no drag
    ExternalLink = 1,  // outside files would be linked into the owner's tree
    InternalMove = 2,  // rows of the tree are being moved
    Upload = 3,        // outside files would be uploaded into the member's target folder
    Rejected = 4       // the drop would be refused
};
std::string_view EnumName(HubBrowserDragState value);

// Thread-safety: one thread (the UI thread) at a time.
class HubBrowserDragMachine {
public:
    HubBrowserDragMachine();
    ~HubBrowserDragMachine();
    HubBrowserDragMachine(const HubBrowserDragMachine&) = delete;
    HubBrowserDragMachine& operator=(const HubBrowserDragMachine&) = delete;

    // Moves to `state`; a failure is logged at Debug and never reaches the caller.
    void Set(HubBrowserDragState state) noexcept;
    HubBrowserDragState State() const;

    // After every transition.
    Event<> Changed;

private:
    struct Machine;
    std::unique_ptr<Machine> m_machine;
};

}  // namespace brevantix

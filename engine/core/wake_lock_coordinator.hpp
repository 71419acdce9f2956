#pragma once
// Holds the wake lock exactly while at least one named requirement is registered.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/event.hpp"
#include "engine/core/machines/wake_lock_machine.hpp"
#include "engine/core/wake_lock.hpp"

namespace brevantix {

// WakeLockCoordinator: collects requirements (key -> description) from the application, drives one
// WakeLock through a HubWakeLockMachine, and offers a tooltip naming what keeps the computer awake.
//
// Thread safety: SetRequirement, Tooltip and Dispose may be called from any thread; they take the
// coordinator's mutex, which also serialises every use of the machine and the WakeLock.
// StateChanged is raised after the mutex is left, on the thread that called SetRequirement.
class WakeLockCoordinator {
public:
    // wakeLock may be null: the coordinator then makes its own. It is disposed with the coordinator.
    explicit WakeLockCoordinator(std::unique_ptr<WakeLock> wakeLock = nullptr);
    ~WakeLockCoordinator();
    WakeLockCoordinator(const WakeLockCoordinator&) = delete;
    WakeLockCoordinator& operator=(const WakeLockCoordinator&) = delete;

    // required: registers the key or replaces its description (the key itself when none is given);
    // otherwise removes it. Then takes or drops the wake lock and raises StateChanged, always.
    void SetRequirement(const std::string& key, bool required,
                        const std::optional<std::string>& description = std::nullopt);

    std::string Tooltip() const;

    Event<HubWakeLockState>& StateChanged() { return m_stateChanged; }

    // Clears every requirement and releases the wake lock, without raising StateChanged.
    void Dispose() noexcept;

private:
    // The requirements in table order: registration order, except that a key set again keeps its
    // place and a new key takes the most recently freed place while freed places remain.
    class RequirementTable {
    public:
        void Set(const std::string& key, const std::string& description);
        void Remove(const std::string& key);
        void Clear();
        bool Empty() const { return m_count == 0; }
        std::vector<std::string> Descriptions() const;

    private:
        struct Slot {
            std::string Key;
            std::string Description;
            bool Used = false;
        };
        std::vector<Slot> m_slots;
        std::vector<std::size_t> m_freed;  // most recently freed last
        std::size_t m_count = 0;
    };

    HubWakeLockState ApplyLocked(bool hold);
    void DisposeLocked();

    mutable std::mutex m_mutex;  // guards everything below
    std::unique_ptr<WakeLock> m_wakeLock;
    HubWakeLockMachine m_machine;
    RequirementTable m_requirements;

    Event<HubWakeLockState> m_stateChanged;
};

}  // namespace brevantix

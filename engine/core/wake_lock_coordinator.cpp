/*
 * Turns a changing set of named requirements into one wake lock that is held or dropped. A change
 * goes into the table, whether the table is empty becomes the wish to hold, and the state machine
 * decides if that wish means any work for the WakeLock. After construction all three are touched
 * only under m_mutex, and the helpers ending in Locked expect their caller to hold it. Disposal
 * empties the table first and tells no subscriber.
 */
#include "engine/core/wake_lock_coordinator.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "engine/core/errors.hpp"

namespace brevantix {

void WakeLockCoordinator::RequirementTable::Set(const std::string& key, const std::string& description) {
    for (auto& slot : m_slots) {
        if (slot.Used && slot.Key == key) {
            slot.Description = description;
            return;
        }
    }
    // Reuse works as a stack: after A, B and C take places 0, 1 and 2 and A then B are removed,
    // m_freed is {0, 1}, so the next new key gets place 1 and the one after it place 0.
    if (!m_freed.empty()) {
        m_slots[m_freed.back()] = Slot{key, description, true};
        m_freed.pop_back();
    } else {
        m_slots.push_back(Slot{key, description, true});
    }
    ++m_count;
}

void WakeLockCoordinator::RequirementTable::Remove(const std::string& key) {
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].Used && m_slots[i].Key == key) {
            // The slot is blanked rather than erased, because erasing would shift later slots and
            // make the indices in m_freed point at the wrong places.
            m_slots[i] = Slot{};
            m_freed.push_back(i);
            --m_count;
            return;
        }
    }
}

void WakeLockCoordinator::RequirementTable::Clear() {
    m_slots.clear();
    // Must go together with m_slots, since an index kept here would point past the emptied vector.
    m_freed.clear();
    m_count = 0;
}

std::vector<std::string> WakeLockCoordinator::RequirementTable::Descriptions() const {
    std::vector<std::string> descriptions;
    for (const auto& slot : m_slots) {
        if (slot.Used) {
            descriptions.push_back(slot.Description);
        }
    }
    return descriptions;
}

WakeLockCoordinator::WakeLockCoordinator(std::unique_ptr<WakeLock> wakeLock)
    : m_wakeLock(wakeLock ? std::move(wakeLock) : std::make_unique<WakeLock>()) {}

WakeLockCoordinator::~WakeLockCoordinator() {
    std::lock_guard lock(m_mutex);
    // After a Dispose there is nothing left to release; avoid a second refusal line.
    if (m_machine.State() != HubWakeLockState::Released || !m_requirements.Empty()) {
        DisposeLocked();
    } else {
        m_wakeLock->Dispose();
    }
}

void WakeLockCoordinator::SetRequirement(const std::string& key, bool required,
                                         const std::optional<std::string>& description) {
    HubWakeLockState state;
    {
        std::lock_guard lock(m_mutex);
        if (required) {
            m_requirements.Set(key, description.value_or(key));
        } else {
            m_requirements.Remove(key);
        }
        state = ApplyLocked(!m_requirements.Empty());
    }
    // Raised from the copied state once the mutex is free, so a handler can call Tooltip or
    // SetRequirement again; std::mutex is not recursive and would deadlock.
    m_stateChanged.Raise(state);
}

HubWakeLockState WakeLockCoordinator::ApplyLocked(bool hold) {
    if (hold) {
        // The WakeLock is called only when the machine accepts the trigger, so a wish that changes
        // nothing starts no second child.
        if (m_machine.TryFire(HubWakeLockTrigger::Acquire)) {
            try {
                m_wakeLock->Lock();
                m_machine.TryFire(HubWakeLockTrigger::Acquired);
            } catch (const std::exception& e) {
                spdlog::warn("[WakeLock] Failed to acquire the OS wake lock. error={}", DescribeException(e));
                m_machine.TryFire(HubWakeLockTrigger::AcquireFailed);
            }
        }
    } else if (m_machine.TryFire(HubWakeLockTrigger::Release)) {
        m_wakeLock->Release();
        m_machine.TryFire(HubWakeLockTrigger::Released);
    }
    return m_machine.State();
}

std::string WakeLockCoordinator::Tooltip() const {
    std::lock_guard lock(m_mutex);
    std::string tooltip = "Preventing device sleep";
    const auto descriptions = m_requirements.Descriptions();
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        tooltip += i == 0 ? ": " : " + ";
        tooltip += descriptions[i];
    }
    return tooltip;
}

void WakeLockCoordinator::Dispose() noexcept {
    std::lock_guard lock(m_mutex);
    try {
        DisposeLocked();
    } catch (...) {
        // A state-machine action failed; the wake lock is still released.
        spdlog::warn("[WakeLock] Disposing the coordinator failed. {}", DescribeException(std::current_exception()));
        // DisposeLocked may have thrown before its last line, so the release is repeated here; it
        // does nothing when the lock is no longer held.
        m_wakeLock->Dispose();
    }
}

void WakeLockCoordinator::DisposeLocked() {
    m_requirements.Clear();
    if (m_machine.TryFire(HubWakeLockTrigger::Release)) {
        m_machine.TryFire(HubWakeLockTrigger::Released);
    }
    m_wakeLock->Dispose();
}

}  // namespace brevantix

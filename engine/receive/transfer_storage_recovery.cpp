#include "engine/receive/transfer_storage_recovery.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/errors.hpp"

namespace brevantix {

TransferStorageState TransferStorageRecovery::State() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool TransferStorageRecovery::IsLocalWaiting() const {
    const auto state = State();
    return state == TransferStorageState::WaitingForLocal || state == TransferStorageState::WaitingForBoth;
}

boost::asio::awaitable<void> TransferStorageRecovery::RunAsync(Operation operation, std::vector<std::string>,
                                                               std::stop_token cancel, std::function<void()>) {
    if (cancel.stop_requested()) {
        throw OperationCanceledException();
    }
    co_await operation(cancel);
}

void TransferStorageRecovery::Fire(TransferStorageTrigger trigger) {
    std::lock_guard lock(m_mutex);
    switch (trigger) {
        case TransferStorageTrigger::PeerLost:
            m_state = m_state == TransferStorageState::WaitingForLocal ? TransferStorageState::WaitingForBoth
                                                                       : TransferStorageState::WaitingForPeer;
            break;
        case TransferStorageTrigger::PeerReady:
            m_state = m_state == TransferStorageState::WaitingForBoth ? TransferStorageState::WaitingForLocal
                                                                      : TransferStorageState::Available;
            break;
        case TransferStorageTrigger::Reset:
            m_state = TransferStorageState::Available;
            break;
        default:
            spdlog::debug("[Storage] Ignoring storage trigger {}.", static_cast<int>(trigger));
            break;
    }
}

void TransferStorageRecovery::RetryNow() {}

void TransferStorageRecovery::Reset() {
    std::lock_guard lock(m_mutex);
    m_identities.clear();
    m_state = TransferStorageState::Available;
}

std::optional<TransferStorageIdentity> TransferStorageRecovery::GetIdentity(const std::string& path) {
    std::lock_guard lock(m_mutex);
    const auto found = m_identities.find(path);
    return found == m_identities.end() ? std::nullopt : std::optional(found->second);
}

void TransferStorageRecovery::RememberIdentity(const std::string& path, const TransferStorageIdentity& identity) {
    std::lock_guard lock(m_mutex);
    m_identities[path] = identity;
}

}  // namespace brevantix

#pragma once
// Runs a transfer's file-system work under the session's storage scope and remembers, per path, the
// identity of the storage that held it. This form runs each operation once: a failure, lost storage
// included, reaches the caller unchanged.
//
// Thread-safety: any thread may call any member; m_mutex guards the identity map and the state.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/receive/transfer_records.hpp"
#include "engine/receive/transfer_storage.hpp"

namespace brevantix {

enum class TransferStorageTrigger : std::int32_t { LocalLost = 0, LocalReady = 1, PeerLost = 2, PeerReady = 3, Reset = 4 };

class TransferStorageRecovery final : public ITransferStorageRecovery {
public:
    TransferStorageRecovery() = default;
    TransferStorageRecovery(const TransferStorageRecovery&) = delete;
    TransferStorageRecovery& operator=(const TransferStorageRecovery&) = delete;

    TransferStorageState State() const;
    bool IsLocalWaiting() const override;

    boost::asio::awaitable<void> RunAsync(Operation operation, std::vector<std::string> watchedPaths,
                                          std::stop_token cancel, std::function<void()> beforeRetry) override;

    // PeerLost and PeerReady follow the peer's storage; Reset returns to Available.
    void Fire(TransferStorageTrigger trigger);
    void RetryNow();
    // Forgets remembered identities and returns to Available.
    void Reset();

    std::optional<TransferStorageIdentity> GetIdentity(const std::string& path) override;
    void RememberIdentity(const std::string& path, const TransferStorageIdentity& identity) override;

private:
    mutable std::mutex m_mutex;
    TransferStorageState m_state = TransferStorageState::Available;
    std::map<std::string, TransferStorageIdentity, std::less<>> m_identities;
};

}  // namespace brevantix

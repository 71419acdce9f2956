#pragma once
// User texts of the storage waiting states, and the "STORAGE_STATE:" control message.
#include <string>

#include "engine/batch/transfer_records.hpp"

namespace brevantix {

struct TransferStorageStatus {
    static std::string Text(TransferStorageState state) {
        switch (state) {
            case TransferStorageState::WaitingForLocal:
                return "Waiting for storage to reconnect...";
            case TransferStorageState::WaitingForPeer:
                return "Your peer is waiting for their external storage to reconnect...";
            case TransferStorageState::WaitingForBoth:
                return "Waiting for storage on both computers to reconnect...";
            case TransferStorageState::Available:
                break;
        }
        return "";
    }
};

inline constexpr std::string_view kStorageStatePrefix = "STORAGE_STATE:";

// "STORAGE_STATE:" followed by the message's compact JSON.
inline std::string EncodePeerStorageMessage(const PeerStorageMessage& message) {
    return std::string(kStorageStatePrefix) + CoreJsonContext::Default().Serialize(message);
}

}  // namespace brevantix

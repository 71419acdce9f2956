#include "engine/receive/pending_transfer_records.hpp"

namespace brevantix {

std::string_view DirectionName(TransferDirection direction) {
    return direction == TransferDirection::Sending ? "Sending" : "Receiving";
}

std::string ToJson(const PendingSendTransfer& value) { return CoreJsonContext::Default().Serialize(value); }

std::string ToJson(const PendingReceiveTransfer& value) { return CoreJsonContext::Default().Serialize(value); }

std::optional<PendingSendTransfer> ReadPendingSendTransfer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<PendingSendTransfer>(json);
}

std::optional<PendingReceiveTransfer> ReadPendingReceiveTransfer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<PendingReceiveTransfer>(json);
}

}  // namespace brevantix

// The short control texts of the batch protocol from a peer: "READY" with its offset and signature, "CANCELLED"
// with its code and Base64 detail, "REJECTED" with its code. The first byte picks the text kind and, for READY,
// the batch size the offset is checked against. Refusals leave nothing behind; accepted values written back in
// their canonical form read the same.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/transfer_protocol_guards.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;

// Blank as the protocol reads it: nothing but (Unicode) white space.
bool Blank(std::string_view text) { return IsBlank(text); }

void Ready(std::string_view text, std::int64_t totalBytes) {
    // Stale outputs from an earlier call must not survive a refusal.
    std::int64_t offset = 12345;
    std::optional<std::string> signature = "stale";
    const bool accepted = TransferProtocolGuards::TryParseReadyMessage(text, totalBytes, offset, signature);
    if (!accepted) {
        FUZZ_CHECK(offset == 0 && !signature);
        return;
    }
    FUZZ_CHECK(offset >= 0 && offset <= totalBytes);
    FUZZ_CHECK(!signature || (!signature->empty() && signature->find('|') == std::string::npos));
    const std::string written =
        "READY:" + std::to_string(offset) + (signature ? "|" + *signature : std::string());
    std::int64_t again = -1;
    std::optional<std::string> againSignature;
    FUZZ_CHECK(TransferProtocolGuards::TryParseReadyMessage(written, totalBytes, again, againSignature));
    FUZZ_CHECK(again == offset && againSignature == signature);
}

void Cancelled(std::string_view text) {
    const auto [code, detail] = QuicPeer::ParseCancelledControlMessage(text);
    FUZZ_CHECK(code.find('|') == std::string::npos);
    if (detail) {
        FUZZ_CHECK(!Blank(*detail) && IsValidUtf8(*detail));
    }
    // The canonical text reads back as the same (code, detail), a blank code being no code.
    const std::string written = QuicPeer::BuildCancelledControlMessage(
        Blank(code) ? std::nullopt : std::optional<std::string>(code), detail);
    const auto [againCode, againDetail] = QuicPeer::ParseCancelledControlMessage(written);
    FUZZ_CHECK(againCode == (Blank(code) ? std::string() : code));
    FUZZ_CHECK(againDetail == detail);
}

void Rejected(std::string_view text, std::optional<FileTransferStatus> recorded) {
    const FileTransferStatus status = QuicPeer::ParseRejectedControlMessage(text, recorded);
    FUZZ_CHECK(!EnumName(status).empty());
    // A named code decides alone; anything else falls back to the recorded rejection, then to Unwanted.
    const std::string_view code = text.starts_with("REJECTED:") ? text.substr(9) : std::string_view("UNWANTED");
    if (code == "ALREADY_SENDING") {
        FUZZ_CHECK(status == FileTransferStatus::RejectedAlreadySending);
    } else if (code == "ALREADY_RECEIVING") {
        FUZZ_CHECK(status == FileTransferStatus::RejectedAlreadyReceiving);
    } else if (code == "MALFORMED_MANIFEST") {
        FUZZ_CHECK(status == FileTransferStatus::RejectedMalformed);
    } else if (code == "UNAUTHORIZED") {
        FUZZ_CHECK(status == FileTransferStatus::RejectedUnauthorized);
    } else {
        FUZZ_CHECK(status == (recorded ? *recorded : FileTransferStatus::RejectedUnwanted));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (selector % 3) {
        case 0: {
            // Batch sizes around the edges the offset check meets.
            static constexpr std::int64_t kTotals[] = {0, 1, 1000, 1'048'576, std::numeric_limits<std::int64_t>::max(),
                                                       -1};
            const std::int64_t total = kTotals[(selector / 3) % std::size(kTotals)];
            Ready(body, total);
            Ready("READY:" + std::string(body), total);
            break;
        }
        case 1:
            Cancelled(body);
            Cancelled("CANCELLED:" + std::string(body));
            break;
        default: {
            const std::optional<FileTransferStatus> recorded =
                (selector / 3) % 2 ? std::optional(FileTransferStatus::RejectedDestinationConflict) : std::nullopt;
            Rejected(body, recorded);
            Rejected("REJECTED:" + std::string(body), recorded);
            break;
        }
    }
    return 0;
}

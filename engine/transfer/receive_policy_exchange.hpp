#pragma once
// The receive-policy vocabulary shared by both sides of a session: the "RECEIVE_POLICY:" control message (strict
// reading with a size bound, exact writing), the local notice a session raises for every outcome, the rules by
// which a sending side accepts or drops an incoming message, and the receiver's approval machine.
// Everything here is stateless except ReceiveApprovalMachine, which guards itself.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/state_machine.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/file_transfer_status.hpp"
#include "engine/transfer/peer_state_machine.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

enum class ReceiveApprovalTrigger : std::int32_t { Reset = 0, Inspect = 1, Approve = 2 };
enum class ReceivePolicyNoticeKind : std::int32_t { Skipped = 0, Blocked = 1, Overwrite = 2 };

constexpr std::string_view EnumName(ReceiveApprovalState state) {
    switch (state) {
        case ReceiveApprovalState::None: return "None";
        case ReceiveApprovalState::Inspecting: return "Inspecting";
        case ReceiveApprovalState::AwaitingConfirmation: return "AwaitingConfirmation";
        case ReceiveApprovalState::Ready: return "Ready";
    }
    return "";
}

constexpr std::string_view EnumName(ReceiveApprovalTrigger trigger) {
    switch (trigger) {
        case ReceiveApprovalTrigger::Reset: return "Reset";
        case ReceiveApprovalTrigger::Inspect: return "Inspect";
        case ReceiveApprovalTrigger::Approve: return "Approve";
    }
    return "";
}

// What a session tells its user about a receive-policy outcome.
struct ReceivePolicyNotice {
    ReceivePolicyNoticeKind Kind = ReceivePolicyNoticeKind::Blocked;
    std::string BatchId;
    std::string Detail;
    std::vector<std::string> Items;
    std::vector<std::string> Paths;          // distinct, ordinal order
    std::vector<std::string> ConflictPaths;  // distinct, collision order
    std::optional<FileTransferStatus> RejectionStatus;
    ReceivePolicyNoticeStage Stage = ReceivePolicyNoticeStage::Unknown;

    bool operator==(const ReceivePolicyNotice&) const = default;
};

namespace receive_policy {

inline constexpr std::string_view kPrefix = "RECEIVE_POLICY:";
// Upper bound of one message's JSON; larger texts are dropped unread.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr const char* kDefaultDetail = "Existing destination files were not overwritten.";

// A new message with the defaults of every optional field (revision "", confirmation owner "sender", empty
// collision and item lists, no accepted/reason/detail/stage).
PeerReceivePolicyMessage NewMessage(std::string kind, std::string batchId, std::string attemptId, Guid requestId);
// A reply: the request with another kind and no collisions; every other field carried over.
PeerReceivePolicyMessage Reply(const PeerReceivePolicyMessage& request, std::string kind);
// "RECEIVE_POLICY:" followed by the compact JSON.
std::string Encode(const PeerReceivePolicyMessage& message);
// The message of a text that starts with the prefix; nullopt for anything else: a missing prefix, an oversized
// body, JSON that does not parse, a missing required member, a member of the wrong type.
std::optional<PeerReceivePolicyMessage> TryDecode(std::string_view text);

// "skipped" -> Skipped, "notice" -> Overwrite, anything else -> Blocked.
ReceivePolicyNoticeKind NoticeKindFor(std::string_view kind);
// "offer" -> Offer, "publication" -> Publication, anything else -> Unknown.
ReceivePolicyNoticeStage StageFor(const std::optional<std::string>& stage);
// The rejection code of a status; statuses without a code of their own travel as "destination_conflict".
std::optional<std::string> ReasonFor(std::optional<FileTransferStatus> status);

// The notice for an outcome. Paths: for "notice" the collisions' paths; otherwise each manifest path under one of
// `items` (an empty-folder marker stands for its folder) plus the item names; distinct, ordinal order.
ReceivePolicyNotice BuildNotice(std::string_view kind, const NetworkManifest& manifest,
                                const std::vector<std::string>& items, std::string detail,
                                const std::vector<ReceiveCollision>& collisions,
                                std::optional<FileTransferStatus> rejectionStatus, ReceivePolicyNoticeStage stage);

// The session facts an incoming message is checked against.
struct IncomingContext {
    // The session's current attempt id (the transfer id of the offer), compared ordinally with the message's.
    std::optional<std::string> AttemptId;
    PeerState State = PeerState::Disconnected;
    bool IsSending = false;
    // The local batch: the sender's manifest when sending, the receiver's otherwise; none without a batch.
    const NetworkManifest* Manifest = nullptr;
};

enum class IncomingAction { Ignore, PublishNotice, ReplySupported, ReplyReceivedAndDecision };

struct IncomingVerdict {
    IncomingAction Action = IncomingAction::Ignore;
    // For "rejected": the status its reason names.
    std::optional<FileTransferStatus> Status;
};

// Applies every drop rule; a receiving side ignores every message.
IncomingVerdict Classify(const PeerReceivePolicyMessage& message, const IncomingContext& context);

}  // namespace receive_policy

// The receiver's approval machine: None, Inspecting and Ready, reachable from every state; a trigger that leads to
// the current state is ignored. Fire is serialised by the machine's own lock; the caller raises its event with the
// returned state outside that lock.
class ReceiveApprovalMachine {
public:
    ReceiveApprovalMachine();
    ReceiveApprovalMachine(const ReceiveApprovalMachine&) = delete;
    ReceiveApprovalMachine& operator=(const ReceiveApprovalMachine&) = delete;

    ReceiveApprovalState State() const;
    // The new state when the trigger changed it; nullopt when it was ignored, refused or obsolete.
    std::optional<ReceiveApprovalState> Fire(ReceiveApprovalTrigger trigger);

    static ReceiveApprovalState DestinationOf(ReceiveApprovalTrigger trigger);

private:
    mutable std::mutex m_mutex;
    StateMachine<ReceiveApprovalState, ReceiveApprovalTrigger> m_machine{ReceiveApprovalState::None};
};

}  // namespace brevantix

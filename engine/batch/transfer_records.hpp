/*
 * Defines plain value records for receive negotiation, storage waits and publication, and pairs
 * them with compile-time tables that tie JSON member names to member pointers. A table is picked
 * by overload on std::type_identity of the record, so the type alone selects it and no object is
 * needed. The registrations at the end attach the types to CoreJsonContext. The message records
 * and ReceiveCollision use snake_case names in JSON, while the stored records use the C++ member
 * names. Records that contain other records by value or in std::optional come after them, because
 * those members need complete types.
 */
#pragma once
// Receive-side and storage records that travel in control messages or are stored as JSON documents, with
// their JSON member tables (core JSON context). Texts that may be null are std::optional<std::string>.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/batch/receive_storage_policy.hpp"

namespace brevantix {

// The numbers are written out and the underlying type is fixed at 32 bits, so reordering the
// enumerators does not change a value; inserting one must not renumber the rest.
enum class ReceiveApprovalState : std::int32_t { None = 0, Inspecting = 1, AwaitingConfirmation = 2, Ready = 3 };
// PeerReceivePolicyMessage::Stage is a text and not this enum, so a stage has to be converted
// where the two meet.
enum class ReceivePolicyNoticeStage : std::int32_t { Unknown = 0, Offer = 1, Publication = 2 };
// Staging is 0 and is also the default of TransferStorageCheckpoint::FinalizationState, so a fresh
// checkpoint starts there.
enum class TransferFinalizationState : std::int32_t { Staging = 0, MovePlanned = 1, Moved = 2, Publishing = 3 };
// The waiting values combine as bits: WaitingForLocal (1) | WaitingForPeer (2) = WaitingForBoth
// (3), and Available (0) has neither bit.
enum class TransferStorageState : std::int32_t {
    Available = 0,
    WaitingForLocal = 1,
    WaitingForPeer = 2,
    WaitingForBoth = 3,
};

// One incoming item whose destination already exists, with the resolution the receive policy chose.
// ExistingLength and ExistingLastWriteTicks never travel in JSON and read as 0.
struct ReceiveCollision {
    std::optional<std::string> RelativePath;
    std::optional<std::string> IncomingKind;  // "file" or "directory"
    std::optional<std::string> ExistingKind;  // "file" or "directory"
    std::optional<std::string> Resolution;
    // Takes part in operator== although the JSON table leaves it out. A record holding length 10
    // therefore differs from its own copy after a JSON round trip, which reads 0; the same holds
    // for ExistingLastWriteTicks.
    std::int64_t ExistingLength = 0;
    std::int64_t ExistingLastWriteTicks = 0;

    // A folder meeting a folder is never a conflict; a file meeting anything is.
    bool IsConflict() const {
        // The first test catches differing kinds, such as "directory" onto "file"; the second adds
        // "file" onto "file", where the kinds agree. "directory" onto "directory" fails both and
        // is no conflict. The comparison is case-sensitive, and two absent kinds compare equal, so
        // they give no conflict either.
        return IncomingKind != ExistingKind || IncomingKind == std::optional<std::string>("file");
    }
    bool operator==(const ReceiveCollision&) const = default;
};

// Body of a "RECEIVE_POLICY:" control message.
struct PeerReceivePolicyMessage {
    std::optional<std::string> Kind;
    std::optional<std::string> BatchId;
    std::optional<std::string> AttemptId;
    // A plain Guid, so the struct itself cannot express an absent request id; the table marks the
    // member as Required.
    Guid RequestId;
    std::optional<std::string> Revision;
    std::optional<std::string> ConfirmationOwner;
    // An absent list and an empty list are different values here, and operator== keeps them apart.
    std::optional<std::vector<ReceiveCollision>> Collisions;
    // Has three states: no answer given, accepted and refused. Test has_value() before reading it,
    // since an absent answer is not a refusal.
    std::optional<bool> Accepted;
    std::optional<std::string> Reason;
    std::optional<std::string> Detail;
    std::optional<std::vector<std::string>> Items;
    std::optional<std::string> Stage;

    bool operator==(const PeerReceivePolicyMessage&) const = default;
};

// Body of a "STORAGE_STATE:" control message.
struct PeerStorageMessage {
    std::optional<std::string> BatchId;
    bool IsSender = false;
    bool Waiting = false;
    std::int64_t Sequence = 0;
    bool RetryRequested = false;
    // Optional, unlike the RequestId of PeerReceivePolicyMessage, so a message without a transfer
    // id differs from one carrying a zero Guid.
    std::optional<Guid> TransferId;
    std::optional<std::string> AttemptId;

    bool operator==(const PeerStorageMessage&) const = default;
};

// Which storage holds a path: its root and an identity text.
struct TransferStorageIdentity {
    std::optional<std::string> Root;
    std::optional<std::string> Identity;

    bool operator==(const TransferStorageIdentity&) const = default;
};

// Keeps two relative paths for one file, so an entry can still be matched to its batch path when
// the published path differs.
struct FinalizedTransferFile {
    std::optional<std::string> OriginalRelativePath;
    std::optional<std::string> RelativePath;
    std::int64_t Length = 0;

    bool operator==(const FinalizedTransferFile&) const = default;
};

// The folder counterpart of FinalizedTransferFile: the same pair of paths, without a length.
struct FinalizedTransferDirectory {
    std::optional<std::string> OriginalRelativePath;
    std::optional<std::string> RelativePath;

    bool operator==(const FinalizedTransferDirectory&) const = default;
};

// Where a received batch was published and what was published.
struct TransferFinalizationResult {
    std::optional<std::string> DestinationPath;
    std::optional<std::string> OpenPath;
    // Absent and empty are distinct for Files and Directories, and neither is Required in the
    // table, unlike the two paths above.
    std::optional<std::vector<FinalizedTransferFile>> Files;
    std::optional<std::vector<FinalizedTransferDirectory>> Directories;

    bool operator==(const TransferFinalizationResult&) const = default;
};

// Checkpoint of one received batch (the Payload of TransferStorageCheckpoints).
struct TransferStorageCheckpoint {
    std::int64_t SafeOffset = 0;
    std::int64_t RangeStart = 0;
    std::optional<std::string> RangeHash;
    // Held by value inside std::optional, which needs the complete type; TransferStorageIdentity
    // must stay defined above this struct.
    std::optional<TransferStorageIdentity> StorageIdentity;
    std::optional<std::string> FinalPath;
    std::optional<std::string> FinalEntry;
    TransferFinalizationState FinalizationState = TransferFinalizationState::Staging;
    // Empty until a result is stored. Nothing in the struct ties it to FinalizationState, so code
    // that changes one has to keep the other in step.
    std::optional<TransferFinalizationResult> FinalizedResult;

    bool operator==(const TransferStorageCheckpoint&) const = default;
};

// Header of a publication plan (the Payload of TransferPublicationPlans).
struct TransferPublicationPlan {
    std::optional<std::string> ManifestHash;
    std::optional<std::string> Destination;
    // A default-constructed plan uses Rename. The table does not mark Policy as Required, while
    // the hash and the destination are.
    ReceiveStoragePolicy Policy = ReceiveStoragePolicy::Rename;

    bool operator==(const TransferPublicationPlan&) const = default;
};

// An overwrite the receiver approved, identified by the existing file as it was at inspection time.
struct ApprovedReceiveOverwrite {
    // Path, length and write time together form the identity. If the existing file is modified
    // after the approval, its length or ticks differ and the record built from it no longer
    // compares equal. Unlike in ReceiveCollision, both numbers are part of the JSON table.
    std::optional<std::string> RelativePath;
    std::int64_t Length = 0;
    std::int64_t LastWriteTicks = 0;

    bool operator==(const ApprovedReceiveOverwrite&) const = default;
};

// Lists four of the six members; leaving out ExistingLength and ExistingLastWriteTicks is what
// keeps them out of the JSON.
constexpr auto JsonRecordTableOf(std::type_identity<ReceiveCollision>) {
    using R = ReceiveCollision;
    return JsonRecordTable<R>("ReceiveCollision", JsonField("relative_path", &R::RelativePath, JsonRule::Required),
                              JsonField("incoming_kind", &R::IncomingKind, JsonRule::Required),
                              JsonField("existing_kind", &R::ExistingKind, JsonRule::Required),
                              JsonField("resolution", &R::Resolution, JsonRule::Required));
}

// The quoted names are what the peer sees. Renaming a C++ member leaves the messages unchanged,
// whereas changing a string here breaks the exchange with peers that use the present name.
constexpr auto JsonRecordTableOf(std::type_identity<PeerReceivePolicyMessage>) {
    using R = PeerReceivePolicyMessage;
    // Required covers the four members that say which request a message belongs to and what kind
    // it is. The other eight are std::optional in the struct, so their absence stays visible after
    // reading.
    return JsonRecordTable<R>(
        "PeerReceivePolicyMessage", JsonField("kind", &R::Kind, JsonRule::Required),
        JsonField("batch_id", &R::BatchId, JsonRule::Required),
        JsonField("attempt_id", &R::AttemptId, JsonRule::Required),
        JsonField("request_id", &R::RequestId, JsonRule::Required), JsonField("revision", &R::Revision),
        JsonField("confirmation_owner", &R::ConfirmationOwner), JsonField("collisions", &R::Collisions),
        JsonField("accepted", &R::Accepted), JsonField("reason", &R::Reason), JsonField("detail", &R::Detail),
        JsonField("items", &R::Items), JsonField("stage", &R::Stage));
}

constexpr auto JsonRecordTableOf(std::type_identity<PeerStorageMessage>) {
    using R = PeerStorageMessage;
    // No member is marked Required. The plain bool and integer members have defaults in the
    // struct, and the other three are std::optional.
    return JsonRecordTable<R>("PeerStorageMessage", JsonField("batch_id", &R::BatchId),
                              JsonField("is_sender", &R::IsSender), JsonField("waiting", &R::Waiting),
                              JsonField("sequence", &R::Sequence), JsonField("retry_requested", &R::RetryRequested),
                              JsonField("transfer_id", &R::TransferId), JsonField("attempt_id", &R::AttemptId));
}

// From here on the JSON names equal the C++ member names. These strings describe stored documents,
// so changing one affects documents written earlier.
constexpr auto JsonRecordTableOf(std::type_identity<TransferStorageIdentity>) {
    using R = TransferStorageIdentity;
    return JsonRecordTable<R>("TransferStorageIdentity", JsonField("Root", &R::Root),
                              JsonField("Identity", &R::Identity));
}

constexpr auto JsonRecordTableOf(std::type_identity<FinalizedTransferFile>) {
    using R = FinalizedTransferFile;
    // Both paths are Required, while Length is not and has a default of 0 in the struct.
    return JsonRecordTable<R>(
        "FinalizedTransferFile", JsonField("OriginalRelativePath", &R::OriginalRelativePath, JsonRule::Required),
        JsonField("RelativePath", &R::RelativePath, JsonRule::Required), JsonField("Length", &R::Length));
}

constexpr auto JsonRecordTableOf(std::type_identity<FinalizedTransferDirectory>) {
    using R = FinalizedTransferDirectory;
    return JsonRecordTable<R>("FinalizedTransferDirectory",
                              JsonField("OriginalRelativePath", &R::OriginalRelativePath, JsonRule::Required),
                              JsonField("RelativePath", &R::RelativePath, JsonRule::Required));
}

constexpr auto JsonRecordTableOf(std::type_identity<TransferFinalizationResult>) {
    using R = TransferFinalizationResult;
    return JsonRecordTable<R>("TransferFinalizationResult",
                              JsonField("DestinationPath", &R::DestinationPath, JsonRule::Required),
                              JsonField("OpenPath", &R::OpenPath, JsonRule::Required), JsonField("Files", &R::Files),
                              JsonField("Directories", &R::Directories));
}

constexpr auto JsonRecordTableOf(std::type_identity<TransferStorageCheckpoint>) {
    using R = TransferStorageCheckpoint;
    // Nothing is Required, so the table itself accepts a checkpoint that carries few members.
    // StorageIdentity and FinalizedResult are nested records described by their own tables above.
    return JsonRecordTable<R>(
        "TransferStorageCheckpoint", JsonField("SafeOffset", &R::SafeOffset), JsonField("RangeStart", &R::RangeStart),
        JsonField("RangeHash", &R::RangeHash), JsonField("StorageIdentity", &R::StorageIdentity),
        JsonField("FinalPath", &R::FinalPath), JsonField("FinalEntry", &R::FinalEntry),
        JsonField("FinalizationState", &R::FinalizationState), JsonField("FinalizedResult", &R::FinalizedResult));
}

constexpr auto JsonRecordTableOf(std::type_identity<TransferPublicationPlan>) {
    using R = TransferPublicationPlan;
    // The hash and the destination are Required because a plan has no meaningful default for
    // either; Policy falls back on the default of its member.
    return JsonRecordTable<R>(
        "TransferPublicationPlan", JsonField("ManifestHash", &R::ManifestHash, JsonRule::Required),
        JsonField("Destination", &R::Destination, JsonRule::Required), JsonField("Policy", &R::Policy));
}

constexpr auto JsonRecordTableOf(std::type_identity<ApprovedReceiveOverwrite>) {
    using R = ApprovedReceiveOverwrite;
    return JsonRecordTable<R>("ApprovedReceiveOverwrite", JsonField("RelativePath", &R::RelativePath),
                              JsonField("Length", &R::Length), JsonField("LastWriteTicks", &R::LastWriteTicks));
}

// Vectors are registered as types of their own, next to their element type. A new record, or a new
// list of records that is serialised, needs a line here besides its table. No record in this
// header has a std::vector<ApprovedReceiveOverwrite> member, so that entry is for a list handled
// on its own.
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ReceiveApprovalState)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ReceivePolicyNoticeStage)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferFinalizationState)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferStorageState)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ReceiveCollision)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<ReceiveCollision>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PeerReceivePolicyMessage)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PeerStorageMessage)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferStorageIdentity)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, FinalizedTransferFile)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<FinalizedTransferFile>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, FinalizedTransferDirectory)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<FinalizedTransferDirectory>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferFinalizationResult)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferStorageCheckpoint)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, TransferPublicationPlan)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ApprovedReceiveOverwrite)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<ApprovedReceiveOverwrite>)

}  // namespace brevantix

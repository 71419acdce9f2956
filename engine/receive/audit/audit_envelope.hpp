#pragma once
// The record of one transfer attempt that both peers sign. Each peer builds it on its own and signs the
// UTF-8 bytes of ToCanonicalJson(), so that text must come out byte for byte the same on both machines.
// Texts that may be null are std::optional<std::string>; the builders keep TransferId, DeterministicId,
// BatchId and CsvHash present (an unknown value is the empty text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/guid.hpp"
#include "engine/core/json/json_context.hpp"

namespace brevantix {

inline constexpr std::string_view kAuditStatusIntent = "intent";
inline constexpr std::string_view kAuditStatusCompleted = "completed";

class AuditEnvelope {
public:
    std::optional<std::string> TransferId = std::string();
    std::optional<std::string> DeterministicId = std::string();
    std::optional<std::string> BatchId = std::string();
    std::optional<std::string> SessionId;
    std::optional<std::string> CsvHash = std::string();
    std::int64_t TotalBytes = 0;
    std::int64_t ByteOffset = 0;
    std::int32_t SenderUserId = 0;
    std::int32_t ReceiverUserId = 0;
    std::optional<std::int32_t> SenderWorkspaceId;
    std::optional<std::int32_t> ReceiverWorkspaceId;
    std::optional<Guid> ProjectId;
    std::optional<std::int32_t> ProjectOwnerId;
    std::optional<std::string> Status = std::string(kAuditStatusIntent);
    std::int32_t FileCount = 0;

    // Compact JSON, members in declaration order; ProjectId only when set, ProjectOwnerId only together
    // with ProjectId. Never throws for any field values (ill-formed UTF-8 is written as U+FFFD).
    std::string ToCanonicalJson() const;

    // Reads an envelope under AuditLogJsonContext (member names case-sensitive, unknown ones skipped,
    // missing ones keep the defaults). nullopt for the document null; JsonException for anything malformed.
    static std::optional<AuditEnvelope> FromJson(std::string_view json);

    bool operator==(const AuditEnvelope&) const = default;
};

// Reading context of audit envelopes: member names match case-sensitively.
class AuditLogJsonContext final : public JsonContext<AuditLogJsonContext> {
public:
    static const AuditLogJsonContext& Default();

private:
    constexpr AuditLogJsonContext() : JsonContext("AuditLogJsonContext", /*caseInsensitiveNames=*/false) {}
};

constexpr auto JsonRecordTableOf(std::type_identity<AuditEnvelope>) {
    using R = AuditEnvelope;
    return JsonRecordTable<R>(
        "AuditEnvelope", JsonField("TransferId", &R::TransferId), JsonField("DeterministicId", &R::DeterministicId),
        JsonField("BatchId", &R::BatchId), JsonField("SessionId", &R::SessionId), JsonField("CsvHash", &R::CsvHash),
        JsonField("TotalBytes", &R::TotalBytes), JsonField("ByteOffset", &R::ByteOffset),
        JsonField("SenderUserId", &R::SenderUserId), JsonField("ReceiverUserId", &R::ReceiverUserId),
        JsonField("SenderWorkspaceId", &R::SenderWorkspaceId),
        JsonField("ReceiverWorkspaceId", &R::ReceiverWorkspaceId),
        JsonField("ProjectId", &R::ProjectId, JsonRule::OmitWhenNull),
        JsonField("ProjectOwnerId", &R::ProjectOwnerId, JsonRule::OmitWhenNull), JsonField("Status", &R::Status),
        JsonField("FileCount", &R::FileCount));
}

BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, AuditEnvelope)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, Guid)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, std::optional<Guid>)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, std::int32_t)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, std::optional<std::int32_t>)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, std::int64_t)
BREVANTIX_JSON_CONTEXT_TYPE(AuditLogJsonContext, std::string)

}  // namespace brevantix

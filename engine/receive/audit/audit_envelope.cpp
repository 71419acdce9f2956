/*
 * Writes an envelope as the exact text that is signed, and reads one back from JSON. Writing is
 * spelled out member by member in ToCanonicalJson, while reading goes through the record table in
 * the header, so a new or renamed member has to be changed in both.
 */
#include "engine/receive/audit/audit_envelope.hpp"

#include "engine/core/json/json_writer.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {

namespace {

// The writer refuses ill-formed UTF-8; the canonical text must never fail, so such input is repaired the
// same way on both peers.
void WriteText(JsonWriter& w, const std::optional<std::string>& value) {
    // An absent text becomes null and an empty one becomes ""; the two give different bytes and so
    // need different signatures.
    if (!value) {
        w.WriteNull();
    } else if (IsValidUtf8(*value)) {
        w.WriteString(*value);
    } else {
        w.WriteString(DecodeUtf8Lenient(*value));
    }
}

void WriteInt(JsonWriter& w, const std::optional<std::int32_t>& value) {
    if (value) {
        w.WriteInt64(*value);
    } else {
        w.WriteNull();
    }
}

}  // namespace

// Names, order and presence of members are all part of the signed bytes, so altering one makes
// signatures from peers with the former layout fail. Missing workspace ids are written as null,
// but a missing ProjectId leaves its member out: with ProjectOwnerId 7 and no ProjectId, neither
// name appears.
std::string AuditEnvelope::ToCanonicalJson() const {
    JsonWriter w;
    w.StartObject();
    w.WritePropertyName("TransferId");
    WriteText(w, TransferId);
    w.WritePropertyName("DeterministicId");
    WriteText(w, DeterministicId);
    w.WritePropertyName("BatchId");
    WriteText(w, BatchId);
    w.WritePropertyName("SessionId");
    WriteText(w, SessionId);
    w.WritePropertyName("CsvHash");
    WriteText(w, CsvHash);
    w.WritePropertyName("TotalBytes");
    w.WriteInt64(TotalBytes);
    w.WritePropertyName("ByteOffset");
    w.WriteInt64(ByteOffset);
    w.WritePropertyName("SenderUserId");
    w.WriteInt64(SenderUserId);
    w.WritePropertyName("ReceiverUserId");
    w.WriteInt64(ReceiverUserId);
    w.WritePropertyName("SenderWorkspaceId");
    WriteInt(w, SenderWorkspaceId);
    w.WritePropertyName("ReceiverWorkspaceId");
    WriteInt(w, ReceiverWorkspaceId);
    if (ProjectId) {
        w.WritePropertyName("ProjectId");
        w.WriteString(ProjectId->ToString());
        // An owner without a project means nothing and is never written.
        if (ProjectOwnerId) {
            w.WritePropertyName("ProjectOwnerId");
            w.WriteInt64(*ProjectOwnerId);
        }
    }
    w.WritePropertyName("Status");
    WriteText(w, Status);
    w.WritePropertyName("FileCount");
    w.WriteInt64(FileCount);
    w.EndObject();
    return w.Take();
}

std::optional<AuditEnvelope> AuditEnvelope::FromJson(std::string_view json) {
    return AuditLogJsonContext::Default().Deserialize<AuditEnvelope>(json);
}

const AuditLogJsonContext& AuditLogJsonContext::Default() {
    static constexpr AuditLogJsonContext kDefault;
    return kDefault;
}

}  // namespace brevantix

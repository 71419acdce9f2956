#pragma once
// Bodies of the audit upload calls: the two requests written and the two answers read, under their own
// JSON context (member names case-sensitive, unknown members skipped, every member written, null for
// none). Texts are escaped by the one JSON writer, so an envelope text inside envelope_json decodes back
// to its exact bytes.
#include <optional>
#include <string>

#include "engine/core/json/json_context.hpp"

namespace brevantix {

struct EnvelopeUploadRequest {
    std::string EnvelopeJson;
    std::optional<std::string> SenderSig;
    std::optional<std::string> ReceiverSig;

    bool operator==(const EnvelopeUploadRequest&) const = default;
};

struct PresignedUrlRequest {
    std::string CsvHash;

    bool operator==(const PresignedUrlRequest&) const = default;
};

struct PresignedUrlResponse {
    std::optional<std::string> Status;
    std::optional<std::string> CsvStatus;
    std::optional<std::string> PresignedUrl;

    bool operator==(const PresignedUrlResponse&) const = default;
};

struct UploadErrorResponse {
    std::optional<std::string> Error;
    std::optional<std::string> ErrorType;

    bool operator==(const UploadErrorResponse&) const = default;
};

class UploaderJsonContext final : public JsonContext<UploaderJsonContext> {
public:
    static const UploaderJsonContext& Default();

private:
    constexpr UploaderJsonContext() : JsonContext("UploaderJsonContext", /*caseInsensitiveNames=*/false) {}
};

constexpr auto JsonRecordTableOf(std::type_identity<EnvelopeUploadRequest>) {
    using R = EnvelopeUploadRequest;
    return JsonRecordTable<R>("EnvelopeUploadRequest", JsonField("envelope_json", &R::EnvelopeJson),
                              JsonField("sender_sig", &R::SenderSig), JsonField("receiver_sig", &R::ReceiverSig));
}

constexpr auto JsonRecordTableOf(std::type_identity<PresignedUrlRequest>) {
    using R = PresignedUrlRequest;
    return JsonRecordTable<R>("PresignedUrlRequest", JsonField("csv_hash", &R::CsvHash));
}

constexpr auto JsonRecordTableOf(std::type_identity<PresignedUrlResponse>) {
    using R = PresignedUrlResponse;
    return JsonRecordTable<R>("PresignedUrlResponse", JsonField("status", &R::Status),
                              JsonField("csv_status", &R::CsvStatus), JsonField("presigned_url", &R::PresignedUrl));
}

constexpr auto JsonRecordTableOf(std::type_identity<UploadErrorResponse>) {
    using R = UploadErrorResponse;
    return JsonRecordTable<R>("UploadErrorResponse", JsonField("error", &R::Error),
                              JsonField("error_type", &R::ErrorType));
}

BREVANTIX_JSON_CONTEXT_TYPE(UploaderJsonContext, EnvelopeUploadRequest)
BREVANTIX_JSON_CONTEXT_TYPE(UploaderJsonContext, PresignedUrlRequest)
BREVANTIX_JSON_CONTEXT_TYPE(UploaderJsonContext, PresignedUrlResponse)
BREVANTIX_JSON_CONTEXT_TYPE(UploaderJsonContext, UploadErrorResponse)
BREVANTIX_JSON_CONTEXT_TYPE(UploaderJsonContext, std::string)

}  // namespace brevantix

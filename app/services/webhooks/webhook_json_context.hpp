#pragma once
// The workspace webhook's request and answer records and the JSON context that writes and reads them.
//
// Writing follows the engine's writer: members in the order below, snake_case names, absent texts written as null.
// Reading matches member names without regard to letter case (values keep theirs), skips unknown members and
// starts every record from its empty value, so a missing member reads as null, 0 or no list. The payload's
// `top_level_items` is computed from the manifest whenever the payload is written and is never read, so a stored
// payload read back and written again gives the same bytes.
//
// Records are plain values; the context is stateless: any number of threads may write and read at once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/json/json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

class WebhookJsonContext final : public JsonContext<WebhookJsonContext> {
public:
    static const WebhookJsonContext& Default();

private:
    constexpr WebhookJsonContext() : JsonContext("WebhookJsonContext", /*caseInsensitiveNames=*/true) {}
};

struct WebhookManifestFile {
    std::optional<std::string> RelativePath;
    std::int64_t Length = 0;

    bool operator==(const WebhookManifestFile&) const = default;
};

struct WebhookManifestDirectory {
    std::optional<std::string> RelativePath;

    bool operator==(const WebhookManifestDirectory&) const = default;
};

struct WebhookManifest {
    // Files: written as null when absent.
    std::optional<std::vector<WebhookManifestFile>> Files;
    // Directories: "post" only; left out of the JSON when absent.
    std::optional<std::vector<WebhookManifestDirectory>> Directories;

    bool operator==(const WebhookManifest&) const = default;
};

// An existing destination item that an offered item meets.
struct WebhookCollision {
    std::optional<std::string> RelativePath;  // the offered item's relative path
    std::optional<std::string> LocalPath;     // the existing item's full path
    std::optional<std::string> IncomingKind;  // "file" or "directory"
    std::optional<std::string> ExistingKind;  // "file" or "directory"
    std::optional<std::string> Resolution;    // "rename", "isolate", "merge", "overwrite" or "reject"

    bool operator==(const WebhookCollision&) const = default;
};

// The body of one webhook call.
struct WebhookTransferPayload {
    std::optional<std::string> WebhookType;   // "pre" or "post"
    std::optional<std::string> TransferType;  // "quick" or "hub"
    std::optional<std::string> ProjectId;     // hyphenated GUID of a hub project; none for Quick Transfer
    std::optional<std::string> SenderEmail;
    std::optional<std::string> ReceiverEmail;
    std::int32_t FileCount = 0;
    std::int64_t TotalBytes = 0;
    DateTimeOffset OccurredAtUtc;  // offset zero for the payloads this system builds
    std::optional<std::string> DestinationPath;
    std::optional<WebhookManifest> Manifest;
    // Collisions: "pre" only; left out of the JSON when absent.
    std::optional<std::vector<WebhookCollision>> Collisions;

    // The top-level name of every manifest file, then of every directory, in that order, each name once
    // (ordinal comparison, first occurrence kept). Backslashes count as slashes.
    std::vector<std::string> TopLevelItems() const;

    bool operator==(const WebhookTransferPayload&) const = default;
};

// The endpoint's answer; every member may be missing.
struct WebhookResponse {
    std::optional<std::string> Status;  // "accept" or "reject", compared exactly
    std::optional<std::string> Error;   // Markdown for the people involved
    // RejectedItems: top-level names to leave out ("pre" only); elements may be null as sent.
    std::optional<std::vector<std::optional<std::string>>> RejectedItems;

    bool operator==(const WebhookResponse&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<WebhookManifestFile>) {
    using R = WebhookManifestFile;
    return JsonRecordTable<R>("WebhookManifestFile", JsonField("relative_path", &R::RelativePath),
                              JsonField("length", &R::Length));
}

constexpr auto JsonRecordTableOf(std::type_identity<WebhookManifestDirectory>) {
    using R = WebhookManifestDirectory;
    return JsonRecordTable<R>("WebhookManifestDirectory", JsonField("relative_path", &R::RelativePath));
}

constexpr auto JsonRecordTableOf(std::type_identity<WebhookManifest>) {
    using R = WebhookManifest;
    return JsonRecordTable<R>("WebhookManifest", JsonField("files", &R::Files),
                              JsonField("directories", &R::Directories, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<WebhookCollision>) {
    using R = WebhookCollision;
    return JsonRecordTable<R>("WebhookCollision", JsonField("relative_path", &R::RelativePath),
                              JsonField("local_path", &R::LocalPath), JsonField("incoming_kind", &R::IncomingKind),
                              JsonField("existing_kind", &R::ExistingKind), JsonField("resolution", &R::Resolution));
}

constexpr auto JsonRecordTableOf(std::type_identity<WebhookResponse>) {
    using R = WebhookResponse;
    return JsonRecordTable<R>("WebhookResponse", JsonField("status", &R::Status), JsonField("error", &R::Error),
                              JsonField("rejected_items", &R::RejectedItems));
}

// The payload has a member computed on writing, which a member table cannot express. A null document reads as
// no payload, as for the records with tables.
template <>
struct JsonConverter<WebhookTransferPayload> {
    static constexpr bool kNullable = true;
    static void Write(JsonWriter& w, const WebhookTransferPayload& payload);
    static WebhookTransferPayload Read(const JsonValue& v, JsonReadContext& ctx);
};

BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookTransferPayload)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookManifest)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookManifestFile)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookManifestDirectory)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookCollision)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, WebhookResponse)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::vector<WebhookCollision>)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::vector<WebhookManifestDirectory>)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::vector<WebhookManifestFile>)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::vector<std::string>)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, DateTimeOffset)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::int32_t)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::int64_t)
BREVANTIX_JSON_CONTEXT_TYPE(WebhookJsonContext, std::string)

}  // namespace brevantix

/*
 * Converts a webhook payload to and from JSON member by member, each through the converter of its
 * own type. Write puts the members out in a fixed order and ends with the list that TopLevelItems
 * derives from the manifest; Read takes them in whatever order they come and fills an empty
 * payload. Apart from that derived list, the names in both functions must stay in step, or a
 * member would be lost on a round trip.
 */
#include "app/services/webhooks/webhook_json_context.hpp"

#include <set>

#include "engine/batch/top_level_transfer_selection.hpp"

namespace brevantix {

namespace {

template <class T>
void WriteMember(JsonWriter& w, std::string_view name, const T& value) {
    w.WritePropertyName(name);
    JsonConverter<T>::Write(w, value);
}

template <class T>
void ReadMember(const JsonValue& value, JsonReadContext& ctx, std::string_view name, T& out) {
    // A named object, not a temporary, so the scope lasts until the nested read has ended.
    JsonReadContext::Scope scope(ctx, name);
    out = JsonConverter<T>::Read(value, ctx);
}

}  // namespace

const WebhookJsonContext& WebhookJsonContext::Default() {
    static constexpr WebhookJsonContext kDefault;
    return kDefault;
}

std::vector<std::string> WebhookTransferPayload::TopLevelItems() const {
    std::vector<std::string> items;
    // The set finds repeats while the vector keeps the order: files "a/x", "a/y" and "b.txt" with
    // directory "a" give "a", "b.txt".
    std::set<std::string> seen;
    auto add = [&](const std::optional<std::string>& relativePath) {
        auto name = TopLevelTransferSelection::ItemName(relativePath.value_or(std::string()));
        // The set stores its own copy, so the name can then be moved into the list.
        if (seen.insert(name).second) items.push_back(std::move(name));
    };
    if (Manifest && Manifest->Files) {
        for (const auto& file : *Manifest->Files) add(file.RelativePath);
    }
    if (Manifest && Manifest->Directories) {
        for (const auto& directory : *Manifest->Directories) add(directory.RelativePath);
    }
    return items;
}

void JsonConverter<WebhookTransferPayload>::Write(JsonWriter& w, const WebhookTransferPayload& payload) {
    w.StartObject();
    WriteMember(w, "webhook_type", payload.WebhookType);
    WriteMember(w, "transfer_type", payload.TransferType);
    WriteMember(w, "project_id", payload.ProjectId);
    WriteMember(w, "sender_email", payload.SenderEmail);
    WriteMember(w, "receiver_email", payload.ReceiverEmail);
    WriteMember(w, "file_count", payload.FileCount);
    WriteMember(w, "total_bytes", payload.TotalBytes);
    WriteMember(w, "occurred_at_utc", payload.OccurredAtUtc);
    WriteMember(w, "destination_path", payload.DestinationPath);
    WriteMember(w, "manifest", payload.Manifest);
    // Only an absent list is left out; a list that is present but empty is still written.
    if (payload.Collisions) WriteMember(w, "collisions", *payload.Collisions);
    WriteMember(w, "top_level_items", payload.TopLevelItems());
    w.EndObject();
}

WebhookTransferPayload JsonConverter<WebhookTransferPayload>::Read(const JsonValue& v, JsonReadContext& ctx) {
    if (!v.is_object()) {
        ctx.Fail(std::string("Expected an object for WebhookTransferPayload, found ") + DescribeJsonKind(v) + ".");
    }
    WebhookTransferPayload payload;
    // If two member names differ only in letter case, both match the same field and the one
    // visited later wins.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const JsonValue& value = it.value();
        auto is = [&](std::string_view name) { return ctx.NameMatches(key, name); };
        if (is("webhook_type")) {
            // Passing key instead of the literal gives the scope the spelling used in the
            // document.
            ReadMember(value, ctx, key, payload.WebhookType);
        } else if (is("transfer_type")) {
            ReadMember(value, ctx, key, payload.TransferType);
        } else if (is("project_id")) {
            ReadMember(value, ctx, key, payload.ProjectId);
        } else if (is("sender_email")) {
            ReadMember(value, ctx, key, payload.SenderEmail);
        } else if (is("receiver_email")) {
            ReadMember(value, ctx, key, payload.ReceiverEmail);
        } else if (is("file_count")) {
            ReadMember(value, ctx, key, payload.FileCount);
        } else if (is("total_bytes")) {
            ReadMember(value, ctx, key, payload.TotalBytes);
        } else if (is("occurred_at_utc")) {
            ReadMember(value, ctx, key, payload.OccurredAtUtc);
        } else if (is("destination_path")) {
            ReadMember(value, ctx, key, payload.DestinationPath);
        } else if (is("manifest")) {
            ReadMember(value, ctx, key, payload.Manifest);
        } else if (is("collisions")) {
            ReadMember(value, ctx, key, payload.Collisions);
        }
        // top_level_items and unknown members are skipped.
    }
    return payload;
}

}  // namespace brevantix

/*
 * Turns the records of unfinished transfers into compact JSON and back. Writing fills an ordered
 * JSON object one member at a time, so the order of the assignments is the order in the text.
 * Reading parses the document, then fills a default-constructed record through Read overloads
 * chosen by the type of the target field. An absent member leaves its default in place, while a
 * wrong JSON type throws InvalidDataException.
 */
#include "engine/store/pending_transfer_records.hpp"

#include <cctype>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/core/errors.hpp"
#include "engine/store/reconnect_history_manager.hpp"

namespace brevantix {

namespace {

using Json = nlohmann::ordered_json;

// "2024-05-01T10:20:30.25Z": fraction without trailing zeros, none when zero.
std::string FormatUtc(int64_t ticks) {
    std::string text = ReconnectHistoryManager::ToDatabaseTimestamp(ticks);  // ...ss.fffffff+00:00
    // Cuts off "+00:00". The loop that follows strips zeros but stops at the dot, so the zeros of
    // the seconds survive: "10:20:30.0000000" shrinks to "10:20:30." and then loses the dot.
    text.resize(27);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "Z";
}

// Reads yyyy-MM-ddTHH:mm:ss with an optional fraction of 1 to 7 digits and "Z" or ±hh:mm.
int64_t ParseUtc(const std::string& text) {
    // Quotes the text as it was passed in, not the padded form built below.
    const auto invalid = [&] { return InvalidDataException(fmt::format("'{}' is not a valid date and time.", text)); };
    // Nineteen characters of date and time plus at least one for the zone; this also makes reading
    // text[19] valid.
    if (text.size() < 20) throw invalid();
    size_t zone = 19;
    std::string fraction;
    if (text[19] == '.') {
        zone = 20;
        while (zone < text.size() && std::isdigit(static_cast<unsigned char>(text[zone]))) fraction += text[zone++];
        // A dot without digits is refused, and so is an eighth digit, which is neither rounded nor
        // cut.
        if (fraction.empty() || fraction.size() > 7) throw invalid();
    }
    // The database parser needs exactly seven digits: "25" becomes "2500000", and a missing
    // fraction becomes seven zeros.
    fraction.resize(7, '0');
    try {
        return ReconnectHistoryManager::ParseDatabaseTimestamp(text.substr(0, 19) + "." + fraction + text.substr(zone));
    } catch (const FormatException&) {
        // Only FormatException is translated; an exception of another type passes through
        // unchanged.
        throw invalid();
    }
}

// Scans in document order and returns the first match, so with both "batchId" and "BatchId"
// present the earlier one wins. The pointer refers into the object and is valid only as long as
// that is.
const Json* Member(const Json& object, std::string_view name) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &*it;
    }
    return nullptr;
}

[[noreturn]] void Mismatch(std::string_view name) {
    throw InvalidDataException(fmt::format("The member '{}' has the wrong JSON type.", name));
}

// Null is treated like an absent member, so the caller's value stays.
void Read(const Json& o, std::string_view name, std::string& out) {
    const Json* v = Member(o, name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) Mismatch(name);
    out = v->get<std::string>();
}

// Unlike the string overload, this one refuses null. A number with a fraction part, such as 1.0,
// is a mismatch as well.
void Read(const Json& o, std::string_view name, int64_t& out) {
    const Json* v = Member(o, name);
    if (!v) return;
    if (v->is_number_integer()) {
        out = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) Mismatch(name);
        out = v->get<int64_t>();
    } else {
        Mismatch(name);
    }
}

void Read(const Json& o, std::string_view name, int32_t& out) {
    // Starts from the current value, so an absent member passes through the range check and writes
    // back what was there.
    int64_t wide = out;
    Read(o, name, wide);
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) Mismatch(name);
    out = static_cast<int32_t>(wide);
}

// Null must be caught here, because the int32_t overload it delegates to would reject it. The
// target is set only after that read succeeds.
void Read(const Json& o, std::string_view name, std::optional<int32_t>& out) {
    const Json* v = Member(o, name);
    if (!v || v->is_null()) return;
    int32_t value = 0;
    Read(o, name, value);
    out = value;
}

// Appends without clearing, so it expects an empty target. An absent or null array leaves it
// empty, and whatever readElement throws ends the whole read.
template <typename T, typename ReadElement>
void ReadArray(const Json& o, std::string_view name, std::vector<T>& out, ReadElement readElement) {
    const Json* v = Member(o, name);
    if (!v || v->is_null()) return;
    if (!v->is_array()) Mismatch(name);
    for (const auto& element : *v) out.push_back(readElement(element));
}

const Json& RequireObject(const Json& v, std::string_view what) {
    if (!v.is_object()) throw InvalidDataException(fmt::format("A {} must be a JSON object.", what));
    return v;
}

std::optional<Json> ParseDocument(std::string_view text) {
    // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
    // instead.
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) throw InvalidDataException("The pending transfer document is not valid JSON.");
    // Has to precede RequireObject, which would reject null as not being an object.
    if (doc.is_null()) return std::nullopt;
    RequireObject(doc, "pending transfer document");
    return doc;
}

std::string Dump(const Json& doc) { return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

}  // namespace

// Every value other than Sending yields "Receiving".
std::string_view DirectionName(TransferDirection direction) {
    return direction == TransferDirection::Sending ? "Sending" : "Receiving";
}

std::string ToJson(const PendingSendTransfer& value) {
    Json doc = Json::object();
    doc["BatchId"] = value.BatchId;
    doc["TotalBytes"] = value.TotalBytes;
    doc["Paths"] = value.Paths;
    Json files = Json::array();
    for (const auto& f : value.AcceptedFiles) {
        Json file = Json::object();
        file["AbsolutePath"] = f.AbsolutePath;
        file["RelativePath"] = f.RelativePath;
        file["Length"] = f.Length;
        file["VirtualStartByte"] = f.VirtualStartByte;
        file["VirtualEndByte"] = f.VirtualEndByte;
        // Written as time text, whereas the overwrites of a receive document carry their write
        // time as a plain tick number.
        file["LastWriteTimeUtc"] = FormatUtc(f.LastWriteTimeUtc);
        files.push_back(std::move(file));
    }
    doc["AcceptedFiles"] = std::move(files);
    doc["Timestamp"] = value.Timestamp;
    return Dump(doc);
}

std::string ToJson(const PendingReceiveTransfer& value) {
    Json doc = Json::object();
    // An unset policy is written as an explicit null, which the optional overload of Read turns
    // back into an unset one.
    doc["ReceiveStoragePolicy"] = value.ReceiveStoragePolicy ? Json(*value.ReceiveStoragePolicy) : Json(nullptr);
    // In the loop below, the braced list of name and value pairs makes nlohmann::json build an
    // object, not an array of arrays.
    Json overwrites = Json::array();
    for (const auto& o : value.ApprovedOverwrites)
        overwrites.push_back(Json{{"RelativePath", o.RelativePath}, {"Length", o.Length}, {"LastWriteTicks", o.LastWriteTicks}});
    doc["ApprovedOverwrites"] = std::move(overwrites);
    doc["BatchId"] = value.BatchId;
    doc["StagingFolderPath"] = value.StagingFolderPath;
    doc["SaveFolder"] = value.SaveFolder;
    doc["TotalBytes"] = value.TotalBytes;
    doc["FileCount"] = value.FileCount;
    doc["Timestamp"] = value.Timestamp;
    // The manifests are stored as JSON strings, with their quotes escaped, not as nested objects;
    // reading returns the same text without parsing it.
    doc["ManifestJson"] = value.ManifestJson;
    doc["ApprovedManifestJson"] = value.ApprovedManifestJson;
    doc["PreWebhookMarkdown"] = value.PreWebhookMarkdown;
    return Dump(doc);
}

// An empty object "{}" yields a record of defaults; only the literal null yields none.
std::optional<PendingSendTransfer> ReadPendingSendTransfer(std::string_view json) {
    const auto doc = ParseDocument(json);
    if (!doc) return std::nullopt;
    PendingSendTransfer value;
    Read(*doc, "BatchId", value.BatchId);
    Read(*doc, "TotalBytes", value.TotalBytes);
    ReadArray(*doc, "Paths", value.Paths, [](const Json& e) {
        // A null list of paths is accepted as empty, but a null inside the list is not.
        if (!e.is_string()) Mismatch("Paths");
        return e.get<std::string>();
    });
    ReadArray(*doc, "AcceptedFiles", value.AcceptedFiles, [](const Json& e) {
        const Json& o = RequireObject(e, "mapped file");
        PendingMappedFile f;
        Read(o, "AbsolutePath", f.AbsolutePath);
        Read(o, "RelativePath", f.RelativePath);
        Read(o, "Length", f.Length);
        Read(o, "VirtualStartByte", f.VirtualStartByte);
        Read(o, "VirtualEndByte", f.VirtualEndByte);
        std::string time;
        Read(o, "LastWriteTimeUtc", time);
        // A missing, null or empty time leaves the field at 0 ticks.
        if (!time.empty()) f.LastWriteTimeUtc = ParseUtc(time);
        return f;
    });
    Read(*doc, "Timestamp", value.Timestamp);
    return value;
}

std::optional<PendingReceiveTransfer> ReadPendingReceiveTransfer(std::string_view json) {
    const auto doc = ParseDocument(json);
    if (!doc) return std::nullopt;
    PendingReceiveTransfer value;
    // The policy may be null, but a null in a plain number field such as FileCount fails the read.
    Read(*doc, "ReceiveStoragePolicy", value.ReceiveStoragePolicy);
    ReadArray(*doc, "ApprovedOverwrites", value.ApprovedOverwrites, [](const Json& e) {
        const Json& o = RequireObject(e, "approved overwrite");
        ApprovedReceiveOverwrite a;
        Read(o, "RelativePath", a.RelativePath);
        Read(o, "Length", a.Length);
        Read(o, "LastWriteTicks", a.LastWriteTicks);
        return a;
    });
    Read(*doc, "BatchId", value.BatchId);
    Read(*doc, "StagingFolderPath", value.StagingFolderPath);
    Read(*doc, "SaveFolder", value.SaveFolder);
    Read(*doc, "TotalBytes", value.TotalBytes);
    Read(*doc, "FileCount", value.FileCount);
    Read(*doc, "Timestamp", value.Timestamp);
    Read(*doc, "ManifestJson", value.ManifestJson);
    Read(*doc, "ApprovedManifestJson", value.ApprovedManifestJson);
    Read(*doc, "PreWebhookMarkdown", value.PreWebhookMarkdown);
    return value;
}

}  // namespace brevantix

/*
 * Turns a peer's JSON manifest into a VirtualBatchMap and throws at the first broken rule, so a
 * caller gets either a checked map or an exception. DeserializeManifest drives this: it reads each
 * entry, passes its path to ValidateRelativePath, checks that the byte ranges join up, and at the
 * end has ReceiveCollisionInspector::BuildTree compare the paths with each other. The batch id
 * rule applied there is what keeps the names from GetStagingFolderName distinct.
 * MoveToUniqueDestination and VerifyBatchIntegrity stand apart from the parsing.
 */
#include "engine/receive/manifest_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/receive_collisions.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"
#include "engine/core/guid.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_chunk_reader.hpp"

namespace brevantix {

namespace {

constexpr size_t kMaxSegmentBytes = 255;  // NAME_MAX
constexpr size_t kMaxPathBytes = 4096;    // PATH_MAX
constexpr int kMaxNumberedCandidates = 10'000;


[[noreturn]] void Reject(const std::string& text) { throw SecurityException(text); }

std::string Quoted(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 2);
    out.push_back('\'');
    out.append(path);
    out.push_back('\'');
    return out;
}

// The name is cut at its first dot before the comparison, so "con.txt" and "Con.tar.gz" both
// become "CON" and match, while "COM10" and "console" do not.
bool IsReservedDeviceName(std::string_view segment) {
    static const std::array<std::string_view, 22> kNames = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    auto base = ToUpperInvariant(segment.substr(0, segment.find('.')));
    for (auto name : kNames)
        if (base == name) return true;
    return false;
}

const JsonValue& Member(const JsonValue& obj, const char* name) {
    auto it = obj.find(name);  // exact, case-sensitive names
    if (it == obj.end()) throw KeyNotFoundException(std::string("The given key '") + name + "' was not present.");
    return *it;
}

std::string ReadString(const JsonValue& obj, const char* name, JsonReadContext& ctx) {
    JsonReadContext::Scope scope(ctx, name);
    return ReadJsonString(Member(obj, name), ctx);
}

// A number outside the 64-bit range, or not an integer, is a malformed manifest.
int64_t ReadInt64(const JsonValue& obj, const char* name, JsonReadContext& ctx) {
    const auto& v = Member(obj, name);
    // The unsigned test comes before the signed read because 9223372036854775808 fits uint64_t but
    // not int64_t. A number parsed as floating point is refused even when its value is whole, such
    // as 1.0. Negative integers are left to the caller's own checks.
    if ((v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) || v.is_number_float())
        Reject(std::string("Manifest rejected: Number out of range for '") + name + "'");
    JsonReadContext::Scope scope(ctx, name);
    return ReadJsonInt64(v, ctx);
}

bool IsBatchId(std::string_view id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void ManifestIntake::ValidateRelativePath(std::string_view path) {
    // This test has to come first, because front() below needs a non-empty view.
    if (IsBlank(path)) Reject("Manifest rejected: Empty path.");
    const std::string q = Quoted(path);
    if (path.front() == '/' || path.front() == '\\') Reject("Manifest rejected: Path must be relative. Got " + q);
    if (path.find(':') != std::string_view::npos)
        Reject("Manifest rejected: Malicious path detected (contains ':') " + q);
    if (path.size() > kMaxPathBytes) Reject("Manifest rejected: Path too long " + q);
    size_t start = 0;
    // Each pass takes one segment. Both "a//b" and "a/" yield an empty one and are refused; for
    // "a/" the second pass starts at path.size(), where substr is still valid and returns an empty
    // view.
    for (;;) {
        size_t sep = path.find_first_of("/\\", start);
        std::string_view seg = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (IsBlank(seg)) Reject("Manifest rejected: Malicious path detected (empty segment) " + q);
        if (seg == "." || seg == "..") Reject("Manifest rejected: Malicious path detected (traversal) " + q);
        // back() relies on the blank test above. Windows drops trailing dots and spaces, so "a."
        // and "a" could become one item there.
        if (seg.back() == '.' || seg.back() == ' ')
            Reject("Manifest rejected: Malicious path detected (normalization risk) " + q);
        if (IsReservedDeviceName(seg)) Reject("Manifest rejected: Malicious path detected (reserved name) " + q);
        for (char c : seg) {
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and would count as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
                c == '?' || c == '*')
                Reject("Manifest rejected: Malicious path detected (invalid characters) " + q);
        }
        if (seg.size() > kMaxSegmentBytes) Reject("Manifest rejected: Path too long " + q);
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
}

// Characters other than ASCII letters and digits are dropped, so "a-b" and "ab" both give
// ".bx_part_ab". Names are therefore distinct only for ids that passed IsBatchId, which lose
// nothing here. An id with nothing left gives ".bx_part_batch".
std::string ManifestIntake::GetStagingFolderName(std::string_view batchId) {
    std::string kept;
    for (char c : batchId)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept.push_back(c);
    return ".bx_part_" + (kept.empty() ? std::string("batch") : kept);
}

VirtualBatchMap ManifestIntake::DeserializeManifest(std::string_view json) {
    const JsonValue doc = ParseJsonDocument(json);
    if (!doc.is_object()) throw JsonException("The manifest is not a JSON object.");
    JsonReadContext ctx(/*caseInsensitiveNames=*/false);

    VirtualBatchMap map;
    map.BatchId = ReadString(doc, "BatchId", ctx);
    map.TotalVirtualBytes = ReadInt64(doc, "TotalVirtualBytes", ctx);
    if (map.TotalVirtualBytes < 0) Reject("Invalid total bytes.");
    // Only ids as the sender makes them, so two batches can never share a staging folder.
    if (!IsBatchId(map.BatchId)) Reject("Manifest rejected: Invalid batch id.");
    const auto& files = Member(doc, "Files");
    if (!files.is_array()) throw InvalidOperationException("The manifest member 'Files' is not an array.");
    if (files.size() > kMaxManifestEntries) Reject("Manifest rejected: Too many entries.");

    std::unordered_set<std::string> seen;
    int64_t expectedStart = 0;
    map.Files.reserve(files.size());
    JsonReadContext::Scope filesScope(ctx, "Files");
    for (size_t index = 0; index < files.size(); ++index) {
        JsonReadContext::Scope entryScope(ctx, index);
        const auto& entry = files[index];
        if (!entry.is_object()) throw JsonException("A manifest file entry is not an object.");
        std::string path = ReadString(entry, "RelativePath", ctx);
        const int64_t length = ReadInt64(entry, "Length", ctx);
        const int64_t start = ReadInt64(entry, "VirtualStartByte", ctx);
        const int64_t end = ReadInt64(entry, "VirtualEndByte", ctx);
        int64_t time = kUnixEpochTicks;
        if (auto t = entry.find("LastWriteTimeUtc"); t != entry.end()) {
            JsonReadContext::Scope timeScope(ctx, "LastWriteTimeUtc");
            time = ReadJsonDateTimeOffset(*t, ctx).UtcTicks();
        }
        ValidateRelativePath(path);
        // The key ignores case: "Docs/a.txt" and "docs/A.TXT" are the same path here, and the
        // second one is refused.
        if (!seen.insert(ToUpperInvariant(batchfs::SlashedBatchPath(path))).second)
            Reject("Manifest rejected: Duplicate path " + Quoted(path) + ".");
        // Ranges exclude their end byte: lengths 10, 0 and 5 must arrive as 0-10, 10-10 and 10-15,
        // with a total of 15. The overflow builtin returns true when start + length does not fit,
        // so sum is compared only when it is exact.
        int64_t sum = 0;
        // Ranges must also be contiguous from 0 so that every byte received lands in exactly one file.
        if (length < 0 || start < 0 || end < 0 || __builtin_add_overflow(start, length, &sum) || sum != end ||
            start != expectedStart)
            Reject("Manifest rejected: Invalid file boundaries for " + Quoted(path));
        if (length != 0 && IsDirectoryMarkerPath(path))
            Reject("Manifest rejected: Empty-folder marker with data " + Quoted(path));
        expectedStart = end;
        map.Files.emplace_back("", std::move(path), length, start, end, time);
    }
    if (expectedStart != map.TotalVirtualBytes) Reject("Manifest rejected: File ranges do not add up to the total.");
    // The returned tree is dropped; the call is made for its exceptions. It finds clashes the set
    // above cannot see, such as a file "a" beside "a/b", or one folder spelled "Docs" and "docs"
    // in two paths.
    ReceiveCollisionInspector::BuildTree(map.GetNetworkManifest());
    return map;
}

std::string ManifestIntake::MoveToUniqueDestination(const std::string& source, const std::string& destination,
                                                    bool isFile,
                                                    const std::function<void(const std::string&)>& onCandidate) {
    const std::string folder = batchfs::ParentOf(destination);
    const std::string name = destination.substr(destination.find_last_of('/') == std::string::npos
                                                    ? 0
                                                    : destination.find_last_of('/') + 1);
    std::string stem = name;
    std::string extension;
    // Only files are split, at the last dot: "a.tar.gz" is numbered as "a.tar (1).gz", while a
    // folder "v1.2" becomes "v1.2 (1)".
    if (isFile) {
        auto dot = name.rfind('.');
        if (dot != std::string::npos) {
            stem = name.substr(0, dot);
            extension = name.substr(dot);
        }
    }
    std::string candidate = destination;
    // The first pass tries the destination itself. Counters 0 to 9,999 then produce " (1)" to "
    // (10000)", and later passes use part of a new Guid. The rename tests and moves in one step,
    // so a name taken meanwhile by another process gives EEXIST and the loop goes on.
    for (int counter = 0;; ++counter) {
        if (onCandidate) onCandidate(candidate);
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        // Saved at once, since building the message strings may change errno.
        const int err = errno;
        if (err != EEXIST) ThrowErrno("move '" + source + "' to '" + candidate + "'", err);
        // Each candidate starts again from the stem, so numbers do not pile up as "a (1) (2)".
        std::string name = stem;
        if (counter < kMaxNumberedCandidates) {
            name.append(" (").append(std::to_string(counter + 1)).append(")");
        } else {
            name.append("_").append(Guid::NewGuid().ToStringN().substr(0, 8));
        }
        name.append(extension);
        candidate = batchfs::Join(folder, name);
    }
}

// A missing map is returned as an exception_ptr rather than thrown, so the caller has to test the
// result.
std::exception_ptr ManifestIntake::VerifyBatchIntegrity(const VirtualBatchMap* senderMap, std::stop_token cancel) {
    if (!senderMap)
        return std::make_exception_ptr(SenderFileChangedException("<batch>", "<batch>", "sender map is missing."));
    return CheckMappedSources(*senderMap, std::move(cancel));
}

}  // namespace brevantix

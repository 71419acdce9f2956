/*
 * Decides where an offered transfer is staged, whether earlier data there can be resumed, and
 * records the accepted offer through a caller's function. PrepareAsync leads: it resolves the
 * staging folder, loads the checkpoint, inspects under the storage recovery and persists the
 * record last, so a failure before that leaves no record. File access runs on the blocking pool.
 * Inspect can also be used alone and turns the usual failures into an Invalid result, and
 * RecordAsync writes a record for an offer prepared earlier.
 */
#include "app/services/receive/receive_offer_acceptance.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "app/utils/gui_json_context.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"

namespace brevantix {

namespace fs = std::filesystem;

namespace {

// The absolute, lexically normal form without trailing separators ("/" stays "/").
std::string AbsoluteForm(const std::string& path) {
    // Works on the text only and does not resolve links: "/data/in/../out/" becomes "/data/out". A
    // relative path is taken from the process's current folder.
    std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The save folder's absolute form ending in exactly one "/".
std::string RootOf(const std::string& saveFolder) {
    std::string root = AbsoluteForm(saveFolder);
    // The closing slash makes a prefix test stop at a folder boundary: "/data/in2/x" begins with
    // "/data/in" but not with "/data/in/".
    if (root.back() != '/') {
        root += '/';
    }
    return root;
}

// Compares whole components, so a name such as "a..b" passes. It has to see the path before
// AbsoluteForm, which folds ".." away.
bool HasParentComponent(const std::string& path) {
    for (const auto& part : fs::path(path)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

[[noreturn]] void ThrowOutside() {
    throw ArgumentException(ReceiveOfferAcceptance::kStagingOutsideMessage, "stagingFolderOverride");
}

// Refuses a symbolic link at any existing component from below `root` down to `candidate`, and a resolved
// candidate outside the resolved root.
void CheckResolvedInside(const std::string& root, const std::string& candidate) {
    fs::path current = fs::path(root);
    // Walks only the components below the root, so the save folder's own path may contain links.
    // With root "/save/" and candidate "/save/a/b" it looks at "/save/a" and then "/save/a/b".
    for (const auto& part : fs::path(candidate).lexically_relative(root)) {
        current /= part;
        std::error_code error;
        // symlink_status describes the link itself; fs::status would follow it and the test below
        // would never see a link.
        const fs::file_status status = fs::symlink_status(current, error);
        if (error || !fs::exists(status)) {
            if (error && error != std::errc::no_such_file_or_directory) {
                throw IOException(fmt::format("Could not inspect '{}': {}", current.string(), error.message()),
                                  error.value());
            }
            // Nothing can exist below a missing component, so the walk ends. A staging folder that
            // is yet to be created is the normal case.
            break;
        }
        if (fs::is_symlink(status)) {
            ThrowOutside();
        }
    }
    std::error_code error;
    // weakly_canonical accepts a path whose tail does not exist yet. Root and candidate are both
    // resolved, so that a link above the root changes the two alike.
    const fs::path resolvedRoot = fs::weakly_canonical(root, error);
    if (error) {
        throw IOException(fmt::format("Could not resolve '{}': {}", root, error.message()), error.value());
    }
    const fs::path resolvedCandidate = fs::weakly_canonical(candidate, error);
    if (error) {
        throw IOException(fmt::format("Could not resolve '{}': {}", candidate, error.message()), error.value());
    }
    const fs::path relative = resolvedCandidate.lexically_relative(resolvedRoot);
    // "." means that the candidate is the root itself, a leading ".." that it lies outside, and an
    // empty path that no relation could be formed. All three are refused.
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        ThrowOutside();
    }
}

// Where a value sits in the document, built into its text form only for an error message.
struct JsonPlace {
    // Points to the place in the calling frame, as Key points into the document, so a place is
    // valid only during the recursion that made it.
    const JsonPlace* Parent = nullptr;
    const std::string* Key = nullptr;  // a member's name, or none for an array item
    std::size_t Index = 0;

    // Recurses up to the root: item 0 of the member "Files" gives "$.Files[0]".
    std::string Text() const {
        if (Parent == nullptr) {
            return "$";
        }
        return Key != nullptr ? Parent->Text() + "." + *Key : Parent->Text() + "[" + std::to_string(Index) + "]";
    }
};

// The invariant upper case of a member name; ASCII names, the common case, without decoding.
std::string UpperName(const std::string& key) {
    std::string upper = key;
    for (char& c : upper) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The first non-ASCII byte discards the partial result and converts the whole name,
            // since bytes of a multi-byte character cannot be mapped one by one.
            return ToUpperInvariant(key);
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// A manifest naming a member twice (ignoring case) is ambiguous under case-insensitive reading: refuse it.
void RejectCaseDuplicates(const JsonValue& value, const JsonPlace& place) {
    if (value.is_object()) {
        // Each object has its own set, so the same name may appear in different objects.
        std::set<std::string> seen;
        for (const auto& [key, member] : value.items()) {
            // "batchId" and "BatchID" both become "BATCHID", and the second insert fails. An
            // object with a single member cannot clash, so its name is not converted.
            if (value.size() > 1 && !seen.insert(UpperName(key)).second) {
                throw JsonException(fmt::format("The member '{}' appears more than once (letter case ignored). Path: {}.",
                                                key, place.Text()));
            }
            if (member.is_structured()) {
                RejectCaseDuplicates(member, JsonPlace{&place, &key, 0});
            }
        }
    } else if (value.is_array()) {
        std::size_t index = 0;
        for (const auto& item : value) {
            if (item.is_structured()) {
                RejectCaseDuplicates(item, JsonPlace{&place, nullptr, index});
            }
            // Counts scalar items too, although they are not visited, so the index in an error
            // message is the item's real position.
            ++index;
        }
    }
}

std::string LocalTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, unlike localtime with its shared one, so that
    // calls on several threads do not disturb each other.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Fresh staging: nothing may be saved for the batch yet; an empty leftover folder (not a link) is removed.
ResumeInspectionResult PrepareFreshStaging(const std::string& saveFolder, const std::string& stagingPath) {
    // Must run after the staging path was resolved: here only the text is compared with the root,
    // and links are not checked again.
    const std::string staging = AbsoluteForm(stagingPath);
    if (!staging.starts_with(RootOf(saveFolder))) {
        throw InvalidOperationException(ReceiveOfferAcceptance::kFreshOutsideMessage);
    }
    std::error_code error;
    // A link is described as a link, even a dangling one. It therefore exists, is not a directory,
    // and ends in the "already saved" refusal below.
    const fs::file_status status = fs::symlink_status(staging, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw IOException(fmt::format("Could not inspect '{}': {}", staging, error.message()), error.value());
    }
    if (fs::exists(status)) {
        // Failures are I/O errors with their errno, so that the recovery can tell a lost drive.
        const bool empty = fs::is_directory(status) && fs::is_empty(staging, error);
        if (error) {
            throw IOException(fmt::format("Could not inspect '{}': {}", staging, error.message()), error.value());
        }
        if (!empty) {
            throw InvalidOperationException(ReceiveOfferAcceptance::kAlreadySavedMessage);
        }
        // remove deletes an empty directory only, so a file that appeared since the check makes it
        // fail instead of being lost. False without an error means that the folder had already
        // gone, which is fine.
        if (!fs::remove(staging, error) && error) {
            throw IOException(fmt::format("Could not remove '{}': {}", staging, error.message()), error.value());
        }
    }
    return {ResumeInspectionStatus::None, 0, std::nullopt};
}

// The two paths come from the prepared result, so the record names the folders that were resolved
// and not the caller's raw text. Absent optional texts are stored as empty strings.
PendingReceiveTransfer RecordOf(const ReceiveOfferAcceptanceResult& prepared, std::string batchId,
                                std::int32_t fileCount, std::int64_t totalBytes, std::string manifestJson,
                                std::optional<std::string> approvedManifestJson,
                                std::optional<std::string> preWebhookMarkdown) {
    PendingReceiveTransfer record;
    record.BatchId = std::move(batchId);
    record.StagingFolderPath = prepared.StagingFolderPath;
    record.SaveFolder = prepared.SaveFolder;
    record.TotalBytes = totalBytes;
    record.FileCount = fileCount;
    record.ManifestJson = std::move(manifestJson);
    record.ApprovedManifestJson = std::move(approvedManifestJson).value_or("");
    record.PreWebhookMarkdown = std::move(preWebhookMarkdown).value_or("");
    record.Timestamp = LocalTimestamp();
    return record;
}

}  // namespace

std::int64_t ReceiveOfferAcceptanceResult::ResumeOffset() const {
    // Any other status gives 0, whatever Offset holds, so a transfer that cannot be resumed starts
    // at the beginning.
    return Inspection.Status == ResumeInspectionStatus::Resumable ||
                   Inspection.Status == ResumeInspectionStatus::Complete
               ? Inspection.Offset
               : 0;
}

std::string ToString(const ReceiveOfferAcceptanceResult& result) {
    const ResumeInspectionResult& inspection = result.Inspection;
    // The status appears as its number, and a missing reason as empty text.
    return fmt::format(
        "ReceiveOfferAcceptanceResult {{ SaveFolder = {}, StagingFolderPath = {}, Inspection = "
        "ResumeInspectionResult {{ Status = {}, Offset = {}, Reason = {} }}, ResumeOffset = {} }}",
        result.SaveFolder, result.StagingFolderPath, static_cast<int>(inspection.Status), inspection.Offset,
        inspection.Reason.value_or(""), result.ResumeOffset());
}

std::string ReceiveOfferAcceptance::ResolveStagingFolder(const std::string& batchId, const std::string& saveFolder,
                                                         const std::optional<std::string>& stagingSuffix,
                                                         const std::optional<std::string>& stagingFolderOverride) {
    if (IsBlank(saveFolder)) {
        throw ArgumentException("The save folder must not be blank.", "saveFolder");
    }
    const std::string root = RootOf(saveFolder);
    const std::string name = ManifestIntake::GetStagingFolderName(batchId);
    // An override replaces the whole path, and the suffix is then ignored. Otherwise a root
    // "/save/", a name "N" and a suffix "-2" give "/save/N-2".
    const std::string candidate =
        stagingFolderOverride ? *stagingFolderOverride : root + name + stagingSuffix.value_or("");
    // Tested on the raw text, because the normal form taken next no longer shows a "..".
    if (candidate.empty() || HasParentComponent(candidate)) {
        ThrowOutside();
    }
    const std::string absolute = AbsoluteForm(candidate);
    const std::string finalName = fs::path(absolute).filename().string();
    // Ties the folder to this batch: for the name "N", "N" and "N-2" pass, but "N2" does not. An
    // override may lie deeper, as in "/save/sub/N", since only the start and the last component
    // are compared.
    if (!absolute.starts_with(root) || !(finalName == name || finalName.starts_with(name + "-"))) {
        ThrowOutside();
    }
    // The text test comes first and needs no disk access; this one catches links that lead
    // elsewhere.
    CheckResolvedInside(root, absolute);
    return absolute;
}

std::string ReceiveOfferAcceptance::ResolveDefaultFolder(const std::optional<PendingReceiveTransfer>& saved,
                                                         const std::string& preferredFolder,
                                                         const std::string& fallbackFolder) {
    // A saved transfer keeps its folder ahead of the current preference. The fallback is returned
    // as it is, even when blank.
    if (saved && !IsBlank(saved->SaveFolder)) {
        return saved->SaveFolder;
    }
    return IsBlank(preferredFolder) ? fallbackFolder : preferredFolder;
}

// Checks the manifest against the offer before it touches the staging folder. Exceptions of the
// four kinds caught at the end become an Invalid result with their message; others reach the
// caller.
ResumeInspectionResult ReceiveOfferAcceptance::Inspect(const std::string& batchId, std::int64_t offeredTotalBytes,
                                                       const std::string& manifestJson, const std::string& saveFolder,
                                                       const std::optional<std::string>& stagingSuffix,
                                                       const std::optional<std::string>& stagingFolderOverride,
                                                       ITransferStorageCheckpointStore* checkpointStore) {
    try {
        const JsonValue document = ParseJsonDocument(manifestJson);
        // Runs on the raw document, because once the manifest object is built, two spellings of
        // one member can no longer be told apart.
        RejectCaseDuplicates(document, JsonPlace{});
        const std::optional<NetworkManifest> manifest = GuiJsonContext::Default().FromValue<NetworkManifest>(document);
        if (!manifest) {
            return Invalid("Incoming manifest could not be parsed.");
        }
        if (manifest->BatchId != batchId) {
            return Invalid("Incoming manifest batch id '" + manifest->BatchId + "' does not match offer '" + batchId +
                           "'.");
        }
        // An offer of 1,000 bytes with a manifest total of 999 ends here, so the inspector sees
        // only a manifest that agrees with the offer.
        if (manifest->TotalVirtualBytes != offeredTotalBytes) {
            return Invalid("Incoming manifest total does not match the offered byte count.");
        }
        const std::string staging = ResolveStagingFolder(batchId, saveFolder, stagingSuffix, stagingFolderOverride);
        return StorageResumeInspector::Inspect(*manifest, staging, checkpointStore);
    } catch (const InvalidDataException& e) {
        return Invalid(e.what());
    } catch (const ArgumentException& e) {
        return Invalid(e.what());
    } catch (const IOException& e) {
        return Invalid(e.what());
    } catch (const fs::filesystem_error& e) {
        return Invalid(e.what());
    }
}

boost::asio::awaitable<ReceiveOfferAcceptanceResult> ReceiveOfferAcceptance::PrepareAsync(
    std::string batchId, std::int32_t fileCount, std::int64_t totalBytes, std::string manifestJson,
    std::string saveFolder, PersistFunction persistAsync, std::optional<std::string> stagingSuffix,
    std::optional<std::string> approvedManifestJson, std::optional<std::string> preWebhookMarkdown,
    bool requireFreshStaging, std::optional<std::string> stagingFolderOverride, TransferStorageRecovery* recovery,
    CancellationToken token, ITransferStorageCheckpointStore* checkpointStore) {
    // These checks are part of the coroutine, so their exceptions appear when the call is awaited
    // and not when it is made.
    if (IsBlank(batchId)) {
        throw ArgumentException("The batch id must not be blank.", "batchId");
    }
    if (IsBlank(saveFolder)) {
        throw ArgumentException("The save folder must not be blank.", "saveFolder");
    }
    if (!persistAsync) {
        throw ArgumentException("Value cannot be null.", "persistAsync");
    }
    // Made absolute once, so that later steps and the record do not depend on the current folder.
    const std::string absoluteSaveFolder = AbsoluteForm(saveFolder);
    // Resolving touches the disk (links); it runs on the blocking pool like everything else here.
    auto resolve = [&] {
        return ResolveStagingFolder(batchId, absoluteSaveFolder, stagingSuffix, stagingFolderOverride);
    };
    const std::string stagingPath = co_await RunBlocking(resolve);

    std::unique_ptr<TransferStorageRecovery> ownRecovery;
    // A recovery passed in stays the caller's and must outlive this call; the private one lives
    // until the coroutine ends.
    if (recovery == nullptr) {
        ownRecovery = std::make_unique<TransferStorageRecovery>();
        recovery = ownRecovery.get();
    }
    ITransferStorageCheckpointStore* store =
        checkpointStore != nullptr ? checkpointStore : &TransferStorageCheckpointStore::Default();

    auto loadCheckpoint = [&] { return store->Load(batchId, stagingPath); };
    const std::optional<TransferStorageCheckpoint> checkpoint = co_await RunBlocking(loadCheckpoint);
    // Done before RunAsync, so that the recovery knows the saved storage identity from the first
    // attempt on.
    if (checkpoint && checkpoint->StorageIdentity) {
        recovery->RememberIdentity(stagingPath, *checkpoint->StorageIdentity);
    }

    auto inspectOnce = [&]() -> ResumeInspectionResult {
        if (requireFreshStaging) {
            return PrepareFreshStaging(absoluteSaveFolder, stagingPath);
        }
        // The resolved path is passed as the override, so the suffix has no further effect. The
        // path is still checked again on every attempt, as links may have changed in between.
        ResumeInspectionResult result = Inspect(batchId, totalBytes, manifestJson, absoluteSaveFolder, stagingSuffix,
                                                stagingPath, store);
        if (result.Status == ResumeInspectionStatus::StorageUnavailable) {
            // Thrown and not returned, so that the recovery sees a failed attempt and not a
            // finished inspection.
            throw TransferStorageUnavailableException(stagingPath);
        }
        return result;
    };
    auto attempt = [&inspectOnce](CancellationToken attemptToken) -> boost::asio::awaitable<ResumeInspectionResult> {
        // The token is looked at only here, before the blocking work; an inspection that has begun
        // runs to its end.
        attemptToken.ThrowIfCancellationRequested();
        co_return co_await RunBlocking(inspectOnce);
    };
    std::vector<std::string> watched{stagingPath};
    const ResumeInspectionResult inspection = co_await recovery->RunAsync(attempt, std::move(watched), token);

    ReceiveOfferAcceptanceResult result{absoluteSaveFolder, stagingPath, inspection};
    // batchId and manifestJson are moved only now, because the inspection lambda refers to them
    // until RunAsync has finished. The inspection's status does not affect the call: an Invalid
    // one is persisted too, and the caller finds it in the result. If persisting fails, no result
    // is returned.
    co_await persistAsync(RecordOf(result, std::move(batchId), fileCount, totalBytes, std::move(manifestJson),
                                   std::move(approvedManifestJson), std::move(preWebhookMarkdown)));
    co_return result;
}

boost::asio::awaitable<void> ReceiveOfferAcceptance::RecordAsync(ReceiveOfferAcceptanceResult prepared,
                                                                 std::string batchId, std::int32_t fileCount,
                                                                 std::int64_t totalBytes, std::string manifestJson,
                                                                 PersistFunction persistAsync,
                                                                 std::optional<std::string> approvedManifestJson,
                                                                 std::optional<std::string> preWebhookMarkdown) {
    if (IsBlank(batchId)) {
        throw ArgumentException("The batch id must not be blank.", "batchId");
    }
    if (!persistAsync) {
        throw ArgumentException("Value cannot be null.", "persistAsync");
    }
    // Nothing is resolved or inspected again: the paths are taken from the prepared result, and
    // only the timestamp is new.
    co_await persistAsync(RecordOf(prepared, std::move(batchId), fileCount, totalBytes, std::move(manifestJson),
                                   std::move(approvedManifestJson), std::move(preWebhookMarkdown)));
}

}  // namespace brevantix

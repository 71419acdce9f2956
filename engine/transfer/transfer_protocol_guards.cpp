/*
 * Checks the points of a transfer where the READY answer, the byte count and the staged files have
 * to agree. TryApplyReadySelection goes first on a READY text and strips the item selection that
 * AppendToReady added, because TryParseReadyMessage refuses a second bar. PrepareStagingForReceive
 * brings the staging folder to the agreed offset, and ValidateStagingComplete checks it once the
 * data is in. Nothing is remembered here between calls: the lasting state is the staging folder
 * and the checkpoint store, either the caller's or the default one.
 */
#include "engine/transfer/transfer_protocol_guards.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/parse.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/batch/top_level_transfer_selection.hpp"

namespace brevantix {

namespace {

std::string_view StatusName(ResumeInspectionStatus status) {
    switch (status) {
        case ResumeInspectionStatus::None: return "None";
        case ResumeInspectionStatus::Resumable: return "Resumable";
        case ResumeInspectionStatus::Complete: return "Complete";
        case ResumeInspectionStatus::Invalid: return "Invalid";
        case ResumeInspectionStatus::StorageUnavailable: return "StorageUnavailable";
    }
    return "";
}

ITransferStorageCheckpointStore& StoreOrDefault(ITransferStorageCheckpointStore* checkpoints) {
    return checkpoints ? *checkpoints : TransferStorageCheckpointStore::Default();
}

}  // namespace

std::string TransferItemSelection::AppendToReady(const TransferItemSelection& selection, std::string_view ready) {
    // Base64 text holds no '|', so this adds exactly one bar. The reader expects the selection
    // after the second bar, so the given text must already carry one: "READY:0|" without a
    // signature becomes "READY:0||" plus the encoded selection.
    return std::string(ready) + "|" + Base64Encode(CoreJsonContext::Default().Serialize(selection));
}

bool TransferProtocolGuards::TryParseReadyMessage(std::string_view message, std::int64_t totalBytes,
                                                  std::int64_t& offset, std::optional<std::string>& signature) {
    // Both outputs are reset first and set again only after every check, so a refused message
    // leaves offset 0 and no signature. A plain "READY" succeeds with those same values.
    offset = 0;
    signature.reset();
    if (totalBytes < 0) {
        return false;
    }
    if (message == "READY") {
        return true;
    }
    if (message.size() <= 5 || !message.starts_with("READY:")) {
        return false;
    }
    std::string_view number = message.substr(6);
    std::optional<std::string> parsedSignature;
    if (const auto bar = number.find('|'); bar != std::string_view::npos) {
        const std::string_view after = number.substr(bar + 1);
        if (after.find('|') != std::string_view::npos) {
            return false;
        }
        // An empty signature is valid and reads as none: "READY:40|" gives offset 40 without a
        // signature, "READY:40|abc" gives the same offset with "abc".
        if (!after.empty()) {
            parsedSignature = std::string(after);
        }
        number = number.substr(0, bar);
    }
    const auto value = ParseInt64(number);
    // The total itself is allowed, meaning nothing is left to send. With a total of 100,
    // "READY:100" passes and "READY:101" is refused.
    if (!value || *value < 0 || *value > totalBytes) {
        return false;
    }
    offset = *value;
    signature = std::move(parsedSignature);
    return true;
}

bool TransferProtocolGuards::TryApplyReadySelection(const std::string& message, const VirtualBatchMap& map,
                                                    std::string& readyMessage, VirtualBatchMap& selectedMap) {
    readyMessage = message;
    selectedMap = map;
    const auto first = message.find('|');
    const auto second = first == std::string::npos ? std::string::npos : message.find('|', first + 1);
    // Fewer than two bars means no selection was attached; that is a success, with the message and
    // the map passed on unchanged.
    if (second == std::string::npos) {
        return true;
    }
    try {
        const auto json = Base64DecodeStrictToString(std::string_view(message).substr(second + 1));
        if (!json) {
            return false;
        }
        const auto selection = CoreJsonContext::Default().Deserialize<TransferItemSelection>(*json);
        // The batch id ties the selection to this map, so item names meant for another batch are
        // not applied to it.
        if (!selection || !selection->RejectedItems || selection->BatchId != map.BatchId) {
            return false;
        }
        VirtualBatchMap selected = TopLevelTransferSelection::Reject(map, *selection->RejectedItems);
        // The reduced map stays in a local until it is known to keep at least one file. A
        // selection that rejects everything fails, and the outputs still hold the original message
        // and map.
        if (selected.Files.empty()) {
            return false;
        }
        readyMessage = message.substr(0, second);
        selectedMap = std::move(selected);
        return true;
    } catch (const std::exception&) {
        // Base64, JSON, an unknown name or an overflow while renumbering: an invalid READY.
        readyMessage = message;
        selectedMap = map;
        return false;
    }
}

// The two exception types let a caller tell a stream that ended early from one that carried too
// much; only an exact match returns.
void TransferProtocolGuards::EnsureExpectedByteCount(std::int64_t received, std::int64_t expected) {
    if (received < expected) {
        throw EndOfStreamException(
            fmt::format("Transfer stream ended after {} of {} expected virtual bytes.", received, expected));
    }
    if (received > expected) {
        throw InvalidDataException(fmt::format("Transfer stream exceeded its expected length of {} virtual bytes.",
                                               expected));
    }
}

void TransferProtocolGuards::PrepareStagingForReceive(const VirtualBatchMap& map, const std::string& stagingPath,
                                                      std::int64_t offset,
                                                      ITransferStorageCheckpointStore* checkpoints,
                                                      ITransferStorageProbe* probe) {
    if (offset < 0 || offset > map.TotalVirtualBytes) {
        throw InvalidDataException(
            fmt::format("Resume offset {} is outside the batch range 0..{}.", offset, map.TotalVirtualBytes));
    }
    ITransferStorageCheckpointStore& store = StoreOrDefault(checkpoints);
    const NetworkManifest manifest = map.GetNetworkManifest();
    const auto checkpoint = store.Load(map.BatchId, stagingPath);
    // This test has to stay ahead of the branch for offset 0. In a batch of zero bytes, offset 0
    // is also the total, and that branch would delete the journal and staging folder of a receive
    // that was already finalized or published.
    if (offset == map.TotalVirtualBytes && checkpoint &&
        (TransferStorageFinalizer::TryGetFinalizedPath(manifest, stagingPath, *checkpoint) ||
         TransferStorageFinalizer::HasPublication(manifest, stagingPath, store))) {
        return;
    }
    if (offset == 0) {
        // Starting over: a journal left by an earlier receive of the same batch into this folder no longer
        // describes anything on disk.
        if (checkpoint) {
            // The journal goes before the files, so a failure while deleting them does not leave a
            // journal that describes a half-removed folder.
            store.Delete(map.BatchId, stagingPath);
        }
        std::error_code error;
        std::filesystem::remove_all(stagingPath, error);
        if (error) {
            ThrowErrno("delete '" + stagingPath + "'", error.value());
        }
        std::filesystem::create_directories(stagingPath, error);
        if (error) {
            ThrowErrno("create '" + stagingPath + "'", error.value());
        }
        return;
    }
    const ResumeInspectionResult inspected = StorageResumeInspector::Inspect(manifest, stagingPath, &store, probe);
    // Unavailable storage gets its own exception ahead of the comparison, so it is not reported as
    // a resume offset that does not match.
    if (inspected.Status == ResumeInspectionStatus::StorageUnavailable) {
        throw TransferStorageUnavailableException(stagingPath);
    }
    // The offset must equal the inspected one exactly. A smaller one is refused as well, even
    // though the staged bytes would cover it.
    const bool matches = (inspected.Status == ResumeInspectionStatus::Resumable ||
                          inspected.Status == ResumeInspectionStatus::Complete) &&
                         inspected.Offset == offset;
    if (!matches) {
        throw InvalidDataException(fmt::format("Resume offset {} does not match staging state {} at offset {}: {}",
                                               offset, StatusName(inspected.Status), inspected.Offset,
                                               inspected.Reason.value_or("")));
    }
    // Without a journal no file is cut, and the staging folder stays as it was inspected.
    if (!checkpoint) {
        return;
    }
    // Cut back the unconfirmed tail so that the staged bytes end exactly at the offset.
    for (const auto& file : map.Files) {
        ManifestIntake::ValidateRelativePath(file.RelativePath);
        if (IsDirectoryMarkerPath(file.RelativePath)) {
            continue;
        }
        const std::string path = batchfs::JoinBatchPath(stagingPath, file.RelativePath);
        const auto status = batchfs::LinkStatus(path);
        if (!status.Exists) {
            continue;
        }
        // The share of each file below the offset, limited to its length. With files of 100, 50
        // and 30 bytes in sequence and offset 120, the results are 100, 20 and 0. Only a longer
        // regular file is cut; a shorter one is left alone.
        const std::int64_t expected = std::clamp<std::int64_t>(offset - file.VirtualStartByte, 0, file.Length);
        if (status.IsRegular && status.Length > expected) {
            batchfs::UniqueFd fd;
            if (const int err = batchfs::OpenExclusiveWrite(path, false, fd); err != 0) {
                ThrowErrno("open '" + path + "'", err);
            }
            if (::ftruncate(fd.Get(), static_cast<off_t>(expected)) != 0) {
                ThrowErrno("truncate '" + path + "'", errno);
            }
        }
    }
}

void TransferProtocolGuards::ValidateStagingComplete(const VirtualBatchMap& map, const std::string& stagingPath,
                                                     ITransferStorageCheckpointStore* checkpoints) {
    ITransferStorageCheckpointStore& store = StoreOrDefault(checkpoints);
    const NetworkManifest manifest = map.GetNetworkManifest();
    const auto checkpoint = store.Load(map.BatchId, stagingPath);
    if (checkpoint && TransferStorageFinalizer::TryGetFinalizedPath(manifest, stagingPath, *checkpoint)) {
        return;
    }
    // PrepareStagingForReceive only asks whether a publication exists, while here it must also
    // verify. A failed check throws at once and does not fall back to inspecting the staging
    // folder.
    if (checkpoint && TransferStorageFinalizer::HasPublication(manifest, stagingPath, store)) {
        if (TransferStorageFinalizer::VerifyPublication(manifest, stagingPath, *checkpoint, store)) {
            return;
        }
        throw InvalidDataException("The saved publication changed on disk.");
    }
    // Reached when there is no journal, or one with neither a finalized path nor a publication.
    // This inspection is given neither the store nor a probe, and it must report both Complete and
    // the full byte total.
    const ResumeInspectionResult inspected = ResumeOffsetCalculator::Inspect(manifest, stagingPath);
    if (inspected.Status == ResumeInspectionStatus::Complete && inspected.Offset == map.TotalVirtualBytes) {
        return;
    }
    throw InvalidDataException(fmt::format("Staged transfer is incomplete or inconsistent ({}, offset {} of {}): {}",
                                           StatusName(inspected.Status), inspected.Offset, map.TotalVirtualBytes,
                                           inspected.Reason.value_or("")));
}

}  // namespace brevantix

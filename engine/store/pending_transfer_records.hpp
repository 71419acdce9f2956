#pragma once
// The documents of unfinished Quick Transfers, one per batch and direction, and their JSON form:
// members in declaration order, absent values as null, member names read without regard to case,
// unknown members skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

enum class TransferDirection : int32_t { Sending = 0, Receiving = 1 };
enum class PendingTransferRemovalReason : int32_t { Completion = 0, Discard = 1 };

// "Sending" or "Receiving": the value stored in PendingTransfers.Direction.
std::string_view DirectionName(TransferDirection direction);

// One file of the accepted batch, as the batch's virtual byte map places it.
struct PendingMappedFile {
    std::string AbsolutePath;
    std::string RelativePath;
    int64_t Length = 0;
    int64_t VirtualStartByte = 0;
    int64_t VirtualEndByte = 0;
    int64_t LastWriteTimeUtc = 0;  // ticks, UTC

    bool operator==(const PendingMappedFile&) const = default;
};

struct ApprovedReceiveOverwrite {
    std::string RelativePath;
    int64_t Length = 0;
    int64_t LastWriteTicks = 0;

    bool operator==(const ApprovedReceiveOverwrite&) const = default;
};

struct PendingSendTransfer {
    std::string BatchId;
    int64_t TotalBytes = 0;
    std::vector<std::string> Paths;
    std::vector<PendingMappedFile> AcceptedFiles;
    std::string Timestamp;  // local "yyyy-MM-dd HH:mm:ss"

    bool operator==(const PendingSendTransfer&) const = default;
};

struct PendingReceiveTransfer {
    std::optional<int32_t> ReceiveStoragePolicy;
    std::vector<ApprovedReceiveOverwrite> ApprovedOverwrites;
    std::string BatchId;
    std::string StagingFolderPath;
    std::string SaveFolder;
    int64_t TotalBytes = 0;
    int32_t FileCount = 0;
    std::string Timestamp;  // local "yyyy-MM-dd HH:mm:ss"
    std::string ManifestJson;
    std::string ApprovedManifestJson;
    std::string PreWebhookMarkdown;

    bool operator==(const PendingReceiveTransfer&) const = default;
};

std::string ToJson(const PendingSendTransfer& value);
std::string ToJson(const PendingReceiveTransfer& value);
// None for the JSON literal null; InvalidDataException for text that is not a document of the type.
std::optional<PendingSendTransfer> ReadPendingSendTransfer(std::string_view json);
std::optional<PendingReceiveTransfer> ReadPendingReceiveTransfer(std::string_view json);

}  // namespace brevantix

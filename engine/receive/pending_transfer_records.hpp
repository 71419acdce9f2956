#pragma once
// The documents of unfinished Quick Transfers, one per batch and direction, stored as JSON of the
// core JSON context (members in declaration order, names read without regard to case).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/batch/transfer_records.hpp"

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
    DateTime LastWriteTimeUtc = DateTime::FromUtcTicks(0);

    bool operator==(const PendingMappedFile&) const = default;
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
    std::optional<brevantix::ReceiveStoragePolicy> ReceiveStoragePolicy;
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

constexpr auto JsonRecordTableOf(std::type_identity<PendingMappedFile>) {
    using R = PendingMappedFile;
    return JsonRecordTable<R>("MappedFile", JsonField("AbsolutePath", &R::AbsolutePath),
                              JsonField("RelativePath", &R::RelativePath), JsonField("Length", &R::Length),
                              JsonField("VirtualStartByte", &R::VirtualStartByte),
                              JsonField("VirtualEndByte", &R::VirtualEndByte),
                              JsonField("LastWriteTimeUtc", &R::LastWriteTimeUtc));
}

constexpr auto JsonRecordTableOf(std::type_identity<PendingSendTransfer>) {
    using R = PendingSendTransfer;
    return JsonRecordTable<R>("PendingSendTransfer", JsonField("BatchId", &R::BatchId),
                              JsonField("TotalBytes", &R::TotalBytes), JsonField("Paths", &R::Paths),
                              JsonField("AcceptedFiles", &R::AcceptedFiles), JsonField("Timestamp", &R::Timestamp));
}

constexpr auto JsonRecordTableOf(std::type_identity<PendingReceiveTransfer>) {
    using R = PendingReceiveTransfer;
    return JsonRecordTable<R>(
        "PendingReceiveTransfer", JsonField("ReceiveStoragePolicy", &R::ReceiveStoragePolicy),
        JsonField("ApprovedOverwrites", &R::ApprovedOverwrites), JsonField("BatchId", &R::BatchId),
        JsonField("StagingFolderPath", &R::StagingFolderPath), JsonField("SaveFolder", &R::SaveFolder),
        JsonField("TotalBytes", &R::TotalBytes), JsonField("FileCount", &R::FileCount),
        JsonField("Timestamp", &R::Timestamp), JsonField("ManifestJson", &R::ManifestJson),
        JsonField("ApprovedManifestJson", &R::ApprovedManifestJson),
        JsonField("PreWebhookMarkdown", &R::PreWebhookMarkdown));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PendingMappedFile)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<PendingMappedFile>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PendingSendTransfer)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, PendingReceiveTransfer)

// The documents through the core JSON context. Reading gives none for the JSON literal null and
// throws InvalidDataException for text that is not a document of the type.
std::string ToJson(const PendingSendTransfer& value);
std::string ToJson(const PendingReceiveTransfer& value);
std::optional<PendingSendTransfer> ReadPendingSendTransfer(std::string_view json);
std::optional<PendingReceiveTransfer> ReadPendingReceiveTransfer(std::string_view json);

// A saved transfer as the pending list shows it: the summary of its document without the file lists.
struct PendingTransferRow {
    TransferDirection Direction = TransferDirection::Sending;
    std::string BatchId;
    int64_t TotalBytes = 0;
    int32_t FileCount = 0;  // a receive's
    std::vector<std::string> Paths;  // a send's selection
    // A send's accepted top-level items, distinct, in the order of the files; none when it lists no accepted files.
    std::optional<std::vector<std::string>> AcceptedItems;
    std::string Timestamp;

    bool operator==(const PendingTransferRow&) const = default;
};

PendingTransferRow PendingRowOf(const PendingSendTransfer& send);
PendingTransferRow PendingRowOf(const PendingReceiveTransfer& receive);

// The rows of every saved transfer in PendingTransfers: sends first, then receives, each in the order they were
// first saved. A document that cannot be read is logged and skipped. Blocks (SQLite, parsing): call it on the
// blocking pool.
std::vector<PendingTransferRow> ReadPendingTransferRows(const std::string& connectionString);

}  // namespace brevantix

/*
 * Converts saved transfers between their JSON documents and the short rows of the pending list.
 * ReadPendingTransferRows fetches direction and payload pairs from the database, parses each
 * payload as the document type its direction calls for, and reduces it with the matching
 * PendingRowOf overload. One unreadable document costs only its own row.
 */
#include "engine/receive/pending_transfer_records.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/errors.hpp"
#include "engine/store/database_helper.hpp"

namespace brevantix {

// These strings must stay equal to the literals in the query of ReadPendingTransferRows, which
// also compares against them to choose the document type.
std::string_view DirectionName(TransferDirection direction) {
    return direction == TransferDirection::Sending ? "Sending" : "Receiving";
}

std::string ToJson(const PendingSendTransfer& value) { return CoreJsonContext::Default().Serialize(value); }

std::string ToJson(const PendingReceiveTransfer& value) { return CoreJsonContext::Default().Serialize(value); }

std::optional<PendingSendTransfer> ReadPendingSendTransfer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<PendingSendTransfer>(json);
}

std::optional<PendingReceiveTransfer> ReadPendingReceiveTransfer(std::string_view json) {
    return CoreJsonContext::Default().Deserialize<PendingReceiveTransfer>(json);
}

PendingTransferRow PendingRowOf(const PendingSendTransfer& send) {
    PendingTransferRow row;
    row.Direction = TransferDirection::Sending;
    row.BatchId = send.BatchId;
    row.TotalBytes = send.TotalBytes;
    row.Paths = send.Paths;
    // AcceptedItems stays unset, rather than becoming an empty list, when there are no accepted
    // files. FileCount is left at 0 for a send.
    if (!send.AcceptedFiles.empty()) {
        std::vector<std::string> items;
        std::set<std::string, std::less<>> seen;
        for (const PendingMappedFile& file : send.AcceptedFiles) {
            std::string name = TopLevelTransferSelection::ItemName(file.RelativePath);
            // The set takes a copy, because name is moved into the list afterwards. Item names
            // Docs, Docs, x.txt give the list Docs, x.txt.
            if (seen.insert(name).second) items.push_back(std::move(name));
        }
        row.AcceptedItems = std::move(items);
    }
    row.Timestamp = send.Timestamp;
    return row;
}

PendingTransferRow PendingRowOf(const PendingReceiveTransfer& receive) {
    PendingTransferRow row;
    row.Direction = TransferDirection::Receiving;
    row.BatchId = receive.BatchId;
    row.TotalBytes = receive.TotalBytes;
    row.FileCount = receive.FileCount;
    row.Timestamp = receive.Timestamp;
    return row;
}

std::vector<PendingTransferRow> ReadPendingTransferRows(const std::string& connectionString) {
    // The documents are parsed once the statement is done, so that no read of the table is held open meanwhile.
    const auto read = [](const SqlRow& row) { return std::make_pair(row.GetString(0), row.GetString(1)); };
    const std::vector<std::pair<std::string, std::string>> found =
        DatabaseHelper::QueryListOn<std::pair<std::string, std::string>>(
            connectionString,
            "SELECT Direction, Payload FROM PendingTransfers WHERE Direction IN ('Sending', 'Receiving')\n"
            "ORDER BY CASE Direction WHEN 'Sending' THEN 0 ELSE 1 END, rowid;",
            read, nullptr);
    std::vector<PendingTransferRow> rows;
    for (const auto& [direction, payload] : found) {
        const bool sending = direction == DirectionName(TransferDirection::Sending);
        // The try block sits inside the loop so that a malformed payload skips one row. A payload
        // of JSON null gives an empty optional and adds no row, without a warning; exceptions of
        // other types leave the function.
        try {
            if (sending) {
                if (auto send = ReadPendingSendTransfer(payload)) rows.push_back(PendingRowOf(*send));
            } else if (auto receive = ReadPendingReceiveTransfer(payload)) {
                rows.push_back(PendingRowOf(*receive));
            }
        } catch (const InvalidDataException& e) {
            spdlog::warn("[PendingTransfers] Skipped a malformed {} row: {}", sending ? "send" : "receive", e.what());
        }
    }
    return rows;
}

}  // namespace brevantix

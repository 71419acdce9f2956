#pragma once
// The audit manifest: a CSV list of a batch's files whose SHA-256 (over the bytes on disk, byte-order mark
// included) goes into the audit envelope as CsvHash. Both peers derive the text from the same manifest, so
// the text and its digest must be the same on both sides. The file is named by that digest and written
// once into the AuditLogs folder of the application data.
//
// Format: "sep=;" CR LF, the quoted header line, then one line per file:
//   "<relative path, quotes doubled>";<length>;"<FormatBytes>";"<yyyy-MM-dd HH:mm:ss UTC>" CR LF
// Cell texts are written as they are (no formula escaping: both peers hash these exact bytes).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

// What a write leaves: the CSV text, the full path of the file and its digest.
struct ManifestCsvFile {
    std::string Csv;
    std::string Path;
    std::string Hash;

    bool operator==(const ManifestCsvFile&) const = default;
};

class ManifestCsvExporter {
public:
    // The CSV text. With skipMarkers, entries whose path ends with ".brevantix-temp" (ASCII letters
    // without regard to case) are left out: they stand for empty folders.
    static std::string ManifestToCsv(const NetworkManifest& manifest, bool skipMarkers);

    // "0 B", "1023 B", "1 KB", "1.13 KB", "1024 TB": powers of 1024 up to TB, at most two decimals
    // (rounded half away from zero), no trailing zeros.
    static std::string FormatBytes(std::int64_t bytes);

    // 64 lower-case hex digits of SHA-256 over EF BB BF followed by the UTF-8 text: the bytes on disk.
    static std::string ComputeHashWithBom(std::string_view csv);

    // The text and its digest, without touching the disk. First the text, then the hash.
    static std::pair<std::string, std::string> ComputeCsvAndHash(const NetworkManifest& manifest, bool skipMarkers);

    // Makes sure "<AuditLogs>/<hash>.csv" exists with the manifest's text (markers left out). Blocking;
    // for callers already on a blocking-pool thread.
    static ManifestCsvFile WriteCsvOnceToDisk(const NetworkManifest& manifest);

    // The same on the blocking pool. The text is built before this returns, so the manifest need not
    // outlive the call.
    static boost::asio::awaitable<ManifestCsvFile> WriteCsvOnceToDiskAsync(const NetworkManifest& manifest);

    // Makes sure "<folder>/<hash>.csv" exists holding the byte-order mark and the text. A file already
    // there is taken as it is (the name is the content's digest). Otherwise the bytes go to a temporary
    // file of their own, are flushed to disk and moved in without replacing; a concurrent writer that got
    // there first counts as success. Creates the folder. Throws the I/O kinds of errors.hpp.
    static ManifestCsvFile WriteCsvOnce(std::string csv, const std::filesystem::path& folder);
    static boost::asio::awaitable<ManifestCsvFile> WriteCsvOnceAsync(std::string csv, std::filesystem::path folder);

    // "<application data>/AuditLogs", worked out on first use and kept for the process.
    static const std::filesystem::path& AuditLogsFolder();

    static constexpr std::string_view kCsvHeader =
        "sep=;\r\n\"File Name\";\"Size (Bytes)\";\"Size\";\"Last Modified (UTC)\"\r\n";
};

}  // namespace brevantix

#include "engine/receive/audit/manifest_csv_exporter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/store/app_data_paths.hpp"

namespace brevantix {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Formats a non-negative value with at most two decimals and no trailing zeros. The value is first taken
// to 15 significant digits and then rounded half away from zero at the second decimal, so 1.125 gives
// "1.13" and 1.005 (stored as 1.00499999999999989...) gives "1.01".
std::string FormatTwoDecimals(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    // buffer: d.dddddddddddddde[+-]xx
    std::string digits;
    const char* p = buffer;
    for (; *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits += *p;
        }
    }
    int pointPos = std::atoi(p + 1) + 1;  // digits before the decimal point
    const int keep = pointPos + 2;
    if (keep < 0) {
        return "0";
    }
    if (keep < static_cast<int>(digits.size())) {
        const bool roundUp = digits[static_cast<std::size_t>(keep)] >= '5';
        digits.resize(static_cast<std::size_t>(keep));
        if (roundUp) {
            int i = keep - 1;
            for (; i >= 0; --i) {
                if (digits[static_cast<std::size_t>(i)] == '9') {
                    digits[static_cast<std::size_t>(i)] = '0';
                } else {
                    ++digits[static_cast<std::size_t>(i)];
                    break;
                }
            }
            if (i < 0) {
                digits.insert(digits.begin(), '1');
                ++pointPos;
            }
        }
    }
    std::string integer;
    std::string fraction;
    if (pointPos <= 0) {
        integer = "0";
        fraction = std::string(static_cast<std::size_t>(-pointPos), '0') + digits;
    } else if (pointPos >= static_cast<int>(digits.size())) {
        integer = digits + std::string(static_cast<std::size_t>(pointPos) - digits.size(), '0');
    } else {
        integer = digits.substr(0, static_cast<std::size_t>(pointPos));
        fraction = digits.substr(static_cast<std::size_t>(pointPos));
    }
    if (fraction.size() > 2) {
        fraction.resize(2);
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    const auto firstNonZero = integer.find_first_not_of('0');
    integer = firstNonZero == std::string::npos ? "0" : integer.substr(firstNonZero);
    return fraction.empty() ? integer : integer + "." + fraction;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("Could not write " + path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Moves `from` to `to` unless `to` exists. True when moved, false when `to` was already there.
bool MoveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // File systems without RENAME_NOREPLACE: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        err = errno;
    }
    if (err == EEXIST) {
        return false;
    }
    ThrowErrno("Could not move " + from + " to " + to, err);
}

}  // namespace

std::string ManifestCsvExporter::FormatBytes(std::int64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // Only sizes below 1 KB can be negative; they are whole numbers.
    std::string text = value < 0 ? "-" : "";
    text += FormatTwoDecimals(value < 0 ? -value : value);
    text += ' ';
    text += kUnits[unit];
    return text;
}

std::string ManifestCsvExporter::ComputeHashWithBom(std::string_view csv) {
    std::string bytes;
    bytes.reserve(kBom.size() + csv.size());
    bytes += kBom;
    bytes += csv;
    return Sha256LowerHex(bytes);
}

namespace {

void AppendRow(std::string& csv, std::string_view relativePath, std::int64_t length, std::int64_t lastWriteUtcTicks) {
    csv += '"';
    for (const char c : relativePath) {
        csv += c;
        if (c == '"') {
            csv += '"';
        }
    }
    csv += "\";";
    csv += std::to_string(length);
    csv += ";\"";
    csv += ManifestCsvExporter::FormatBytes(length);
    csv += "\";\"";
    // "yyyy-MM-ddTHH:mm:ss.fffffffZ" cut to seconds, the fraction dropped rather than rounded.
    std::string stamp = FormatRoundTrip(lastWriteUtcTicks).substr(0, 19);
    stamp[10] = ' ';
    csv += stamp;
    csv += "\"\r\n";
}

}  // namespace

std::string ManifestCsvExporter::ManifestToCsv(const NetworkManifest& manifest, bool skipMarkers) {
    std::string csv(kCsvHeader);
    for (const auto& file : manifest.Files) {
        if (skipMarkers && IsDirectoryMarkerPath(file.RelativePath)) {
            continue;
        }
        AppendRow(csv, file.RelativePath, file.Length, file.LastWriteTimeUtc.UtcTicks());
    }
    return csv;
}

std::pair<std::string, std::string> ManifestCsvExporter::ComputeCsvAndHash(const NetworkManifest& manifest,
                                                                           bool skipMarkers) {
    std::string csv = ManifestToCsv(manifest, skipMarkers);
    std::string hash = ComputeHashWithBom(csv);
    return {std::move(csv), std::move(hash)};
}

ManifestCsvFile ManifestCsvExporter::WriteCsvOnceToDisk(const NetworkManifest& manifest) {
    return WriteCsvOnce(ManifestToCsv(manifest, true), AuditLogsFolder());
}

boost::asio::awaitable<ManifestCsvFile> ManifestCsvExporter::WriteCsvOnceToDiskAsync(const NetworkManifest& manifest) {
    // The text is built now, so the manifest need not outlive the call.
    return WriteCsvOnceAsync(ManifestToCsv(manifest, true), AuditLogsFolder());
}

ManifestCsvFile ManifestCsvExporter::WriteCsvOnce(std::string csv, const std::filesystem::path& folder) {
    std::string hash = ComputeHashWithBom(csv);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        ThrowErrno("Could not create the audit log folder " + folder.string(), ec.value());
    }
    std::string path = (folder / (hash + ".csv")).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return {std::move(csv), std::move(path), std::move(hash)};
    }

    // A temporary name of this write alone: concurrent writers of the same manifest never share it.
    const std::string temp = path + "." + Guid::NewGuid().ToStringN() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        ThrowErrno("Could not create " + temp, errno);
    }
    bool fdOpen = true;
    try {
        WriteAll(fd, kBom, temp);
        WriteAll(fd, csv, temp);
        // On disk before the name appears: a file named by its digest is never found incomplete.
        if (::fsync(fd) != 0) {
            ThrowErrno("Could not flush " + temp, errno);
        }
        fdOpen = false;
        if (::close(fd) != 0 && errno != EINTR) {
            ThrowErrno("Could not close " + temp, errno);
        }
    } catch (...) {
        if (fdOpen) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        throw;
    }
    try {
        if (!MoveNoReplace(temp, path)) {
            // Another writer put the same bytes there first.
            ::unlink(temp.c_str());
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    return {std::move(csv), std::move(path), std::move(hash)};
}

boost::asio::awaitable<ManifestCsvFile> ManifestCsvExporter::WriteCsvOnceAsync(std::string csv,
                                                                               std::filesystem::path folder) {
    // Not a coroutine itself: the arguments move straight into the job.
    return RunBlocking(
        [csv = std::move(csv), folder = std::move(folder)]() mutable { return WriteCsvOnce(std::move(csv), folder); });
}

const std::filesystem::path& ManifestCsvExporter::AuditLogsFolder() {
    static const std::filesystem::path folder = std::filesystem::path(AppDataPaths::LocalAppData()) / "AuditLogs";
    return folder;
}

}  // namespace brevantix

#pragma once
// The disk half of the workspace logo cache: thumbnails are "<key>.png" files in a cache folder, their metadata
// and last-access times rows of the table WorkspaceLogoCache. A thumbnail is read back only while its file still
// matches the recorded hash; files are replaced atomically; the folder is kept within a byte budget and an entry
// count by evicting the least recently used entries, and files without a row or left by an interrupted write are
// removed.
//
// Every operation opens its own connection (busy time-out 2 s) and throws on database and file errors.
// Thread-safety: operations may run concurrently from any thread and from several processes on the same folder
// and database; the store itself holds only immutable settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/time.hpp"

namespace brevantix {

class SqliteConnection;

// A duration in ticks (100 ns), the unit durations are stored in.
using TickDuration = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

struct WorkspaceLogoCacheMetadata {
    // Lower-case hex SHA-256 of the thumbnail bytes (empty for an entry without thumbnail).
    std::string ContentHash;
    std::optional<std::string> ETag;
    std::optional<DateTimeOffset> LastModifiedUtc;
    std::optional<TickDuration> CacheLifetime;
    DateTimeOffset FreshUntilUtc;

    bool operator==(const WorkspaceLogoCacheMetadata&) const = default;
};

struct WorkspaceLogoDiskEntry {
    std::string Thumbnail;  // PNG bytes
    WorkspaceLogoCacheMetadata Metadata;

    bool operator==(const WorkspaceLogoDiskEntry&) const = default;
};

class WorkspaceLogoCacheStore {
public:
    // The budget of the application's shared cache.
    static constexpr std::int64_t kSharedByteBudget = 33'554'432;
    static constexpr std::int64_t kEntryLimit = 256;

    // `connectionString`: none is the application database's.
    WorkspaceLogoCacheStore(std::filesystem::path folder, std::optional<std::string> connectionString = {},
                            std::int64_t byteBudget = kSharedByteBudget);

    // The thumbnail and metadata of `key`, its last access raised to `now`; none when there is no row, no file or
    // a file whose hash changed (the entry is then removed). A stored time out of range throws InvalidDataException.
    std::optional<WorkspaceLogoDiskEntry> Read(const std::string& key, DateTimeOffset now) const;
    // Raises the last access to `now`; it never moves backwards.
    void Touch(const std::string& key, DateTimeOffset now) const;
    // Stores the file and the row, then trims the folder to the budget, in one transaction.
    void Write(const std::string& key, const std::string& thumbnail, const WorkspaceLogoCacheMetadata& metadata,
               DateTimeOffset lastAccess) const;
    void Delete(const std::string& key) const;

    const std::filesystem::path& Folder() const { return m_folder; }

    // Exactly 64 characters, each 0-9 or a-f.
    static bool IsCacheKey(std::string_view text);
    // "<folder>/<key>.png"; ArgumentException "Invalid workspace logo cache key." for anything but a cache key.
    std::filesystem::path PngPath(const std::string& key) const;
    // Writes through "<path>.<32 hex>.tmp" and renames it over `path`; the temporary file never stays behind.
    static void WriteAtomic(const std::filesystem::path& path, const std::string& bytes);
    // A stored tick count as a UTC time; InvalidDataException outside 0 ... the last tick of year 9999.
    static DateTimeOffset Utc(std::int64_t ticks);

private:
    SqliteConnection Open() const;
    void Remove(SqliteConnection& connection, const std::string& key) const;
    void Trim(SqliteConnection& connection) const;

    std::filesystem::path m_folder;
    std::string m_connectionString;
    std::int64_t m_byteBudget;
};

}  // namespace brevantix

/*
 * Keeps each thumbnail as a file paired with a database row that records its hash, times and size.
 * SQLite can roll a row back but not a file, so the code lets the two drift apart and repairs that
 * later: a read checks the file against the recorded hash and removes the pair on a mismatch, and
 * each write ends by sweeping stray files and rows before evicting the oldest entries. Reads,
 * writes and deletions hold an immediate transaction around their file work, so SQLite's write
 * lock also keeps them from overlapping in other threads or processes that share the database.
 */
#include "app/services/branding/workspace_logo_cache_store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "app/utils/app_database.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/store/immediate_transaction.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace {

constexpr int kBusyTimeoutSeconds = 2;
constexpr std::string_view kPngExtension = ".png";
// "<64-hex key>.png.<32-hex GUID>.tmp"
constexpr std::size_t kTemporaryNameLength = 64 + 5 + 32 + 4;

constexpr const char* kSelectMetadata =
    "SELECT ContentHash, ETag, LastModifiedUtcTicks, CacheLifetimeTicks, FreshUntilUtcTicks\n"
    "FROM WorkspaceLogoCache WHERE CacheKey = @Key;";
// MAX keeps the newest time when callers arrive out of order: with 900 stored, a touch at 700
// leaves 900. The upsert below applies the same rule.
constexpr const char* kTouch =
    "UPDATE WorkspaceLogoCache SET LastAccessUtcTicks = MAX(LastAccessUtcTicks, @Now)\nWHERE CacheKey = @Key;";
constexpr const char* kUpsert =
    "INSERT INTO WorkspaceLogoCache\n"
    "    (CacheKey, ContentHash, ETag, LastModifiedUtcTicks, CacheLifetimeTicks,\n"
    "     FreshUntilUtcTicks, LastAccessUtcTicks, ThumbnailBytes)\n"
    "VALUES (@Key, @Hash, @ETag, @Modified, @Lifetime, @Fresh, @Now, @Bytes)\n"
    "ON CONFLICT(CacheKey) DO UPDATE SET\n"
    "    ContentHash = excluded.ContentHash, ETag = excluded.ETag,\n"
    "    LastModifiedUtcTicks = excluded.LastModifiedUtcTicks,\n"
    "    CacheLifetimeTicks = excluded.CacheLifetimeTicks,\n"
    "    FreshUntilUtcTicks = excluded.FreshUntilUtcTicks,\n"
    "    LastAccessUtcTicks = MAX(WorkspaceLogoCache.LastAccessUtcTicks, excluded.LastAccessUtcTicks),\n"
    "    ThumbnailBytes = excluded.ThumbnailBytes;";
constexpr const char* kDelete = "DELETE FROM WorkspaceLogoCache WHERE CacheKey = @Key;";
// Oldest first, which is the order of eviction; the key breaks ties, so that entries with equal
// times go in a fixed order.
constexpr const char* kSelectForTrim =
    "SELECT CacheKey, ThumbnailBytes FROM WorkspaceLogoCache ORDER BY LastAccessUtcTicks, CacheKey;";

bool IsLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<key>.png.<32 lower-case hex>.tmp", exactly.
bool IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryNameLength) return false;
    // Offsets in the 105 characters: key 0-63, ".png." 64-68, GUID 69-100, ".tmp" 101-104. Trim
    // deletes whatever matches, so a looser test would put foreign files at risk.
    return WorkspaceLogoCacheStore::IsCacheKey(name.substr(0, 64)) && name.substr(64, 5) == ".png." &&
           IsLowerHex(name.substr(69, 32)) && name.substr(101) == ".tmp";
}

// The file's bytes, or none when it does not exist.
std::optional<std::string> ReadIfExists(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent of the path is not a folder, so the file cannot exist
        // either. Other errors throw, because Read would take "none" as a reason to delete the
        // entry.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        ThrowErrno("Cannot open " + path.string(), errno);
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            ThrowErrno("Cannot read " + path.string(), error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Deletes a file; one that does not exist (or whose folder does not) is no error.
void DeleteFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        ThrowErrno("Cannot delete " + path.string(), errno);
    }
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    // A file that cannot be inspected must not count as missing: Trim deletes the row of a missing
    // file.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        ThrowErrno("Cannot inspect " + path.string(), error.value());
    }
    return exists;
}

// NULL becomes none, while a stored number still passes the range check of Utc and may throw.
std::optional<DateTimeOffset> OptionalUtc(const SqlRow& row, int column) {
    if (row.IsNull(column)) return std::nullopt;
    return WorkspaceLogoCacheStore::Utc(row.GetInt64(column));
}

}  // namespace

WorkspaceLogoCacheStore::WorkspaceLogoCacheStore(std::filesystem::path folder,
                                                 std::optional<std::string> connectionString, std::int64_t byteBudget)
    : m_folder(std::move(folder)), m_connectionString(StoreConnectionString(connectionString)), m_byteBudget(byteBudget) {}

bool WorkspaceLogoCacheStore::IsCacheKey(std::string_view text) {
    return text.size() == 64 && IsLowerHex(text);
}

std::filesystem::path WorkspaceLogoCacheStore::PngPath(const std::string& key) const {
    // The key becomes part of a file name, so this check also keeps separators and ".." out of the
    // path.
    if (!IsCacheKey(key)) throw ArgumentException("Invalid workspace logo cache key.", "key");
    return m_folder / (key + std::string(kPngExtension));
}

DateTimeOffset WorkspaceLogoCacheStore::Utc(std::int64_t ticks) {
    if (ticks < 0 || ticks > kMaxTicks) {
        throw InvalidDataException("The stored workspace logo time " + std::to_string(ticks) + " is out of range.");
    }
    return DateTimeOffset{ticks, 0};
}

SqliteConnection WorkspaceLogoCacheStore::Open() const {
    SqliteConnectionOptions options = ParseConnectionString(m_connectionString);
    options.DefaultTimeoutSeconds = kBusyTimeoutSeconds;
    return SqliteConnection(options);
}

std::optional<WorkspaceLogoDiskEntry> WorkspaceLogoCacheStore::Read(const std::string& key, DateTimeOffset now) const {
    const std::filesystem::path png = PngPath(key);
    SqliteConnection connection = Open();
    // Both outcomes below write, a hit its access time and a miss its removal, so the write lock
    // is taken at the start. A transaction that began as a reader could be refused when it tried
    // to upgrade.
    ImmediateTransaction transaction(connection);
    const SqlParameters keyOnly{{"@Key", key}};
    std::optional<WorkspaceLogoCacheMetadata> metadata;
    {
        SqliteStatement select(connection, kSelectMetadata);
        select.Bind(&keyOnly);
        if (select.Step()) {
            const SqlRow row = select.Row();
            metadata = WorkspaceLogoCacheMetadata{
                .ContentHash = row.GetString(0),
                .ETag = row.GetStringOrNull(1),
                .LastModifiedUtc = OptionalUtc(row, 2),
                .CacheLifetime = row.IsNull(3) ? std::nullopt : std::optional(TickDuration(row.GetInt64(3))),
                .FreshUntilUtc = Utc(row.GetInt64(4)),
            };
        }
    }
    std::optional<std::string> bytes;
    if (metadata) bytes = ReadIfExists(png);
    // Besides damaged files, this catches a Write that ended between renaming its file and
    // committing its row: the new bytes then face the old hash, and the entry is dropped instead
    // of being served with the wrong metadata.
    if (bytes && Sha256LowerHex(*bytes) == metadata->ContentHash) {
        const SqlParameters touch{{"@Key", key}, {"@Now", now.UtcTicks()}};
        ExecuteStatement(connection, kTouch, &touch);
        transaction.Commit();
        return WorkspaceLogoDiskEntry{std::move(*bytes), std::move(*metadata)};
    }
    // Reached without a row, without a file or with a mismatch. Removing both halves suits all
    // three, as deleting an absent file or row is no error.
    Remove(connection, key);
    transaction.Commit();
    return std::nullopt;
}

// A single UPDATE needs no explicit transaction. A key without a row matches nothing and passes
// silently.
void WorkspaceLogoCacheStore::Touch(const std::string& key, DateTimeOffset now) const {
    if (!IsCacheKey(key)) throw ArgumentException("Invalid workspace logo cache key.", "key");
    SqliteConnection connection = Open();
    const SqlParameters parameters{{"@Key", key}, {"@Now", now.UtcTicks()}};
    ExecuteStatement(connection, kTouch, &parameters);
}

void WorkspaceLogoCacheStore::Write(const std::string& key, const std::string& thumbnail,
                                    const WorkspaceLogoCacheMetadata& metadata, DateTimeOffset lastAccess) const {
    const std::filesystem::path png = PngPath(key);
    SqliteConnection connection = Open();
    ImmediateTransaction transaction(connection);
    std::filesystem::create_directories(m_folder);
    // The file goes first, inside the transaction. If a later step throws, the row keeps its old
    // state and the new file stays; the next Read or Trim finds the mismatch or the orphan and
    // removes it.
    WriteAtomic(png, thumbnail);
    const SqlParameters parameters{
        {"@Key", key},
        {"@Hash", metadata.ContentHash},
        {"@ETag", metadata.ETag},
        {"@Modified", metadata.LastModifiedUtc ? SqlValue(metadata.LastModifiedUtc->UtcTicks()) : SqlValue()},
        {"@Lifetime", metadata.CacheLifetime ? SqlValue(metadata.CacheLifetime->count()) : SqlValue()},
        {"@Fresh", metadata.FreshUntilUtc.UtcTicks()},
        {"@Now", lastAccess.UtcTicks()},
        {"@Bytes", static_cast<std::int64_t>(thumbnail.size())},
    };
    ExecuteStatement(connection, kUpsert, &parameters);
    // Must follow the upsert: Trim treats a thumbnail without a row as an orphan and would delete
    // the file just written. The new entry can itself be evicted, for instance when it alone
    // exceeds the budget.
    Trim(connection);
    transaction.Commit();
}

void WorkspaceLogoCacheStore::Delete(const std::string& key) const {
    PngPath(key);  // refuses anything but a cache key before touching the database
    SqliteConnection connection = Open();
    ImmediateTransaction transaction(connection);
    Remove(connection, key);
    transaction.Commit();
}

void WorkspaceLogoCacheStore::WriteAtomic(const std::filesystem::path& path, const std::string& bytes) {
    // Placed beside the target so that the rename stays within one file system, where it replaces
    // the old file in one step. The GUID keeps concurrent writers apart, and IsTemporaryName
    // recognises this form.
    const std::filesystem::path temporary = path.string() + "." + Guid::NewGuid().ToStringN() + ".tmp";
    struct Cleanup {
        const std::filesystem::path& Path;
        ~Cleanup() { ::unlink(Path.c_str()); }  // a no-op once the rename moved it
    } cleanup{temporary};
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ThrowErrno("Cannot create " + temporary.string(), errno);
    std::size_t written = 0;
    // write may accept only part of the data, so the loop continues from the count reached.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ThrowErrno("Cannot write " + temporary.string(), error);
        }
        written += static_cast<std::size_t>(n);
    }
    // close can report a write error that was held back until then. Checking it before the rename
    // leaves the previous thumbnail in place on failure.
    if (::close(fd) != 0) ThrowErrno("Cannot write " + temporary.string(), errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) ThrowErrno("Cannot replace " + path.string(), errno);
}

// Runs inside the caller's transaction. The file goes first: if its deletion throws, the row is
// still there and the entry stays known to Trim.
void WorkspaceLogoCacheStore::Remove(SqliteConnection& connection, const std::string& key) const {
    DeleteFile(PngPath(key));
    const SqlParameters parameters{{"@Key", key}};
    ExecuteStatement(connection, kDelete, &parameters);
}

void WorkspaceLogoCacheStore::Trim(SqliteConnection& connection) const {
    struct Row {
        std::string Key;
        std::int64_t Bytes;
    };
    std::vector<Row> rows;
    {
        SqliteStatement select(connection, kSelectForTrim);
        select.Bind(nullptr);
        while (select.Step()) rows.push_back({select.Row().GetString(0), select.Row().GetInt64(1)});
    }
    std::set<std::string, std::less<>> keys;
    for (const auto& row : rows) keys.insert(row.Key);

    // Orphan thumbnails and temporary files of interrupted writes; nothing else in the folder is touched.
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(m_folder, error)) {
        std::error_code typeError;
        if (!item.is_regular_file(typeError)) continue;
        const std::string name = item.path().filename().string();
        const bool orphan = name.size() == 64 + kPngExtension.size() && name.ends_with(kPngExtension) &&
                            IsCacheKey(std::string_view(name).substr(0, 64)) && !keys.contains(name.substr(0, 64));
        // A temporary file seen here is a leftover: Write creates its own only while holding the
        // write lock that this transaction now holds, and has renamed it by this point.
        if (orphan || IsTemporaryName(name)) DeleteFile(item.path());
    }
    if (error) ThrowErrno("Cannot list " + m_folder.string(), error.value());

    // Rows whose file has vanished go before the sum is taken; otherwise their recorded sizes
    // would push out thumbnails that do exist.
    std::erase_if(rows, [&](const Row& row) {
        if (FileExists(PngPath(row.Key))) return false;
        Remove(connection, row.Key);
        return true;
    });

    std::int64_t total = 0;
    for (const auto& row : rows) total += row.Bytes;
    auto count = static_cast<std::int64_t>(rows.size());
    for (const auto& row : rows) {
        // With a budget of 100 and sizes 50, 40 and 30 from oldest to newest, the total of 120
        // loses the 50 and the loop stops at 70. Independently of size, 257 rows lose one.
        if (total <= m_byteBudget && count <= kEntryLimit) break;
        try {
            Remove(connection, row.Key);
            total -= row.Bytes;
            --count;
        } catch (const IOException& e) {
            spdlog::debug("[Branding] Workspace logo cache entry could not be evicted. {}", DescribeException(e));
        } catch (const UnauthorizedAccessException& e) {
            spdlog::debug("[Branding] Workspace logo cache entry could not be evicted. {}", DescribeException(e));
        }
    }
}

}  // namespace brevantix

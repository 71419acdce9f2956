#pragma once
// Fixtures for the receive-side tests: offered manifests over real staged files, an in-memory checkpoint
// store with a real publication journal, a recovery that runs each operation once, and tree snapshots.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/receive/receive_policy_rules.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/transfer_publication_store.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::receivetest {

namespace fs = std::filesystem;

inline constexpr const char* kBatchId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One offered entry: a path and the file's bytes (a marker path carries none).
using Entry = std::pair<std::string, std::string>;

inline VirtualBatchMap MapOf(const std::vector<Entry>& entries) {
    VirtualBatchMap map;
    map.BatchId = kBatchId;
    int64_t offset = 0;
    for (const auto& [path, bytes] : entries) {
        const auto length = static_cast<int64_t>(bytes.size());
        map.Files.emplace_back("", path, length, offset, offset + length, 638'501'556'302'500'000);
        offset += length;
    }
    map.TotalVirtualBytes = offset;
    return map;
}

inline NetworkManifest ManifestOf(const std::vector<std::string>& paths) {
    std::vector<Entry> entries;
    for (const auto& p : paths) entries.emplace_back(p, "");
    return MapOf(entries).GetNetworkManifest();
}

// Writes the staged form of the entries (markers become empty folders) below staging.
inline void Stage(const fs::path& staging, const std::vector<Entry>& entries) {
    fs::create_directories(staging);
    for (const auto& [path, bytes] : entries) {
        if (IsDirectoryMarkerPath(path))
            fs::create_directories(staging / fs::path(path).parent_path());
        else
            testkit::WriteFile(staging / path, bytes);
    }
}

// A finished receive's checkpoint: everything written, the whole batch as its last range.
inline TransferStorageCheckpoint CompleteCheckpoint(const std::vector<Entry>& entries) {
    TransferStorageCheckpoint checkpoint;
    Sha256Hex hash;
    int64_t total = 0;
    for (const auto& [path, bytes] : entries) {
        hash.Update(bytes);
        total += static_cast<int64_t>(bytes.size());
    }
    checkpoint.SafeOffset = total;
    checkpoint.RangeStart = 0;
    checkpoint.RangeHash = hash.Final();
    return checkpoint;
}

// A database holding the journal tables as the migration creates them (the full migration, which
// TransferPublicationStoreTest runs once, takes seconds per process).
inline std::string JournalDatabase(const fs::path& databasePath) {
    const std::string connectionString = FormatConnectionString(databasePath.string());
    SqliteConnection connection(connectionString);
    connection.ExecuteScript(R"(
        CREATE TABLE TransferPublicationPlans (BatchId TEXT NOT NULL, StagingPath TEXT NOT NULL,
            Payload TEXT NOT NULL, PRIMARY KEY (BatchId, StagingPath));
        CREATE TABLE TransferPublicationOperations (BatchId TEXT NOT NULL, StagingPath TEXT NOT NULL,
            OperationId INTEGER NOT NULL, Source TEXT NOT NULL, Destination TEXT NOT NULL, Kind INTEGER NOT NULL,
            State INTEGER NOT NULL, PRIMARY KEY (BatchId, StagingPath, OperationId));)");
    return connectionString;
}

// Checkpoints in memory; the journal in a migrated SQLite database of its own.
class MemoryCheckpointStore : public ITransferStorageCheckpointStore {
public:
    explicit MemoryCheckpointStore(const fs::path& databasePath) : m_connectionString(JournalDatabase(databasePath)) {
        m_publications = std::make_unique<TransferPublicationStore>(m_connectionString);
    }
    std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& stagingPath) override {
        auto it = m_rows.find({batchId, TransferPublicationStore::Normalize(stagingPath)});
        if (it == m_rows.end()) return std::nullopt;
        return it->second;
    }
    void Save(const std::string& batchId, const std::string& stagingPath,
              const TransferStorageCheckpoint& checkpoint) override {
        m_rows[{batchId, TransferPublicationStore::Normalize(stagingPath)}] = checkpoint;
    }
    void Delete(const std::string& batchId, const std::string& stagingPath) override {
        m_publications->Delete(batchId, stagingPath);
        m_rows.erase({batchId, TransferPublicationStore::Normalize(stagingPath)});
    }
    ITransferPublicationStore& Publications() override { return *m_publications; }
    const std::string& ConnectionString() const { return m_connectionString; }

private:
    std::string m_connectionString;
    std::unique_ptr<TransferPublicationStore> m_publications;
    std::map<std::pair<std::string, std::string>, TransferStorageCheckpoint> m_rows;
};

// Runs each operation once under the caller's cancellation; storage never goes away here.
class DirectRecovery : public ITransferStorageRecovery {
public:
    boost::asio::awaitable<void> RunAsync(Operation operation, std::vector<std::string> watchedPaths,
                                          std::stop_token cancel, std::function<void()>) override {
        Paths = std::move(watchedPaths);
        co_await operation(cancel);
    }
    std::optional<TransferStorageIdentity> GetIdentity(const std::string&) override { return std::nullopt; }
    void RememberIdentity(const std::string&, const TransferStorageIdentity&) override {}
    bool IsLocalWaiting() const override { return false; }

    std::vector<std::string> Paths;
};

// Runs an awaitable to its end on a private io_context on this thread.
template <class T>
T RunSync(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.run();
    return future.get();
}

// Path -> file bytes, "<dir>" for a folder, "-> target" for a link; relative to root.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink())
            tree[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[rel] = "<dir>";
        else
            tree[rel] = testkit::ReadFile(it->path());
    }
    return tree;
}

}  // namespace brevantix::receivetest

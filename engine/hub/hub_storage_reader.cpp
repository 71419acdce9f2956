/*
 * Supplies the blocking disk calls that the reader runs on storage threads. Single paths and
 * folders go through ReadOnceAsync, which joins callers of the same path, while a batch goes
 * straight to StartRead.
 */
#include "engine/hub/hub_storage_reader.hpp"

namespace brevantix {

HubStorageReader::HubStorageReader(std::shared_ptr<IHubStorageFileSystem> fileSystem)
    : m_fileSystem(fileSystem ? std::move(fileSystem) : HubStorageDisk::Instance()) {}

HubStorageReader& HubStorageReader::Shared() {
    static HubStorageReader* const shared = new HubStorageReader();  // outlives static objects still reading
    return *shared;
}

boost::asio::awaitable<std::optional<HubStorageEntry>> HubStorageReader::ReadPathAsync(std::string fullPath) {
    // The job holds its own copies of the file system and path, so it never touches the reader,
    // which a hung read may outlive.
    std::function<std::optional<HubStorageEntry>()> read = [fileSystem = m_fileSystem, fullPath] {
        return fileSystem->ReadPath(fullPath);
    };
    co_return co_await ReadOnceAsync(m_pathReads, std::move(fullPath), std::move(read));
}

boost::asio::awaitable<std::vector<HubStorageEntry>> HubStorageReader::ReadDirectoryAsync(std::string fullPath) {
    std::function<std::shared_ptr<SharedListing>()> read = [fileSystem = m_fileSystem, fullPath] {
        auto listing = std::make_shared<SharedListing>();
        listing->Entries = fileSystem->ListDirectory(fullPath);
        return listing;
    };
    const std::shared_ptr<SharedListing> listing =
        co_await ReadOnceAsync(m_directoryReads, std::move(fullPath), std::move(read));
    std::vector<HubStorageEntry> entries;
    {
        std::lock_guard lock(listing->Mutex);
        // A higher count merely costs a copy. The inner block releases the mutex before this
        // caller's hold on the listing ends.
        if (listing.use_count() == 1) {
            entries = std::move(listing->Entries);
        } else {
            entries = listing->Entries;
        }
    }
    co_return entries;
}

boost::asio::awaitable<std::vector<HubStorageReader::PathRead>> HubStorageReader::ReadPathsAsync(
    std::vector<std::string> fullPaths) {
    // An empty batch takes neither a thread nor a pending slot.
    if (fullPaths.empty()) co_return std::vector<PathRead>();
    std::function<std::vector<PathRead>()> read = [fileSystem = m_fileSystem, paths = std::move(fullPaths)] {
        std::vector<PathRead> results(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                results[i].Entry = fileSystem->ReadPath(paths[i]);
            } catch (...) {
                results[i].Failure = std::current_exception();
            }
        }
        return results;
    };
    // The whole batch counts as one pending read, however many paths it holds.
    const Task<std::vector<PathRead>> run = StartRead(std::move(read));
    co_return co_await run.WaitAsync();
}

}  // namespace brevantix

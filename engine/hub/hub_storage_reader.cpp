#include "engine/hub/hub_storage_reader.hpp"

namespace brevantix {

HubStorageReader::HubStorageReader(std::shared_ptr<IHubStorageFileSystem> fileSystem)
    : m_fileSystem(fileSystem ? std::move(fileSystem) : HubStorageDisk::Instance()) {}

HubStorageReader& HubStorageReader::Shared() {
    static HubStorageReader* const shared = new HubStorageReader();  // outlives static objects still reading
    return *shared;
}

boost::asio::awaitable<std::optional<HubStorageEntry>> HubStorageReader::ReadPathAsync(std::string fullPath) {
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
        if (listing.use_count() == 1) {
            entries = std::move(listing->Entries);
        } else {
            entries = listing->Entries;
        }
    }
    co_return entries;
}

}  // namespace brevantix

#include "engine/hub/hub_storage_reader.hpp"

namespace brevantix {

HubStorageReader::HubStorageReader(std::shared_ptr<IHubStorageFileSystem> fileSystem, BlockingPool* pool)
    : m_fileSystem(fileSystem ? std::move(fileSystem) : HubStorageDisk::Instance()),
      m_pool(pool ? pool : &BlockingPool::Default()) {}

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
    std::function<std::shared_ptr<std::vector<HubStorageEntry>>()> read = [fileSystem = m_fileSystem, fullPath] {
        return std::make_shared<std::vector<HubStorageEntry>>(fileSystem->ListDirectory(fullPath));
    };
    std::shared_ptr<std::vector<HubStorageEntry>> listing =
        co_await ReadOnceAsync(m_directoryReads, std::move(fullPath), std::move(read));
    // Nobody else holds the listing any more (the read and every caller that joined it are done with it).
    if (listing.use_count() == 1) co_return std::move(*listing);
    co_return *listing;
}

}  // namespace brevantix

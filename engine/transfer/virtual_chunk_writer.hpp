#pragma once
// Writes received chunks of a batch's virtual range into the staging files. Every target is checked to
// stay inside the staging folder (through real folders, never links) before anything is created.
// Blocking; used by one receive run at a time, from the blocking pool.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/transfer/batch_file_system.hpp"
#include "engine/transfer/virtual_batch_map.hpp"

namespace brevantix {

class ITransferChunkWriter {
public:
    virtual ~ITransferChunkWriter() = default;
    virtual void WriteChunk(int64_t virtualOffset, std::span<const uint8_t> bytes, std::stop_token cancel) = 0;
    // Every file written since the last flush reaches the storage device.
    virtual void Flush(std::stop_token cancel) = 0;
    // Closes every open file; the first close failure is thrown after all were closed.
    virtual void Dispose() = 0;
};

class VirtualChunkWriteSession final : public ITransferChunkWriter {
public:
    // Resolves and checks every target, creates folders, empty files and empty folders.
    // SecurityException "Access denied to path '<target>'." for a target outside the staging folder.
    VirtualChunkWriteSession(const VirtualBatchMap& map, const std::string& stagingFolder);
    ~VirtualChunkWriteSession() override;

    void WriteChunk(int64_t virtualOffset, std::span<const uint8_t> bytes, std::stop_token cancel) override;
    void Flush(std::stop_token cancel) override;
    void Dispose() override;

    const std::string& StagingRoot() const { return m_stagingRoot; }
    const std::vector<std::string>& TargetPaths() const { return m_targets; }

    // Full path of a manifest entry inside the staging root ('\' read as '/'); SecurityException when it
    // leaves the root.
    static std::string ResolveTarget(const std::string& stagingRoot, const std::string& relativePath);

private:
    size_t FindStartIndex(int64_t virtualOffset) const;
    int GetOrOpenStream(size_t index);

    const VirtualBatchMap& m_map;
    std::string m_stagingRoot;  // always ends with '/'
    std::vector<std::string> m_targets;
    std::map<size_t, batchfs::UniqueFd> m_openStreams;
    std::set<size_t> m_writtenFiles;
    size_t m_lastIndex = 0;
};

}  // namespace brevantix

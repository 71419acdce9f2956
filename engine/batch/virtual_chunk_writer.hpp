#pragma once
// Writes received chunks of a batch's virtual range into the staging files. Every target is checked to
// stay inside the staging folder (through real folders, never links) before anything is created.
// Blocking; used by one receive run at a time, from the blocking pool.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class ITransferChunkWriter {
public:
    virtual ~ITransferChunkWriter() = default;
    virtual void WriteChunk(int64_t virtualOffset, std::span<const uint8_t> bytes, std::stop_token cancel) = 0;
    // Every file written since the last flush reaches the storage device.
    virtual void Flush(std::stop_token cancel) = 0;
    // Hands the flush of every file written so far to a job that owns what it needs and may run on another
    // thread while writing goes on; once the job has run, those bytes are on the device. The handles the job
    // holds close when it is destroyed. Sessions that cannot do that flush at once and return no job.
    virtual std::function<void(std::stop_token)> DetachFlush(std::stop_token cancel) {
        Flush(cancel);
        return {};
    }

    // Closes every open file; the first close failure is thrown after all were closed. Unlike other Dispose
    // members this one throws: a failed close can be the first report that written bytes were lost.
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
    std::function<void(std::stop_token)> DetachFlush(std::stop_token cancel) override;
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
    std::set<size_t> m_writtenFiles;  // open files written since the last flush
    // Files written up to their end, not yet flushed: taken out of the open streams, and held for their flush up
    // to kMaxHeldFiles. Beyond that (many small files) they are closed at once and the flush syncs the whole
    // file system of the staging folder instead: one device flush for thousands of files, where one fdatasync
    // per file would cost a journal commit each.
    static constexpr size_t kMaxHeldFiles = 256;
    std::vector<std::pair<std::string, batchfs::UniqueFd>> m_completed;
    size_t m_closedUnflushed = 0;
    batchfs::UniqueFd m_root;  // the staging folder, for syncfs
    size_t m_lastIndex = 0;
    // Bytes of one file written by consecutive writes and not yet sent to the device: written back once they reach
    // kEarlyWritebackBytes, however small the writes.
    size_t m_writebackFile = SIZE_MAX;
    int64_t m_writebackFrom = 0;
    int64_t m_writebackTo = 0;
};

}  // namespace brevantix

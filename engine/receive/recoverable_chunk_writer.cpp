#include "engine/receive/recoverable_chunk_writer.hpp"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"

namespace brevantix {

namespace {

constexpr size_t kMaxFreeBuffers = 24;

std::string UpperHexSha256(const std::vector<std::pair<const uint8_t*, size_t>>& parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("SHA-256 init failed");
    }
    for (auto [data, size] : parts) EVP_DigestUpdate(ctx, data, size);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

// Whether the batch is finalised or has a stored publication plan. A store that keeps no journal holds no plan.
bool IsPublished(const VirtualBatchMap& map, const std::string& stagingPath, ITransferStorageCheckpointStore& store,
                 const TransferStorageCheckpoint& checkpoint) {
    const NetworkManifest manifest = map.GetNetworkManifest();
    if (TransferStorageFinalizer::TryGetFinalizedPath(manifest, stagingPath, checkpoint)) return true;
    if (checkpoint.SafeOffset != manifest.TotalVirtualBytes) return false;
    try {
        return TransferStorageFinalizer::HasPublication(manifest, stagingPath, store);
    } catch (const InvalidOperationException&) {
        return false;
    }
}

}  // namespace

// One durability step: the flush of the files written so far and, for a commit, the hash of the committed chunks
// and the checkpoint saved after the flush. Shared with the pool thread that runs it.
struct RecoverableChunkWriter::DurabilityJob {
    std::function<void(std::stop_token)> Flush;  // none when the session flushed already
    std::vector<PendingChunk> Chunks;
    int32_t Bytes = 0;
    std::optional<TransferStorageCheckpoint> Checkpoint;
    std::string BatchId;
    std::string StagingPath;
    ITransferStorageCheckpointStore* Store = nullptr;
    std::mutex SaveMutex;
    bool Abandoned = false;  // the writer is gone: the job must not record anything any more
    std::optional<Task<void>> Done;

    // The session flushed already: the hash and the save, at once.
    void Run() {
        // The flush's handles (and their locks) are let go only after the checkpoint is recorded.
        struct Release {
            std::function<void(std::stop_token)>& F;
            ~Release() { F = nullptr; }
        } release{Flush};
        if (Flush) Flush({});
        if (!Checkpoint) return;
        HashRange();
        Save();
    }

    void HashRange() {
        if (Chunks.empty()) return;
        std::vector<std::pair<const uint8_t*, size_t>> parts;
        parts.reserve(Chunks.size());
        for (const auto& c : Chunks) parts.emplace_back(c.Buffer.data(), static_cast<size_t>(c.Length));
        Checkpoint->RangeHash = UpperHexSha256(parts);
    }

    // Recorded only once every byte it covers is on the device.
    void Save() {
        std::lock_guard lock(SaveMutex);
        if (Abandoned) throw OperationCanceledException();
        Store->Save(BatchId, StagingPath, *Checkpoint);
    }
};

// The flush and the hash of the range run side by side on the blocking pool (each takes about as long as the range
// takes to arrive); the checkpoint is saved once both have ended and the flush succeeded.
boost::asio::awaitable<void> RecoverableChunkWriter::RunDetachedAsync(std::shared_ptr<DurabilityJob> job) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::optional<Task<void>> hashed;
    if (job->Checkpoint && !job->Chunks.empty()) {
        std::function<void()> hash = [job] { job->HashRange(); };
        hashed = SpawnTask(executor, RunBlocking(std::move(hash)), "[Storage] range hash");
    }
    std::exception_ptr failure;
    try {
        std::function<void()> flush = [job] { job->Flush({}); };
        co_await RunBlocking(std::move(flush));
    } catch (...) {
        failure = std::current_exception();
    }
    // Waited for in every case: the hash reads the chunks, which go back to the writer once the job ended.
    if (hashed) {
        try {
            co_await hashed->WaitAsync();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    std::function<void()> finish = [job, save = !failure && job->Checkpoint.has_value()] {
        // The flush's handles (and their locks) are let go only after the checkpoint is recorded.
        struct Release {
            std::function<void(std::stop_token)>& F;
            ~Release() { F = nullptr; }
        } release{job->Flush};
        if (save) job->Save();
    };
    try {
        co_await RunBlocking(std::move(finish));
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

RecoverableChunkWriter::RecoverableChunkWriter(const VirtualBatchMap& map, std::string stagingPath,
                                               int64_t startOffset, ITransferStorageRecovery& recovery,
                                               ITransferStorageCheckpointStore& checkpoints,
                                               SessionFactory sessionFactory, PublishedCheck published)
    : m_map(map),
      m_stagingPath(std::move(stagingPath)),
      m_recovery(recovery),
      m_checkpoints(checkpoints),
      m_sessionFactory(std::move(sessionFactory)),
      m_published(std::move(published)) {
    if (!m_sessionFactory)
        m_sessionFactory = [this] { return std::make_unique<VirtualChunkWriteSession>(m_map, m_stagingPath); };
    if (!m_published)
        m_published = [this](const TransferStorageCheckpoint& checkpoint) {
            return IsPublished(m_map, m_stagingPath, m_checkpoints, checkpoint);
        };
    auto loaded = m_checkpoints.Load(m_map.BatchId, m_stagingPath);
    if (!loaded || loaded->SafeOffset != startOffset) {
        loaded = TransferStorageCheckpoint{};
        loaded->SafeOffset = startOffset;
        loaded->RangeStart = startOffset;
    }
    SaveCheckpoint(*loaded);
    if (m_checkpoint.StorageIdentity) m_recovery.RememberIdentity(m_stagingPath, *m_checkpoint.StorageIdentity);
}

RecoverableChunkWriter::~RecoverableChunkWriter() { Dispose(); }

void RecoverableChunkWriter::SaveCheckpoint(TransferStorageCheckpoint checkpoint) {
    m_checkpoints.Save(m_map.BatchId, m_stagingPath, checkpoint);
    m_checkpoint = std::move(checkpoint);
}

std::vector<uint8_t> RecoverableChunkWriter::RentBuffer(size_t size) {
    for (auto it = m_freeBuffers.begin(); it != m_freeBuffers.end(); ++it) {
        if (it->size() >= size) {
            auto buffer = std::move(*it);
            m_freeBuffers.erase(it);
            return buffer;
        }
    }
    return std::vector<uint8_t>(size);
}

boost::asio::awaitable<void> RecoverableChunkWriter::WriteChunkAsync(int64_t offset, std::span<const uint8_t> bytes,
                                                                     std::stop_token cancel) {
    if (bytes.empty()) co_return;
    if (bytes.size() > static_cast<size_t>(INT32_MAX - m_pendingBytes))
        throw ArgumentOutOfRangeException("The chunk is too large.");
    PendingChunk chunk{RentBuffer(bytes.size()), offset, static_cast<int32_t>(bytes.size())};
    std::copy(bytes.begin(), bytes.end(), chunk.Buffer.begin());
    m_pending.push_back(std::move(chunk));
    m_pendingBytes += static_cast<int32_t>(bytes.size());
    // Arguments are built as named locals: GCC 12 destroys std::function temporaries made inside a co_await
    // expression twice.
    std::vector<std::string> watched(1, m_stagingPath);
    ITransferStorageRecovery::Operation apply = [this](std::stop_token t) { return ApplyPendingAsync(t); };
    std::function<void()> onLost = [this] { CloseHandles(); };
    co_await m_recovery.RunAsync(std::move(apply), std::move(watched), cancel, onLost);
    if (m_pendingBytes >= kCommitThreshold) {
        // The commit starts in the background.
        std::vector<std::string> paths(1, m_stagingPath);
        ITransferStorageRecovery::Operation start = [this](std::stop_token t) { return StartDurabilityAsync(true, t); };
        co_await m_recovery.RunAsync(std::move(start), std::move(paths), cancel, std::move(onLost));
    }
}

boost::asio::awaitable<void> RecoverableChunkWriter::ApplyPendingAsync(std::stop_token cancel) {
    if (!m_checkpoint.StorageIdentity && !m_inFlight) {  // a job in flight saves the identity with its checkpoint
        auto copy = m_checkpoint;
        copy.StorageIdentity = m_recovery.GetIdentity(m_stagingPath);
        SaveCheckpoint(std::move(copy));
    }
    if (std::exchange(m_rewriteInNewSession, false)) CloseHandles();
    if (!m_session) {
        // A flush job of a closed session may still hold its files and their locks: it is collected before the
        // files are opened again. Its failure belongs to the loss that closed the session, not to this attempt:
        // its chunks are back in front of the pending ones and are written again below, before any checkpoint
        // covers them. Passing the failure on would cost a second wait for storage that is already back.
        try {
            co_await FinishInFlightAsync();
        } catch (const IOException& e) {
            spdlog::debug("[Storage] The flush of the closed session failed; its chunks are written again. {}",
                          e.what());
        }
        m_rewriteInNewSession = false;  // the session opened here is new
        m_session = m_sessionFactory();
    }
    while (m_applied < static_cast<int32_t>(m_pending.size())) {
        const auto& chunk = m_pending[static_cast<size_t>(m_applied)];
        m_session->WriteChunk(chunk.Offset, std::span(chunk.Buffer.data(), static_cast<size_t>(chunk.Length)), cancel);
        ++m_applied;
    }
    co_return;
}

boost::asio::awaitable<void> RecoverableChunkWriter::CompleteAsync(std::stop_token cancel) {
    std::vector<std::string> watched(1, m_stagingPath);
    ITransferStorageRecovery::Operation commit = [this](std::stop_token t) { return CommitAsync(t); };
    std::function<void()> onLost = [this] { CloseHandles(); };
    co_await m_recovery.RunAsync(std::move(commit), std::move(watched), cancel, std::move(onLost));
}

boost::asio::awaitable<void> RecoverableChunkWriter::CommitAsync(std::stop_token cancel) {
    co_await FinishInFlightAsync();
    // Nothing to commit for a batch whose files may have moved on into the destination (a receive resumed at the
    // end of a published batch, or of one whose publication was interrupted): opening a session now would create
    // its empty files and folders in the staging folder again, and publication would take them for new items.
    if (m_pending.empty() && m_published(m_checkpoint)) co_return;
    co_await StartDurabilityAsync(true, cancel);
    co_await FinishInFlightAsync();
}

boost::asio::awaitable<void> RecoverableChunkWriter::StartDurabilityAsync(bool checkpoint, std::stop_token cancel) {
    co_await FinishInFlightAsync();  // one job at a time: checkpoints are recorded in order
    co_await ApplyPendingAsync(cancel);
    auto job = std::make_shared<DurabilityJob>();
    try {
        job->Flush = m_session->DetachFlush(cancel);
    } catch (...) {
        // A flush that failed may have let go of files it never brought to the device: every pending chunk is
        // written again, through a new session, before a checkpoint covers it.
        m_applied = 0;
        m_rewriteInNewSession = true;
        throw;
    }
    if (checkpoint) {
        auto copy = m_checkpoint;
        if (!m_pending.empty()) {
            copy.SafeOffset = m_pending.back().Offset + m_pending.back().Length;
            copy.RangeStart = m_pending.front().Offset;
        }
        copy.StorageIdentity = m_recovery.GetIdentity(m_stagingPath);
        job->Checkpoint = std::move(copy);
        job->Chunks = std::move(m_pending);
        job->Bytes = m_pendingBytes;
        m_pending.clear();
        m_pendingBytes = 0;
        m_applied = 0;
        job->BatchId = m_map.BatchId;
        job->StagingPath = m_stagingPath;
        job->Store = &m_checkpoints;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    m_inFlight = job;
    if (job->Flush) {
        job->Done = SpawnTask(executor, RunDetachedAsync(job), "[Storage] staging flush");
    } else {
        // The session flushed already: only the hash and the save remain.
        TaskCompletionSource<void> done("[Storage] staging flush");
        try {
            job->Run();
            done.TrySetResult();
        } catch (...) {
            done.TrySetException(std::current_exception());
        }
        job->Done = done.GetTask();
    }
}

boost::asio::awaitable<void> RecoverableChunkWriter::FinishInFlightAsync() {
    if (!m_inFlight) co_return;
    const std::shared_ptr<DurabilityJob> job = std::move(m_inFlight);
    m_inFlight.reset();
    std::exception_ptr failure;
    try {
        co_await job->Done->WaitAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing of it was recorded: its chunks are pending again, in front, and are all written again through
        // a new session.
        m_pending.insert(m_pending.begin(), std::make_move_iterator(job->Chunks.begin()),
                         std::make_move_iterator(job->Chunks.end()));
        m_pendingBytes += job->Bytes;
        m_applied = 0;
        m_rewriteInNewSession = true;
        std::rethrow_exception(failure);
    }
    if (job->Checkpoint) m_checkpoint = std::move(*job->Checkpoint);
    for (auto& c : job->Chunks)
        if (m_freeBuffers.size() < kMaxFreeBuffers) m_freeBuffers.push_back(std::move(c.Buffer));
}

void RecoverableChunkWriter::AbandonInFlight() noexcept {
    if (!m_inFlight) return;
    {
        std::lock_guard lock(m_inFlight->SaveMutex);
        m_inFlight->Abandoned = true;
    }
    m_inFlight.reset();
}

boost::asio::awaitable<void> RecoverableChunkWriter::CheckpointOnInterruptionAsync() {
    // Without the local storage nothing is committed; a job in flight is abandoned by Dispose.
    if (m_recovery.IsLocalWaiting()) co_return;
    try {
        co_await FinishInFlightAsync();
        if (m_session && !m_pending.empty() && !m_recovery.IsLocalWaiting()) co_await CommitAsync({});
    } catch (const std::exception& e) {
        spdlog::debug("[Storage] Unconfirmed tail will be retransmitted on resume. {}", e.what());
    }
}

void RecoverableChunkWriter::CloseHandles() noexcept {
    auto session = std::move(m_session);
    m_applied = 0;
    if (!session) return;
    try {
        session->Dispose();
    } catch (const std::exception& e) {
        spdlog::debug("[Storage] Ignored secondary cleanup error after storage interruption. {}", e.what());
    }
}

void RecoverableChunkWriter::ReleasePending() noexcept {
    for (auto& c : m_pending)
        if (m_freeBuffers.size() < kMaxFreeBuffers) m_freeBuffers.push_back(std::move(c.Buffer));
    m_pending.clear();
    m_applied = 0;
    m_pendingBytes = 0;
}

void RecoverableChunkWriter::Dispose() noexcept {
    AbandonInFlight();
    CloseHandles();
    ReleasePending();
}

}  // namespace brevantix

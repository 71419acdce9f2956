/*
 * Tests how received chunks reach staged files and how checkpoints record what a resumed transfer
 * may skip. Chunks address one continuous byte range laid over the files of a map; a write session
 * splits them among the files, and the recoverable writer above it keeps pending chunks, commits
 * them with a hash and replays them through a new session when storage is lost. In-memory fakes
 * replace the checkpoint store and the recovery, while wrappers around the real session log, delay
 * or fail its calls. Those wrappers hold references to variables of the test, so a test steers a
 * failure by changing a variable between writes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <map>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/recoverable_chunk_writer.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/batch/virtual_chunk_reader.hpp"
#include "engine/batch/virtual_chunk_writer.hpp"
#include "tests/batch/batch_test_util.hpp"

namespace brevantix::chunk_writer_test {
namespace {

using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;
constexpr size_t kMiB = 1 << 20;

// Runs the coroutine on the calling thread and rethrows its exception through the future. run()
// returns only when the context has no work left, so steps that must overlap with an unfinished
// commit belong inside one call, not in several.
template <class T>
T RunAwait(boost::asio::awaitable<T> aw) {
    boost::asio::io_context ctx;
    auto future = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
    ctx.run();
    return future.get();
}

// Writes two digits per byte, high half first, so 0x3F becomes "3F". Upper case matters, because
// the result is compared as text with RangeHash.
std::string Sha256Upper(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
    return out;
}

// The same size and seed give the same bytes, so expected content can be rebuilt anywhere. With
// seed 3 the first bytes are 21, 152 and 27 (262 + 21 = 283, cut to 8 bits).
std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xFF);
    return s;
}

// The batch id is the same for every map made here, so checkpoints are told apart by the staging
// path and by each test having its own store. Empty files take no room in the byte range: after a
// 10-byte file and an empty one, the next file starts at 10.
VirtualBatchMap MapOf(std::vector<std::pair<std::string, int64_t>> files) {
    std::vector<TransferItem> items;
    for (auto& [rel, len] : files) items.push_back({"", rel, len, 1});
    return VirtualMapper::CreateMap(std::string(64, 'a'), items);
}

// Joins both key parts as plain text and does not normalize the folder, so a test must load with
// exactly the staging string the writer was given.
class MemoryCheckpointStore : public ITransferStorageCheckpointStore {
public:
    std::optional<TransferStorageCheckpoint> Load(const std::string& b, const std::string& s) override {
        auto it = Saved.find(b + "|" + s);
        if (it == Saved.end()) return std::nullopt;
        return it->second;
    }
    // Stores a copy, so later changes to the writer's own checkpoint stay invisible here until it
    // saves again. The tests rely on this to tell recorded progress from progress in memory.
    void Save(const std::string& b, const std::string& s, const TransferStorageCheckpoint& c) override {
        Saved[b + "|" + s] = c;
        ++Saves;
    }
    void Delete(const std::string& b, const std::string& s) override { Saved.erase(b + "|" + s); }
    std::map<std::string, TransferStorageCheckpoint> Saved;
    int Saves = 0;
};

// Retries an operation once after a failure marked as lost storage (ENODEV), as the real recovery does
// after the storage came back.
class FakeRecovery : public ITransferStorageRecovery {
public:
    // Only ENODEV leads to another attempt; other errors leave through the caller at once. The
    // loop sets no limit, so a test gets a single retry by making its failure happen once. The
    // whole operation runs again, which means it must cope with having been partly done.
    boost::asio::awaitable<void> RunAsync(Operation op, std::vector<std::string>, std::stop_token cancel,
                                          std::function<void()> beforeRetry) override {
        for (;;) {
            bool lost = false;
            try {
                co_await op(cancel);
            } catch (const IOException& e) {
                if (e.Errno() != ENODEV) throw;
                lost = true;
            }
            if (!lost) co_return;
            ++Retries;
            // The order matters to tests that act in OnRetry: the writer has had its turn to let
            // go of files before the test changes the state of the storage.
            if (beforeRetry) beforeRetry();
            if (OnRetry) OnRetry();
        }
    }
    // Gives the same identity for any path, which lets a test compare it with the one a commit
    // stored.
    std::optional<TransferStorageIdentity> GetIdentity(const std::string&) override { return Identity; }
    void RememberIdentity(const std::string& p, const TransferStorageIdentity& id) override { Remembered[p] = id; }
    bool IsLocalWaiting() const override { return LocalWaiting; }

    TransferStorageIdentity Identity{"/", "dev-1"};
    std::map<std::string, TransferStorageIdentity> Remembered;
    // While true, the writer is told that local storage is missing, and a commit on interruption
    // must be skipped.
    bool LocalWaiting = false;
    int Retries = 0;
    std::function<void()> OnRetry;  // runs after the handles were released, before the next attempt
};

// Wraps a real session; records what is written and fails once when told to.
class CountingSession : public ITransferChunkWriter {
public:
    CountingSession(std::unique_ptr<ITransferChunkWriter> inner, std::vector<std::pair<int64_t, size_t>>& log,
                    int& failAfterWrites)
        : m_inner(std::move(inner)), m_log(log), m_failAfter(failAfterWrites) {}
    // The counter works as a small state: 0 fails this write and resets to -1, a positive value
    // lets that many writes pass first, and -1 means no failure. A failed write is neither logged
    // nor passed on. Since the counter is shared by reference, it carries over to the session
    // opened after a failure.
    void WriteChunk(int64_t offset, std::span<const uint8_t> bytes, std::stop_token cancel) override {
        if (m_failAfter == 0) {
            m_failAfter = -1;
            throw IOException("storage gone", ENODEV);
        }
        if (m_failAfter > 0) --m_failAfter;
        m_log.emplace_back(offset, bytes.size());
        m_inner->WriteChunk(offset, bytes, cancel);
    }
    void Flush(std::stop_token cancel) override {
        // The value -2 leaves writes alone and is not reset, so each flush fails until the test
        // changes it. EIO is not retried by FakeRecovery, so the error goes straight to the
        // writer.
        if (m_failAfter == -2) throw IOException("flush failed", EIO);
        m_inner->Flush(cancel);
    }
    void Dispose() override { m_inner->Dispose(); }

private:
    std::unique_ptr<ITransferChunkWriter> m_inner;
    std::vector<std::pair<int64_t, size_t>>& m_log;
    int& m_failAfter;
};

// Only a view: the string must outlive its use. A temporary from substr lasts until the end of the
// full expression, which is enough for the synchronous WriteChunk calls; the coroutine tests pass
// strings that live longer.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The byte range is a at 0-9, b/small at 10-12 and c at 13-22; the two empty files add nothing to
// it.
TEST(ChunkWriteSession, WritesAChunkSpanningThreeFiles) {
    TempDir dir;
    auto map = MapOf({{"a", 10}, {"b/empty/m.brevantix-temp", 0}, {"b/small", 3}, {"c", 10}, {"e", 0}});
    const std::string staging = (dir / "stage").string();
    VirtualChunkWriteSession session(map, staging);
    // Empty files get no chunk, so the constructor has to deal with them. The one named
    // m.brevantix-temp leaves only its folder behind, which is how an empty folder travels; e
    // becomes a real empty file.
    EXPECT_TRUE(fs::is_directory(dir / "stage/b/empty"));
    EXPECT_FALSE(fs::exists(dir / "stage/b/empty/m.brevantix-temp"));
    EXPECT_TRUE(fs::is_regular_file(dir / "stage/e"));
    EXPECT_FALSE(fs::exists(dir / "stage/a"));  // created when first written

    const std::string all = "0123456789XYZabcdefghij";
    session.WriteChunk(0, Bytes(all.substr(0, 8)), {});
    // Offset 8 with 7 bytes splits into 2 for a, 3 for b/small and 2 for c.
    session.WriteChunk(8, Bytes(all.substr(8, 7)), {});  // end of a, all of b/small, start of c
    session.WriteChunk(15, Bytes(all.substr(15)), {});
    session.Flush({});
    session.Dispose();
    EXPECT_EQ(testkit::ReadFile(dir / "stage/a"), "0123456789");
    EXPECT_EQ(testkit::ReadFile(dir / "stage/b/small"), "XYZ");
    EXPECT_EQ(testkit::ReadFile(dir / "stage/c"), "abcdefghij");
}

// A chunk that starts before the last file written (here in a file still open) lands in its own files, not from
// the last one on.
TEST(ChunkWriteSession, AChunkBeforeTheLastFileWrittenLandsInItsOwnFiles) {
    // Here a covers 0-9 and b covers 10-29. The second chunk fills b from its third byte, the
    // third goes back to finish a and fills the two bytes skipped in b, and the last writes b from
    // its eighth byte to the end.
    TempDir dir;
    auto map = MapOf({{"a", 10}, {"b", 20}});
    const std::string all = "0123456789abcdefghijABCDEFGHIJ";
    VirtualChunkWriteSession session(map, (dir / "stage").string());
    session.WriteChunk(0, Bytes(all.substr(0, 5)), {});
    session.WriteChunk(12, Bytes(all.substr(12, 5)), {});
    session.WriteChunk(5, Bytes(all.substr(5, 7)), {});  // the rest of a, then the start of b
    session.WriteChunk(17, Bytes(all.substr(17)), {});
    session.Flush({});
    session.Dispose();
    EXPECT_EQ(testkit::ReadFile(dir / "stage/a"), all.substr(0, 10));
    EXPECT_EQ(testkit::ReadFile(dir / "stage/b"), all.substr(10));
}

TEST(ChunkWriteSession, EscapingPathsAreRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    const std::string staging = (dir / "stage").string();
    for (std::string bad : {"../outside", "ok/../../outside", "/etc/x", "a/../..", "..\\outside", "."}) {
        // The harmless empty file comes along because the constructor creates empty files itself.
        // If paths were checked one at a time while creating, it would leave the staging folder
        // behind before the bad path was reached.
        auto map = MapOf({{"fine", 0}, {bad, 1}});
        try {
            VirtualChunkWriteSession session(map, staging);
            FAIL() << bad;
        } catch (const SecurityException& e) {
            // rfind with position 0 matches only at the start, so this checks the beginning of the
            // message and leaves the rest open.
            EXPECT_EQ(std::string(e.what()).rfind("Access denied to path '", 0), 0u) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "stage")) << bad;
        EXPECT_FALSE(fs::exists(dir / "outside")) << bad;
    }
}

TEST(ChunkWriteSession, LinksPlantedInsideStagingAreNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "stage");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "stage/sub");
    auto map = MapOf({{"sub/x", 1}});
    // A link in place of a folder is refused while the session is constructed, before any chunk
    // arrives.
    EXPECT_THROW(VirtualChunkWriteSession(map, (dir / "stage").string()), SecurityException);

    // Removes the link itself; the folder it points to stays for the second half.
    fs::remove(dir / "stage/sub");
    // The target does not exist, so an open that followed the link while creating would make it,
    // and the last check would see it. The file has a byte of content, so it is opened at the
    // first write and the refusal comes there, not from the constructor.
    fs::create_symlink(dir / "elsewhere/target", dir / "stage/file");
    auto fileMap = MapOf({{"file", 1}});
    VirtualChunkWriteSession session(fileMap, (dir / "stage").string());
    EXPECT_THROW(session.WriteChunk(0, Bytes("x"), {}), IOException);
    EXPECT_FALSE(fs::exists(dir / "elsewhere/target"));
}

class RecoverableWriterTest : public ::testing::Test {
protected:
    // The files cover 0-5, 5-18 and 18-20 MiB, so the first commit at 16 MiB ends in the middle of
    // b and the next one continues in a file that is already partly recorded.
    RecoverableWriterTest()
        : m_map(MapOf({{"a", 5 * kMiB}, {"b", 13 * kMiB}, {"c", 2 * kMiB}})), m_staging((m_dir / "stage").string()) {
        m_data = Pattern(20 * kMiB, 3);
    }
    // The writer calls this for each session it opens, so m_sessions at 2 means the files were
    // opened again once. The lambda holds the fixture's address and the wrappers refer to its
    // fields; the writer must not outlive the fixture.
    RecoverableChunkWriter::SessionFactory Factory() {
        return [this] {
            ++m_sessions;
            return std::make_unique<CountingSession>(std::make_unique<VirtualChunkWriteSession>(m_map, m_staging),
                                                     m_log, m_failAfter);
        };
    }
    // Both bounds must be whole MiB within the data, because each step takes a full MiB and
    // subspan does not shorten it at the end. Each chunk is awaited before the next, so offsets
    // arrive in rising order.
    boost::asio::awaitable<void> WriteRange(RecoverableChunkWriter& w, size_t from, size_t to) {
        for (size_t off = from; off < to; off += kMiB)
            co_await w.WriteChunkAsync(static_cast<int64_t>(off), Bytes(m_data).subspan(off, kMiB), {});
    }
    // The staged files' bytes, in batch order.
    std::string StagedBytes() const {
        return testkit::ReadFile(m_dir / "stage/a") + testkit::ReadFile(m_dir / "stage/b") +
               testkit::ReadFile(m_dir / "stage/c");
    }
    // Declared before m_staging, whose initial value is built from it.
    TempDir m_dir;
    VirtualBatchMap m_map;
    std::string m_staging;
    std::string m_data;
    MemoryCheckpointStore m_store;
    FakeRecovery m_recovery;
    std::vector<std::pair<int64_t, size_t>> m_log;
    int m_failAfter = -1;
    int m_sessions = 0;
};

TEST_F(RecoverableWriterTest, CommitsEvery16MiBWithTheRangeHash) {
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Factory());
    EXPECT_EQ(writer.Checkpoint().SafeOffset, 0);
    // One MiB short of the commit size, so the next chunk alone decides whether the limit is
    // exactly 16 MiB.
    RunAwait(WriteRange(writer, 0, 15 * kMiB));
    EXPECT_EQ(writer.Checkpoint().SafeOffset, 0);  // nothing committed yet
    EXPECT_FALSE(writer.Checkpoint().RangeHash);
    RunAwait(WriteRange(writer, 15 * kMiB, 16 * kMiB));
    auto cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 16 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeStart, 0);
    // The hash covers the bytes from RangeStart up to SafeOffset, not everything received so far.
    EXPECT_EQ(cp.RangeHash, Sha256Upper(std::string_view(m_data).substr(0, 16 * kMiB)));
    EXPECT_EQ(cp.StorageIdentity, m_recovery.Identity);
    EXPECT_EQ(writer.PendingBytes(), 0);

    RunAwait(WriteRange(writer, 16 * kMiB, 20 * kMiB));
    // The last 4 MiB are below the commit size, so only completing records them. Their range
    // starts at 16 MiB and the hash begins anew there.
    RunAwait(writer.CompleteAsync({}));
    cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 20 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeStart, 16 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeHash, Sha256Upper(std::string_view(m_data).substr(16 * kMiB)));
    writer.Dispose();
    EXPECT_EQ(StagedBytes(), m_data);
}

TEST_F(RecoverableWriterTest, LostStorageRewritesEveryPendingChunk) {
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Factory());
    RunAwait(WriteRange(writer, 0, 10 * kMiB));
    EXPECT_EQ(m_log.size(), 10u);
    // The first 10 chunks are written but not committed. The writer cannot count on them after a
    // loss and has to keep them in memory until a commit covers them.
    m_failAfter = 0;  // the next write finds the storage gone
    RunAwait(WriteRange(writer, 10 * kMiB, 11 * kMiB));
    EXPECT_EQ(m_recovery.Retries, 1);
    EXPECT_EQ(m_sessions, 2);
    // After the storage came back: all 10 MiB again, then the new chunk; nothing committed in between.
    ASSERT_EQ(m_log.size(), 21u);
    // The failed attempt left no log entry, so 10 first writes, 10 repeats and the new chunk make
    // 21. Entries 10 to 20 hold the offsets 0 to 10 MiB in order.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(m_log[10 + i].first, static_cast<int64_t>(i * kMiB));
    EXPECT_EQ(m_store.Load(m_map.BatchId, m_staging)->SafeOffset, 0);
    RunAwait(WriteRange(writer, 11 * kMiB, 20 * kMiB));
    RunAwait(writer.CompleteAsync({}));
    writer.Dispose();
    // The first 6 MiB of b are 5-11 MiB of the batch, the part written around the loss.
    EXPECT_EQ(testkit::ReadFile(m_dir / "stage/b").substr(0, 6 * kMiB), m_data.substr(5 * kMiB, 6 * kMiB));
}

TEST_F(RecoverableWriterTest, ResumeKeepsOnlyAMatchingCheckpoint) {
    TransferStorageCheckpoint saved;
    saved.SafeOffset = 4 * kMiB;
    saved.RangeStart = 0;
    // Not a real hash, and no staged file exists either: the constructor is expected to go by the
    // offset and take the other members over unread.
    saved.RangeHash = "AB";
    // Differs from the identity the fake reports, so the later checks show that the saved one is
    // kept and handed to the recovery.
    saved.StorageIdentity = TransferStorageIdentity{"/mnt", "dev-9"};
    saved.FinalPath = "kept";
    m_store.Save(m_map.BatchId, m_staging, saved);
    {
        RecoverableChunkWriter writer(m_map, m_staging, 4 * kMiB, m_recovery, m_store, Factory());
        EXPECT_EQ(writer.Checkpoint(), saved);
        EXPECT_EQ(m_recovery.Remembered.at(m_staging), *saved.StorageIdentity);
    }
    // Asks for 3 MiB while 4 MiB are stored. The constructor must replace the whole entry, so the
    // old hash, identity and FinalPath do not survive beside an offset they do not belong to.
    RecoverableChunkWriter other(m_map, m_staging, 3 * kMiB, m_recovery, m_store, Factory());
    TransferStorageCheckpoint fresh;
    fresh.SafeOffset = fresh.RangeStart = 3 * kMiB;
    EXPECT_EQ(*m_store.Load(m_map.BatchId, m_staging), fresh);
}

TEST_F(RecoverableWriterTest, InterruptionCommitsUnlessLocalStorageIsMissing) {
    {
        RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Factory());
        RunAwait(WriteRange(writer, 0, 3 * kMiB));
        m_recovery.LocalWaiting = true;
        RunAwait(writer.CheckpointOnInterruptionAsync());
        EXPECT_EQ(m_store.Load(m_map.BatchId, m_staging)->SafeOffset, 0);
        // The same 3 MiB can still be committed now, which shows that the skipped call dropped no
        // pending chunk.
        m_recovery.LocalWaiting = false;
        RunAwait(writer.CheckpointOnInterruptionAsync());
        EXPECT_EQ(m_store.Load(m_map.BatchId, m_staging)->SafeOffset, 3 * static_cast<int64_t>(kMiB));
    }
    // A failing interruption commit is dropped; the checkpoint keeps the previous safe offset.
    RecoverableChunkWriter writer(m_map, m_staging, 3 * kMiB, m_recovery, m_store, Factory());
    // This writer starts at the offset the first one recorded, so it takes over that checkpoint
    // and has 2 MiB pending when the flush fails.
    RunAwait(WriteRange(writer, 3 * kMiB, 5 * kMiB));
    m_failAfter = -2;  // the flush fails
    EXPECT_NO_THROW(RunAwait(writer.CheckpointOnInterruptionAsync()));
    EXPECT_EQ(m_store.Load(m_map.BatchId, m_staging)->SafeOffset, 3 * static_cast<int64_t>(kMiB));
}

// Wraps a real session; every detached flush waits for the gate, the first one can be made to fail as lost
// storage, and a write can be made to find the storage gone.
class GatedSession : public ITransferChunkWriter {
public:
    GatedSession(std::unique_ptr<ITransferChunkWriter> inner, std::shared_future<void> gate, std::atomic<int>& flushes,
                 std::atomic<bool>& failNext, int& failAfterWrites)
        : m_inner(std::move(inner)),
          m_gate(std::move(gate)),
          m_flushes(flushes),
          m_failNext(failNext),
          m_failAfterWrites(failAfterWrites) {}
    // Counts down like the wrapper above, but without the value for a failing flush; flush
    // failures go through m_failNext.
    void WriteChunk(int64_t offset, std::span<const uint8_t> bytes, std::stop_token cancel) override {
        if (m_failAfterWrites == 0) {
            m_failAfterWrites = -1;
            throw IOException("storage gone", ENODEV);
        }
        if (m_failAfterWrites > 0) --m_failAfterWrites;
        m_inner->WriteChunk(offset, bytes, cancel);
    }
    void Flush(std::stop_token cancel) override { m_inner->Flush(cancel); }
    std::function<void(std::stop_token)> DetachFlush(std::stop_token cancel) override {
        auto job = m_inner->DetachFlush(cancel);
        // Captures the gate by value and the counters by reference to the fixture, not the session
        // itself, so the job may still run after the session is gone. The fixture has to outlive
        // it.
        return [job, gate = m_gate, &flushes = m_flushes, &failNext = m_failNext](std::stop_token stop) {
            // The time limit turns a gate that is not opened into a test failure instead of an
            // endless wait.
            if (gate.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                throw std::runtime_error("the gate stayed shut");
            // Looked at only after the gate opened, so a test can still decide the fate of a flush
            // that is already waiting. exchange makes the failure happen once, even if jobs run on
            // other threads.
            if (failNext.exchange(false)) throw IOException("storage gone", ENODEV);
            if (job) job(stop);
            // Counted last, so a failed flush does not add to the number.
            ++flushes;
        };
    }
    void Dispose() override { m_inner->Dispose(); }

private:
    std::unique_ptr<ITransferChunkWriter> m_inner;
    std::shared_future<void> m_gate;
    std::atomic<int>& m_flushes;
    std::atomic<bool>& m_failNext;
    int& m_failAfterWrites;
};

class BackgroundCommitTest : public RecoverableWriterTest {
protected:
    RecoverableChunkWriter::SessionFactory Gated() {
        return [this] {
            ++m_sessions;
            // Notes how many flushes had ended when the files were opened again. It stays -1 as
            // long as there is only one session, which no real count can equal.
            if (m_sessions > 1) m_flushesAtReopen = m_flushes.load();
            return std::make_unique<GatedSession>(std::make_unique<VirtualChunkWriteSession>(m_map, m_staging), m_gate,
                                                  m_flushes, m_failNext, m_failAfter);
        };
    }
    std::promise<void> m_open;
    // Must follow m_open, from which it is made. Each session copies it, so one set_value releases
    // all waiting flushes.
    std::shared_future<void> m_gate = m_open.get_future().share();
    std::atomic<int> m_flushes{0};
    std::atomic<bool> m_failNext{false};
    int m_flushesAtReopen = -1;
};

TEST_F(BackgroundCommitTest, ACheckpointIsRecordedOnlyAfterItsFlushRan) {
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Gated());
    // The lambda is a temporary, and its captures stay valid because RunAwait finishes the
    // coroutine before the full expression ends. All steps share this call, as the commit has to
    // stay unfinished between them.
    RunAwait([&]() -> boost::asio::awaitable<void> {
        co_await WriteRange(writer, 0, 16 * kMiB);  // the commit starts; its flush waits at the gate
        co_await WriteRange(writer, 16 * kMiB, 19 * kMiB);  // receiving goes on meanwhile
        EXPECT_EQ(m_store.Load(m_map.BatchId, m_staging)->SafeOffset, 0);
        EXPECT_FALSE(m_store.Load(m_map.BatchId, m_staging)->RangeHash);
        // Bytes handed to the running commit no longer count: 19 MiB received less 16 MiB leaves
        // 3.
        EXPECT_EQ(writer.PendingBytes(), static_cast<int32_t>(3 * kMiB));
        m_open.set_value();
        co_await WriteRange(writer, 19 * kMiB, 20 * kMiB);
        co_await writer.CompleteAsync({});
    }());
    // One flush for 0-16 MiB and one from CompleteAsync for the remaining 4 MiB.
    EXPECT_EQ(m_flushes.load(), 2);
    const auto cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 20 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeStart, 16 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeHash, Sha256Upper(std::string_view(m_data).substr(16 * kMiB)));
    EXPECT_EQ(writer.Checkpoint(), cp);
    writer.Dispose();
    EXPECT_EQ(StagedBytes(), m_data);
}

TEST_F(BackgroundCommitTest, AFailedFlushRecordsNothingAndItsChunksAreWrittenAgain) {
    // With the gate open from the start, the flush fails as soon as it runs. The error comes from
    // the job and not from a write, so the writer has to carry it back into the recovery itself.
    m_open.set_value();
    m_failNext = true;  // the storage is gone when the first commit flushes
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Gated());
    RunAwait([&]() -> boost::asio::awaitable<void> {
        co_await WriteRange(writer, 0, 16 * kMiB);
        co_await WriteRange(writer, 16 * kMiB, 20 * kMiB);
        co_await writer.CompleteAsync({});
    }());
    EXPECT_EQ(m_recovery.Retries, 1);
    EXPECT_EQ(m_sessions, 2);
    // One commit over everything: the failed range was never recorded and went out again with the rest.
    const auto cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 20 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeStart, 0);
    EXPECT_EQ(cp.RangeHash, Sha256Upper(m_data));
    writer.Dispose();
    EXPECT_EQ(StagedBytes(), m_data);
}

// A write finds the storage gone while a commit's flush still holds the staged files (and their locks): the files
// are opened again only after that flush ended, so the new session is never refused its own files.
TEST_F(BackgroundCommitTest, FilesAreOpenedAgainOnlyAfterTheFlushHoldingThemEnded) {
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Gated());
    // The gate opens only once the recovery is retrying, so the flush is certain to be unfinished
    // when the write fails.
    m_recovery.OnRetry = [this] { m_open.set_value(); };
    // Sixteen writes bring the counter to 0, and the seventeenth, at offset 16 MiB, throws.
    m_failAfter = 16;  // the first write after the commit started
    RunAwait([&]() -> boost::asio::awaitable<void> {
        co_await WriteRange(writer, 0, 16 * kMiB);  // the commit starts; its flush waits at the gate
        co_await WriteRange(writer, 16 * kMiB, 20 * kMiB);
        co_await writer.CompleteAsync({});
    }());
    EXPECT_EQ(m_recovery.Retries, 1);
    ASSERT_EQ(m_sessions, 2);
    // The second session was requested after one flush had ended. A 0 here would mean that the
    // files were opened while the flush still held them.
    EXPECT_EQ(m_flushesAtReopen, 1);
    const auto cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 20 * static_cast<int64_t>(kMiB));
    // The first range kept its own checkpoint, because its flush succeeded in spite of the failed
    // write.
    EXPECT_EQ(cp.RangeStart, 16 * static_cast<int64_t>(kMiB));
    writer.Dispose();
    EXPECT_EQ(StagedBytes(), m_data);
}

// The storage goes away while a commit's flush still holds the staged files, and that flush fails for it. Once the
// storage is back, its failure is not a new loss: the receive carries on in the same attempt (a second wait would
// last until the next retry of the schedule), and the failed range is written again before a checkpoint covers it.
TEST_F(BackgroundCommitTest, AFlushThatFailedWhileTheStorageWasGoneCostsNoSecondWait) {
    RecoverableChunkWriter writer(m_map, m_staging, 0, m_recovery, m_store, Gated());
    m_recovery.OnRetry = [this] {
        // FakeRecovery raises Retries before this call, so the first one sees 1 and goes on. A
        // second would return here, since setting the promise twice throws and would hide the real
        // result, a wrong retry count.
        if (m_recovery.Retries > 1) return;
        // Has to be set before the gate opens, or the waiting flush could pass the check and
        // succeed.
        m_failNext = true;
        m_open.set_value();
    };
    m_failAfter = 16;  // the first write after the commit started
    RunAwait([&]() -> boost::asio::awaitable<void> {
        co_await WriteRange(writer, 0, 16 * kMiB);  // the commit starts; its flush waits at the gate
        co_await WriteRange(writer, 16 * kMiB, 20 * kMiB);
        co_await writer.CompleteAsync({});
    }());
    EXPECT_EQ(m_recovery.Retries, 1);
    EXPECT_EQ(m_sessions, 2);
    // The failed range went out again with the chunk that found the storage gone (one commit over 0-17 MiB),
    // then the rest.
    EXPECT_EQ(m_flushes.load(), 2);
    const auto cp = *m_store.Load(m_map.BatchId, m_staging);
    EXPECT_EQ(cp.SafeOffset, 20 * static_cast<int64_t>(kMiB));
    // The 16 MiB of the failed commit and the chunk that found the storage gone make 17 MiB,
    // enough for a commit of their own; the last 3 MiB follow on completion.
    EXPECT_EQ(cp.RangeStart, 17 * static_cast<int64_t>(kMiB));
    EXPECT_EQ(cp.RangeHash, Sha256Upper(std::string_view(m_data).substr(17 * kMiB)));
    writer.Dispose();
    EXPECT_EQ(StagedBytes(), m_data);
}

TEST(ChunkWriteSession, ManySmallFilesAreFlushedWithoutHoldingAHandleEach) {
    TempDir dir;
    std::vector<std::pair<std::string, int64_t>> files;
    for (int i = 0; i < 600; ++i) files.emplace_back("d/f" + std::to_string(i), 3);
    const VirtualBatchMap map = MapOf(files);
    const std::string data = Pattern(600 * 3, 5);
    VirtualChunkWriteSession session(map, (dir.Path() / "stage").string());
    // Counts this process's open handles through Linux's /proc. The iterator's own handle is
    // included each time and cancels out in the differences.
    const auto openHandles = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openHandles();
    // A single chunk of 1800 bytes touches all 600 files, so holding one handle per file would
    // show at once in the next check.
    session.WriteChunk(0, Bytes(data), {});
    EXPECT_LT(openHandles() - before, 300);
    auto job = session.DetachFlush({});
    ASSERT_TRUE(job);
    job({});
    // Destroys what the job captured, so handles it may own are closed before the final count.
    job = nullptr;
    session.Dispose();
    EXPECT_EQ(openHandles(), before);
    // The start of each file is taken from the map and not worked out from the loop number, so the
    // check does not depend on the order of the files.
    for (const auto& file : map.Files)
        EXPECT_EQ(testkit::ReadFile(dir.Path() / "stage" / file.RelativePath),
                  data.substr(static_cast<size_t>(file.VirtualStartByte), 3));
}

// One commit over small files whose flush fails: nothing is recorded, and every file of the commit is written
// again before a checkpoint covers it. Past the held-handle limit the files are flushed as one group.
struct GroupFlushCase {
    const char* Name;
    // 40 files stay within the number the session holds open; 1500 go past it and take the group
    // path.
    int Files;
    int Errno;      // ENODEV: the storage went away and came back; otherwise a plain failure of the flush
    bool Detached;  // the flush runs as a job beside the receive, or at once in the commit
};

// Records every write with the number of its session; flushes at once, or hands the flush to a job as the real
// session does.
class LoggedSession : public ITransferChunkWriter {
public:
    LoggedSession(std::unique_ptr<ITransferChunkWriter> inner, std::vector<std::pair<int64_t, size_t>>& log,
                  std::vector<int>& sessionOfWrite, int session, bool detached)
        : m_inner(std::move(inner)), m_log(log), m_sessionOfWrite(sessionOfWrite), m_session(session),
          m_detached(detached) {}
    // Logs before writing, so an attempt that throws is counted too. Both lists grow together, and
    // the same index describes the same write.
    void WriteChunk(int64_t offset, std::span<const uint8_t> bytes, std::stop_token cancel) override {
        m_log.emplace_back(offset, bytes.size());
        m_sessionOfWrite.push_back(m_session);
        m_inner->WriteChunk(offset, bytes, cancel);
    }
    void Flush(std::stop_token cancel) override { m_inner->Flush(cancel); }
    std::function<void(std::stop_token)> DetachFlush(std::stop_token cancel) override {
        if (m_detached) return m_inner->DetachFlush(cancel);
        m_inner->Flush(cancel);
        // An empty function means no work is left: the flush has already run, and its error was
        // thrown straight into the commit.
        return {};
    }
    void Dispose() override { m_inner->Dispose(); }

private:
    std::unique_ptr<ITransferChunkWriter> m_inner;
    std::vector<std::pair<int64_t, size_t>>& m_log;
    std::vector<int>& m_sessionOfWrite;
    int m_session;
    bool m_detached;
};

class GroupFlushFailureTest : public ::testing::TestWithParam<GroupFlushCase> {
protected:
    // The injector is global and its lambda refers to locals of the test body. Removing it here
    // also covers a test that an ASSERT ended early; otherwise later file calls would reach
    // destroyed variables.
    void TearDown() override { batchfs::SetFaultInjector({}); }
};

TEST_P(GroupFlushFailureTest, RecordsNothingAndWritesEveryFileAgain) {
    const GroupFlushCase& c = GetParam();
    constexpr size_t kFileBytes = 1024;
    // A chunk covers 64 files. 1500 files make 23 full chunks and one of 28,672 bytes, and 40
    // files make a single short one. Both totals are far below 16 MiB, so no commit starts before
    // the test asks for it.
    constexpr size_t kChunk = 64 * 1024;
    TempDir dir;
    std::vector<std::pair<std::string, int64_t>> files;
    for (int i = 0; i < c.Files; ++i)
        files.emplace_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i), static_cast<int64_t>(kFileBytes));
    const VirtualBatchMap map = MapOf(files);
    const std::string data = Pattern(static_cast<size_t>(c.Files) * kFileBytes, 9);
    const std::string staging = (dir.Path() / "stage").string();
    MemoryCheckpointStore store;
    FakeRecovery recovery;
    std::vector<std::pair<int64_t, size_t>> log;
    std::vector<int> sessionOfWrite;
    int sessions = 0;
    RecoverableChunkWriter writer(map, staging, 0, recovery, store, [&] {
        return std::make_unique<LoggedSession>(std::make_unique<VirtualChunkWriteSession>(map, staging), log,
                                               sessionOfWrite, ++sessions, c.Detached);
    });
    RunAwait([&]() -> boost::asio::awaitable<void> {
        for (size_t off = 0; off < data.size(); off += kChunk)
            co_await writer.WriteChunkAsync(static_cast<int64_t>(off),
                                            Bytes(data).subspan(off, std::min(kChunk, data.size() - off)), {});
    }());
    const size_t chunks = log.size();
    // Every file is written; the next call on the data path is the commit's flush, and it fails once.
    std::atomic<int> faults{0};
    // Installed only after the writes, so the first call it sees belongs to the flush. That call
    // gets the error, and later ones get 0, which means no fault.
    batchfs::SetFaultInjector([&](std::string_view) { return faults++ == 0 ? c.Errno : 0; });
    if (c.Errno == ENODEV) {
        RunAwait(writer.CompleteAsync({}));
        EXPECT_EQ(recovery.Retries, 1);
    } else {
        EXPECT_THROW(RunAwait(writer.CompleteAsync({})), IOException);
        EXPECT_EQ(store.Load(map.BatchId, staging)->SafeOffset, 0);
        EXPECT_FALSE(store.Load(map.BatchId, staging)->RangeHash);
        // The fault is used up, so this commit can succeed. It shows that the failed completion
        // left its chunks pending and that they go out again through a new session.
        RunAwait(writer.CheckpointOnInterruptionAsync());
    }
    // Makes sure the injector was reached at all; without a fault the checks below would say
    // nothing about a failed flush.
    ASSERT_GE(faults.load(), 1);
    // Every chunk went to the files a second time, through a new session (within one, offsets only grow), before
    // the checkpoint was saved.
    ASSERT_EQ(log.size(), 2 * chunks);
    for (size_t i = 0; i < chunks; ++i) {
        // The same offset and length in the same order: the replay neither merges, splits nor
        // skips chunks.
        EXPECT_EQ(log[chunks + i], log[i]);
        EXPECT_EQ(sessionOfWrite[i], 1);
        EXPECT_EQ(sessionOfWrite[chunks + i], 2);
    }
    const auto cp = *store.Load(map.BatchId, staging);
    EXPECT_EQ(cp.SafeOffset, map.TotalVirtualBytes);
    // One range from 0, so nothing of the failed flush was recorded as a range of its own.
    EXPECT_EQ(cp.RangeStart, 0);
    EXPECT_EQ(cp.RangeHash, Sha256Upper(data));
    writer.Dispose();
    for (const auto& file : map.Files)
        ASSERT_EQ(testkit::ReadFile(dir.Path() / "stage" / file.RelativePath),
                  data.substr(static_cast<size_t>(file.VirtualStartByte), kFileBytes))
            << file.RelativePath;
}

// GoogleTest needs each name to be unique and made of letters, digits or underscores, as it
// becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(SmallFiles, GroupFlushFailureTest,
                         ::testing::Values(GroupFlushCase{"HeldFilesStorageLost", 40, ENODEV, true},
                                           GroupFlushCase{"HeldFilesFlushFails", 40, EIO, true},
                                           GroupFlushCase{"GroupStorageLost", 1500, ENODEV, true},
                                           GroupFlushCase{"GroupFlushFails", 1500, EIO, true},
                                           GroupFlushCase{"ImmediateGroupStorageLost", 1500, ENODEV, false},
                                           GroupFlushCase{"ImmediateGroupFlushFails", 1500, EIO, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ChunkRoundTrip, BatchReadAndWrittenIntoStagingIsIdentical) {
    TempDir dir;
    // Odd sizes make the 1 MiB chunks cross file borders. Together the files hold 4 MiB and 21
    // bytes, so the last chunk is a small one.
    WriteFile(dir / "src/Top/a.bin", Pattern(3 * kMiB + 17, 1));
    WriteFile(dir / "src/Top/.hidden", "h");
    WriteFile(dir / "src/Top/sub/b.bin", Pattern(kMiB - 3, 2));
    WriteFile(dir / "src/Top/sub/zero", "");
    fs::create_directories(dir / "src/Top/empty/deeper");
    WriteFile(dir / "src/single.txt", "single");
    auto items = VirtualBatchScanner::ScanSelection({(dir / "src/Top").string(), (dir / "src/single.txt").string()});
    auto map = VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items);
    const std::string staging = (dir / "stage").string();
    MemoryCheckpointStore store;
    FakeRecovery recovery;
    // No factory is passed, so the writer opens its own default sessions, as opposed to the
    // wrapped ones above.
    RecoverableChunkWriter writer(map, staging, 0, recovery, store);
    VirtualChunkReadSession reader(map);
    RunAwait([&]() -> boost::asio::awaitable<void> {
        std::vector<uint8_t> buffer(kMiB);
        for (int64_t off = 0; off < map.TotalVirtualBytes;) {
            int32_t n = reader.ReadChunk(off, buffer);
            // The next read overwrites the buffer, so the writer must copy whatever it keeps for a
            // later replay. Moving on by n lets a short read simply become a smaller chunk.
            co_await writer.WriteChunkAsync(off, std::span(buffer.data(), static_cast<size_t>(n)), {});
            off += n;
        }
        co_await writer.CompleteAsync({});
    }());
    writer.Dispose();
    EXPECT_EQ(store.Load(map.BatchId, staging)->SafeOffset, map.TotalVirtualBytes);
    // diff returns 0 only if both trees match, including hidden files and folders present on one
    // side only, so the empty folders are covered as well.
    ASSERT_EQ(std::system(("diff -r '" + (dir / "src/Top").string() + "' '" + (dir / "stage/Top").string() + "'").c_str()), 0);
    EXPECT_EQ(testkit::ReadFile(dir / "stage/single.txt"), "single");
    EXPECT_TRUE(fs::is_directory(dir / "stage/Top/empty/deeper"));
}

}  // namespace
}  // namespace brevantix::chunk_writer_test

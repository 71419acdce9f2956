#pragma once
// ByteQueue: FIFO of bytes in segments: 64 KiB blocks the queue copies into, and borrowed runs of the caller's
// storage kept alive by an owner until popped. Bytes never move once appended, so pointers into the queue stay
// valid until those bytes are popped (ngtcp2 keeps pointers to unacknowledged stream data). Blocks come from and go
// back to the connection's BlockPool, and are never zero-filled. Not thread-safe: owned by one connection strand.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/uio.h>
#include <vector>

namespace brevantix::quic::detail {

inline constexpr size_t kQueueBlockSize = 64 * 1024;

// Free blocks shared by the byte queues of one connection: a burst over many streams reuses the blocks of the
// last one instead of faulting in fresh pages. Keeps at most `maxFree` blocks.
class BlockPool {
public:
    using Block = std::unique_ptr<uint8_t[]>;

    explicit BlockPool(size_t maxFree) : m_maxFree(maxFree) {}
    Block Take();
    void Give(Block block);
    size_t FreeBlocks() const noexcept { return m_free.size(); }

private:
    size_t m_maxFree;
    std::vector<Block> m_free;
};

class ByteQueue {
public:
    static constexpr size_t kBlockSize = kQueueBlockSize;

    // Without a pool the queue keeps a few spare blocks of its own.
    explicit ByteQueue(std::shared_ptr<BlockPool> pool = nullptr);
    ~ByteQueue();
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;

    size_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }

    void Append(const uint8_t* data, size_t len);
    // Appends len bytes at data without copying them: they are read in place, and `owner` is held until the last
    // of them is popped. The bytes must not change meanwhile.
    void AppendBorrowed(const uint8_t* data, size_t len, std::shared_ptr<const void> owner);
    // Copies up to len bytes from the front into out and pops them; returns the count.
    size_t Read(uint8_t* out, size_t len);
    void Pop(size_t len);
    // Fills up to maxVecs iovecs with at most maxBytes bytes starting `from` bytes after the front; returns the
    // number of iovecs used. Cheapest when `from` only grows between pops (a send position).
    size_t Gather(size_t from, iovec* out, size_t maxVecs, size_t maxBytes) const;
    void Clear();

private:
    struct Segment {
        BlockPool::Block block;             // a pooled block the queue copied into; empty for borrowed bytes
        const uint8_t* data = nullptr;      // first byte of the segment
        size_t size = 0;                    // bytes in the segment (a copied tail block grows)
        std::shared_ptr<const void> owner;  // keeps borrowed bytes alive
    };

    std::shared_ptr<BlockPool> m_pool;
    std::deque<Segment> m_segments;
    size_t m_head = 0;  // bytes already popped from the front segment
    size_t m_size = 0;
    // Gather's last position: segment index and the offset of that segment's first byte from the front
    // segment's first byte (popped bytes included).
    mutable size_t m_cursorIndex = 0;
    mutable size_t m_cursorStart = 0;
};

}  // namespace brevantix::quic::detail

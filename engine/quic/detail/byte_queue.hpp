#pragma once
// ByteQueue: FIFO of bytes in fixed 64 KiB blocks. Bytes never move once appended, so pointers into the queue
// stay valid until those bytes are popped (ngtcp2 keeps pointers to unacknowledged stream data). Blocks are
// recycled and never zero-filled. Not thread-safe: owned by one connection strand.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/uio.h>
#include <vector>

namespace brevantix::quic::detail {

class ByteQueue {
public:
    static constexpr size_t kBlockSize = 64 * 1024;

    size_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }

    void Append(const uint8_t* data, size_t len);
    // Copies up to len bytes from the front into out and pops them; returns the count.
    size_t Read(uint8_t* out, size_t len);
    void Pop(size_t len);
    // Fills up to maxVecs iovecs with at most maxBytes bytes starting `from` bytes after the front; returns the
    // number of iovecs used.
    size_t Gather(size_t from, iovec* out, size_t maxVecs, size_t maxBytes) const;
    void Clear();

private:
    struct Block {
        std::unique_ptr<uint8_t[]> data;
    };
    Block NewBlock();

    std::deque<Block> m_blocks;
    std::vector<Block> m_spare;  // at most a few, reused before allocating
    size_t m_head = 0;           // offset of the front byte in m_blocks.front()
    size_t m_size = 0;
};

}  // namespace brevantix::quic::detail

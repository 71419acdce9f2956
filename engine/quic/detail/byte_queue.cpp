#include "engine/quic/detail/byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace brevantix::quic::detail {

BlockPool::Block BlockPool::Take() {
    if (m_free.empty()) return Block(new uint8_t[kQueueBlockSize]);  // deliberately uninitialised
    Block b = std::move(m_free.back());
    m_free.pop_back();
    return b;
}

void BlockPool::Give(Block block) {
    if (m_free.size() < m_maxFree) m_free.push_back(std::move(block));
}

ByteQueue::ByteQueue(std::shared_ptr<BlockPool> pool)
    : m_pool(pool ? std::move(pool) : std::make_shared<BlockPool>(4)) {}

ByteQueue::~ByteQueue() {
    Clear();
}

BlockPool::Block ByteQueue::NewBlock() {
    return m_pool->Take();
}

void ByteQueue::Release(BlockPool::Block block) {
    m_pool->Give(std::move(block));
}

void ByteQueue::Append(const uint8_t* data, size_t len) {
    while (len > 0) {
        const size_t used = (m_head + m_size) % kBlockSize;
        if (used == 0 && (m_head + m_size) / kBlockSize >= m_blocks.size()) m_blocks.push_back(NewBlock());
        auto& tail = m_blocks.back();
        const size_t n = std::min(len, kBlockSize - used);
        std::memcpy(tail.get() + used, data, n);
        data += n;
        len -= n;
        m_size += n;
    }
}

size_t ByteQueue::Read(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len && m_size > 0) {
        const size_t n = std::min({len - done, m_size, kBlockSize - m_head});
        std::memcpy(out + done, m_blocks.front().get() + m_head, n);
        done += n;
        Pop(n);
    }
    return done;
}

void ByteQueue::Pop(size_t len) {
    len = std::min(len, m_size);
    m_size -= len;
    m_head += len;
    while (m_head >= kBlockSize || (m_size == 0 && !m_blocks.empty())) {
        Release(std::move(m_blocks.front()));
        m_blocks.pop_front();
        m_head = m_head >= kBlockSize ? m_head - kBlockSize : 0;
        if (m_blocks.empty()) {
            m_head = 0;
            break;
        }
    }
}

size_t ByteQueue::Gather(size_t from, iovec* out, size_t maxVecs, size_t maxBytes) const {
    if (from >= m_size) return 0;
    size_t pos = m_head + from;
    size_t remaining = std::min(m_size - from, maxBytes);
    size_t count = 0;
    while (remaining > 0 && count < maxVecs) {
        const size_t block = pos / kBlockSize;
        const size_t offset = pos % kBlockSize;
        const size_t n = std::min(remaining, kBlockSize - offset);
        out[count++] = iovec{m_blocks[block].get() + offset, n};
        pos += n;
        remaining -= n;
    }
    return count;
}

void ByteQueue::Clear() {
    Pop(m_size);
}

}  // namespace brevantix::quic::detail

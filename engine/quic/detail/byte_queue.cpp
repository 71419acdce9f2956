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

void ByteQueue::Append(const uint8_t* data, size_t len) {
    while (len > 0) {
        if (m_segments.empty() || !m_segments.back().block || m_segments.back().size == kBlockSize) {
            Segment s;
            s.block = m_pool->Take();
            s.data = s.block.get();
            m_segments.push_back(std::move(s));
        }
        auto& tail = m_segments.back();
        const size_t n = std::min(len, kBlockSize - tail.size);
        std::memcpy(tail.block.get() + tail.size, data, n);
        tail.size += n;
        data += n;
        len -= n;
        m_size += n;
    }
}

void ByteQueue::AppendBorrowed(const uint8_t* data, size_t len, std::shared_ptr<const void> owner) {
    if (len == 0) return;
    Segment s;
    s.data = data;
    s.size = len;
    s.owner = std::move(owner);
    m_segments.push_back(std::move(s));
    m_size += len;
}

size_t ByteQueue::Read(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len && m_size > 0) {
        const auto& front = m_segments.front();
        const size_t n = std::min({len - done, m_size, front.size - m_head});
        std::memcpy(out + done, front.data + m_head, n);
        done += n;
        Pop(n);
    }
    return done;
}

void ByteQueue::Pop(size_t len) {
    len = std::min(len, m_size);
    m_size -= len;
    m_head += len;
    while (!m_segments.empty() && (m_head >= m_segments.front().size || m_size == 0)) {
        auto& front = m_segments.front();
        const size_t size = front.size;
        if (front.block) m_pool->Give(std::move(front.block));
        m_segments.pop_front();
        m_head = m_head >= size ? m_head - size : 0;
        if (m_cursorIndex > 0) {
            --m_cursorIndex;
            m_cursorStart -= size;
        } else {
            m_cursorStart = 0;
        }
    }
    if (m_segments.empty()) m_head = 0;
}

size_t ByteQueue::Gather(size_t from, iovec* out, size_t maxVecs, size_t maxBytes) const {
    if (from >= m_size) return 0;
    // Positions count from the front segment's first byte.
    const size_t pos = m_head + from;
    if (pos < m_cursorStart || m_cursorIndex >= m_segments.size()) {
        m_cursorIndex = 0;
        m_cursorStart = 0;
    }
    while (pos >= m_cursorStart + m_segments[m_cursorIndex].size) {
        m_cursorStart += m_segments[m_cursorIndex].size;
        ++m_cursorIndex;
    }
    size_t index = m_cursorIndex;
    size_t offset = pos - m_cursorStart;
    size_t remaining = std::min(m_size - from, maxBytes);
    size_t count = 0;
    while (remaining > 0 && count < maxVecs && index < m_segments.size()) {
        const auto& s = m_segments[index];
        const size_t n = std::min(remaining, s.size - offset);
        out[count++] = iovec{const_cast<uint8_t*>(s.data + offset), n};
        remaining -= n;
        offset = 0;
        ++index;
    }
    return count;
}

void ByteQueue::Clear() {
    Pop(m_size);
}

}  // namespace brevantix::quic::detail

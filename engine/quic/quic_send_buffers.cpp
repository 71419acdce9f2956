/*
 * Hands out byte buffers of one size and takes them back through the deleter of the shared_ptr
 * that carries them, keeping a limited number on a mutex-guarded free list.
 */
#include "engine/quic/quic_send_buffers.hpp"

namespace brevantix::quic {

std::shared_ptr<QuicSendBuffers> QuicSendBuffers::Create(size_t bufferSize, size_t keepFree) {
    return std::shared_ptr<QuicSendBuffers>(new QuicSendBuffers(bufferSize, keepFree));
}

QuicSendBuffers::QuicSendBuffers(size_t bufferSize, size_t keepFree) : m_bufferSize(bufferSize), m_keepFree(keepFree) {
    m_free.reserve(keepFree);  // Give never allocates
}

std::shared_ptr<uint8_t[]> QuicSendBuffers::Take() {
    std::unique_ptr<uint8_t[]> buffer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            buffer = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    if (!buffer) buffer.reset(new uint8_t[m_bufferSize]);  // deliberately uninitialised
    // The weak reference lets a buffer outlive the pool; once the pool is gone, the deleter frees
    // the memory itself.
    return std::shared_ptr<uint8_t[]>(buffer.release(), [home = weak_from_this()](uint8_t* p) {
        if (auto pool = home.lock())
            pool->Give(p);
        else
            delete[] p;
    });
}

void QuicSendBuffers::Give(uint8_t* buffer) noexcept {
    // Declared before the lock, so a surplus buffer is freed after the mutex is released.
    std::unique_ptr<uint8_t[]> owned(buffer);
    std::lock_guard lock(m_mutex);
    if (m_free.size() < m_keepFree) m_free.push_back(std::move(owned));
}

}  // namespace brevantix::quic

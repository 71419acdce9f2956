#pragma once
// QuicSendBuffers: reusable buffers of one size for writes handed to a stream with their storage
// (QuicStream::WriteAsync with an owner). A buffer comes back here when the stream lets it go, on the
// connection's thread, so a long transfer cycles through the few its send buffer holds instead of faulting in
// fresh pages for every chunk. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brevantix::quic {

class QuicSendBuffers : public std::enable_shared_from_this<QuicSendBuffers> {
public:
    // keepFree: most buffers kept for reuse; more may be out at a time.
    static std::shared_ptr<QuicSendBuffers> Create(size_t bufferSize, size_t keepFree);

    size_t BufferSize() const noexcept { return m_bufferSize; }
    // A buffer of BufferSize() bytes, contents undefined; when its last owner lets go it returns here.
    std::shared_ptr<uint8_t[]> Take();

private:
    QuicSendBuffers(size_t bufferSize, size_t keepFree);
    void Give(uint8_t* buffer) noexcept;

    const size_t m_bufferSize;
    const size_t m_keepFree;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<uint8_t[]>> m_free;
};

}  // namespace brevantix::quic

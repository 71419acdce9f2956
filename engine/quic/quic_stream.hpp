#pragma once
// QuicStream: one bidirectional stream. Awaitable operations may be called from any coroutine; each honours
// the caller's per-operation cancellation (a cancelled operation throws OperationCanceledException and leaves
// the stream usable). One read and any number of queued writes may be pending at a time.
//
//  - ReadAsync: up to buffer.size() bytes as soon as any arrive; 0 at the peer's FIN.
//  - WriteAsync: copies the bytes into the stream's send buffer (kept until acknowledged) and returns; waits
//    while the unacknowledged bytes exceed the buffer limit. A zero-length write sends nothing and succeeds
//    exactly while the stream and connection can still send: after a reset or STOP_SENDING by the peer
//    (QuicStreamAbortedException with its code), a close by the peer (QuicConnectionAbortedException with its
//    code), an idle timeout, or a local abort or close it throws.
//  - WriteAsync with an owner: the same without the copy. The stream reads the bytes in place and holds `owner`
//    (which keeps them alive) until the peer has acknowledged them or the stream ended; they must not change
//    meanwhile. The owner is released on the connection's thread.
//  - FlushAsync: waits until everything written so far has left in packets.
//  - AcknowledgedAsync: waits until the peer has acknowledged everything written so far.
//  - CompleteWrites: FIN after the written bytes. Abort: RESET_STREAM and/or STOP_SENDING with a code.
//  - Dispose (and the destructor): completes writes gracefully and stops reading with the default stream error
//    code when the peer's FIN was not seen.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace brevantix::quic {

namespace detail {
class ConnectionImpl;
struct StreamState;
}  // namespace detail

enum class QuicAbortDirection { Read = 1, Write = 2, Both = 3 };

class QuicStream {
public:
    QuicStream(std::shared_ptr<detail::ConnectionImpl> connection, std::shared_ptr<detail::StreamState> state);
    ~QuicStream();
    QuicStream(const QuicStream&) = delete;
    QuicStream& operator=(const QuicStream&) = delete;

    int64_t Id() const noexcept { return m_id; }

    boost::asio::awaitable<size_t> ReadAsync(std::span<uint8_t> buffer);
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data, bool completeWrites = false);
    boost::asio::awaitable<void> WriteAsync(std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                                            bool completeWrites = false);
    boost::asio::awaitable<void> FlushAsync();
    boost::asio::awaitable<void> AcknowledgedAsync();
    void CompleteWrites();
    void Abort(QuicAbortDirection direction, uint64_t errorCode);
    void Dispose() noexcept;

private:
    std::shared_ptr<detail::ConnectionImpl> m_connection;
    std::shared_ptr<detail::StreamState> m_state;
    int64_t m_id;
    std::atomic<bool> m_disposed{false};
};

}  // namespace brevantix::quic

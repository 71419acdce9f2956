#pragma once
// StreamState: one bidirectional stream as the connection sees it. Touched only on the connection's strand;
// outlives ngtcp2's stream (a handle may still read buffered data or learn why the stream ended).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/quic/detail/byte_queue.hpp"
#include "engine/quic/detail/op.hpp"

namespace brevantix::quic::detail {

struct StreamState {
    explicit StreamState(const std::shared_ptr<BlockPool>& pool) : Recv(pool), Send(pool) {}

    struct PendingRead {
        Waiter<size_t> waiter;
        uint8_t* data = nullptr;
        size_t size = 0;
        size_t filled = 0;  // bytes already delivered into data (received while Recv was empty)
    };
    struct PendingWrite {
        Waiter<size_t> waiter;
        const uint8_t* data = nullptr;
        size_t size = 0;
        bool fin = false;
        std::shared_ptr<const void> owner;  // set: the bytes are queued in place, not copied
    };
    struct PendingFlush {
        Waiter<size_t> waiter;
        uint64_t offset = 0;        // completes once SentOffset reaches it,
        bool acknowledged = false;  // or once SendBase does (the peer has acknowledged the bytes)
    };

    int64_t Id = -1;
    bool LocallyOpened = false;

    // Receive side. In-order bytes go straight into a pending read's buffer while Recv is empty; the rest queue
    // in Recv, so the read buffer always holds the bytes before Recv's.
    ByteQueue Recv;
    bool RecvFin = false;                    // the peer's FIN arrived; Recv holds everything left
    std::optional<uint64_t> PeerResetCode;   // RESET_STREAM from the peer
    bool ReadAbortedLocally = false;
    std::optional<PendingRead> Read;

    // Send side. Send holds [SendBase, SendBase + Send.Size()); bytes below SentOffset were handed to ngtcp2
    // and stay until acknowledged.
    ByteQueue Send;
    uint64_t SendBase = 0;
    uint64_t SentOffset = 0;
    bool FinRequested = false;
    bool FinSent = false;
    std::optional<uint64_t> PeerStopCode;    // STOP_SENDING from the peer
    bool WriteAbortedLocally = false;
    bool DataBlocked = false;                // waiting for MAX_STREAM_DATA
    bool InSendQueue = false;
    bool WaitsForConnectionBuffer = false;   // a write waits until the connection's queued bytes drop
    bool SendCounted = true;                 // Send counts toward the connection's queued bytes (it may still go)
    std::deque<PendingWrite> Writes;
    std::vector<PendingFlush> Flushes;

    bool Woken = false;                      // listed in the connection's streams to service
    bool ClosedInTransport = false;          // ngtcp2 closed its stream
    bool Disposed = false;                   // the handle is gone: received data is discarded

    uint64_t SendEnd() const noexcept { return SendBase + Send.Size(); }
    bool HasUnsent() const noexcept { return SentOffset < SendEnd() || (FinRequested && !FinSent && Writes.empty()); }
};

}  // namespace brevantix::quic::detail

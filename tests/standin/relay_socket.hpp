#pragma once
// Batched datagram I/O of the stand-in's UDP relay. A peer sends its bursts as one segmented send; read one datagram
// per wake-up, they overflow the socket and the relay, not the peers, sets the pace. So the relay reads a batch per
// call (recvmmsg), with GRO where the kernel has it (a burst arrives as one buffer of equal segments), and sends a run
// of equal datagrams in one call (GSO), one by one where segmentation is refused.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace brevantix::standin {

class RelaySocket {
public:
    // One received buffer: datagrams of `segment` bytes from one sender, the last possibly shorter.
    struct Received {
        const sockaddr* From;
        socklen_t FromLength;
        const uint8_t* Data;
        size_t Length;
        size_t Segment;
    };

    // Takes the socket's settings (buffers, GRO); the socket stays owned by the caller.
    explicit RelaySocket(int fd);
    ~RelaySocket();
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    // Reads what is queued, without waiting, handing each buffer to `sink`; stops after a bounded number of batches so
    // that the caller's loop serves other work. Returns the number of buffers read.
    size_t ReadQueued(const std::function<void(const Received&)>& sink);

    // Sends `length` bytes as datagrams of `segment` bytes to `to`; returns how many datagrams left (a full socket
    // drops the rest, as the network would).
    size_t Send(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length, size_t segment);

private:
    struct Buffers;
    int m_fd;
    bool m_gso = false;
    std::unique_ptr<Buffers> m_buffers;
};

}  // namespace brevantix::standin

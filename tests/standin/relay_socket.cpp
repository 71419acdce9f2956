/*
 * Moves many UDP datagrams per system call over a socket that the caller owns. The constructor
 * enlarges the socket's buffers, asks the kernel to coalesce received bursts and finds out whether
 * segmented sending exists. ReadQueued hands each received buffer to a callback with its segment
 * size, and Send takes data, length and segment in the same form, so a received run can go out as
 * it came. Reads share one set of buffers, so the pointers in a Received hold only until the
 * callback returns.
 */
#include "tests/standin/relay_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Defined here for C library headers that lack the name; the kernel interface fixes the value, and
// the same goes for UDP_GRO.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace brevantix::standin {

namespace {

constexpr size_t kBatch = 16;
constexpr size_t kBufferSize = 65536;
// With kBatch this bounds one ReadQueued call to 8 * 16 = 128 buffers; a round that ends in an
// error counts too.
constexpr int kRounds = 8;
constexpr size_t kMaxSegments = 64;  // the kernel's limit for one segmented send
constexpr int kSocketBuffer = 8 * 1024 * 1024;

}  // namespace

struct RelaySocket::Buffers {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kBatch * kBufferSize]};
    mmsghdr messages[kBatch]{};
    iovec vectors[kBatch]{};
    sockaddr_storage names[kBatch]{};
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(int))]{};
};

RelaySocket::RelaySocket(int fd) : m_fd(fd), m_buffers(std::make_unique<Buffers>()) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    int one = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    int segment = 0;
    socklen_t length = sizeof segment;
    // The option can be read only where the kernel knows it. Send still clears the flag if a
    // segmented send is refused later.
    m_gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
}

RelaySocket::~RelaySocket() = default;

size_t RelaySocket::ReadQueued(const std::function<void(const Received&)>& sink) {
    auto& b = *m_buffers;
    size_t buffers = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < kBatch; ++i) {
            b.vectors[i] = iovec{b.data.get() + i * kBufferSize, kBufferSize};
            msghdr& h = b.messages[i].msg_hdr;
            // recvmmsg overwrites the name and control lengths, so each header is rebuilt before
            // every round.
            h = msghdr{};
            h.msg_name = &b.names[i];
            h.msg_namelen = sizeof b.names[i];
            h.msg_iov = &b.vectors[i];
            h.msg_iovlen = 1;
            h.msg_control = b.control[i];
            h.msg_controllen = sizeof b.control[i];
        }
        const int n = ::recvmmsg(m_fd, b.messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) continue;  // a reported ICMP error: read on
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            msghdr& h = b.messages[i].msg_hdr;
            const size_t length = b.messages[i].msg_len;
            // Without a GRO control message the buffer is a single datagram, so the segment is the
            // whole length.
            size_t segment = length;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0) segment = static_cast<size_t>(size);
                }
            }
            if (segment == 0) segment = 1;  // an empty datagram
            sink(Received{reinterpret_cast<const sockaddr*>(&b.names[i]), h.msg_namelen, b.data.get() + i * kBufferSize,
                          length, segment});
            ++buffers;
        }
        if (static_cast<size_t>(n) < kBatch) break;
    }
    return buffers;
}

size_t RelaySocket::Send(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t length, size_t segment) {
    if (segment == 0 || segment > length) segment = std::max<size_t>(length, 1);
    // Rounds up: 3000 bytes in segments of 1200 make 3 datagrams, of 1200, 1200 and 600 bytes.
    const size_t count = length == 0 ? 1 : (length + segment - 1) / segment;
    if (m_gso && count > 1) {
        size_t sent = 0;
        while (sent < length) {
            const size_t n = std::min(length - sent, segment * kMaxSegments);
            iovec vector{const_cast<uint8_t*>(data + sent), n};
            msghdr message{};
            message.msg_name = const_cast<sockaddr*>(to);
            message.msg_namelen = toLength;
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
            // A last piece of one segment or less goes out as a plain datagram.
            if (n > segment) {
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(segment);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            ssize_t r;
            do r = ::sendmsg(m_fd, &message, 0);
            while (r < 0 && errno == EINTR);
            if (r < 0) {
                if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
                    m_gso = false;  // segmentation refused: the rest one by one
                    break;
                }
                return sent / segment;
            }
            sent += n;
        }
        if (sent >= length) return count;
        // Here sent is a whole number of segments, and with m_gso now false the nested call takes
        // the loop below.
        return sent / segment + Send(to, toLength, data + sent, length - sent, segment);
    }
    size_t datagrams = 0;
    for (size_t offset = 0; offset < length || (length == 0 && datagrams == 0); offset += segment) {
        const size_t n = std::min(segment, length - offset);
        ssize_t r;
        do r = ::sendto(m_fd, data + offset, n, 0, to, toLength);
        while (r < 0 && errno == EINTR);
        if (r >= 0) ++datagrams;
        // Zero bytes still make one empty datagram, tried once even if the send fails.
        if (length == 0) break;
    }
    return datagrams;
}

}  // namespace brevantix::standin

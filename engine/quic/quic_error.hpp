#pragma once
// Errors of the QUIC layer. Inside engine/quic every failure is an error_code of QuicCategory() paired with the
// QuicStep that failed (and the peer's application code where there is one); at the API it becomes one of the
// exception kinds below, all I/O subkinds through QuicException.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/errors.hpp"

namespace brevantix::quic {

// QuicErrc: value by value, what went wrong.
enum class QuicErrc {
    Success = 0,
    StreamAborted = 1,         // the peer reset the stream or asked us to stop sending (code: the peer's)
    ConnectionAborted = 2,     // the peer closed the connection with an application code (code: the peer's)
    ConnectionIdle = 3,        // no packet from the peer for the idle timeout
    HandshakeFailed = 4,       // TLS failed: certificate rejected by either side, ALPN mismatch, bad alert
    HandshakeTimeout = 5,      // the handshake did not complete in time
    OperationAborted = 6,      // a local abort, close or disposal ended the operation
    AddressInUse = 7,          // bind: the local UDP port is taken
    AccessDenied = 8,          // bind: the local UDP port may not be used
    PeerTransportError = 9,    // the peer closed the connection with a transport error (code: the peer's)
    ProtocolError = 10,        // this side detected a protocol violation or an internal failure
    ConnectionReset = 11,      // the peer sent a stateless reset (it lost the connection state)
    SocketError = 12,          // a socket call failed (errno in the detail)
    WritesCompleted = 13,      // write after CompleteWrites
    ReadAborted = 14,          // read after the local side aborted reading
};

// QuicStep: which operation failed.
enum class QuicStep { None, Bind, Connect, Handshake, Accept, OpenStream, AcceptStream, Read, Write, Flush, Close, SendDatagram };

const boost::system::error_category& QuicCategory() noexcept;
boost::system::error_code make_error_code(QuicErrc e) noexcept;
const char* QuicStepName(QuicStep step) noexcept;
// The enumerator's name ("OperationAborted"), as log lines name the kind of a failure.
const char* QuicErrcName(QuicErrc kind) noexcept;

// A failure as the layer records it: what, where, and the peer's code where the error carries one.
struct QuicFailure {
    boost::system::error_code Error;
    QuicStep Step = QuicStep::None;
    std::optional<uint64_t> ApplicationCode;
    std::string Detail;

    explicit operator bool() const noexcept { return static_cast<bool>(Error); }
};

// Base of the transport kinds. Kind() and ApplicationErrorCode() are what sessions branch on; the types below
// make the same distinction catchable.
class QuicTransportException : public QuicException {
public:
    QuicTransportException(const std::string& message, QuicErrc kind, QuicStep step, std::optional<uint64_t> code,
                           int err = 0)
        : QuicException(message, code.value_or(0), code.has_value()), m_kind(kind), m_step(step), m_appCode(code),
          m_errno(err) {}
    QuicErrc Kind() const noexcept { return m_kind; }
    QuicStep Step() const noexcept { return m_step; }
    std::optional<uint64_t> ApplicationErrorCode() const noexcept { return m_appCode; }
    int SocketErrno() const noexcept { return m_errno; }

private:
    QuicErrc m_kind;
    QuicStep m_step;
    std::optional<uint64_t> m_appCode;
    int m_errno;
};

#define BREVANTIX_QUIC_KIND(Name)                                  \
    class Name : public QuicTransportException {                   \
    public:                                                        \
        using QuicTransportException::QuicTransportException;      \
    };
BREVANTIX_QUIC_KIND(QuicStreamAbortedException)      // peer aborted the stream; code set
BREVANTIX_QUIC_KIND(QuicConnectionAbortedException)  // peer closed with an application code; code set
BREVANTIX_QUIC_KIND(QuicConnectionIdleException)
BREVANTIX_QUIC_KIND(QuicHandshakeException)          // failed or timed-out handshake, rejected certificates
BREVANTIX_QUIC_KIND(QuicOperationAbortedException)   // local abort / close / disposal
BREVANTIX_QUIC_KIND(QuicAddressInUseException)       // bind conflicts: address in use or access denied
BREVANTIX_QUIC_KIND(QuicProtocolException)           // transport errors of either side, resets, socket errors
#undef BREVANTIX_QUIC_KIND

// Throws the exception kind for a failure; OperationCanceledException is not produced here (cancellation is
// raised by the awaiting side).
[[noreturn]] void ThrowQuicFailure(const QuicFailure& failure);
std::string DescribeQuicFailure(const QuicFailure& failure);

}  // namespace brevantix::quic

template <>
struct boost::system::is_error_code_enum<brevantix::quic::QuicErrc> : std::true_type {};

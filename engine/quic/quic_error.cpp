/*
 * Turns the layer's error codes into text and into exceptions. A QuicErrc becomes an error_code
 * through the category defined here, and a QuicFailure adds the step, the peer's code and a
 * detail. ThrowQuicFailure ends that path: it builds the message with DescribeQuicFailure, then
 * picks the exception type from the code. A new QuicErrc value needs an entry in the category's
 * message and in QuicErrcName, and a case in ThrowQuicFailure unless QuicProtocolException suits
 * it.
 */
#include "engine/quic/quic_error.hpp"

#include <fmt/format.h>

namespace brevantix::quic {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "quic"; }
    std::string message(int value) const override {
        switch (static_cast<QuicErrc>(value)) {
        case QuicErrc::Success: return "success";
        case QuicErrc::StreamAborted: return "the stream was aborted by the peer";
        case QuicErrc::ConnectionAborted: return "the connection was closed by the peer";
        case QuicErrc::ConnectionIdle: return "the connection timed out from inactivity";
        case QuicErrc::HandshakeFailed: return "the QUIC handshake failed";
        case QuicErrc::HandshakeTimeout: return "the QUIC handshake timed out";
        case QuicErrc::OperationAborted: return "the operation was aborted locally";
        case QuicErrc::AddressInUse: return "the local UDP port is already in use";
        case QuicErrc::AccessDenied: return "access to the local UDP port was denied";
        case QuicErrc::PeerTransportError: return "the peer closed the connection with a transport error";
        case QuicErrc::ProtocolError: return "QUIC protocol error";
        case QuicErrc::ConnectionReset: return "the connection was reset by the peer";
        case QuicErrc::SocketError: return "UDP socket error";
        case QuicErrc::WritesCompleted: return "writing was already completed on the stream";
        case QuicErrc::ReadAborted: return "reading was aborted on the stream";
        }
        // Reached when the integer matches no enumerator, for example 99, since an error_code can
        // be built from any int.
        return "unknown QUIC error";
    }
};

}  // namespace

const boost::system::error_category& QuicCategory() noexcept {
    // One instance serves all callers: categories without an id compare by address, so a second
    // instance would make equal codes differ and break the category test in ThrowQuicFailure.
    static const Category category;
    return category;
}

// With the is_error_code_enum specialisation this lets a QuicErrc convert implicitly to an
// error_code. Success maps to 0, so a QuicFailure holding it tests false.
boost::system::error_code make_error_code(QuicErrc e) noexcept {
    return {static_cast<int>(e), QuicCategory()};
}

const char* QuicStepName(QuicStep step) noexcept {
    switch (step) {
    case QuicStep::None: return "none";
    case QuicStep::Bind: return "bind";
    case QuicStep::Connect: return "connect";
    case QuicStep::Handshake: return "handshake";
    case QuicStep::Accept: return "accept";
    case QuicStep::OpenStream: return "open stream";
    case QuicStep::AcceptStream: return "accept stream";
    case QuicStep::Read: return "read";
    case QuicStep::Write: return "write";
    case QuicStep::Flush: return "flush";
    case QuicStep::Close: return "close";
    case QuicStep::SendDatagram: return "send datagram";
    }
    return "unknown";
}

const char* QuicErrcName(QuicErrc kind) noexcept {
    switch (kind) {
    case QuicErrc::Success: return "Success";
    case QuicErrc::StreamAborted: return "StreamAborted";
    case QuicErrc::ConnectionAborted: return "ConnectionAborted";
    case QuicErrc::ConnectionIdle: return "ConnectionIdle";
    case QuicErrc::HandshakeFailed: return "HandshakeFailed";
    case QuicErrc::HandshakeTimeout: return "HandshakeTimeout";
    case QuicErrc::OperationAborted: return "OperationAborted";
    case QuicErrc::AddressInUse: return "AddressInUse";
    case QuicErrc::AccessDenied: return "AccessDenied";
    case QuicErrc::PeerTransportError: return "PeerTransportError";
    case QuicErrc::ProtocolError: return "ProtocolError";
    case QuicErrc::ConnectionReset: return "ConnectionReset";
    case QuicErrc::SocketError: return "SocketError";
    case QuicErrc::WritesCompleted: return "WritesCompleted";
    case QuicErrc::ReadAborted: return "ReadAborted";
    }
    return "Unknown";
}

// Step Read with StreamAborted, code 10 and no detail gives "QUIC read failed: the stream was
// aborted by the peer (error code 10)."
std::string DescribeQuicFailure(const QuicFailure& failure) {
    std::string text = fmt::format("QUIC {} failed: {}", QuicStepName(failure.Step), failure.Error.message());
    // Tests for presence, not value, so a peer code of 0 is still printed.
    if (failure.ApplicationCode) text += fmt::format(" (error code {})", *failure.ApplicationCode);
    if (!failure.Detail.empty()) text += fmt::format(": {}", failure.Detail);
    text += '.';
    return text;
}

void ThrowQuicFailure(const QuicFailure& f) {
    const std::string message = DescribeQuicFailure(f);
    const auto code = f.ApplicationCode;
    // Codes of a foreign category must leave before the cast below, which would read their number
    // as an unrelated QuicErrc: a system error 13 would become WritesCompleted. The number is kept
    // as SocketErrno().
    if (f.Error.category() != QuicCategory()) throw QuicProtocolException(message, QuicErrc::SocketError, f.Step, code, f.Error.value());
    const auto kind = static_cast<QuicErrc>(f.Error.value());
    switch (kind) {
    case QuicErrc::StreamAborted: throw QuicStreamAbortedException(message, kind, f.Step, code);
    case QuicErrc::ConnectionAborted: throw QuicConnectionAbortedException(message, kind, f.Step, code);
    case QuicErrc::ConnectionIdle: throw QuicConnectionIdleException(message, kind, f.Step, code);
    case QuicErrc::HandshakeFailed:
    case QuicErrc::HandshakeTimeout: throw QuicHandshakeException(message, kind, f.Step, code);
    case QuicErrc::OperationAborted: throw QuicOperationAbortedException(message, kind, f.Step, code);
    // The kind carries no errno, so the matching one is supplied here for SocketErrno().
    case QuicErrc::AddressInUse: throw QuicAddressInUseException(message, kind, f.Step, code, EADDRINUSE);
    case QuicErrc::AccessDenied: throw QuicAddressInUseException(message, kind, f.Step, code, EACCES);
    // These two mean a call made in the wrong state, not transport trouble; the exception takes
    // the message alone, so step and code survive only as text.
    case QuicErrc::WritesCompleted:
    case QuicErrc::ReadAborted: throw InvalidOperationException(message);
    // Also takes Success and unlisted values, so every path throws, as [[noreturn]] demands.
    default: throw QuicProtocolException(message, kind, f.Step, code);
    }
}

}  // namespace brevantix::quic

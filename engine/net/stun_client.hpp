#pragma once
// STUN Binding transactions over one UDP socket of our own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "engine/net/stun_message.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

// An error response from the STUN server (IOException: the query failed, not the data).
class StunErrorResponseException : public IOException {
public:
    StunErrorResponseException(const std::string& message, int code) : IOException(message), m_code(code) {}
    int Code() const noexcept { return m_code; }

private:
    int m_code;
};

struct StunBindingOptions {
    // RFC 5780 CHANGE-REQUEST; none sends a plain Binding request.
    std::optional<StunChangeRequest> Change;
    // The whole transaction, retransmissions included.
    std::chrono::milliseconds Timeout{2000};
    // First retransmission interval; it doubles after each retransmission.
    std::chrono::milliseconds InitialRetransmit{250};
};

struct StunBindingResult {
    // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS; none when the response carried neither.
    std::optional<StunAddress> MappedAddress;
    std::optional<StunAddress> OtherAddress;
    std::optional<StunAddress> ResponseOrigin;
    // Where the response came from (IPv4-mapped IPv6 addresses unmapped).
    StunAddress Source;
};

// StunClient owns one UDP socket bound to a local endpoint (without address reuse, so a port
// that someone else holds fails the constructor with SocketException carrying the errno) and runs
// Binding transactions on it. Responses are matched by transaction id; datagrams that are not a
// well-formed response to the current request are dropped and the wait goes on.
// Thread-safety: one transaction at a time; the object must not be used from two flows at once.
class StunClient {
public:
    StunClient(const boost::asio::any_io_executor& executor, const StunAddress& local);
    ~StunClient();
    StunClient(const StunClient&) = delete;
    StunClient& operator=(const StunClient&) = delete;

    StunAddress LocalEndpoint() const;

    // One Binding transaction with `server`. Throws TimeoutException when no valid response came
    // within the timeout, StunErrorResponseException on an error response, SocketException when
    // sending fails, OperationCanceledException when `token` is cancelled.
    boost::asio::awaitable<StunBindingResult> BindingAsync(StunAddress server, StunBindingOptions options,
                                                           CancellationToken token = {});

    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brevantix

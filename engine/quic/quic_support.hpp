#pragma once
// Whether the QUIC stack can work in this process: the TLS library, the QUIC crypto glue and a client session
// with the application's ALPN. Cheap; the answer is computed once and kept.
#include <optional>
#include <string>

namespace brevantix::quic {

// None when the stack works; otherwise why it does not.
const std::optional<std::string>& QuicSupportFailure();

}  // namespace brevantix::quic

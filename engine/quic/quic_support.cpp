/*
 * Finds out once per process whether a QUIC client session can be prepared, by setting up a trial
 * TLS session and dropping it again. Probe stops at the first step that fails and words the
 * reason, and QuicSupportFailure keeps that answer for later callers.
 */
#include "engine/quic/quic_support.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include <string>

#include "engine/quic/quic_options.hpp"

namespace brevantix::quic {
namespace {

std::optional<std::string> Probe() {
    if (gnutls_check_version("3.7.0") == nullptr) {
        return fmt::format("GnuTLS {} is older than 3.7.0", gnutls_check_version(nullptr));
    }
    if (ngtcp2_version(0) == nullptr) return std::string("the ngtcp2 library did not report its version");
    gnutls_session_t session = nullptr;
    int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return fmt::format("TLS session set-up failed: {}", gnutls_strerror(rv));
    std::optional<std::string> failure;
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        failure = "the QUIC crypto context could not be configured";
    } else {
        std::string protocol = kApplicationProtocol;
        gnutls_datum_t datum{reinterpret_cast<unsigned char*>(protocol.data()), static_cast<unsigned>(protocol.size())};
        rv = gnutls_alpn_set_protocols(session, &datum, 1, GNUTLS_ALPN_MANDATORY);
        if (rv < 0) failure = fmt::format("ALPN {} could not be set: {}", protocol, gnutls_strerror(rv));
    }
    // Failures after gnutls_init are stored, not returned at once, so that this one call frees the
    // session on each path.
    gnutls_deinit(session);
    return failure;
}

}  // namespace

const std::optional<std::string>& QuicSupportFailure() {
    // Concurrent first callers wait for a single Probe, and a failure is kept just as a success
    // is.
    static const std::optional<std::string> failure = Probe();
    return failure;
}

}  // namespace brevantix::quic

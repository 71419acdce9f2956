#pragma once
#include <gnutls/gnutls.h>

#include "engine/quic/session_certificate.hpp"

namespace brevantix::quic::detail {

// The GnuTLS view of a session certificate, for the TLS set-up of connections.
struct CertificateAccess {
    static gnutls_certificate_credentials_t Credentials(const SessionCertificate& certificate);
    // Credentials without a certificate: a client that presents none still needs them set.
    static gnutls_certificate_credentials_t EmptyCredentials();
};

}  // namespace brevantix::quic::detail

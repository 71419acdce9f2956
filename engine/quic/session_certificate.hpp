#pragma once
// The session certificate: a fresh self-signed P-521 certificate per peer, made in memory, presented in both
// directions of the QUIC handshake and trusted only through its SHA-1 thumbprint (pinning).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix::quic {

namespace detail {
struct CertificateAccess;
}

// Immutable after creation; safe to share between threads and connections.
class SessionCertificate {
public:
    // P-521 key, "CN=brevantix-peer" as subject and issuer, ECDSA with SHA-256, key usage digital signature and
    // enhanced key usage server + client authentication (neither critical), valid from now - 1 day to now + 1 year.
    // Nothing is written to disk. Throws SecurityException when OpenSSL or GnuTLS refuse.
    static std::shared_ptr<const SessionCertificate> CreateSelfSigned();

    ~SessionCertificate();
    SessionCertificate(const SessionCertificate&) = delete;
    SessionCertificate& operator=(const SessionCertificate&) = delete;

    const std::vector<uint8_t>& Der() const noexcept { return m_der; }
    // PrivateKeyDer: the key as unencrypted PKCS#8 DER (the key is exportable).
    const std::vector<uint8_t>& PrivateKeyDer() const noexcept { return m_keyDer; }
    // Thumbprint: SHA-1 of Der() as 40 upper-case hex digits.
    const std::string& Thumbprint() const noexcept { return m_thumbprint; }
    std::chrono::system_clock::time_point NotBefore() const noexcept { return m_notBefore; }
    std::chrono::system_clock::time_point NotAfter() const noexcept { return m_notAfter; }

private:
    struct Native;
    SessionCertificate() = default;
    friend struct detail::CertificateAccess;

    std::vector<uint8_t> m_der;
    std::vector<uint8_t> m_keyDer;
    std::string m_thumbprint;
    std::chrono::system_clock::time_point m_notBefore;
    std::chrono::system_clock::time_point m_notAfter;
    std::unique_ptr<Native> m_native;  // the GnuTLS credentials built from the two DER blobs
};

// SHA-1 of a DER certificate as 40 upper-case hex digits.
std::string ComputeThumbprint(std::span<const uint8_t> der);
// Ordinal comparison ignoring ASCII case.
bool ThumbprintEquals(std::string_view a, std::string_view b) noexcept;

// Decides on the certificate the peer presented during the handshake: its DER, empty when the peer presented
// none. Runs on the connection's strand, during the handshake; true accepts.
using CertificateValidator = std::function<bool(std::span<const uint8_t> presentedDer)>;

// The pinning rule: no certificate is refused silently; a certificate whose thumbprint equals `expected`
// (ignoring case) is accepted whatever its chain or name; any other is refused after the warning
// "[Peer] {label} mismatch! Actual: {Actual} Expected: {Expected}" (label "Certificate" or "Relay certificate").
CertificateValidator MakeThumbprintPin(std::string expected, std::string label = "Certificate");

}  // namespace brevantix::quic

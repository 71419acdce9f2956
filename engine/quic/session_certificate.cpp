/*
 * Makes a self-signed certificate with OpenSSL and hands its DER to GnuTLS, then offers the means
 * to recognise a peer's certificate by hash. CreateSelfSigned fills the object in order (key,
 * certificate, signature, DER, thumbprint, credentials) and gives it out as const, so a half-built
 * one is never seen. MakeThumbprintPin ties ComputeThumbprint and ThumbprintEquals into a
 * validator, while CertificateAccess lends the raw GnuTLS handles. Refused library calls end in
 * SecurityException.
 */
#include "engine/quic/session_certificate.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include "engine/core/errors.hpp"
#include "engine/quic/detail/certificate_access.hpp"

namespace brevantix::quic {

// Keeps the GnuTLS handle out of the header. The handle is still null if its allocation fails,
// which is why the destructor tests it before freeing.
struct SessionCertificate::Native {
    gnutls_certificate_credentials_t credentials = nullptr;
    ~Native() {
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
};

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

void Check(bool ok, const char* what) {
    if (!ok) throw SecurityException(std::string("Session certificate: ") + what + " failed.");
}

void AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here because it signs itself. X509_add_ext below
    // stores a copy, so ext still frees its own object.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext != nullptr, "extension");
    Check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

template <class F>
std::vector<uint8_t> ToDer(F&& encode) {
    // With a null pointer the OpenSSL encoder allocates the buffer itself, so the bytes are copied
    // into the vector and the buffer is released with OPENSSL_free.
    unsigned char* out = nullptr;
    int len = encode(&out);
    Check(len > 0, "DER encoding");
    std::vector<uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

std::string Hex(const unsigned char* p, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

}  // namespace

// Defaulted here and not in the header, since destroying m_native needs the complete Native type.
SessionCertificate::~SessionCertificate() = default;

std::shared_ptr<const SessionCertificate> SessionCertificate::CreateSelfSigned() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    Check(key != nullptr, "P-521 key generation");

    CertPtr cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 stands for X.509 version 3, which extensions require.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    serial[0] &= 0x7F;  // positive INTEGER
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial number");
    BN_free(bn);

    X509_NAME* name = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("brevantix-peer"), -1, -1, 0) == 1,
          "subject");
    // Copies the subject, so the name must be complete by now.
    Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

    // Each bound from its own reading of the clock.
    const auto notBefore = std::chrono::system_clock::now() - std::chrono::hours(24);
    time_t notBeforeT = std::chrono::system_clock::to_time_t(notBefore);
    Check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &notBeforeT) != nullptr, "validity");
    const auto notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    time_t notAfterT = std::chrono::system_clock::to_time_t(notAfter);
    Check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &notAfterT) != nullptr, "validity");
    Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    AddExtension(cert.get(), NID_key_usage, "digitalSignature");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    // The signature covers all fields set above, so any change to the certificate belongs before
    // this line. X509_sign returns the signature's size, hence the test for more than 0.
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    std::shared_ptr<SessionCertificate> result(new SessionCertificate());
    result->m_der = ToDer([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    Check(p8 != nullptr, "PKCS#8 export");
    result->m_keyDer = ToDer([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), out); });
    result->m_thumbprint = ComputeThumbprint(result->m_der);
    // Taken from the whole-second values written into the certificate, so the getters agree with
    // its own validity fields.
    result->m_notBefore = std::chrono::system_clock::from_time_t(notBeforeT);
    result->m_notAfter = std::chrono::system_clock::from_time_t(notAfterT);

    result->m_native = std::make_unique<Native>();
    Check(gnutls_certificate_allocate_credentials(&result->m_native->credentials) == 0, "GnuTLS credentials");
    gnutls_datum_t certDatum{result->m_der.data(), static_cast<unsigned>(result->m_der.size())};
    gnutls_datum_t keyDatum{result->m_keyDer.data(), static_cast<unsigned>(result->m_keyDer.size())};
    // The datums only point into m_der and m_keyDer, so both vectors must be filled before this.
    int rv = gnutls_certificate_set_x509_key_mem2(result->m_native->credentials, &certDatum, &keyDatum,
                                                  GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) throw SecurityException(std::string("Session certificate: GnuTLS import failed: ") + gnutls_strerror(rv));
    return result;
}

std::string ComputeThumbprint(std::span<const uint8_t> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    Check(EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha1(), nullptr) == 1, "SHA-1");
    return Hex(digest, len);
}

bool ThumbprintEquals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because toupper is undefined for negative char values.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

CertificateValidator MakeThumbprintPin(std::string expected, std::string label) {
    return [expected = std::move(expected), label = std::move(label)](std::span<const uint8_t> der) {
        if (der.empty()) return false;
        std::string actual = ComputeThumbprint(der);
        // The computed text has 40 plain hex digits, so an expected value that is empty or has
        // separators matches no certificate.
        if (ThumbprintEquals(actual, expected)) return true;
        spdlog::warn("[Peer] {} mismatch! Actual: {} Expected: {}", label, actual, expected);
        return false;
    };
}

namespace detail {

// The handle is borrowed: it lives only as long as the certificate, which keeps ownership.
gnutls_certificate_credentials_t CertificateAccess::Credentials(const SessionCertificate& certificate) {
    return certificate.m_native->credentials;
}

gnutls_certificate_credentials_t CertificateAccess::EmptyCredentials() {
    // One handle without a certificate is shared by callers and never freed, so they must not free
    // it either. If the allocation throws, the next call tries again.
    static const auto credentials = [] {
        gnutls_certificate_credentials_t c = nullptr;
        Check(gnutls_certificate_allocate_credentials(&c) == 0, "GnuTLS credentials");
        return c;
    }();
    return credentials;
}

}  // namespace detail
}  // namespace brevantix::quic

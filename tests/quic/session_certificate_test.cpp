/*
 * Checks the self-signed certificate that SessionCertificate creates, by reading its DER with
 * OpenSSL and comparing the result with what the object itself reports. The tests go from the
 * certificate's fields and exported private key to its thumbprint, then to the pin check built
 * from a thumbprint. One test also points HOME at a temporary directory to show that creation
 * leaves no files there. Each test makes its own certificates, so none depends on another's.
 */
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <filesystem>

#include "engine/quic/session_certificate.hpp"
#include "tests/testkit/temp_dir.hpp"

#include <gtest/gtest.h>

namespace brevantix::quic {
namespace {

using namespace std::chrono_literals;

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

// d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a local copy.
// Malformed input gives an empty pointer.
std::unique_ptr<X509, X509Deleter> Parse(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(SessionCertificate, ShapeOfTheCertificate) {
    const auto before = std::chrono::system_clock::now();
    auto cert = SessionCertificate::CreateSelfSigned();
    const auto after = std::chrono::system_clock::now();
    auto x = Parse(cert->Der());
    ASSERT_TRUE(x);
    char name[256];
    // The buffer is reused for the issuer below, so the subject must be compared before the second
    // call overwrites it.
    X509_NAME_oneline(X509_get_subject_name(x.get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=brevantix-peer");
    X509_NAME_oneline(X509_get_issuer_name(x.get()), name, sizeof name);
    EXPECT_STREQ(name, "/CN=brevantix-peer");
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    // This key is borrowed from the certificate: it must not be freed here and is valid only as
    // long as x.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 521);
    char group[64];
    size_t len = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &len);
    EXPECT_STREQ(group, "secp521r1");
    // Key usage: digital signature only, not critical; EKU: server auth then client auth, not critical.
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    // Searching from -1 includes the first extension. A missing one gives a negative index, which
    // the assertion stops before it reaches X509_get_ext.
    int idx = X509_get_ext_by_NID(x.get(), NID_key_usage, -1);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), idx)), 0);
    idx = X509_get_ext_by_NID(x.get(), NID_ext_key_usage, -1);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), idx)), 0);
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
    EXTENDED_KEY_USAGE_free(eku);
    // Validity: one day back, one year ahead (whole seconds).
    EXPECT_LE(cert->NotBefore(), before - 24h + 1s);
    // Certificate times hold whole seconds, so each bound allows one second either way.
    EXPECT_GE(cert->NotBefore(), before - 24h - 1s);
    EXPECT_GE(cert->NotAfter(), after + 24h * 365 - 1s);
    EXPECT_LE(cert->NotAfter(), after + 24h * 365 + 1s);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), std::chrono::system_clock::to_time_t(cert->NotBefore())), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x.get()), std::chrono::system_clock::to_time_t(cert->NotAfter())), 0);
    // The private key is exportable and belongs to the certificate.
    const unsigned char* p = cert->PrivateKeyDer().data();
    auto* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(cert->PrivateKeyDer().size()));
    ASSERT_TRUE(p8);
    // The conversion builds a separate key object, so both it and the PKCS#8 structure are freed
    // below.
    EVP_PKEY* priv = EVP_PKCS82PKEY(p8);
    EXPECT_EQ(X509_check_private_key(x.get(), priv), 1);
    EVP_PKEY_free(priv);
    PKCS8_PRIV_KEY_INFO_free(p8);
}

TEST(SessionCertificate, ThumbprintIsUpperCaseSha1OfDer) {
    auto cert = SessionCertificate::CreateSelfSigned();
    auto x = Parse(cert->Der());
    unsigned char md[20];
    unsigned int n = 0;
    X509_digest(x.get(), EVP_sha1(), md, &n);
    std::string expected;
    // Two padded digits per byte keep leading zeros: 0x0A becomes "0A", so 20 bytes give 40
    // characters.
    for (unsigned i = 0; i < n; ++i) expected += fmt::format("{:02X}", md[i]);
    EXPECT_EQ(cert->Thumbprint(), expected);
    EXPECT_EQ(cert->Thumbprint().size(), 40u);
}

TEST(SessionCertificate, EachCertificateIsNewAndNothingIsWritten) {
    testkit::TempDir home;
    const char* oldHome = std::getenv("HOME");
    // Copied first, because setenv may invalidate the pointer getenv returned; afterwards oldHome
    // serves only as a flag.
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.Path().c_str(), 1);
    auto a = SessionCertificate::CreateSelfSigned();
    auto b = SessionCertificate::CreateSelfSigned();
    if (oldHome) setenv("HOME", saved.c_str(), 1);
    EXPECT_NE(a->Thumbprint(), b->Thumbprint());
    EXPECT_NE(a->PrivateKeyDer(), b->PrivateKeyDer());
    EXPECT_TRUE(std::filesystem::is_empty(home.Path()));
}

TEST(SessionCertificate, PinningRule) {
    auto cert = SessionCertificate::CreateSelfSigned();
    auto other = SessionCertificate::CreateSelfSigned();
    std::string lower = cert->Thumbprint();
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(MakeThumbprintPin(cert->Thumbprint())(cert->Der()));
    EXPECT_TRUE(MakeThumbprintPin(lower)(cert->Der()));
    EXPECT_FALSE(MakeThumbprintPin(cert->Thumbprint())(other->Der()));
    // A missing value on either side, certificate or pin, must not count as a match.
    EXPECT_FALSE(MakeThumbprintPin(cert->Thumbprint())({}));
    EXPECT_FALSE(MakeThumbprintPin("")(cert->Der()));
}

}  // namespace
}  // namespace brevantix::quic

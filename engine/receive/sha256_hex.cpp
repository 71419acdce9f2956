/*
 * Feeds bytes through one OpenSSL digest context and spells the result as hexadecimal text. The
 * constructor prepares the context, Update may run repeatedly, and Final closes the digest.
 */
#include "engine/receive/sha256_hex.hpp"

#include <openssl/evp.h>

#include "engine/core/errors.hpp"

namespace brevantix {

Sha256Hex::Sha256Hex() : m_ctx(EVP_MD_CTX_new()) {
    if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(m_ctx);
        throw InvalidOperationException("SHA-256 is unavailable.");
    }
}

Sha256Hex::~Sha256Hex() { EVP_MD_CTX_free(m_ctx); }

void Sha256Hex::Update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(m_ctx, data, size) != 1) throw InvalidOperationException("SHA-256 failed.");
}

std::string Sha256Hex::Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_ctx, md, &len) != 1) throw InvalidOperationException("SHA-256 failed.");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0x3F becomes "3F".
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0xF]);
    }
    return out;
}

std::string Sha256Hex::Of(std::string_view text) {
    Sha256Hex h;
    h.Update(text);
    return h.Final();
}

}  // namespace brevantix

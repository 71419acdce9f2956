#pragma once
// Incremental SHA-256 with an upper-case hexadecimal result (OpenSSL EVP).
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brevantix {

class Sha256Hex {
public:
    Sha256Hex();
    ~Sha256Hex();
    Sha256Hex(const Sha256Hex&) = delete;
    Sha256Hex& operator=(const Sha256Hex&) = delete;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // 64 upper-case hexadecimal digits; call once.
    std::string Final();

    static std::string Of(std::string_view text);

private:
    evp_md_ctx_st* m_ctx;
};

}  // namespace brevantix

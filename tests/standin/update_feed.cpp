/*
 * Answers requests under one channel path with a signed package index and the package bytes,
 * keeping the listed bytes and the served bytes in separate maps so that they can differ. Nothing
 * is cached: Handle builds the index, and its signature, from the current state on each request
 * for them, so a changed switch shows in the next answer. One mutex guards that state, while the
 * two keys stay the same from construction to destruction and are read without it.
 */
#include "tests/standin/update_feed.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace brevantix::standin {

namespace {

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

std::string Base64(const unsigned char* data, std::size_t size) {
    // Four characters for every started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock appends. A 32-byte key needs 4 * 11 + 1 = 45, and the returned length of 44
    // then cuts the zero off.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 hashes internally, so no digest is named, and it signs the whole message in one
    // call.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return Base64(signature, size);
}

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

}  // namespace

struct UpdateFeed::Keys {
    EVP_PKEY* Signing = NewKey();
    EVP_PKEY* Other = NewKey();
    ~Keys() {
        EVP_PKEY_free(Signing);
        EVP_PKEY_free(Other);
    }
};

namespace {
// "/<channel>/", built by appending (GCC 12's Release build warns falsely on the operator+ form).
std::string ChannelPath(const std::string& channel) {
    std::string path(1, '/');
    path += channel;
    path += '/';
    return path;
}
}  // namespace

// m_channel is declared before m_indexChannel and so is initialized first: ChannelPath reads
// `channel` before it is moved from.
UpdateFeed::UpdateFeed(std::string channel)
    : m_channel(ChannelPath(channel)),
      m_indexChannel(std::move(channel)),
      m_expiry(std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                   .count()),
      m_keys(new Keys) {}

UpdateFeed::~UpdateFeed() { delete m_keys; }

// Gives the Signing key even while SignWithOtherKey is on, which is what makes verification fail
// then.
std::string UpdateFeed::PublicKey() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(m_keys->Signing, raw, &size);
    return Base64(raw, size);
}

// Fills both maps, so publishing a version again also undoes an earlier Tamper. The copy has to
// come before the move.
void UpdateFeed::Publish(const std::string& version, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_served[version] = bytes;
    m_packages[version] = std::move(bytes);
}

// m_packages stays as it was, so the index keeps the size and hash of the published bytes.
void UpdateFeed::Tamper(const std::string& version, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_served[version] = std::move(bytes);
}

void UpdateFeed::SignWithOtherKey(bool on) {
    std::lock_guard lock(m_mutex);
    m_otherKey = on;
}

void UpdateFeed::SetIndexChannel(std::string channel) {
    std::lock_guard lock(m_mutex);
    m_indexChannel = std::move(channel);
}

void UpdateFeed::SetIndexExpiry(std::int64_t unixSeconds) {
    std::lock_guard lock(m_mutex);
    m_expiry = unixSeconds;
}

// Includes requests answered with 404 under the channel, but not those Handle declined.
std::size_t UpdateFeed::RequestCount() const {
    std::lock_guard lock(m_mutex);
    std::size_t total = 0;
    for (const auto& [path, count] : m_requests) total += count;
    return total;
}

std::size_t UpdateFeed::RequestCount(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(path);
    return it == m_requests.end() ? 0 : it->second;
}

// The caller must hold m_mutex, which is not recursive. The map orders versions as text, so
// "1.10.0" comes before "1.9.0". Sorted entries and ordered keys make equal state give equal
// bytes, which the separately fetched signature depends on.
std::string UpdateFeed::IndexLocked() const {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& [version, bytes] : m_packages) {
        versions.push_back({{"version", version},
                            {"url", "brevantix-" + version},
                            {"size", bytes.size()},
                            {"sha256", Sha256Hex(bytes)}});
    }
    return nlohmann::ordered_json{{"channel", m_indexChannel}, {"expires", m_expiry}, {"versions", versions}}.dump();
}

std::optional<HttpExchangeResponse> UpdateFeed::Handle(const HttpExchangeRequest& request) {
    if (request.Method != "GET" || !request.Path.starts_with(m_channel)) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    ++m_requests[request.Path];
    // For "/linux-x64/brevantix-1.2.0" the name is "brevantix-1.2.0"; substr(10) below drops
    // "brevantix-" and leaves the map key "1.2.0".
    const std::string name = request.Path.substr(m_channel.size());
    HttpExchangeResponse response;
    if (name == "index.json") {
        response.Body = IndexLocked();
    } else if (name == "index.json.sig") {
        response.ContentType = "text/plain";
        // Signs a newly built index, so it matches an index.json fetched earlier only if no setter
        // or Publish changed the index in between.
        response.Body = Sign(m_otherKey ? m_keys->Other : m_keys->Signing, IndexLocked());
    } else if (name.starts_with("brevantix-") && m_served.contains(name.substr(10))) {
        response.ContentType = "application/octet-stream";
        response.Body = m_served.at(name.substr(10));
    } else {
        response.Status = 404;
        response.Body = "{}";
    }
    return response;
}

}  // namespace brevantix::standin

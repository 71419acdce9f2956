#pragma once
// The stand-in of the update feed: GET <prefix><channel>/index.json, index.json.sig and the packages it lists.
// The feed signs its index (which names its channel and an expiry) with an Ed25519 key made when it is constructed;
// switches serve a tampered package, a signature by another key, an index of another channel or an expired one. Every request is counted per path.
//
// Thread-safety: every member may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/http_route.hpp"

namespace brevantix::standin {

class UpdateFeed final : public IHttpRoute {
public:
    // Serves under "/<channel>/", e.g. "/linux-x64/".
    explicit UpdateFeed(std::string channel);
    ~UpdateFeed() override;

    std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) override;

    // Base64 of the raw public key that verifies the index.
    std::string PublicKey() const;

    // Lists `version` with the package `bytes` (size and SHA-256 computed from them), served at
    // "brevantix-<version>" relative to the channel.
    void Publish(const std::string& version, std::string bytes);
    // Serves `bytes` for the package of `version` instead of what the index describes.
    void Tamper(const std::string& version, std::string bytes);
    // Signs the index with a key other than PublicKey's.
    void SignWithOtherKey(bool on);
    // The channel the signed index names (by default the one it is served under) and its expiry in Unix seconds
    // (by default a day after the feed was made).
    void SetIndexChannel(std::string channel);
    void SetIndexExpiry(std::int64_t unixSeconds);

    std::size_t RequestCount() const;
    std::size_t RequestCount(const std::string& path) const;

private:
    std::string IndexLocked() const;

    struct Keys;
    const std::string m_channel;
    mutable std::mutex m_mutex;  // guards everything below
    std::map<std::string, std::string> m_packages;  // version -> bytes listed
    std::map<std::string, std::string> m_served;    // version -> bytes served
    bool m_otherKey = false;
    std::string m_indexChannel;
    std::int64_t m_expiry;
    std::map<std::string, std::size_t> m_requests;
    Keys* m_keys;
};

}  // namespace brevantix::standin

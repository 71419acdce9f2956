/*
 * Signs the canonical audit text with an EC key, checks a peer's signature and derives an id that
 * comes out the same in both directions. AuditSigningKey owns the OpenSSL key and throws on
 * failure, while AuditSigning wraps it for Base64 text and turns failures into nullopt or false.
 * AuditIdentity takes the facts about both parties from Apply; FillParties and DeterministicIdFor
 * then map local and remote to sender and receiver.
 */
#include "engine/receive/audit/audit_signing.hpp"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "engine/net/signaling_records.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/sha256_hex.hpp"

namespace brevantix {

namespace {

// The reason OpenSSL left on this thread's error queue, which is emptied.
std::string TakeOpenSslError() {
    // Reports the oldest entry and drops the rest, so a later failure on this thread cannot show a
    // stale reason.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void ThrowOpenSsl(const char* what) {
    throw SecurityException(fmt::format("{} failed: {}", what, TakeOpenSslError()));
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string DecimalOrEmpty(std::optional<std::int32_t> v) {
    return v ? std::to_string(*v) : std::string();
}

}  // namespace

std::string Sha256LowerHex(std::string_view bytes) {
    std::string hex = Sha256Hex::Of(bytes);
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return hex;
}

// Owns the key from the moment of the call. A throwing constructor gets no destructor call, so a
// refused key is freed here first; EVP_PKEY_free accepts null.
AuditSigningKey::AuditSigningKey(EVP_PKEY* key) : m_key(key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        EVP_PKEY_free(key);
        throw ArgumentException("An audit signing key must be an EC private key.");
    }
}

AuditSigningKey::~AuditSigningKey() {
    EVP_PKEY_free(m_key);
}

std::shared_ptr<AuditSigningKey> AuditSigningKey::CreateP256() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        ThrowOpenSsl("P-256 key generation");
    }
    return std::make_shared<AuditSigningKey>(key);
}

std::vector<std::uint8_t> AuditSigningKey::PublicKeySpki() const {
    // Held here and in SignSha256, so that one object's key is used by one thread at a time;
    // PublicKeySpkiBase64 relies on this lock.
    std::lock_guard lock(m_mutex);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(m_key, &der);
    if (length <= 0) {
        ThrowOpenSsl("Public key encoding");
    }
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string AuditSigningKey::PublicKeySpkiBase64() const {
    return Base64Encode(PublicKeySpki());
}

std::vector<std::uint8_t> AuditSigningKey::SignSha256(std::string_view data) const {
    std::lock_guard lock(m_mutex);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key) != 1) {
        ThrowOpenSsl("ECDSA signing set-up");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = 0;
    // With no output buffer this call only reports the largest possible size; the second one
    // signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, p, data.size()) != 1) {
        ThrowOpenSsl("ECDSA signing");
    }
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, p, data.size()) != 1) {
        ThrowOpenSsl("ECDSA signing");
    }
    // An ECDSA signature in DER varies in length: for P-256 the buffer has 72 bytes and the
    // signature often takes 70 or 71, so the unused end is cut off. Signing the same text twice
    // gives different bytes, so signatures are to be verified, not compared.
    signature.resize(length);
    return signature;
}

std::optional<std::string> AuditSigning::SignCsv(const AuditSigningKey* key, std::string_view canonicalJson) {
    if (key == nullptr) {
        return std::nullopt;
    }
    try {
        spdlog::info("[Audit] SignCsv local key tail: {}", KeyTail(key->PublicKeySpki()));
        return Base64Encode(key->SignSha256(canonicalJson));
    } catch (const std::exception& e) {
        spdlog::warn("[Audit] Failed to sign CSV: {}", DescribeException(e));
        return std::nullopt;
    }
}

// Undecodable input throws and ends in the catch below, which logs the reason; a signature that
// merely does not match returns false without a warning.
bool AuditSigning::VerifyCsvSignature(std::string_view canonicalJson, std::string_view signatureBase64,
                                      std::string_view publicKeyBase64) {
    try {
        const auto keyBytes = Base64DecodeForgiving(publicKeyBase64);
        if (!keyBytes) {
            throw FormatException("The public key is not valid Base64.");
        }
        spdlog::info("[Audit] VerifyCsvSignature remote key tail: {}", KeyTail(*keyBytes));
        const auto signature = Base64DecodeForgiving(signatureBase64);
        if (!signature) {
            throw FormatException("The signature is not valid Base64.");
        }
        const unsigned char* p = keyBytes->data();
        PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(keyBytes->size())));
        // d2i_PUBKEY moves p past what it parsed, so p has to stop at the end of the input: a
        // 91-byte P-256 key followed by one stray byte is refused.
        if (!key || p != keyBytes->data() + keyBytes->size()) {
            throw FormatException("The public key is not a DER SubjectPublicKeyInfo: " + TakeOpenSslError());
        }
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
            throw FormatException("The public key is not an EC key.");
        }
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
            ThrowOpenSsl("ECDSA verification set-up");
        }
        const int result =
            EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                             reinterpret_cast<const unsigned char*>(canonicalJson.data()), canonicalJson.size());
        // 0 is a signature that does not match; below 0 a malformed one. Both are a plain "no".
        ERR_clear_error();
        return result == 1;
    } catch (const std::exception& e) {
        ERR_clear_error();
        spdlog::warn("[Audit] CSV signature verification failed: {}", DescribeException(e));
        return false;
    }
}

std::string AuditSigning::KeyTail(std::span<const std::uint8_t> key) {
    const std::string text = Base64Encode(key);
    // Up to 6 key bytes encode to 8 characters or fewer, where a tail would show the whole key.
    if (text.size() <= 8) {
        return "(short)";
    }
    return text.substr(text.size() - 8);
}

// Sorts the user ids and the workspace ids so that direction does not matter. Batch "b1" with
// users 9 and 4 and workspaces 7 and none gives "b1|4|9||7"; the reverse call, users 4 and 9 and
// workspaces none and 7, gives the same text and so the same hash. A missing user counts as 0.
std::string AuditSigning::ComputeDeterministicId(std::string_view batchId, std::optional<std::int32_t> senderUserId,
                                                 std::optional<std::int32_t> receiverUserId,
                                                 std::optional<std::int32_t> senderWorkspaceId,
                                                 std::optional<std::int32_t> receiverWorkspaceId) {
    const std::int32_t a = senderUserId.value_or(0);
    const std::int32_t b = receiverUserId.value_or(0);
    auto first = senderWorkspaceId;
    auto second = receiverWorkspaceId;
    const std::int32_t c = first.value_or(0);
    const std::int32_t d = second.value_or(0);
    // Equal values (0 and a missing id) put the missing one first, so both directions agree.
    if (c > d || (c == d && first.has_value() && !second.has_value())) {
        std::swap(first, second);
    }
    // A missing workspace stays empty here while a real 0 is written as "0", so the two give
    // different ids.
    const std::string text = fmt::format("{}|{}|{}|{}|{}", batchId, std::min(a, b), std::max(a, b),
                                         DecimalOrEmpty(first), DecimalOrEmpty(second));
    return Sha256LowerHex(text);
}

void AuditIdentity::Apply(const PeerInfo& info, std::shared_ptr<AuditSigningKey> signingKey,
                          std::optional<std::string> fallbackSessionId,
                          std::optional<std::string> fallbackRemotePublicKey) {
    LocalAuditEnabled = info.local_audit_enabled;
    RemoteAuditEnabled = info.remote_audit_enabled;
    // Values from info win, and the fallbacks fill in only what it lacks. The project set by
    // ApplyHubAuditContext is left as it was.
    SessionId = info.session_id ? info.session_id : std::move(fallbackSessionId);
    RemotePublicKeyBase64 = info.remote_pub_key ? info.remote_pub_key : std::move(fallbackRemotePublicKey);
    SigningKey = std::move(signingKey);
    LocalUserId = info.local_user_id;
    RemoteUserId = info.remote_user_id;
    LocalWorkspaceId = info.local_workspace_id;
    RemoteWorkspaceId = info.remote_workspace_id;
    LocalEmail = info.local_email;
    RemoteEmail = info.remote_email;
}

void AuditIdentity::ApplyHubAuditContext(const Guid& projectId, std::optional<std::int32_t> projectOwnerId) {
    // An empty Guid means no project. The owner is kept regardless, but ToCanonicalJson leaves it
    // out without a project.
    HubProjectId = projectId.IsEmpty() ? std::nullopt : std::optional<Guid>(projectId);
    HubProjectOwnerId = projectOwnerId;
}

std::optional<std::string> AuditIdentity::SignCsv(std::string_view canonicalJson) const {
    return AuditSigning::SignCsv(SigningKey.get(), canonicalJson);
}

// Two peers passing opposite flags arrive at the same parties: local user 5 and remote 8 with true
// give sender 5, and on the other side local 8 and remote 5 with false give sender 5 too. A
// missing user becomes 0, but a missing workspace stays absent.
void AuditIdentity::FillParties(AuditEnvelope& envelope, bool localIsSender) const {
    const auto& senderUser = localIsSender ? LocalUserId : RemoteUserId;
    const auto& receiverUser = localIsSender ? RemoteUserId : LocalUserId;
    envelope.SenderUserId = senderUser.value_or(0);
    envelope.ReceiverUserId = receiverUser.value_or(0);
    envelope.SenderWorkspaceId = localIsSender ? LocalWorkspaceId : RemoteWorkspaceId;
    envelope.ReceiverWorkspaceId = localIsSender ? RemoteWorkspaceId : LocalWorkspaceId;
    envelope.ProjectId = HubProjectId;
    envelope.ProjectOwnerId = HubProjectOwnerId;
}

// ComputeDeterministicId sorts its ids, so both values of localIsSender lead to the same result.
std::string AuditIdentity::DeterministicIdFor(std::string_view batchId, bool localIsSender) const {
    return localIsSender ? AuditSigning::ComputeDeterministicId(batchId, LocalUserId, RemoteUserId, LocalWorkspaceId,
                                                                RemoteWorkspaceId)
                         : AuditSigning::ComputeDeterministicId(batchId, RemoteUserId, LocalUserId, RemoteWorkspaceId,
                                                                LocalWorkspaceId);
}

}  // namespace brevantix

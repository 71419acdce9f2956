#pragma once
// ECDSA signatures over canonical audit envelopes, the key fingerprint used in logs and the
// direction-independent id of a batch between two parties.
//
// Signatures: ECDSA with SHA-256 over the UTF-8 bytes of the text, DER SEQUENCE of r and s, standard Base64.
// Public keys: DER SubjectPublicKeyInfo in standard Base64. Keys made here are P-256; verification accepts
// whatever named curve the peer's key carries.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/guid.hpp"

namespace brevantix {

class AuditEnvelope;
struct PeerInfo;

// An ECDSA private key. One key serves several sessions at once, so signing holds its lock.
class AuditSigningKey {
public:
    // Takes ownership of an EC key with its private part. Throws ArgumentException for anything else.
    explicit AuditSigningKey(EVP_PKEY* key);
    ~AuditSigningKey();
    AuditSigningKey(const AuditSigningKey&) = delete;
    AuditSigningKey& operator=(const AuditSigningKey&) = delete;

    // A fresh key on the NIST P-256 curve. Throws SecurityException when the generator fails.
    static std::shared_ptr<AuditSigningKey> CreateP256();

    // DER SubjectPublicKeyInfo of the public half, and its Base64 (what the peer is handed).
    std::vector<std::uint8_t> PublicKeySpki() const;
    std::string PublicKeySpkiBase64() const;

    // DER ECDSA signature over the SHA-256 of the bytes, under the key's lock. Throws SecurityException.
    std::vector<std::uint8_t> SignSha256(std::string_view data) const;

private:
    mutable std::mutex m_mutex;  // held for every use of m_key
    EVP_PKEY* m_key;
};

class AuditSigning {
public:
    // Base64 signature of the text with the key; nullopt without a key (nothing logged) or when signing
    // fails (a warning is logged). Never throws.
    static std::optional<std::string> SignCsv(const AuditSigningKey* key, std::string_view canonicalJson);

    // Whether the Base64 DER signature verifies over the text with the Base64 SubjectPublicKeyInfo.
    // Malformed Base64, keys or signatures give false with a warning; never throws.
    static bool VerifyCsvSignature(std::string_view canonicalJson, std::string_view signatureBase64,
                                   std::string_view publicKeyBase64);

    // Last 8 characters of the key's Base64, or "(short)" when that text has 8 characters or fewer.
    static std::string KeyTail(std::span<const std::uint8_t> key);

    // SHA-256 (64 lower-case hex digits) of "batchId|minUser|maxUser|ws1|ws2": the user ids (0 when
    // missing) in ascending order, then the workspace ids in ascending order by value (missing counts as 0;
    // on a tie the missing one comes first) written in decimal or empty when missing. The same for both
    // directions and every attempt of one batch between the same two parties.
    static std::string ComputeDeterministicId(std::string_view batchId, std::optional<std::int32_t> senderUserId,
                                              std::optional<std::int32_t> receiverUserId,
                                              std::optional<std::int32_t> senderWorkspaceId,
                                              std::optional<std::int32_t> receiverWorkspaceId);
};

// The audit identity of one peer session, set once per connection before any batch and only read
// afterwards.
struct AuditIdentity {
    bool LocalAuditEnabled = false;
    bool RemoteAuditEnabled = false;
    std::optional<std::string> SessionId;
    std::shared_ptr<AuditSigningKey> SigningKey;
    std::optional<std::string> RemotePublicKeyBase64;
    std::optional<std::int32_t> LocalUserId;
    std::optional<std::int32_t> RemoteUserId;
    std::optional<std::int32_t> LocalWorkspaceId;
    std::optional<std::int32_t> RemoteWorkspaceId;
    std::optional<std::string> LocalEmail;
    std::optional<std::string> RemoteEmail;
    std::optional<Guid> HubProjectId;
    std::optional<std::int32_t> HubProjectOwnerId;

    // Audit is on for a batch when either side's workspace requires it.
    bool AuditOn() const { return LocalAuditEnabled || RemoteAuditEnabled; }

    // Copies the identities from the signaling peer information; the session id and the remote key fall
    // back to the given values when the information has none.
    void Apply(const PeerInfo& info, std::shared_ptr<AuditSigningKey> signingKey,
               std::optional<std::string> fallbackSessionId, std::optional<std::string> fallbackRemotePublicKey);

    // The hub project of the session: none for the all-zero GUID. The owner id is kept as given.
    void ApplyHubAuditContext(const Guid& projectId, std::optional<std::int32_t> projectOwnerId);

    // Signs with SigningKey (see AuditSigning::SignCsv).
    std::optional<std::string> SignCsv(std::string_view canonicalJson) const;

    // Fills the party fields of an envelope for a batch this peer sends (localIsSender) or receives:
    // user ids (0 when unknown), workspace ids, project and project owner.
    void FillParties(AuditEnvelope& envelope, bool localIsSender) const;

    // The deterministic id of a batch, with the sender's identities first on either side.
    std::string DeterministicIdFor(std::string_view batchId, bool localIsSender) const;
};

// 64 lower-case hex digits of the SHA-256 of the bytes (the form audit digests and ids take).
std::string Sha256LowerHex(std::string_view bytes);

}  // namespace brevantix

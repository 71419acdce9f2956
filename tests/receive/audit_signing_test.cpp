/*
 * Exercises the signing of audit texts with elliptic curve keys, the verification of such
 * signatures, and the identity data that sender and receiver put into an envelope. Signing yields
 * Base64 text or none, and verification yields true or false; bad input is reported by a log
 * warning and not by an exception. AuditIdentity holds one side's view as local and remote values,
 * which a flag maps to sender and receiver. The central test joins these parts: both sides build
 * an envelope on their own, and the sender's signature must verify on the receiver's text. That
 * requires equal deterministic ids, manifest hashes and JSON bytes.
 */
#include "engine/receive/audit/audit_signing.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "engine/net/signaling_records.hpp"
#include "engine/core/base64.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::audit_signing_test {
namespace {

// The functions are named after CSV but sign any text, and here they are given JSON like that of
// an envelope.
constexpr std::string_view kText = R"({"TransferId":"abc","Status":"intent"})";

TEST(AuditSigningTest, SignatureVerifiesAndAnyChangeBreaksIt) {
    const auto key = AuditSigningKey::CreateP256();
    const auto signature = AuditSigning::SignCsv(key.get(), kText);
    ASSERT_TRUE(signature);
    const std::string publicKey = key->PublicKeySpkiBase64();
    EXPECT_TRUE(AuditSigning::VerifyCsvSignature(kText, *signature, publicKey));

    std::string flipped(kText);
    // Index 5 is the n in TransferId, so the name becomes TraXsferId. One changed byte has to be
    // enough to make verification fail.
    flipped[5] = 'X';
    EXPECT_FALSE(AuditSigning::VerifyCsvSignature(flipped, *signature, publicKey));

    // Another key, or a signature of other bytes, does not verify.
    EXPECT_FALSE(
        AuditSigning::VerifyCsvSignature(kText, *signature, AuditSigningKey::CreateP256()->PublicKeySpkiBase64()));
    // This signature is valid for the flipped text and made with the right key, so the failure
    // comes from the text alone.
    EXPECT_FALSE(AuditSigning::VerifyCsvSignature(kText, *AuditSigning::SignCsv(key.get(), flipped), publicKey));
}

TEST(AuditSigningTest, SignatureIsDerOverSha256) {
    const auto key = AuditSigningKey::CreateP256();
    const auto signature = Base64DecodeStrict(*AuditSigning::SignCsv(key.get(), kText));
    ASSERT_TRUE(signature);
    // DER SEQUENCE of two INTEGERs: 0x30, length, 0x02 ...
    ASSERT_GE(signature->size(), 8u);
    EXPECT_EQ((*signature)[0], 0x30);
    // One length byte suffices on P-256: each INTEGER takes at most 33 bytes of value and 2 of
    // header, so the content is at most 70 bytes, below the 128 where DER switches to a longer
    // length form.
    EXPECT_EQ((*signature)[1], signature->size() - 2);
    EXPECT_EQ((*signature)[2], 0x02);
}

TEST(AuditSigningTest, PeerKeyOnP521Verifies) {
    // New keys are made on P-256, but a public key in SPKI form names its own curve, so
    // verification has to follow the key it is given and not assume P-256.
    AuditSigningKey key(EVP_EC_gen("P-521"));
    const auto signature = AuditSigning::SignCsv(&key, kText);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(AuditSigning::VerifyCsvSignature(kText, *signature, key.PublicKeySpkiBase64()));
    EXPECT_FALSE(AuditSigning::VerifyCsvSignature(std::string(kText) + " ", *signature, key.PublicKeySpkiBase64()));
}

TEST(AuditSigningTest, MalformedInputGivesFalseWithAWarning) {
    const auto key = AuditSigningKey::CreateP256();
    const std::string signature = *AuditSigning::SignCsv(key.get(), kText);
    const std::string publicKey = key->PublicKeySpkiBase64();
    // Valid Base64 whose bytes begin like a DER SEQUENCE but do not form a public key. The input
    // passes the decoding step and has to be turned down when the key is read.
    const std::string notEc = Base64Encode(std::string_view("\x30\x03\x02\x01\x01", 5));
    struct Case {
        std::string Signature;
        std::string Key;
    };
    // The cases cover each input on its own: text that is not Base64, empty text, and Base64 that
    // decodes to something other than a key or a signature. The other input stays valid each time,
    // so the outcome can be traced to one cause.
    const Case cases[] = {
        {signature, "not base64!"},
        {"***", publicKey},
        {signature, ""},
        {signature, Base64Encode(std::string_view("garbage"))},
        {signature, notEc},
        {Base64Encode(std::string_view("not a DER signature")), publicKey},
        {"", publicKey},
    };
    for (const auto& c : cases) {
        testkit::LogCapture log;
        // Starting from true makes the check below meaningful: if the call threw, result would
        // keep this value and the test would fail there too.
        bool result = true;
        EXPECT_NO_THROW(result = AuditSigning::VerifyCsvSignature(kText, c.Signature, c.Key));
        EXPECT_FALSE(result) << c.Signature << " / " << c.Key;
    }
    testkit::LogCapture log;
    EXPECT_FALSE(AuditSigning::VerifyCsvSignature(kText, signature, "not base64!"));
    // Filtering by prefix leaves other log lines out of the count. A failure gives exactly one
    // such warning, and it is the last entry written.
    const auto warnings = log.LinesStartingWith("[Audit] CSV signature verification failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log.Entries().back().Level, spdlog::level::warn);
}

TEST(AuditSigningTest, LogsTheKeyTails) {
    const auto key = AuditSigningKey::CreateP256();
    const std::string publicKey = key->PublicKeySpkiBase64();
    testkit::LogCapture log;
    const auto signature = AuditSigning::SignCsv(key.get(), kText);
    ASSERT_TRUE(AuditSigning::VerifyCsvSignature(kText, *signature, publicKey));
    // The tail is the last 8 characters of the Base64 public key. Signer and verifier log the same
    // tail for one key pair, so the logs of both sides can be matched without writing the whole
    // key.
    const std::string tail = publicKey.substr(publicKey.size() - 8);
    EXPECT_EQ(log.LinesStartingWith("[Audit] SignCsv local key tail: " + tail).size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[Audit] VerifyCsvSignature remote key tail: " + tail).size(), 1u);
}

// Having no key is a normal state, for a null pointer as well as for a new AuditIdentity, so the
// result is none and nothing is logged. A key that is present but cannot sign does log a warning.
TEST(AuditSigningTest, NoKeyGivesNoneSilently) {
    testkit::LogCapture log;
    EXPECT_FALSE(AuditSigning::SignCsv(nullptr, kText).has_value());
    EXPECT_FALSE(AuditIdentity().SignCsv(kText).has_value());
    EXPECT_TRUE(log.Entries().empty());
}

TEST(AuditSigningTest, PublicOnlyKeyFailsToSignWithAWarning) {
    const auto full = AuditSigningKey::CreateP256();
    const auto spki = full->PublicKeySpki();
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it needs a variable
    // of its own. The SPKI form holds no private part, which leaves a key that can verify but not
    // sign.
    const unsigned char* p = spki.data();
    AuditSigningKey publicOnly(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    testkit::LogCapture log;
    EXPECT_FALSE(AuditSigning::SignCsv(&publicOnly, kText).has_value());
    EXPECT_EQ(log.LinesStartingWith("[Audit] Failed to sign CSV").size(), 1u);
}

// A tail needs more than 8 Base64 characters. With exactly 8 it would be the entire key, so
// KeyTail returns (short) instead.
TEST(AuditSigningTest, KeyTail) {
    // 6 bytes -> 8 Base64 characters; 7 bytes -> 12.
    EXPECT_EQ(AuditSigning::KeyTail(std::vector<std::uint8_t>(6, 0)), "(short)");
    EXPECT_EQ(AuditSigning::KeyTail(std::vector<std::uint8_t>{}), "(short)");
    const std::vector<std::uint8_t> seven{1, 2, 3, 4, 5, 6, 7};
    const std::string b64 = Base64Encode(seven);
    // Seven bytes encode to 12 characters including padding, so the tail starts at offset 4.
    EXPECT_EQ(AuditSigning::KeyTail(seven), b64.substr(b64.size() - 8));
}

// The hashed text holds the batch id, then the two user ids and then the two workspace ids, each
// pair with the smaller value first. Sender 42 and receiver 7 therefore become 7|42. A missing
// workspace sorts before any number and is written as empty text, which gives the doubled bar
// before the 3.
TEST(AuditSigningTest, DeterministicIdText) {
    // abc|7|42||3
    EXPECT_EQ(AuditSigning::ComputeDeterministicId("abc", 42, 7, 3, std::nullopt),
              "ad3b9bd3b5ed56e8e1b3cc82d10d79de474d87bbde5b5d96d95c11e28f9b6a73");
}

// Swapping sender and receiver must not change the id, since each pair is ordered before hashing.
TEST(AuditSigningTest, DeterministicIdIsSymmetric) {
    using O = std::optional<std::int32_t>;
    struct Case {
        O SenderUser, ReceiverUser, SenderWs, ReceiverWs;
    };
    // The cases include missing, equal and negative ids as well as workspace 0, the places where
    // ordering the pairs could go wrong.
    const Case cases[] = {
        {42, 7, 3, std::nullopt},  {7, 42, 3, 9},           {std::nullopt, 5, std::nullopt, std::nullopt}, {1, 1, 2, 2},
        {-4, 3, -1, std::nullopt}, {8, 9, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto forward =
            AuditSigning::ComputeDeterministicId("batch", c.SenderUser, c.ReceiverUser, c.SenderWs, c.ReceiverWs);
        // Users and workspaces are swapped together here, as they would be if the other side were
        // the sender.
        const auto backward =
            AuditSigning::ComputeDeterministicId("batch", c.ReceiverUser, c.SenderUser, c.ReceiverWs, c.SenderWs);
        EXPECT_EQ(forward, backward);
        // A SHA-256 hash has 32 bytes, written as 64 hex digits.
        EXPECT_EQ(forward.size(), 64u);
        EXPECT_NE(forward, AuditSigning::ComputeDeterministicId("batch2", c.SenderUser, c.ReceiverUser, c.SenderWs,
                                                                c.ReceiverWs));
    }
    // Both workspaces missing: the text ends in "||".
    EXPECT_EQ(AuditSigning::ComputeDeterministicId("b", 1, 2, std::nullopt, std::nullopt),
              Sha256LowerHex(std::string_view("b|1|2||")));
    // Workspace 0 is a value of its own and not the same as a missing one: it is written as 0 and
    // sorts after the empty text.
    EXPECT_EQ(AuditSigning::ComputeDeterministicId("b", 1, 2, 0, std::nullopt),
              Sha256LowerHex(std::string_view("b|1|2||0")));
}

// The sender and the receiver build the intent envelope each from their own view of one batch: the same
// text, so the sender's signature verifies on the receiver's text.
TEST(AuditSigningTest, SenderAndReceiverBuildTheSameEnvelope) {
    const std::int64_t t = 638'000'000'000'000'000;
    NetworkManifest senderView;
    senderView.BatchId = "batch-7";
    // The paths contain quotes, a semicolon and a non-ASCII letter, one file is empty, and one
    // time lies 7 ticks after the others. Both sides must turn all of this into the same CSV bytes
    // for the hashes to agree.
    for (const auto& [path, length, ticks] : std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>>{
             {"docs/a \"b\".txt", 1152, t}, {"empty/.brevantix-temp", 0, t}, {"x;y/\xC3\xA9.bin", 5'000'000, t + 7}}) {
        NetworkManifestFile f;
        f.RelativePath = path;
        f.Length = length;
        f.LastWriteTimeUtc = {ticks, 0};
        senderView.Files.push_back(f);
    }
    // The receiver read the manifest with times at another offset: the same instants.
    NetworkManifest receiverView = senderView;
    for (auto& f : receiverView.Files) {
        // Ticks count the clock time at the given offset. Adding 120 minutes of ticks, 7200
        // seconds' worth, together with an offset of 120 leaves the instant unchanged, so the CSV
        // hash must not change either.
        f.LastWriteTimeUtc = {f.LastWriteTimeUtc.Ticks + 120LL * 60 * kTicksPerSecond, 120};
    }

    AuditIdentity sender;
    sender.LocalUserId = 42;
    sender.RemoteUserId = 7;
    sender.LocalWorkspaceId = 3;
    sender.SessionId = "s1";
    sender.SigningKey = AuditSigningKey::CreateP256();
    sender.ApplyHubAuditContext(Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"), 42);
    // Mirrors the sender: what is local there is remote here, so workspace 3 is now the remote
    // one. The receiver gets the public key alone, which is enough to verify.
    AuditIdentity receiver;
    receiver.LocalUserId = 7;
    receiver.RemoteUserId = 42;
    receiver.RemoteWorkspaceId = 3;
    receiver.SessionId = "s1";
    receiver.RemotePublicKeyBase64 = sender.SigningKey->PublicKeySpkiBase64();
    receiver.ApplyHubAuditContext(Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"), 42);

    // Uses the identity and manifest of one side only. The flag says whether the local values
    // belong to the sender, and the same value must go to DeterministicIdFor and FillParties for
    // the envelope to be consistent.
    auto build = [](const AuditIdentity& id, const NetworkManifest& m, bool localIsSender) {
        AuditEnvelope e;
        e.TransferId = "0123456789abcdef0123456789abcdef";
        e.BatchId = m.BatchId;
        e.SessionId = id.SessionId;
        e.DeterministicId = id.DeterministicIdFor(m.BatchId, localIsSender);
        e.CsvHash = ManifestCsvExporter::ComputeCsvAndHash(m, true).second;
        // The sum of the three file lengths: 1152 + 0 + 5000000.
        e.TotalBytes = 5'001'152;
        e.FileCount = static_cast<std::int32_t>(m.Files.size());
        id.FillParties(e, localIsSender);
        return e;
    };
    const auto senderEnvelope = build(sender, senderView, true);
    const auto receiverEnvelope = build(receiver, receiverView, false);
    EXPECT_EQ(senderEnvelope.CsvHash, receiverEnvelope.CsvHash);
    EXPECT_EQ(senderEnvelope.DeterministicId, receiverEnvelope.DeterministicId);
    EXPECT_EQ(*senderEnvelope.DeterministicId, AuditSigning::ComputeDeterministicId("batch-7", 42, 7, 3, std::nullopt));
    EXPECT_EQ(senderEnvelope.SenderUserId, 42);
    EXPECT_EQ(senderEnvelope.ReceiverUserId, 7);
    const auto text = senderEnvelope.ToCanonicalJson();
    // An assertion that stops the test, because the signature check below depends on both texts
    // being the same to the byte.
    ASSERT_EQ(text, receiverEnvelope.ToCanonicalJson());

    const auto signature = sender.SignCsv(text);
    ASSERT_TRUE(signature);
    // Verifies against the text the receiver built itself and not the text the sender signed,
    // which is the property this test exists for.
    EXPECT_TRUE(AuditSigning::VerifyCsvSignature(receiverEnvelope.ToCanonicalJson(), *signature,
                                                 *receiver.RemotePublicKeyBase64));
}

TEST(AuditSigningTest, HubContextWithTheEmptyGuidLeavesNoProject) {
    AuditIdentity id;
    // The empty Guid stands for no project. The owner id 42 is passed too, but an envelope without
    // a project id does not write the owner, so neither member may appear.
    id.ApplyHubAuditContext(Guid::Empty(), 42);
    AuditEnvelope e;
    id.FillParties(e, true);
    EXPECT_FALSE(e.ProjectId.has_value());
    // Both member names begin with Project, so a single search covers the project id and the owner
    // id.
    EXPECT_EQ(e.ToCanonicalJson().find("Project"), std::string::npos);
}

TEST(AuditSigningTest, ApplyTakesFallbacksOnlyWhenTheInfoHasNone) {
    PeerInfo info;
    info.remote_user_id = 7;
    info.local_user_id = 42;
    info.local_email = "l@x";
    info.remote_email = "r@x";
    info.remote_pub_key = "KEY";
    info.remote_audit_enabled = true;
    info.local_workspace_id = 3;
    AuditIdentity id;
    // The info has no session id but does have a key, so the session comes from the fallback while
    // the fallback key is ignored.
    id.Apply(info, nullptr, "fallback-session", "fallback-key");
    EXPECT_EQ(id.SessionId, "fallback-session");
    EXPECT_EQ(id.RemotePublicKeyBase64, "KEY");
    // Auditing counts as on although no signing key was passed, so AuditOn must not be read as a
    // promise that SignCsv gives a result.
    EXPECT_TRUE(id.AuditOn());
    EXPECT_EQ(id.LocalWorkspaceId, 3);
    EXPECT_FALSE(id.RemoteWorkspaceId.has_value());
    EXPECT_EQ(id.RemoteEmail, "r@x");
    EXPECT_EQ(id.SigningKey, nullptr);

    info.session_id = "own";
    info.remote_pub_key.reset();
    info.remote_audit_enabled = false;
    // Applies to the same object again to show that old values are replaced. With no key in the
    // info and no fallback, the earlier KEY has to disappear and not linger.
    id.Apply(info, AuditSigningKey::CreateP256(), "fallback-session", std::nullopt);
    EXPECT_EQ(id.SessionId, "own");
    EXPECT_FALSE(id.RemotePublicKeyBase64.has_value());
    EXPECT_FALSE(id.AuditOn());
    EXPECT_NE(id.SigningKey, nullptr);
}

}  // namespace
}  // namespace brevantix::audit_signing_test

// The account client as the application wires it: the stand-in's account API over TLS, a real Secret Service,
// and the application's stores on a temporary database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/account/auth_manager.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/jwt_expiry.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/time.hpp"
#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "tests/app/services/account/auth_fixture.hpp"
#include "tests/app/services/secrets/secret_service_session.hpp"

namespace brevantix::account_end_to_end_test {
namespace {

// The steps run in this order because they share one manager and one database: the key won at
// sign-in backs the token, the invitation, the refresh and the upload, and sign-out comes last
// because it removes that key.
TEST(AccountEndToEnd, SignInTokenInviteRefreshAuditUploadAndSignOut) {
    BREVANTIX_REQUIRE_SECRET_SERVICE();
    testing::AuthFixture f;
    const std::string cs = testkit::CopyTemplateDatabase(f.Folder / "e2e" / "app.db");
    auto services = f.MakeServicesOverDatabase(cs);
    SecretStoreSettings keyring;
    keyring.MarkerFolder = f.Folder / "BrevantixData";
    // The fresh GUID gives this run its own service attribute, so entries left in the real keyring
    // by another run are not picked up as this one's key.
    keyring.ServiceAttribute = "Brevantix-e2e-" + Guid::NewGuid().ToStringN();
    services.OpenSecretStore = [keyring]() -> std::unique_ptr<ISecretStore> {
        return LibsecretSecretStore::Open(keyring);
    };
    AuthManager manager(services);
    f.Run(manager.InitializeAsync());
    // Read before sign-in so that the last block can compare it with the value after sign-out.
    const std::string machineId = manager.GetOrCreateMachineId();

    // Sign-in: the two-factor question, then the code.
    const std::string email = " TwoFA@Studio.test ";
    // The address goes in with blanks around it and mixed case, while the stored record is
    // compared with kTwoFactorEmail below. An absent two-factor flag counts as false and ends the
    // test here.
    LoginResponse login = f.Run(manager.LoginAsync(email, "pw", std::nullopt));
    ASSERT_TRUE(login.Requires2fa.value_or(false));
    // The password alone must not leave a key behind; one appears only after the second call,
    // which repeats the password together with the code.
    EXPECT_EQ(manager.GetApiKey(), std::nullopt);
    login = f.Run(manager.LoginAsync(email, "pw", testing::kTwoFactorCode));
    ASSERT_EQ(login.ApiKey, testing::kTwoFactorKey) << login.Error.value_or("");
    EXPECT_EQ(manager.GetApiKey(), testing::kTwoFactorKey);
    EXPECT_EQ(AccountRecordStore::Load(cs).CachedEmail, testing::kTwoFactorEmail);

    // A signaling token whose expiry lies ahead.
    const TokenResponse token = f.Run(manager.GenerateTokenAsync());
    ASSERT_EQ(token.Failure, TokenRequestFailure::None) << token.Error.value_or("");
    std::int64_t expiresAt = 0;
    // The expiry is read out of the token itself and is in ticks, the same unit as UtcNowTicks, so
    // the two compare directly.
    ASSERT_TRUE(JwtExpiry::TryGetExpiry(token.Token, expiresAt));
    EXPECT_GT(expiresAt, UtcNowTicks());

    // An invitation.
    const SendInviteResponse invite = f.Run(manager.SendInviteEmailAsync("guest@client.test", "K7Q2XM", 9));
    EXPECT_TRUE(invite.IsSuccess()) << invite.Error.value_or("");

    // The workspace was renamed on the service: the refresh stores it and keeps the signed-in e-mail.
    auto renamed = nlohmann::json::parse(standin::DefaultAccountRecordJson());
    // Starting from the default record and changing one field keeps the rest of the document valid
    // for the parser.
    renamed["workspace"]["public_name"] = "Renamed Studio";
    f.Api->SetAccountRecord(testing::kTwoFactorEmail, renamed.dump());
    EXPECT_TRUE(f.Run(manager.RefreshAccountRecordAsync()));
    const AccountRecord refreshed = AccountRecordStore::Load(cs);
    ASSERT_TRUE(refreshed.Workspace);
    EXPECT_EQ(refreshed.Workspace->PublicName, "Renamed Studio");
    EXPECT_EQ(refreshed.CachedEmail, testing::kTwoFactorEmail);

    // An audit row goes all the way: envelope, presigned URL, the manifest with its checksum, deletion.
    const std::string csv = "\xef\xbb\xbfPath,Size\r\nreport.pdf,1024\r\n";
    const std::string hash = ToLowerInvariant(Sha256Hex::Of(csv));
    testkit::WriteFile(f.Folder / "AuditLogs" / (hash + ".csv"), csv);
    AuditEnvelope envelope;
    envelope.TransferId = "e2e-transfer";
    envelope.CsvHash = hash;
    PendingAuditLog row;
    row.TransferId = "e2e-transfer";
    row.EnvelopeJson = envelope.ToCanonicalJson();
    row.SenderSig = "sender";
    row.ReceiverSig = "receiver";
    row.CsvFilePath = (f.Folder / "AuditLogs" / (hash + ".csv")).string();
    CancellationSource stop;
    // The loop starts before the row exists, so the row has to be found by a running loop, not
    // prepared for it.
    auto loop = SpawnTask(f.Server.Executor(), manager.ProcessPendingUploadsAsync(stop.Token()), "uploader");
    AuditLogManager::Insert(row, cs);
    ASSERT_TRUE(f.Log.WaitForLine("[AuditUploader] CSV uploaded successfully for transfer e2e-transfer",
                                  std::chrono::seconds(30)));
    // Cancelled only after the CSV line has been logged, since an earlier stop could cut the
    // upload short. Waiting for the task's end then ensures that no cycle is still changing rows
    // while the checks read them.
    stop.Cancel();
    f.Run(loop.WaitAsync());
    EXPECT_EQ(f.Api->Manifests().at(hash), csv);
    ASSERT_EQ(f.Api->Envelopes().size(), 1u);
    EXPECT_EQ(f.Api->Envelopes()[0].EnvelopeJson, row.EnvelopeJson);
    // A lookup covers one state, so the four of them together tell a deleted row from one that
    // merely moved to another stage.
    for (auto state : {AuditUploadState::EnvelopePending, AuditUploadState::EnvelopeCompleted,
                       AuditUploadState::ManifestCompleted, AuditUploadState::Completed}) {
        EXPECT_TRUE(AuditLogManager::GetByUploadState(state, 10, cs).empty());
    }

    // Sign-out: key and record go, the machine identifier stays.
    f.Run(manager.LogoutAsync());
    EXPECT_EQ(manager.GetApiKey(), std::nullopt);
    // Comparing with a default-constructed record shows that the workspace and the cached e-mail
    // went together.
    EXPECT_EQ(AccountRecordStore::Load(cs), AccountRecord{});
    EXPECT_EQ(manager.GetOrCreateMachineId(), machineId);
    EXPECT_EQ(f.Api->CountRequests("app-logout"), 1u);
}

}  // namespace
}  // namespace brevantix::account_end_to_end_test

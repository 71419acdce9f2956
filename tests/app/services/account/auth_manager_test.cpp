#include "app/services/account/auth_manager.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "engine/core/async/worker_pool.hpp"
#include "tests/app/services/account/auth_fixture.hpp"

namespace brevantix::auth_manager_test {
namespace {

using testing::AuthFixture;
using testing::kOwnerEmail;
using testing::kOwnerKey;
using testing::kTwoFactorCode;
using testing::kTwoFactorEmail;
using testing::kTwoFactorKey;

constexpr const char* kConnectFailed =
    "Unable to connect to the server. Please check your internet connection and try again.";
constexpr const char* kUnexpected = "An unexpected error occurred while connecting to the server.";
constexpr const char* kKeyringFailure =
    "Your API key could not be stored: no system keyring (Secret Service) answered, or it is locked. Unlock your "
    "keyring or set one up on your session bus, then sign in again.";

standin::EndpointFault Answer(int status, std::optional<std::string> body = std::nullopt, bool html = false) {
    standin::EndpointFault fault;
    fault.Status = status;
    fault.Body = std::move(body);
    fault.HtmlBody = html;
    return fault;
}

size_t CountLines(const testkit::LogCapture& log, const std::string& prefix) {
    return log.LinesStartingWith(prefix).size();
}

TEST(AuthManagerSignIn, OnlyAStoredKeyMakesASignIn) {
    struct Case {
        std::string Name;
        std::string Email;
        std::optional<std::string> Otp;
        std::optional<standin::EndpointFault> Fault;
        std::function<void(AuthFixture&)> Break;  // breaks the keyring or the record store
        std::optional<std::string> Error;         // expected error text
        bool TwoFactor = false;
        std::optional<std::string> StoredKey;     // the key in the secrets blob afterwards
        std::optional<std::string> CachedEmail;   // the stored record's e-mail afterwards; none: no record
    };
    const std::vector<Case> cases = {
        {"success, e-mail trimmed and lower-cased in the record", "  Owner@Studio.TEST \t", std::nullopt,
         std::nullopt, nullptr, std::nullopt, false, kOwnerKey, kOwnerEmail},
        {"two-factor asked", kTwoFactorEmail, std::nullopt, std::nullopt, nullptr, std::nullopt, true, std::nullopt,
         std::nullopt},
        {"two-factor code accepted", kTwoFactorEmail, " " + kTwoFactorCode + " ", std::nullopt, nullptr,
         std::nullopt, false, kTwoFactorKey, kTwoFactorEmail},
        {"wrong two-factor code", kTwoFactorEmail, std::string("000000"), std::nullopt, nullptr,
         std::string("Invalid two-factor code."), true, std::nullopt, std::nullopt},
        {"401 with the service's text", "nobody@studio.test", std::nullopt, std::nullopt, nullptr,
         std::string("Invalid email or password."), false, std::nullopt, std::nullopt},
        {"2xx without a key", kOwnerEmail, std::nullopt, Answer(200, R"({"subscription":null})"), nullptr,
         std::string(kUnexpected), false, std::nullopt, std::nullopt},
        {"2xx with a blank key and an error", kOwnerEmail, std::nullopt,
         Answer(200, R"({"api_key":"  ","error":"Account suspended."})"), nullptr, std::string("Account suspended."),
         false, std::nullopt, std::nullopt},
        {"a key in a failure reply is no sign-in", kOwnerEmail, std::nullopt,
         Answer(500, R"({"api_key":"key-x","error":null})"), nullptr, std::string(kUnexpected), false, std::nullopt,
         std::nullopt},
        {"body null", kOwnerEmail, std::nullopt, Answer(200, "null"), nullptr,
         std::string("Failed to parse response"), false, std::nullopt, std::nullopt},
        {"HTML page", kOwnerEmail, std::nullopt, Answer(502, std::nullopt, true), nullptr, std::string(kUnexpected),
         false, std::nullopt, std::nullopt},
        {"keyring refuses the key", kOwnerEmail, std::nullopt, std::nullopt,
         [](AuthFixture& f) { f.Store->FailSave = true; },
         std::string(kKeyringFailure),
         false, std::nullopt, std::nullopt},
        {"keyring cannot be read", kOwnerEmail, std::nullopt, std::nullopt,
         [](AuthFixture& f) { f.Store->FailLoad = true; },
         std::string(kKeyringFailure),
         false, std::nullopt, std::nullopt},
        {"record cannot be stored: the key is taken back", kOwnerEmail, std::nullopt, std::nullopt,
         [](AuthFixture& f) { f.Record.FailSave = true; }, std::string(kUnexpected), false, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AuthFixture f;
        auto manager = f.MakeManager();
        if (c.Fault) f.Api->SetFault("app-login", *c.Fault);
        if (c.Break) c.Break(f);
        const LoginResponse reply = f.Run(manager->LoginAsync(c.Email, "pw", c.Otp));
        EXPECT_EQ(reply.Error, c.Error);
        EXPECT_EQ(reply.Requires2fa.value_or(false), c.TwoFactor);
        EXPECT_EQ(reply.ApiKey.has_value(), c.StoredKey.has_value());
        f.Store->FailLoad = false;
        EXPECT_EQ(manager->ReadBlob().ApiKey, c.StoredKey);
        const auto record = f.Record.Load();
        EXPECT_EQ(record ? record->CachedEmail : std::nullopt, c.CachedEmail);
    }
}

TEST(AuthManagerSignIn, SendsTheTrimmedEMailAndNoAuthorization) {
    AuthFixture f;
    auto manager = f.MakeManager();
    f.Run(manager->LoginAsync(" Owner@Studio.TEST ", " pw ", std::nullopt));
    const auto requests = f.Api->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].Body);
    EXPECT_EQ(body, nlohmann::json::parse(R"({"email":"Owner@Studio.TEST","password":" pw ","otp_code":null})"));
    EXPECT_FALSE(requests[0].Headers.count("authorization"));
}

TEST(AuthManagerSignIn, NetworkDownGivesTheConnectionText) {
    AuthFixture f;
    auto manager = f.MakeManager(AuthFixture::DownBase());
    const LoginResponse reply = f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    EXPECT_EQ(reply.Error, kConnectFailed);
    EXPECT_EQ(CountLines(f.Log, "[AuthManager] Login failed: "), 1u);
}

TEST(AuthManagerToken, FailuresKeepTheKeyAndLogOnlyWhenTheServiceChanges) {
    AuthFixture f;
    auto manager = f.MakeManager();
    // Signed out: no request at all.
    TokenResponse reply = f.Run(manager->GenerateTokenAsync());
    EXPECT_EQ(reply.Failure, TokenRequestFailure::AuthenticationRequired);
    EXPECT_EQ(reply.Error, "Not logged in");
    EXPECT_EQ(f.Api->CountRequests("generate-token"), 0u);
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));

    const std::string unavailable = "[AuthManager] Token service is temporarily unavailable";
    const std::string restored = "[AuthManager] Token service connection restored.";
    struct Step {
        std::string Name;
        std::optional<standin::EndpointFault> Fault;
        TokenRequestFailure Failure;
        std::optional<std::string> Error;
        size_t UnavailableLines;  // in the log so far
        size_t RestoredLines;
    };
    const std::vector<Step> steps = {
        {"token", std::nullopt, TokenRequestFailure::None, std::nullopt, 0, 0},
        {"500", Answer(500), TokenRequestFailure::Unavailable,
         std::string("Token request failed with status 500. Please try again."), 1, 0},
        {"500 again: no second warning", Answer(500), TokenRequestFailure::Unavailable,
         std::string("Token request failed with status 500. Please try again."), 1, 0},
        {"403: the service answered", Answer(403), TokenRequestFailure::AuthenticationRequired,
         std::string("Your sign-in has expired. Please sign in again."), 1, 1},
        {"blank token with an error", Answer(200, R"({"token":" ","error":"Quota reached."})"),
         TokenRequestFailure::Unavailable, std::string("Quota reached."), 2, 1},
        {"401", Answer(401), TokenRequestFailure::AuthenticationRequired,
         std::string("Your sign-in has expired. Please sign in again."), 2, 2},
        {"blank token without an error", Answer(200, R"({"token":""})"), TokenRequestFailure::Unavailable,
         std::string("Failed to parse response"), 3, 2},
        {"not JSON", Answer(200, "<html>"), TokenRequestFailure::Unavailable, std::string(kUnexpected), 3, 2},
        {"token again", std::nullopt, TokenRequestFailure::None, std::nullopt, 3, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        f.Api->ClearFaults();
        if (step.Fault) f.Api->SetFault("generate-token", *step.Fault);
        reply = f.Run(manager->GenerateTokenAsync());
        EXPECT_EQ(reply.Failure, step.Failure);
        EXPECT_EQ(reply.Error, step.Error);
        EXPECT_EQ(reply.Token.has_value() && !reply.Token->empty(), step.Failure == TokenRequestFailure::None);
        EXPECT_EQ(CountLines(f.Log, unavailable), step.UnavailableLines);
        EXPECT_EQ(CountLines(f.Log, restored), step.RestoredLines);
        EXPECT_EQ(manager->GetApiKey(), kOwnerKey);  // never cleared by a token failure
    }
    EXPECT_EQ(f.Api->Requests().back().Headers.at("authorization"), "Bearer " + kOwnerKey);

    // The network down: the connection text, one warning for the change.
    AuthFixture down;
    down.Store->SetBytes(f.Store->Bytes());
    auto offline = down.MakeManager(AuthFixture::DownBase());
    reply = down.Run(offline->GenerateTokenAsync());
    EXPECT_EQ(reply.Failure, TokenRequestFailure::Unavailable);
    EXPECT_EQ(reply.Error, kConnectFailed);
    EXPECT_EQ(CountLines(down.Log, unavailable), 1u);
    EXPECT_EQ(offline->GetApiKey(), kOwnerKey);
}

TEST(AuthManagerToken, TheCallersCancellationIsThrown) {
    AuthFixture f;
    auto manager = f.MakeManager();
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    standin::EndpointFault stalled;
    stalled.StallBody = true;
    f.Api->SetFault("generate-token", stalled);
    WorkerPool timers(1);
    CancellationSource source;
    source.CancelAfter(std::chrono::milliseconds(200), timers.GetExecutor());
    EXPECT_THROW(f.Run(manager->GenerateTokenAsync(source.Token())), OperationCanceledException);
}

TEST(AuthManagerInvite, LocalChecksComeFirstThenTheServiceAnswers) {
    struct Case {
        std::string Name;
        bool SignedIn;
        std::string Email;
        std::string Code;
        std::optional<standin::EndpointFault> Fault;
        std::optional<std::string> Error;
        std::optional<std::string> Message;
        size_t Requests;
    };
    const std::vector<Case> cases = {
        {"signed out", false, "guest@x.test", "ABC123", std::nullopt, std::string("Not logged in."), std::nullopt, 0},
        {"blank e-mail", true, " \t", "ABC123", std::nullopt, std::string("Email and code are required."),
         std::nullopt, 0},
        {"blank code", true, "guest@x.test", "  ", std::nullopt, std::string("Email and code are required."),
         std::nullopt, 0},
        {"13-character code", true, "guest@x.test", "ABCDEFGHIJKLM", std::nullopt,
         std::string("Code must be 12 characters or less."), std::nullopt, 0},
        {"12 characters with a non-BMP one count 13 units", true, "guest@x.test", "ABCDEFGHIJK\xf0\x9f\x98\x80",
         std::nullopt, std::string("Code must be 12 characters or less."), std::nullopt, 0},
        {"leading space in the e-mail", true, " guest@x.test", "ABC123", std::nullopt,
         std::string("Invalid email address format."), std::nullopt, 0},
        {"no dot after the at", true, "guest@localhost", "ABC123", std::nullopt,
         std::string("Invalid email address format."), std::nullopt, 0},
        {"two ats", true, "a@b@c.test", "ABC123", std::nullopt, std::string("Invalid email address format."),
         std::nullopt, 0},
        {"sent", true, "g\xc3\xa4st@x.test", "ABC123", std::nullopt, std::nullopt, std::string("Invite sent."), 1},
        {"429 ignores the body", true, "guest@x.test", "ABC123", Answer(429, R"({"error":"slow"})"),
         std::string("Rate limit exceeded. You can only send 100 invites per day."), std::nullopt, 1},
        {"error body", true, "guest@x.test", "ABC123", Answer(400, R"({"error":"Unknown room."})"),
         std::string("Unknown room."), std::nullopt, 1},
        {"empty error counts as sent", true, "guest@x.test", "ABC123", Answer(200, R"({"message":"ok","error":""})"),
         std::string(""), std::string("ok"), 1},
        {"failure status, body null", true, "guest@x.test", "ABC123", Answer(500, "null"),
         std::string("Request failed with status: 500"), std::nullopt, 1},
        {"success status, body null", true, "guest@x.test", "ABC123", Answer(200, "null"),
         std::string("Failed to parse response."), std::nullopt, 1},
        {"HTML page", true, "guest@x.test", "ABC123", Answer(502, std::nullopt, true), std::string(kUnexpected),
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AuthFixture f;
        auto manager = f.MakeManager();
        if (c.SignedIn) f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
        if (c.Fault) f.Api->SetFault("send-invite", *c.Fault);
        const SendInviteResponse reply = f.Run(manager->SendInviteEmailAsync(c.Email, c.Code, 7));
        EXPECT_EQ(reply.Error, c.Error);
        EXPECT_EQ(reply.Message, c.Message);
        EXPECT_EQ(f.Api->CountRequests("send-invite"), c.Requests);
    }
    AuthFixture f;
    auto manager = f.MakeManager();
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    f.Run(manager->SendInviteEmailAsync("guest@x.test", "ABC123", 7));
    const auto request = f.Api->Requests().back();
    EXPECT_EQ(nlohmann::json::parse(request.Body),
              nlohmann::json::parse(R"({"email":"guest@x.test","code":"ABC123","minutes":7})"));
    EXPECT_EQ(request.Headers.at("authorization"), "Bearer " + kOwnerKey);
}

TEST(AuthManagerLogout, ClearsTheKeyAndRecordEvenOfflineAndKeepsTheMachineId) {
    AuthFixture f;
    auto manager = f.MakeManager();
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    const std::string machineId = manager->GetOrCreateMachineId();
    ASSERT_TRUE(f.Record.Load());

    auto offline = f.MakeManager(AuthFixture::DownBase());  // the same keyring and record, no service
    f.Run(offline->LogoutAsync());
    EXPECT_EQ(offline->GetApiKey(), std::nullopt);
    EXPECT_FALSE(f.Record.Load());
    EXPECT_EQ(offline->GetOrCreateMachineId(), machineId);
    EXPECT_EQ(CountLines(f.Log, "[AuthManager] LogoutAsync API call failed"), 1u);

    // Online: the service is told, with the key.
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    f.Run(manager->LogoutAsync());
    EXPECT_EQ(f.Api->CountRequests("app-logout"), 1u);
    EXPECT_EQ(f.Api->Requests().back().Headers.at("authorization"), "Bearer " + kOwnerKey);
    EXPECT_EQ(manager->GetApiKey(), std::nullopt);
}

TEST(AuthManagerRefresh, StoresTheNewRecordOr401SignsOut) {
    AuthFixture f;
    auto manager = f.MakeManager();
    EXPECT_FALSE(f.Run(manager->RefreshAccountRecordAsync()));  // signed out: nothing asked
    EXPECT_EQ(f.Api->CountRequests("account"), 0u);

    f.Run(manager->LoginAsync("Owner@Studio.test", "pw", std::nullopt));
    auto changed = nlohmann::json::parse(standin::DefaultAccountRecordJson());
    changed["workspace"]["public_name"] = "Renamed Studio";
    changed["cached_email"] = "someone@else.test";  // the service's copy never replaces the signed-in e-mail
    f.Api->SetAccountRecord(kOwnerEmail, changed.dump());
    EXPECT_TRUE(f.Run(manager->RefreshAccountRecordAsync()));
    auto record = f.Record.Load();
    ASSERT_TRUE(record && record->Workspace);
    EXPECT_EQ(record->Workspace->PublicName, "Renamed Studio");
    EXPECT_EQ(record->CachedEmail, kOwnerEmail);
    EXPECT_EQ(f.Api->Requests().back().Headers.at("authorization"), "Bearer " + kOwnerKey);

    // Other failures change nothing.
    for (const auto& fault : {Answer(500), Answer(200, R"({"subscription":null})"), Answer(502, std::nullopt, true),
                              Answer(403)}) {
        f.Api->SetFault("account", fault);
        EXPECT_FALSE(f.Run(manager->RefreshAccountRecordAsync()));
        EXPECT_EQ(manager->GetApiKey(), kOwnerKey);
        EXPECT_EQ(f.Record.Load(), record);
    }
    // 401: the key and the record go.
    f.Api->SetFault("account", Answer(401));
    EXPECT_FALSE(f.Run(manager->RefreshAccountRecordAsync()));
    EXPECT_EQ(manager->GetApiKey(), std::nullopt);
    EXPECT_FALSE(f.Record.Load());
}

// Signed in as the owner; the refresh started by RefreshHeldInItsSave stays inside its record save until
// Release, so a test can start another change of the account meanwhile.
class HeldRefreshSave {
public:
    HeldRefreshSave() {
        AuthManager::Services services = f.MakeServices();
        services.SaveAccountRecord = [this](const std::optional<AccountRecord>& record) {
            if (record && m_holdNextRecord.exchange(false)) {
                m_saving.set_value();
                m_released.wait();
            }
            f.Record.Save(record);
        };
        Manager = std::make_unique<AuthManager>(std::move(services));
        f.Run(Manager->InitializeAsync());
        f.Run(Manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    }
    ~HeldRefreshSave() {
        Release();
        if (m_refresh.valid()) m_refresh.wait();
    }

    // True once the refresh is inside its save.
    bool RefreshHeldInItsSave() {
        m_holdNextRecord = true;
        m_refresh = std::async(std::launch::async, [this] { return f.Run(Manager->RefreshAccountRecordAsync()); });
        return m_saving.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    void Release() {
        if (!std::exchange(m_releasedOnce, true)) m_release.set_value();
    }
    void WaitForTheRefresh() { m_refresh.get(); }

    AuthFixture f;
    std::unique_ptr<AuthManager> Manager;

private:
    std::atomic<bool> m_holdNextRecord{false};
    std::promise<void> m_saving;
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    bool m_releasedOnce = false;
    std::future<bool> m_refresh;
};

// A sign-out that starts while a refresh is storing its record must win: the user stays signed out.
TEST(AuthManagerRefresh, ASignOutDuringTheRefreshSaveLeavesNoRecord) {
    HeldRefreshSave held;
    ASSERT_TRUE(held.RefreshHeldInItsSave());
    auto logout = std::async(std::launch::async, [&] { held.f.Run(held.Manager->LogoutAsync()); });
    // The sign-out must not finish while the refresh is still saving.
    EXPECT_EQ(logout.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    held.Release();
    logout.get();
    held.WaitForTheRefresh();
    EXPECT_FALSE(held.f.Record.Load());
    EXPECT_EQ(held.Manager->GetApiKey(), std::nullopt);
}

// A sign-in that starts while a refresh is storing the previous account's record waits for it, so the refresh
// cannot store its record over the new account's afterwards.
TEST(AuthManagerRefresh, ASignInDuringTheRefreshSaveKeepsTheNewAccount) {
    HeldRefreshSave held;
    ASSERT_TRUE(held.RefreshHeldInItsSave());
    auto login = std::async(std::launch::async, [&] {
        return held.f.Run(held.Manager->LoginAsync(kTwoFactorEmail, "pw", kTwoFactorCode));
    });
    // The sign-in must not store its key and record while the refresh is still saving.
    EXPECT_EQ(login.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    held.Release();
    EXPECT_TRUE(login.get().ApiKey.has_value());
    held.WaitForTheRefresh();
    const auto record = held.f.Record.Load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->CachedEmail, kTwoFactorEmail);
    EXPECT_EQ(held.Manager->GetApiKey(), kTwoFactorKey);
}

TEST(AuthManagerSecrets, OneMachineIdPerInstallationAndOnePerRunWhenTheKeyringFails) {
    {
        AuthFixture f;
        auto manager = f.MakeManager();
        const std::string id = manager->GetOrCreateMachineId();
        EXPECT_TRUE(Guid::TryParseExact(id, 'D')) << id;
        EXPECT_EQ(id, Guid::Parse(id).ToString());  // lower case
        EXPECT_EQ(manager->GetOrCreateMachineId(), id);
        auto later = f.MakeManager();  // a later run with the same keyring
        EXPECT_EQ(later->GetOrCreateMachineId(), id);
        EXPECT_EQ(nlohmann::json::parse(*f.Store->Bytes()),
                  nlohmann::json::parse("{\"ApiKey\":null,\"MachineId\":\"" + id + "\"}"));
    }
    {
        // No keyring at all: signed out, one identifier for the run, a new one in the next run.
        AuthFixture f;
        f.FailOpen = true;
        auto manager = f.MakeManager();
        const std::string id = manager->GetOrCreateMachineId();
        EXPECT_EQ(manager->GetOrCreateMachineId(), id);
        EXPECT_NE(f.MakeManager()->GetOrCreateMachineId(), id);
        EXPECT_EQ(manager->GetApiKey(), std::nullopt);
        EXPECT_EQ(CountLines(f.Log, "[AuthManager] Failed to initialize secure storage"), 2u);
        EXPECT_EQ(CountLines(f.Log, "[AuthManager] Failed to read or write machine ID"), 0u) << "there is no store";
    }
    {
        // A keyring that opens but cannot be read or written: still one identifier for the run.
        AuthFixture f;
        auto manager = f.MakeManager();
        f.Store->FailLoad = true;
        f.Store->FailSave = true;
        const std::string id = manager->GetOrCreateMachineId();
        EXPECT_EQ(manager->GetOrCreateMachineId(), id);
        EXPECT_EQ(manager->GetApiKey(), std::nullopt);
        EXPECT_EQ(CountLines(f.Log, "[AuthManager] Failed to read or write machine ID from secure storage"), 2u);
    }
    {
        // A keyring whose item is not the blob's JSON: an empty blob (signed out) and a new identifier, stored.
        AuthFixture f;
        auto manager = f.MakeManager();
        f.Store->SetBytes("{not json");
        EXPECT_EQ(manager->GetApiKey(), std::nullopt);
        const std::string id = manager->GetOrCreateMachineId();
        EXPECT_EQ(manager->GetOrCreateMachineId(), id);
        EXPECT_NE(f.Store->Bytes()->find(id), std::string::npos);
        EXPECT_GE(CountLines(f.Log, "[AuthManager] Failed to read secrets blob"), 1u);
    }
}

TEST(AuthManagerSecrets, AnApiKeySourceReplacesTheKeyringsKey) {
    AuthFixture f;
    auto services = f.MakeServices();
    services.ApiKey = [] { return std::optional<std::string>(kOwnerKey); };
    AuthManager manager(services);
    f.Run(manager.InitializeAsync());
    EXPECT_EQ(manager.GetApiKey(), kOwnerKey);
    EXPECT_EQ(f.Run(manager.GenerateTokenAsync()).Failure, TokenRequestFailure::None);
}

TEST(AuthManagerAudit, UploadsOnlyWithAuditLoggingInTheStoredRecord) {
    AuthFixture f;
    auto manager = f.MakeManager();
    EXPECT_FALSE(manager->ReadAuditUploadEnabled());  // no record
    f.Run(manager->LoginAsync(kOwnerEmail, "pw", std::nullopt));
    EXPECT_TRUE(manager->ReadAuditUploadEnabled());  // the stand-in's record has it on
    auto off = nlohmann::json::parse(standin::DefaultAccountRecordJson());
    off["workspace"]["settings"]["audit_logging"] = false;
    f.Api->SetAccountRecord(kOwnerEmail, off.dump());
    f.Run(manager->RefreshAccountRecordAsync());
    EXPECT_FALSE(manager->ReadAuditUploadEnabled());
}

}  // namespace
}  // namespace brevantix::auth_manager_test

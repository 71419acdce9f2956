#include "app/services/account/auth_manager.hpp"

#include <spdlog/spdlog.h>

#include "app/services/http/http_client.hpp"
#include "app/services/secrets/secret_store.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/utils/small_stores.hpp"
#include "app/utils/workspace_port_preferences_store.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/text_pattern.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/store/database_manager.hpp"

namespace brevantix {

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kConnectFailed =
    "Unable to connect to the server. Please check your internet connection and try again.";
constexpr const char* kUnexpected = "An unexpected error occurred while connecting to the server.";
constexpr const char* kParseFailed = "Failed to parse response";
constexpr const char* kKeyringRefused =
    "Your API key could not be stored: no system keyring (Secret Service) answered, or it is locked. Unlock your "
    "keyring or set one up on your session bus, then sign in again.";
constexpr const char* kSignInExpired = "Your sign-in has expired. Please sign in again.";
constexpr std::size_t kMaxInviteCodeLength = 12;

// Network failures and time-outs, as the replies tell them apart from everything else.
bool IsConnectionFailure(const std::exception& e) {
    return dynamic_cast<const HttpRequestException*>(&e) != nullptr ||
           dynamic_cast<const TimeoutException*>(&e) != nullptr;
}

bool IsValidInviteEmail(const std::string& email) {
    static const TextPattern pattern(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
    try {
        return pattern.IsMatch(email);
    } catch (const ArgumentException&) {
        return false;  // not UTF-8
    }
}

HttpRequestMessage JsonPost(std::string url, std::string body, std::string bearer) {
    HttpRequestMessage request;
    request.Method = "POST";
    request.Url = std::move(url);
    request.Body = std::move(body);
    request.ContentType = kJsonContentType;
    request.BearerToken = std::move(bearer);
    return request;
}

std::shared_ptr<HttpClient> SharedUploadClient() {
    static const std::shared_ptr<HttpClient> client = [] {
        HttpClientOptions options;
        // No time-out for the whole upload, but a stalled one (under 1 KiB/s for a minute) is given up.
        options.LowSpeedBytesPerSecond = 1024;
        options.LowSpeedTime = std::chrono::seconds(60);
        return std::make_shared<HttpClient>(options);
    }();
    return client;
}

}  // namespace

AuthManager::Services AuthManager::DefaultServices() {
    Services services;
    HttpClientOptions api;
    api.BaseAddress = ServiceEndpoints::Current().AccountApiBase;
    api.Timeout = kAccountApiTimeout;
    services.ApiClient = std::make_shared<HttpClient>(api);
    services.UploadClient = SharedUploadClient();
    services.LoadAccountRecord = [] { return AccountRecordStore::Load(); };
    services.SaveAccountRecord = [](const std::optional<AccountRecord>& record) {
        const WorkspacePortPreferencesStore store(DatabaseManager::ConnectionString());
        if (record) {
            store.SaveAccountRecord(*record);
        } else {
            store.ClearAccountRecord();
        }
    };
    services.OpenSecretStore = []() -> std::unique_ptr<ISecretStore> {
        return LibsecretSecretStore::Open(DefaultSecretStoreSettings());
    };
    services.Uploader = DefaultAuditUploaderOptions();
    return services;
}

AuthManager::AuthManager() : AuthManager(DefaultServices()) {}

AuthManager::AuthManager(std::shared_ptr<HttpClient> apiClient, ApiKeySource apiKey, AccountRecordLoader loader)
    : AuthManager([&] {
          Services services = DefaultServices();
          services.ApiClient = std::move(apiClient);
          services.ApiKey = std::move(apiKey);
          services.LoadAccountRecord = std::move(loader);
          return services;
      }()) {}

AuthManager::AuthManager(Services services)
    : m_services(std::move(services)),
      m_uploader(*m_services.ApiClient, *m_services.UploadClient, [this] { return GetApiKey(); },
                 [this] { return ReadAuditUploadEnabled(); }, m_services.Uploader) {}

AuthManager::~AuthManager() = default;

boost::asio::awaitable<void> AuthManager::InitializeAsync() {
    co_await RunBlocking([&] {
        std::unique_ptr<ISecretStore> store;
        try {
            store = m_services.OpenSecretStore();
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[AuthManager] Failed to initialize secure storage", e);
            return;
        }
        ISecretStore* opened = store.get();
        {
            std::lock_guard lock(m_storeMutex);
            m_store = std::move(store);
        }
        try {
            opened->VerifyPersistence();
        } catch (const std::exception& e) {
            LogException(spdlog::level::err,
                         "[AuthManager] Failed to initialize secure storage: the store did not keep a test entry", e);
        }
    });
}

// ---- sign-in, tokens, sign-out, invites, refresh ----

boost::asio::awaitable<LoginResponse> AuthManager::LoginAsync(std::string email, std::string password,
                                                              std::optional<std::string> otpCode) {
    const std::string trimmedEmail(TrimWhiteSpace(email));
    LoginRequest request;
    request.Email = trimmedEmail;
    request.Password = std::move(password);
    if (otpCode) request.OtpCode = std::string(TrimWhiteSpace(*otpCode));
    std::exception_ptr failure;
    std::optional<LoginResponse> reply;
    bool keyStored = false;
    try {
        const HttpResponseMessage response = co_await m_services.ApiClient->SendAsync(
            JsonPost("app-login", GuiJsonContext::Default().Serialize(request), {}));
        reply = GuiJsonContext::Default().Deserialize<LoginResponse>(response.ReadAsString());
        if (!reply) {
            LoginResponse parseFailed;
            parseFailed.Error = kParseFailed;
            co_return parseFailed;
        }
        if (!response.IsSuccessStatusCode() || IsBlank(reply->ApiKey)) {
            // Not signed in: a two-factor request, or a failure with the service's text or the generic one.
            reply->ApiKey.reset();
            reply->Subscription.reset();
            if (!reply->Requires2fa.value_or(false) && IsBlank(reply->Error)) reply->Error = kUnexpected;
            co_return *reply;
        }
        if (reply->Subscription) reply->Subscription->CachedEmail = ToLowerInvariant(trimmedEmail);
        // The key and the record change in one step under the account lock: a refresh that read the new key
        // must not store a record from before the sign-in over the one stored here.
        const bool refusedKey = co_await RunBlocking([&] {
            std::lock_guard lock(m_accountMutex);
            SecretsBlob blob;
            // A blob that could not be read would lose its machine identifier if it were replaced now.
            if (TryReadBlob(blob) == BlobRead::Failed || !TryWriteBlob(reply->ApiKey, blob.MachineId)) return true;
            keyStored = true;
            m_services.SaveAccountRecord(reply->Subscription);
            return false;
        });
        if (refusedKey) {
            LoginResponse refused;
            refused.Error = kKeyringRefused;
            co_return refused;
        }
        co_return *reply;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, fmt::format("[AuthManager] Login failed: {}", e.what()), e);
        failure = std::current_exception();
    }
    // The key and the record go together: a key whose record could not be stored is taken back.
    if (keyStored) {
        co_await RunBlocking([&] {
            std::lock_guard lock(m_accountMutex);
            ClearApiKey();
        });
    }
    LoginResponse failed;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        failed.Error = IsConnectionFailure(e) ? kConnectFailed : kUnexpected;
    }
    co_return failed;
}

boost::asio::awaitable<TokenResponse> AuthManager::GenerateTokenAsync(CancellationToken cancellationToken) {
    const auto apiKey = co_await RunBlocking([&] { return GetApiKey(); });
    if (!apiKey) {
        TokenResponse signedOut;
        signedOut.Error = "Not logged in";
        signedOut.Failure = TokenRequestFailure::AuthenticationRequired;
        co_return signedOut;
    }
    try {
        HttpRequestMessage request;
        request.Url = "generate-token";
        request.BearerToken = *apiKey;
        const HttpResponseMessage response = co_await m_services.ApiClient->SendAsync(request, cancellationToken);
        if (response.StatusCode == 401 || response.StatusCode == 403) {
            FireTokenService(TokenServiceTrigger::RequestSucceeded);  // the service answered; the key stays
            TokenResponse expired;
            expired.Error = kSignInExpired;
            expired.Failure = TokenRequestFailure::AuthenticationRequired;
            co_return expired;
        }
        if (!response.IsSuccessStatusCode()) {
            co_return TokenServiceUnavailable(
                fmt::format("Token request failed with status {}. Please try again.", response.StatusCode));
        }
        auto reply = GuiJsonContext::Default().Deserialize<TokenResponse>(response.ReadAsString());
        if (!reply || IsBlank(reply->Token)) {
            co_return TokenServiceUnavailable(reply && !IsBlank(reply->Error) ? *reply->Error : kParseFailed);
        }
        FireTokenService(TokenServiceTrigger::RequestSucceeded);
        reply->Failure = TokenRequestFailure::None;
        co_return *reply;
    } catch (const OperationCanceledException&) {
        if (cancellationToken.IsCancellationRequested()) throw;
        co_return TokenServiceUnavailable(kConnectFailed);
    } catch (const std::exception& e) {
        if (IsConnectionFailure(e)) co_return TokenServiceUnavailable(kConnectFailed);
        LogException(spdlog::level::err, "[AuthManager] GenerateTokenAsync failed unexpectedly.", e);
        co_return TokenServiceUnavailable(kUnexpected);
    }
}

boost::asio::awaitable<void> AuthManager::LogoutAsync() {
    const auto apiKey = co_await RunBlocking([&] { return GetApiKey(); });
    if (apiKey) {
        try {
            HttpRequestMessage request;
            request.Method = "POST";
            request.Url = "app-logout";
            request.BearerToken = *apiKey;
            co_await m_services.ApiClient->SendAsync(request);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[AuthManager] LogoutAsync API call failed", e);
        }
    }
    co_await RunBlocking([&] {
        std::lock_guard lock(m_accountMutex);
        ClearApiKey();
        try {
            m_services.SaveAccountRecord(std::nullopt);
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[AuthManager] Could not delete the stored account record", e);
        }
    });
}

boost::asio::awaitable<SendInviteResponse> AuthManager::SendInviteEmailAsync(std::string email, std::string code,
                                                                             std::int32_t minutes) {
    auto refused = [](const char* text) {
        SendInviteResponse response;
        response.Error = text;
        return response;
    };
    const auto apiKey = co_await RunBlocking([&] { return GetApiKey(); });
    if (!apiKey) co_return refused("Not logged in.");
    if (IsBlank(email) || IsBlank(code)) co_return refused("Email and code are required.");
    if (Utf16Length(code) > kMaxInviteCodeLength) co_return refused("Code must be 12 characters or less.");
    // Checked before trimming: surrounding white space fails it.
    if (!IsValidInviteEmail(email)) co_return refused("Invalid email address format.");
    std::exception_ptr failure;
    try {
        SendInviteRequest request;
        request.Email = std::string(TrimWhiteSpace(email));
        request.Code = code;
        request.Minutes = minutes;
        const HttpResponseMessage response = co_await m_services.ApiClient->SendAsync(
            JsonPost("send-invite", GuiJsonContext::Default().Serialize(request), *apiKey));
        if (response.StatusCode == 429) co_return refused("Rate limit exceeded. You can only send 100 invites per day.");
        auto reply = GuiJsonContext::Default().Deserialize<SendInviteResponse>(response.ReadAsString());
        if (reply) co_return *reply;
        if (response.IsSuccessStatusCode()) co_return refused("Failed to parse response.");
        SendInviteResponse failed;
        failed.Error = fmt::format("Request failed with status: {}", response.StatusCode);
        co_return failed;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[AuthManager] SendInviteEmailAsync failed.", e);
        co_return refused(IsConnectionFailure(e) ? kConnectFailed : kUnexpected);
    }
}

boost::asio::awaitable<bool> AuthManager::RefreshAccountRecordAsync(CancellationToken cancellationToken) {
    const auto apiKey = co_await RunBlocking([&] { return GetApiKey(); });
    if (!apiKey) co_return false;
    bool unauthorized = false;
    std::optional<AccountRecord> record;
    try {
        HttpRequestMessage request;
        request.Url = "account";
        request.BearerToken = *apiKey;
        const HttpResponseMessage response = co_await m_services.ApiClient->SendAsync(request, cancellationToken);
        if (response.StatusCode == 401) {
            unauthorized = true;
        } else if (response.IsSuccessStatusCode()) {
            const JsonValue document = ParseJsonDocument(response.ReadAsString());
            if (document.is_object()) {
                for (const auto& [name, value] : document.items()) {
                    if (EqualsOrdinalIgnoreCase(name, "subscription")) {
                        record = GuiJsonContext::Default().FromValue<AccountRecord>(value);
                    }
                }
            }
        } else {
            spdlog::warn("[AuthManager] Account refresh failed with status {}", response.StatusCode);
        }
    } catch (const OperationCanceledException&) {
        if (cancellationToken.IsCancellationRequested()) throw;
        spdlog::warn("[AuthManager] Account refresh timed out");
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Account refresh failed", e);
    }
    if (unauthorized) {
        spdlog::warn("[AuthManager] The account API refused the stored API key; signing out");
        co_await RunBlocking([&] {
            std::lock_guard lock(m_accountMutex);
            ClearApiKey();
            m_services.SaveAccountRecord(std::nullopt);
        });
        co_return false;
    }
    if (!record) co_return false;
    co_return co_await RunBlocking([&] {
        std::lock_guard lock(m_accountMutex);
        // Signed out, or another account signed in, while the request ran: the answer is stale.
        if (GetApiKey() != apiKey) return false;
        record->CachedEmail = m_services.LoadAccountRecord().CachedEmail;
        m_services.SaveAccountRecord(record);
        return true;
    });
}

// ---- the token-service machine ----

void AuthManager::FireTokenService(TokenServiceTrigger trigger) {
    try {
        std::lock_guard lock(m_tokenMutex);
        m_tokenService.TryFire(trigger);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[AuthManager] Could not update token service availability.", e);
    }
}

TokenResponse AuthManager::TokenServiceUnavailable(std::string message) {
    FireTokenService(TokenServiceTrigger::RequestFailed);
    TokenResponse response;
    response.Error = std::move(message);
    response.Failure = TokenRequestFailure::Unavailable;
    return response;
}

// ---- the secrets blob ----

ISecretStore* AuthManager::Store() {
    std::lock_guard lock(m_storeMutex);
    return m_store.get();
}

const std::string& AuthManager::MemoryMachineId() {
    std::lock_guard lock(m_storeMutex);
    if (m_memoryMachineId.empty()) m_memoryMachineId = Guid::NewGuid().ToString();
    return m_memoryMachineId;
}

AuthManager::BlobRead AuthManager::TryReadBlob(SecretsBlob& blob) {
    blob = SecretsBlob{};
    ISecretStore* store = Store();
    if (!store) return BlobRead::Failed;
    try {
        const auto bytes = store->Load();
        if (!bytes || bytes->empty()) return BlobRead::Empty;
        auto parsed = GuiJsonContext::Default().Deserialize<SecretsBlob>(*bytes);
        if (!parsed) return BlobRead::Empty;
        blob = std::move(*parsed);
        return BlobRead::Found;
    } catch (const InvalidDataException& e) {
        // Unreadable content reads as an empty blob.
        LogException(spdlog::level::err, "[AuthManager] Failed to read secrets blob", e);
        return BlobRead::Empty;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[AuthManager] Failed to read secrets blob", e);
        return BlobRead::Failed;
    }
}

bool AuthManager::TryWriteBlob(std::optional<std::string> apiKey, std::optional<std::string> machineId) {
    ISecretStore* store = Store();
    if (!store) return false;
    try {
        SecretsBlob blob;
        blob.ApiKey = std::move(apiKey);
        blob.MachineId = std::move(machineId);
        store->Save(GuiJsonContext::Default().Serialize(blob));
        return true;
    } catch (const std::exception& e) {
        LogException(spdlog::level::err, "[AuthManager] Failed to write secrets blob", e);
        return false;
    }
}

SecretsBlob AuthManager::ReadBlob() {
    SecretsBlob blob;
    TryReadBlob(blob);
    return blob;
}

void AuthManager::WriteBlob(std::optional<std::string> apiKey, std::optional<std::string> machineId) {
    TryWriteBlob(std::move(apiKey), std::move(machineId));
}

std::optional<std::string> AuthManager::GetApiKey() {
    std::optional<std::string> key = m_services.ApiKey ? m_services.ApiKey() : ReadBlob().ApiKey;
    if (IsBlank(key)) return std::nullopt;
    return key;
}

void AuthManager::SaveApiKey(const std::string& key) { WriteBlob(key, ReadBlob().MachineId); }

void AuthManager::ClearApiKey() { WriteBlob(std::nullopt, ReadBlob().MachineId); }

std::string AuthManager::GetOrCreateMachineId() {
    // Without a store the identifier lives in memory only (the failed opening was logged).
    if (!Store()) return MemoryMachineId();
    constexpr const char* kFailed = "[AuthManager] Failed to read or write machine ID from secure storage";
    SecretsBlob blob;
    if (TryReadBlob(blob) == BlobRead::Failed) {
        spdlog::error(kFailed);
        return MemoryMachineId();
    }
    if (!IsBlank(blob.MachineId)) return *blob.MachineId;
    // One identifier per process: a store that cannot keep it still gives the same value for the whole run.
    const std::string id = MemoryMachineId();
    if (!TryWriteBlob(blob.ApiKey, id)) spdlog::error(kFailed);
    return id;
}

// ---- the audit uploader ----

bool AuthManager::ReadAuditUploadEnabled() {
    const AccountRecord record = m_services.LoadAccountRecord();
    return record.Workspace && record.Workspace->Settings && record.Workspace->Settings->AuditLogging.value_or(false);
}

boost::asio::awaitable<void> AuthManager::ProcessPendingUploadsAsync(CancellationToken cancellationToken) {
    return m_uploader.ProcessPendingUploadsAsync(std::move(cancellationToken));
}

boost::asio::awaitable<UploadResult> AuthManager::UploadAuditEnvelopeAsync(PendingAuditLog row) {
    return m_uploader.UploadAuditEnvelopeAsync(std::move(row));
}

boost::asio::awaitable<UploadResult> AuthManager::UploadAuditManifestAsync(PendingAuditLog row) {
    return m_uploader.UploadAuditManifestAsync(std::move(row));
}

}  // namespace brevantix

/*
 * Wires the hub services of one application instance together over a shared executor, connection
 * string and clock, and takes them down again. Create hands each service to the ones built after
 * it, mostly through lambdas that capture shared pointers, so the callbacks keep what they use
 * alive without pointing back at the host. Account data enters as a normalised snapshot, and only
 * a changed one drops the cached token and asks the owner connection for new credentials. Those
 * credentials come from the same token cache that visitor sessions read.
 */
#include "app/services/hub/hosting/hub_hosting.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "app/services/account/auth_manager.hpp"
#include "app/services/hub/hosting/hub_managed_runtime_adapter.hpp"
#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/hub/owner/hub_runtime_ports.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "app/utils/account_records.hpp"
#include "app/utils/app_config.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/service_endpoints.hpp"
#include "app/utils/small_stores.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// Returns the text unchanged, outer white space included, or none when it is absent or blank: " ab
// " stays " ab ", while "  " becomes none.
std::optional<std::string> NonBlankText(const std::optional<std::string>& text) {
    if (!text || TrimWhiteSpace(*text).empty()) return std::nullopt;
    return text;
}

}  // namespace

// ApplyAccountChange compares the result with the previous snapshot, so the normalising done here
// decides what counts as a change. Fields whose source is absent keep their defaults.
HubAccountSnapshot HubAccountSnapshot::From(const AccountRecord& record) {
    HubAccountSnapshot snapshot;
    if (record.CachedEmail) {
        std::string email(TrimWhiteSpace(*record.CachedEmail));
        std::transform(email.begin(), email.end(), email.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        if (!email.empty()) snapshot.Email = std::move(email);
    }
    if (const auto& workspace = record.Workspace) {
        snapshot.HasWorkspace = true;
        snapshot.WorkspaceId = workspace->Id;
        snapshot.IsActive = workspace->IsActive;
        snapshot.PublicName = workspace->PublicName;
        snapshot.LogoUrl = workspace->LogoUrl;
        if (const auto& settings = workspace->Settings) {
            snapshot.InternalOnly = settings->InternalOnly;
            snapshot.BlockAnonymous = settings->BlockUnknown;
            snapshot.AuditLogging = settings->AuditLogging;
        }
    }
    return snapshot;
}

// A DataFolder of "/data/a" selects "/data/a/brevantix.db", which keeps the databases of hosts
// with different folders apart.
std::string HubHostOptions::ConnectionString() const {
    if (!DataFolder) return DatabaseManager::ConnectionString();
    return FormatConnectionString((std::filesystem::path(*DataFolder) / "brevantix.db").string());
}

HubHost::SigningIdentity HubHost::CreateSigningIdentity(
    const std::function<std::shared_ptr<AuditSigningKey>()>& generate) {
    try {
        auto key = generate ? generate() : AuditSigningKey::CreateP256();
        // A generator that returns null takes the same path as one that throws, so the caller sees
        // either both halves of the identity or neither.
        if (!key) throw SecurityException("no key was generated");
        // Exported before the key is moved: the braced result is evaluated left to right, so a
        // call in its second place would go through an emptied pointer.
        auto publicKey = key->PublicKeySpkiBase64();
        return {std::move(key), std::move(publicKey)};
    } catch (const std::exception& e) {
        // A partial key is released with its owner.
        LogException(spdlog::level::warn,
                     "[HubHost] Could not create the Hub signing key; audit-enabled Hubs may reject this host.", e);
        return {};
    }
}

std::unique_ptr<HubHost> HubHost::CreateDefault(std::shared_ptr<AuthManager> account, asio::any_io_executor executor) {
    HubHostOptions options;
    options.Executor = std::move(executor);
    options.SignalingBaseUrl = ServiceEndpoints::Current().SignalingBaseUrl;
    return Create(std::move(account), std::move(options));
}

// Runs synchronously, database reads included. The executor is used as given, with no default. The
// account may be null: token requests then report that authentication is required, and the machine
// id stays empty. Failures of the signing key and of the cached account record are logged and
// absorbed; other exceptions reach the caller, and the partly built host is released.
std::unique_ptr<HubHost> HubHost::Create(std::shared_ptr<AuthManager> account, HubHostOptions options) {
    std::unique_ptr<HubHost> host(new HubHost());
    if (options.SignalingBaseUrl.empty()) options.SignalingBaseUrl = ServiceEndpoints::Current().SignalingBaseUrl;
    if (!options.Time) options.Time = Clock::System();
    const std::string connection = options.ConnectionString();
    host->m_connectionString = connection;
    host->m_account = account;

    // 1. The settings.
    if (!options.StunServer || !options.ProbeSettings) {
        // The stored settings are read only when at least one of the two is missing, and a given
        // value wins. An empty STUN server counts as given, so it is not replaced.
        const AppConfig config = DataStore::Load(connection);
        if (!options.StunServer) options.StunServer = config.StunServer.value_or("");
        if (!options.ProbeSettings) {
            // The probe settings are captured once, so later edits to the stored settings do not
            // show through this default function.
            options.ProbeSettings = [probe = config.GetDiagnosticsProbeSettings()] { return probe; };
        }
    }
    host->m_stunServer = *options.StunServer;
    const auto executor = options.Executor;

    // 2. The election and the broker under one instance id.
    host->m_election = std::make_shared<HubHostElection>(executor, options.RuntimeFolder);
    std::optional<std::string> secret;
    if (options.DataFolder) {
        secret = (std::filesystem::path(*options.DataFolder) / HubIpcBroker::SecretFileName).string();
    }
    // The broker takes its id from the election, which must therefore exist first.
    host->m_broker = std::make_shared<HubIpcBroker>(host->m_election->InstanceId(), executor, options.RuntimeFolder,
                                                    std::nullopt, secret);

    // 3. The repositories.
    host->m_projects = std::make_shared<HubProjectRepository>(connection);
    host->m_members = std::make_shared<const HubMemberRepository>(connection);
    host->m_joined = std::make_shared<const JoinedHubRepository>(connection);

    // 4. The ladder.
    auto transportOptions = options.LadderTransport;
    // The port pool is loaded inside the callback, so each call reads the currently stored pool
    // instead of one fixed at creation.
    host->m_ladder = std::make_shared<HubConnectionLadder>(
        options.LadderTimings, [connection] { return std::optional(DataStore::LoadListenerPortPool(connection)); },
        [transportOptions](HubTransportRole role, const std::string& stun, const UdpPortPool& pool,
                           const asio::any_io_executor& on) {
            return std::make_shared<HubLadderTransport>(role, stun, pool, on, transportOptions);
        });

    // 5. The token cache.
    TokenCache::FetchFunction fetch = options.FetchToken;
    if (!fetch) {
        fetch = [account](CancellationToken token) -> asio::awaitable<TokenResponse> {
            // A missing account is reported as a failure value, not as an exception.
            if (!account) co_return TokenResponse{std::nullopt, std::nullopt, TokenRequestFailure::AuthenticationRequired};
            co_return co_await account->GenerateTokenAsync(token);
        };
    }
    host->m_tokens = std::make_shared<TokenCache>(std::move(fetch), options.Time);

    // 6. The signing identity.
    host->m_identity = CreateSigningIdentity(options.GenerateSigningKey);

    // 7. The owner signaling.
    auto credentials = [tokens = host->m_tokens, publicKey = host->m_identity.PublicKey.value_or(""),
                        account](CancellationToken token) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
        // A missing or blank token ends the attempt here, before the machine id is looked up.
        const auto signalingToken = NonBlankText(co_await tokens->GetTokenAsync(token));
        if (!signalingToken) co_return std::nullopt;
        // Stays empty without an account; the credentials are still returned. The public key is
        // likewise empty when no signing key could be made.
        std::string machine;
        if (account) {
            // Named: GCC 12 destroys a lambda temporary of a co_await's full-expression twice.
            auto machineId = [account] { return account->GetOrCreateMachineId(); };
            machine = co_await RunBlocking(std::move(machineId));
        }
        co_return HubOwnerCredentials{*signalingToken, publicKey, std::move(machine)};
    };
    HubOwnerSignaling::Options ownerOptions;
    ownerOptions.Time = options.Time;
    host->m_owner = HubOwnerSignaling::Create(executor, options.SignalingBaseUrl, std::move(credentials),
                                              [tokens = host->m_tokens] { tokens->Invalidate(); },
                                              std::move(ownerOptions));

    // 8. The runtime manager with its runtime factory.
    HubRuntimeFactory factory = [executor, owner = host->m_owner,
                                 members = ForMemberRepository(host->m_members), projects = host->m_projects,
                                 stun = host->m_stunServer, ladder = host->m_ladder, key = host->m_identity.Key,
                                 connection, clock = options.Time](const HubProject& project) {
        // The runtime and the view returned to the manager share this one channel, so the state
        // the manager sees is that of the connection the runtime uses.
        auto channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(owner, project.ServerCode.value_or(""));
        HubProjectRuntime::Dependencies deps;
        deps.Executor = executor;
        deps.Members = members;
        deps.Projects = projects;
        deps.StunServer = stun;
        deps.Channel = ForProjectChannel(channel);
        deps.Ladder = ladder;
        deps.SigningKey = key;
        deps.SettingsConnectionString = connection;
        deps.Clock = clock;
        return ForProjectRuntime(HubProjectRuntime::Create(project.ProjectId, std::move(deps)), channel);
    };
    HubRuntimeManager::Options managerOptions;
    managerOptions.ReconcileInterval = options.ReconcileInterval;
    managerOptions.Time = options.Time;
    // Comes after the other services because the factory captured the owner, ladder and key
    // pointers by value; one assigned later would have been captured as null.
    host->m_runtime = HubRuntimeManager::Create(executor, host->m_election, host->m_broker, host->m_projects,
                                                std::move(factory), std::move(managerOptions));

    // 9. The host; 10. the cached account record, so that later refreshes are compared with it.
    host->m_options = std::move(options);
    // If the read fails, this default record is applied instead, and creation goes on.
    AccountRecord record;
    try {
        record = AccountRecordStore::Load(connection);
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn, "[HubHost] Could not read the cached account record.", e);
    }
    // No snapshot is stored yet, so this first call always counts as a change. It needs the token
    // cache and the owner signaling, both built above.
    host->ApplyAccountChange(HubAccountSnapshot::From(record));
    return host;
}

// Does not run StopAsync. Members are released in reverse order of declaration, so the runtime
// manager's reference goes before those of the owner signaling and the broker.
HubHost::~HubHost() = default;

IHubRuntimeManager& HubHost::Runtime() { return *m_runtime; }

// Locked because StopAsync resets the key; after that step the result is null. A pointer obtained
// earlier keeps its key alive.
std::shared_ptr<AuditSigningKey> HubHost::SigningKey() const {
    std::lock_guard lock(m_mutex);
    return m_identity.Key;
}

// The public key is read without the lock because it does not change after Create, whereas the
// private key goes through the locked SigningKey().
std::shared_ptr<HubVisitorSession> HubHost::CreateHubVisitorSession() {
    HubVisitorSession::Dependencies deps;
    deps.SignalingBaseUrl = m_options.SignalingBaseUrl;
    deps.StunServer = m_stunServer;
    deps.JoinedHubs = m_joined;
    deps.Tokens = [tokens = m_tokens](CancellationToken token) { return tokens->GetTokenAsync(token); };
    deps.PublicKey = m_identity.PublicKey.value_or("");
    deps.Ladder = m_ladder;
    deps.TokenInvalidated = [tokens = m_tokens] { tokens->Invalidate(); };
    deps.SigningKey = SigningKey();
    deps.Executor = m_options.Executor;
    deps.TimeSource = m_options.Time;
    deps.ProbeSettings = m_options.ProbeSettings;
    deps.SettingsConnectionString = m_connectionString;
    return HubVisitorSession::Create(std::move(deps));
}

std::shared_ptr<IHubVisitorSession> HubHost::CreateVisitorSession() { return CreateHubVisitorSession(); }

// Returns false for a snapshot equal to the last one, so repeated account refreshes do not discard
// a usable token.
bool HubHost::ApplyAccountChange(const HubAccountSnapshot& snapshot) {
    {
        std::lock_guard lock(m_mutex);
        if (m_lastSnapshot == snapshot) return false;
        m_lastSnapshot = snapshot;
    }
    // The token must be dropped before the refresh is requested: the credentials callback reads
    // through this cache and could otherwise pick up the old token. Both calls run outside the
    // lock, so it is not held while other services work.
    m_tokens->Invalidate();
    m_owner->RequestCredentialRefresh();
    return true;
}

// The coroutine uses the host throughout, so the host must outlive it.
asio::awaitable<void> HubHost::StopAsync() {
    {
        std::lock_guard lock(m_mutex);
        // The flag is set before the first suspension, so a second call returns at once, without
        // waiting for the first to finish. The lock's scope closes before any co_await, since a
        // coroutine may resume on another thread.
        if (m_stopped) co_return;
        m_stopped = true;
    }
    const auto step = [this](std::string_view name) {
        if (StopObserver) StopObserver(name);
    };
    // The manager's runtimes work over the owner signaling's channels, and the manager holds the
    // broker, so it stops while both are still there.
    co_await m_runtime->StopAsync();
    step("runtime");
    co_await m_owner->DisposeAsync();
    step("owner signaling");
    co_await m_broker->DisposeAsync();
    step("broker");
    {
        std::lock_guard lock(m_mutex);
        // Gives up the host's reference only; other holders, such as the runtime factory's
        // captured copy, share ownership of the key.
        m_identity.Key.reset();
    }
    step("signing key");
}

}  // namespace brevantix

#pragma once
// HubHost: everything hub-related of one application instance. It builds, in this order, the host election and
// the broker under one instance id, the project, member and joined-hub repositories, the connection ladder, the
// token cache, the signing identity, the owner signaling connection and the runtime manager; it stops the runtime
// manager, then the owner signaling, then the broker, then drops the signing key. Visitor sessions share its
// token cache, ladder and identity.
//
// Thread-safety: every member may be called from any thread; StopAsync is called once, at shut-down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/hub/visitor/hub_token_cache.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/clock.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"

namespace brevantix {

class AuditSigningKey;
class AuthManager;
class HubHostElection;
class HubIpcBroker;
class HubMemberRepository;
class HubOwnerSignaling;
class HubProjectRepository;
class HubRuntimeManager;
class HubVisitorSession;
class JoinedHubRepository;

// Where and how a host connects and keeps its state. CreateDefault fills the application's values; tests and
// the hub node give their own, so that two hosts with distinct options work side by side in one process.
struct HubHostOptions {
    boost::asio::any_io_executor Executor;
    // The hub signaling base URL (ServiceEndpoints' SignalingBaseUrl by default).
    std::string SignalingBaseUrl;
    // The STUN server of candidate gathering ("" asks none) and the diagnostics probe settings given to member
    // peers; none: the stored settings' values.
    std::optional<std::string> StunServer;
    std::function<DiagnosticsProbeSettings()> ProbeSettings;
    // The folder of the database ("brevantix.db", already migrated) and of the broker's secret file; none: the
    // application data folder.
    std::optional<std::string> DataFolder;
    // The per-user runtime folder of the election and the broker; none: UserRuntimeFolder's.
    std::optional<std::string> RuntimeFolder;
    // None: the system clock.
    std::shared_ptr<Clock> Time;
    // The ladder's transports (tests keep candidates to loopback) and timings (none: the defaults).
    HubLadderTransport::Options LadderTransport;
    std::optional<HubLadderTimings> LadderTimings;
    // The 30 s re-synchronisation of the runtime manager.
    std::chrono::milliseconds ReconcileInterval{30'000};
    // Seams: the signing key's generator (none: a fresh P-256 key) and the token request (none: the account
    // client's).
    std::function<std::shared_ptr<AuditSigningKey>()> GenerateSigningKey;
    TokenCache::FetchFunction FetchToken;

    // The connection string of DataFolder's database, or of the application database.
    std::string ConnectionString() const;
};

class HubHost final : public IHubHost {
public:
    // The instance's signing identity; both none when the key could not be made.
    struct SigningIdentity {
        std::shared_ptr<AuditSigningKey> Key;
        std::optional<std::string> PublicKey;  // Base64 of the DER SubjectPublicKeyInfo
    };

    // The application's host over its account client, on `executor`.
    static std::unique_ptr<HubHost> CreateDefault(std::shared_ptr<AuthManager> account,
                                                  boost::asio::any_io_executor executor);
    static std::unique_ptr<HubHost> Create(std::shared_ptr<AuthManager> account, HubHostOptions options);
    ~HubHost() override;
    HubHost(const HubHost&) = delete;
    HubHost& operator=(const HubHost&) = delete;

    // A fresh P-256 key from `generate` (none: AuditSigningKey::CreateP256); on failure a Warning and none.
    static SigningIdentity CreateSigningIdentity(const std::function<std::shared_ptr<AuditSigningKey>()>& generate = {});

    IHubRuntimeManager& Runtime() override;
    HubRuntimeManager& Manager() const { return *m_runtime; }
    HubOwnerSignaling& OwnerSignaling() const { return *m_owner; }
    HubIpcBroker& Broker() const { return *m_broker; }
    TokenCache& Tokens() const { return *m_tokens; }
    const std::optional<std::string>& PublicKey() const { return m_identity.PublicKey; }
    std::shared_ptr<AuditSigningKey> SigningKey() const;
    const HubHostOptions& Options() const { return m_options; }

    std::shared_ptr<IHubVisitorSession> CreateVisitorSession() override;
    // The same session, as its own type.
    std::shared_ptr<HubVisitorSession> CreateHubVisitorSession();
    bool ApplyAccountChange(const HubAccountSnapshot& snapshot) override;

    boost::asio::awaitable<void> StopAsync() override;
    boost::asio::awaitable<void> DisposeAsync() { return StopAsync(); }

    // Called after each step of StopAsync with its name: "runtime", "owner signaling", "broker", "signing key".
    std::function<void(std::string_view step)> StopObserver;

private:
    HubHost() = default;

    HubHostOptions m_options;
    std::string m_connectionString;
    std::string m_stunServer;
    std::shared_ptr<AuthManager> m_account;
    std::shared_ptr<HubHostElection> m_election;
    std::shared_ptr<HubIpcBroker> m_broker;
    std::shared_ptr<HubProjectRepository> m_projects;
    std::shared_ptr<const HubMemberRepository> m_members;
    std::shared_ptr<const JoinedHubRepository> m_joined;
    std::shared_ptr<HubConnectionLadder> m_ladder;
    std::shared_ptr<TokenCache> m_tokens;
    SigningIdentity m_identity;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::shared_ptr<HubRuntimeManager> m_runtime;

    mutable std::mutex m_mutex;  // guards the signing key and the two below
    std::optional<HubAccountSnapshot> m_lastSnapshot;
    bool m_stopped = false;
};

}  // namespace brevantix

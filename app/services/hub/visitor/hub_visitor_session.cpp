/*
 * Runs a member's visit to one joined hub. A selection starts the join loop as a task: it gets a
 * token, opens signaling, waits for the owner's decision, climbs the connection ladder and then
 * browses until the peer is lost, after which it tries again with a growing delay. A deselection
 * cancels the run's token, waits for the loop and then releases transport and signaling. The state
 * machine has its own mutex, and m_mutex guards the fields that the loop shares with other
 * threads. Locks are released before a wait, so values are copied or moved out first.
 */
#include "app/services/hub/visitor/hub_visitor_session.hpp"

#include <spdlog/spdlog.h>

#include "app/utils/app_config.hpp"
#include "app/utils/data_store.hpp"
#include "app/utils/random_source.hpp"
#include "app/utils/small_stores.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace {

constexpr const char* kVisitorTag = "[HubVisitor]";

}  // namespace

HubTransferRunOutcome HubTransferRunOutcome::Failed(FileTransferStatus status, std::string errorCode,
                                                    std::string displayMessage, std::optional<std::string> batchId,
                                                    std::int32_t fileCount, std::int64_t totalBytes) {
    HubTransferRunOutcome outcome;
    outcome.Success = false;
    outcome.Status = status;
    outcome.ErrorCode = std::move(errorCode);
    outcome.DisplayMessage = std::move(displayMessage);
    outcome.BatchId = std::move(batchId);
    outcome.FileCount = fileCount;
    outcome.TotalBytes = totalBytes;
    return outcome;
}

// The session must be owned by a shared_ptr, because its coroutines call shared_from_this and
// weak_from_this.
std::shared_ptr<HubVisitorSession> HubVisitorSession::Create(Dependencies dependencies) {
    return std::shared_ptr<HubVisitorSession>(new HubVisitorSession(std::move(dependencies)));
}

HubVisitorSession::HubVisitorSession(Dependencies dependencies)
    : m_deps(std::move(dependencies)),
      m_ladder(m_deps.Ladder ? m_deps.Ladder : std::make_shared<HubConnectionLadder>()),
      m_clock(m_deps.TimeSource ? m_deps.TimeSource : Clock::System()) {
    // Filled in once here, so the join loop can call the factory without testing it.
    if (!m_deps.CatalogFactory) {
        m_deps.CatalogFactory = [](std::shared_ptr<QuicPeer> peer) {
            return std::make_shared<HubFileCatalogClient>(std::move(peer));
        };
    }
}

// Cancels nothing. A running join loop holds a shared_ptr to the session, so dropping the outside
// references does not end a visit; DeselectAsync or DisposeAsync does.
HubVisitorSession::~HubVisitorSession() = default;

// Twelve hex digits are the first 6 bytes of the hash, enough to tell hubs apart in the log
// without writing the join code there.
std::string HubVisitorSession::HubRef(const std::string& code) { return Sha256Hex::Of(code).substr(0, 12); }

// ---- machine ----

bool HubVisitorSession::Fire(HubVisitorTrigger trigger) {
    std::lock_guard lock(m_machineMutex);
    // False when the current state does not accept the trigger. Callers use that answer to stop,
    // so an unexpected trigger is not an error.
    return m_machine.TryFire(trigger);
}

// State() has released the machine's mutex before the handlers run, so a handler may ask for the
// state again. Handlers get the state at the time of the raise, which may be newer than the
// trigger that led to it.
void HubVisitorSession::RaiseState() { StateChanged.Raise(State()); }

bool HubVisitorSession::FireAndRaise(HubVisitorTrigger trigger) {
    if (!Fire(trigger)) return false;
    RaiseState();
    return true;
}

HubVisitorState HubVisitorSession::State() const {
    std::lock_guard lock(m_machineMutex);
    return m_machine.State();
}

bool HubVisitorSession::IsRelayActive() const {
    // The state is read before m_mutex is taken, so the two mutexes are not held together here.
    if (State() != HubVisitorState::Browsing) return false;
    std::lock_guard lock(m_mutex);
    return m_ladderResult && m_ladderResult->RelayUsed;
}

std::optional<HubJoinOutcome> HubVisitorSession::LastJoinOutcome() const {
    std::lock_guard lock(m_mutex);
    return m_lastOutcome;
}

std::optional<std::string> HubVisitorSession::RefusalMessage() const {
    std::lock_guard lock(m_mutex);
    if (!m_lastOutcome || !m_lastOutcome->Rejection) {
        return std::nullopt;
    }
    return m_lastOutcome->Rejection->DisplayMessage;
}

std::string HubVisitorSession::JoinedCode() const {
    // DeselectAsync does not clear the code, so this still names the last selected hub afterwards.
    std::lock_guard lock(m_mutex);
    return m_code;
}

std::shared_ptr<const PeerInfo> HubVisitorSession::AcceptedOwner() const {
    std::lock_guard lock(m_mutex);
    return m_owner;
}

std::shared_ptr<IHubCatalogListing> HubVisitorSession::CatalogListing() const {
    return CatalogClient();
}

std::optional<std::string> HubVisitorSession::ProjectName() const {
    std::lock_guard lock(m_mutex);
    return m_projectName;
}

std::optional<Guid> HubVisitorSession::ProjectId() const {
    std::lock_guard lock(m_mutex);
    return m_projectId;
}

std::shared_ptr<HubFileCatalogClient> HubVisitorSession::CatalogClient() const {
    std::lock_guard lock(m_mutex);
    return m_catalog;
}

std::shared_ptr<QuicPeer> HubVisitorSession::CurrentPeer() const {
    std::lock_guard lock(m_mutex);
    return m_peer;
}

std::optional<PeerState> HubVisitorSession::ActiveTransferState() const {
    // The copied pointer keeps the peer alive while it is asked, even if a cleanup resets the
    // member meanwhile.
    auto peer = CurrentPeer();
    if (!peer) return std::nullopt;
    return peer->State();
}

CancellationToken HubVisitorSession::RunToken() const {
    std::lock_guard lock(m_mutex);
    return m_run ? m_run->Token() : CancellationToken{};
}

// ---- selection ----

void HubVisitorSession::Select(const JoinedHub& hub) {
    CancellationToken token;
    {
        std::lock_guard lock(m_mutex);
        // A selection during a running loop is ignored, even for another hub: deselect first.
        if (m_loop.IsValid() && !m_loop.IsCompleted()) return;
    }
    // A refused selection keeps the finished loop, so that a deselection still leaves Failed or AccessDenied.
    if (!Fire(HubVisitorTrigger::Select)) return;
    {
        std::lock_guard lock(m_mutex);
        m_loop = Task<void>();
        m_code = hub.Code.value_or(std::string());
        m_projectId.reset();
        // A new source for each run, because the one of an earlier run may already be cancelled.
        m_run.emplace();
        token = m_run->Token();
    }
    RaiseState();
    // Spawned after the state was raised, so listeners hear of the selection before the loop takes
    // its first step.
    auto loop = SpawnTask(m_deps.Executor, RunAsync(hub.Code.value_or(std::string()), token), "hub visitor join loop");
    std::lock_guard lock(m_mutex);
    m_loop = loop;
}

boost::asio::awaitable<void> HubVisitorSession::SelectAsync(JoinedHub hub) {
    // Starts the join and returns; the result arrives through StateChanged. Since a coroutine is
    // lazy, nothing is selected until this one is awaited.
    Select(hub);
    co_return;
}

boost::asio::awaitable<void> HubVisitorSession::DeselectAsync() {
    // Keeps the session alive over the waits below if the last outside reference goes.
    auto self = shared_from_this();
    {
        std::lock_guard lock(m_mutex);
        // Nothing was selected, or an earlier call has already taken the loop: no state is raised.
        if (!m_loop.IsValid()) co_return;
    }
    // Fired before the run is cancelled, so listeners see the deselection at once and not after
    // the loop has wound down.
    if (State() != HubVisitorState::Disconnected) Fire(HubVisitorTrigger::Deselect);
    RaiseState();
    std::optional<CancellationSource> run;
    Task<void> loop;
    {
        std::lock_guard lock(m_mutex);
        run = std::move(m_run);
        m_run.reset();
        loop = std::move(m_loop);
        m_loop = Task<void>();
    }
    // Cancelled outside the lock, because cancelling can run registered callbacks and they should
    // not run under m_mutex.
    if (run) run->Cancel();
    if (loop.IsValid()) {
        try {
            // The loop has to end before the cleanup, since it could otherwise store a new
            // transport behind it. Its failure is swallowed so that the cleanup still runs.
            co_await loop.WaitAsync();
        } catch (const OperationCanceledException&) {
            // the loop ends with the run
        } catch (const std::exception& e) {
            spdlog::debug("{} The join loop ended with a failure. {}", kVisitorTag, DescribeException(e));
        }
    }
    co_await CleanupTransportAsync();
    co_await CleanupSignalingAsync();
    if (State() == HubVisitorState::Disconnecting) Fire(HubVisitorTrigger::DisconnectionCompleted);
    RaiseState();
}

boost::asio::awaitable<void> HubVisitorSession::DisposeAsync() { co_await DeselectAsync(); }

// ---- join loop ----

boost::asio::awaitable<bool> HubVisitorSession::DelayAsync(std::chrono::milliseconds delay, CancellationToken run) {
    // Turns the cancellation of a delay into false, so the join loop can end with a plain return.
    try {
        co_await m_clock->DelayAsync(delay, run);
        co_return true;
    } catch (const OperationCanceledException&) {
        co_return false;
    }
}

std::chrono::milliseconds HubVisitorSession::Jitter(std::chrono::seconds delay, IRandom& random) const {
    // The random part spreads out members who lost the same hub at the same moment. A delay of 4 s
    // and a draw of 250 give 4250 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(delay) +
           std::chrono::milliseconds(random.Next(kJitterMilliseconds));
}

boost::asio::awaitable<bool> HubVisitorSession::WaitForNextAttemptAsync(bool reconnecting, std::chrono::seconds delay,
                                                                        std::shared_ptr<IRandom> random,
                                                                        CancellationToken run) {
    // False tells the join loop to end: the machine refused the trigger, or the run was cancelled
    // during the delay.
    if (!Fire(reconnecting ? HubVisitorTrigger::ReconnectAttemptFailed : HubVisitorTrigger::Fail)) co_return false;
    RaiseState();
    // Transport and signaling are released before the delay, so a waiting member holds no
    // connection and the next attempt starts from empty members.
    co_await CleanupTransportAsync();
    co_await CleanupSignalingAsync();
    const bool waited = co_await DelayAsync(Jitter(delay, *random), run);
    if (!waited) co_return false;
    co_return FireAndRaise(reconnecting ? HubVisitorTrigger::RetryDelayElapsed : HubVisitorTrigger::Retry);
}

boost::asio::awaitable<void> HubVisitorSession::RunAsync(std::string code, CancellationToken run) {
    auto self = shared_from_this();
    try {
        co_await JoinLoopAsync(code, run);
    } catch (const OperationCanceledException&) {
        // deselected
    } catch (const std::exception& e) {
        // After a cancellation the deselection is already moving the state, so a late failure is
        // neither logged nor fired.
        if (!run.IsCancellationRequested()) {
            spdlog::error("{} Visitor session failed unexpectedly. {}", kVisitorTag, DescribeException(e));
            FireAndRaise(HubVisitorTrigger::Fail);
        }
    }
    // Reached from every way out of the loop. Some returns and exceptions above leave a signaling
    // connection or a transport in the members, and this releases them.
    co_await CleanupTransportAsync();
    co_await CleanupSignalingAsync();
}

boost::asio::awaitable<void> HubVisitorSession::JoinLoopAsync(std::string code, CancellationToken run) {
    std::shared_ptr<IRandom> random = m_deps.RandomFactory ? m_deps.RandomFactory() : std::make_unique<MersenneRandom>();
    std::chrono::seconds delay = kFirstBackoff;
    const auto setOutcome = [this](HubJoinOutcome outcome) {
        std::lock_guard lock(m_mutex);
        m_lastOutcome = std::move(outcome);
    };
    // Doubles the delay up to the cap: 4 s becomes 8 s, or kMaximumBackoff if that is less.
    const auto next = [](std::chrono::seconds d) { return std::min<std::chrono::seconds>(d * 2, kMaximumBackoff); };
    const auto ref = HubRef(code);

    for (;;) {
        if (run.IsCancellationRequested()) co_return;
        // Read once for each pass, since later steps change the state. It decides what an ordinary
        // failure means: a first join ends the loop and shows the failure, while a reconnect waits
        // and tries again.
        const bool reconnecting = State() == HubVisitorState::Reconnecting;

        // 1. The signaling token.
        std::optional<std::string> token;
        // The handlers only set a flag, because C++ does not allow co_await inside a catch block
        // and the retry has to wait.
        bool tokenFailed = false;
        try {
            token = co_await m_deps.Tokens(run);
        } catch (const OperationCanceledException&) {
            // Only the run's own cancellation ends the loop. A cancellation that came from the
            // token request itself counts as a failed request.
            if (run.IsCancellationRequested()) throw;
            tokenFailed = true;
        } catch (const HttpRequestException&) {
            tokenFailed = true;
        } catch (const TimeoutException&) {
            tokenFailed = true;
        }
        if (tokenFailed) {
            setOutcome(HubJoinOutcome::Failed("token_unavailable"));
            if (reconnecting) {
                if (const bool retry = co_await WaitForNextAttemptAsync(true, delay, random, run); !retry) co_return;
                delay = next(delay);
                continue;
            }
            FireAndRaise(HubVisitorTrigger::WentOffline);
            co_return;
        }
        // An answer without a token is not a failure to retry: the loop ends, even while
        // reconnecting.
        if (IsBlank(token)) {
            FireAndRaise(HubVisitorTrigger::MissingCredentials);
            co_return;
        }

        // 2. The member signaling connection.
        auto signaling = std::make_shared<HubClientSignaling>(m_deps.Executor, m_deps.SignalingBaseUrl,
                                                              m_deps.SocketFactory);
        {
            // Stored before the connect, so that CleanupSignalingAsync can release it whichever
            // way this pass ends.
            std::lock_guard lock(m_mutex);
            m_signaling = signaling;
        }
        // A deselection ends a connect that is still under way.
        std::weak_ptr<IHubSignalingSocket> socket = signaling->Socket();
        // The callback holds the socket weakly, so the registration does not keep it alive. It
        // spawns the close because a callback cannot await.
        CancellationRegistration closeOnCancel = run.Register([socket, executor = m_deps.Executor] {
            if (auto open = socket.lock()) Spawn(executor, open->CloseAsync(), "hub visitor signaling close");
        });
        const auto connected = co_await signaling->ConnectAsync(code, token, m_deps.PublicKey);
        // Withdrawn as soon as the connect has returned. A cancellation that came during the
        // connect is picked up by the next line.
        closeOnCancel.Dispose();
        run.ThrowIfCancellationRequested();
        // This close status is handled as an expired token. It is tested before the general
        // connect failure, which would end a first join. TokenInvalidated comes before the wait,
        // so the next pass can ask for a new token.
        if (signaling->CloseStatus() == 4000) {
            if (m_deps.TokenInvalidated) m_deps.TokenInvalidated();
            setOutcome(HubJoinOutcome::Failed("token_expired"));
            if (const bool retry = co_await WaitForNextAttemptAsync(reconnecting, delay, random, run); !retry) co_return;
            delay = next(delay);
            continue;
        }
        if (!connected.first) {
            setOutcome(HubJoinOutcome::Failed(connected.second.value_or("connect_failed")));
            if (reconnecting) {
                if (const bool retry = co_await WaitForNextAttemptAsync(true, delay, random, run); !retry) co_return;
                delay = next(delay);
                continue;
            }
            FireAndRaise(HubVisitorTrigger::WentOffline);
            co_await CleanupSignalingAsync();
            co_return;
        }
        // During a reconnect the state stays Reconnecting until Connected, so the steps between
        // fire their triggers for a first join only.
        if (!reconnecting) FireAndRaise(HubVisitorTrigger::SocketOpened);

        // 3. The owner's decision.
        HubJoinOutcome outcome;
        try {
            outcome = co_await WaitWithTimeoutAsync(m_clock, m_deps.Executor, signaling->JoinOutcomeTask(),
                                                    std::chrono::duration_cast<Clock::Duration>(kDecisionTimeout),
                                                    run);
        } catch (const TimeoutException&) {
            outcome = HubJoinOutcome::Failed("authorization_timeout");
        }
        // Tested again because the socket may have been closed while the decision was awaited. It
        // replaces whatever outcome the wait gave.
        if (signaling->CloseStatus() == 4000) {
            if (m_deps.TokenInvalidated) m_deps.TokenInvalidated();
            outcome = HubJoinOutcome::Failed("token_expired");
        }
        setOutcome(outcome);

        const bool expired = !outcome.Accepted && outcome.Error == "token_expired";
        // This rejection is temporary and is retried even on a first join. It must be tested
        // before the general rejection below, which would end the loop as Denied.
        const bool refreshing = outcome.Rejection && outcome.Rejection->ReasonCode == "host_refreshing";
        if (expired || refreshing) {
            if (const bool retry = co_await WaitForNextAttemptAsync(reconnecting, delay, random, run); !retry) co_return;
            delay = next(delay);
            continue;
        }
        // A real refusal ends the loop also during a reconnect, because the owner has decided.
        if (outcome.Rejection) {
            FireAndRaise(HubVisitorTrigger::Denied);
            co_await CleanupSignalingAsync();
            co_return;
        }
        if (!outcome.Accepted) {
            // Offline, a time-out or another failure.
            if (reconnecting) {
                if (const bool retry = co_await WaitForNextAttemptAsync(true, delay, random, run); !retry) co_return;
                delay = next(delay);
                continue;
            }
            FireAndRaise(HubVisitorTrigger::WentOffline);
            co_await CleanupSignalingAsync();
            co_return;
        }

        // 4. Accepted: remember who the owner is.
        const auto projectName = signaling->AcceptedProjectName();
        const auto projectId = signaling->AcceptedProjectId();
        {
            // Stored before the ladder runs, because PrepareConnectedPeer reads the owner and the
            // project from these members.
            std::lock_guard lock(m_mutex);
            m_owner = outcome.Owner;
            m_projectName = projectName;
            m_projectId = projectId;
            m_code = code;
        }
        if (!reconnecting) Fire(HubVisitorTrigger::Accepted);
        RaiseState();
        const std::optional<std::string> ownerEmail = outcome.Owner ? outcome.Owner->remote_email : std::nullopt;
        // Saving the identity is a convenience: a failure is logged and the join goes on. Only the
        // run's cancellation is passed up.
        if ((projectName || ownerEmail || projectId) && m_deps.JoinedHubs) {
            try {
                co_await m_deps.JoinedHubs->SaveIdentityAsync(code, projectName, ownerEmail, projectId, run);
            } catch (const OperationCanceledException&) {
                if (run.IsCancellationRequested()) throw;
            } catch (const std::exception& e) {
                spdlog::debug("{} Failed to persist the joined Hub's identity. {}", kVisitorTag, DescribeException(e));
            }
        }

        // 5. The connection ladder.
        std::weak_ptr<HubVisitorSession> weak = weak_from_this();
        // Held weakly, so a callback that the ladder keeps does not extend the life of the
        // session.
        HubPhaseCallback onPhase = [weak](HubConnectionPhase phase) {
            if (auto session = weak.lock()) session->ApplyConnectionPhase(phase);
        };
        const HubLadderResult result =
            co_await m_ladder->RunAsync(HubTransportRole::Client, signaling, m_deps.StunServer, run, std::move(onPhase));
        if (run.IsCancellationRequested()) {
            // This transport is not in m_transport yet, so CleanupTransportAsync would not find it
            // and it has to be disposed here.
            if (result.Transport) co_await result.Transport->DisposeAsync();
            co_return;
        }
        if (!result.Connected || !result.Transport) {
            setOutcome(HubJoinOutcome::Failed(result.Error.value_or("ladder_failed")));
            if (result.Transport) co_await result.Transport->DisposeAsync();
            if (reconnecting) {
                if (const bool retry = co_await WaitForNextAttemptAsync(true, delay, random, run); !retry) co_return;
                delay = next(delay);
                continue;
            }
            FireAndRaise(HubVisitorTrigger::Fail);
            co_await CleanupTransportAsync();
            co_await CleanupSignalingAsync();
            co_return;
        }

        // 6. Connected.
        delay = kFirstBackoff;
        auto peer = result.Transport->Peer();
        {
            // From here on CleanupTransportAsync finds the transport and disposes it.
            std::lock_guard lock(m_mutex);
            m_transport = result.Transport;
            m_ladderResult = result;
        }
        m_transportClosed.store(false);
        if (peer) {
            if (auto notice = peer->PortFallbackMessage()) ConnectionNotice.Raise(*notice);
            DiagnosticsProbeSettings settings;
            try {
                if (m_deps.ProbeSettings) {
                    settings = m_deps.ProbeSettings();
                } else {
                    const auto where = m_deps.SettingsConnectionString;
                    // The read runs on the blocking pool so that it does not hold up the executor.
                    // Capturing by reference works because the coroutine waits here. If the read
                    // fails, the default settings stay.
                    settings = co_await RunBlocking([&] { return DataStore::Load(where).GetDiagnosticsProbeSettings(); });
                }
            } catch (const std::exception& e) {
                spdlog::debug("{} Could not read the diagnostics settings. {}", kVisitorTag, DescribeException(e));
            }
            PrepareConnectedPeer(peer, settings);
            // The catalog is stored before Connected is raised, so a listener that reacts to the
            // new state finds it ready.
            auto catalog = m_deps.CatalogFactory(peer);
            {
                std::lock_guard lock(m_mutex);
                m_catalog = catalog;
            }
            AttachTransferEvents(peer);
        }
        // Started before the steps below because they wait too, and a connection lost during them
        // must still end the browsing.
        auto loss = SpawnTask(m_deps.Executor, WaitForPeerLossAsync(result.Transport, run), "hub visitor peer loss");
        FireAndRaise(HubVisitorTrigger::Connected);
        try {
            co_await signaling->Socket()->SendAsync("hub_signaling_complete", "{}");
        } catch (const OperationCanceledException&) {
            if (run.IsCancellationRequested()) throw;
        } catch (const std::exception& e) {
            spdlog::debug("{} Could not tell signaling that the connection is complete. {}", kVisitorTag,
                          DescribeException(e));
        }
        if (m_deps.JoinedHubs) {
            try {
                co_await m_deps.JoinedHubs->TouchConnectedAsync(code, std::nullopt, run);
            } catch (const OperationCanceledException&) {
                if (run.IsCancellationRequested()) throw;
            } catch (const std::exception& e) {
                spdlog::debug("{} Could not stamp the joined Hub's connection. {}", kVisitorTag, DescribeException(e));
            }
        }
        // Browsing needs no signaling. It is closed after the completion message has been tried.
        co_await CleanupSignalingAsync();
        spdlog::info("{} Browsing joined Hub {}.", kVisitorTag, ref);

        // The watcher ends on a lost peer and also on a cancelled run, so the token is tested next
        // to tell them apart.
        co_await loss.WaitAsync();
        if (run.IsCancellationRequested()) co_return;
        FireAndRaise(HubVisitorTrigger::ConnectionLost);
        co_await CleanupTransportAsync();
        // Step 6 reset the delay, so the first reconnect waits kFirstBackoff plus the random part.
        // The doubled value applies if that attempt fails.
        const bool waited = co_await DelayAsync(Jitter(delay, *random), run);
        if (!waited) co_return;
        delay = next(delay);
        if (!FireAndRaise(HubVisitorTrigger::RetryDelayElapsed)) co_return;
    }
}

void HubVisitorSession::PrepareConnectedPeer(const std::shared_ptr<QuicPeer>& peer, DiagnosticsProbeSettings settings) {
    peer->SetProbeSettings(std::move(settings));
    std::weak_ptr<HubVisitorSession> weak = weak_from_this();
    std::weak_ptr<QuicPeer> weakPeer = peer;
    // The peer keeps this test, so a shared_ptr to the peer inside it would form a cycle and
    // neither would be freed. Once either object is gone the answer is false.
    peer->SetDiagnosticsEligibilityTest([weak, weakPeer] {
        auto session = weak.lock();
        auto current = weakPeer.lock();
        if (!session || !current) return false;
        // A paused peer qualifies at once, even if a transfer is active. Otherwise there must be
        // no active transfer and no download request still waiting for its response.
        if (current->State() == PeerState::Paused) return true;
        std::lock_guard lock(session->m_mutex);
        const bool awaiting = session->m_downloadResponse && !session->m_downloadResponse->GetTask().IsCompleted();
        return !session->m_active && !awaiting;
    });
    peer->SetHubCapabilities(7);
    std::shared_ptr<const PeerInfo> owner;
    std::optional<Guid> projectId;
    {
        // Copied under the lock so that the peer is called without holding it.
        std::lock_guard lock(m_mutex);
        owner = m_owner;
        projectId = m_projectId;
    }
    if (owner) peer->ApplyAuditIdentity(*owner, m_deps.SigningKey, std::nullopt, std::nullopt);
    if (projectId) {
        peer->ApplyHubAuditContext(*projectId, owner ? owner->remote_user_id : std::nullopt);
    }
}

boost::asio::awaitable<void> HubVisitorSession::WaitForPeerLossAsync(std::shared_ptr<IHubLadderTransport> transport,
                                                                     CancellationToken run) {
    auto peer = transport ? transport->Peer() : nullptr;
    TaskCompletionSource<void> lost("hub visitor peer lost");
    std::uint64_t handler = 0;
    // The handler has its own copy of the completion source, which shares its state with the one
    // awaited here. TrySetResult makes a repeated disconnect harmless. Without a peer only the
    // cancelled run ends the wait.
    if (peer) handler = peer->OnDisconnected.Add([lost](const PeerDisconnectedEvent&) mutable { lost.TrySetResult(); });
    try {
        co_await lost.GetTask().WaitAsync(run);
    } catch (const OperationCanceledException&) {
        // the run ended
    }
    // Reached after a loss and after a cancellation alike, so the handler does not stay on the
    // peer.
    if (peer) peer->OnDisconnected.Remove(handler);
}

void HubVisitorSession::ApplyConnectionPhase(HubConnectionPhase phase) {
    // The ladder runs again on a reconnect, but its phases are not shown then and the state stays
    // Reconnecting.
    if (State() == HubVisitorState::Reconnecting) return;
    switch (phase) {
        case HubConnectionPhase::Direct:
            break;
        case HubConnectionPhase::RoleSwap:
            Fire(HubVisitorTrigger::DirectFailed);
            break;
        case HubConnectionPhase::Relay:
            // The machine gets to the relay by way of the role swap. If the ladder reports Relay
            // without a swap, the state is still DirectNegotiation, so DirectFailed is fired first
            // and SwapFailed then follows from the right state.
            if (State() == HubVisitorState::DirectNegotiation) Fire(HubVisitorTrigger::DirectFailed);
            Fire(HubVisitorTrigger::SwapFailed);
            break;
    }
    RaiseState();
}

boost::asio::awaitable<void> HubVisitorSession::CleanupTransportAsync() {
    m_transportClosed.store(true);
    std::optional<PendingOwnerStop> stop;
    std::optional<CancellationSource> operation;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock and acted on after it, because completing or cancelling them can
        // run code that waits for them.
        stop = m_pendingStop;
        m_stopSupport = HubStopAcknowledgementSupport();
        operation = m_operation;
    }
    // Whoever waits for the owner's stop is released here, since the connection that would carry
    // the answer is being closed.
    if (stop) stop->Ready.TrySetCanceled();
    // The running operation is cancelled before the catalog and the transport it may use are
    // disposed.
    CancelOperation(operation);
    DetachTransferEvents();
    std::shared_ptr<HubFileCatalogClient> catalog;
    std::shared_ptr<IHubLadderTransport> transport;
    {
        std::lock_guard lock(m_mutex);
        // Moved out under the lock, so getters return null at once and a second cleanup finds
        // nothing left to dispose. That is why the loop and DeselectAsync can both call this.
        catalog = std::move(m_catalog);
        m_catalog.reset();
        transport = std::move(m_transport);
        m_transport.reset();
        m_ladderResult.reset();
    }
    if (catalog) catalog->Dispose();
    if (transport) {
        try {
            co_await transport->DisposeAsync();
        } catch (const std::exception& e) {
            // A failed dispose is only logged, so that the caller goes on to the signaling cleanup
            // and the next state.
            spdlog::debug("{} Could not dispose the Hub transport. {}", kVisitorTag, DescribeException(e));
        }
    }
}

boost::asio::awaitable<void> HubVisitorSession::CleanupSignalingAsync() {
    std::shared_ptr<HubClientSignaling> signaling;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock as with the transport, so repeated calls dispose the connection
        // once.
        signaling = std::move(m_signaling);
        m_signaling.reset();
    }
    if (!signaling) co_return;
    try {
        co_await signaling->DisposeAsync();
    } catch (const std::exception& e) {
        spdlog::debug("{} Could not close the Hub signaling. {}", kVisitorTag, DescribeException(e));
    }
}

boost::asio::awaitable<ReceiveStoragePolicy> HubVisitorSession::ResolvePolicyAsync(std::string code) const {
    // An injected policy decides alone. Otherwise the hub's own saved policy goes before the
    // global setting.
    if (m_deps.ReceivePolicy) co_return m_deps.ReceivePolicy(code);
    const auto where = m_deps.SettingsConnectionString;
    co_return co_await RunBlocking([&] {
        try {
            if (auto own = HubDownloadPolicyStore::Get(code, where)) return *own;
        } catch (const std::exception& e) {
            // A failed read of the hub's own policy falls back to the global one. A failure to
            // load the global settings is not caught and reaches the caller.
            spdlog::debug("{} Could not read the Hub's download policy. {}", kVisitorTag, DescribeException(e));
        }
        const auto global = DataStore::Load(where).HubClientReceivePolicy;
        // The comparison is by number: a global value equal to Legacy or above it becomes Rename,
        // and a lower value is returned as it is.
        return static_cast<std::int32_t>(global) >= static_cast<std::int32_t>(ReceiveStoragePolicy::Legacy)
                   ? ReceiveStoragePolicy::Rename
                   : global;
    });
}

}  // namespace brevantix

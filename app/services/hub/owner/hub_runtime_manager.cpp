// The manager's hosting role, its runtimes and their synchronisation with the project table.
#include "app/services/hub/owner/hub_runtime_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <set>

#include "app/services/hub/owner/hub_post_webhook_retry_service.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_activity_store.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_store.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

std::optional<std::string> NormalizeMemberEmail(const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    auto begin = email->find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return std::nullopt;
    auto end = email->find_last_not_of(" \t\r\n\v\f");
    std::string text = email->substr(begin, end - begin + 1);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

HubIpcEnvelope Envelope(std::string_view kind, const Guid& instanceId) {
    HubIpcEnvelope envelope;
    envelope.Kind = std::string(kind);
    envelope.InstanceId = instanceId;
    return envelope;
}

// Meaningful only inside a catch handler, because std::current_exception() is null elsewhere.
bool IsCancelledCall() {
    return detail::IsCancellation(std::current_exception());
}

}  // namespace

std::shared_ptr<HubRuntimeManager> HubRuntimeManager::Create(asio::any_io_executor executor,
                                                             std::shared_ptr<HubHostElection> election,
                                                             std::shared_ptr<HubIpcBroker> broker,
                                                             std::shared_ptr<const HubProjectRepository> projects,
                                                             HubRuntimeFactory factory, Options options) {
    std::shared_ptr<HubRuntimeManager> manager(new HubRuntimeManager(std::move(executor), std::move(election),
                                                                     std::move(broker), std::move(projects),
                                                                     std::move(factory), std::move(options)));
    // Wiring is a separate step because weak_from_this() yields an empty pointer until a
    // shared_ptr owns the object; inside the constructor every handler would capture a dead
    // reference.
    manager->Wire();
    return manager;
}

// Needs a non-null projects repository, since its connection string is read here and shared by the
// transfer, activity, member and webhook retry objects.
HubRuntimeManager::HubRuntimeManager(asio::any_io_executor executor, std::shared_ptr<HubHostElection> election,
                                     std::shared_ptr<HubIpcBroker> broker,
                                     std::shared_ptr<const HubProjectRepository> projects, HubRuntimeFactory factory,
                                     Options options)
    : m_executor(std::move(executor)),
      m_election(std::move(election)),
      m_broker(std::move(broker)),
      m_projects(std::move(projects)),
      m_factory(std::move(factory)),
      m_options(std::move(options)),
      m_epoch(Guid::NewGuid()) {
    // Has to come before the stores are built: the activity store and the retry service both take
    // this clock.
    if (!m_options.Time) m_options.Time = Clock::System();
    const auto& connection = m_projects->ConnectionString();
    m_transfers = std::make_shared<HubTransferStore>(connection);
    m_activity = std::make_shared<HubActivityStore>(connection, m_options.Time);
    m_members = std::make_shared<HubMemberRepository>(connection);
    HubPostWebhookRetryService::Dependencies retry;
    retry.ConnectionString = connection;
    retry.Notifier = m_options.Webhooks;
    retry.Clock = m_options.Time;
    m_webhookRetry = std::make_shared<HubPostWebhookRetryService>(std::move(retry));
    m_signedIn = m_options.SignedIn;
}

void HubRuntimeManager::Wire() {
    // The handlers are stored in objects the manager itself owns. A strong reference in them would
    // form a cycle and the destructor would never run, so each one locks a weak reference and does
    // nothing once the manager is gone.
    const std::weak_ptr<HubRuntimeManager> weak = weak_from_this();
    m_election->SetBecamePrimaryHandler([weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (self) co_await self->OnBecamePrimaryAsync();
    });
    m_election->SetLosingPrimaryHandler([weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (self) co_await self->OnLosingPrimaryAsync();
    });
    // Passes the election's state on through the manager's own event, which
    // WaitForHostingRoleAsync listens to.
    m_electionHandler = m_election->StateChanged().Add([weak](HubHostElectionState state) {
        if (auto self = weak.lock()) self->ElectionStateChanged.Raise(state);
    });
    m_webhookHandler = m_webhookRetry->ActivityChanged().Add([weak] {
        auto self = weak.lock();
        if (self && self->IsPrimary()) self->PublishActivityChanged();
    });
    m_guestHandler = m_broker->GuestDisconnected().Add([weak](const Guid& connectionId) {
        if (auto self = weak.lock()) self->OnGuestDisconnected(connectionId);
    });
}

// Undoes Wire() and the subscription made in StartAsync, then detaches the runtimes still held. It
// cannot await anything, so the orderly shutdown of runtimes, election and broker belongs to
// StopAsync.
HubRuntimeManager::~HubRuntimeManager() {
    m_election->StateChanged().Remove(m_electionHandler);
    m_election->SetBecamePrimaryHandler({});
    m_election->SetLosingPrimaryHandler({});
    if (m_brokerHandler != 0) m_broker->OnEvent().Remove(m_brokerHandler);
    m_webhookRetry->ActivityChanged().Remove(m_webhookHandler);
    m_broker->GuestDisconnected().Remove(m_guestHandler);
    for (auto& entry : m_runtimes) Detach(entry);
}

bool HubRuntimeManager::IsPrimary() const {
    return m_election->State() == HubHostElectionState::Primary;
}
HubHostElectionState HubRuntimeManager::ElectionState() const {
    return m_election->State();
}
const Guid& HubRuntimeManager::InstanceId() const {
    return m_election->InstanceId();
}

// Gives the token of the current start, or a default token before StartAsync and after StopAsync
// has taken the source away. Work that must not begin after a stop therefore checks m_stopped as
// well.
CancellationToken HubRuntimeManager::LifetimeToken() const {
    std::lock_guard lock(m_gate);
    return m_lifetime ? m_lifetime->Token() : CancellationToken{};
}

void HubRuntimeManager::Background(asio::awaitable<void> operation, std::string description) {
    // Posted, never run inline: callers may hold a lock of the code that raised the event.
    asio::post(m_executor, [self = shared_from_this(), work = std::move(operation),
                            description = std::move(description)]() mutable {
        Spawn(
            self->m_executor,
            [](std::shared_ptr<HubRuntimeManager> keep, asio::awaitable<void> run) -> asio::awaitable<void> {
                co_await std::move(run);
                keep.reset();
            }(self, std::move(work)),
            std::move(description));
    });
}

// ---- lifecycle

asio::awaitable<HubHostElectionState> HubRuntimeManager::StartAsync(CancellationToken token) {
    CancellationToken lifetime;
    {
        std::lock_guard lock(m_gate);
        m_lifetime.emplace(CancellationSource::CreateLinked(token));
        lifetime = m_lifetime->Token();
    }
    m_stopped = false;
    const std::weak_ptr<HubRuntimeManager> weak = weak_from_this();
    // Zero marks "not subscribed", so a repeated start does not add a second handler.
    if (m_brokerHandler == 0) {
        m_brokerHandler = m_broker->OnEvent().Add([weak](const HubIpcEnvelope& envelope) {
            if (auto self = weak.lock()) self->OnBrokerEvent(envelope);
        });
    }
    const HubHostElectionState first = co_await m_election->StartAsync(token);
    // A follower connects right away; the reconcile loop would otherwise be the first to try.
    if (first == HubHostElectionState::Follower) {
        co_await ConnectFollowerAsync(lifetime);
    }
    auto self = shared_from_this();
    auto loop = SpawnTask(m_executor, ReconcileLoopAsync(lifetime), "hub reconcile loop");
    {
        std::lock_guard lock(m_gate);
        m_reconcile = std::move(loop);
    }
    co_return first;
}

asio::awaitable<void> HubRuntimeManager::StartAsync() {
    co_await StartAsync(CancellationToken{});
}

// Shuts down from the inside out: the loop first, then the runtimes, the election and finally the
// broker connection. With no lifetime or loop present those steps are skipped, so it can also be
// called without a preceding start.
asio::awaitable<void> HubRuntimeManager::StopAsync() {
    std::optional<CancellationSource> lifetime;
    Task<void> reconcile;
    {
        std::lock_guard lock(m_gate);
        // Both members are moved out under the lock and used after it is released, so that neither
        // the cancellation callbacks nor the wait below runs with m_gate held.
        lifetime = std::move(m_lifetime);
        m_lifetime.reset();
        reconcile = std::move(m_reconcile);
        m_reconcile = {};
    }
    // Set before the first wait, so a synchronisation already under way starts no further runtime.
    m_stopped = true;
    if (lifetime) lifetime->Cancel();
    if (reconcile.IsValid()) {
        try {
            // The loop has to be finished before the runtimes are stopped; a pass still running
            // could start some again afterwards.
            co_await reconcile.WaitAsync();
        } catch (const std::exception&) {
            // the loop ends with the cancellation
        }
    }
    if (m_brokerHandler != 0) {
        m_broker->OnEvent().Remove(m_brokerHandler);
        // Back to zero so that a later StartAsync subscribes again.
        m_brokerHandler = 0;
    }
    co_await StopAllRuntimesAsync();
    co_await m_election->StopAsync();
    {
        std::lock_guard lock(m_gate);
        m_hosting = false;
    }
    ClearRemoteClientTransfers();
    co_await m_broker->DisconnectAsync();
}

// Turns this instance from guest into host: drop the guest connection, open the host side, then
// bring up the runtimes. Guests can thus already be connected when the first activation changes
// are broadcast.
asio::awaitable<void> HubRuntimeManager::OnBecamePrimaryAsync() {
    {
        std::lock_guard lock(m_gate);
        // Each term as primary gets its own epoch and counts from 0 again, so equal sequence
        // numbers of two terms can be told apart. The mirror is dropped because it described
        // another instance's state.
        m_epoch = Guid::NewGuid();
        m_sequence = 0;
        m_mirrored.reset();
    }
    co_await m_broker->DisconnectAsync();
    // Not bound to the lifetime: the guests stay until the losing-primary callback has announced the exit.
    const std::weak_ptr<HubRuntimeManager> weak = weak_from_this();
    // Named before the co_await: GCC 12 destroys a lambda temporary of a co_await's full-expression twice,
    // which released this weak reference once more than it was taken.
    HubIpcBroker::Handler guests = [weak](HubIpcEnvelope envelope,
                                          CancellationToken token) -> asio::awaitable<std::optional<HubIpcEnvelope>> {
        auto self = weak.lock();
        if (!self) co_return std::nullopt;
        co_return co_await self->HandleGuestMessageAsync(std::move(envelope), std::move(token));
    };
    co_await m_broker->StartHostAsync(std::move(guests));
    {
        std::lock_guard lock(m_gate);
        m_hosting = true;
    }
    co_await RefreshServerPendingSafelyAsync(true);
    // Starts a runtime for every active project if an account is signed in; otherwise it only
    // makes sure that none is running.
    co_await SynchronizeAsync(LifetimeToken());
    spdlog::info("[HubRuntime] This instance is now the Hub primary.");
}

// Runtimes stop before the exit is announced, so when a guest hears of it this instance no longer
// hosts a project. The host side closes last because the broadcast travels over it.
asio::awaitable<void> HubRuntimeManager::OnLosingPrimaryAsync() {
    co_await StopAllRuntimesAsync();
    try {
        co_await m_broker->BroadcastAsync(Envelope(hub_ipc_kind::PrimaryExit, InstanceId()));
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[HubRuntime] The exit could not be announced.", e);
    }
    {
        std::lock_guard lock(m_gate);
        m_hosting = false;
    }
    ClearRemoteClientTransfers();
    co_await m_broker->StopHostAsync();
    spdlog::info("[HubRuntime] Primary hosting stopped.");
}

// ---- account and synchronisation

asio::awaitable<void> HubRuntimeManager::SetAccountAsync(std::optional<std::string> email, bool force) {
    const auto normalized = NormalizeMemberEmail(email);
    bool differed = false;
    std::vector<Guid> changed;
    {
        // m_sync is held across the stop and the new synchronisation, so no other pass can start
        // runtimes between them. m_gate is only taken inside it, for short spans without a
        // co_await.
        auto slot = co_await m_sync.WaitAsync();
        bool same = false;
        {
            std::lock_guard lock(m_gate);
            // Both parts are needed. m_signedIn is first set from the options, without an address;
            // if it began as true, a call with nullopt must still count as a change and stop the
            // runtimes.
            same = normalized == m_accountEmail && m_signedIn == normalized.has_value();
            if (force || !same) {
                differed = normalized != m_accountEmail;
                m_accountEmail = normalized;
                m_signedIn = normalized.has_value();
            }
        }
        if (!force && same) co_return;
        co_await StopAllRuntimesAsync();
        // Signing out ends with the stop above. After signing in, every active project is started
        // afresh and so appears in changed; on a follower the list stays empty.
        if (normalized) changed = co_await SynchronizeCoreAsync(LifetimeToken());
    }
    co_await PublishActivationChangesAsync(std::move(changed));
    // Depends on the address alone: a forced call with the same one restarts the runtimes but does
    // not notify the primary.
    if (differed && !IsPrimary()) co_await NotifyPrimaryAccountChangedAsync();
}

// Entry point for a full pass. The semaphore lets one pass run at a time, so two callers cannot
// both find a project without a runtime and start it twice.
asio::awaitable<void> HubRuntimeManager::SynchronizeAsync(CancellationToken token) {
    std::vector<Guid> changed;
    {
        auto slot = co_await m_sync.WaitAsync(token);
        changed = co_await SynchronizeCoreAsync(token);
    }
    co_await PublishActivationChangesAsync(std::move(changed));
}

asio::awaitable<void> HubRuntimeManager::PublishActivationChangesAsync(std::vector<Guid> projectIds) {
    // Outside the sync semaphore: a follower slow to read holds up only this publication.
    for (const auto& projectId : projectIds) {
        co_await PublishProjectEventAsync(projectId, std::string(hub_ipc_event_kind::ActivationChanged));
    }
}

// Brings the running set in line with the project table and returns the projects whose runtime was
// stopped or for which a start was attempted. The caller must hold m_sync. With runtimes for A and
// B and active projects B and C, A is stopped, B is left alone, C is started, and A and C are
// returned.
asio::awaitable<std::vector<Guid>> HubRuntimeManager::SynchronizeCoreAsync(CancellationToken token) {
    std::vector<Guid> changed;
    if (!IsPrimary()) co_return changed;
    bool signedIn = false;
    {
        std::lock_guard lock(m_gate);
        signedIn = m_signedIn;
    }
    // Without an account nothing may be hosted. The returned list stays empty here, so these stops
    // are not published as activation changes.
    if (!signedIn) {
        co_await StopAllRuntimesAsync();
        co_return changed;
    }
    const auto projects = co_await m_projects->ListProjectsAsync(token);
    std::vector<HubProject> active;
    std::set<Guid> activeIds;
    for (const auto& project : projects) {
        if (project.Status == HubProjectStatus::Active) {
            active.push_back(project);
            activeIds.insert(project.ProjectId);
        }
    }
    // Only decisions are made under the gate; raising events and awaiting stops or starts follow
    // once it is released, as handlers may call back into methods that lock it.
    std::optional<int> announce;
    std::vector<Entry> toStop;
    std::vector<HubProject> toStart;
    {
        std::lock_guard lock(m_gate);
        // Compares counts, not identities: going from A and B to B and C stays at 2 and raises no
        // ActiveProjectsChanged, though HostedProjectsChanged is still raised below.
        if (static_cast<int>(active.size()) != m_announcedActive) {
            m_announcedActive = static_cast<int>(active.size());
            announce = m_announcedActive;
        }
        for (const auto& entry : m_runtimes) {
            if (!activeIds.contains(entry.Runtime->ProjectId())) toStop.push_back(entry);
        }
        for (const auto& project : active) {
            const bool running = std::any_of(m_runtimes.begin(), m_runtimes.end(), [&](const Entry& entry) {
                return entry.Runtime->ProjectId() == project.ProjectId;
            });
            if (!running) toStart.push_back(project);
        }
    }
    if (announce) ActiveProjectsChanged.Raise(*announce);
    for (auto& entry : toStop) {
        {
            // Removed from the list before the stop is awaited, so FindRuntime no longer hands out
            // a runtime that is shutting down.
            std::lock_guard lock(m_gate);
            std::erase_if(m_runtimes, [&](const Entry& held) { return held.Runtime == entry.Runtime; });
        }
        Detach(entry);
        co_await SafeStopAsync(entry.Runtime);
        changed.push_back(entry.Runtime->ProjectId());
    }
    for (auto& project : toStart) {
        // A runtime runs for the manager's lifetime, not for the caller's wait (an availability request's limit);
        // once the manager stops, none starts.
        if (m_stopped) break;
        // The lifetime is read anew for each project, since StopAsync may have run while the
        // previous start was awaited.
        co_await StartRuntimeAsync(project, LifetimeToken());
        changed.push_back(project.ProjectId);
    }
    if (!toStop.empty() || !toStart.empty()) HostedProjectsChanged.Raise();
    co_return changed;
}

// Does nothing when there is no factory or it returns null. A failed start is logged and undone
// instead of thrown, so the other projects of the same pass still get their turn; the next pass
// finds the project without a runtime and tries again.
asio::awaitable<void> HubRuntimeManager::StartRuntimeAsync(HubProject project, CancellationToken token) {
    if (!m_factory) co_return;
    Entry entry;
    entry.Runtime = m_factory(project);
    if (!entry.Runtime) co_return;
    // Has to precede push_back: the list keeps a copy of the entry, and Detach needs the handler
    // ids in that copy.
    Attach(entry);
    {
        std::lock_guard lock(m_gate);
        // Keeps at most one entry per project. The new one is listed before its start is awaited,
        // so lookups and change handlers can already see it.
        std::erase_if(m_runtimes, [&](const Entry& held) { return held.Runtime->ProjectId() == project.ProjectId; });
        m_runtimes.push_back(entry);
    }
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the cleanup below has to wait for the stop.
    std::exception_ptr failure;
    try {
        co_await entry.Runtime->StartAsync(project, token);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    LogException(spdlog::level::err,
                 fmt::format("[HubRuntime] Failed to start project {}.", project.ProjectId.ToString()), failure);
    {
        std::lock_guard lock(m_gate);
        // Matched by runtime, not by project id: if the list was emptied or refilled during the
        // failed start, an entry belonging to another runtime is left alone.
        std::erase_if(m_runtimes, [&](const Entry& held) { return held.Runtime == entry.Runtime; });
    }
    Detach(entry);
    co_await SafeStopAsync(entry.Runtime);
}

asio::awaitable<void> HubRuntimeManager::StopAllRuntimesAsync() {
    std::vector<Entry> all;
    bool announce = false;
    {
        std::lock_guard lock(m_gate);
        // The swap empties the list in one step, so lookups find nothing while the stops are
        // awaited, and a second caller gets an empty list instead of stopping the same runtimes
        // again.
        all.swap(m_runtimes);
        // Resetting the count makes the next pass announce anew: 3 active projects before a
        // sign-out give 0 here and 3 again after signing in. If it was already 0, no event is
        // raised.
        if (m_announcedActive != 0) {
            m_announcedActive = 0;
            announce = true;
        }
    }
    for (auto& entry : all) {
        Detach(entry);
        co_await SafeStopAsync(entry.Runtime);
    }
    if (!all.empty()) HostedProjectsChanged.Raise();
    if (announce) ActiveProjectsChanged.Raise(0);
}

// Logs a failing stop and returns normally, so one runtime cannot keep the rest of a shutdown loop
// from being carried out.
asio::awaitable<void> HubRuntimeManager::SafeStopAsync(std::shared_ptr<IHubManagedRuntime> runtime) {
    try {
        co_await runtime->StopAsync();
    } catch (const std::exception& e) {
        LogException(spdlog::level::warn,
                     fmt::format("[HubRuntime] Failed to stop project {}.", runtime->ProjectId().ToString()), e);
    }
}

void HubRuntimeManager::Attach(Entry& entry) {
    // Runtimes raise some of these under their channel's state lock: each handler only posts its work.
    const std::weak_ptr<HubRuntimeManager> weak = weak_from_this();
    // Builds a handler that captures a weak reference, the executor and a plain function pointer.
    // The pointer is why the lambdas passed below may capture nothing; they receive the manager as
    // an argument, and only if it still exists when the posted work runs.
    const auto later = [weak, executor = m_executor](void (*work)(HubRuntimeManager&)) {
        return [weak, executor, work] {
            asio::post(executor, [weak, work] {
                if (auto self = weak.lock()) work(*self);
            });
        };
    };
    entry.Changed =
        entry.Runtime->RuntimeChanged().Add(later([](HubRuntimeManager& self) { self.OnRuntimeChanged(); }));
    entry.Monitoring = entry.Runtime->MonitoringChanged().Add(later([](HubRuntimeManager& self) {
        // The role is tested when the posted work runs, not when the event was raised, so a
        // runtime's late event causes no broadcast after the primary role is lost.
        if (self.IsPrimary()) self.BroadcastSnapshotSafely();
    }));
    entry.Pending = entry.Runtime->PendingChanged().Add(later([](HubRuntimeManager& self) {
        if (self.IsPrimary()) self.StartPendingRefresh();
    }));
    entry.Activity = entry.Runtime->ActivityChanged().Add(later([](HubRuntimeManager& self) {
        if (self.IsPrimary()) self.PublishActivityChanged();
    }));
}

// Unsubscribes the four handlers. Work they have already posted still runs afterwards, which is
// why it checks the role or m_stopped itself.
void HubRuntimeManager::Detach(Entry& entry) {
    entry.Runtime->RuntimeChanged().Remove(entry.Changed);
    entry.Runtime->MonitoringChanged().Remove(entry.Monitoring);
    entry.Runtime->PendingChanged().Remove(entry.Pending);
    entry.Runtime->ActivityChanged().Remove(entry.Activity);
    entry.Changed = entry.Monitoring = entry.Pending = entry.Activity = 0;
}

void HubRuntimeManager::OnRuntimeChanged() {
    if (m_stopped) return;
    HostedProjectsChanged.Raise();
    if (IsPrimary()) StartPendingRefresh();
}

// Repeats until the token is cancelled, with the first pass running immediately. A primary rereads
// the project table, which also picks up changes nobody announced; a follower restores its
// connection.
asio::awaitable<void> HubRuntimeManager::ReconcileLoopAsync(CancellationToken token) {
    while (!token.IsCancellationRequested()) {
        try {
            if (IsPrimary()) {
                co_await SynchronizeAsync(token);
                co_await RefreshServerPendingSafelyAsync(false);
            } else {
                bool mirrored = false;
                {
                    std::lock_guard lock(m_gate);
                    mirrored = m_mirrored.has_value();
                }
                // A connection alone is not enough: until a mirrored snapshot has arrived the
                // follower keeps trying, once per interval.
                if (!(m_broker->IsGuestConnected() && mirrored)) co_await ConnectFollowerAsync(token);
            }
        } catch (const std::exception& e) {
            // An exception during shutdown is the expected way out and is not logged; any other
            // failure costs one pass and the loop goes on after the delay.
            if (token.IsCancellationRequested()) co_return;
            LogException(spdlog::level::warn, "[HubRuntime] Reconciliation failed; will retry.", e);
        }
        try {
            co_await Delay(m_options.ReconcileInterval, token);
        } catch (const std::exception&) {
            if (token.IsCancellationRequested()) co_return;
            throw;
        }
    }
}

// ---- availability

asio::awaitable<HubProjectAvailabilityResult> HubRuntimeManager::EnsureProjectOnlineAsync(
    Guid projectId, std::optional<std::chrono::milliseconds> limit, CancellationToken token) {
    auto source = CancellationSource::CreateLinked(token);
    source.CancelAfter(limit.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultOnlineLimit)),
                       m_executor);
    const auto linked = source.Token();
    const auto timedOut = [] {
        return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::TimedOut,
                                                    std::string(hub_availability_error::RegistrationTimeout));
    };
    try {
        co_await WaitForHostingRoleAsync(linked);
        const auto state = ElectionState();
        if (state == HubHostElectionState::Primary) {
            co_return co_await EnsurePrimaryProjectOnlineAsync(projectId, linked);
        }
        if (state == HubHostElectionState::Follower) {
            co_await ConnectFollowerForAvailabilityAsync(linked);
            // The role can change while the connection is being made, so it is read again; a new
            // primary answers for itself instead of sending a request.
            if (IsPrimary()) co_return co_await EnsurePrimaryProjectOnlineAsync(projectId, linked);
            if (m_broker->IsGuestConnected()) {
                auto request = Envelope(hub_ipc_kind::EnsureProjectOnline, InstanceId());
                request.ProjectId = projectId;
                const auto reply = co_await m_broker->RequestAsync(
                    request, limit.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultOnlineLimit)),
                    linked);
                // Tells a caller's cancellation from a missing reply: the first throws, the second
                // is reported as TimedOut.
                token.ThrowIfCancellationRequested();
                if (!reply) co_return timedOut();
                co_return ReadHubProjectOnlineReply(*reply);
            }
            co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::HostUnavailable,
                                                           std::string(hub_availability_error::PrimaryUnavailable));
        }
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::Stopped,
                                                       std::string(hub_availability_error::HostStopped));
    } catch (const std::exception&) {
        // The linked token fires for the limit as well as for the caller. Only a cancellation the
        // caller did not ask for becomes TimedOut; real errors and the caller's own cancellation
        // propagate.
        if (!IsCancelledCall() || token.IsCancellationRequested()) throw;
    }
    co_return timedOut();
}

// Returns at once unless the election is undecided. The state is tested again after subscribing,
// since a decision made between the first test and the subscription would raise no further event
// and the wait would last until the token ends it.
asio::awaitable<void> HubRuntimeManager::WaitForHostingRoleAsync(CancellationToken token) {
    if (ElectionState() != HubHostElectionState::Electing) co_return;
    TaskCompletionSource<void> decided("hub hosting role");
    const auto handler = ElectionStateChanged.Add([decided](HubHostElectionState state) mutable {
        if (state != HubHostElectionState::Electing) decided.TrySetResult();
    });
    // Removes the handler on every way out, including the exception a cancelled wait throws.
    struct Unsubscribe {
        Event<HubHostElectionState>& Changed;
        std::uint64_t Id;
        ~Unsubscribe() { Changed.Remove(Id); }
    } unsubscribe{ElectionStateChanged, handler};
    if (ElectionState() != HubHostElectionState::Electing) co_return;
    co_await decided.GetTask().WaitAsync(token);
}

// Retries with a pause until there is a connection or this instance has become primary itself. It
// has no attempt limit; the token passed to Delay is what ends it.
asio::awaitable<void> HubRuntimeManager::ConnectFollowerForAvailabilityAsync(CancellationToken token) {
    while (!m_broker->IsGuestConnected() && !IsPrimary()) {
        co_await ConnectFollowerAsync(token);
        if (m_broker->IsGuestConnected() || IsPrimary()) break;
        co_await Delay(kAvailabilityConnectRetry, token);
    }
}

// Answers from the table first, so an unknown or inactive project is refused without waiting for
// anything to come online.
asio::awaitable<HubProjectAvailabilityResult> HubRuntimeManager::EnsurePrimaryProjectOnlineAsync(
    Guid projectId, CancellationToken token) {
    const auto project = co_await m_projects->GetProjectAsync(projectId, token);
    if (!project) {
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::ProjectNotFound,
                                                       std::string(hub_availability_error::ProjectNotFound));
    }
    if (project->Status != HubProjectStatus::Active) {
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::Inactive,
                                                       std::string(hub_availability_error::ProjectInactive));
    }
    // A project activated a moment ago may have no runtime yet; this pass creates it instead of
    // leaving it to the next interval. If there is still none, for example because nobody is
    // signed in or the start failed, the answer is HostUnavailable.
    co_await SynchronizeAsync(token);
    const auto runtime = FindRuntime(projectId);
    if (!runtime) {
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::HostUnavailable,
                                                       std::string(hub_availability_error::RuntimeUnavailable));
    }
    co_return co_await runtime->WaitForOnlineAsync(token);
}

// Returns a shared reference, so the runtime stays valid for the caller even if a synchronisation
// removes it from the list right after.
std::shared_ptr<IHubManagedRuntime> HubRuntimeManager::FindRuntime(const Guid& projectId) const {
    std::lock_guard lock(m_gate);
    for (const auto& entry : m_runtimes) {
        if (entry.Runtime->ProjectId() == projectId) return entry.Runtime;
    }
    return nullptr;
}

// ---- change notices

asio::awaitable<void> HubRuntimeManager::PublishProjectEventAsync(Guid projectId, std::string eventKind) {
    auto envelope = Envelope(hub_ipc_kind::ProjectEvent, InstanceId());
    envelope.ProjectId = projectId;
    envelope.EventKind = std::move(eventKind);
    if (IsPrimary()) {
        co_await m_broker->BroadcastAsync(std::move(envelope));
        co_return;
    }
    if (!m_broker->IsGuestConnected()) co_await ConnectFollowerAsync(LifetimeToken());
    if (m_broker->IsGuestConnected()) co_await m_broker->SendAsync(std::move(envelope));
}

asio::awaitable<void> HubRuntimeManager::NotifyProjectChangedAsync(Guid projectId, std::string eventKind,
                                                                   CancellationToken token) {
    // The event goes out before the local work, and for a follower this is all there is to do, as
    // it runs no runtimes.
    co_await PublishProjectEventAsync(projectId, std::move(eventKind));
    if (!IsPrimary()) co_return;
    co_await SynchronizeAsync(token);
    const auto project = co_await m_projects->GetProjectAsync(projectId, token);
    const auto runtime = FindRuntime(projectId);
    // Synchronising first means a project that has just been deactivated has no runtime left here
    // and gets no invalidation, while one that is still active is told its current revision.
    if (project && runtime) co_await runtime->SendInvalidatedAsync(project->Revision);
}

// Publishes the change, then closes the removed member's sessions on this instance if it is
// primary and runs the project. The address is passed on as given, not normalised here.
asio::awaitable<void> HubRuntimeManager::MemberRemovedAsync(Guid projectId, std::string email) {
    co_await PublishProjectEventAsync(projectId, std::string(hub_ipc_event_kind::MemberChanged));
    if (!IsPrimary()) co_return;
    const auto runtime = FindRuntime(projectId);
    if (runtime) co_await runtime->CloseSessionsForEmailAsync(std::move(email));
}

// Copies the references under the gate, so callers can go through them and call into the runtimes
// without holding it.
std::vector<std::shared_ptr<IHubManagedRuntime>> HubRuntimeManager::Runtimes() const {
    std::vector<std::shared_ptr<IHubManagedRuntime>> runtimes;
    std::lock_guard lock(m_gate);
    for (const auto& entry : m_runtimes) runtimes.push_back(entry.Runtime);
    return runtimes;
}

std::vector<HubProjectRuntimeInfo> HubRuntimeManager::HostedRuntimes() const {
    // The runtimes are asked outside the gate lock: a channel's state takes the owner signaling's lock.
    std::vector<HubProjectRuntimeInfo> infos;
    for (const auto& held : Runtimes()) {
        const auto& runtime = *held;
        infos.push_back(HubProjectRuntimeInfo::Create(runtime.ProjectId(), runtime.Name(), runtime.ChannelState(),
                                                      runtime.ClientCount()));
    }
    return infos;
}

HubRuntimeSnapshot HubRuntimeManager::GetSnapshot() {
    auto monitoring = GetServerSnapshot();
    return HubRuntimeSnapshot::Create(std::move(monitoring), InstanceId(),
                                      std::make_shared<const std::vector<HubProjectRuntimeInfo>>(HostedRuntimes()));
}

// Returns a copy, empty while no primary's state is held, for instance right after this instance
// became primary itself.
std::optional<HubRuntimeSnapshot> HubRuntimeManager::MirroredSnapshot() const {
    std::lock_guard lock(m_gate);
    return m_mirrored;
}

// ---- the window's forms

asio::awaitable<void> HubRuntimeManager::NotifyAccountChangedAsync() {
    // A primary has nobody to notify, so the call then ends without doing anything.
    if (!IsPrimary()) co_await NotifyPrimaryAccountChangedAsync();
}

// Text form of the call above. The number is ignored, because the revision sent to clients is read
// from the table, and an id that does not parse as a Guid is dropped silently.
asio::awaitable<void> HubRuntimeManager::NotifyProjectChangedAsync(std::string projectId, std::int64_t,
                                                                   std::string reason) {
    const auto id = Guid::TryParse(projectId);
    if (!id) co_return;
    co_await NotifyProjectChangedAsync(*id, std::move(reason), CancellationToken{});
}

asio::awaitable<HubProjectAvailabilityResult> HubRuntimeManager::EnsureProjectOnlineAsync(std::string projectId,
                                                                                          std::int64_t) {
    const auto id = Guid::TryParse(projectId);
    // Unlike the notifications, this call owes its caller an answer, so a malformed id is reported
    // as ProjectNotFound. A valid one is tried with the default limit and no means of cancelling.
    if (!id) {
        co_return HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::ProjectNotFound,
                                                       std::string(hub_availability_error::ProjectNotFound));
    }
    co_return co_await EnsureProjectOnlineAsync(*id, std::nullopt, CancellationToken{});
}

asio::awaitable<void> HubRuntimeManager::MemberRemovedAsync(std::string projectId, std::int64_t, std::string email) {
    const auto id = Guid::TryParse(projectId);
    if (!id) co_return;
    co_await MemberRemovedAsync(*id, std::move(email));
}

std::vector<HostedProjectInfo> HubRuntimeManager::HostedProjects() const {
    std::vector<HostedProjectInfo> projects;
    for (const auto& info : HostedRuntimes()) {
        // A runtime without a name is listed with an empty one, so its project still appears.
        projects.push_back(HostedProjectInfo{info.ProjectId.ToString(), info.Name.value_or(""), info.ClientCount});
    }
    return projects;
}

}  // namespace brevantix

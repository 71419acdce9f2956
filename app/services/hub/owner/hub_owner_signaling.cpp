/*
 * Keeps one host socket to the signaling service and shares it between all active projects of the
 * owner. Activating a project puts its channel in the project map and starts the host loop, which
 * fetches credentials, opens a socket session, registers the projects and reconnects after a loss
 * or a credential refresh. Incoming envelopes are routed by hub code to a channel and by
 * connection id to a member connection, whose pending waits they complete. The loop lock guards
 * the loop and the current session, the state lock guards the state machines and both maps, and
 * where both are needed the loop lock comes first. The project lock puts activation, deactivation
 * and disposal in sequence. Neither mutex is held across an await, so shared objects are copied
 * out first.
 */
#include "app/services/hub/owner/hub_owner_signaling.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "app/services/hub/hub_envelope_data.hpp"
#include "engine/connect/signaling_rejection.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/receive/sha256_hex.hpp"

namespace brevantix {

namespace net = boost::asio;
using namespace std::chrono_literals;
using HostState = HubHostConnectionState;
using HostTrigger = HubHostConnectionTrigger;
using ProjectState = HubProjectLifecycleState;
using ProjectTrigger = HubProjectLifecycleTrigger;

namespace {

constexpr std::string_view kOwnerTag = "[HubOwner]";
constexpr const char* kAlreadyActive = "This Hub project is already active in the owner connection.";

// The cores of tasks for WaitFirstAsync (built outside the coroutines: GCC mishandles braced lists in them).
template <class... Ts>
std::vector<std::shared_ptr<detail::TaskCore>> Cores(const Task<Ts>&... tasks) {
    // The argument order decides the index WaitFirstAsync returns, so callers that compare with 1
    // or 2 depend on the order in which they list their tasks.
    return {TaskCoreOf(tasks)...};
}

// The index of the first of `tasks` to complete; none when `limit` passes first. OperationCanceledException when
// `token` is cancelled first.
net::awaitable<std::optional<size_t>> WaitFirstAsync(std::shared_ptr<Clock> clock,
                                                     std::vector<std::shared_ptr<detail::TaskCore>> tasks,
                                                     std::optional<Clock::Duration> limit, CancellationToken token) {
    // The scan runs from the front, so when several tasks are complete the lowest index wins. With
    // ready, disconnected and refresh listed in that order, a session that is both ready and
    // disconnected yields 0, and the disconnection is noticed by a later wait.
    const auto completed = [&]() -> std::optional<size_t> {
        for (size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i]->IsCompleted()) return i;
        }
        return std::nullopt;
    };
    if (auto done = completed()) co_return done;
    // The time limit works by cancelling this linked source. A limit and a caller's cancellation
    // thus end the wait in the same way and have to be told apart afterwards.
    auto deadline = CancellationSource::CreateLinked(token);
    ClockTimeout timer;
    if (limit) timer = ClockTimeout(clock, co_await net::this_coro::executor, deadline, *limit);
    try {
        const size_t index = co_await detail::WhenAnyCoreAsync(tasks, deadline.Token());
        co_return index;
    } catch (const OperationCanceledException&) {
    }
    timer.Stop();
    // A task may have completed just as the limit or the cancellation struck. Looking again before
    // deciding lets that completion win, so a result that is already there is not reported as a
    // time-out.
    if (auto done = completed()) co_return done;
    // The caller's token is tested before the linked source, because cancelling it cancels the
    // linked source too and would otherwise look like an elapsed limit.
    token.ThrowIfCancellationRequested();
    if (deadline.IsCancellationRequested()) co_return std::nullopt;
    throw OperationCanceledException();
}

// The socket's connect error without any query text.
std::string WithoutQuery(std::string text) {
    // Cuts from each question mark to the next white space, quote or end of text. In "GET
    // /ws?token=abc failed" the mark is at 7 and the scan stops at 17, so ten characters go and
    // "GET /ws failed" remains. After a cut the search resumes at the same position, which now
    // holds the stopping character.
    for (size_t question = text.find('?'); question != std::string::npos; question = text.find('?', question)) {
        size_t end = question;
        // std::isspace is undefined for negative values, so bytes above 127 must pass through
        // unsigned char.
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'') {
            ++end;
        }
        text.erase(question, end - question);
    }
    return text;
}

// Gives the word for the log line about a rejected host connection; a value outside the listed
// ones becomes "Unknown".
const char* AvailabilityName(HubProjectAvailabilityStatus status) {
    switch (status) {
        case HubProjectAvailabilityStatus::Online: return "Online";
        case HubProjectAvailabilityStatus::ProjectNotFound: return "ProjectNotFound";
        case HubProjectAvailabilityStatus::Inactive: return "Inactive";
        case HubProjectAvailabilityStatus::RegistrationRejected: return "RegistrationRejected";
        case HubProjectAvailabilityStatus::AuthenticationRequired: return "AuthenticationRequired";
        case HubProjectAvailabilityStatus::HostUnavailable: return "HostUnavailable";
        case HubProjectAvailabilityStatus::TimedOut: return "TimedOut";
        case HubProjectAvailabilityStatus::Stopped: return "Stopped";
        case HubProjectAvailabilityStatus::AnonymousBlocked: return "AnonymousBlocked";
        case HubProjectAvailabilityStatus::WorkspaceMismatch: return "WorkspaceMismatch";
        case HubProjectAvailabilityStatus::HardwareHashRequired: return "HardwareHashRequired";
    }
    return "Unknown";
}

// A blank credential field is passed to the socket as absent rather than as an empty value.
std::optional<std::string> NonBlank(const std::string& text) {
    if (IsBlank(text)) return std::nullopt;
    return text;
}

}  // namespace

// One socket session: its socket, its signals and its handlers.
struct HubOwnerSignaling::Session {
    // The loop and the event handlers share this object. HandleEnvelope completes Ready,
    // HandleDisconnected completes Disconnected, and RunSessionAsync waits on both. Each completes
    // at most once per session, so a reconnect needs a new Session.
    std::shared_ptr<IHubSignalingSocket> Socket;
    TaskCompletionSource<void> Ready{"hub host ready"};
    TaskCompletionSource<void> Disconnected{"hub host disconnected"};
    std::uint64_t EnvelopeHandler = 0;
    std::uint64_t EndHandler = 0;
};

// Both parts go into the hash, since the same connection id may occur under two hub codes. The mix
// is not symmetric: exchanging the two strings generally gives another value.
std::size_t HubOwnerSignaling::ConnectionKeyHash::operator()(const ConnectionKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.HubCode);
    const std::size_t b = std::hash<std::string>{}(key.ConnectionId);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// The object has to be owned by a shared_ptr, because the host loop and the activation,
// deactivation and disposal coroutines call shared_from_this to keep it alive while they are
// suspended.
std::shared_ptr<HubOwnerSignaling> HubOwnerSignaling::Create(net::any_io_executor executor,
                                                             std::string signalingBaseUrl,
                                                             CredentialsProvider credentials,
                                                             std::function<void()> tokenRejected, Options options) {
    return std::shared_ptr<HubOwnerSignaling>(new HubOwnerSignaling(std::move(executor), std::move(signalingBaseUrl),
                                                                    std::move(credentials), std::move(tokenRejected),
                                                                    std::move(options)));
}

HubOwnerSignaling::HubOwnerSignaling(net::any_io_executor executor, std::string signalingBaseUrl,
                                     CredentialsProvider credentials, std::function<void()> tokenRejected,
                                     Options options)
    : m_executor(std::move(executor)),
      m_baseUrl(std::move(signalingBaseUrl)),
      m_credentials(std::move(credentials)),
      m_tokenRejected(std::move(tokenRejected)),
      m_clock(options.Time ? std::move(options.Time) : Clock::System()),
      m_random(options.Random ? std::move(options.Random) : std::make_shared<MersenneRandom>()),
      m_sockets(std::move(options.Sockets)) {
    if (!m_sockets) {
        // The default factory captures copies of the executor and the base address instead of
        // this. The host loop calls it once per session, so a socket is not reused after it has
        // ended.
        m_sockets = [executor = m_executor, base = m_baseUrl]() -> std::shared_ptr<IHubSignalingSocket> {
            return std::make_shared<HubSignalingSocket>(executor, base);
        };
    }
    // Host triggers are fired with the state lock held, so StateChanged handlers run under that
    // lock. They must not take it again and should do no more than read state and complete waits.
    m_host.Transitioned().Add([this](HostState, HostState destination, HostTrigger) {
        m_stateChanged.Raise(destination);
    });
}

HubOwnerSignaling::~HubOwnerSignaling() {
    std::lock_guard lock(m_loopMutex);
    if (m_loopSource) m_loopSource->Cancel();
}

// Log lines carry the first 12 hexadecimal digits of the code's SHA-256: lines about one project
// can be matched without showing the hub code.
std::string HubOwnerSignaling::HubLogRef(const std::string& hubCode) { return Sha256Hex::Of(hubCode).substr(0, 12); }

// Doubles the delay up to the cap: 4 s becomes 8 s, or kMaximumBackoff if that is smaller.
std::chrono::seconds HubOwnerSignaling::NextBackoff(std::chrono::seconds backoff) {
    return std::min<std::chrono::seconds>(backoff * 2, kMaximumBackoff);
}

// ---- state ----

HubHostConnectionState HubOwnerSignaling::StateLocked() const { return m_host.State(); }

HubHostConnectionState HubOwnerSignaling::State() const {
    std::lock_guard lock(m_stateMutex);
    return m_host.State();
}

bool HubOwnerSignaling::FireHostLocked(HostTrigger trigger) { return m_host.TryFire(trigger); }

// Takes the state lock itself; code that already holds it must call FireHostLocked.
bool HubOwnerSignaling::FireHost(HostTrigger trigger) {
    std::lock_guard lock(m_stateMutex);
    return FireHostLocked(trigger);
}

// RefreshPending still counts as connected, because the old socket goes on serving members already
// admitted until it is recycled. Callers pass m_current and therefore hold the loop lock as well
// as the state lock.
bool HubOwnerSignaling::IsConnectedLocked(const std::shared_ptr<Session>& session) const {
    const auto state = m_host.State();
    return (state == HostState::Online || state == HostState::RefreshPending) && session && session->Socket->IsOpen();
}

bool HubOwnerSignaling::IsConnected() const {
    // Loop lock first, then state lock. EnsureHostLoopStarted nests them in the same order, so
    // reversing them here could deadlock.
    std::lock_guard loop(m_loopMutex);
    std::lock_guard state(m_stateMutex);
    return IsConnectedLocked(m_current);
}

bool HubOwnerSignaling::IsCurrent(const std::shared_ptr<Session>& session) const {
    std::lock_guard lock(m_loopMutex);
    return m_current == session;
}

bool HubOwnerSignaling::ProjectMapEmpty() const {
    std::lock_guard lock(m_stateMutex);
    return m_projects.empty();
}

// The signal and the generation are read under one lock so that they belong together. The task
// wakes a coroutine that is waiting, while the number shows a request that came when nothing was
// waiting.
HubOwnerSignaling::Snapshot HubOwnerSignaling::CredentialRefreshSnapshot() {
    std::lock_guard lock(m_stateMutex);
    return {m_refreshSignal.GetTask(), m_refreshGeneration};
}

void HubOwnerSignaling::RequestCredentialRefresh() {
    std::lock_guard lock(m_stateMutex);
    RequestCredentialRefreshCore();
}

// Needs the state lock. If a pass began with generation 4, a request makes it 5; the loop sees the
// difference at its next comparison, even if it was busy fetching credentials or shaking hands.
// Only an Online host changes state here; in earlier states the request is picked up when the
// session becomes ready.
void HubOwnerSignaling::RequestCredentialRefreshCore() {
    ++m_refreshGeneration;
    if (m_host.State() == HostState::Online) FireHostLocked(HostTrigger::RefreshRequested);
    // The old signal is kept aside and replaced before it is completed, so a woken waiter that
    // takes a new snapshot gets a task that is still open, not one that would complete at once
    // again and again.
    auto completed = m_refreshSignal;
    m_refreshSignal = TaskCompletionSource<void>("hub credential refresh");
    completed.TrySetResult();
}

void HubOwnerSignaling::ResetConnectionRejection() {
    std::lock_guard lock(m_stateMutex);
    m_lastCloseStatus.reset();
}

// Turns cancellation into false, so callers can simply return instead of catching an exception.
net::awaitable<bool> HubOwnerSignaling::DelayAsync(Clock::Duration delay, CancellationToken token) {
    try {
        co_await m_clock->DelayAsync(delay, token);
        co_return true;
    } catch (const OperationCanceledException&) {
        co_return false;
    }
}

// ---- the host loop ----

void HubOwnerSignaling::EnsureHostLoopStarted() {
    // The lock covers both the test and the start, so two callers cannot start two loops. The
    // project must already be in the map, because a loop that finds the map empty returns at once.
    // A loop that has completed is replaced, with a fresh cancellation source.
    std::lock_guard lock(m_loopMutex);
    if (m_loopTask.IsValid() && !m_loopTask.IsCompleted()) return;
    m_loopSource.emplace();
    FireHost(HostTrigger::ProjectsAvailable);
    m_loopTask = SpawnTask(m_executor, RunHostLoopAsync(m_loopSource->Token()), "hub owner signaling loop");
}

net::awaitable<void> HubOwnerSignaling::StopHostLoopAsync() {
    // Must not be awaited from within the loop, since it waits for the loop's own task. Both
    // callers hold the project lock, which keeps a new activation from starting a loop while the
    // old one is still ending.
    Task<void> loopTask;
    std::optional<CancellationSource> source;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(m_loopMutex);
        loopTask = m_loopTask;
        source = m_loopSource;
        session = m_current;
    }
    // The loop was never started or has already been cleared away. There is no task to wait for,
    // so only the state machine is brought to Stopped.
    if (!loopTask.IsValid()) {
        ResetConnectionRejection();
        std::lock_guard lock(m_stateMutex);
        if (m_host.State() != HostState::Stopped) {
            FireHostLocked(HostTrigger::Stop);
            FireHostLocked(HostTrigger::StopCompleted);
        }
        co_return;
    }
    FireHost(HostTrigger::Stop);
    if (source) source->Cancel();
    // Cancellation ends the loop's waits; closing the socket also ends work that hangs on the
    // connection itself.
    if (session) co_await session->Socket->CloseAsync();
    try {
        co_await loopTask.WaitAsync();
    } catch (const std::exception&) {
        // The loop's own failure was logged where it happened; stopping goes on.
    }
    {
        std::lock_guard lock(m_loopMutex);
        // The lock was released during the wait, so the fields are cleared only if they still
        // belong to the loop that was stopped.
        if (m_loopTask == loopTask) {
            m_loopTask = {};
            m_loopSource.reset();
            m_current.reset();
        }
    }
    // The close status goes first: StopCompleted raises StateChanged, and a WaitForOnlineAsync
    // evaluation running at that moment would otherwise still read the old rejection.
    ResetConnectionRejection();
    FireHost(HostTrigger::StopCompleted);
}

// Each pass takes a refresh snapshot, fetches credentials, runs one socket session and cleans up
// after it. A refresh leads straight into the next pass, while a lost connection waits for the
// backoff first. The loop ends when it is cancelled, when no project is left, or when an
// unexpected exception is rethrown after the cleanup.
net::awaitable<void> HubOwnerSignaling::RunHostLoopAsync(CancellationToken token) {
    auto self = shared_from_this();
    // Started under the loop lock: go on only once the starter has let it go.
    co_await net::post(m_executor, net::use_awaitable);
    std::chrono::seconds backoff = kInitialBackoff;
    while (true) {
        if (token.IsCancellationRequested() || ProjectMapEmpty()) co_return;
        // Taken before the credentials are fetched, so a refresh requested during the fetch shows
        // up as a changed generation.
        const Snapshot pass = CredentialRefreshSnapshot();

        std::optional<HubOwnerCredentials> credentials;
        bool fetchFailed = false;
        try {
            credentials = co_await m_credentials(token);
        } catch (const OperationCanceledException&) {
            if (token.IsCancellationRequested()) co_return;
            // A cancellation that did not come from the loop's token is the provider's own and
            // counts as a failed fetch, to be retried.
            fetchFailed = true;
        } catch (const HttpRequestException&) {
            // Network failures and time-outs are expected while offline and are retried without a
            // log line; the catch-all below does log.
            fetchFailed = true;
        } catch (const TimeoutException&) {
            fetchFailed = true;
        } catch (const std::exception& e) {
            spdlog::warn("{} Could not obtain host credentials.\n{}", kOwnerTag, DescribeException(e));
            fetchFailed = true;
        }
        // Credentials fetched before the latest request may be the very ones it was meant to
        // replace. They are thrown away, and the next pass starts at once without backoff, whether
        // the fetch succeeded or failed.
        const bool generationMoved = CredentialRefreshSnapshot().Generation != pass.Generation;
        if (fetchFailed) {
            if (!generationMoved) {
                if (!co_await WaitForReconnectAsync(backoff, pass.Refresh, token)) co_return;
                backoff = NextBackoff(backoff);
            }
            continue;
        }
        if (generationMoved) continue;
        if (!credentials) {
            // An empty result without an exception means that nobody is signed in. The loop waits
            // for a refresh request, but looks again after kSignedOutPoll even without one.
            FireHost(HostTrigger::CredentialsMissing);
            try {
                co_await WaitFirstAsync(m_clock, Cores(pass.Refresh), kSignedOutPoll, token);
            } catch (const OperationCanceledException&) {
                co_return;
            }
            // This only leads to another fetch. If credentials are still missing, the next pass
            // fires CredentialsMissing again.
            FireHost(HostTrigger::CredentialsAvailable);
            continue;
        }

        auto session = std::make_shared<Session>();
        session->Socket = m_sockets();
        // The session owns the socket and the socket holds the handlers, so a strong capture of
        // the session would be a cycle that never frees either.
        std::weak_ptr<HubOwnerSignaling> weak = self;
        std::weak_ptr<Session> weakSession = session;
        session->EnvelopeHandler = session->Socket->OnEnvelope().Add([weak, weakSession](const HubSignalingEnvelope& e) {
            auto owner = weak.lock();
            auto current = weakSession.lock();
            if (owner && current) owner->HandleEnvelope(current, e);
        });
        session->EndHandler = session->Socket->OnDisconnected().Add(
            [weak, weakSession](const std::optional<int>& status, const std::optional<std::string>&) {
                auto owner = weak.lock();
                auto current = weakSession.lock();
                if (owner && current) owner->HandleDisconnected(current, status);
            });
        {
            // The session becomes current after its handlers are attached and before the connect
            // begins. HandleEnvelope and HandleDisconnected drop events of a session that is not
            // current, so publishing it later could lose an early host-ready message or a close.
            std::lock_guard lock(m_loopMutex);
            m_current = session;
        }
        {
            std::lock_guard lock(m_stateMutex);
            // Records which credential generation this connection was opened with.
            m_connectionGeneration = pass.Generation;
        }

        HostSocketOutcome outcome = HostSocketOutcome::Disconnected;
        bool stopped = false;
        std::exception_ptr fatal;
        try {
            outcome = co_await RunSessionAsync(session, *credentials, pass, backoff, token);
        } catch (const OperationCanceledException& e) {
            // Only a cancellation of the loop's own token stops the loop; one raised inside the
            // session counts as a lost connection.
            if (token.IsCancellationRequested()) {
                stopped = true;
            } else {
                spdlog::warn("{} Shared Hub signaling connection ended.\n{}", kOwnerTag, DescribeException(e));
            }
        } catch (const InvalidOperationException& e) {
            spdlog::warn("{} Shared Hub signaling connection ended.\n{}", kOwnerTag, DescribeException(e));
        } catch (const TimeoutException& e) {
            spdlog::warn("{} Shared Hub signaling connection ended.\n{}", kOwnerTag, DescribeException(e));
        } catch (const IOException& e) {
            // A write or read of the socket failed: the service or the network went away, as with a close.
            spdlog::warn("{} Shared Hub signaling connection ended.\n{}", kOwnerTag, DescribeException(e));
        } catch (const std::exception&) {
            // Kept for later because a coroutine cannot await inside a catch block and the socket
            // must be disposed of first. The rethrow after the cleanup ends the loop task with
            // this error.
            fatal = std::current_exception();
        }

        // Cleanup of the session, whatever ended it.
        session->Socket->OnEnvelope().Remove(session->EnvelopeHandler);
        // Both handlers are off before the session is dropped, so nothing that arrives late can
        // act on the maps being cleaned below.
        session->Socket->OnDisconnected().Remove(session->EndHandler);
        {
            std::lock_guard lock(m_loopMutex);
            if (m_current == session) m_current.reset();
        }
        // Moves the channels out of states such as Online or Registering.
        // TryBeginRegistrationLocked refuses those, so without this step the next session would
        // not register the projects again.
        MarkProjectsHostLost();
        // Joins and ladder runs waiting for an offer, answer, role swap or relay fail now, since a
        // new socket will not complete the old connections' waits.
        FailAllPending("signaling_disconnected");
        co_await session->Socket->DisposeAsync();
        if (fatal) std::rethrow_exception(fatal);

        if (stopped || token.IsCancellationRequested() || ProjectMapEmpty()) co_return;
        const Snapshot next = CredentialRefreshSnapshot();
        // A generation that moved counts as a refresh even if the session ended for another
        // reason, because new credentials deserve an immediate try. The backoff keeps its value
        // and no delay is taken.
        if (outcome == HostSocketOutcome::Refresh || next.Generation != pass.Generation) {
            std::lock_guard lock(m_stateMutex);
            const auto state = m_host.State();
            // RefreshCompleted is fired only from RefreshPending, so a session that ended while
            // AwaitingReady or Online is first moved there.
            if (state == HostState::AwaitingReady || state == HostState::Online) {
                FireHostLocked(HostTrigger::RefreshRequested);
            }
            if (m_host.State() == HostState::RefreshPending) FireHostLocked(HostTrigger::RefreshCompleted);
            continue;
        }
        if (!co_await WaitForReconnectAsync(backoff, next.Refresh, token)) co_return;
        backoff = NextBackoff(backoff);
    }
}

// Runs one connection from the handshake to its end. It returns Refresh or Disconnected; a refused
// connect, a missing ready report and a close before ready are thrown, and the loop treats them as
// a lost connection. The loop's backoff comes by reference, so that it can be reset here.
net::awaitable<HostSocketOutcome> HubOwnerSignaling::RunSessionAsync(const std::shared_ptr<Session>& session,
                                                                     const HubOwnerCredentials& credentials,
                                                                     Snapshot pass, std::chrono::seconds& backoff,
                                                                     CancellationToken token) {
    auto connect = SpawnTask(m_executor,
                             session->Socket->ConnectHostAsync(NonBlank(credentials.Token),
                                                               NonBlank(credentials.PublicKey),
                                                               NonBlank(credentials.HardwareHash)),
                             "hub host connect");
    const auto first = co_await WaitFirstAsync(m_clock, Cores(connect, pass.Refresh), std::nullopt, token);
    // Index 1 is the refresh signal: these credentials became outdated during the handshake. If
    // the connect had also completed, index 0 would win and the generation check after Ready would
    // catch the refresh.
    if (first == 1u) {
        co_await session->Socket->CloseAsync();
        try {
            // The connect task is awaited even though its result is not wanted, so that it has
            // finished with the socket before the loop disposes of it. The two exception types
            // caught are the normal outcome of closing a handshake.
            co_await connect.WaitAsync();
        } catch (const InvalidOperationException& e) {
            spdlog::debug("{} Stopped a stale host handshake.\n{}", kOwnerTag, DescribeException(e));
        } catch (const OperationCanceledException& e) {
            spdlog::debug("{} Stopped a stale host handshake.\n{}", kOwnerTag, DescribeException(e));
        }
        co_return HostSocketOutcome::Refresh;
    }
    const auto result = co_await connect.WaitAsync();
    if (!result.first) {
        // A refusal without a usable text gets a fixed one. The query part is removed because the
        // exception is written to the log.
        const std::string error = result.second && !IsBlank(*result.second) ? *result.second : "host_connect_failed";
        throw InvalidOperationException(WithoutQuery(error));
    }

    FireHost(HostTrigger::SocketOpened);
    const auto signal =
        co_await WaitFirstAsync(m_clock,
                                Cores(session->Ready.GetTask(), session->Disconnected.GetTask(), pass.Refresh),
                                kReadyWait, token);
    // An open socket is not enough: without the service's ready report within kReadyWait the
    // session is given up, and the loop reconnects after its backoff.
    if (!signal) throw TimeoutException("The Hub signaling service did not report ready in time.");
    if (*signal == 2) co_return HostSocketOutcome::Refresh;
    if (*signal == 1) throw HubSignalingClosedException();

    bool refresh = false;
    {
        // The trigger and the generation check share one lock. A refresh requested before Ready
        // changed no state, since the request fires its trigger only when Online, so it is made up
        // for here. One requested afterwards finds the host Online and fires by itself.
        std::lock_guard lock(m_stateMutex);
        FireHostLocked(HostTrigger::Ready);
        m_lastCloseStatus.reset();
        if (m_refreshGeneration != pass.Generation) {
            FireHostLocked(HostTrigger::RefreshRequested);
            refresh = true;
        }
    }
    // Reset only after the ready report. A service that accepts sockets but never becomes ready
    // thus keeps meeting longer and longer delays.
    backoff = kInitialBackoff;
    if (refresh) co_return HostSocketOutcome::Refresh;

    std::vector<std::shared_ptr<ProjectChannel>> channels;
    {
        std::lock_guard lock(m_stateMutex);
        // The channels are copied because registering one takes the state lock and suspends. A
        // project activated after the copy is registered by ActivateProjectAsync, and if both try,
        // the channel's state lets only one through.
        for (const auto& [code, channel] : m_projects) channels.push_back(channel);  // ordinal order of the codes
    }
    for (const auto& channel : channels) co_await RegisterProjectAsync(channel, token);
    co_return co_await WaitForDisconnectionOrCredentialRefreshAsync(session->Disconnected.GetTask(), pass.Generation,
                                                                    token);
}

// Waits for the backoff plus a random part below kJitterMilliseconds, which spreads the reconnects
// of many hosts: a backoff of 4 s and a draw of 250 give 4.25 s. A refresh request ends the wait
// early and still returns true; false means cancelled.
net::awaitable<bool> HubOwnerSignaling::WaitForReconnectAsync(std::chrono::seconds backoff, Task<void> refresh,
                                                              CancellationToken token) {
    FireHost(HostTrigger::ConnectionLost);
    const auto delay = Clock::Duration(backoff) + std::chrono::milliseconds(m_random->Next(kJitterMilliseconds));
    try {
        co_await WaitFirstAsync(m_clock, Cores(refresh), delay, token);
    } catch (const OperationCanceledException&) {
        co_return false;
    }
    FireHost(HostTrigger::RetryDelayElapsed);
    co_return true;
}

net::awaitable<HostSocketOutcome> HubOwnerSignaling::WaitForDisconnectionOrCredentialRefreshAsync(
    Task<void> disconnected, std::int64_t generation, CancellationToken token) {
    while (true) {
        if (disconnected.IsCompleted()) co_return HostSocketOutcome::Disconnected;
        const Snapshot snapshot = CredentialRefreshSnapshot();
        // While the generation is unchanged the wait has no time limit. It ends with a
        // disconnection or a refresh, and the loop then tests both again instead of using the
        // index.
        if (snapshot.Generation == generation) {
            co_await WaitFirstAsync(m_clock, Cores(disconnected, snapshot.Refresh), std::nullopt, token);
            continue;
        }
        {
            std::lock_guard lock(m_stateMutex);
            // Leaving Online stops new admissions, so the number of member connections can only
            // fall from here on. The emptiness test uses the same lock as the admission in
            // HandleMemberEnvelope, so no member can slip in between the two steps.
            if (m_host.State() == HostState::Online) FireHostLocked(HostTrigger::RefreshRequested);
            if (m_connections.empty()) co_return HostSocketOutcome::Refresh;
        }
        // Connected members keep the socket; look again shortly.
        co_await WaitFirstAsync(m_clock, Cores(disconnected), kRecyclePoll, token);
    }
}

// ---- registration ----

net::awaitable<void> HubOwnerSignaling::RegisterProjectAsync(std::shared_ptr<ProjectChannel> channel,
                                                             CancellationToken token) {
    // Sends the registration of one channel if the host and the channel are ready for it, and
    // otherwise returns without error. Success here means only that the message was sent; the
    // service's answer arrives later through HandleEnvelope.
    std::shared_ptr<IHubSignalingSocket> socket;
    {
        std::lock_guard loop(m_loopMutex);
        std::lock_guard state(m_stateMutex);
        if (m_host.State() != HostState::Online || RefreshPendingLocked()) co_return;
        // This transition is the guard against registering twice: a second caller finds the
        // channel in Registering and leaves.
        if (!channel->TryBeginRegistrationLocked()) co_return;
        if (m_host.State() != HostState::Online || RefreshPendingLocked() || !m_current ||
            !m_current->Socket->IsOpen()) {
            // The channel has already entered Registering, but there is no open socket to send on.
            // HostLost takes it out again, so that the next session can register it.
            channel->HostLostLocked();
            co_return;
        }
        socket = m_current->Socket;
    }
    bool failed = false;
    try {
        // The server code travels only as the data of this message; the envelope itself is
        // addressed with the hub code derived from it.
        co_await socket->SendAsync(std::string(hub_signaling_type::ProjectRegister), channel->m_serverCode,
                                   std::nullopt, channel->HubCode());
    } catch (const InvalidOperationException& e) {
        spdlog::debug("{} Could not register project {}.\n{}", kOwnerTag, HubLogRef(channel->HubCode()),
                      DescribeException(e));
        failed = true;
    } catch (const OperationCanceledException& e) {
        spdlog::debug("{} Could not register project {}.\n{}", kOwnerTag, HubLogRef(channel->HubCode()),
                      DescribeException(e));
        failed = true;
    } catch (const IOException& e) {
        // The write met a connection that is going away; the socket's end follows.
        spdlog::debug("{} Could not register project {}.\n{}", kOwnerTag, HubLogRef(channel->HubCode()),
                      DescribeException(e));
        failed = true;
    }
    if (!failed) co_return;
    bool retry = false;
    {
        std::lock_guard lock(m_stateMutex);
        // False when the channel did not land in RegistrationRetryDelay, for example because the
        // session's cleanup had already reported the host lost. No retry is then scheduled, as the
        // next session registers the project.
        retry = channel->RegistrationRetryableFailureLocked("signaling_send_failed");
    }
    if (retry) StartRetryRegistration(channel, token);
}

void HubOwnerSignaling::StartRetryRegistration(const std::shared_ptr<ProjectChannel>& channel,
                                               CancellationToken token) {
    // Runs as its own task, so neither the sequence of registrations nor the envelope handler
    // waits for the delay.
    Spawn(m_executor, RetryRegistrationAsync(channel, token), "hub project registration retry");
}

net::awaitable<void> HubOwnerSignaling::RetryRegistrationAsync(std::shared_ptr<ProjectChannel> channel,
                                                               CancellationToken token) {
    auto self = shared_from_this();
    if (!co_await DelayAsync(kRegistrationRetry, token)) co_return;
    bool same = false;
    {
        // During the delay the project may have been deactivated, or another channel may have
        // taken the same code, so the entry must still be this very channel.
        std::lock_guard lock(m_stateMutex);
        auto it = m_projects.find(channel->HubCode());
        same = it != m_projects.end() && it->second == channel;
    }
    // Without a connection nothing is done, because the next session registers every mapped
    // project anyway.
    if (same && IsConnected()) co_await RegisterProjectAsync(channel, token);
}

// Retryable codes lead to a delayed new attempt. With others the channel is rejected and stays so
// while this connection lasts; HostLostLocked releases it, so a new connection tries once more.
void HubOwnerSignaling::HandleProjectRegistrationError(const std::shared_ptr<ProjectChannel>& channel,
                                                       const std::string& code) {
    bool retry = false;
    {
        std::lock_guard lock(m_stateMutex);
        if (IsRetryableHubRegistrationError(code)) {
            retry = channel->RegistrationRetryableFailureLocked(code);
        } else {
            // The error is stored before the trigger, because the transition raises StateChanged
            // and a waiter's evaluation reads m_lastError at that moment.
            channel->m_lastError = code;
            channel->FireProjectLocked(ProjectTrigger::RegistrationRejected);
        }
    }
    if (!retry) return;
    CancellationToken token;
    {
        // Taken only after the state lock above was released, since the loop lock must never be
        // requested while holding the state lock. No source means that the loop has been stopped,
        // and the retry is dropped.
        std::lock_guard lock(m_loopMutex);
        if (!m_loopSource) return;
        token = m_loopSource->Token();
    }
    StartRetryRegistration(channel, token);
}

// Unreadable data, a JSON null and a record without a code all give the fallback code, so callers
// always have one to act on.
std::string HubOwnerSignaling::ParseErrorCode(const HubSignalingEnvelope& envelope) {
    auto read = hub_envelope::Read<HubSignalingError>(envelope, kOwnerTag);
    if (read.Value && read.Value->Code) return *read.Value->Code;
    return std::string(hub_signaling_error_code::Fallback);
}

// ---- envelopes and the socket's end ----

void HubOwnerSignaling::HandleEnvelope(const std::shared_ptr<Session>& session, const HubSignalingEnvelope& envelope) {
    // An event from an earlier socket must not touch the state of the present one.
    if (!IsCurrent(session)) return;
    namespace type = hub_signaling_type;
    const std::string kind = envelope.Type.value_or("");
    if (kind == type::HostReady) {
        session->Ready.TrySetResult();
        return;
    }
    // The map's keys are normalised client codes, so the received code has to be normalised before
    // the lookup. Invalid or unknown codes end in the debug line below.
    const std::string code = HubCode::NormalizeClientCode(envelope.HubCode);
    std::shared_ptr<ProjectChannel> channel;
    if (HubCode::IsValidClientCode(code)) {
        std::lock_guard lock(m_stateMutex);
        if (auto it = m_projects.find(code); it != m_projects.end()) channel = it->second;
    }
    if (!channel) {
        spdlog::debug("{} Dropped {} for an unknown Hub.", kOwnerTag, hub_envelope::TypeForLog(envelope));
        return;
    }
    // A connection id makes the message a matter of one member. Without it the message concerns
    // the registration, which is why an Error means different things in the two branches.
    if (envelope.ConnectionId && !IsBlank(*envelope.ConnectionId)) {
        HandleMemberEnvelope(session, channel, envelope);
        return;
    }
    if (kind == type::ProjectRegistered) {
        std::lock_guard lock(m_stateMutex);
        // Cleared before the trigger, so that a waiter evaluating on the transition to registered
        // does not see an old error.
        channel->m_lastError.reset();
        channel->FireProjectLocked(ProjectTrigger::Registered);
    } else if (kind == type::ProjectUnregistered) {
        // Called without the state lock, which Unregistered takes itself.
        channel->Unregistered();
    } else if (kind == type::ProjectRejected || kind == type::Error) {
        HandleProjectRegistrationError(channel, ParseErrorCode(envelope));
    }
}

// Finds or admits the member's connection under the state lock, then acts on the message after
// releasing it, since the raised events run handlers that may call back into this object.
void HubOwnerSignaling::HandleMemberEnvelope(const std::shared_ptr<Session>& session,
                                             const std::shared_ptr<ProjectChannel>& channel,
                                             const HubSignalingEnvelope& envelope) {
    namespace type = hub_signaling_type;
    const std::string kind = envelope.Type.value_or("");
    const ConnectionKey key{channel->HubCode(), *envelope.ConnectionId};
    std::shared_ptr<OwnerConnection> connection;
    bool refuse = false;
    {
        std::lock_guard lock(m_stateMutex);
        if (auto it = m_connections.find(key); it != m_connections.end()) {
            connection = it->second;
        } else {
            // Only peer information can open a connection. Other messages for an unknown id, such
            // as those arriving late after RemoveConnection, are dropped.
            if (kind != type::PeerInfo) return;
            refuse = m_host.State() != HostState::Online || RefreshPendingLocked();
            if (!refuse) {
                connection = std::make_shared<OwnerConnection>(channel, key.ConnectionId);
                m_connections.emplace(key, connection);
            }
        }
    }
    if (refuse) {
        // Not admitted while the connection is not online or is being refreshed; a later try is a new admission.
        const std::string refusal = CoreJsonContext::Default().Serialize(HubJoinRejected::HostRefreshing());
        // The refusal goes directly to the session's socket, because SendProjectMessageAsync
        // requires an Online project and no connection object exists to send it. The detached
        // coroutine owns the socket and the texts, and a failed send is only logged.
        auto socket = session->Socket;
        net::co_spawn(
            m_executor,
            [socket, refusal, key]() -> net::awaitable<void> {
                co_await socket->SendAsync(std::string(hub_signaling_type::JoinRejected), refusal, key.ConnectionId,
                                           key.HubCode);
            },
            [](std::exception_ptr error) {
                if (error)
                    spdlog::debug("{} Could not report a paused Hub join.\n{}", kOwnerTag, DescribeException(error));
            });
        return;
    }
    const std::string data = envelope.Data.value_or("");
    if (kind == type::Offer) {
        // Offer, answer, role swap and relay results are each taken once; a repeated message finds
        // the result set and changes nothing.
        connection->m_offer.TrySetResult(data);
    } else if (kind == type::Answer) {
        connection->m_answer.TrySetResult(data);
    } else if (kind == type::SwapRoles) {
        connection->m_swap.TrySetResult(data);
    } else if (kind == type::Presence) {
        channel->PresenceChanged().Raise(key.ConnectionId, data);
    } else if (kind == type::Error) {
        connection->SetErrorCode(ParseErrorCode(envelope));
    } else if (kind == type::PeerInfo) {
        auto read = hub_envelope::Read<PeerInfo>(envelope, kOwnerTag);
        // Only the first readable peer information raises a join, so one connection cannot start
        // two. Unreadable data or a null leaves the connection without peer information, and a
        // later good message can still start the join.
        if (read.Value && connection->TrySetPeerInfo(std::move(*read.Value))) {
            channel->JoinRequested().Raise(connection);
        }
    } else if (kind == type::RelayInfo) {
        auto read = hub_envelope::Read<RelayInfo>(envelope, kOwnerTag);
        if (!read.Readable) return;
        // A JSON null is an answer: it completes the wait with a record whose flag is false and
        // whose other fields are empty. Unreadable data is not, and the wait stays open.
        connection->m_relay.TrySetResult(read.Value ? *read.Value : RelayInfo{false, {}, {}, {}, {}, {}, {}});
    } else {
        spdlog::debug("{} Unhandled message type {}.", kOwnerTag, hub_envelope::TypeForLog(envelope));
    }
}

void HubOwnerSignaling::HandleDisconnected(const std::shared_ptr<Session>& session, std::optional<int> closeStatus) {
    if (!IsCurrent(session)) return;
    {
        std::lock_guard lock(m_stateMutex);
        // Stored before Disconnected is completed, so the status is in place when the loop wakes
        // and its transitions make waiters evaluate the availability again.
        m_lastCloseStatus = closeStatus;
    }
    if (closeStatus == SignalingCloseStatus::SessionExpired) {
        spdlog::info("{} Hub signaling rejected the token; a fresh one will be requested.", kOwnerTag);
        // Called without a lock, since the callback may request a refresh, which takes the state
        // lock. A refresh requested before it returns is seen by the loop as a new generation, and
        // the reconnect then skips the backoff.
        if (m_tokenRejected) m_tokenRejected();
    } else if (auto status = SignalingRejection::ToAvailabilityStatus(closeStatus)) {
        spdlog::warn("{} Hub host connection rejected: {} (close {}).", kOwnerTag, AvailabilityName(*status),
                     *closeStatus);
    }
    session->Disconnected.TrySetResult();
}

// Removes the connections of one project and leaves those of others. They are collected under the
// lock and failed after it, so that completing their waits does not happen while the state lock is
// held.
void HubOwnerSignaling::FailProjectConnections(const std::string& hubCode, const std::string& reason) {
    std::vector<std::shared_ptr<OwnerConnection>> failed;
    {
        std::lock_guard lock(m_stateMutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->first.HubCode == hubCode) {
                failed.push_back(it->second);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : failed) connection->FailPending(reason);
}

// The same in two steps for all projects; the table is emptied first, so no message can reach a
// connection that is about to fail.
void HubOwnerSignaling::FailAllPending(const std::string& reason) {
    std::vector<std::shared_ptr<OwnerConnection>> failed;
    {
        std::lock_guard lock(m_stateMutex);
        for (auto& [key, connection] : m_connections) failed.push_back(connection);
        m_connections.clear();
    }
    for (const auto& connection : failed) connection->FailPending(reason);
}

void HubOwnerSignaling::MarkProjectsHostLost() {
    std::lock_guard lock(m_stateMutex);
    for (auto& [code, channel] : m_projects) channel->HostLostLocked();
}

// An unknown connection is ignored, so repeating the call does nothing. Removing the last
// connection is also what lets a pending credential refresh recycle the socket at its next poll.
void HubOwnerSignaling::RemoveConnection(const std::string& hubCode, const std::string& connectionId) {
    std::shared_ptr<OwnerConnection> removed;
    {
        std::lock_guard lock(m_stateMutex);
        auto it = m_connections.find(ConnectionKey{HubCode::NormalizeClientCode(hubCode), connectionId});
        if (it == m_connections.end()) return;
        // The pointer is copied before the erase, which invalidates the iterator and might release
        // the last reference.
        removed = it->second;
        m_connections.erase(it);
    }
    removed->FailPending("connection_closed");
}

// Sends for one project, for a member if a connection id is given. Both the project and the host
// must be online; otherwise HubSignalingClosedException is thrown and nothing is sent. The channel
// is taken by reference and must outlive the call.
net::awaitable<void> HubOwnerSignaling::SendProjectMessageAsync(const ProjectChannel& channel, std::string type,
                                                                std::string data,
                                                                std::optional<std::string> connectionId) {
    std::shared_ptr<IHubSignalingSocket> socket;
    {
        std::lock_guard loop(m_loopMutex);
        std::lock_guard state(m_stateMutex);
        if (channel.StateLocked() != ProjectState::Online || !IsConnectedLocked(m_current)) {
            throw HubSignalingClosedException();
        }
        // The copy keeps the socket alive during the send, even if the loop drops the session
        // meanwhile.
        socket = m_current->Socket;
    }
    co_await socket->SendAsync(std::move(type), std::move(data), std::move(connectionId), channel.HubCode());
}

// ---- activation, deactivation, disposal ----

net::awaitable<void> HubOwnerSignaling::ActivateProjectAsync(std::shared_ptr<ProjectChannel> channel,
                                                             CancellationToken token) {
    // Returns once the project is mapped and, if possible, its registration has been sent; it does
    // not wait for the service's answer, which WaitForOnlineAsync is for.
    auto self = shared_from_this();
    {
        auto projectLock = co_await m_projectLock.WaitAsync(token);
        {
            std::lock_guard lock(m_stateMutex);
            // A second channel with the same code is refused before anything has changed, so the
            // active one is not disturbed.
            if (m_projects.contains(channel->HubCode())) throw InvalidOperationException(kAlreadyActive);
            // Has to come before EnsureHostLoopStarted, as the loop returns when it finds no
            // project.
            m_projects.emplace(channel->HubCode(), channel);
            channel->m_lastError.reset();
            channel->FireProjectLocked(ProjectTrigger::Activate);
        }
        EnsureHostLoopStarted();
    }
    // Covers a host that is already online. If it is still connecting, the session registers the
    // mapped projects when it is ready.
    if (IsConnected()) co_await RegisterProjectAsync(channel, token);
}

net::awaitable<void> HubOwnerSignaling::DeactivateProjectAsync(std::shared_ptr<ProjectChannel> channel) {
    auto self = shared_from_this();
    // Held to the end, including the stop of the loop, and taken without a token so that a
    // deactivation cannot be abandoned halfway.
    auto projectLock = co_await m_projectLock.WaitAsync();
    bool present = false;
    {
        std::lock_guard lock(m_stateMutex);
        auto it = m_projects.find(channel->HubCode());
        // Another channel with the same code (a refused second activation) is not this one.
        present = it != m_projects.end() && it->second == channel;
    }
    if (!present) {
        // A channel that is not the mapped one only settles its own state; no message is sent,
        // since the code may belong to another active channel.
        channel->BeginDeactivation();
        channel->CompleteDeactivation();
        co_return;
    }
    const bool unregistering = channel->BeginDeactivation();
    std::shared_ptr<IHubSignalingSocket> socket;
    Task<void> acknowledgement;
    {
        std::lock_guard loop(m_loopMutex);
        std::lock_guard state(m_stateMutex);
        if (unregistering && IsConnectedLocked(m_current)) {
            socket = m_current->Socket;
            // Created before the message is sent, so that a very quick answer has something to
            // complete.
            acknowledgement = channel->NewUnregisterAcknowledgementLocked();
        }
    }
    if (socket) {
        try {
            co_await socket->SendAsync(std::string(hub_signaling_type::ProjectUnregister),
                                       std::string(kHubSignalingEmptyData), std::nullopt, channel->HubCode());
            const auto done = co_await WaitFirstAsync(m_clock, Cores(acknowledgement), kUnregisterWait, {});
            if (!done) throw TimeoutException("The operation has timed out.");
        } catch (const std::exception& e) {
            // A time-out, a closed or failing socket, a cancellation: the project goes whatever the send did.
            spdlog::debug("{} Project unregister was not acknowledged for {}.\n{}", kOwnerTag,
                          HubLogRef(channel->HubCode()), DescribeException(e));
        }
    }
    bool empty = false;
    {
        std::lock_guard lock(m_stateMutex);
        // The entry stays until the answer or the time-out, because HandleEnvelope finds the
        // channel through the map and would drop the acknowledgement as belonging to an unknown
        // hub.
        m_projects.erase(channel->HubCode());
        empty = m_projects.empty();
    }
    FailProjectConnections(channel->HubCode(), "project_stopped");
    channel->CompleteDeactivation();
    // The last project takes the connection with it.
    if (empty) co_await StopHostLoopAsync();
}

net::awaitable<void> HubOwnerSignaling::DisposeAsync() {
    auto self = shared_from_this();
    auto projectLock = co_await m_projectLock.WaitAsync();
    std::vector<std::shared_ptr<ProjectChannel>> channels;
    {
        std::lock_guard lock(m_stateMutex);
        for (auto& [code, channel] : m_projects) channels.push_back(channel);
    }
    for (const auto& channel : channels) {
        channel->BeginDeactivation();
        // No unregister messages are sent on disposal, so a channel left in Unregistering is
        // completed locally instead of waiting for an answer.
        if (channel->State() == ProjectState::Unregistering) channel->Unregistered();
        FailProjectConnections(channel->HubCode(), "host_stopped");
    }
    {
        std::lock_guard lock(m_stateMutex);
        m_projects.clear();
    }
    co_await StopHostLoopAsync();
}

// ---- ProjectChannel ----

HubOwnerSignaling::ProjectChannel::ProjectChannel(std::shared_ptr<HubOwnerSignaling> owner, std::string serverCode)
    : m_owner(std::move(owner)) {
    // An invalid server code throws before anything is derived from it. The channel then holds its
    // owner strongly while the owner's map holds the channel, so an active pair lives until
    // deactivation or disposal removes the entry.
    if (!HubCode::IsValidServerCode(serverCode)) {
        throw ArgumentException("A valid Hub server code is required.", "serverCode");
    }
    m_serverCode = HubCode::NormalizeServerCode(serverCode);
    m_hubCode = HubCode::DeriveClientCode(m_serverCode);
    // Channel triggers fire under the owner's state lock, so the same restriction holds for these
    // handlers as for the host's.
    m_machine.Transitioned().Add([this](ProjectState, ProjectState destination, ProjectTrigger) {
        m_stateChanged.Raise(destination);
    });
}

HubProjectLifecycleState HubOwnerSignaling::ProjectChannel::State() const {
    std::lock_guard lock(m_owner->m_stateMutex);
    return m_machine.State();
}

std::optional<std::string> HubOwnerSignaling::ProjectChannel::LastError() const {
    std::lock_guard lock(m_owner->m_stateMutex);
    return m_lastError;
}

bool HubOwnerSignaling::ProjectChannel::FireProjectLocked(ProjectTrigger trigger) { return m_machine.TryFire(trigger); }

bool HubOwnerSignaling::ProjectChannel::FireProject(ProjectTrigger trigger) {
    std::lock_guard lock(m_owner->m_stateMutex);
    return FireProjectLocked(trigger);
}

// Allows a registration only from the two waiting states and picks the trigger that fits. In any
// other state, such as Registering or Online, it returns false and nothing is sent.
bool HubOwnerSignaling::ProjectChannel::TryBeginRegistrationLocked() {
    switch (m_machine.State()) {
        case ProjectState::WaitingForHost: return FireProjectLocked(ProjectTrigger::HostAvailable);
        case ProjectState::RegistrationRetryDelay: return FireProjectLocked(ProjectTrigger::RetryDelayElapsed);
        default: return false;
    }
}

bool HubOwnerSignaling::ProjectChannel::RegistrationRetryableFailureLocked(const std::string& code) {
    m_lastError = code;
    // Accepting the trigger is not enough; only a channel that is really in the retry delay may
    // get a retry task.
    return FireProjectLocked(ProjectTrigger::RetryableFailure) &&
           m_machine.State() == ProjectState::RegistrationRetryDelay;
}

void HubOwnerSignaling::ProjectChannel::HostLostLocked() {
    // Frees a deactivation waiting for its acknowledgement, which can no longer arrive on this
    // connection and would otherwise cost the full kUnregisterWait.
    if (m_unregisterAck) m_unregisterAck->TrySetResult();
    switch (m_machine.State()) {
        case ProjectState::Registering:
        case ProjectState::Online:
        case ProjectState::RegistrationRetryDelay:
        case ProjectState::RegistrationRejected:
        case ProjectState::Unregistering: FireProjectLocked(ProjectTrigger::HostLost); break;
        default: break;
    }
}

// True only if the channel is now Unregistering, which means that the service still has to be
// told. An inactive channel returns false without firing a trigger.
bool HubOwnerSignaling::ProjectChannel::BeginDeactivation() {
    std::lock_guard lock(m_owner->m_stateMutex);
    if (m_machine.State() == ProjectState::Inactive) return false;
    FireProjectLocked(ProjectTrigger::Deactivate);
    return m_machine.State() == ProjectState::Unregistering;
}

void HubOwnerSignaling::ProjectChannel::Unregistered() {
    std::lock_guard lock(m_owner->m_stateMutex);
    // The state changes before the acknowledgement is completed, so the deactivation that wakes up
    // finds the channel already settled. The acknowledgement may be absent if nobody asked for
    // one.
    FireProjectLocked(ProjectTrigger::Unregistered);
    if (m_unregisterAck) m_unregisterAck->TrySetResult();
}

void HubOwnerSignaling::ProjectChannel::CompleteDeactivation() {
    std::lock_guard lock(m_owner->m_stateMutex);
    // Finishes a deactivation whose answer never came; after a normal acknowledgement the state
    // has moved on and this does nothing.
    if (m_machine.State() == ProjectState::Unregistering) FireProjectLocked(ProjectTrigger::Unregistered);
}

Task<void> HubOwnerSignaling::ProjectChannel::NewUnregisterAcknowledgementLocked() {
    // Replaces an earlier acknowledgement, so a completed one cannot satisfy a new deactivation.
    // The caller holds the state lock.
    m_unregisterAck.emplace("hub project unregister acknowledgement");
    return m_unregisterAck->GetTask();
}

// Collects the channel's and the host's facts under the one state lock that guards both, so they
// fit together. No value means that the outcome is still open.
std::optional<HubProjectAvailabilityResult> HubOwnerSignaling::ProjectChannel::EvaluateOnlineLocked() const {
    HubAvailabilityFacts facts;
    facts.Lifecycle = m_machine.State();
    facts.RegistrationError = m_lastError;
    const auto host = m_owner->StateLocked();
    facts.CredentialsRequired = host == HostState::AuthenticationRequired;
    facts.LastCloseStatus = m_owner->LastCloseStatusLocked();
    facts.HostStopped = host == HostState::Stopped || host == HostState::Stopping;
    return EvaluateHubProjectAvailability(facts);
}

net::awaitable<HubProjectAvailabilityResult> HubOwnerSignaling::ProjectChannel::WaitForOnlineAsync(
    CancellationToken token) {
    // Waits until the availability is decided, whether online or not. There is no time limit of
    // its own, so a caller who wants one must bring it in the token.
    auto self = shared_from_this();
    TaskCompletionSource<HubProjectAvailabilityResult> result("hub project online wait");
    // Runs under the owner's state lock: reads and completes, nothing more.
    auto evaluate = [this, result]() mutable {
        if (auto answer = EvaluateOnlineLocked()) result.TrySetResult(std::move(*answer));
    };
    const auto channelHandler = m_stateChanged.Add([evaluate](const ProjectState&) mutable { evaluate(); });
    const auto ownerHandler = m_owner->StateChanged().Add([evaluate](const HostState&) mutable { evaluate(); });
    {
        std::lock_guard lock(m_owner->m_stateMutex);
        // Evaluated once after subscribing, since a state reached earlier raises no further event.
        // Several evaluations may find an answer; the first one is kept.
        evaluate();
    }
    std::exception_ptr failure;
    std::optional<HubProjectAvailabilityResult> answer;
    try {
        answer = co_await result.GetTask().WaitAsync(token);
    } catch (...) {
        // The exception is held back so that the two handlers, which refer to this channel, are
        // removed on the failing and cancelled paths too.
        failure = std::current_exception();
    }
    m_stateChanged.Remove(channelHandler);
    m_owner->StateChanged().Remove(ownerHandler);
    if (failure) std::rethrow_exception(failure);
    co_return *answer;
}

// ---- OwnerConnection ----

HubOwnerSignaling::OwnerConnection::OwnerConnection(std::shared_ptr<ProjectChannel> channel, std::string connectionId)
    : m_channel(std::move(channel)), m_connectionId(std::move(connectionId)) {}

// Null until the member's peer information has arrived. The record is const and set only once, so
// the caller can read it without the lock.
std::shared_ptr<const PeerInfo> HubOwnerSignaling::OwnerConnection::MemberPeerInfo() const {
    std::lock_guard lock(m_mutex);
    return m_peerInfo;
}

std::optional<std::string> HubOwnerSignaling::OwnerConnection::ErrorCode() const {
    std::lock_guard lock(m_mutex);
    return m_errorCode;
}

bool HubOwnerSignaling::OwnerConnection::TrySetPeerInfo(PeerInfo info) {
    std::lock_guard lock(m_mutex);
    if (m_peerInfo) return false;
    m_peerInfo = std::make_shared<const PeerInfo>(std::move(info));
    return true;
}

void HubOwnerSignaling::OwnerConnection::SetErrorCode(std::string code) {
    std::lock_guard lock(m_mutex);
    // Unlike the peer information, a later error code replaces the earlier one.
    m_errorCode = std::move(code);
}

// Ends whatever is still being waited for; results already set stay as they are. Reading the
// exception right after setting it marks it as seen, so a wait that nobody started is not reported
// as an unobserved fault.
void HubOwnerSignaling::OwnerConnection::FailPending(const std::string& reason) {
    const auto closed = std::make_exception_ptr(HubSignalingClosedException(reason));
    if (m_offer.TrySetException(closed)) (void)m_offer.GetTask().Exception();
    if (m_answer.TrySetException(closed)) (void)m_answer.GetTask().Exception();
    if (m_swap.TrySetException(closed)) (void)m_swap.GetTask().Exception();
    if (m_relay.TrySetException(closed)) (void)m_relay.GetTask().Exception();
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::SendAcceptAsync(std::optional<std::string> projectName,
                                                                         std::optional<Guid> projectId) {
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::JoinAccepted),
                                                        FormatHubJoinAcceptedData(projectName, projectId),
                                                        m_connectionId);
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::SendRejectAsync(std::string reasonCode,
                                                                         std::string displayMessage) {
    // Serialised before the send, so the envelope's data is complete text by the time the
    // connection is checked.
    const std::string data =
        CoreJsonContext::Default().Serialize(HubJoinRejected{std::move(reasonCode), std::move(displayMessage)});
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::JoinRejected),
                                                        data, m_connectionId);
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::SendOfferAsync(std::string offerJson) {
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::Offer),
                                                        std::move(offerJson), m_connectionId);
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::SendAnswerAsync(std::string answerJson) {
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::Answer),
                                                        std::move(answerJson), m_connectionId);
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::SendSwapRolesAsync(SwapRolesRequest request) {
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::SwapRoles),
                                                        WriteJson(request), m_connectionId);
}

net::awaitable<void> HubOwnerSignaling::OwnerConnection::RequestRelayAsync() {
    // Only asks for the relay; the answer comes back as a RelayInfo message that completes
    // m_relay.
    co_await m_channel->Owner().SendProjectMessageAsync(*m_channel, std::string(hub_signaling_type::RelayRequest),
                                                        std::string(kHubSignalingEmptyData), m_connectionId);
}

bool HubOwnerSignaling::OwnerConnection::IsSignalingConnected() const {
    // The two questions lock separately, so the answer is a momentary hint.
    // SendProjectMessageAsync checks both again under the locks, and a caller must still expect
    // its exception.
    return m_channel->State() == ProjectState::Online && m_channel->Owner().IsConnected();
}

}  // namespace brevantix

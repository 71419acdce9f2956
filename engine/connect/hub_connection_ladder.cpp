#include "engine/connect/hub_connection_ladder.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/task_fault_observer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

void LogFailure(spdlog::level::level_enum level, std::string_view message, const std::exception_ptr& failure) {
    spdlog::log(level, "{}\n{}", message, DescribeException(failure));
}

std::string MessageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown failure.";
    }
}

bool IsMissingOrEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// The relay latch letter: the details' role when it is exactly "client" or "server", else the
// letter of the side the ladder started as.
std::string LatchRole(const std::optional<std::string>& detailsRole, HubTransportRole startRole) {
    if (detailsRole == "client") return "a";
    if (detailsRole == "server") return "b";
    return startRole == HubTransportRole::Client ? "a" : "b";
}

asio::awaitable<bool> WaitServerConnectedAsync(std::shared_ptr<IHubLadderTransport> transport,
                                               CancellationToken token) {
    co_return co_await transport->WaitServerConnectedAsync(IHubLadderTransport::Infinite, std::move(token));
}

}  // namespace

std::string_view ToString(HubTransportRole role) {
    return role == HubTransportRole::Client ? "Client" : "Server";
}

std::string_view ToString(HubConnectionPhase phase) {
    switch (phase) {
        case HubConnectionPhase::Direct:
            return "Direct";
        case HubConnectionPhase::RoleSwap:
            return "RoleSwap";
        case HubConnectionPhase::Relay:
            return "Relay";
    }
    return "Unknown";
}

const HubLadderTimings& HubLadderTimings::Default() {
    static const HubLadderTimings defaults{};
    return defaults;
}

std::string ToString(const HubLadderResult& result) {
    std::string text = "HubLadderResult { Connected = ";
    text += result.Connected ? "True" : "False";
    text += ", Transport = ";
    text += result.Transport ? "HubLadderTransport" : "";
    text += ", FinalRole = ";
    text += ToString(result.FinalRole);
    text += ", RelayUsed = ";
    text += result.RelayUsed ? "True" : "False";
    text += ", Error = ";
    text += result.Error.value_or("");
    text += " }";
    return text;
}

std::ostream& operator<<(std::ostream& out, const HubLadderResult& result) {
    return out << ToString(result);
}

// The state of one run.
struct HubConnectionLadder::Run {
    HubTransportRole StartRole;
    HubTransportRole CurrentRole;
    // The role of the transport's current peer: it trails CurrentRole between the end of a rung and the
    // role switch of the next.
    HubTransportRole PeerRole;
    std::shared_ptr<IHubLadderTransport> Transport;
    std::shared_ptr<IHubLadderSignaling> Signaling;
    CancellationToken Token;
    HubPhaseCallback OnPhase;
    asio::any_io_executor Executor;
    // The latest offer or answer text received on the swapped rung.
    std::optional<std::string> SwapText;
    std::optional<RelayInfo> RelayDetails;
    bool RelayInfoTimedOut = false;

    void Report(HubConnectionPhase phase) const {
        if (OnPhase) OnPhase(phase);
    }
    SignalingUtils& Exchange() const {
        auto* exchange = Transport->CandidateExchange();
        if (!exchange) throw InvalidOperationException("The candidate exchange is not available.");
        return *exchange;
    }
    std::string LocalThumbprint() const {
        auto peer = Transport->Peer();
        if (!peer || !peer->Certificate()) throw InvalidOperationException("The transport has no peer.");
        return peer->Certificate()->Thumbprint();
    }
};

struct HubConnectionLadder::Outcome {
    bool Connected = false;
    HubTransportRole Role = HubTransportRole::Client;
    bool Relay = false;
    std::string Error;

    static Outcome Success(HubTransportRole role, bool relay) { return {true, role, relay, {}}; }
    static Outcome Failure(HubTransportRole role, std::string error) { return {false, role, false, std::move(error)}; }
};

HubConnectionLadder::HubConnectionLadder(std::optional<HubLadderTimings> timings,
                                         ListenerPoolProvider listenerPoolProvider, TransportFactory transportFactory)
    : m_timings(timings.value_or(HubLadderTimings::Default())),
      m_listenerPoolProvider(std::move(listenerPoolProvider)),
      m_transportFactory(std::move(transportFactory)) {
    if (!m_listenerPoolProvider) {
        m_listenerPoolProvider = [] { return UdpPortPool::Empty(); };
    }
    if (!m_transportFactory) {
        m_transportFactory = [](HubTransportRole role, const std::string& stunServer, const UdpPortPool& pool,
                                const asio::any_io_executor& executor) {
            return std::make_shared<HubLadderTransport>(role, stunServer, pool, executor);
        };
    }
}

namespace {
asio::awaitable<UdpPortPool> CallProviderAsync(HubConnectionLadder::ListenerPoolProvider provider) {
    co_return provider().value_or(UdpPortPool::Empty());
}
}  // namespace

// The provider runs as a task of its own on the worker pool, so that the caller's cancellation ends
// the wait without waiting for the provider.
asio::awaitable<UdpPortPool> HubConnectionLadder::ProvideListenerPoolAsync(CancellationToken token) const {
    const auto executor = co_await asio::this_coro::executor;
    auto pending = SpawnTask(executor, CallProviderAsync(m_listenerPoolProvider), "hub listener pool provider");
    UdpPortPool pool;
    std::exception_ptr failure;
    try {
        pool = co_await pending.WaitAsync(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A provider still running after a cancellation finishes on its own; its outcome is dropped.
        TaskFaultObserver::Observe(executor, pending);
        std::rethrow_exception(failure);
    }
    co_return pool;
}

asio::awaitable<HubLadderResult> HubConnectionLadder::RunAsync(HubTransportRole role,
                                                               std::shared_ptr<IHubLadderSignaling> signaling,
                                                               std::string stunServer, CancellationToken token,
                                                               HubPhaseCallback onPhase) {
    if (!signaling) throw ArgumentException("The hub ladder needs a signaling adapter.");

    // Preparation: its failures reach the caller.
    const auto executor = co_await asio::this_coro::executor;
    const UdpPortPool pool = co_await ProvideListenerPoolAsync(token);
    auto transport = m_transportFactory(role, stunServer, pool, executor);
    if (!transport) throw InvalidOperationException("The hub ladder transport could not be created.");

    Run run{role, role, role, std::move(transport), std::move(signaling), token, std::move(onPhase), executor,
            {},   {},   false};
    std::optional<Outcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await ClimbAsync(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        outcome = Escape(run, failure);
    }
    co_return co_await FinishAsync(run, std::move(*outcome));
}

asio::awaitable<HubConnectionLadder::Outcome> HubConnectionLadder::ClimbAsync(Run& run) const {
    if (run.StartRole == HubTransportRole::Client) {
        // Rung 1, member.
        run.Report(HubConnectionPhase::Direct);
        const std::string thumbprint = run.LocalThumbprint();
        const std::string offer = co_await run.Exchange().ConstructOfferAsync(thumbprint, std::nullopt, 0, run.Token);
        co_await run.Signaling->SendOfferAsync(offer);
        // No answer in time ends the run with "timeout": no swap, no relay.
        const std::string answer = co_await WaitAsync(run.Signaling->AnswerTask(), m_timings.AnswerWait, run.Token);
        run.Exchange().ProcessAnswer(answer);
        run.Transport->SetRemoteThumbprint(run.Exchange().ServerThumbprint());
        if (!run.Transport->HasPeerCandidates()) {
            co_return Outcome::Failure(run.CurrentRole, HubLadderErrors::NoCandidates);
        }
        const bool connected = co_await run.Transport->RaceClientConnectionAsync(m_timings.DirectConnect, run.Token);
        if (connected) {
            co_return Outcome::Success(HubTransportRole::Client, false);
        }
        run.CurrentRole = HubTransportRole::Server;
    } else {
        auto direct = co_await OwnerDirectAsync(run);
        if (direct) co_return std::move(*direct);
    }

    auto swapped = co_await RoleSwapAsync(run);
    if (swapped) co_return std::move(*swapped);
    co_return co_await RelayAsync(run);
}

// Rung 1, owner: the member's offer or its swap request, without a time limit.
asio::awaitable<std::optional<HubConnectionLadder::Outcome>> HubConnectionLadder::OwnerDirectAsync(Run& run) const {
    run.Report(HubConnectionPhase::Direct);
    Task<std::string> offerTask = run.Signaling->OfferTask();
    Task<std::string> swapTask = run.Signaling->SwapRolesTask();
    std::vector<std::shared_ptr<detail::TaskCore>> firstWaits{TaskCoreOf(offerTask), TaskCoreOf(swapTask)};
    const size_t first = co_await detail::WhenAnyCoreAsync(std::move(firstWaits), run.Token);
    if (first == 1) {
        TaskFaultObserver::Observe(run.Executor, offerTask);
        run.CurrentRole = HubTransportRole::Client;
        co_return std::nullopt;
    }
    TaskFaultObserver::Observe(run.Executor, swapTask);
    const std::string offer = co_await offerTask.WaitAsync();
    const std::string answer = co_await run.Transport->CreateAnswerAndStartServerAsync(offer, run.Token);
    co_await run.Signaling->SendAnswerAsync(answer);

    // The server wait is cancelled when the swap request wins, so it does not outlive the rung.
    auto serverWaitSource = CancellationSource::CreateLinked(run.Token);
    Task<bool> serverWait = SpawnTask(run.Executor, WaitServerConnectedAsync(run.Transport, serverWaitSource.Token()),
                                      "hub ladder server connection wait");
    std::exception_ptr interrupted;
    size_t winner = 0;
    try {
        std::vector<std::shared_ptr<detail::TaskCore>> waits{TaskCoreOf(serverWait), TaskCoreOf(swapTask)};
        winner = co_await detail::WhenAnyCoreAsync(std::move(waits), run.Token);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted || (winner == 1 && !serverWait.IsCompleted())) {
        serverWaitSource.Cancel();
        TaskFaultObserver::Observe(run.Executor, serverWait);
        if (interrupted) std::rethrow_exception(interrupted);
        run.CurrentRole = HubTransportRole::Client;
        co_return std::nullopt;
    }
    const bool connected = co_await serverWait.WaitAsync();
    if (connected) {
        co_return Outcome::Success(HubTransportRole::Server, false);
    }
    co_return Outcome::Failure(HubTransportRole::Server, HubLadderErrors::CertValidationFailed);
}

// Rung 2: a direct attempt with the roles exchanged. No outcome means: go on to the relay.
asio::awaitable<std::optional<HubConnectionLadder::Outcome>> HubConnectionLadder::RoleSwapAsync(Run& run) const {
    run.Report(HubConnectionPhase::RoleSwap);
    if (run.StartRole == HubTransportRole::Client) {
        auto request = SwapRolesRequest::Create("joiner", "direct_connection_timeout");
        co_await run.Signaling->SendSwapRolesAsync(std::move(request));
    }
    co_await run.Transport->SwitchRoleAsync(run.CurrentRole, run.Token);
    run.PeerRole = run.CurrentRole;

    if (run.CurrentRole == HubTransportRole::Server) {
        // The member, now listening.
        std::exception_ptr failure;
        try {
            run.SwapText = co_await WaitAsync(run.Signaling->OfferTask(), m_timings.SwapAnswerWait, run.Token);
        } catch (const TimeoutException&) {
            spdlog::debug("[HubLadder] Swapped-role offer timed out; falling back to relay.");
            co_return std::nullopt;
        }
        try {
            const std::string answer =
                co_await run.Transport->CreateAnswerAndStartServerAsync(*run.SwapText, run.Token);
            co_await run.Signaling->SendAnswerAsync(answer);
            const bool connected =
                co_await run.Transport->WaitServerConnectedAsync(m_timings.SwapAnswerWait, run.Token);
            if (connected) {
                co_return Outcome::Success(HubTransportRole::Server, false);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (detail::IsCancellation(failure)) std::rethrow_exception(failure);
            if (IsFailureOf<TimeoutException>(failure)) {
                spdlog::debug("[HubLadder] Swapped-role connection timed out; falling back to relay.");
            } else {
                LogFailure(spdlog::level::debug, "[HubLadder] Swapped-role answer failed; falling back to relay.",
                           failure);
            }
        }
        co_return std::nullopt;
    }

    // The owner, now connecting.
    std::exception_ptr failure;
    try {
        const std::string thumbprint = run.LocalThumbprint();
        const std::string offer = co_await run.Exchange().ConstructOfferAsync(thumbprint, std::nullopt, 0, run.Token);
        co_await run.Signaling->SendOfferAsync(offer);
        run.SwapText = co_await WaitAsync(run.Signaling->AnswerTask(), m_timings.SwapAnswerWait, run.Token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (detail::IsCancellation(failure)) std::rethrow_exception(failure);
        if (IsFailureOf<TimeoutException>(failure)) {
            spdlog::debug("[HubLadder] Swapped-role answer timed out; falling back to relay.");
        } else {
            LogFailure(spdlog::level::debug, "[HubLadder] Swapped-role offer failed; falling back to relay.", failure);
        }
        co_return std::nullopt;
    }
    try {
        run.Exchange().ProcessAnswer(*run.SwapText);
        run.Transport->SetRemoteThumbprint(run.Exchange().ServerThumbprint());
        if (!run.Transport->HasPeerCandidates()) run.SwapText.reset();
    } catch (...) {
        LogFailure(spdlog::level::debug, "[HubLadder] Swapped-role answer was invalid; falling back to relay.",
                   std::current_exception());
        run.SwapText.reset();
    }
    if (!run.SwapText) co_return std::nullopt;
    const bool connected = co_await run.Transport->RaceClientConnectionAsync(m_timings.DirectConnect, run.Token);
    if (connected) {
        co_return Outcome::Success(HubTransportRole::Client, false);
    }
    co_return std::nullopt;
}

// Rung 3: both sides meet through the relay of the signaling service.
asio::awaitable<HubConnectionLadder::Outcome> HubConnectionLadder::RelayAsync(Run& run) const {
    run.SwapText.reset();
    run.Report(HubConnectionPhase::Relay);
    if (!run.Signaling->IsSignalingConnected()) {
        co_return Outcome::Failure(run.CurrentRole, HubLadderErrors::SignalingDisconnected);
    }
    co_await run.Signaling->RequestRelayAsync();
    try {
        run.RelayDetails = co_await WaitAsync(run.Signaling->RelayInfoTask(), m_timings.RelayInfo, run.Token);
    } catch (const TimeoutException&) {
        run.RelayInfoTimedOut = true;
    }
    if (run.RelayInfoTimedOut) {
        co_return Outcome::Failure(run.CurrentRole, HubLadderErrors::RelayInfoTimeout);
    }
    const RelayInfo& details = *run.RelayDetails;
    if (details.relay_available == false) {
        co_return Outcome::Failure(run.CurrentRole, HubLadderErrors::RelayUnavailable);
    }
    if (IsMissingOrEmpty(details.relay_host) || !details.port || IsMissingOrEmpty(details.token) ||
        IsMissingOrEmpty(details.relay_url_base) || IsMissingOrEmpty(details.session_id)) {
        co_return Outcome::Failure(run.CurrentRole, HubLadderErrors::RelayInfoInvalid);
    }
    co_await run.Transport->ResetPeerAsync(run.CurrentRole, run.Token);
    std::string latchRole = LatchRole(details.role, run.StartRole);
    co_await run.Transport->PrepareRelayAsync(details, run.CurrentRole, std::move(latchRole), run.Token);
    bool connected = false;
    try {
        connected = co_await run.Transport->WaitRelayConnectedAsync(m_timings.RelayConnect, run.Token);
    } catch (const TimeoutException&) {
        connected = false;
    }
    if (connected) {
        co_return Outcome::Success(run.CurrentRole, true);
    }
    auto reason = run.Transport->RelayFailureReason();
    co_return Outcome::Failure(run.CurrentRole, reason && !reason->empty() ? *reason : HubLadderErrors::RelayFailed);
}

HubConnectionLadder::Outcome HubConnectionLadder::Escape(Run& run, const std::exception_ptr& failure) {
    if (detail::IsCancellation(failure)) {
        return Outcome::Failure(run.CurrentRole, HubLadderErrors::Cancelled);
    }
    if (IsFailureOf<TimeoutException>(failure)) {
        return Outcome::Failure(run.CurrentRole, HubLadderErrors::Timeout);
    }
    if (IsFailureOf<HubSignalingClosedException>(failure)) {
        if (run.Transport->IsPeerConnected()) {
            spdlog::debug("[HubLadder] Signaling closed after the peer connected; keeping the link.");
            // The role of the peer that holds the link, which is the current role except when signaling
            // closed between a rung's end and the next rung's role switch.
            return Outcome::Success(run.PeerRole, false);
        }
        LogFailure(spdlog::level::debug, "[HubLadder] Signaling closed before the peer connected.", failure);
        return Outcome::Failure(run.CurrentRole, HubLadderErrors::SignalingDisconnected);
    }
    LogFailure(spdlog::level::warn, "[HubLadder] Connection ladder failed unexpectedly.", failure);
    return Outcome::Failure(run.CurrentRole, MessageOf(failure));
}

asio::awaitable<HubLadderResult> HubConnectionLadder::FinishAsync(Run& run, Outcome outcome) {
    if (outcome.Connected) {
        run.Transport->SetPeerRelayed(outcome.Relay);
        if (auto* exchange = run.Transport->CandidateExchange()) {
            // The peer keeps the claims it was given.
            exchange->ReleasePortLeases();
        }
        co_return HubLadderResult{true, run.Transport, outcome.Role, outcome.Relay, std::nullopt};
    }
    std::exception_ptr disposeFailure;
    try {
        co_await run.Transport->DisposeAsync();
    } catch (...) {
        disposeFailure = std::current_exception();
    }
    if (disposeFailure) {
        LogFailure(spdlog::level::debug, "[HubLadder] Ignoring transport disposal failure.", disposeFailure);
    }
    co_return HubLadderResult{false, nullptr, outcome.Role, false, std::move(outcome.Error)};
}

}  // namespace brevantix

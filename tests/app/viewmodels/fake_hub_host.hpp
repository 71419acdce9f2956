#pragma once
// A hub host whose election state and hosted projects the test sets, for the main view model, the application
// object and the hub page. The runtime records the account, project and command calls and answers commands with
// the results the test sets (or throws), and raises its events on this thread or on a worker thread; the host counts
// its stops and visitor sessions.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services/hub/hosting/hub_host.hpp"
#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "engine/core/async/task.hpp"
#include "engine/hub/hub_catalog_listing.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix::testkit {

class FakeHubRuntime final : public IHubRuntimeManager {
public:
    std::atomic<HubHostElectionState> Election{HubHostElectionState::Primary};
    std::vector<HostedProjectInfo> Projects;
    std::vector<std::string> Calls;
    HubRuntimeSnapshot Snapshot;
    std::optional<HubRuntimeSnapshot> Mirrored;
    HubProjectAvailabilityResult Availability = HubProjectAvailabilityResult::Online();
    HubServerCommandResult CommandResult = HubServerCommandResult::Success();
    HubServerCommandResult DiagnosticsResult = HubServerCommandResult::Success();
    std::vector<HubServerCommand> Commands;
    std::vector<HubDiagnosticsCommand> DiagnosticsCommands;
    int Stops = 0;
    // Thrown by ExecuteServerCommandAsync instead of answering, when set.
    std::optional<std::string> CommandThrows;
    // Answers of the next server commands, in order, before CommandResult.
    std::deque<HubServerCommandResult> ScriptedResults;
    // Run as each server command arrives, before it is answered (a test changes the host's epoch there).
    std::function<void(const HubServerCommand&)> OnCommand;
    // While set, server commands wait for it before answering.
    std::shared_ptr<TaskCompletionSource<void>> HoldCommands;
    // Scripting of the hub page's calls: EnsureProjectOnlineAsync throws OnlineFailure when set (an
    // OperationCanceledException for a cancelled request); the next MemberRemovedFailures calls of
    // MemberRemovedAsync throw.
    std::exception_ptr OnlineFailure;
    int MemberRemovedFailures = 0;

    boost::asio::awaitable<void> StartAsync() override { co_return; }
    boost::asio::awaitable<void> StopAsync() override {
        ++Stops;
        co_return;
    }
    boost::asio::awaitable<void> SetAccountAsync(std::optional<std::string> email, bool rescan) override {
        const std::string call = "set " + email.value_or("-") + (rescan ? " rescan" : "");
        Calls.push_back(call + " begin");
        // Yields, so that an update that did not wait for the previous one would interleave with it.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        Calls.push_back(call + " end");
    }
    boost::asio::awaitable<void> NotifyAccountChangedAsync() override {
        Calls.push_back("notify");
        co_return;
    }
    boost::asio::awaitable<void> NotifyProjectChangedAsync(std::string project, std::int64_t revision,
                                                           std::string reason) override {
        Calls.push_back("changed " + project + " " + std::to_string(revision) + " " + reason);
        co_return;
    }
    boost::asio::awaitable<HubProjectAvailabilityResult> EnsureProjectOnlineAsync(std::string project,
                                                                                std::int64_t revision) override {
        Calls.push_back("online " + project + " " + std::to_string(revision));
        if (OnlineFailure) {
            std::rethrow_exception(OnlineFailure);
        }
        co_return Availability;
    }
    boost::asio::awaitable<void> MemberRemovedAsync(std::string project, std::int64_t revision,
                                                    std::string email) override {
        Calls.push_back("removed " + project + " " + std::to_string(revision) + " " + email);
        if (MemberRemovedFailures > 0) {
            --MemberRemovedFailures;
            throw std::runtime_error("the hosting runtime is busy");
        }
        co_return;
    }
    boost::asio::awaitable<void> NotifyClientTransferActivityAsync(std::optional<HubTransferDirection>) override {
        co_return;
    }
    std::vector<HostedProjectInfo> HostedProjects() const override { return Projects; }
    HubHostElectionState ElectionState() const override { return Election; }
    std::optional<std::string> RemoteClientTransferWakeReason() const override { return std::nullopt; }
    HubRuntimeSnapshot GetSnapshot() override { return Snapshot; }
    std::optional<HubRuntimeSnapshot> MirroredSnapshot() const override { return Mirrored; }
    boost::asio::awaitable<HubServerCommandResult> ExecuteServerCommandAsync(HubServerCommand command,
                                                                             CancellationToken) override {
        Commands.push_back(command);
        if (OnCommand) {
            OnCommand(command);
        }
        if (const auto hold = HoldCommands) {
            co_await hold->GetTask().WaitAsync();
        }
        if (CommandThrows) {
            throw std::runtime_error(*CommandThrows);
        }
        if (!ScriptedResults.empty()) {
            HubServerCommandResult result = ScriptedResults.front();
            ScriptedResults.pop_front();
            co_return result;
        }
        co_return CommandResult;
    }
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                           CancellationToken) override {
        DiagnosticsCommands.push_back(command);
        co_return DiagnosticsResult;
    }

    // Sets the mirrored snapshot and raises the change, on this thread.
    void Publish(HubRuntimeSnapshot snapshot) {
        Mirrored = snapshot;
        SnapshotChanged.Raise(snapshot);
    }

    // Raises the change on a thread of its own, as the hosting code does, and waits for that thread; the mirrored
    // snapshot stays as it is.
    void PublishFromWorker(HubRuntimeSnapshot snapshot) {
        std::thread([this, snapshot = std::move(snapshot)] { SnapshotChanged.Raise(snapshot); }).join();
    }
    void RaiseActivityFromWorker() {
        std::thread([this] { ActivityChanged.Raise(); }).join();
    }

    // Sets the state and raises the change, on this thread.
    void Elect(HubHostElectionState state) {
        Election = state;
        ElectionStateChanged.Raise(state);
    }
};

// A visitor session whose state and join facts the test sets. SelectAsync reports OpeningSignaling on the calling
// thread; Report raises the later states from a worker thread, as the join loop does. Selections, deselections
// and disposals are recorded in `Calls` (shared by the sessions of one test) with the hub's code.
//
// Transfers: each run is recorded as a ScriptedRun and ends when the test finishes it (Finish); its progress,
// checkpoints and batch binding are called by the test (from a worker thread), and the transfer events are raised
// from a worker thread. A save for later or a gather cancellation ends the run as Deferred unless `SilentOwner`,
// which leaves the owner's acknowledgement out for good.
class FakeVisitorSession final : public IHubVisitorSession, public IHubVisitorTransfers {
public:
    struct ScriptedRun {
        bool Upload = false;
        HubDownloadRun Download;
        HubUploadRun UploadRequest;
        TaskCompletionSource<HubTransferRunOutcome> Outcome{"scripted hub run"};

        Guid TransferId() const { return Upload ? UploadRequest.TransferId : Download.TransferId; }
        bool Resume() const { return Upload ? UploadRequest.Resume : Download.Resume; }
        const std::optional<std::string>& Lease() const {
            return Upload ? UploadRequest.AuthorizationLease : Download.AuthorizationLease;
        }
        void Progress(ProgressInfo report) const {
            auto sink = Upload ? UploadRequest.Progress : Download.Progress;
            std::thread([sink, report] { sink(report); }).join();
        }
        void Finish(HubTransferRunOutcome outcome) { Outcome.TrySetResult(std::move(outcome)); }
        void Fail(std::string message) { Outcome.TrySetException(std::make_exception_ptr(std::runtime_error(message))); }
    };

    explicit FakeVisitorSession(std::shared_ptr<std::vector<std::string>> calls = {})
        : Calls(calls ? std::move(calls) : std::make_shared<std::vector<std::string>>()) {}

    boost::asio::awaitable<void> SelectAsync(JoinedHub hub) override {
        {
            std::lock_guard lock(m_mutex);
            m_code = hub.Code.value_or("");
            Calls->push_back("select " + m_code);
        }
        Set(HubVisitorState::OpeningSignaling);
        StateChanged.Raise(HubVisitorState::OpeningSignaling);
        co_return;
    }
    boost::asio::awaitable<void> DeselectAsync() override {
        Calls->push_back("deselect " + JoinedCode());
        if (HoldDeselect) {
            co_await HoldDeselect->GetTask().WaitAsync();
        }
        if (EndRunOnDeselect) {
            std::shared_ptr<ScriptedRun> running;
            {
                std::lock_guard lock(m_mutex);
                running = m_running;
            }
            if (running) {
                running->Finish(HubTransferRunOutcome::Failed(FileTransferStatus::Cancelled, "cancelled", "Cancelled."));
            }
        }
        Report(HubVisitorState::Disconnecting, false);
        Report(HubVisitorState::Disconnected, false);
    }
    boost::asio::awaitable<void> DisposeAsync() override {
        Calls->push_back("dispose " + JoinedCode());
        co_return;
    }

    HubVisitorState State() const override {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    bool IsRelayActive() const override {
        std::lock_guard lock(m_mutex);
        return m_relay;
    }
    std::string JoinedCode() const override {
        std::lock_guard lock(m_mutex);
        return m_code;
    }
    std::shared_ptr<const PeerInfo> AcceptedOwner() const override {
        std::lock_guard lock(m_mutex);
        return m_owner;
    }
    std::optional<std::string> ProjectName() const override {
        std::lock_guard lock(m_mutex);
        return m_projectName;
    }
    std::optional<Guid> ProjectId() const override {
        std::lock_guard lock(m_mutex);
        return m_projectId;
    }
    std::optional<std::string> RefusalMessage() const override {
        std::lock_guard lock(m_mutex);
        return m_refusal;
    }
    std::shared_ptr<IHubCatalogListing> CatalogListing() const override {
        std::lock_guard lock(m_mutex);
        return m_catalog;
    }
    std::shared_ptr<QuicPeer> CurrentPeer() const override {
        std::lock_guard lock(m_mutex);
        return m_peer;
    }
    void SetPeer(std::shared_ptr<QuicPeer> peer) {
        std::lock_guard lock(m_mutex);
        m_peer = std::move(peer);
    }
    IHubVisitorTransfers* Transfers() override { return this; }

    boost::asio::awaitable<HubTransferRunOutcome> RunDownloadAsync(HubDownloadRun request) override {
        auto run = std::make_shared<ScriptedRun>();
        run->Download = std::move(request);
        co_return co_await Start(run);
    }
    boost::asio::awaitable<HubTransferRunOutcome> RunUploadAsync(HubUploadRun request) override {
        auto run = std::make_shared<ScriptedRun>();
        run->Upload = true;
        run->UploadRequest = std::move(request);
        co_return co_await Start(run);
    }
    void BindActiveItem(Guid itemId) override {
        std::lock_guard lock(m_mutex);
        Bound.push_back(itemId);
    }
    std::optional<PeerState> ActiveTransferState() const override {
        std::lock_guard lock(m_mutex);
        return m_peerState;
    }
    bool PeerCanTransferFiles() const override { return CanTransfer; }
    boost::asio::awaitable<void> PauseTransferAsync() override {
        Record("pause");
        co_return;
    }
    boost::asio::awaitable<void> ResumeTransferAsync() override {
        Record("resume");
        co_return;
    }
    boost::asio::awaitable<void> RetryStorageAsync() override {
        Record("retry storage");
        co_return;
    }
    boost::asio::awaitable<void> DeferTransferAsync(Guid transferId) override {
        Record("defer " + transferId.ToString());
        co_await Stop();
    }
    boost::asio::awaitable<void> CancelGatherAsync(Guid transferId, HubTransferDirection) override {
        Record("gather cancel " + transferId.ToString());
        co_await Stop();
    }
    boost::asio::awaitable<void> SendTransferActionAsync(Guid transferId, HubTransferActionKind action,
                                                         std::optional<std::string>,
                                                         std::optional<HubTransferDirection>) override {
        Record(std::string(action == HubTransferActionKind::Cancel ? "cancel " : "defer ") +
                         transferId.ToString());
        co_return;
    }

    // The runs started so far, oldest first.
    std::vector<std::shared_ptr<ScriptedRun>> Runs() const {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    std::shared_ptr<ScriptedRun> LastRun() const {
        std::lock_guard lock(m_mutex);
        return m_runs.empty() ? nullptr : m_runs.back();
    }
    void SetPeerState(std::optional<PeerState> state) {
        std::lock_guard lock(m_mutex);
        m_peerState = state;
    }
    void RaiseTransferState(PeerState state, PauseInitiator initiator) {
        std::thread([this, state, initiator] { TransferStateChanged.Raise(state, initiator); }).join();
    }
    void RaiseStorageState(TransferStorageState state) {
        std::thread([this, state] { StorageStateChanged.Raise(state); }).join();
    }
    void RaiseApproval(ReceiveApprovalState state) {
        std::thread([this, state] { ReceiveApprovalStateChanged.Raise(state); }).join();
    }
    void RaiseWebhook(std::optional<Guid> transferId, PeerWebhookState state, std::optional<std::string> markdown) {
        std::thread([this, transferId, state, markdown] {
            WebhookStateChanged.Raise(transferId, PeerWebhookMessage{state, markdown});
        }).join();
    }
    void RaisePendingRemoved(Guid transferId) {
        std::thread([this, transferId] { PendingTransferRemoved.Raise(transferId); }).join();
    }

    // The transfer actions the page asked for ("pause", "defer <id>", "cancel <id>", ...), in order.
    std::vector<std::string> TransferCalls() const {
        std::lock_guard lock(m_mutex);
        return m_transferCalls;
    }
    void Record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_transferCalls.push_back(std::move(call));
    }

    std::vector<Guid> Bound;
    bool CanTransfer = true;
    bool SilentOwner = false;

    // Sets the state and raises it: from a worker thread (joined before returning), or on this one.
    void Report(HubVisitorState state, bool worker = true) {
        Set(state);
        if (!worker) {
            StateChanged.Raise(state);
            return;
        }
        std::thread([this, state] { StateChanged.Raise(state); }).join();
    }
    void Accept(std::string ownerEmail, std::optional<std::string> projectName, std::optional<Guid> projectId) {
        auto owner = std::make_shared<PeerInfo>();
        owner->remote_email = std::move(ownerEmail);
        std::lock_guard lock(m_mutex);
        m_owner = std::move(owner);
        m_projectName = std::move(projectName);
        m_projectId = projectId;
    }
    void SetOwner(std::shared_ptr<const PeerInfo> owner) {
        std::lock_guard lock(m_mutex);
        m_owner = std::move(owner);
    }
    void SetRefusal(std::optional<std::string> message) {
        std::lock_guard lock(m_mutex);
        m_refusal = std::move(message);
    }
    void SetCatalog(std::shared_ptr<IHubCatalogListing> catalog) {
        std::lock_guard lock(m_mutex);
        m_catalog = std::move(catalog);
    }
    void SetRelay(bool relay) {
        std::lock_guard lock(m_mutex);
        m_relay = relay;
    }
    // Raises an event from a worker thread.
    template <class Fn>
    static void FromWorker(Fn fn) {
        std::thread(std::move(fn)).join();
    }

    std::shared_ptr<std::vector<std::string>> Calls;
    // Set: DeselectAsync ends the run in progress, as closing the connection does.
    bool EndRunOnDeselect = false;
    // Set: DeselectAsync waits for it before it reports.
    std::optional<TaskCompletionSource<void>> HoldDeselect;

private:
    void Set(HubVisitorState state) {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }

    boost::asio::awaitable<HubTransferRunOutcome> Start(std::shared_ptr<ScriptedRun> run) {
        {
            std::lock_guard lock(m_mutex);
            m_runs.push_back(run);
            m_running = run;
        }
        HubTransferRunOutcome outcome = co_await run->Outcome.GetTask().WaitAsync();
        {
            std::lock_guard lock(m_mutex);
            if (m_running == run) {
                m_running.reset();
            }
        }
        co_return outcome;
    }
    boost::asio::awaitable<void> Stop() {
        if (SilentOwner) {
            co_await m_silence.GetTask().WaitAsync();
        }
        std::shared_ptr<ScriptedRun> running;
        {
            std::lock_guard lock(m_mutex);
            running = m_running;
        }
        if (running) {
            HubTransferRunOutcome deferred;
            deferred.Status = FileTransferStatus::Deferred;
            deferred.ErrorCode = "deferred";
            running->Finish(deferred);
        }
    }

    std::vector<std::shared_ptr<ScriptedRun>> m_runs;
    std::vector<std::string> m_transferCalls;
    std::shared_ptr<ScriptedRun> m_running;
    std::optional<PeerState> m_peerState;
    TaskCompletionSource<void> m_silence{"silent owner"};
    mutable std::mutex m_mutex;
    HubVisitorState m_state = HubVisitorState::Disconnected;
    bool m_relay = false;
    std::string m_code;
    std::shared_ptr<const PeerInfo> m_owner;
    std::optional<std::string> m_projectName;
    std::optional<Guid> m_projectId;
    std::optional<std::string> m_refusal;
    std::shared_ptr<IHubCatalogListing> m_catalog;
    std::shared_ptr<QuicPeer> m_peer;
};

class FakeHubHost final : public IHubHost {
public:
    explicit FakeHubHost(FakeHubRuntime& runtime) : m_runtime(runtime) {}
    IHubRuntimeManager& Runtime() override { return m_runtime; }
    boost::asio::awaitable<void> StopAsync() override {
        ++Stops;
        co_return;
    }
    std::shared_ptr<IHubVisitorSession> CreateVisitorSession() override {
        ++VisitorSessions;
        auto session = std::make_shared<FakeVisitorSession>();
        Sessions.push_back(session);
        return session;
    }
    bool ApplyAccountChange(const HubAccountSnapshot& snapshot) override {
        AccountChanges.push_back(snapshot);
        return true;
    }
    std::vector<std::shared_ptr<FakeVisitorSession>> Sessions;
    int Stops = 0;
    int VisitorSessions = 0;
    std::vector<HubAccountSnapshot> AccountChanges;

private:
    FakeHubRuntime& m_runtime;
};

}  // namespace brevantix::testkit

/*
 * Runs one peer session over a QUIC connection. QuicPeer is the outer object; the state behind its
 * accessors sits in the QuicPeerFlow it owns, whose parts hold the transport, control channel,
 * state machine and storage recovery. AttachTransport takes over the streams and starts three
 * loops, for control messages, liveness and inbound streams, each keeping the peer alive.
 * HandleControlMessageAsync routes what arrives to the diagnostics, receive policy, storage or
 * core handlers. The control and liveness loops report a vanished peer through CallOnDisconnected
 * before they call StopAsync. Dispose ends pending work first and releases the transport last.
 */
#include "engine/transfer/quic_peer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/receive/transfer_storage_status.hpp"
#include "engine/transfer/control_frame.hpp"
#include "engine/transfer/quic_peer_audit_context.hpp"
#include "engine/transfer/quic_peer_audit_exchange.hpp"
#include "engine/transfer/quic_peer_batch_receiver.hpp"
#include "engine/transfer/quic_peer_batch_sender.hpp"
#include "engine/transfer/quic_peer_control_channel.hpp"
#include "engine/transfer/quic_peer_diagnostics.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_machine.hpp"
#include "engine/transfer/quic_peer_transport.hpp"
#include "engine/transfer/task_fault_observer.hpp"

namespace brevantix {

namespace detail {

// The function is noexcept, so an exception from describing or logging the failure would end the
// program if the catch-all did not swallow it.
void ReportPeerEventHandlerFailure(std::string_view eventName, std::exception_ptr failure) noexcept {
    try {
        spdlog::error("[Peer] Handler of {} failed. {}", eventName, DescribeException(failure));
    } catch (...) {
        // Logging itself failed; the raiser must go on regardless.
    }
}

}  // namespace detail

namespace {

// Folds A to Z only, independent of the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are. "Aborted on the Stream" contains "aborted on the stream" here.
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

}  // namespace

// Windows reserves these 22 names in any letter case, and with an extension too: con.txt is as
// unusable as CON. The entries are upper case, so a plain comparison with a file name would miss
// that. The list is built once, on the first call, which C++ makes thread-safe.
const std::vector<std::string>& QuicPeer::ReservedDeviceNames() {
    static const std::vector<std::string> names = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    return names;
}

// Runs inside QuicPeer's constructor, before the peer's m_flow is set. The lambdas below reach the
// peer through accessors that go through m_flow, so none of them may be called while the parts are
// being built. The probe is copied into m_storageProbe and then moved into the recovery; members
// are initialised in the order of their declaration, not of this list, so m_storageProbe has to be
// declared before m_storageRecovery.
QuicPeerFlow::QuicPeerFlow(QuicPeer& peer, std::shared_ptr<const quic::SessionCertificate> certificate,
                           boost::asio::any_io_executor executor, std::shared_ptr<ITransferStorageProbe> storageProbe,
                           std::shared_ptr<ITransferStorageCheckpointStore> checkpoints,
                           TransferStorageRecovery::DelayFunction storageRetryDelay)
    : m_peer(peer),
      m_executor(std::move(executor)),
      m_transport(std::make_unique<PeerTransport>(std::move(certificate))),
      m_control(std::make_unique<PeerControlChannel>(
          m_executor, [this] { return m_peer.ControlStream(); }, [this] { return m_peer.LifetimeToken(); },
          [this] {
              // The same three conditions keep ControlLoopAsync from stopping the session itself:
              // it is already stopping, being left on purpose, or disposed.
              return m_peer.LifetimeToken().IsCancellationRequested() || m_peer.IsRoomExitInProgress() ||
                     m_peer.IsDisposed();
          },
          [this](std::string message) { return HandleControlMessageAsync(std::move(message)); },
          [this](std::string_view head) { return m_peer.ControlTextLimit(head); },
          [this](std::string head) { return HandleOversizeControlMessageAsync(std::move(head)); })),
      m_machine(std::make_unique<PeerSessionMachine>(
          [this] { RaiseTransferStateChanged(); },
          [this](const PeerStateMachine::Transition& t) {
              spdlog::debug("[PeerStateMachine] Transitioned from {} to {} via {}", EnumText(t.Source),
                            EnumText(t.Destination), EnumText(t.Trigger));
              // The diagnostics hear of the new state before the subscribers of
              // OnSessionTransitioned, so a handler that touches the diagnostics finds them up to
              // date with the transition.
              OnDiagnosticsTransition(t.Destination);
              m_peer.OnSessionTransitioned.Raise(t);
          })),
      m_storage(std::make_unique<PeerStorageCoordination>()),
      m_audit(std::make_unique<PeerAuditContext>()),
      m_diagnostics(std::make_unique<PeerDiagnostics>()),
      m_sender(std::make_unique<PeerBatchSender>()),
      m_receiver(std::make_unique<PeerBatchReceiver>()),
      m_auditExchange(std::make_unique<PeerAuditExchange>()),
      m_storageProbe(storageProbe),
      m_storageRecovery(std::make_unique<TransferStorageRecovery>(std::move(storageProbe), std::nullopt,
                                                                  std::move(storageRetryDelay))),
      m_checkpoints(std::move(checkpoints)) {}

// Defaulted here rather than in the class: a unique_ptr can delete a part only where that part's
// type is complete, as it is after the includes above.
QuicPeerFlow::~QuicPeerFlow() = default;

QuicPeer::QuicPeer(std::shared_ptr<const quic::SessionCertificate> certificate, boost::asio::any_io_executor executor,
                   std::shared_ptr<ITransferStorageProbe> storageProbe,
                   std::shared_ptr<ITransferStorageCheckpointStore> checkpoints,
                   TransferStorageRecovery::DelayFunction storageRetryDelay)
    : m_flow(std::make_unique<QuicPeerFlow>(*this, std::move(certificate), std::move(executor), std::move(storageProbe),
                                            std::move(checkpoints), std::move(storageRetryDelay))) {
    // The recovery is owned by this session and raises only while it lives.
    m_flow->m_storageRecovery->StateChanged.Add([this](TransferStorageState state) {
        // Local subscribers hear of the change first, then the peer is told. The returned task is
        // dropped on purpose, as nobody here waits for the message, and a failure to queue it is
        // only logged so that it does not travel back into the recovery that raised the event.
        OnStorageStateChanged.Raise(state);
        try {
            (void)m_flow->QueueStorageState(false);
        } catch (const std::exception& e) {
            LogException(spdlog::level::debug, "[Storage] Could not queue the storage state.", e);
        }
    });
    SetReceivePolicyBatchAccess(m_flow->SessionReceivePolicyBatchAccess());
}

QuicPeer::~QuicPeer() {
    // Destroys the set-up while all other members of the flow still exist. Left to the flow's own
    // destructor, it would go at its turn in reverse declaration order, when members declared
    // after it are already gone.
    m_flow->m_connectionSetUp.reset();
}

const boost::asio::any_io_executor& QuicPeer::Executor() const {
    return m_flow->m_executor;
}

PeerPortLeases& QuicPeer::PortLeases() {
    return m_flow->m_portLeases;
}

void QuicPeer::ReleasePortLeases(std::optional<std::int32_t> keep) {
    m_flow->m_portLeases.Release(keep);
}

// This flag and the ones below are separate atomics, read and written without m_mutex. Each read
// is consistent by itself, but two reads in a row may see a change made between them, so code that
// needs several flags to agree cannot rely on reading them one by one.
bool QuicPeer::IsRelayed() const {
    return m_flow->m_isRelayed.load();
}

void QuicPeer::SetIsRelayed(bool relayed) {
    m_flow->m_isRelayed.store(relayed);
}

bool QuicPeer::OwnsCertificate() const {
    return m_flow->m_ownsCertificate.load();
}

void QuicPeer::SetOwnsCertificate(bool owns) {
    m_flow->m_ownsCertificate.store(owns);
}

bool QuicPeer::IsDisposed() const {
    return m_flow->m_disposed.load() != 0;
}

bool QuicPeer::IsSending() const {
    return m_flow->m_isSending.load();
}

void QuicPeer::SetIsSending(bool sending) {
    m_flow->m_isSending.store(sending);
}

PauseInitiator QuicPeer::CurrentPauseInitiator() const {
    return m_flow->m_pauseInitiator.load();
}

void QuicPeer::SetCurrentPauseInitiator(PauseInitiator initiator) {
    m_flow->m_pauseInitiator.store(initiator);
}

void QuicPeer::SetLocalPostWebhookRequired(bool required) {
    m_flow->m_localPostWebhookRequired.store(required);
}

bool QuicPeer::ConnectionLost() const {
    return m_flow->m_connectionLost.load(std::memory_order_acquire);
}

void QuicPeer::SetConnectionLost(bool lost) {
    // The release store pairs with the acquire load in ConnectionLost: a thread that reads the new
    // value also sees what was written before it, such as the failure detail CallOnDisconnected
    // records first.
    m_flow->m_connectionLost.store(lost, std::memory_order_release);
}

bool QuicPeer::IsRoomExitInProgress() const {
    return m_flow->m_roomExitInProgress.load(std::memory_order_acquire) != 0;
}

void QuicPeer::SetRoomExitInProgress(bool inProgress) {
    m_flow->m_roomExitInProgress.store(inProgress ? 1 : 0);
}

std::int32_t QuicPeer::HubCapabilities() const {
    return m_flow->m_hubCapabilities.load();
}

void QuicPeer::SetHubCapabilities(std::int32_t mask) {
    m_flow->m_hubCapabilities.store(mask);
}

void QuicPeer::AddHubCapabilities(std::int32_t bits) {
    // A single atomic step, so bits added by two threads at once both stay. With a mask of 1,
    // adding 6 gives 7. Bits are only ever added here; SetHubCapabilities replaces the whole mask
    // and can drop them.
    m_flow->m_hubCapabilities.fetch_or(bits);
}

ReceiveApprovalState QuicPeer::ReceiveApproval() const {
    return m_flow->m_receivePolicy.Approval.State();
}

TransferStorageRecovery& QuicPeer::StorageRecovery() const {
    return *m_flow->m_storageRecovery;
}

std::optional<AsyncSemaphore::Releaser> QuicPeer::TryHoldReceiveInspectionGate() {
    // Does not wait. An empty result means the gate is taken; otherwise the gate stays held for as
    // long as the caller keeps the releaser.
    return m_flow->m_receiveInspectionLock.TryWait();
}

void QuicPeerFlow::RaiseTransferStateChanged() {
    m_peer.OnTransferStateChanged.Raise();
}

const PeerStateMachine& QuicPeer::Machine() const {
    return m_flow->m_machine->Machine();
}

PeerState QuicPeer::State() const {
    return m_flow->m_machine->State();
}

bool QuicPeer::CanFire(PeerTrigger trigger) const {
    return m_flow->m_machine->CanFire(trigger);
}

void QuicPeer::Fire(PeerTrigger trigger) {
    m_flow->m_machine->Fire(trigger);
}

bool QuicPeer::FireIfPermitted(PeerTrigger trigger) {
    // CanFire followed by Fire leaves a gap in which another thread can move the machine. This
    // hands the check and the firing to the session machine in one call, for callers such as
    // CancelPendingTasks that do not know the current state.
    return m_flow->m_machine->FireIfPermitted(trigger);
}

// --- Connection set-up ---

PeerConnectionSetUp* QuicPeer::ConnectionSetUp() const {
    return m_flow->m_connectionSetUp.get();
}

void QuicPeer::SetConnectionSetUp(std::unique_ptr<PeerConnectionSetUp> setUp) {
    // Replacing the set-up destroys the previous one, which ends the life of any pointer
    // ConnectionSetUp returned earlier. StopAsync keeps such a pointer across its awaits, so the
    // set-up must not be replaced while a stop is running.
    m_flow->m_connectionSetUp = std::move(setUp);
}

// Needs a machine in Disconnected, the one state with a rule for Connect. The connection and
// streams are stored before anything is announced, because the loops started at the end look them
// up: ControlLoopAsync throws without a control stream, and the accept loop ends at once without a
// connection.
void QuicPeer::AttachTransport(ConnectedTransport transport) {
    PeerTransport& part = *m_flow->m_transport;
    part.SetConnection(std::move(transport.Connection));
    part.SetControlStream(std::move(transport.Control));
    part.SetFileStream(std::move(transport.File));
    part.SetTimeoutStream(std::move(transport.Timeout));
    part.SetControlReady();
    part.SetFileReady();
    part.CompleteIfBothStreamsReady();
    Fire(PeerTrigger::Connect);
    // Completed after the trigger, so whoever waits for the connection finds the machine in Idle
    // and can send an offer straight away.
    GotConnectedToPeer.TrySetResult(true);
    StartControlLoop();
    StartLivenessLoop();
    StartStreamAcceptLoop();
}

// The control loop, the liveness loop and StopAndDisposeAsync can all call this for the same
// session. The lock lets one stop run at a time; a later caller then goes through every step again
// on a session that is already stopped, so each step has to bear repetition.
boost::asio::awaitable<void> QuicPeer::StopAsync() {
    AsyncSemaphore::Releaser stopSlot = co_await m_flow->m_stopLock.WaitAsync();
    if (auto lifetime = LifetimeSource(); lifetime && !lifetime->IsCancellationRequested()) {
        // Comes before the connection is disposed. HandleControlLoopOutcome reads this token to
        // tell a local stop from a lost peer; in the reverse order, the errors caused by our own
        // disposal could be reported to the user as a disconnect.
        lifetime->Cancel();
    }
    co_await StopDiagnosticsAsync();
    PeerConnectionSetUp* setUp = ConnectionSetUp();
    if (setUp) {
        co_await setUp->StopConnectingAsync();
    }
    if (auto connection = Connection()) {
        // Closing the connection fails the reads and writes still pending on its streams. The
        // transfer loops awaited next may be sitting in one of them, so disposing afterwards could
        // leave that wait without an end.
        connection->Dispose();
    }
    // The transfer loops close their staging and source files on their way out.
    co_await TransferLoopsEndedAsync();
    ReleasePortLeases();
    spdlog::debug("{} stopped.", setUp ? setUp->Name() : "Peer");
}

// --- Transport ---

std::shared_ptr<const quic::SessionCertificate> QuicPeer::Certificate() const {
    return m_flow->m_transport->Certificate();
}

std::shared_ptr<quic::QuicConnection> QuicPeer::Connection() const {
    return m_flow->m_transport->Connection();
}

std::shared_ptr<quic::QuicStream> QuicPeer::ControlStream() const {
    return m_flow->m_transport->ControlStream();
}

std::shared_ptr<quic::QuicStream> QuicPeer::FileStream() const {
    return m_flow->m_transport->FileStream();
}

std::shared_ptr<quic::QuicStream> QuicPeer::TimeoutStream() const {
    return m_flow->m_transport->TimeoutStream();
}

void QuicPeer::SetConnection(std::shared_ptr<quic::QuicConnection> connection) {
    m_flow->m_transport->SetConnection(std::move(connection));
}

void QuicPeer::SetControlStream(std::shared_ptr<quic::QuicStream> stream) {
    m_flow->m_transport->SetControlStream(std::move(stream));
}

void QuicPeer::SetFileStream(std::shared_ptr<quic::QuicStream> stream) {
    m_flow->m_transport->SetFileStream(std::move(stream));
}

void QuicPeer::SetTimeoutStream(std::shared_ptr<quic::QuicStream> stream) {
    m_flow->m_transport->SetTimeoutStream(std::move(stream));
}

void QuicPeer::SetControlReady() {
    m_flow->m_transport->SetControlReady();
}

void QuicPeer::SetFileReady() {
    m_flow->m_transport->SetFileReady();
}

void QuicPeer::SetLifetimeSource(CancellationSource source) {
    m_flow->m_transport->SetLifetimeSource(std::move(source));
}

std::optional<CancellationSource> QuicPeer::LifetimeSource() const {
    return m_flow->m_transport->LifetimeSource();
}

CancellationToken QuicPeer::LifetimeToken() const {
    return m_flow->m_transport->LifetimeToken();
}

CancellationToken QuicPeerFlow::ChannelToken() {
    return m_control->Token();
}

Task<void> QuicPeer::FileStreamReady() const {
    return m_flow->m_transport->FileStreamReady();
}

void QuicPeer::CompleteIfBothStreamsReady() {
    m_flow->m_transport->CompleteIfBothStreamsReady();
}

void QuicPeer::ResetFileStreamState() {
    m_flow->m_transport->ResetFileStreamState();
}

void QuicPeer::StartControlLoop() {
    // The coroutine belongs to the flow, which refers to the peer by plain reference. KeepAlive
    // holds a shared_ptr to the peer, and with it the flow, until the loop ends. shared_from_this
    // works only on a peer owned by a shared_ptr, so the loops cannot be started from the
    // constructor. The two loops below follow the same pattern.
    Spawn(m_flow->m_executor, KeepAlive(shared_from_this(), m_flow->ControlLoopAsync()), "[Control] loop");
}

void QuicPeer::StartLivenessLoop() {
    Spawn(m_flow->m_executor, KeepAlive(shared_from_this(), m_flow->TimeoutCheckLoopAsync()), "[Peer] liveness loop");
}

void QuicPeer::StartStreamAcceptLoop() {
    Spawn(m_flow->m_executor, KeepAlive(shared_from_this(), m_flow->RunStreamAcceptLoopAsync()),
          "[Peer] stream accept loop");
}

// --- Control channel ---

Task<void> QuicPeer::QueueControlMessage(std::string message) {
    return m_flow->m_control->Queue(std::move(message));
}

void QuicPeer::SetControlQueueLimits(ControlQueueLimits limits) {
    m_flow->m_control->SetQueueLimits(limits);
}

std::optional<std::string> QuicPeer::TryTakeQueuedControlMessage() {
    return m_flow->m_control->TryTakeQueued();
}

Task<void> QuicPeer::SendHubControlMessageAsync(std::string message) {
    // This is a plain function, not a coroutine, so the exception reaches the caller at the call
    // itself and not when the task is awaited.
    if (!IsHubPeer()) {
        throw InvalidOperationException("Hub control messages require a Hub-capable peer.");
    }
    return QueueControlMessage(std::move(message));
}

bool QuicPeerFlow::TryTakePing(std::int32_t sequence, std::int64_t& sentAtNanoseconds) {
    return m_control->TryTakePing(sequence, sentAtNanoseconds);
}

boost::asio::awaitable<void> QuicPeerFlow::ControlLoopAsync() {
    if (!m_peer.ControlStream()) {
        throw InvalidOperationException("Control stream not initialized.");
    }
    // RunAsync hands its failure back as a value; a null pointer means that the channel ended
    // without one.
    const std::exception_ptr failure = co_await m_control->RunAsync(m_peer.TestPingEnabled());
    // Has to run before the stop below. StopAsync cancels the lifetime token, after which the
    // outcome would count as a local stop and the loss of the peer would go unreported.
    HandleControlLoopOutcome(failure);

    // The channel is gone. Unless the session is being stopped or left on purpose, end it here too.
    if (!m_peer.LifetimeToken().IsCancellationRequested() && !m_peer.IsRoomExitInProgress() && !m_peer.IsDisposed()) {
        try {
            co_await m_peer.StopAsync();
        } catch (...) {
            LogException(spdlog::level::err, "[Control] Stopping the session after the control loop failed.",
                         std::current_exception());
        }
    }
}

// Turns the end of the control channel into at most one CallOnDisconnected: with PeerLeftMessage
// and true if the peer left, with DisconnectedMessage and false if the connection was lost. The
// variable reported means that nothing more is to be said, so it is also set on a local room exit,
// where no callback is made. After a local stop the failure is not even looked at.
void QuicPeerFlow::HandleControlLoopOutcome(const std::exception_ptr& failure) {
    const bool stoppedLocally = m_peer.LifetimeToken().IsCancellationRequested();
    bool reported = false;
    if (failure && !stoppedLocally) {
        try {
            std::rethrow_exception(failure);
        } catch (const quic::QuicTransportException& e) {
            // Tested first, so that an abort carrying a leave code during our own exit is not
            // taken for the peer's departure.
            if (m_peer.IsRoomExitInProgress()) {
                spdlog::debug("[Control] Control loop ended during local room exit.");
                reported = true;
            } else if (QuicPeer::IsRoomExitAbort(e)) {
                m_peer.CallOnDisconnected(QuicPeer::PeerLeftMessage, true);
                reported = true;
            } else if (e.Kind() == quic::QuicErrc::StreamAborted || e.Kind() == quic::QuicErrc::OperationAborted ||
                       ContainsIgnoringAsciiCase(e.what(), "aborted on the stream")) {
                // A stream abort without a leave code also counts as the peer having left. The
                // message text is compared as well as the kind, so an abort that arrives under
                // another kind is still recognised by its wording.
                spdlog::debug("[Control] Control loop ended due to stream abort during teardown.");
                // Asked again because the flag is atomic and another thread may have set it since
                // the first test.
                if (!m_peer.IsRoomExitInProgress()) {
                    m_peer.CallOnDisconnected(QuicPeer::PeerLeftMessage, true);
                }
                reported = true;
            } else {
                LogException(spdlog::level::debug, "[Control] Control loop ended with exception.", e);
                m_peer.CallOnDisconnected(QuicPeer::DisconnectedMessage, false);
                reported = true;
            }
        } catch (const OperationCanceledException&) {
        } catch (const ObjectDisposedException&) {
            // Settled without a callback. The cancellation caught above differs: it leaves
            // reported false and so reaches the check below, which treats it like a channel that
            // ended cleanly.
            reported = true;
        } catch (const std::exception& e) {
            LogException(spdlog::level::debug, "[Control] Control loop ended with exception.", e);
            m_peer.CallOnDisconnected(QuicPeer::DisconnectedMessage, false);
            reported = true;
        }
    }
    // The reader ended cleanly (or its end cancelled the rest) while the session was meant to go on: the peer can
    // no longer be heard, which is a lost connection from this side's point of view.
    if (!reported && !stoppedLocally && !m_peer.IsRoomExitInProgress() && !m_peer.IsDisposed()) {
        spdlog::debug("[Control] Control channel closed by the peer.");
        m_peer.CallOnDisconnected(QuicPeer::DisconnectedMessage, false);
    }
}

boost::asio::awaitable<void> QuicPeer::DeliverControlMessageAsync(std::string message) {
    co_await m_flow->HandleControlMessageAsync(std::move(message));
}

boost::asio::awaitable<void> QuicPeerFlow::HandleControlMessageAsync(std::string message) {
    // Diagnostics messages go first and return, since the suspension below would otherwise pause
    // the very exchange they belong to.
    if (message.starts_with("DIAGNOSTICS:")) {
        co_await m_peer.HandleDiagnosticsMessageAsync(std::move(message));
        co_return;
    }
    // The hold lives until this coroutine returns. READY and RESUME_REQUEST may be handed off to
    // run on after that, which is why ContinueStorageControlAsync takes a hold of its own.
    std::optional<ConnectionDiagnosticsSession::Reservation> diagnosticsHold;
    if (message.starts_with("BATCH_OFFER:") || message.starts_with("READY:") || message == "RESUME_REQUEST" ||
        message == "READY") {
        diagnosticsHold = co_await m_peer.SuspendDiagnosticsAsync();
    }
    if (message.starts_with("RECEIVE_POLICY:")) {
        // Handed off instead of awaited, so a slow policy handler does not hold up this coroutine.
        // KeepAlive keeps the peer in existence until the handler is done, and the observer
        // receives its failure, which no caller is left to catch.
        TaskFaultObserver::Observe(
            m_executor,
            KeepAlive(m_peer.shared_from_this(),
                      TrackReceivePolicyHandler(m_peer.HandleReceivePolicyMessageAsync(std::move(message)))));
        co_return;
    }
    if (message.starts_with("STORAGE_STATE:")) {
        // Handled in place and without waiting, so the states are taken in the order they arrive
        // and their sequence numbers can be compared.
        HandleStorageState(message);
        co_return;
    }
    if (m_peer.Connection() && (message == "RESUME_REQUEST" || message == "READY" || message.starts_with("READY:"))) {
        // The attempt and the storage generation are read now, as arguments, and travel with the
        // message. The handed-off step compares them with the values current when its turn comes
        // and drops a message that belongs to an earlier attempt. Without a connection the message
        // skips this and goes straight to the core handler below.
        TaskFaultObserver::Observe(
            m_executor, KeepAlive(m_peer.shared_from_this(),
                                  m_peer.ContinueStorageControlAsync(std::move(message), m_peer.FileTransferCompleted(),
                                                                     m_peer.StorageGeneration())));
        co_return;
    }
    co_await m_peer.HandleControlMessageCoreAsync(std::move(message), true, m_peer.StorageGeneration());
}

void QuicPeer::OnPeerStorageState(bool waiting, bool retryRequested) {
    // The state is applied before the retry, and one message can carry both: waiting false with a
    // retry request fires PeerReady and then calls RetryNow.
    m_flow->m_storageRecovery->Fire(waiting ? TransferStorageTrigger::PeerLost : TransferStorageTrigger::PeerReady);
    if (retryRequested) {
        m_flow->m_storageRecovery->RetryNow();
    }
}

ITransferStorageCheckpointStore& QuicPeer::Checkpoints() const {
    // A null store given to the constructor selects the shared default here, at each call.
    return m_flow->m_checkpoints ? *m_flow->m_checkpoints : TransferStorageCheckpointStore::Default();
}

// Returns nothing when no transfer can be named: there is no scope, or its batch ID is empty, and
// there is no hub transfer ID. With a hub transfer ID alone, the message goes out with an empty
// BatchId, which is the form the hub branch of StorageStateMatches accepts on the other side.
std::optional<Task<void>> QuicPeerFlow::QueueStorageState(bool retryRequested) {
    const std::optional<PeerStorageScope> scope = m_peer.StorageScope();
    const std::optional<Guid> hubTransferId = m_peer.HubTransferId();
    if ((!scope || scope->BatchId.empty()) && !hubTransferId) {
        return std::nullopt;
    }
    PeerStorageMessage message;
    message.BatchId = scope ? scope->BatchId : std::string();
    message.IsSender = scope ? scope->IsSender : m_peer.IsSending();
    message.Waiting = m_storageRecovery->IsLocalWaiting();
    // Each message takes the next number, also when it repeats the last state, because the
    // receiver drops a number it regards as stale or repeated.
    message.Sequence = m_storage->NextLocalSequence();
    message.RetryRequested = retryRequested;
    message.TransferId = hubTransferId;
    message.AttemptId = scope ? scope->AttemptId : std::nullopt;
    return m_peer.QueueControlMessage(EncodePeerStorageMessage(message));
}

boost::asio::awaitable<void> QuicPeer::RetryStorageAsync() {
    m_flow->m_storageRecovery->RetryNow();
    // Asks the other side to retry as well. Without a transfer to name there is no message, and
    // only the local retry above takes place.
    std::optional<Task<void>> queued = m_flow->QueueStorageState(true);
    if (queued) {
        co_await queued->WaitAsync();
    }
}

// Lists the files that overlap the bytes from offset up to, but not including, offset plus count.
// With files at 0 to 100, 100 to 250 and 250 to 300, offset 100 and count 150 give only the
// second: the first ends at 100 and the third starts at 250. A count of 200 moves the end to 300
// and adds the third.
std::vector<std::string> QuicPeer::SourcePathsForRange(const VirtualBatchMap& map, std::int64_t offset,
                                                       std::int64_t count) {
    std::vector<std::string> paths;
    // Signed overflow is undefined in C++, so the sum is tested before it is formed. An offset of
    // INT64_MAX - 10 with a count of 20 exceeds INT64_MAX - 20, and the end becomes INT64_MAX. The
    // test for a positive count comes first because subtracting a negative one could itself
    // overflow.
    const std::int64_t end = count > 0 && offset > INT64_MAX - count ? INT64_MAX : offset + count;
    // Files lie in batch order with ascending virtual ranges: find the first that ends after the offset.
    auto file = std::partition_point(map.Files.begin(), map.Files.end(),
                                     [offset](const auto& f) { return f.VirtualEndByte <= offset; });
    for (; file != map.Files.end() && file->VirtualStartByte < end; ++file) {
        paths.push_back(file->AbsolutePath);
    }
    return paths;
}

boost::asio::awaitable<void> QuicPeer::ContinueStorageControlAsync(
    std::string message, std::optional<TaskCompletionSource<FileTransferStatus>> attempt, std::uint64_t generation) {
    // No diagnostics run while the step waits, also for its storage.
    const auto diagnosticsHold = co_await SuspendDiagnosticsAsync();
    // One storage step runs at a time. The wait may be long, as an earlier step can be waiting for
    // its storage, so the attempt has to be compared after the slot is obtained and not before.
    auto slot = co_await m_flow->m_storageControlLock.WaitAsync(LifetimeToken());
    const auto current = FileTransferCompleted();
    // The same attempt means either none then and none now, or the same task in both places and
    // not yet completed. If a new attempt was installed during the wait, the tasks differ and the
    // message is dropped; if both are absent, the generation alone decides.
    const bool sameAttempt = attempt.has_value() == current.has_value() &&
                             (!attempt || (attempt->GetTask() == current->GetTask() && !current->GetTask().IsCompleted()));
    if (!sameAttempt || generation != StorageGeneration()) {
        spdlog::debug("[Storage] Dropping stale {}.", ExtractControlCommand(message));
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await HandleControlMessageCoreAsync(std::move(message), true, generation);
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is carried out of
        // it and handled below. The slot is still held there, so the next step starts only after
        // the failure has been dealt with.
        failure = std::current_exception();
    }
    if (failure) {
        co_await m_flow->HandleStorageControlFailureAsync(failure, attempt);
    }
}

// The qualified name reaches the free function; a plain ExtractControlCommand would find this
// member and call itself without end.
std::string QuicPeer::ExtractControlCommand(std::string_view message) { return ::brevantix::ExtractControlCommand(message); }

void QuicPeerFlow::HandleStorageState(const std::string& message) {
    std::optional<PeerStorageMessage> state;
    try {
        // 14 is the length of "STORAGE_STATE:", which the caller has already checked, so the rest
        // of the text is the JSON.
        state = CoreJsonContext::Default().Deserialize<PeerStorageMessage>(std::string_view(message).substr(14));
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[Storage] Ignoring malformed peer storage state.", e);
        return;
    }
    if (!state || !QuicPeer::StorageStateMatches(*state, m_peer.StorageScope(), m_peer.State(), m_peer.HubTransferId(),
                                                 m_peer.IsHubPeer())) {
        return;
    }
    // Asked only after the match, so a state that belongs to another batch cannot use up a
    // sequence number of this transfer.
    if (!m_storage->TakePeerSequence(state->Sequence)) {
        return;  // stale or repeated
    }
    m_peer.OnPeerStorageState(state->Waiting, state->RetryRequested);
}

bool QuicPeer::StorageStateMatches(const PeerStorageMessage& message, const std::optional<PeerStorageScope>& scope,
                                   PeerState state, const std::optional<Guid>& hubTransferId, bool isHubPeer) {
    // The message's batch must be this attempt's, and it must come from the other role while a transfer runs.
    const bool scopeMatch = scope && !scope->BatchId.empty() && message.BatchId == scope->BatchId &&
                            message.IsSender != scope->IsSender &&
                            (state == PeerState::Negotiating || state == PeerState::Transferring ||
                             state == PeerState::Paused);
    // The two IDs are compared with different strictness. A message with an AttemptId fails
    // against a scope that has none, while a TransferId counts only if both sides have one. A
    // message without either is matched by batch, role and state alone.
    const bool byScope = scopeMatch && (!message.AttemptId || message.AttemptId == scope->AttemptId) &&
                         (!message.TransferId || !scope->TransferId || message.TransferId == scope->TransferId);
    // A hub transfer's states may arrive before either side has an attempt scope.
    const bool byHubTransfer = isHubPeer && message.BatchId && message.BatchId->empty() && message.TransferId &&
                               hubTransferId && message.TransferId == hubTransferId;
    // Either way is enough. The hub way looks at neither role nor machine state, only at the empty
    // batch ID and the equal transfer IDs.
    return byScope || byHubTransfer;
}

boost::asio::awaitable<void> QuicPeerFlow::TimeoutCheckLoopAsync() {
    // Follows the control channel's token, whereas the accept loop follows the session's lifetime
    // token.
    const CancellationToken token = ChannelToken();
    for (;;) {
        if (token.IsCancellationRequested()) {
            co_return;
        }
        co_await Delay(QuicPeer::LivenessInterval, token);
        auto stream = m_peer.TimeoutStream();
        // The delay comes before this test, so a session without a timeout stream just looks again
        // at the next interval and does not spin.
        if (!stream) {
            continue;
        }
        std::optional<bool> peerLeft;  // set when the stream or the connection is gone
        try {
            // Writes no bytes: the peer receives no data, and only the error matters, which shows
            // that the stream or the connection is gone.
            co_await RunCancellableAsync(stream->WriteAsync(std::span<const std::uint8_t>()), token);
        } catch (const quic::QuicTransportException& e) {
            // Any transport error ends the session; the code only decides whether the peer left or
            // the connection was lost. Other errors are logged, leave peerLeft empty and let the
            // loop go on.
            peerLeft = QuicPeer::IsRoomExitAbort(e);
        } catch (const OperationCanceledException&) {
            // Caught ahead of the general handler so that a stop is not logged as an error and
            // followed by another round.
            throw;
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "Error during timeout check", e);
        }
        if (peerLeft) {
            // Reported before the stop, as in ControlLoopAsync. Both calls stand outside the
            // handler because a catch block cannot await.
            m_peer.CallOnDisconnected(*peerLeft ? QuicPeer::PeerLeftMessage : QuicPeer::DisconnectedMessage, *peerLeft);
            co_await m_peer.StopAsync();
            co_return;
        }
    }
}

boost::asio::awaitable<void> QuicPeerFlow::RunStreamAcceptLoopAsync() {
    spdlog::debug("[Peer] Starting stream accept loop for Reset/Resume...");
    const CancellationToken token = m_peer.LifetimeToken();
    for (;;) {
        if (token.IsCancellationRequested()) {
            co_return;
        }
        auto connection = m_peer.Connection();
        if (!connection) {
            co_return;
        }
        bool pause = false;
        try {
            std::shared_ptr<quic::QuicStream> stream =
                co_await RunCancellableAsync(connection->AcceptInboundStreamAsync(), token);
            // Every inbound stream opens with one byte that names its type, written by
            // OpenNewFileStreamAsync on the other side. A stream that ends without it leaves n at
            // 0 and is disposed below, like one with an unknown marker.
            std::uint8_t marker = 0;
            std::size_t n = 0;
            try {
                n = co_await RunCancellableAsync(stream->ReadAsync(std::span(&marker, 1)), token);
            } catch (const quic::QuicTransportException& e) {
                if (e.Kind() != quic::QuicErrc::StreamAborted) {
                    // Passes to the outer handler for transport errors, which ends the loop.
                    throw;
                }
                // The peer reset this stream before its marker arrived (a file stream it dropped at once, as a
                // pause right after READY does): only this stream is over, the next one is accepted as usual.
                spdlog::debug("[Peer] Inbound stream reset before its marker. Ignoring.");
                stream->Dispose();
                continue;
            }
            if (n == 1 && marker == static_cast<std::uint8_t>(PeerStreamType::Control)) {
                spdlog::warn("[Peer] Unexpected extra control stream. Ignoring.");
            } else if (n == 1 && marker == static_cast<std::uint8_t>(PeerStreamType::File)) {
                spdlog::debug("[Peer] Accepted new file stream (Resume/Restart).");
                // The new stream is put in place before the old one is disposed, so code asking
                // for the file stream in between does not get one that is already closed. A failed
                // disposal is logged and leaves the new stream in use.
                std::shared_ptr<quic::QuicStream> previous = m_transport->AdoptFileStream(stream);
                if (previous) {
                    try {
                        previous->Dispose();
                    } catch (...) {
                        LogException(spdlog::level::debug, "[Peer] Disposing the replaced file stream failed.",
                                     std::current_exception());
                    }
                }
            } else {
                stream->Dispose();
            }
        } catch (const quic::QuicTransportException&) {
            // Nothing is reported from here; telling the session about the loss is left to the
            // control and liveness loops.
            co_return;  // the connection is gone
        } catch (const OperationCanceledException&) {
            co_return;
        } catch (const std::exception& e) {
            LogException(spdlog::level::err, "[Peer] Stream accept loop error", e);
            // The wait has to happen outside the handler, where co_await is allowed. It keeps an
            // error that returns at once from turning the loop into a busy one.
            pause = true;
        }
        if (pause) {
            co_await Delay(std::chrono::seconds(1), token);
        }
    }
}

// Counterpart of the peer's accept loop, used to replace the file stream on a live connection.
// Without a connection it returns quietly and signals nothing, so a caller cannot take its return
// as proof of a new stream.
boost::asio::awaitable<void> QuicPeer::OpenNewFileStreamAsync() {
    auto connection = Connection();
    if (!connection) {
        co_return;
    }
    if (auto previous = FileStream()) {
        try {
            previous->Dispose();
        } catch (...) {
            LogException(spdlog::level::debug, "[Peer] Disposing the previous file stream failed.",
                         std::current_exception());
        }
    }
    spdlog::debug("[Peer] Opening new file stream...");
    const CancellationToken token = LifetimeToken();
    std::shared_ptr<quic::QuicStream> stream =
        co_await RunCancellableAsync(connection->OpenBidirectionalStreamAsync(), token);
    SetFileStream(stream);
    // The marker is a local of the coroutine, so the span stays valid across the awaited write.
    const std::uint8_t marker = static_cast<std::uint8_t>(PeerStreamType::File);
    co_await RunCancellableAsync(stream->WriteAsync(std::span(&marker, 1)), token);
    co_await RunCancellableAsync(stream->FlushAsync(), token);
    // Signalled only after the marker is written and flushed. A waiter released earlier could send
    // file data first, and the peer would read the first byte of that data as the stream type.
    SetFileReady();
    CompleteIfBothStreamsReady();
}

// --- End of the session ---

void QuicPeer::CallOnDisconnected(const std::string& message, bool peerLeft) {
    // Storage waits are interrupted even when the callback is suppressed below, so they do not
    // outlast a room exit. After that there are two outcomes. If the peer left, the machine goes
    // to Disconnected and pending work is cancelled. If the connection was lost, ConnectionLost
    // becomes true while the machine and the open attempt stay as they are, and the handlers of
    // OnDisconnected decide what follows.
    InterruptStorageOperations();
    if (IsRoomExitInProgress()) {
        spdlog::debug("[Peer] Suppressing local disconnect callback during room exit.");
        return;
    }
    {
        // The detail is stored while the attempt is still open, before CancelPendingTasks
        // completes it, so whoever awaits the attempt finds the reason. An attempt that has
        // already ended keeps its own detail. The lock ends with this block because
        // FileTransferCompleted, called further down, takes the same mutex.
        std::lock_guard lock(m_flow->m_mutex);
        if (m_flow->m_fileTransferCompleted && !m_flow->m_fileTransferCompleted->GetTask().IsCompleted()) {
            m_flow->m_lastTransferFailureDetail = message;
        }
    }
    SetConnectionLost(!peerLeft);
    if (peerLeft) {
        // All six states have a rule for Disconnect, so this is valid wherever the session stands.
        // The Cancel fired next finds the machine in Disconnected, where it is ignored; in the
        // reverse order a running transfer would first drop to Idle.
        Fire(PeerTrigger::Disconnect);
        CancelPendingTasks();
    }
    OnDisconnected.Raise(PeerDisconnectedEvent{message, peerLeft});
}

// Releases everyone waiting on the session. TrySetResult leaves a finished attempt or an offer
// already decided as it is, so repeated calls do no harm; a pending offer gets a
// default-constructed decision. Called on its own during a transfer, it moves the machine to Idle,
// which runs the exit action of Transferring.
void QuicPeer::CancelPendingTasks() {
    InterruptStorageOperations();
    FireIfPermitted(PeerTrigger::Cancel);
    if (auto attempt = FileTransferCompleted()) {
        attempt->TrySetResult(FileTransferStatus::Cancelled);
    }
    FileOfferDecisionTcs().TrySetResult(FileOfferDecision{});
}

// Only an error with one of the two leave codes counts. One without an application code, such as
// an idle timeout, is a lost connection and not a departure.
bool QuicPeer::IsRoomExitAbort(const quic::QuicTransportException& error) {
    const auto code = error.ApplicationErrorCode();
    return code && (*code == kLeaveAbortCode || *code == kLeaveCloseCode);
}

// True if only the transfer stream or a pending operation ended, by a pause for instance, and the
// peer is still there. The leave codes are ruled out first, since an aborted operation would
// otherwise pass whatever its code. A stream abort needs one of the two codes; without any code
// the answer is false.
bool QuicPeer::IsTransferStreamAbort(const quic::QuicTransportException& error) {
    if (IsRoomExitAbort(error)) {
        return false;
    }
    const auto code = error.ApplicationErrorCode();
    return error.Kind() == quic::QuicErrc::OperationAborted ||
           (error.Kind() == quic::QuicErrc::StreamAborted && code &&
            (*code == kPauseAbortCode || *code == kAttemptEndAbortCode));
}

void QuicPeer::Dispose() noexcept {
    // The exchange lets exactly one caller through, even if two threads dispose at once; the
    // others return without waiting for it to finish.
    if (m_flow->m_disposed.exchange(1) != 0) {
        return;
    }
    // Each step on its own: a failing one must not keep the transport from being released.
    auto step = [](const char* what, auto&& action) {
        try {
            action();
        } catch (...) {
            LogException(spdlog::level::err, fmt::format("[Peer] Disposing the session: {} failed.", what),
                         std::current_exception());
        }
    };
    step("the diagnostics reset", [this] {
        if (auto diagnostics = m_flow->m_diagnostics->Existing()) {
            diagnostics->Reset();
        }
    });
    step("the cancellation of pending work", [this] { CancelPendingTasks(); });
    step("the end of the storage operations", [this] { DisposeStorageOperations(); });
    // Leases still held: the stop releases them (and may run on another thread), then the resources go.
    bool stopping = false;
    step("the port clean-up", [this, &stopping] {
        if (m_flow->m_portLeases.MarkDisposed()) {
            // Tells the code below that StopAndDisposeAsync will release the transport once the
            // stop is complete. Releasing it here as well would pull the streams away from a stop
            // that is still running.
            stopping = true;
            ObserveValueTask(m_flow->m_executor, KeepAlive(shared_from_this(), StopAndDisposeAsync()),
                             "peer port cleanup");
        }
    });
    if (!stopping) {
        DisposeManagedResources();
    }
}

boost::asio::awaitable<void> QuicPeer::StopAndDisposeAsync() {
    co_await StopAsync();
    DisposeManagedResources();
}

void QuicPeer::DisposeManagedResources() noexcept {
    // The ownership flag tells the transport whether the certificate is this session's to release
    // or shared with others.
    PeerTransport::Handles handles = m_flow->m_transport->Release(m_flow->m_ownsCertificate.load());
    // The transport's disposals only queue their work on the connection's strand; they never wait for the peer.
    auto release = [](const char* resource, auto& handle) {
        // A stream that was never attached is simply skipped. Each handle has its own try block,
        // so a failure is logged and the next one still gets its turn; the streams go before the
        // connection that carries them.
        if (!handle) {
            return;
        }
        try {
            handle->Dispose();
        } catch (...) {
            LogException(spdlog::level::err, fmt::format("[Peer] Ignored exception in {} background task.", resource),
                         std::current_exception());
        }
    };
    release("control stream", handles.Control);
    release("file stream", handles.File);
    release("timeout stream", handles.Timeout);
    release("connection", handles.Connection);
}

void QuicPeer::ObserveValueTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
                                std::string resource) {
    // Starts the work without waiting for it. The completion handler owns the resource name
    // because it runs after this call has returned. Cancellation is a normal way for such work to
    // end and is not logged.
    boost::asio::co_spawn(executor, std::move(work), [resource = std::move(resource)](std::exception_ptr failure) {
        if (failure && !IsFailureOf<OperationCanceledException>(failure)) {
            LogException(spdlog::level::err, fmt::format("[Peer] Ignored exception in {} background task.", resource),
                         failure);
        }
    });
}

// --- Per-attempt state, identity and storage ---

std::optional<TaskCompletionSource<FileTransferStatus>> QuicPeer::FileTransferCompleted() const {
    // Returns a copy made under the lock. The copies share one result: CancelPendingTasks
    // completes the attempt through such a copy, and everyone waiting on it is released. The lock
    // covers only the copy, so another attempt may be installed right afterwards.
    std::lock_guard lock(m_flow->m_mutex);
    return m_flow->m_fileTransferCompleted;
}

void QuicPeer::SetFileTransferCompleted(std::optional<TaskCompletionSource<FileTransferStatus>> source) {
    std::lock_guard lock(m_flow->m_mutex);
    m_flow->m_fileTransferCompleted = std::move(source);
}

TaskCompletionSource<FileOfferDecision> QuicPeer::FileOfferDecisionTcs() const {
    std::lock_guard lock(m_flow->m_mutex);
    return m_flow->m_fileOfferDecision;
}

void QuicPeer::SetFileOfferDecisionTcs(TaskCompletionSource<FileOfferDecision> source) {
    std::lock_guard lock(m_flow->m_mutex);
    m_flow->m_fileOfferDecision = std::move(source);
}

std::optional<std::string> QuicPeer::LastSenderFailureDetail() const {
    // The text is returned by value; a reference would let another thread replace the string while
    // the caller reads it.
    std::lock_guard lock(m_flow->m_mutex);
    return m_flow->m_lastSenderFailureDetail;
}

void QuicPeer::SetLastSenderFailureDetail(std::optional<std::string> detail) {
    std::lock_guard lock(m_flow->m_mutex);
    m_flow->m_lastSenderFailureDetail = std::move(detail);
}

std::optional<std::string> QuicPeer::LastTransferFailureDetail() const {
    std::lock_guard lock(m_flow->m_mutex);
    return m_flow->m_lastTransferFailureDetail;
}

void QuicPeer::SetLastTransferFailureDetail(std::optional<std::string> detail) {
    std::lock_guard lock(m_flow->m_mutex);
    m_flow->m_lastTransferFailureDetail = std::move(detail);
}

std::uint64_t QuicPeer::StorageGeneration() const {
    return m_flow->m_storage->Generation();
}

void QuicPeer::InterruptStorageOperations() {
    m_flow->m_storage->Interrupt();
}

void QuicPeer::DisposeStorageOperations() {
    m_flow->m_storage->DisposeOperations();
}

CancellationToken QuicPeer::StorageOperationToken() const {
    // Without an open storage operation the lifetime token stands in, so a wait using the result
    // still ends when the session stops.
    if (std::optional<CancellationToken> open = m_flow->m_storage->OperationToken()) {
        return *open;
    }
    return LifetimeToken();
}

std::optional<Guid> QuicPeer::HubTransferId() const {
    return m_flow->m_storage->HubTransferId();
}

void QuicPeer::SetHubTransferId(std::optional<Guid> id) {
    m_flow->m_storage->SetHubTransferId(id);
}

void QuicPeer::SetStorageScope(std::optional<PeerStorageScope> scope) {
    // The scope is what incoming storage states are checked against and what outgoing ones are
    // labelled with. Once it is cleared, only a hub transfer ID lets a state be sent or accepted.
    m_flow->m_storage->SetScope(std::move(scope));
}

std::optional<PeerStorageScope> QuicPeer::StorageScope() const {
    return m_flow->m_storage->Scope();
}

std::optional<Guid> QuicPeer::AttemptId() const {
    return m_flow->m_storage->AttemptId();
}

void QuicPeer::SetAttemptId(std::optional<Guid> id) {
    m_flow->m_storage->SetAttemptId(id);
}

}  // namespace brevantix

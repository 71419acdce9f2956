// QuicPeer: pause and resume, the end of an attempt, withdrawing an offer, failure notices, the reset between
// transfers, leaving the session, and the failure-detail readers.
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <vector>

#include "engine/batch/transfer_exceptions.hpp"
#include "engine/core/errors.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

namespace {

// Gives `inspect` the exception behind a pointer that can only be read by rethrowing it. `failure`
// must not be null. The exception is valid only during the call, so callers return copies of its
// text.
template <class F>
auto Inspect(const std::exception_ptr& failure, F&& inspect) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return inspect(&e);
    } catch (...) {
        return inspect(static_cast<const std::exception*>(nullptr));  // classified, not dropped: no details
    }
}

// Returns the text of the first validation failure in the chain, even when it is wrapped in other
// failures. A failure that is no std::exception arrives as null, on which the cast gives null, so
// it is passed over.
std::optional<std::string> SenderValidationMessage(const std::exception_ptr& failure) {
    for (const auto& link : FailureChain(failure)) {
        auto message = Inspect(link, [](const std::exception* e) -> std::optional<std::string> {
            if (dynamic_cast<const TransferValidationException*>(e)) {
                return std::string(e->what());
            }
            return std::nullopt;
        });
        if (message) {
            return message;
        }
    }
    return std::nullopt;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 have where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

// This text is sent to the other peer, so only validation messages qualify. An I/O message, which
// may contain a local path, gives an empty result.
std::optional<std::string> QuicPeer::GetSafeRemoteSenderFailureDetail(const std::exception_ptr& failure) {
    return SenderValidationMessage(failure);
}

// Chooses the most telling text in three steps: a validation message, then the last I/O or access
// failure in the chain, then the message of the failure itself. A failure that is no
// std::exception gives an empty string.
std::string QuicPeer::GetTransferFailureDetail(const std::exception_ptr& failure) {
    if (auto message = SenderValidationMessage(failure)) {
        return *message;
    }
    std::optional<std::string> innermost;
    for (const auto& link : FailureChain(failure)) {
        auto message = Inspect(link, [](const std::exception* e) -> std::optional<std::string> {
            if (dynamic_cast<const IOException*>(e) || dynamic_cast<const UnauthorizedAccessException*>(e)) {
                return std::string(e->what());
            }
            return std::nullopt;
        });
        if (message) {
            // Overwritten on each match, so of "copy failed" followed by "no space left" the
            // second is returned.
            innermost = std::move(message);
        }
    }
    if (innermost) {
        return *innermost;
    }
    return Inspect(failure, [](const std::exception* e) { return e ? std::string(e->what()) : std::string(); });
}

// Tells whether any link of the chain means that a file is held or refused by the system. Types
// are tried first, then the error number, and the message text last, for I/O failures whose number
// does not say it.
bool QuicPeer::IsFileLockedException(const std::exception_ptr& failure) {
    // Written in lower case because the message is lowered before the search.
    static const char* const kTexts[] = {"used by another process", "being used by another process", "access to the path",
                                         "is denied", "resource temporarily unavailable", "text file busy"};
    for (const auto& link : FailureChain(failure)) {
        const bool locked = Inspect(link, [](const std::exception* e) {
            if (dynamic_cast<const UnauthorizedAccessException*>(e) ||
                dynamic_cast<const SenderFileUnreadableException*>(e)) {
                return true;
            }
            const auto* io = dynamic_cast<const IOException*>(e);
            if (!io) {
                // Ends the check of this link only; the next links are still looked at.
                return false;
            }
            // EWOULDBLOCK from a refused flock and ETXTBSY are this platform's sharing violations.
            if (io->Errno() == EWOULDBLOCK || io->Errno() == ETXTBSY) {
                return true;
            }
            const std::string message = Lower(io->what());
            for (const char* text : kTexts) {
                if (message.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
        if (locked) {
            return true;
        }
    }
    return false;
}

// Pauses from this side. It works from Transferring, or from Paused when only the other side holds
// the pause, which then becomes a pause held by both. A pause already held here makes it a no-op.
boost::asio::awaitable<void> QuicPeer::PauseTransfer() {
    const PauseInitiator initiator = CurrentPauseInitiator();
    if ((State() != PeerState::Transferring && State() != PeerState::Paused) ||
        (initiator != PauseInitiator::None && initiator != PauseInitiator::Remote)) {
        co_return;
    }
    // None becomes Local and Remote becomes Both. Set before the interrupt and the transition, so
    // that whatever they set off already finds who paused.
    SetCurrentPauseInitiator(initiator == PauseInitiator::Remote ? PauseInitiator::Both : PauseInitiator::Local);
    InterruptTransferOperations(kPauseAbortCode);
    ResetFileStreamState();
    FireIfPermitted(PeerTrigger::Pause);
    OnTransferInitiationStateChanged.Raise();
    std::exception_ptr queueFailure;
    try {
        co_await QueueControlMessage("PAUSE").WaitAsync();
    } catch (...) {
        // The local pause stands even if the message could not be sent. The failure is kept until
        // the drain is over, so that the caller gets it only when the transfer work has stopped.
        queueFailure = std::current_exception();
    }
    co_await DrainTransferAsync();
    if (queueFailure) {
        std::rethrow_exception(queueFailure);
    }
}

// Takes a PAUSE from the other side. Unlike PauseTransfer it sends nothing back and does not
// drain.
boost::asio::awaitable<void> QuicPeerFlow::HandleRemotePauseAsync() {
    if (m_peer.State() == PeerState::Negotiating && m_peer.IsSending() &&
        m_peer.CurrentPauseInitiator() == PauseInitiator::None) {
        // The receiver paused right after its READY, which this side is still preparing: the pause is held here
        // and taken when that READY has been handled, before any byte is sent (HandleReadyAsync). When the READY
        // accepted meanwhile, the running send is paused below; the fence pairs with the one there.
        m_peer.SetCurrentPauseInitiator(PauseInitiator::Remote);
        m_peer.OnTransferInitiationStateChanged.Raise();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Still negotiating means that HandleReadyAsync has yet to accept and will find the held
        // pause. Any other state means it may have read the initiator too early, so the pause is
        // carried out below.
        if (m_peer.State() == PeerState::Negotiating) {
            co_return;
        }
    }
    if (m_peer.State() != PeerState::Transferring && m_peer.State() != PeerState::Paused) {
        co_return;
    }
    const PauseInitiator initiator = m_peer.CurrentPauseInitiator();
    // A pause held here is kept: Local becomes Both, while None becomes Remote.
    m_peer.SetCurrentPauseInitiator(initiator == PauseInitiator::Local || initiator == PauseInitiator::Both
                                        ? PauseInitiator::Both
                                        : PauseInitiator::Remote);
    m_peer.InterruptTransferOperations(kPauseAbortCode);
    m_peer.ResetFileStreamState();
    m_peer.FireIfPermitted(PeerTrigger::Pause);
    m_peer.OnTransferInitiationStateChanged.Raise();
}

// Gives up this side's pause. If the other side also holds one, only the local share is released.
// Otherwise the receiver sends a READY with its new offset, and the sender verifies its files and
// asks for that READY. Failures are logged here and do not reach the caller.
boost::asio::awaitable<void> QuicPeer::ResumeTransfer() {
    // Held in a named local so that diagnostics stay suspended until the call returns. The state
    // is read after this wait because it may change during it.
    const auto diagnosticsHold = co_await SuspendDiagnosticsAsync();
    if (State() != PeerState::Paused) {
        co_return;
    }
    const PauseInitiator initiator = CurrentPauseInitiator();
    if (initiator == PauseInitiator::Both) {
        // The session stays paused. If A and B both hold a pause and A resumes, A goes from Both
        // to Remote, and PAUSE_RELEASE takes B from Both to Local; B's own resume then starts the
        // transfer.
        SetCurrentPauseInitiator(PauseInitiator::Remote);
        OnTransferInitiationStateChanged.Raise();
        co_await QueueControlMessage("PAUSE_RELEASE").WaitAsync();
        co_return;
    }
    // A pause held by the other side alone cannot be lifted from here, and without a connection no
    // message could be sent.
    if (initiator == PauseInitiator::Remote || !Connection()) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        const CancellationToken scope = BeginStorageOperations(false, 0);
        if (!IsSending()) {
            // Armed before the READY goes out, as the sender may answer at once.
            m_flow->m_auditExchange->ArmSenderSignature(m_flow->AuditOn());
            auto [staging, offset] = co_await CalculateResumeWithStorageAsync(scope);
            scope.ThrowIfCancellationRequested();
            // The sender answers this READY on a new file stream: one it opened before the pause is stale.
            ResetFileStreamState();
            co_await QueueControlMessage(BuildReadyMessage(offset)).WaitAsync();
            // The pause is lifted only after the READY has been sent, so a failure up to that
            // point leaves it in place.
            SetCurrentPauseInitiator(PauseInitiator::None);
            Fire(PeerTrigger::Resume);
            OnTransferInitiationStateChanged.Raise();
            m_flow->StartReceiveLoop(offset, std::move(staging), GetReceiverMap(), scope);
        } else {
            // The sources are verified before anything is asked of the receiver, as they may have
            // changed or been locked during the pause.
            const std::exception_ptr sourceFailure = co_await VerifyBatchWithStorageAsync(scope);
            scope.ThrowIfCancellationRequested();
            if (!sourceFailure) {
                // Must come before the request: HandleReadyAsync ignores a READY while this side
                // holds a pause. The state stays Paused until that READY arrives and fires Resume.
                SetCurrentPauseInitiator(PauseInitiator::None);
                co_await QueueControlMessage("RESUME_REQUEST").WaitAsync();
                OnTransferInitiationStateChanged.Raise();
            } else {
                co_await m_flow->HandleSenderFileFailureAsync(sourceFailure);
            }
        }
    } catch (const OperationCanceledException&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The sender clears its pause before sending the request. If sending fails, the session
        // would be paused with nobody holding it, so the local pause is put back.
        if (State() == PeerState::Paused && CurrentPauseInitiator() == PauseInitiator::None) {
            SetCurrentPauseInitiator(PauseInitiator::Local);
            OnTransferInitiationStateChanged.Raise();
        }
        LogException(spdlog::level::err, "[Peer] Resume failed", failure);
    }
}

// The other side has given up its share of the pause: Both becomes Local and Remote becomes None.
// With Local or None there is nothing to release.
boost::asio::awaitable<void> QuicPeerFlow::HandlePauseReleaseAsync() {
    if (m_peer.State() != PeerState::Paused) {
        co_return;
    }
    const PauseInitiator initiator = m_peer.CurrentPauseInitiator();
    if (initiator == PauseInitiator::Both) {
        m_peer.SetCurrentPauseInitiator(PauseInitiator::Local);
    } else if (initiator == PauseInitiator::Remote) {
        m_peer.SetCurrentPauseInitiator(PauseInitiator::None);
    } else {
        co_return;
    }
    m_peer.OnTransferInitiationStateChanged.Raise();
    // Only the sender goes on by itself. A receiver stays paused with no initiator, a state from
    // which both ResumeTransfer and a RESUME_REQUEST can continue.
    if (m_peer.CurrentPauseInitiator() == PauseInitiator::None && m_peer.IsSending()) {
        co_await m_peer.ResumeTransfer();
    }
}

// Receiver side of a sender's resume: answers with a READY for the offset that storage can
// continue from. The request is ignored while this side holds a pause of its own.
boost::asio::awaitable<void> QuicPeerFlow::HandleResumeRequestAsync(bool checkGeneration, std::uint64_t generation) {
    const PauseInitiator initiator = m_peer.CurrentPauseInitiator();
    if (m_peer.State() != PeerState::Paused ||
        (initiator != PauseInitiator::None && initiator != PauseInitiator::Remote)) {
        co_return;
    }
    const CancellationToken scope = m_peer.BeginStorageOperations(checkGeneration, generation);
    auto [staging, offset] = co_await m_peer.CalculateResumeWithStorageAsync(scope);
    // An interrupt during the calculation leaves here by a throw, before the pause is lifted or a
    // READY is sent.
    scope.ThrowIfCancellationRequested();
    m_peer.SetCurrentPauseInitiator(PauseInitiator::None);
    m_peer.Fire(PeerTrigger::Resume);
    m_peer.OnTransferInitiationStateChanged.Raise();
    // Comes before the READY for the same reason as in ResumeTransfer.
    m_auditExchange->ArmSenderSignature(AuditOn());
    m_peer.ResetFileStreamState();  // as in ResumeTransfer: the READY is answered on a new file stream
    co_await m_peer.QueueControlMessage(m_peer.BuildReadyMessage(offset)).WaitAsync();
    StartReceiveLoop(offset, std::move(staging), m_peer.GetReceiverMap(), scope);
}

// Ends the current attempt with a message to the other side. The work is interrupted first, the
// message is sent, and the reset waits until the drain is over, so that running loops do not meet
// a state that has been reset under them.
boost::asio::awaitable<void> QuicPeer::EndTransferAttemptAsync(std::string message, FileTransferStatus status) {
    // Both are copied before the first wait, to recognise the attempt afterwards and to complete
    // exactly these two.
    auto attempt = FileTransferCompleted();
    auto decision = FileOfferDecisionTcs();
    InterruptTransferOperations(kAttemptEndAbortCode);
    ResetFileStreamState();
    std::exception_ptr queueFailure;
    try {
        co_await QueueControlMessage(std::move(message)).WaitAsync();
    } catch (...) {
        queueFailure = std::current_exception();
    }
    co_await DrainTransferAsync();
    const auto current = FileTransferCompleted();
    // No attempt before and none now also counts as the same. Comparing has_value first means that
    // `current` is dereferenced only when it holds a value. If a new attempt has begun during the
    // waits, it is left untouched.
    const bool sameAttempt = attempt.has_value() == current.has_value() &&
                             (!attempt || attempt->GetTask() == current->GetTask());
    if (sameAttempt) {
        FireIfPermitted(PeerTrigger::Cancel);
        ResetAfterFileTransferCompleted();
        OnTransferInitiationStateChanged.Raise();
        if (attempt) {
            // Completed after the reset, so waiters find the session ready for the next transfer.
            // A result set earlier, as HandleSenderFileFailureAsync does, stays.
            attempt->TrySetResult(status);
        }
        // Wakes a HandleIncomingOfferDecisionAsync that is still waiting. As the attempt was
        // completed just before, it finds itself stale and returns without sending a refusal.
        decision.TrySetResult(FileOfferDecision{});
    }
    if (queueFailure) {
        // Thrown only now, so a lost connection does not prevent the local ending.
        std::rethrow_exception(queueFailure);
    }
}

boost::asio::awaitable<void> QuicPeer::CancelTransfer(std::optional<std::string> code,
                                                      std::optional<std::string> detail) {
    co_await EndTransferAttemptAsync(BuildCancelledControlMessage(code, detail), FileTransferStatus::Cancelled);
}

// Withdraws an offer that the receiver has not yet accepted; it does nothing on the receiving side
// or once the transfer has started.
boost::asio::awaitable<void> QuicPeer::CancelBatchOffer() {
    if (State() != PeerState::Negotiating || !IsSending()) {
        co_return;
    }
    ResetFileStreamState();
    // Not caught here: if sending fails, the caller gets the failure and the state, the sending
    // flag and the decision stay as they were.
    co_await QueueControlMessage("CANCELLED:OFFER_CANCELLED").WaitAsync();
    FireIfPermitted(PeerTrigger::Cancel);
    SetIsSending(false);
    m_flow->SetAttemptResult(FileTransferStatus::CancelledOffer);
    // The decision source is looked up on the peer at this point, so it has to be completed before
    // the reset that follows.
    FileOfferDecisionTcs().TrySetResult(FileOfferDecision{});
    ResetAfterFileTransferCompleted();
    OnTransferInitiationStateChanged.Raise();
}

// Tells the other side that the transfer failed and moves the state on. Unlike
// EndTransferAttemptAsync it does not drain, reset or set a result, so these remain with the
// caller.
boost::asio::awaitable<void> QuicPeer::NotifyTransferFailureAsync(std::string code, std::optional<std::string> detail) {
    InterruptStorageOperations();
    std::exception_ptr queueFailure;
    try {
        co_await QueueControlMessage(BuildCancelledControlMessage(code, detail)).WaitAsync();
    } catch (...) {
        queueFailure = std::current_exception();
    }
    // Fired even when the message could not be sent; the sending failure is rethrown afterwards.
    FireIfPermitted(PeerTrigger::Cancel);
    if (queueFailure) {
        std::rethrow_exception(queueFailure);
    }
}

void QuicPeer::ResetTransferState() {
    try {
        InterruptTransferOperations(kAttemptEndAbortCode);
        FireIfPermitted(PeerTrigger::Cancel);
    } catch (const InvalidOperationException&) {
        // A disposed stream or token: nothing left to stop.
    }
    SetConnectionLost(false);
    // While the audit exchange still has a closure pending, the full reset is held back and only
    // the sending flag is cleared, so that the interface no longer shows a running send.
    if (!m_flow->m_auditExchange->ClosurePending()) {
        ResetAfterFileTransferCompleted();
    } else {
        SetIsSending(false);
        OnTransferInitiationStateChanged.Raise();
    }
}

// Leaves the session for good: stops the work, aborts both streams, closes the connection and
// completes whatever is still awaited. From the streams on, failures are logged and not passed on,
// since leaving must get to its end.
boost::asio::awaitable<void> QuicPeer::LeaveRoomAsync() {
    // Set before the interrupt, so that the failures which the teardown causes can be told from a
    // lost connection.
    SetRoomExitInProgress(true);
    InterruptTransferOperations(kLeaveAbortCode);
    co_await DrainTransferAsync();
    try {
        for (const auto& stream : {ControlStream(), FileStream()}) {
            if (stream) {
                // Each stream has its own handler, so a failed abort of the control stream does
                // not skip the file stream or the closing of the connection.
                try {
                    stream->Abort(quic::QuicAbortDirection::Both, kLeaveAbortCode);
                } catch (...) {
                    LogException(spdlog::level::debug, "[Peer] Aborting a stream while leaving failed.",
                                 std::current_exception());
                }
            }
        }
        if (auto connection = Connection()) {
            try {
                co_await connection->CloseAsync(kLeaveCloseCode);
            } catch (...) {
                LogException(spdlog::level::debug, "[Peer] Closing the connection while leaving failed.",
                             std::current_exception());
            }
        }
        FireIfPermitted(PeerTrigger::Disconnect);
        // Without these two completions, code that awaits the attempt or an open offer decision
        // would go on waiting after the session is gone.
        m_flow->SetAttemptResult(FileTransferStatus::Cancelled);
        FileOfferDecisionTcs().TrySetResult(FileOfferDecision{});
    } catch (const std::exception& e) {
        LogException(spdlog::level::debug, "[Peer] LeaveRoomAsync completed with ignored teardown exception.", e);
    }
}

boost::asio::awaitable<void> QuicPeer::SendWebhookStateAsync(PeerWebhookState state,
                                                             std::optional<std::string> message) {
    // Named before the wait: a temporary holding a text inside the awaited expression is destroyed twice (GCC 12).
    std::string encoded = PeerWebhookMessage::Encode(PeerWebhookMessage{state, std::move(message)});
    const Task<void> queued = QueueControlMessage(std::move(encoded));
    // Waiting on the queued message lets a failure to send it reach the caller.
    co_await queued.WaitAsync();
}

}  // namespace brevantix

/*
 * Turns the envelopes and the end of one signaling socket into one-shot tasks that the joining
 * side awaits. The socket's handlers feed a shared State, whose completion sources back the task
 * getters, while the send methods pass straight through to the socket. The join decision has its
 * own source, which several envelope kinds and the socket's end compete to complete. Project
 * details and the close status are stored under a mutex before the join is completed, so code
 * resuming from that wait can read them.
 */
#include "app/services/hub/visitor/hub_client_signaling.hpp"

#include <spdlog/spdlog.h>

#include "app/services/hub/hub_envelope_data.hpp"
#include "engine/connect/signaling_rejection.hpp"

namespace brevantix {

namespace {
constexpr std::string_view kClientSignalingTag = "[HubClientSignaling]";
}  // namespace

HubJoinOutcome HubJoinOutcome::Failed(std::string error) {
    HubJoinOutcome outcome;
    outcome.Error = std::move(error);
    return outcome;
}

// What the socket's handlers complete; shared with them so that a late event finds it alive.
struct HubClientSignaling::State {
    // Completed by an offline presence, an error, an acceptance, a rejection or the socket's end,
    // whichever comes first; later ones change nothing here.
    TaskCompletionSource<HubJoinOutcome> Join{"hub join outcome"};
    TaskCompletionSource<std::shared_ptr<const PeerInfo>> OwnerInfo{"hub owner peer info"};
    TaskCompletionSource<std::string> Offer{"hub offer"};
    TaskCompletionSource<std::string> Answer{"hub answer"};
    TaskCompletionSource<std::string> Swap{"hub swap_roles"};
    TaskCompletionSource<RelayInfo> Relay{"hub relay_info"};

    mutable std::mutex Mutex;  // guards the three below
    std::optional<std::string> ProjectName;
    std::optional<Guid> ProjectId;
    std::optional<int> CloseStatus;

    void HandleEnvelope(const HubSignalingEnvelope& envelope);
    void HandleEnd(std::optional<int> status);
    void FailPending(const std::string& reason);
};

// Dispatches on the envelope type. An envelope without a type gets an empty kind and one without
// data gets empty text, so neither optional is dereferenced while unset. A payload that cannot be
// read generally leaves its wait pending, to be completed by a later envelope or by the socket's
// end; an acceptance is the exception.
void HubClientSignaling::State::HandleEnvelope(const HubSignalingEnvelope& envelope) {
    namespace type = hub_signaling_type;
    const std::string& kind = envelope.Type ? *envelope.Type : std::string();
    const std::string data = envelope.Data.value_or("");
    if (kind == type::Offer) {
        Offer.TrySetResult(data);
    } else if (kind == type::Answer) {
        Answer.TrySetResult(data);
    } else if (kind == type::SwapRoles) {
        Swap.TrySetResult(data);
    } else if (kind == type::Presence) {
        // Other presence words are ignored; only offline settles the join, as an outcome that is
        // neither accepted nor rejected.
        if (data == hub_presence_word::Offline) {
            HubJoinOutcome outcome;
            outcome.Offline = true;
            Join.TrySetResult(std::move(outcome));
        }
    } else if (kind == type::PeerInfo) {
        auto read = hub_envelope::Read<PeerInfo>(envelope, kClientSignalingTag);
        if (read.Value) OwnerInfo.TrySetResult(std::make_shared<const PeerInfo>(std::move(*read.Value)));
    } else if (kind == type::RelayInfo) {
        auto read = hub_envelope::Read<RelayInfo>(envelope, kClientSignalingTag);
        if (!read.Readable) return;
        // A readable payload without a value still answers the relay request, with a record whose
        // first field is false, so the waiter need not wait for the connection to end.
        Relay.TrySetResult(read.Value ? *read.Value : RelayInfo{false, {}, {}, {}, {}, {}, {}});
    } else if (kind == type::Error) {
        auto read = hub_envelope::Read<HubSignalingError>(envelope, kClientSignalingTag);
        if (!read.Readable) return;
        // A readable error without a code still fails the join, using the fallback code.
        const bool hasCode = read.Value && read.Value->Code;
        Join.TrySetResult(
            HubJoinOutcome::Failed(hasCode ? *read.Value->Code : std::string(hub_signaling_error_code::Fallback)));
    } else if (kind == type::JoinAccepted) {
        auto read = hub_envelope::Read<HubJoinAccepted>(envelope, kClientSignalingTag);
        // The acceptance stands even if its payload yields no value; the project name and id then
        // simply stay unset.
        if (read.Value) {
            std::lock_guard lock(Mutex);
            ProjectName = read.Value->ProjectName;
            ProjectId = read.Value->KnownProjectId();
        }
        HubJoinOutcome outcome;
        outcome.Accepted = true;
        const auto owner = OwnerInfo.GetTask();
        // Owner is filled only if the peer info arrived before the acceptance. Otherwise it stays
        // null and the caller has to await OwnerPeerInfoTask. The completion check comes first
        // because the task may still be pending or have failed.
        if (owner.IsCompletedSuccessfully()) outcome.Owner = *owner.TryGetResult();
        Join.TrySetResult(std::move(outcome));
    } else if (kind == type::JoinRejected) {
        auto read = hub_envelope::Read<HubJoinRejected>(envelope, kClientSignalingTag);
        if (!read.Readable) return;
        HubJoinOutcome outcome;
        // A rejection with no details is reported as a denial by the owner, so the outcome always
        // carries a Rejection here.
        outcome.Rejection = read.Value ? *read.Value : HubJoinRejected::DeniedByOwner();
        Join.TrySetResult(std::move(outcome));
    } else {
        spdlog::debug("{} Unhandled message type {}.", kClientSignalingTag, hub_envelope::TypeForLog(envelope));
    }
}

// Stores the status before completing any wait, so a resumed waiter finds CloseStatus set. The
// join ends with either a Rejection or an Error: status 4000 gives no rejection, so Error takes
// the exception's default text. If the join was already decided, this outcome is dropped and only
// the other waits can still fail.
void HubClientSignaling::State::HandleEnd(std::optional<int> status) {
    {
        std::lock_guard lock(Mutex);
        CloseStatus = status;
    }
    HubJoinOutcome outcome;
    outcome.Rejection = BuildCloseCodeRejection(status);
    if (!outcome.Rejection) outcome.Error = std::string(HubSignalingClosedException().what());
    Join.TrySetResult(std::move(outcome));
    FailPending("signaling_disconnected");
}

void HubClientSignaling::State::FailPending(const std::string& reason) {
    // One exception object is shared by all five sources. TrySetException returns false for a
    // source that is already completed, so values received earlier survive.
    const auto closed = std::make_exception_ptr(HubSignalingClosedException(reason));
    // A wait nobody asks for ends quietly with the connection.
    if (OwnerInfo.TrySetException(closed)) (void)OwnerInfo.GetTask().Exception();
    if (Offer.TrySetException(closed)) (void)Offer.GetTask().Exception();
    if (Answer.TrySetException(closed)) (void)Answer.GetTask().Exception();
    if (Swap.TrySetException(closed)) (void)Swap.GetTask().Exception();
    if (Relay.TrySetException(closed)) (void)Relay.GetTask().Exception();
}

HubClientSignaling::HubClientSignaling(boost::asio::any_io_executor executor, std::string signalingBaseUrl,
                                       SocketFactory socketFactory)
    : m_state(std::make_shared<State>()),
      m_socket(socketFactory ? socketFactory()
                             : std::make_shared<HubSignalingSocket>(std::move(executor), std::move(signalingBaseUrl))) {
    // The handlers hold the state weakly, so the socket does not keep it alive. They are added in
    // the constructor, before ConnectAsync can be called, so that early envelopes are not missed.
    std::weak_ptr<State> state = m_state;
    m_envelopeHandler = m_socket->OnEnvelope().Add([state](const HubSignalingEnvelope& envelope) {
        if (auto alive = state.lock()) alive->HandleEnvelope(envelope);
    });
    m_endHandler =
        m_socket->OnDisconnected().Add([state](const std::optional<int>& status, const std::optional<std::string>&) {
            if (auto alive = state.lock()) alive->HandleEnd(status);
        });
}

// The socket is shared through Socket() and may outlive this object, so the handlers are taken off
// it. A handler already running holds its own strong reference to the state.
HubClientSignaling::~HubClientSignaling() {
    m_socket->OnEnvelope().Remove(m_envelopeHandler);
    m_socket->OnDisconnected().Remove(m_endHandler);
}

boost::asio::awaitable<IHubSignalingSocket::ConnectResult> HubClientSignaling::ConnectAsync(
    std::string hubCode, std::optional<std::string> token, std::optional<std::string> publicKey) {
    co_return co_await m_socket->ConnectAsync(true, std::move(hubCode), std::move(token), std::move(publicKey),
                                              std::nullopt);
}

Task<HubJoinOutcome> HubClientSignaling::JoinOutcomeTask() const { return m_state->Join.GetTask(); }
Task<std::shared_ptr<const PeerInfo>> HubClientSignaling::OwnerPeerInfoTask() const {
    return m_state->OwnerInfo.GetTask();
}

// Returns a copy made under the lock, because the receive loop may be writing. It is empty until
// an acceptance with a readable value has arrived.
std::optional<std::string> HubClientSignaling::AcceptedProjectName() const {
    std::lock_guard lock(m_state->Mutex);
    return m_state->ProjectName;
}

std::optional<Guid> HubClientSignaling::AcceptedProjectId() const {
    std::lock_guard lock(m_state->Mutex);
    return m_state->ProjectId;
}

std::optional<int> HubClientSignaling::CloseStatus() const {
    std::lock_guard lock(m_state->Mutex);
    return m_state->CloseStatus;
}

void HubClientSignaling::FailPending(const std::string& reason) { m_state->FailPending(reason); }

std::optional<HubJoinRejected> HubClientSignaling::BuildCloseCodeRejection(std::optional<int> closeStatus) {
    // The null test has to come first, since the status is dereferenced right after it.
    // TryDescribe also yields a title, which is not used; only the message goes into the
    // rejection.
    if (!closeStatus || *closeStatus == SignalingCloseStatus::SessionExpired) return std::nullopt;
    std::string title;
    std::string message;
    if (!SignalingRejection::TryDescribe(closeStatus, title, message)) return std::nullopt;
    return HubJoinRejected::ForCloseStatus(*closeStatus, std::move(message));
}

// Disposes of the socket only and completes no wait itself; pending waits end through HandleEnd or
// FailPending.
boost::asio::awaitable<void> HubClientSignaling::DisposeAsync() { co_await m_socket->DisposeAsync(); }

// These tasks carry what the other side sent. Sending an offer, answer or swap from here does not
// complete the task of the same kind.
Task<std::string> HubClientSignaling::OfferTask() const { return m_state->Offer.GetTask(); }
Task<std::string> HubClientSignaling::AnswerTask() const { return m_state->Answer.GetTask(); }
Task<std::string> HubClientSignaling::SwapRolesTask() const { return m_state->Swap.GetTask(); }
Task<RelayInfo> HubClientSignaling::RelayInfoTask() const { return m_state->Relay.GetTask(); }

boost::asio::awaitable<void> HubClientSignaling::SendOfferAsync(std::string offerJson) {
    co_await m_socket->SendAsync(std::string(hub_signaling_type::Offer), std::move(offerJson));
}

boost::asio::awaitable<void> HubClientSignaling::SendAnswerAsync(std::string answerJson) {
    co_await m_socket->SendAsync(std::string(hub_signaling_type::Answer), std::move(answerJson));
}

boost::asio::awaitable<void> HubClientSignaling::SendSwapRolesAsync(SwapRolesRequest request) {
    co_await m_socket->SendAsync(std::string(hub_signaling_type::SwapRoles), WriteJson(request));
}

// The request carries only the empty-data constant; a reply comes back as a relay info envelope
// and completes RelayInfoTask.
boost::asio::awaitable<void> HubClientSignaling::RequestRelayAsync() {
    co_await m_socket->SendAsync(std::string(hub_signaling_type::RelayRequest), std::string(kHubSignalingEmptyData));
}

bool HubClientSignaling::IsSignalingConnected() const { return m_socket->IsOpen(); }

}  // namespace brevantix

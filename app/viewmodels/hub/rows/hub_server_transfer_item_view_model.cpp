// HubServerTransferItemViewModel: texts, button states and commands of one owner-side transfer row.
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"

#include <QLocale>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/qt_text.hpp"
#include "engine/receive/transfer_storage_status.hpp"

namespace brevantix {

namespace {

using ServerRowState = HubTransferItemState;

// Absent, empty and whitespace-only text all count as blank: find_first_not_of gives npos for an
// empty string as well as for " \t", while " a" is not blank.
bool ServerRowBlank(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// These two approval states override the transfer state elsewhere: StateText reports the check
// first, CanPause refuses, and CanCancel allows whatever the state is.
bool ServerRowChecking(ReceiveApprovalState approval) {
    return approval == ReceiveApprovalState::Inspecting || approval == ReceiveApprovalState::AwaitingConfirmation;
}

// Absent text becomes a null QString, so the virtualPath and stopDetail getters need no check of
// their own.
QString ServerRowText(const std::optional<std::string>& text) {
    return text ? ToQString(*text) : QString();
}

}  // namespace

HubServerTransferItemViewModel::HubServerTransferItemViewModel(HubServerTransferInfo info, CommandHandler handler,
                                                               UiExecutor ui, QObject* parent)
    : ViewModelBase(parent), m_info(std::move(info)), m_handler(std::move(handler)), m_ui(ui) {
    // The commands are made in the body because MakeCommand passes on m_ui and the predicates read
    // m_info, so both must be set first.
    m_pause = MakeCommand(HubServerCommandKind::Pause, &HubServerTransferItemViewModel::CanPause, "pause");
    m_resume = MakeCommand(HubServerCommandKind::Resume, &HubServerTransferItemViewModel::CanResume, "resume");
    // Cancelling a row sends Defer rather than a removal. RemovePending is a separate command,
    // enabled only once the row is ReadyToResume.
    m_cancel = MakeCommand(HubServerCommandKind::Defer, &HubServerTransferItemViewModel::CanCancel, "defer");
    m_remove =
        MakeCommand(HubServerCommandKind::RemovePending, &HubServerTransferItemViewModel::IsPending, "remove pending");
}

CommandBase* HubServerTransferItemViewModel::MakeCommand(HubServerCommandKind kind,
                                                         bool (HubServerTransferItemViewModel::*can)() const,
                                                         const char* description) {
    // The weak pointer lets a run that starts after the row is destroyed do nothing. An empty
    // handler ends the run in the same way.
    QPointer<HubServerTransferItemViewModel> self(this);
    auto run = [self, kind](QVariant) -> boost::asio::awaitable<void> {
        if (self && self->m_handler) {
            co_await self->m_handler(self, kind);
        }
    };
    // The predicate runs again at each query, so its answer follows the current m_info. Nothing is
    // cached here, which is why SetInfo has to announce changes.
    auto enabled = [this, can](const QVariant&) { return (this->*can)(); };
    return new AsyncCommand(m_ui, std::move(run), std::move(enabled),
                            std::string("[HubActivity] Server transfer command: ") + description, this);
}

bool HubServerTransferItemViewModel::SameInfo(const HubServerTransferInfo& a, const HubServerTransferInfo& b) {
    // Node lists are compared cheapest first: the same pointer, then null against empty, which
    // count as equal, and only then the contents.
    const auto sameNodes = [](const HubServerTransferInfo::NodeList& x, const HubServerTransferInfo::NodeList& y) {
        if (x == y) return true;
        if (!x || !y) return (!x || x->empty()) && (!y || y->empty());
        return *x == *y;
    };
    if (!sameNodes(a.Nodes, b.Nodes)) {
        return false;
    }
    // The copy takes b's Nodes so that the comparison of the whole records can't differ over two
    // separate pointers to equal lists, or over null against empty. The lists themselves were
    // already compared above.
    HubServerTransferInfo left = a;
    left.Nodes = b.Nodes;
    return left == b;
}

void HubServerTransferItemViewModel::SetInfo(HubServerTransferInfo info) {
    // An update that changes nothing stops here without a signal, so repeated identical reports
    // don't make bound views read everything again.
    if (SameInfo(m_info, info)) {
        return;
    }
    // The new info is stored before any signal goes out, because a slot that reads a getter during
    // the notification must see the new values.
    m_info = std::move(info);
    using Self = HubServerTransferItemViewModel;
    // No per-field difference is worked out: one changed field raises the whole list. A new
    // property derived from m_info needs its signal added here, or views keep showing its old
    // value.
    for (auto signal : {&Self::clientTextChanged,    &Self::directionTextChanged,  &Self::summaryChanged,
                        &Self::virtualPathChanged,   &Self::hasVirtualPathChanged, &Self::progressPercentChanged,
                        &Self::bytesTextChanged,     &Self::progressTextChanged,   &Self::speedTextChanged,
                        &Self::etaTextChanged,       &Self::stateTextChanged,      &Self::isPendingChanged,
                        &Self::showProgressChanged,  &Self::showWaitChanged,       &Self::canPauseChanged,
                        &Self::canResumeChanged,     &Self::canCancelChanged,      &Self::stopDetailChanged,
                        &Self::hasStopDetailChanged, &Self::directionLabelChanged, &Self::contextTextChanged,
                        &Self::primaryLabelChanged,  &Self::primaryActionChanged,  &Self::showPrimaryChanged}) {
        Notify(signal);
    }
    // The predicates depend on the state, the pause initiator and the approval state, so the
    // buttons must ask again after each accepted update.
    for (CommandBase* command : {m_pause, m_resume, m_cancel, m_remove}) {
        command->RaiseCanExecuteChanged();
    }
    // This is raised last, when the property and command signals have already gone out.
    Notify(&Self::infoChanged);
}

QString HubServerTransferItemViewModel::FormatBytes(double value) {
    // The largest int64 has no exact double and rounds up to 2^63, one past the range. The test
    // below therefore uses >=, so that llround never gets a value it can't represent.
    constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    std::int64_t bytes = 0;
    // NaN, negative values and both infinities stay at 0 bytes; only finite values too large for
    // int64 are capped at its maximum. For example, 1536.4 becomes 1536.
    if (std::isfinite(value) && value > 0) {
        bytes = value >= kLargest ? std::numeric_limits<std::int64_t>::max() : std::llround(value);
    }
    return ViewModelBase::FormatBytes(bytes, ByteDecimals{1, 1});
}

std::string HubServerTransferItemViewModel::ClientText() const {
    return m_info.ClientName.value_or("");
}

std::string HubServerTransferItemViewModel::DirectionText() const {
    // Direction is named from the client's side, so a client's Download is outgoing data for the
    // owner. DirectionLabel follows the same mapping.
    return m_info.Direction == HubTransferDirection::Download ? "To client" : "From client";
}

std::string HubServerTransferItemViewModel::DirectionLabel() const {
    return m_info.Direction == HubTransferDirection::Download ? "Outgoing" : "Incoming";
}

std::string HubServerTransferItemViewModel::ContextText() const {
    // With project "Docs", client "Lab" and a download this gives "Docs · To client: Lab". Missing
    // names leave their place empty, but the separators stay.
    return m_info.ProjectName.value_or("") + " · " + DirectionText() + ": " + ClientText();
}

std::string HubServerTransferItemViewModel::Summary() const {
    if (!ServerRowBlank(m_info.Summary)) {
        return *m_info.Summary;
    }
    // A blank summary falls back to the file count, such as "3 items".
    return std::to_string(m_info.FileCount) + " items";
}

bool HubServerTransferItemViewModel::HasVirtualPath() const {
    return m_info.VirtualPath && !m_info.VirtualPath->empty();
}

double HubServerTransferItemViewModel::ProgressPercent() const {
    // An unknown or zero total reads as 0 percent and avoids the division by zero.
    if (m_info.TotalBytes <= 0) {
        return 0;
    }
    // The arithmetic is done in double, so large byte counts can't overflow when multiplied by
    // 100. 50 of 200 bytes gives 25; 300 of 200 gives 150, which is clamped to 100.
    const double percent =
        static_cast<double>(m_info.BytesTransferred) * 100.0 / static_cast<double>(m_info.TotalBytes);
    return std::clamp(percent, 0.0, 100.0);
}

std::string HubServerTransferItemViewModel::ProgressText() const {
    // The decimal separator follows the UI locale, and rounding to one decimal can show 100.0
    // slightly early, for instance at 99.96.
    return (UiLocale().toString(ProgressPercent(), 'f', 1) + u'%').toStdString();
}

std::string HubServerTransferItemViewModel::BytesText() const {
    return (FormatBytes(static_cast<double>(m_info.BytesTransferred)) + QStringLiteral(" of ") +
            FormatBytes(static_cast<double>(m_info.TotalBytes)))
        .toStdString();
}

bool HubServerTransferItemViewModel::IsMoving() const {
    // Speed and remaining time are shown only while this holds, so a transfer held up by its
    // storage shows neither, even if old figures are still in m_info.
    return m_info.State == ServerRowState::Transferring && m_info.StorageState == TransferStorageState::Available;
}

std::string HubServerTransferItemViewModel::SpeedText() const {
    // Written as a negated comparison so that NaN is rejected too; a plain <= 0 would let it
    // through.
    if (!IsMoving() || !(m_info.SpeedBytesPerSecond > 0)) {
        return "";
    }
    return (FormatBytes(m_info.SpeedBytesPerSecond) + QStringLiteral("/s")).toStdString();
}

std::string HubServerTransferItemViewModel::EtaText() const {
    const auto& remaining = m_info.RemainingSeconds;
    // An estimate of exactly 0 seconds is still formatted; absent, negative and non-finite ones
    // give empty text.
    if (!IsMoving() || !remaining || !std::isfinite(*remaining) || *remaining < 0) {
        return "";
    }
    // A year bounds the conversion; nobody reads a longer estimate.
    const double seconds = std::min(*remaining, 365.0 * 24 * 3600);
    // The capped 31,536,000 seconds are about 3.2e16 nanoseconds, well inside a 64-bit count,
    // whereas an unbounded estimate could overflow the cast.
    return StaticUtils::FormatTimeShort(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::string HubServerTransferItemViewModel::StateText() const {
    // The order of the tests sets the priority: destination check, then storage trouble, then the
    // transfer state.
    if (ServerRowChecking(m_info.ReceiveApprovalState)) {
        return "Checking destination...";
    }
    // Paused rows skip the storage text so that they still say who paused them.
    if (m_info.StorageState != TransferStorageState::Available && m_info.State != ServerRowState::Paused) {
        return TransferStorageStatus::Text(m_info.StorageState);
    }
    switch (m_info.State) {
        case ServerRowState::Gathering:
            return "Gathering files…";
        case ServerRowState::Preparing:
            return "Preparing transfer…";
        case ServerRowState::PreChecking:
        case ServerRowState::AwaitingApproval:
            return "Waiting for webhook approval…";
        case ServerRowState::Transferring:
            return m_info.Direction == HubTransferDirection::Download ? "Sending to client…" : "Receiving from client…";
        case ServerRowState::Paused:
            switch (m_info.PauseInitiator) {
                case PauseInitiator::Both:
                    return "Paused by project owner and client";
                case PauseInitiator::Local:
                    return "Paused by project owner";
                // Any initiator other than Both or Local is put down to the client.
                default:
                    return "Paused by client";
            }
        case ServerRowState::Finalizing:
            return "Finalizing files…";
        case ServerRowState::PostProcessing:
            return "Waiting for post-transfer webhook…";
        case ServerRowState::Deferring:
            return "Saving transfer for later…";
        case ServerRowState::ReadyToResume:
            return m_info.ClientConnected ? "Waiting for client to resume" : "Waiting for client to resume · Offline";
        default:
            break;
    }
    // States without a text of their own show the display message, even an empty one, and the enum
    // name only when there is none.
    return m_info.DisplayMessage ? *m_info.DisplayMessage : std::string(EnumName(m_info.State));
}

bool HubServerTransferItemViewModel::ShowProgress() const {
    const ServerRowState state = m_info.State;
    // These states don't overlap with those in ShowWait, so a row never shows both the progress
    // and the wait indicator.
    return m_info.TotalBytes > 0 && (state == ServerRowState::Transferring || state == ServerRowState::Paused ||
                                     state == ServerRowState::ReadyToResume);
}

bool HubServerTransferItemViewModel::ShowWait() const {
    switch (m_info.State) {
        case ServerRowState::Gathering:
        case ServerRowState::Preparing:
        case ServerRowState::PreChecking:
        case ServerRowState::AwaitingApproval:
        case ServerRowState::Finalizing:
        case ServerRowState::PostProcessing:
        case ServerRowState::Deferring:
            return true;
        default:
            return false;
    }
}

bool HubServerTransferItemViewModel::IsPending() const {
    return m_info.State == ServerRowState::ReadyToResume;
}

bool HubServerTransferItemViewModel::CanPause() const {
    // Storage state isn't considered, so a transferring row with unavailable storage can still be
    // paused.
    return m_info.State == ServerRowState::Transferring && !ServerRowChecking(m_info.ReceiveApprovalState);
}

bool HubServerTransferItemViewModel::CanResume() const {
    // A pause made by the client alone can't be resumed from this side; with Both, the owner's
    // command stays enabled.
    return m_info.State == ServerRowState::Paused &&
           (m_info.PauseInitiator == PauseInitiator::Local || m_info.PauseInitiator == PauseInitiator::Both);
}

bool HubServerTransferItemViewModel::CanCancel() const {
    const ServerRowState state = m_info.State;
    // PreChecking, AwaitingApproval, Finalizing, PostProcessing and Deferring can't be cancelled,
    // unless the destination check is running at the same time.
    return state == ServerRowState::Gathering || state == ServerRowState::Preparing ||
           state == ServerRowState::Transferring || state == ServerRowState::Paused ||
           ServerRowChecking(m_info.ReceiveApprovalState);
}

std::optional<std::string> HubServerTransferItemViewModel::StopDetail() const {
    // For ReadyToResume, StateText uses a fixed text and ignores the display message, so the
    // message is offered here instead.
    return m_info.State == ServerRowState::ReadyToResume ? m_info.DisplayMessage : std::nullopt;
}

bool HubServerTransferItemViewModel::HasStopDetail() const {
    // A message of only whitespace counts as no detail, though StopDetail itself still returns it.
    return !ServerRowBlank(StopDetail());
}

QString HubServerTransferItemViewModel::clientText() const {
    return ToQString(ClientText());
}
QString HubServerTransferItemViewModel::directionText() const {
    return ToQString(DirectionText());
}
QString HubServerTransferItemViewModel::summary() const {
    return ToQString(Summary());
}
QString HubServerTransferItemViewModel::virtualPath() const {
    return ServerRowText(m_info.VirtualPath);
}
QString HubServerTransferItemViewModel::bytesText() const {
    return ToQString(BytesText());
}
QString HubServerTransferItemViewModel::progressText() const {
    return ToQString(ProgressText());
}
QString HubServerTransferItemViewModel::speedText() const {
    return ToQString(SpeedText());
}
QString HubServerTransferItemViewModel::etaText() const {
    return ToQString(EtaText());
}
QString HubServerTransferItemViewModel::stateText() const {
    return ToQString(StateText());
}
QString HubServerTransferItemViewModel::stopDetail() const {
    return ServerRowText(StopDetail());
}
QString HubServerTransferItemViewModel::directionLabel() const {
    return ToQString(DirectionLabel());
}
QString HubServerTransferItemViewModel::contextText() const {
    return ToQString(ContextText());
}
QString HubServerTransferItemViewModel::primaryLabel() const {
    return ToQString(PrimaryLabel());
}

}  // namespace brevantix

/*
 * Holds the transition tables of four state machines and the names of their states and triggers. A
 * constructor hands HubStateMachine a name and a start state, then lists state by state which
 * triggers lead where. A trigger with no entry for the current state is not permitted there, which
 * is the case FireIfPermitted skips. Three machines have fixed targets; the retry of one entry
 * asks a callback for some of its targets.
 */
#include "app/machines/hub_activity_machines.hpp"

namespace brevantix {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added one. A value that matches no enumerator, such as a cast 7, gives an empty view. The
// names are literals, so a returned view stays valid.
std::string_view EnumName(HistoryState value) {
    switch (value) {
        case HistoryState::Idle:
            return "Idle";
        case HistoryState::Loading:
            return "Loading";
        case HistoryState::Ready:
            return "Ready";
        case HistoryState::Failed:
            return "Failed";
    }
    return {};
}

std::string_view EnumName(HistoryTrigger value) {
    switch (value) {
        case HistoryTrigger::Load:
            return "Load";
        case HistoryTrigger::Succeed:
            return "Succeed";
        case HistoryTrigger::Fail:
            return "Fail";
        case HistoryTrigger::Reset:
            return "Reset";
    }
    return {};
}

HubActivityHistoryMachine::HubActivityHistoryMachine()
    : HubStateMachine("HubActivityHistoryMachine", HistoryState::Idle) {
    using S = HistoryState;
    using T = HistoryTrigger;
    // Reset has an entry at rest too, so a caller can reset without knowing whether a load ever
    // ran.
    Configure(S::Idle).Permit(T::Load, S::Loading).PermitReentry(T::Reset);
    // Succeed and Fail are listed here only: an answer that comes after Reset finds Idle and is
    // not permitted. A Load during a load stays in Loading.
    Configure(S::Loading)
        .PermitReentry(T::Load)
        .Permit(T::Succeed, S::Ready)
        .Permit(T::Fail, S::Failed)
        .Permit(T::Reset, S::Idle);
    Configure(S::Ready).Permit(T::Load, S::Loading).Permit(T::Reset, S::Idle);
    Configure(S::Failed).Permit(T::Load, S::Loading).Permit(T::Reset, S::Idle);
}

std::string_view EnumName(DetailsState value) {
    switch (value) {
        case DetailsState::Closed:
            return "Closed";
        case DetailsState::Open:
            return "Open";
    }
    return {};
}

std::string_view EnumName(DetailsTrigger value) {
    switch (value) {
        case DetailsTrigger::Open:
            return "Open";
        case DetailsTrigger::Close:
            return "Close";
    }
    return {};
}

HubActivityDetailsMachine::HubActivityDetailsMachine()
    : HubStateMachine("HubActivityDetailsMachine", DetailsState::Closed) {
    using S = DetailsState;
    using T = DetailsTrigger;
    // Close on a closed pane is declared as ignored and Open on an open one as a reentry, so both
    // triggers have an entry in both states.
    Configure(S::Closed).Permit(T::Open, S::Open).Ignore(T::Close);
    Configure(S::Open).PermitReentry(T::Open).Permit(T::Close, S::Closed);
}

std::string_view EnumName(RetryState value) {
    switch (value) {
        case RetryState::Unavailable:
            return "Unavailable";
        case RetryState::Available:
            return "Available";
        case RetryState::Retrying:
            return "Retrying";
        case RetryState::Succeeded:
            return "Succeeded";
        case RetryState::Expired:
            return "Expired";
    }
    return {};
}

std::string_view EnumName(RetryTrigger value) {
    switch (value) {
        case RetryTrigger::Start:
            return "Start";
        case RetryTrigger::Fail:
            return "Fail";
        case RetryTrigger::Succeed:
            return "Succeed";
        case RetryTrigger::Unavailable:
            return "Unavailable";
        case RetryTrigger::Expire:
            return "Expire";
        case RetryTrigger::Refresh:
            return "Refresh";
    }
    return {};
}

// The callback runs once before the table is built, so what it reads must be ready by then; an
// empty std::function throws std::bad_function_call here.
HubActivityRetryMachine::HubActivityRetryMachine(const std::function<RetryState()>& available)
    : HubStateMachine("HubActivityRetryMachine", available()) {
    using S = RetryState;
    using T = RetryTrigger;
    Configure(S::Unavailable).PermitDynamic(T::Refresh, available);
    Configure(S::Available)
        .Permit(T::Start, S::Retrying)
        .Permit(T::Unavailable, S::Unavailable)
        .Permit(T::Expire, S::Expired)
        .PermitDynamic(T::Refresh, available);
    // Refresh has no entry while a retry runs, so it cannot move the machine out of Retrying.
    // Succeed does not lead to Succeeded by itself: if available() gives Available at that moment,
    // the machine goes to Available.
    Configure(S::Retrying)
        .PermitDynamic(T::Fail, available)
        .PermitDynamic(T::Succeed, available)
        .Permit(T::Unavailable, S::Unavailable)
        .Permit(T::Expire, S::Expired);
    // No fixed transition leads to Succeeded; the machine is in it only when available() has
    // returned it.
    Configure(S::Succeeded)
        .Permit(T::Start, S::Retrying)
        .Permit(T::Unavailable, S::Unavailable)
        .Permit(T::Expire, S::Expired)
        .PermitDynamic(T::Refresh, available);
    Configure(S::Expired).PermitDynamic(T::Refresh, available);
}

std::string_view EnumName(WebhookRetryState value) {
    switch (value) {
        case WebhookRetryState::Idle:
            return "Idle";
        case WebhookRetryState::Individual:
            return "Individual";
        case WebhookRetryState::Batch:
            return "Batch";
    }
    return {};
}

std::string_view EnumName(WebhookRetryTrigger value) {
    switch (value) {
        case WebhookRetryTrigger::RetryOne:
            return "RetryOne";
        case WebhookRetryTrigger::RetryAll:
            return "RetryAll";
        case WebhookRetryTrigger::Finish:
            return "Finish";
    }
    return {};
}

HubWebhookRetryMachine::HubWebhookRetryMachine() : HubStateMachine("HubWebhookRetryMachine", WebhookRetryState::Idle) {
    using S = WebhookRetryState;
    using T = WebhookRetryTrigger;
    Configure(S::Idle).Permit(T::RetryOne, S::Individual).Permit(T::RetryAll, S::Batch);
    // Individual and Batch have no path between them: after RetryOne, RetryAll is not permitted
    // until Finish has brought the machine back to Idle.
    Configure(S::Individual).Permit(T::Finish, S::Idle);
    Configure(S::Batch).Permit(T::Finish, S::Idle);
}

}  // namespace brevantix

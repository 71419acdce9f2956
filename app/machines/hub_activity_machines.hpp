#pragma once
// Machines of the owner's activity log: the loading of its history, its details pane, the retry of one entry's
// failed post-transfer webhook, and the monitor's one retry operation at a time (one entry or a batch).
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/core/hub_state_machine.hpp"

namespace brevantix {

enum class HistoryState : std::int32_t { Idle = 0, Loading = 1, Ready = 2, Failed = 3 };
std::string_view EnumName(HistoryState value);

enum class HistoryTrigger : std::int32_t { Load = 0, Succeed = 1, Fail = 2, Reset = 3 };
std::string_view EnumName(HistoryTrigger value);

// Whether the activity list is loading, loaded or failed to load.
class HubActivityHistoryMachine final : public HubStateMachine<HistoryState, HistoryTrigger> {
public:
    HubActivityHistoryMachine();
};

enum class DetailsState : std::int32_t { Closed = 0, Open = 1 };
std::string_view EnumName(DetailsState value);

enum class DetailsTrigger : std::int32_t { Open = 0, Close = 1 };
std::string_view EnumName(DetailsTrigger value);

// Whether the details pane of an activity entry is open.
class HubActivityDetailsMachine final : public HubStateMachine<DetailsState, DetailsTrigger> {
public:
    HubActivityDetailsMachine();
};

enum class RetryState : std::int32_t { Unavailable = 0, Available = 1, Retrying = 2, Succeeded = 3, Expired = 4 };
std::string_view EnumName(RetryState value);

enum class RetryTrigger : std::int32_t { Start = 0, Fail = 1, Succeed = 2, Unavailable = 3, Expire = 4, Refresh = 5 };
std::string_view EnumName(RetryTrigger value);

// The manual retry of one entry's failed post-transfer webhook. It starts in `available()` and its dynamic
// transitions (Refresh, and the end of a retry) go to the state `available()` gives when they fire.
class HubActivityRetryMachine final : public HubStateMachine<RetryState, RetryTrigger> {
public:
    explicit HubActivityRetryMachine(const std::function<RetryState()>& available);
};

enum class WebhookRetryState : std::int32_t { Idle = 0, Individual = 1, Batch = 2 };
std::string_view EnumName(WebhookRetryState value);

enum class WebhookRetryTrigger : std::int32_t { RetryOne = 0, RetryAll = 1, Finish = 2 };
std::string_view EnumName(WebhookRetryTrigger value);

// At most one webhook retry per monitor: a single entry's or a batch.
class HubWebhookRetryMachine final : public HubStateMachine<WebhookRetryState, WebhookRetryTrigger> {
public:
    HubWebhookRetryMachine();
};

// Fires `trigger` when `machine` permits it; a trigger it does not permit is skipped. A firing that fails because
// the machine changed meanwhile is logged at Debug level with `raced`.
template <class Machine>
void FireIfPermitted(Machine& machine, typename Machine::TriggerType trigger, std::string_view raced) {
    if (machine.CanFire(trigger) && !machine.TryFire(trigger)) {
        spdlog::debug("{}", raced);
    }
}

}  // namespace brevantix

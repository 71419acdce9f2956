/*
 * Forwards the activity log's reads and viewed marks to a HubActivityStore, which Open creates at
 * the first call and keeps for later ones. Each forwarding coroutine takes its own shared pointer
 * before it waits, so SetClock may drop the held store while a call is still running. The call
 * after that builds a new store with the new clock.
 */
#include "app/viewmodels/hub/monitor/hub_activity_log_store.hpp"

#include <utility>

#include "engine/core/clock.hpp"
#include "engine/hub/hub_activity_store.hpp"

namespace brevantix {

HubActivityLogStore::HubActivityLogStore(std::string database)
    : m_database(std::move(database)), m_clock(brevantix::Clock::System()) {}

HubActivityLogStore::~HubActivityLogStore() = default;

void HubActivityLogStore::SetClock(std::shared_ptr<brevantix::Clock> clock) {
    m_clock = std::move(clock);
    m_store.reset();
}

std::shared_ptr<HubActivityStore> HubActivityLogStore::Open() {
    if (!m_store) {
        // An empty name is passed on as no name at all, which stands for the application database.
        m_store = std::make_shared<HubActivityStore>(
            m_database.empty() ? std::nullopt : std::optional<std::string>(m_database), m_clock);
    }
    return m_store;
}

boost::asio::awaitable<std::vector<HubActivityEntry>> HubActivityLogStore::QueryAsync(HubActivityQuery query,
                                                                                      DateTimeOffset now) {
    // The local pointer keeps this store alive across the wait, even if m_store is reset
    // meanwhile.
    const std::shared_ptr<HubActivityStore> store = Open();
    co_return co_await store->QueryAsync(std::move(query), now);
}

boost::asio::awaitable<std::map<Guid, HubActivityOverview>> HubActivityLogStore::GetOverviewAsync() {
    const std::shared_ptr<HubActivityStore> store = Open();
    co_return co_await store->GetOverviewAsync();
}

boost::asio::awaitable<void> HubActivityLogStore::MarkViewedAsync(std::optional<Guid> projectId,
                                                                  std::int64_t sequence) {
    const std::shared_ptr<HubActivityStore> store = Open();
    co_await store->MarkViewedAsync(projectId, sequence);
}

boost::asio::awaitable<std::vector<HubActivityEntry>> HubActivityLogStore::QueryFailedPostWebhookRetriesAsync(
    std::optional<Guid> projectId, DateTimeOffset now) {
    const std::shared_ptr<HubActivityStore> store = Open();
    co_return co_await store->QueryFailedPostWebhookRetriesAsync(projectId, now);
}

}  // namespace brevantix

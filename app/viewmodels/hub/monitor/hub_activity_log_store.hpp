#pragma once
// HubActivityLogStore: the activity store as the owner's activity log uses it (pages, overviews, viewed marks and
// the saved failed webhooks), opened on first use: naming the application database may create its folder. Tests
// derive from it to hold, fail or record what the log reads. Thread-safety: UI thread only; the reads run where the
// store runs them.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_activity.hpp"

namespace brevantix {

class Clock;
class HubActivityStore;

class HubActivityLogStore {
public:
    // Empty: the application database.
    explicit HubActivityLogStore(std::string database);
    virtual ~HubActivityLogStore();
    HubActivityLogStore(const HubActivityLogStore&) = delete;
    HubActivityLogStore& operator=(const HubActivityLogStore&) = delete;

    // The clock of the overviews' "now"; the store opens again with it.
    void SetClock(std::shared_ptr<brevantix::Clock> clock);

    virtual boost::asio::awaitable<std::vector<HubActivityEntry>> QueryAsync(HubActivityQuery query,
                                                                             DateTimeOffset now);
    virtual boost::asio::awaitable<std::map<Guid, HubActivityOverview>> GetOverviewAsync();
    virtual boost::asio::awaitable<void> MarkViewedAsync(std::optional<Guid> projectId, std::int64_t sequence);
    virtual boost::asio::awaitable<std::vector<HubActivityEntry>> QueryFailedPostWebhookRetriesAsync(
        std::optional<Guid> projectId, DateTimeOffset now);

private:
    std::shared_ptr<HubActivityStore> Open();

    std::string m_database;
    std::shared_ptr<brevantix::Clock> m_clock;
    std::shared_ptr<HubActivityStore> m_store;
};

}  // namespace brevantix

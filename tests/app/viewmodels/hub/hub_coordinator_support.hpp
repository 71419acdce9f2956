#pragma once
// Saved member transfers of one hub for the coordinator tests, and a store to seed and read them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::testing {

inline const std::string kHub = "AB12CD34EF56AB12CD34";
// A runner whose process certainly is gone: pid 1 never started at tick 1.
inline const std::string kDeadRunner = "1:1:0123456789abcdef0123456789abcdef";

inline Guid SavedId(int n) { return Guid::Parse(fmt::format("00000000-0000-0000-0000-{:012}", n)); }

inline DateTimeOffset FromNow(std::chrono::seconds offset) {
    const auto now = Clock::System()->UtcNow();
    return DateTimeOffset{now.UtcTicks() + offset.count() * kTicksPerSecond, 0};
}

// A download of kHub, created `age` from now (ids break ties), not leased.
inline HubTransferSessionRecord Saved(int id, HubTransferLifecycle state, std::optional<std::string> batch,
                                      std::int64_t bytes, std::chrono::seconds age = std::chrono::seconds(0)) {
    auto record = HubTransferSessionRecord::Create();
    record.TransferId = SavedId(id);
    record.ProjectRef = kHub;
    record.State = state;
    record.BatchId = std::move(batch);
    record.TotalBytes = 1000;
    record.BytesTransferred = bytes;
    record.CreatedAtUtc = FromNow(age + std::chrono::seconds(id));
    return record;
}

inline HubTransferSessionRecord Leased(HubTransferSessionRecord record, std::string runner,
                                       std::chrono::seconds remaining) {
    record.RunnerInstanceId = std::move(runner);
    record.RunnerLeaseUntilUtc = FromNow(remaining);
    return record;
}

// The test's own view of the database: another instance's store.
struct StoreRunner {
    explicit StoreRunner(const std::string& connectionString) : Store(connectionString) {}
    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return boost::asio::co_spawn(Pool.GetExecutor(), std::move(operation), boost::asio::use_future).get();
    }
    WorkerPool Pool{1};
    HubTransferStore Store;
};

}  // namespace brevantix::testing

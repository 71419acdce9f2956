// Batch preparation across two member connections of one runtime: a saved download that the other connection
// runs is not adopted, and the refusal says so.
#include <gtest/gtest.h>

#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/app/services/hub/hub_runtime_fixture.hpp"

namespace brevantix::testing::hub_runtime_batch_test {
namespace {

// Tests one runtime with two browsing member sessions. Each test here starts the runtime first,
// then brings up its sessions one at a time, since a session is tied to its ladder run by the
// run's position in the order of joining.
class HubRuntimeBatchTest : public HubRuntimeFixture {
protected:
    // `run` must equal the number of joins raised before this one. With 0 for the second join, the
    // first run, already completed, would be returned and the new session would never reach
    // browsing.
    std::shared_ptr<HubHostSession> Browsing(const std::string& id, size_t run) {
        auto join = NewJoin(id, "member@example.test");
        Connect(JoinToLadder(join, run), id);
        return SessionOf(id);
    }
};

TEST_F(HubRuntimeBatchTest, ASavedDownloadActiveInAnotherConnectionIsRefused) {
    Start();
    const auto first = Browsing("c-1", 0);
    const auto second = Browsing("c-2", 1);
    ASSERT_TRUE(first && second);
    const Guid saved = Guid::NewGuid();
    // The saved id is held by the second session directly, while the fresh id below is registered
    // for the first session through the runtime.
    ASSERT_TRUE(second->TryBeginTransfer(saved, HubTransferDirection::Download, DateTimeOffset{}));
    const Guid fresh = Guid::NewGuid();
    ASSERT_TRUE(m_runtime->TryBeginMonitoredTransfer(first, fresh, HubTransferDirection::Download));
    // The same id gives opposite answers: the session that runs the transfer does not count as
    // elsewhere.
    EXPECT_TRUE(m_runtime->IsTransferActiveElsewhere(first, saved));
    EXPECT_FALSE(m_runtime->IsTransferActiveElsewhere(second, saved));

    auto request = HubDownloadRequest::Create();
    request.TransferId = fresh;
    // Entry "batch-1" names the saved id as the one to resume, which is what leads preparation to
    // the transfer held by the second session.
    request.ResumeTransfers = std::make_shared<const HubResumeTransferMap>(HubResumeTransferMap{{"batch-1", {saved}}});
    std::vector<std::pair<std::string, std::string>> refusals;
    HubProjectRuntime::OwnerReject reject = [&](std::string code, std::string text) -> boost::asio::awaitable<void> {
        refusals.emplace_back(std::move(code), std::move(text));
        co_return;
    };
    bool factoryCalled = false;
    HubProjectRuntime::OwnerRecordFactory factory =
        [&](std::optional<HubTransferSessionRecord>) -> boost::asio::awaitable<std::optional<HubTransferSessionRecord>> {
        // The flag shows that the refusal comes before a record is asked for.
        factoryCalled = true;
        co_return std::nullopt;
    };
    const auto prepared = Run(m_runtime->PrepareOwnerBatchAsync(first, fresh, HubTransferDirection::Download,
                                                                "batch-1", factory, reject, {}, &request));
    EXPECT_FALSE(prepared);
    EXPECT_FALSE(factoryCalled);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].first, "busy");
    EXPECT_EQ(refusals[0].second, "This saved download is still active in another Hub connection. Try again shortly.");
    // Each transfer is ended through the object that began it.
    m_runtime->EndMonitoredTransfer(first, fresh);
    second->EndTransfer(saved);
}

}  // namespace
}  // namespace brevantix::testing::hub_runtime_batch_test

/*
 * Drives a catalog client on the member's side of a connected peer pair and checks what its calls
 * return, which notices it raises and which revision it remembers. Some tests let Serve answer
 * from a real catalog; the others read the recorded requests with Requests and send answers by
 * hand with Reply. Calls run as coroutines on m_io and come back as futures, so a test can hold
 * one open while it acts on the owner's side. Handlers run apart from the test body, so what they
 * collect is guarded by a mutex.
 */
#include "engine/hub/hub_file_catalog_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "tests/hub/hub_catalog_peers.hpp"

namespace brevantix::hub_file_catalog_client_test {
namespace {

using namespace hub_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Bounds waits that should end much sooner, and doubles as the default timeout of a started call.
constexpr auto kLong = std::chrono::seconds(60);

// Waits until `done` holds, up to 30 s, without sleeping.
template <class Predicate>
bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the clock, so one that already holds returns true at once.
    // The deadline is looked at between two calls of `done`, so a `done` that blocks can stretch
    // the wait beyond 30 s.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The member's catalog client against the owner-side responder of the shared fixture, with helpers that start
// calls and answer requests by hand.
class HubFileCatalogClientTest : public HubCatalogPeersTest {
protected:
    HubFileCatalogClientTest() { m_client = std::make_unique<HubFileCatalogClient>(m_member); }
    // The client was built on m_member, so it goes before the base fixture takes the peers down.
    ~HubFileCatalogClientTest() override { m_client.reset(); }

    // The requests the owner has received, once there are `count`.
    std::vector<HubFileListRequest> Requests(std::size_t count) {
        // m_mutex guards m_requests while the owner's side adds to it, and the copy returned stays
        // valid when more arrive. The count runs over the whole test, not from the last call. On a
        // timeout the failure is recorded and the shorter list is returned.
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, 30s, [&] { return m_requests.size() >= count; }));
        return m_requests;
    }
    // Blocks until the send has finished, so replies written one after the other go out in that
    // order. The text is sent as it is, which lets a test send malformed messages too.
    void Reply(const std::string& text) {
        testkit::RunAwaitable(m_io.get_executor(), m_owner->SendHubControlMessageAsync(text).WaitAsync());
    }
    static HubFileListResponse ResponseTo(const HubFileListRequest& request, std::int32_t revision,
                                          std::vector<std::string> names = {}) {
        HubFileListResponse response;
        response.RequestId = request.RequestId;
        response.Revision = revision;
        response.SupportsSorting = true;
        auto entries = std::make_shared<std::vector<HubFileEntry>>();
        // Token and name are the same text, so a test can tell by name alone which reply reached
        // which call.
        for (auto& name : names) {
            HubFileEntry entry;
            entry.NodeToken = name;
            entry.Name = name;
            entries->push_back(entry);
        }
        // With no names this is still a list, just one without entries, as for an empty folder.
        response.Entries = std::move(entries);
        return response;
    }

    std::future<HubFileListResponse> StartList(std::optional<std::string> parent = std::nullopt,
                                               std::optional<std::string> continuation = std::nullopt,
                                               HubFileSortOptions sort = {},
                                               std::chrono::steady_clock::duration timeout = kLong,
                                               CancellationToken token = {}) {
        // The coroutine starts at once on m_io and the future receives either its response or its
        // exception, which get() then rethrows on the test's thread.
        return asio::co_spawn(m_io.get_executor(),
                              m_client->ListAsync(std::move(parent), std::move(continuation), false, timeout,
                                                  std::move(token), sort),
                              asio::use_future);
    }
    HubFileListResponse ListPage(std::optional<std::string> parent = std::nullopt,
                                 std::optional<std::string> continuation = std::nullopt, HubFileSortOptions sort = {}) {
        // A wait that runs out is recorded as a failure, but get() still blocks until the call
        // ends. An error of the call leaves here as an exception, and the retry loops below rely
        // on that.
        auto call = StartList(std::move(parent), std::move(continuation), sort);
        EXPECT_EQ(call.wait_for(kLong), std::future_status::ready);
        return call.get();
    }

    // The catalog error a call ended with.
    static HubFileCatalogException CatalogError(std::future<HubFileListResponse>& call) {
        if (call.wait_for(kLong) != std::future_status::ready) throw std::runtime_error("the call did not end");
        // get() uses the future up, so each call can be examined once. An exception of another
        // type, such as a cancellation, passes through to the test. The error is returned by value
        // because `e` ends with its handler.
        try {
            call.get();
        } catch (const HubFileCatalogException& e) {
            return e;
        }
        throw std::runtime_error("the call did not fail with a catalog error");
    }
    static void ExpectCatalogError(std::future<HubFileListResponse>& call, const std::string& code, bool retryable,
                                   const std::string& text) {
        const HubFileCatalogException error = CatalogError(call);
        EXPECT_EQ(error.Code(), code);
        EXPECT_EQ(error.Retryable(), retryable);
        EXPECT_EQ(std::string(error.what()), text);
    }

    std::unique_ptr<HubFileCatalogClient> m_client;
};

TEST_F(HubFileCatalogClientTest, BrowsesARestrictiveProjectPageByPageWithSorting) {
    // The file numbers start at 1000 and keep four digits up to clip1599, so order by text and
    // order by number agree.
    Files("footage", 600, "clip");
    Files("secret", 3);
    // The one rule grants node 2. Its parent "Deliveries" shows up as the way to it, while
    // "Secret", which no rule covers, must not appear in the root.
    SaveProject(HubAccessMode::Restrictive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Deliveries"),
                 Node(2, 1, HubNodeKind::Folder, "Footage", Folder("footage")),
                 Node(3, std::nullopt, HubNodeKind::Folder, "Secret", Folder("secret"))},
                {Selected(NodeRule(1, Id(2), HubPermission::Download), {m_memberId})});
    Serve(NewCatalog());
    EXPECT_NE(m_member->HubCapabilities() & 1, 0);

    const HubFileListResponse root = ListPage();
    EXPECT_EQ(Names(root), std::vector<std::string>{"Deliveries"});
    EXPECT_EQ(m_client->LastKnownRevision(), 1);
    const HubFileListResponse deliveries = ListPage(TokenOf(root, "Deliveries"));
    EXPECT_EQ(Names(deliveries), std::vector<std::string>{"Footage"});
    const std::string footage = TokenOf(deliveries, "Footage");

    const HubFileSortOptions byNameDown{HubFileSortKey::Name, HubSortDirection::Descending};
    std::vector<std::string> names;
    std::optional<std::string> continuation;
    std::vector<std::size_t> pages;
    // Follows the tokens until a page comes without one: 600 files give 250, 250 and 100 entries.
    do {
        HubFileListResponse page;
        for (int attempt = 0; attempt < 200; ++attempt) {  // a slow first read answers "folder_loading"
            // A retry presents the same continuation again, which works because presenting a token
            // does not use it up.
            auto call = StartList(footage, continuation, byNameDown);
            try {
                page = call.get();
                break;
            } catch (const HubFileCatalogException& e) {
                ASSERT_EQ(e.Code(), "folder_loading");
            }
        }
        ASSERT_TRUE(page.Entries);
        pages.push_back(page.Entries->size());
        for (const std::string& name : Names(page)) names.push_back(name);
        continuation = page.ContinuationToken;
    } while (continuation);
    EXPECT_EQ(pages, (std::vector<std::size_t>{250, 250, 100}));
    ASSERT_EQ(names.size(), 600u);
    EXPECT_EQ(names.front(), "clip1599.txt");
    EXPECT_EQ(names.back(), "clip1000.txt");
    // Sorted when read backwards means descending over all three pages, so no page boundary breaks
    // the order.
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));

    // Each request carries the revision the client knew when it was built.
    const auto sent = Requests(3);
    // The first request left before any response had arrived, hence 0. The last one followed
    // responses that carried revision 1.
    EXPECT_EQ(sent.front().KnownRevision, 0);
    EXPECT_EQ(sent.back().KnownRevision, 1);
}

TEST_F(HubFileCatalogClientTest, SlowFolderThenFolderInvalidatedAndProjectChangeThenInvalidated) {
    Files("linked/slow", 2);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    Serve(NewCatalog(Options(), kLoadingWait));
    // One mutex and one condition variable serve both handlers; the waits below take the same lock
    // before they look at either list.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> folders;
    std::vector<std::int32_t> revisions;
    m_client->FolderInvalidated.Add([&](const std::string& token) {
        std::lock_guard lock(mutex);
        folders.push_back(token);
        changed.notify_all();
    });
    m_client->Invalidated.Add([&](std::int32_t revision) {
        std::lock_guard lock(mutex);
        revisions.push_back(revision);
        changed.notify_all();
    });

    // Listings wait only briefly here, so a loaded machine may leave the linked folder out of the first ones.
    std::string linked;
    // Retries on any std::runtime_error, while the loop for "slow" retries on catalog errors such
    // as "folder_loading" and lets anything else end the test.
    ASSERT_TRUE(WaitUntil([&] {
        try {
            linked = TokenOf(ListPage(), "Linked");
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    std::string slow;
    ASSERT_TRUE(WaitUntil([&] {
        try {
            slow = TokenOf(ListPage(linked), "slow");
            return true;
        } catch (const HubFileCatalogException&) {
            return false;
        }
    }));

    // The held read outlasts the short wait of the listing, so the owner answers "folder_loading".
    // When the read finishes after Release, the folder's token arrives through FolderInvalidated.
    m_storage->Hold("/slow");
    auto loading = StartList(slow);
    ExpectCatalogError(loading, "folder_loading", true, "This folder is still loading. Please try again shortly.");
    m_storage->Release();
    // (Reads of other folders may also outlast the wait on a loaded machine and be announced.)
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return std::count(folders.begin(), folders.end(), slow) > 0; }));
    }
    EXPECT_EQ(Names(ListPage(slow)).size(), 2u);

    // Saving the project unchanged still raises its revision, which is all the notice needs to
    // carry.
    const std::int32_t revision = Save(Load(m_projectId)).Project.Revision;
    PushProjectChanged(revision);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] {
            return std::count(revisions.begin(), revisions.end(), revision) > 0;
        }));
        // The folder must have been announced exactly once, and the project change must not have
        // announced it again. The count is taken under the lock because the handler may still add
        // tokens.
        EXPECT_EQ(std::count(folders.begin(), folders.end(), slow), 1);
    }
    EXPECT_EQ(m_client->LastKnownRevision(), revision);
}

// The steps share one client and one request list, so their counts build on each other: nothing
// from the cancelled call, then 1, 2 and 4 requests in all.
TEST_F(HubFileCatalogClientTest, FailureTable) {
    // Cancelled before the call: the cancellation, and nothing is sent.
    CancellationSource cancelled;
    cancelled.Cancel();
    auto precancelled = StartList(std::nullopt, std::nullopt, {}, kLong, cancelled.Token());
    ASSERT_EQ(precancelled.wait_for(kLong), std::future_status::ready);
    EXPECT_THROW(precancelled.get(), OperationCanceledException);

    // No answer: the deadline.
    auto unanswered = StartList(std::nullopt, std::nullopt, {}, 300ms);
    ExpectCatalogError(unanswered, "timeout", true, "The Hub did not respond in time. Please retry.");
    const auto first = Requests(1);
    ASSERT_EQ(first.size(), 1u);  // the cancelled call sent nothing

    // The owner's error as sent; an error for an unknown request changes nothing.
    auto refused = StartList("folder");
    const HubFileListRequest request = Requests(2).back();
    // The foreign error goes first. If the client did not compare request ids, the call would end
    // with "other" instead of "unknown_token".
    Reply(FormatHubControlMessage(HubFileError{Guid::NewGuid(), "other", true, "Not yours."}));
    Reply(FormatHubControlMessage(HubFileError{request.RequestId, "unknown_token", false, "Gone."}));
    ExpectCatalogError(refused, "unknown_token", false, "Gone.");

    // Two waiting calls end at once as "timeout" when the client is disposed.
    auto a = StartList("a", std::nullopt, {}, std::chrono::minutes(10));
    auto b = StartList("b", std::nullopt, {}, std::chrono::minutes(10));
    // Dispose must find both calls waiting, so the test first sees their requests reach the owner.
    Requests(4);
    m_client->Dispose();
    ExpectCatalogError(a, "timeout", true, "The Hub did not respond in time. Please retry.");
    ExpectCatalogError(b, "timeout", true, "The Hub did not respond in time. Please retry.");
}

TEST_F(HubFileCatalogClientTest, AStoppedPeerIsALostConnection) {
    // The stop has completed before the call starts, so the call must report the lost connection
    // and not run into its 60 s deadline.
    testkit::RunAwaitable(m_io.get_executor(), m_member->StopAsync(), 30s);
    auto call = StartList();
    ExpectCatalogError(call, "connection_lost", true, "The Hub connection was interrupted. Please retry.");
}

// Clients come and go on one session (each browsing of the hub makes one): a disposed client's state, and what its
// event handlers hold, is not kept alive by the peer.
TEST_F(HubFileCatalogClientTest, ADisposedClientLeavesNothingOnThePeer) {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    m_client->Invalidated.Add([held](std::int32_t) {});
    // From here the handler's copy is the one strong reference left, so `watch` expires exactly
    // when the client's handlers are destroyed.
    held.reset();
    m_client->Dispose();
    m_client->Dispose();  // a second call changes nothing
    m_client.reset();
    EXPECT_TRUE(watch.expired()) << "the peer still holds the disposed client";

    // A new client on the same session still gets its notices.
    m_client = std::make_unique<HubFileCatalogClient>(m_member);
    std::promise<std::int32_t> invalidated;
    // A promise takes one value; a second notice would make set_value throw inside the handler.
    m_client->Invalidated.Add([&invalidated](std::int32_t revision) { invalidated.set_value(revision); });
    PushProjectChanged(9);
    // Taking the future after the push loses nothing, since the promise keeps a value that was set
    // earlier.
    auto revision = invalidated.get_future();
    ASSERT_EQ(revision.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(revision.get(), 9);
}

TEST_F(HubFileCatalogClientTest, RepliesMatchTheirCallsAndLateRepliesOnlyUpdateTheRevision) {
    auto first = StartList("one");
    auto second = StartList("two");
    const auto requests = Requests(2);
    // The two calls run side by side and may reach the owner in either order, so the parent token
    // tells which request is which.
    const HubFileListRequest& one = requests[0].ParentToken == "one" ? requests[0] : requests[1];
    const HubFileListRequest& two = requests[0].ParentToken == "one" ? requests[1] : requests[0];
    // Answers the second call first. Each caller must still get its own page, so the match has to
    // go by request id and not by order of arrival.
    Reply(FormatHubControlMessage(ResponseTo(two, 3, {"second"})));
    Reply(FormatHubControlMessage(ResponseTo(one, 3, {"first"})));
    ASSERT_EQ(first.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(Names(first.get()), std::vector<std::string>{"first"});
    EXPECT_EQ(Names(second.get()), std::vector<std::string>{"second"});

    // A response without "entries" is unreadable: ignored, and its caller runs into its deadline.
    auto incomplete = StartList("three", std::nullopt, {}, 1s);
    const HubFileListRequest three = Requests(3).back();
    Reply("HUB_FS_LIST_RESPONSE:{\"request_id\":\"" + three.RequestId.ToString() + "\",\"revision\":9}");
    Reply("HUB_FS_LIST_RESPONSE:{not json");
    ExpectCatalogError(incomplete, "timeout", true, "The Hub did not respond in time. Please retry.");
    // The unreadable response named revision 9, yet the client stays at 3: a message it cannot
    // read changes no state.
    EXPECT_EQ(m_client->LastKnownRevision(), 3);

    // The reply that comes after its caller gave up is dropped, but its revision is carried by the next request.
    Reply(FormatHubControlMessage(ResponseTo(three, 42, {"late"})));
    // No event is awaited for this reply, so the test polls until the revision moves from 3 to 42.
    ASSERT_TRUE(WaitUntil([&] { return m_client->LastKnownRevision() == 42; }));
    auto next = StartList("four");
    EXPECT_EQ(Requests(4).back().KnownRevision, 42);
    Reply(FormatHubControlMessage(ResponseTo(Requests(4).back(), 42, {"fourth"})));
    EXPECT_EQ(Names(next.get()), std::vector<std::string>{"fourth"});
}

}  // namespace
}  // namespace brevantix::hub_file_catalog_client_test

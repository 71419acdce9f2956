/*
 * Checks the owner's file catalog: how it lists a project's virtual and linked folders for one
 * member, page by page, and how its tokens live and die. Requests go straight to the service, and
 * each answer is either a response or a worded error. Disk reads pass through a storage seam that
 * can hold, fail and count them, and m_clock moves the reuse and retry windows, so slow or dead
 * drives can be staged. Projects are saved to a real database, and saving again while a catalog is
 * open is how revisions change under it. Tests of the storage reader's cap and of path resolution
 * stand beside the listings.
 */
#include "engine/hub/hub_file_catalog_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"

namespace brevantix::hub_file_catalog_service_test {
namespace {

using namespace hub_test;
namespace fs = std::filesystem;
using Catalog = HubFileCatalogService;

// Both texts go with the code "unknown_token": this one when a continuation is refused, the next
// when the folder's own token is.
constexpr const char* kListGone = "This list is no longer available. Reload the Hub.";
constexpr const char* kFolderGone = "This folder is no longer available. Reload the Hub.";

void ExpectError(const HubFileCatalogResult& result, const std::string& code, bool retryable, const std::string& text,
                 const HubFileListRequest& request) {
    // A fatal assertion leaves just this helper, which keeps the lines below from reading a
    // missing error; the calling test goes on. The request id must come back unchanged, since
    // callers match answers by it.
    ASSERT_TRUE(result.Error) << "expected " << code;
    EXPECT_FALSE(result.Response);
    EXPECT_EQ(result.Error->Code, code);
    EXPECT_EQ(result.Error->Retryable, retryable);
    EXPECT_EQ(result.Error->DisplayMessage, text);
    EXPECT_EQ(result.Error->RequestId, request.RequestId);
}

class HubFileCatalogServiceTest : public HubCatalogTest {
protected:
    // A permissive project whose root holds a linked folder "Big" of `files` files and an empty virtual folder.
    void LinkedFolderOf(int files) {
        Files("big", files);
        SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1),
                                                Node(2, std::nullopt, HubNodeKind::Folder, "Empty", std::nullopt, 2)});
    }
};

// 251 files are one more than a page holds, so the first page ends at f1249.txt and the second has
// f1250.txt alone.
TEST_F(HubFileCatalogServiceTest, PagesOf250WithContinuationTokensThatAreNotConsumed) {
    LinkedFolderOf(251);
    auto catalog = NewCatalog();
    const HubFileListResponse root = Page(*catalog, Request());
    EXPECT_EQ(Names(root), (std::vector<std::string>{"Big", "Empty"}));
    EXPECT_TRUE(root.SupportsSorting);
    EXPECT_EQ(root.Revision, 1);
    EXPECT_FALSE(root.ContinuationToken);

    // An empty folder: one page, no entries, no token.
    const HubFileListResponse empty = Page(*catalog, Request(TokenOf(root, "Empty")));
    ASSERT_TRUE(empty.Entries);
    EXPECT_TRUE(empty.Entries->empty());
    EXPECT_FALSE(empty.ContinuationToken);

    const std::string big = TokenOf(root, "Big");
    const HubFileSortOptions name{HubFileSortKey::Name, HubSortDirection::Ascending};
    // The first listing of a linked folder may be answered while its read still runs, so it goes
    // through PageWhenReady. Once the read is finished, Page is enough for the pages that follow.
    const HubFileListResponse first = PageWhenReady(*catalog, Request(big, std::nullopt, name));
    ASSERT_EQ(first.Entries->size(), 250u);
    ASSERT_TRUE(first.ContinuationToken);
    EXPECT_EQ(first.ParentToken, big);
    EXPECT_EQ(first.Entries->front().Name, "f1000.txt");
    // Presents the same token twice; both times it must give the same last page.
    for (const std::string& token : {*first.ContinuationToken, *first.ContinuationToken}) {
        const HubFileListResponse last = Page(*catalog, Request(big, token, name));
        EXPECT_EQ(Names(last), (std::vector<std::string>{"f1250.txt"}));
        EXPECT_FALSE(last.ContinuationToken);
    }
    // Each presentation of a token that has a successor yields a fresh one.
    Files("big", 250, "g");
    m_clock->Advance(3s);  // past the reuse window of a read whose completion was announced
    const HubFileListResponse reread = PageWhenReady(*catalog, Request(big, std::nullopt, name, true));
    ASSERT_TRUE(reread.ContinuationToken);
    const auto second = Page(*catalog, Request(big, *reread.ContinuationToken, name));
    const auto again = Page(*catalog, Request(big, *reread.ContinuationToken, name));
    ASSERT_TRUE(second.ContinuationToken && again.ContinuationToken);
    EXPECT_EQ(Names(second), Names(again));
    EXPECT_NE(*second.ContinuationToken, *again.ContinuationToken);

    // Exactly 250 entries make one page.
    fs::remove_all(m_dir / "big");
    Files("big", 250);
    m_clock->Advance(3s);
    // The last entry fills the page exactly, and no token may point to an empty second page.
    const HubFileListResponse exact = PageWhenReady(*catalog, Request(big, std::nullopt, name, true));
    EXPECT_EQ(exact.Entries->size(), 250u);
    EXPECT_FALSE(exact.ContinuationToken);
}

TEST_F(HubFileCatalogServiceTest, ContinuationTokensFollowTheirParentSortRevisionAndRefresh) {
    LinkedFolderOf(251);
    Files("other", 251);
    // Replaces the project LinkedFolderOf has just saved, so `saved` is its second revision. Both
    // folders need more than 250 files, or firstToken would have no token to return.
    const HubProjectSnapshot saved = SaveProject(
        HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1),
                                    Node(3, std::nullopt, HubNodeKind::Folder, "Other", Folder("other"), 2)});
    auto catalog = NewCatalog();
    const HubFileListResponse root = Page(*catalog, Request());
    const std::string big = TokenOf(root, "Big");
    const std::string other = TokenOf(root, "Other");
    const HubFileSortOptions byName{HubFileSortKey::Name, HubSortDirection::Ascending};
    const auto firstToken = [&](const std::string& parent) {
        return *PageWhenReady(*catalog, Request(parent, std::nullopt, byName)).ContinuationToken;
    };

    const std::string token = firstToken(big);
    struct Case {
        const char* Name;
        std::optional<std::string> Parent;
        HubFileSortOptions Sort;
    };
    // Each case changes one thing about a request that is otherwise good: a token is bound to the
    // folder, the sort key and the direction it was issued for.
    for (const Case& c : std::vector<Case>{{"another sort", big, {HubFileSortKey::Size, HubSortDirection::Ascending}},
                                           {"another direction", big, {HubFileSortKey::Name, HubSortDirection::Descending}},
                                           {"another parent", other, byName},
                                           {"no parent", std::nullopt, byName}}) {
        const auto request = Request(c.Parent, token, c.Sort);
        ExpectError(List(*catalog, request), "unknown_token", false, kListGone, request);
    }
    // Has the form of a node token but was not issued as a continuation, so it has to fail on
    // lookup.
    const auto unknown = Request(big, "0123456789ABCDEF0123456789ABCDEF", byName);
    ExpectError(List(*catalog, unknown), "unknown_token", false, kListGone, unknown);
    // The refusals above must not have used up or dropped the real token.
    EXPECT_TRUE(Page(*catalog, Request(big, token, byName)).Entries);  // still good

    // A forced refresh drops the tokens of that parent only.
    const std::string otherToken = firstToken(other);
    // otherToken was issued before this refresh, so its survival below shows that the refresh is
    // limited to "Big".
    PageWhenReady(*catalog, Request(big, std::nullopt, byName, true));
    const auto dropped = Request(big, token, byName);
    ExpectError(List(*catalog, dropped), "unknown_token", false, kListGone, dropped);
    EXPECT_TRUE(Page(*catalog, Request(other, otherToken, byName)).Entries);

    // A new revision drops every token.
    const std::string beforeSave = firstToken(big);
    // RefreshAsync is not called: the next listing finds the new revision by itself, refuses the
    // old token and moves Revision() up by one.
    Save(Load(m_projectId));
    const auto stale = Request(big, beforeSave, byName);
    ExpectError(List(*catalog, stale), "unknown_token", false, kListGone, stale);
    EXPECT_EQ(catalog->Revision(), saved.Project.Revision + 1);
}

TEST_F(HubFileCatalogServiceTest, TheLeastRecentlyUsedContinuationIsDroppedBeyond256) {
    LinkedFolderOf(251);
    auto catalog = NewCatalog();
    const std::string big = TokenOf(Page(*catalog, Request()), "Big");
    std::vector<std::string> tokens;
    // Every first page of the 251 files leaves one record behind, so 256 rounds fill the store
    // exactly and nothing is dropped yet.
    for (int i = 0; i < 256; ++i) {
        tokens.push_back(*PageWhenReady(*catalog, Request(big)).ContinuationToken);
    }
    EXPECT_EQ(catalog->ContinuationCount(), 256u);
    // Using the oldest makes the second oldest the least recently used.
    EXPECT_EQ(Page(*catalog, Request(big, tokens[0])).Entries->size(), 1u);
    // The 257th record forces one out. tokens[0] was just used, so tokens[1] is now the oldest and
    // must go.
    Page(*catalog, Request(big));
    EXPECT_EQ(catalog->ContinuationCount(), 256u);
    const auto evicted = Request(big, tokens[1]);
    ExpectError(List(*catalog, evicted), "unknown_token", false, kListGone, evicted);
    // The renewed one, the next oldest and the newest of the first batch. Their pages have no
    // successor, so these checks add no records and drop none.
    for (const std::size_t kept : {std::size_t{0}, std::size_t{2}, std::size_t{255}}) {
        EXPECT_TRUE(Page(*catalog, Request(big, tokens[kept])).Entries) << kept;
    }
}

// Sorted first pages of one folder read share its entry list, so what continuation records hold grows with the
// folder reads listed, not with the number of requests or sorts.
TEST_F(HubFileCatalogServiceTest, SortedFirstPagesOfOneFolderReadShareItsEntries) {
    LinkedFolderOf(600);
    auto catalog = NewCatalog();
    const std::string big = TokenOf(Page(*catalog, Request()), "Big");
    const HubFileSortOptions byName{HubFileSortKey::Name, HubSortDirection::Descending};
    const HubFileSortOptions bySize{HubFileSortKey::Size, HubSortDirection::Ascending};
    std::vector<std::string> continuations;
    // The clock stands still, so all 80 listings reuse one folder read: 40 rounds of two sorts
    // leave 80 records, while the 600 entries are held once.
    for (int i = 0; i < 40; ++i) {
        continuations.push_back(*PageWhenReady(*catalog, Request(big, std::nullopt, byName)).ContinuationToken);
        PageWhenReady(*catalog, Request(big, std::nullopt, bySize));
    }
    EXPECT_EQ(catalog->ContinuationCount(), 80u);
    EXPECT_EQ(catalog->RetainedEntryCount(), 600u);

    // Every record still pages through the whole folder in its own sort.
    const HubFileListResponse second = Page(*catalog, Request(big, continuations.front(), byName));
    ASSERT_EQ(second.Entries->size(), 250u);
    // Descending from f1599.txt, the first page ends at f1350.txt. The second runs from f1349.txt
    // to f1100.txt and the last 100 entries end at f1000.txt.
    EXPECT_EQ(second.Entries->front().Name, "f1349.txt");
    const HubFileListResponse last = Page(*catalog, Request(big, second.ContinuationToken, byName));
    ASSERT_EQ(last.Entries->size(), 100u);
    EXPECT_EQ(last.Entries->back().Name, "f1000.txt");
    EXPECT_EQ(catalog->RetainedEntryCount(), 600u);

    // A new read of the folder is listed anew; records of the old read keep theirs until they go.
    m_clock->Advance(Catalog::kReadReuseWindow);
    PageWhenReady(*catalog, Request(big, std::nullopt, byName));
    // The old records still hold their 600 entries and the new read brings 600 of its own. Listing
    // the new read by size afterwards adds a record but no entries.
    EXPECT_EQ(catalog->RetainedEntryCount(), 1200u);
    PageWhenReady(*catalog, Request(big, std::nullopt, bySize));
    EXPECT_EQ(catalog->RetainedEntryCount(), 1200u);
    const auto refresh = Request(big, std::nullopt, byName, true);
    // The refresh removes the records of both earlier reads and then leaves one for its own first
    // page, so the count falls from 1200 to 600.
    PageWhenReady(*catalog, refresh);  // drops every record of the folder
    EXPECT_EQ(catalog->ContinuationCount(), 1u);
    EXPECT_EQ(catalog->RetainedEntryCount(), 600u);
}

TEST_F(HubFileCatalogServiceTest, OrderingKeepsBuiltOrderForProjectOrderAndNeverSizesFolders) {
    Files("linked/sub", 1);
    testkit::WriteFile(m_dir / "linked/b.txt", "12345");
    testkit::WriteFile(m_dir / "linked/A.txt", "1");
    testkit::WriteFile(m_dir / "file.bin", "123");
    testkit::WriteFile(m_dir / "file2.bin", "1");
    // "Alpha" and "zeta" tie at sort order 1 and fall back to the name. "Report.bin" has the
    // lowest order, 0, yet comes last because folders precede files.
    SaveProject(HubAccessMode::Permissive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "zeta", std::nullopt, 1),
                 Node(2, std::nullopt, HubNodeKind::File, "Report.bin", Folder("file.bin"), 0),
                 Node(3, std::nullopt, HubNodeKind::Folder, "Alpha", std::nullopt, 1),
                 Node(4, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"), 5),
                 Node(5, 1, HubNodeKind::File, "inside.bin", Folder("file2.bin"))});
    auto catalog = NewCatalog();
    // Stored children by sort order, then name ignoring case; folders first.
    const HubFileListResponse root = Page(*catalog, Request());
    EXPECT_EQ(Names(root), (std::vector<std::string>{"Alpha", "zeta", "Linked", "Report.bin"}));
    const auto report = Entry(root, "Report.bin");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Size, 3);  // from the disk
    EXPECT_TRUE(report->LastWriteTimeUtc);
    // "Alpha" holds nothing, while "zeta" holds node 5; HasChildren must tell them apart without
    // the folder being opened.
    EXPECT_FALSE(Entry(root, "Alpha")->HasChildren);
    EXPECT_TRUE(Entry(root, "zeta")->HasChildren);
    EXPECT_TRUE(Entry(root, "zeta")->CanDownload);

    const std::string linked = TokenOf(root, "Linked");
    const HubFileListResponse order = PageWhenReady(*catalog, Request(linked));
    EXPECT_EQ(Names(order), (std::vector<std::string>{"sub", "A.txt", "b.txt"}));
    // The read behind `order` is recent enough to be used again, so this is the same folder in
    // another sort. "sub" stays in front although it has no size, then come 5 bytes before 1.
    const HubFileListResponse bySize =
        Page(*catalog, Request(linked, std::nullopt, {HubFileSortKey::Size, HubSortDirection::Descending}));
    EXPECT_EQ(Names(bySize), (std::vector<std::string>{"sub", "b.txt", "A.txt"}));
    // A folder may not carry a size in any order, whether it is virtual, linked or found on the
    // disk.
    for (const HubFileListResponse* page : {&root, &order, &bySize}) {
        for (const HubFileEntry& entry : *page->Entries) {
            if (entry.Kind == HubFileEntryKind::Folder) {
                EXPECT_FALSE(entry.Size) << *entry.Name;
            }
        }
    }
    EXPECT_TRUE(Entry(order, "sub")->HasChildren);
    EXPECT_EQ(Entry(order, "b.txt")->Size, 5);
}

TEST_F(HubFileCatalogServiceTest, WordedErrors) {
    Files("linked", 2);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked")),
                                            Node(2, std::nullopt, HubNodeKind::File, "Loose", Folder("linked/f1000.txt"))});
    auto catalog = NewCatalog();
    const HubFileListResponse root = Page(*catalog, Request());
    const std::string linked = TokenOf(root, "Linked");

    // Key and direction are checked separately, each with a value the service does not support.
    auto badSort = Request();
    badSort.SortBy = static_cast<HubFileSortKey>(7);
    ExpectError(List(*catalog, badSort), "invalid_sort", false, "The requested sort is not supported.", badSort);
    badSort = Request();
    badSort.SortDirection = static_cast<HubSortDirection>(-1);
    ExpectError(List(*catalog, badSort), "invalid_sort", false, "The requested sort is not supported.", badSort);

    // The second token is genuine but names a file, which cannot be listed. It gets the same
    // answer as one that was not issued.
    for (const std::string& token : {std::string("not-a-token"), TokenOf(root, "Loose")}) {
        const auto request = Request(token);  // unknown, and a file
        ExpectError(List(*catalog, request), "unknown_token", false, kFolderGone, request);
    }

    // The linked folder vanishes: its listing is unavailable until a node read finds it gone.
    PageWhenReady(*catalog, Request(linked));
    fs::rename(m_dir / "linked", m_dir / "away");
    const auto vanished = Request(linked, std::nullopt, {}, true);
    // The node still counts as present from its earlier read and only the folder's own read fails,
    // so the error is retryable and the token remains known.
    ExpectError(ListSettled(*catalog, vanished), "folder_unavailable", true,
                "This folder is not available right now. Retry or reload the Hub.", vanished);
    m_clock->Advance(3s);
    // After 3 s the root looks at its nodes again and finds both gone, since "Loose" lies inside
    // the renamed folder as well. From then on the token is refused for good instead of being
    // called unavailable.
    EXPECT_EQ(Names(Page(*catalog, Request())), std::vector<std::string>{});  // the root's node reads restart
    const auto gone = Request(linked);
    ExpectError(List(*catalog, gone), "unknown_token", false, kFolderGone, gone);

    // A deleted project: the error, while the old snapshot and revision stay.
    const std::int32_t revision = catalog->Revision();
    // Asks for nothing from the catalog; the next request has to discover the deletion itself.
    Run(m_projects.DeleteAsync(m_projectId));
    const auto missing = Request();
    ExpectError(List(*catalog, missing), "project_missing", false, "This Hub project is no longer available.",
                missing);
    // A refresh of the missing project reports failure with revision 0, but Revision() keeps its
    // last good value.
    EXPECT_EQ(testkit::RunAwaitable(m_pool.GetExecutor(), catalog->RefreshAsync()),
              (std::pair<bool, std::int32_t>(false, 0)));
    EXPECT_EQ(catalog->Revision(), revision);
}

TEST_F(HubFileCatalogServiceTest, SlowReadAnswersLoadingThenRaisesStorageReadyOnce) {
    Files("linked/slow", 3);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    auto catalog = NewCatalog(Options(), kLoadingWait);
    ReadyRecorder ready;
    ready.Attach(*catalog);
    const std::string linked = TokenAt(*catalog, "Linked");
    const std::string slow = TokenOf(PageWhenReady(*catalog, Request(linked)), "slow");

    // Comes after the tokens have been fetched, so the hold catches the folder's own read and not
    // the listings that lead to it.
    m_storage->Hold("/slow");
    const auto loading = Request(slow);
    ExpectError(List(*catalog, loading), "folder_loading", true,
                "This folder is still loading. Please try again shortly.", loading);
    // The second request must find the first read in progress; otherwise the read count below
    // would prove nothing about sharing.
    ASSERT_TRUE(m_storage->WaitUntilHeld());
    const auto again = Request(slow);
    ExpectError(List(*catalog, again), "folder_loading", true,
                "This folder is still loading. Please try again shortly.", again);
    EXPECT_EQ(m_storage->Reads(Folder("linked/slow")), 1);  // one read, shared
    m_storage->Release();
    ASSERT_TRUE(ready.WaitForFolder(slow));
    // Uses Page and not PageWhenReady: once the folder has been announced, the next listing must
    // have the entries at hand.
    EXPECT_EQ(Names(Page(*catalog, Request(slow))).size(), 3u);
    // Other reads may have outlasted the wait on a loaded machine; this folder's was announced once.
    EXPECT_EQ(ready.CountFor(slow), 1u);
    // Each event carries the revision it belongs to, and this project was saved once.
    for (const auto& event : ready.Events()) EXPECT_EQ(event.first, 1);
}

TEST_F(HubFileCatalogServiceTest, NoStorageReadyAfterAFailedReadARevisionChangeOrDispose) {
    Files("linked/slow", 3);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    // Each round uses a new catalog on the same project and ends the held read in another way: it
    // fails, the project moves to a new revision, or the catalog is disposed.
    for (const std::string ending : {"failure", "revision", "dispose"}) {
        SCOPED_TRACE(ending);
        auto catalog = NewCatalog(Options(), kLoadingWait);
        ReadyRecorder ready;
        ready.Attach(*catalog);
        const std::string linked = TokenAt(*catalog, "Linked");
        const std::string slow = TokenOf(PageWhenReady(*catalog, Request(linked)), "slow");
        const std::int32_t revision = catalog->Revision();
        // The second argument makes the held read fail when it is released, which is wanted in the
        // first round alone.
        m_storage->Hold("/slow", ending == "failure");
        EXPECT_EQ(List(*catalog, Request(slow)).Error->Code, "folder_loading");
        // The ending has to strike while the read is running, so the test waits until it has
        // reached the storage.
        ASSERT_TRUE(m_storage->WaitUntilHeld());
        if (ending == "revision") {
            Save(Load(m_projectId));
            // Moves the catalog to the new revision before Release, so the read finishes for a
            // revision that is no longer current.
            testkit::RunAwaitable(m_pool.GetExecutor(), catalog->RefreshAsync());
        }
        if (ending == "dispose") catalog->Dispose();
        m_storage->Release();
        if (ending == "failure") {
            // The failed read is reported by the next listing of the folder.
            EXPECT_EQ(ListSettled(*catalog, Request(slow)).Error->Code, "folder_unavailable");
        } else if (ending == "revision") {
            EXPECT_EQ(Names(PageWhenReady(*catalog, Request(slow))).size(), 3u);
        } else {
            // A second catalog's read of the same folder joins nothing and finishes; by then the first has too.
            auto second = NewCatalog();
            const std::string l2 = TokenAt(*second, "Linked");
            PageWhenReady(*second, Request(TokenOf(PageWhenReady(*second, Request(l2)), "slow")));
        }
        Page(*NewCatalog(), Request());  // one more round trip for a stray readiness step
        for (const auto& event : ready.Events()) {
            // Token and revision must both match to count as wrong. After the save, a read for the
            // new revision may be announced rightly, and so may other folders.
            EXPECT_FALSE(event.second == slow && event.first == revision);  // a later read may report
        }
    }
}

// Reads of a dead mount hang on threads of their own: the database and the listings of other storage go on.
TEST_F(HubFileCatalogServiceTest, HungStorageReadsStarveNeitherTheDatabaseNorOtherListings) {
    Files("alive/sub", 2);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Alive", Folder("alive"))});
    auto catalog = NewCatalog();
    const std::string alive = TokenAt(*catalog, "Alive");

    constexpr int kHung = 70;
    // Holds the paths under "mount0" to "mount69" but not those under "alive", so the two groups
    // act like separate drives.
    m_storage->Hold("/dead");
    std::vector<std::future<std::optional<HubStorageEntry>>> hung;
    for (int i = 0; i < kHung; ++i) {
        // Each read has a path of its own, so none can join another and all 70 are pending
        // together.
        hung.push_back(boost::asio::co_spawn(m_pool.GetExecutor(),
                                             m_reader.ReadPathAsync(Folder("mount" + std::to_string(i) + "/dead")),
                                             boost::asio::use_future));
    }
    ASSERT_TRUE(m_storage->WaitUntilHeld(kHung));
    EXPECT_EQ(m_reader.PendingReadCount(), static_cast<std::size_t>(kHung));

    // A full round trip to the database while all 70 reads hang; it has to complete and give
    // revision 2.
    const HubProjectSnapshot saved = SaveProject(
        HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Alive", Folder("alive")),
                                    Node(2, std::nullopt, HubNodeKind::Folder, "Virtual")});
    EXPECT_EQ(saved.Project.Revision, 2);
    // "Alive" was resolved before the hold, but "sub" is looked up and read here for the first
    // time, so new reads also get through.
    EXPECT_EQ(Names(PageWhenReady(*catalog, Request(TokenAt(*catalog, "Alive/sub")))).size(), 2u);
    EXPECT_EQ(Names(PageWhenReady(*catalog, Request(alive))), std::vector<std::string>{"sub"});

    m_storage->Release();
    // The mount folders were not created, so the released reads find no entry. After the last one
    // has ended the reader must count none as pending.
    for (auto& read : hung) EXPECT_FALSE(read.get());
    EXPECT_EQ(m_reader.PendingReadCount(), 0u);
}

// Whether a member may list a folder inside a linked folder can depend on a look at the disk (here: a file placed
// in it, on a drive that stops answering). That look waits no longer than the listing waits for a read, and while
// it hangs the next listing is answered at once instead of tying up another thread.
TEST_F(HubFileCatalogServiceTest, AHungVisibilityCheckIsCutOffByThePendingReadWait) {
    Files("linked/sub", 1);
    Files("placed", 1);
    const std::string placed = Folder("placed/f1000.txt");
    // "Placed" is a stored file set into the live folder "sub", and the one rule covers just that
    // file. Whether the member may see "sub" therefore hangs on "Placed", whose file lies
    // elsewhere on the disk.
    SaveProject(HubAccessMode::Restrictive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked")),
                 Node(2, 1, HubNodeKind::File, "Placed", placed, 0, "sub")},
                {Selected(NodeRule(1, Id(2), HubPermission::Browse), {m_memberId})});
    auto catalog = NewCatalog(Options(), kLoadingWait);
    // Fetched before the path is blocked, because finding the token already needs "sub" to be
    // visible.
    const std::string sub = TokenAt(*catalog, "Linked/sub");

    // Counts the looks that entered the blocked path and those that left it, so the test can tell
    // a hung look from a second one and wait for all of them to return.
    struct Gate {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Held = 0;
        int Returned = 0;
        bool Released = false;
    };
    // Shared ownership, because the injector and a look still hanging in it may need the gate
    // after the test has replaced the injector.
    auto gate = std::make_shared<Gate>();
    // Returns 0 for the placed path as well: it adds no error, it just makes the look wait until
    // Released is set or 30 s have gone by.
    batchfs::SetFaultInjector([gate, placed](std::string_view path) {
        if (path != placed) return 0;
        std::unique_lock lock(gate->Mutex);
        ++gate->Held;
        gate->Changed.notify_all();
        gate->Changed.wait_for(lock, 30s, [&] { return gate->Released; });
        ++gate->Returned;
        gate->Changed.notify_all();
        return 0;
    });
    const auto held = [&] {
        std::lock_guard lock(gate->Mutex);
        return gate->Held;
    };

    EXPECT_EQ(ListSettled(*catalog, Request(sub)).Error->Code, "folder_unavailable");
    {
        std::unique_lock lock(gate->Mutex);
        // Confirms that the first answer came while the look was really hanging in the gate.
        ASSERT_TRUE(gate->Changed.wait_for(lock, 30s, [&] { return gate->Held == 1; }));
    }
    EXPECT_EQ(ListSettled(*catalog, Request(sub)).Error->Code, "folder_unavailable");
    EXPECT_EQ(held(), 1);  // the hung look was not started again

    // Taken out before the gate opens, so later looks at the file pass without stopping. The look
    // already inside still waits on the shared gate.
    batchfs::SetFaultInjector({});
    {
        std::unique_lock lock(gate->Mutex);
        gate->Released = true;
        gate->Changed.notify_all();
        // Waits until as many looks have left as entered, so none is still in the gate when the
        // listing is tried again.
        ASSERT_TRUE(gate->Changed.wait_for(lock, 30s, [&] { return gate->Returned == gate->Held; }));
    }
    // The look that hung has returned; its task completes right after.
    HubFileCatalogResult listed;
    // Any answer other than "folder_unavailable" ends the loop, an unexpected error included; the
    // assertion that follows then prints its code.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        listed = ListSettled(*catalog, Request(sub));
        if (!listed.Error || listed.Error->Code != "folder_unavailable") break;
    }
    ASSERT_TRUE(listed.Response) << (listed.Error ? listed.Error->Code.value_or("") : "");
    // The file on the disk, f1000.txt, stays hidden, because the rule covers the placed file and
    // not the folder around it.
    EXPECT_EQ(Names(*listed.Response), std::vector<std::string>{"Placed"});
}

// Beyond the cap a read fails at once instead of taking another thread.
TEST(HubStorageReaderCapTest, ReadsBeyondThePendingCapFailAtOnce) {
    auto storage = std::make_shared<hub_test::SeamStorage>();
    HubStorageReader reader(storage);
    WorkerPool pool{2};
    testkit::TempDir dir;
    storage->Hold("/dead");
    std::vector<std::future<std::vector<HubStorageEntry>>> hung;
    // Fills the reader to exactly its cap; the separate directories keep the reads from being one
    // and the same.
    for (std::size_t i = 0; i < HubStorageReader::kMaxPendingReads; ++i) {
        hung.push_back(boost::asio::co_spawn(pool.GetExecutor(),
                                             reader.ReadDirectoryAsync((dir.Path() / std::to_string(i) / "dead").string()),
                                             boost::asio::use_future));
    }
    ASSERT_TRUE(storage->WaitUntilHeld(static_cast<int>(HubStorageReader::kMaxPendingReads)));
    // This folder exists and is not held, so the exception can come from the cap alone.
    EXPECT_THROW(testkit::RunAwaitable(pool.GetExecutor(), reader.ReadPathAsync(dir.Path().string())), IOException);
    storage->Release();
    for (auto& read : hung) EXPECT_THROW(read.get(), IOException);  // the folders do not exist
    // The very read that was refused now succeeds, which shows that finished reads give their
    // places back.
    EXPECT_TRUE(testkit::RunAwaitable(pool.GetExecutor(), reader.ReadPathAsync(dir.Path().string())));
}

TEST_F(HubFileCatalogServiceTest, AHungReadIsCutOffByTheReadTimeout) {
    Files("linked/slow", 1);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    // The one-second limit runs in real time, while the retry interval further down is moved
    // through m_clock.
    auto catalog = NewCatalog(Options(1s), kLoadingWait);
    const std::string linked = TokenAt(*catalog, "Linked");
    const std::string slow = TokenOf(PageWhenReady(*catalog, Request(linked)), "slow");
    m_storage->Hold("/slow");
    // The storage is still holding the read here, so it is the timeout that turns "folder_loading"
    // into "folder_unavailable".
    EXPECT_EQ(ListSettled(*catalog, Request(slow)).Error->Code, "folder_unavailable");
    // Kept unavailable until the retry interval has passed; then a restart joins the hung read instead of
    // reading again.
    EXPECT_EQ(List(*catalog, Request(slow, std::nullopt, {}, true)).Error->Code, "folder_unavailable");
    m_clock->Advance(Options().RetryInterval);
    EXPECT_EQ(List(*catalog, Request(slow, std::nullopt, {}, true)).Error->Code, "folder_loading");
    // Still one read of the folder: the timeout gave up waiting for it but did not end it, and the
    // restart waits for the same one.
    EXPECT_EQ(m_storage->Reads(Folder("linked/slow")), 1);
    m_storage->Release();
    // Letting the old read finish is enough for the folder to be listed again.
    EXPECT_EQ(Names(PageWhenReady(*catalog, Request(slow))).size(), 1u);
}

TEST_F(HubFileCatalogServiceTest, TokensSurviveRevisionsAndReLinkingInvalidatesLiveTokens) {
    // Both targets have a "sub", so after the link moves the same relative place exists in each of
    // them.
    Files("one/sub", 1);
    Files("two/sub", 1);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("one")),
                                            Node(2, std::nullopt, HubNodeKind::Folder, "Virtual")});
    auto catalog = NewCatalog();
    const HubFileListResponse root = Page(*catalog, Request());
    const std::string linked = TokenOf(root, "Linked");
    const std::string sub = TokenOf(PageWhenReady(*catalog, Request(linked)), "sub");
    // A linked, a virtual and a live folder all get tokens of one form: 32 uppercase hexadecimal
    // digits that reveal no path.
    for (const std::string& token : {linked, TokenOf(root, "Virtual"), sub}) {
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
    }

    // Saves the project with the same content. The revision goes from 1 to 2, and stored and live
    // folders must keep their tokens, or a member browsing at that moment would lose their place.
    Save(Load(m_projectId));
    const HubFileListResponse after = Page(*catalog, Request());
    EXPECT_EQ(after.Revision, 2);
    EXPECT_EQ(TokenOf(after, "Linked"), linked);
    EXPECT_EQ(TokenOf(PageWhenReady(*catalog, Request(linked)), "sub"), sub);

    // Linked to another folder: the stored token stays, every live token under it is refused.
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("two")),
                                            Node(2, std::nullopt, HubNodeKind::Folder, "Virtual")});
    EXPECT_EQ(TokenOf(Page(*catalog, Request()), "Linked"), linked);
    const auto stale = Request(sub);
    // The folder two/sub exists, but the token was handed out for one/sub. It is refused until the
    // linked folder has been listed again, and then it stands for the new target.
    ExpectError(List(*catalog, stale), "unknown_token", false, kFolderGone, stale);
    EXPECT_EQ(TokenOf(PageWhenReady(*catalog, Request(linked)), "sub"), sub);  // the same place, the same token
    EXPECT_TRUE(Page(*catalog, Request(sub)).Entries);
}

TEST_F(HubFileCatalogServiceTest, ANewRevisionDropsTheTokensOfRemovedNodesAndDisposeDropsEveryToken) {
    LinkedFolderOf(251);
    auto kept = NewCatalog();
    auto disposed = NewCatalog();
    // Two catalogs on one project: one is disposed, the other has to keep its tokens.
    for (const auto& catalog : {kept, disposed}) {
        PageWhenReady(*catalog, Request(TokenOf(Page(*catalog, Request()), "Big")));
        // 2 nodes and 251 files make 253. The page carries 250 of the files, so the one beyond it
        // has its token already.
        EXPECT_EQ(catalog->TokenCount(), 253u);  // "Big", "Empty" and the files
        EXPECT_EQ(catalog->ContinuationCount(), 1u);
    }
    disposed->Dispose();
    EXPECT_EQ(disposed->TokenCount(), 0u);
    EXPECT_EQ(disposed->ContinuationCount(), 0u);

    // "Big" is removed: its token and those of the files in it go; "Empty" keeps its token.
    const HubFileListResponse before = Page(*kept, Request());
    SaveProject(HubAccessMode::Permissive, {Node(2, std::nullopt, HubNodeKind::Folder, "Empty", std::nullopt, 2)});
    const HubFileListResponse after = Page(*kept, Request());
    EXPECT_EQ(TokenOf(after, "Empty"), TokenOf(before, "Empty"));
    // Of the 253 tokens 252 go: the one for "Big" and those of its 251 files.
    EXPECT_EQ(kept->TokenCount(), 1u);
    EXPECT_FALSE(kept->TryResolve(TokenOf(before, "Big")));
}

TEST_F(HubFileCatalogServiceTest, ResolveUnderRootRefusesLinksBelowTheRootButNotTheRootItself) {
    Files("linked/real/sub", 1);
    Files("outside", 2);
    // "inside" points to a folder within the root and is refused all the same: below the root any
    // link counts, wherever it leads. "alias" makes the root itself a link, which is allowed.
    fs::create_directory_symlink(m_dir / "linked/real", m_dir / "linked/inside");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "linked/real/out");
    fs::create_directory_symlink(m_dir / "linked", m_dir / "alias");
    const std::string root = Folder("linked");
    for (const char* relative : {"inside", "inside/sub", "real/out", "real/out/f1000.txt"}) {
        try {
            Catalog::ResolveUnderRoot(root, relative);
            ADD_FAILURE() << relative << " was not refused";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "A live directory is outside its linked folder.") << relative;
        }
    }
    EXPECT_EQ(Catalog::ResolveUnderRoot(root, "real/sub").first, Folder("linked/real/sub"));
    // Parts that do not exist are accepted, since there is no link to refuse; whether the folder
    // is there shows when it is read.
    EXPECT_EQ(Catalog::ResolveUnderRoot(root, "real/missing/deeper").first, Folder("linked/real/missing/deeper"));
    // The result keeps the path through "alias" and does not replace it by the link's target.
    EXPECT_EQ(Catalog::ResolveUnderRoot(Folder("alias"), "real/sub").first, Folder("alias/real/sub"));

    // A listed folder later replaced by a link is not listed through the link.
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", root)});
    auto catalog = NewCatalog();
    const std::string linked = TokenOf(Page(*catalog, Request()), "Linked");
    const std::string real = TokenOf(PageWhenReady(*catalog, Request(linked)), "real");
    // The token was issued for a plain folder, and the swap happens afterwards. The check must
    // therefore run at each read and not just when the token is made.
    fs::rename(m_dir / "linked/real", m_dir / "moved");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "linked/real");
    const auto request = Request(real);
    ExpectError(ListSettled(*catalog, request), "folder_unavailable", true,
                "This folder is not available right now. Retry or reload the Hub.", request);
}

TEST_F(HubFileCatalogServiceTest, AnUnpluggedFolderComesBackThroughTheRetryLoop) {
    Files("disk/a", 1);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Disk", Folder("disk"))});
    // Moved away before the catalog exists, so its very first look finds the folder missing.
    fs::rename(m_dir / "disk", m_dir / "unplugged");
    auto catalog = NewCatalog();
    ReadyRecorder ready;
    ready.Attach(*catalog);
    EXPECT_TRUE(Names(Page(*catalog, Request())).empty());

    fs::rename(m_dir / "unplugged", m_dir / "disk");
    // Within the retry interval the unavailable read is kept.
    EXPECT_TRUE(Names(Page(*catalog, Request())).empty());
    // Runs the retry without waiting for the interval. It finds the folder back and announces it
    // with no further listing.
    ASSERT_TRUE(FireRetryTick());
    // An event without a token means the root, whose contents changed because "Disk" is one of its
    // children.
    ASSERT_TRUE(ready.WaitForFolder(std::nullopt));
    EXPECT_EQ(ready.Events().front(), (std::pair<std::int32_t, std::optional<std::string>>(1, std::nullopt)));
    EXPECT_EQ(Names(Page(*catalog, Request())), std::vector<std::string>{"Disk"});
}

TEST_F(HubFileCatalogServiceTest, AFinishedFolderReadIsReusedForThreeSecondsUnlessForced) {
    Files("linked", 2);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    auto catalog = NewCatalog();
    const std::string linked = TokenOf(Page(*catalog, Request()), "Linked");
    const auto reads = [&] { return m_storage->Reads(Folder("linked")); };
    // The listing of the root may have touched the folder already, so the reads are counted from
    // here.
    const int before = reads();
    PageWhenReady(*catalog, Request(linked));
    EXPECT_EQ(reads(), before + 1);
    // 2 s lies inside the window, so the next listing must not touch the disk.
    m_clock->Advance(2s);
    Page(*catalog, Request(linked));
    EXPECT_EQ(reads(), before + 1);
    // A forced refresh reads again a read whose completion was never announced.
    PageWhenReady(*catalog, Request(linked, std::nullopt, {}, true));
    EXPECT_EQ(reads(), before + 2);
    // Counted from the forced read, this is exactly 3 s, and the finished read is no longer used.
    m_clock->Advance(3s);
    PageWhenReady(*catalog, Request(linked));
    EXPECT_EQ(reads(), before + 3);
}

TEST_F(HubFileCatalogServiceTest, RestrictiveRulesAndUnnameableDiskNamesInALinkedFolder) {
    Files("linked/shared", 2);
    Files("linked/private", 2);
    // The escape ends at "n", which is not a hexadecimal digit, so the name holds the single
    // control character 1. Names with control characters are left out of the listing, as the tab
    // in the next one shows.
    testkit::WriteFile(m_dir / "linked/shared/bad\x01name.txt", "x");
    testkit::WriteFile(m_dir / "linked/shared/tab\tname.txt", "x");
    SaveProject(HubAccessMode::Restrictive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))},
                {Selected(LiveRule(1, Id(1), "shared", HubPermission::Download), {m_memberId})});
    auto catalog = NewCatalog();
    const HubFileListResponse root = Page(*catalog, Request());
    const auto linkedEntry = Entry(root, "Linked");
    ASSERT_TRUE(linkedEntry);
    EXPECT_TRUE(linkedEntry->HasChildren);
    // The rule sits one level further down, yet the linked folder already shows as downloadable
    // because something below it is.
    EXPECT_TRUE(linkedEntry->CanDownload);
    const HubFileListResponse top = PageWhenReady(*catalog, Request(linkedEntry->NodeToken));
    EXPECT_EQ(Names(top), std::vector<std::string>{"shared"});
    const HubFileListResponse shared = PageWhenReady(*catalog, Request(TokenOf(top, "shared")));
    EXPECT_EQ(Names(shared), (std::vector<std::string>{"f1000.txt", "f1001.txt"}));
    EXPECT_TRUE(Entry(shared, "f1000.txt")->CanDownload);
    // A download right does not bring an upload right with it, and so the root reports no upload
    // folders either.
    EXPECT_FALSE(Entry(shared, "f1000.txt")->CanUpload);
    EXPECT_FALSE(root.HasUploadFolders);
}

// A listing loads the project again only when something was committed to the database since its snapshot was
// loaded; a change that keeps the revision (a member removed) counts like any other.
TEST_F(HubFileCatalogServiceTest, TheSnapshotIsLoadedAgainOnlyAfterTheDatabaseChanged) {
    const HubProjectSnapshot saved =
        SaveProject(HubAccessMode::Restrictive, {Node(1, std::nullopt, HubNodeKind::Folder, "Shared")},
                    {Selected(NodeRule(1, Id(1), HubPermission::Browse), {m_memberId})});
    std::atomic<int> loads = 0;
    // The hook is set on a copy that is then given to the catalog, so the count is about the loads
    // this catalog makes.
    HubProjectRepository repository = m_projects;
    repository.SetLoadStepHook([&](std::string_view table) {
        // A load reports several steps by table name; counting one table gives one count for each
        // load.
        if (table == "HubProjects") ++loads;
    });
    // Built by hand and not with NewCatalog so that it takes the hooked repository, which is why
    // it is added to m_catalogs here.
    auto catalog = HubFileCatalogService::Create(repository, m_projectId, m_memberId, m_pool.GetExecutor(), &m_reader,
                                                 Options(), m_clock);
    m_catalogs.push_back(catalog);
    EXPECT_EQ(Names(Page(*catalog, Request())), std::vector<std::string>{"Shared"});
    // Creating the catalog and the first listing may both load, so what counts is the change from
    // this point.
    const int loaded = loads;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Names(Page(*catalog, Request())), std::vector<std::string>{"Shared"});
    EXPECT_EQ(loads, loaded);

    // The deletion is committed but leaves the revision as it was. A catalog that compared
    // revisions alone would go on showing "Shared" to a member who is gone.
    ASSERT_TRUE(Run(m_members.DeleteAsync(m_projectId, "member@example.com")));
    EXPECT_TRUE(Names(Page(*catalog, Request())).empty());
    EXPECT_EQ(loads, loaded + 1);
    EXPECT_EQ(catalog->Revision(), saved.Project.Revision);
}

// Works on path text; the folders need not exist. Escapes raise UnauthorizedAccessException, while
// links below the root raise IOException.
TEST(HubFileCatalogPathsTest, ResolveUnderRootStaysInsideTheRoot) {
    struct Case {
        const char* Root;
        const char* Relative;
        const char* Folder;  // null: refused
    };
    // "a/../b" leaves and returns within the root and becomes "b". "../linked2" resolves to
    // /data/linked2, which begins with the text of the root but is its neighbour, so comparing
    // plain text prefixes would let it through. With "/" as root the result must not start with
    // two slashes.
    for (const Case& c : std::vector<Case>{{"/data/linked", "", "/data/linked"},
                                           {"/data/linked/", "a/b", "/data/linked/a/b"},
                                           {"/data/linked", "a/../b", "/data/linked/b"},
                                           {"/data/linked", "/etc", nullptr},
                                           {"/data/linked", "../linked2", nullptr},
                                           {"/data/linked", "..", nullptr},
                                           {"/", "etc", "/etc"}}) {
        if (!c.Folder) {
            try {
                Catalog::ResolveUnderRoot(c.Root, c.Relative);
                ADD_FAILURE() << c.Relative << " was not refused";
            } catch (const UnauthorizedAccessException& e) {
                EXPECT_STREQ(e.what(), "Resolved path escapes the mounted folder.");
            }
            // A refused case has no folder to compare, and a null expected value must not reach
            // the check below.
            continue;
        }
        EXPECT_EQ(Catalog::ResolveUnderRoot(c.Root, c.Relative).first, c.Folder) << c.Relative;
    }
}

TEST_F(HubFileCatalogServiceTest, AnEmptyMemberIdIsRefused) {
    // A default Guid is the empty id. It has to fail when the catalog is created, before any
    // listing could run without a member to check rules for.
    EXPECT_THROW(Catalog::Create(m_projects, m_projectId, Guid(), m_pool.GetExecutor()), ArgumentException);
}

}  // namespace
}  // namespace brevantix::hub_file_catalog_service_test

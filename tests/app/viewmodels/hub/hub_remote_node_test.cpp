/*
 * Drives HubRemoteNodeViewModel through listing, paging, refreshing, cancelling and formatting,
 * with no real Hub behind it. The fixture's callbacks stand between node and catalog: a node asks
 * LoadChildren for its rows, and the request goes to m_catalog, which answers from the folders a
 * test has registered. Tests start work by expanding, refreshing or paging, then pump the UI loop
 * until the task completes before reading rows and state. Hold and Release let a test act while a
 * request is still waiting, so Release has to come before waiting for a held load to finish,
 * unless the load is cancelled.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_remote_node_test {
namespace {

using namespace hub_tree_test;
using namespace std::chrono_literals;

// Nodes over the scripted catalog, with the tree's part played by plain callbacks.
class HubRemoteNodeTest : public testkit::UiTest {
protected:
    // The callbacks capture the fixture by pointer, so nodes must not outlive it.
    HubRemoteNodeTest() {
        auto callbacks = std::make_shared<HubRemoteNodeCallbacks>();
        // The token is fetched on each call, so a test that replaces m_cancel gives later listings
        // a fresh token.
        callbacks->LoadChildren = [this](std::string parent, std::optional<std::string> continuation, bool force) {
            return m_catalog.ListAsync(std::move(parent), std::move(continuation), force, 15s, m_cancel.Token(), {});
        };
        callbacks->CreateNode = [this](const HubFileEntry& entry, const QString& path) { return Create(entry, path); };
        callbacks->StructureChanged = [this] { ++m_structureChanges; };
        m_callbacks = callbacks;
    }
    // Held requests are let go before the nodes are destroyed. The UI locale is static state
    // shared with other tests, so it is put back here.
    ~HubRemoteNodeTest() override {
        m_catalog.Release();
        m_roots.clear();
        ViewModelBase::SetUiLocale(m_savedLocale);
    }

    // Returns a raw pointer that the caller has to own; Root wraps it in a unique_ptr. A folder
    // reported to have children starts with one placeholder row, while an empty folder or a file
    // starts with none.
    HubRemoteNodeViewModel* Create(const HubFileEntry& entry, const QString& path) {
        auto* node = new HubRemoteNodeViewModel(entry, m_callbacks, Executor());
        node->SetVirtualPath(path);
        if (entry.Kind == HubFileEntryKind::Folder && entry.HasChildren) node->Children().Append(node->CreatePlaceholder());
        return node;
    }
    // Nodes live until teardown. The returned reference stays valid when m_roots grows, because
    // only the unique_ptrs move, not the nodes. An entry without a name gets an empty path.
    HubRemoteNodeViewModel& Root(const HubFileEntry& entry) {
        m_roots.push_back(std::unique_ptr<HubRemoteNodeViewModel>(Create(entry, ToQ(entry.Name.value_or("")))));
        return *m_roots.back();
    }
    static QString ToQ(const std::string& text) { return QString::fromStdString(text); }

    // Waits for completion only, so tests read the outcome from the node's state and rows
    // afterwards.
    void Run(boost::asio::awaitable<void> work) {
        Task<void> task = SpawnTask(Executor(), std::move(work), "node test");
        ASSERT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
    }
    // Works for a listing that fails or is already there as well: it waits for the load task to
    // end, not for the Loaded state.
    void Expand(HubRemoteNodeViewModel& node) {
        node.SetIsExpanded(true);
        ASSERT_TRUE(testkit::PumpUntil([&] { return node.LoadTask().IsCompleted(); }));
    }
    // Lists placeholder and "Load more" rows along with real entries, so comparisons cover those
    // too.
    static std::vector<std::string> Names(HubRemoteNodeViewModel& node) {
        std::vector<std::string> names;
        for (int i = 0; i < node.Children().count(); ++i) names.push_back(node.Children().At(i)->Name().toStdString());
        return names;
    }
    static bool EndsWithLoadMore(HubRemoteNodeViewModel& node) {
        const int count = node.Children().count();
        return count > 0 && node.Children().At(count - 1)->IsLoadMoreRow();
    }

    ScriptedCatalog m_catalog;
    CancellationSource m_cancel;
    std::shared_ptr<const HubRemoteNodeCallbacks> m_callbacks;
    // Counts StructureChanged calls, which lets a test show that nothing was announced after a
    // given moment.
    int m_structureChanges = 0;
    std::vector<std::unique_ptr<HubRemoteNodeViewModel>> m_roots;
    // Read during construction, before a test body can change the locale.
    QLocale m_savedLocale = ViewModelBase::UiLocale();
};

// 600 files arrive as 250, 250 and 100, so the row count goes 251, 501, 600: the "Load more" row
// counts as one until the last page removes it.
TEST_F(HubRemoteNodeTest, PagesOfTwoHundredFiftyWithLoadMore) {
    m_catalog.SetFolder("t:big", Files("f", 600));
    auto& folder = Root(FolderEntry("big"));
    EXPECT_EQ(Names(folder), std::vector<std::string>{"Loading\u2026"});
    EXPECT_TRUE(folder.Children().At(0)->IsLoadingPlaceholder());

    // A "Load more" press during the first load does nothing.
    m_catalog.Hold();
    folder.SetIsExpanded(true);
    // The request has to be waiting in the catalog before the press, or the press would not fall
    // within the first load.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_catalog.Waiting() == 1; }));
    EXPECT_TRUE(folder.IsLoading());
    Run(folder.LoadMorePageAsync());
    EXPECT_EQ(m_catalog.RequestCount(), 1U);
    m_catalog.Release();
    ASSERT_TRUE(testkit::PumpUntil([&] { return folder.LoadTask().IsCompleted(); }));

    EXPECT_EQ(folder.State(), HubRemoteNodeState::Loaded);
    ASSERT_EQ(folder.Children().count(), 251);
    EXPECT_TRUE(EndsWithLoadMore(folder));
    EXPECT_TRUE(folder.HasMore());
    HubRemoteNodeViewModel* loadMore = folder.Children().At(250);
    EXPECT_EQ(loadMore->Name(), QStringLiteral("Load more"));
    // The extra row carries its parent's command, so pressing it pages the folder it stands in.
    EXPECT_EQ(loadMore->PaginationCommand(), folder.LoadMoreCommand());
    EXPECT_EQ(folder.Children().At(0)->VirtualPath(), QStringLiteral("big/f1000"));

    for (int press = 0; press < 2; ++press) {
        // The cast reaches ExecuteAsync, whose task can be waited for.
        Task<void> running = static_cast<AsyncCommand*>(folder.LoadMoreCommand())->ExecuteAsync();
        ASSERT_TRUE(testkit::PumpUntil([&] { return running.IsCompleted(); }));
    }
    EXPECT_EQ(folder.Children().count(), 600);
    EXPECT_FALSE(EndsWithLoadMore(folder));
    EXPECT_FALSE(folder.HasMore());
    EXPECT_EQ(folder.Children().At(599)->Name(), QStringLiteral("f1599"));
    // One request for each page; the press during the first load added none.
    EXPECT_EQ(m_catalog.RequestCount(), 3U);
}

// A refresh must not shrink a folder that was paged further. With 500 files shown, one page of 250
// is too few, so a second is fetched, and the third stays behind "Load more".
TEST_F(HubRemoteNodeTest, RefreshAfterFiveHundredRowsPagesUntilTheyAreBack) {
    m_catalog.SetFolder("t:big", Files("f", 600));
    auto& folder = Root(FolderEntry("big"));
    Expand(folder);
    Run(folder.LoadMorePageAsync());
    ASSERT_EQ(folder.Children().count(), 501);
    // Kept to compare identity, since an equal name could not tell a reused node from a rebuilt
    // one.
    HubRemoteNodeViewModel* first = folder.Children().At(0);
    // Drops the two requests made so far, so that the sizes below count the refresh alone.
    m_catalog.ClearRequests();

    Run(folder.RefreshAsync({}));
    const auto requests = m_catalog.Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(requests[0].Force);
    EXPECT_FALSE(requests[1].Force);
    EXPECT_EQ(folder.Children().count(), 501);
    EXPECT_TRUE(EndsWithLoadMore(folder));
    EXPECT_EQ(folder.Children().At(0), first);  // reused, not rebuilt
}

// The owner's has-children flag decides: true leaves the rows as they are, false clears them
// together with the continuation.
TEST_F(HubRemoteNodeTest, UpdateEntryKeepsOrDropsRowsByWhatTheOwnerReports) {
    m_catalog.SetFolder("t:box", {FileEntry("a"), FileEntry("b")});
    struct Case {
        const char* what;
        bool loadFirst;
        bool hasChildren;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"never listed, still has entries", false, true, {"Loading\u2026"}},
        {"never listed, now empty", false, false, {}},
        {"listed and collapsed, still has entries", true, true, {"a", "b"}},
        {"listed and collapsed, now empty", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& folder = Root(FolderEntry("box"));
        if (c.loadFirst) {
            // 300 files exceed one page of 250, so HasMore is true and the empty case can show
            // that it gets reset.
            m_catalog.SetFolder("t:box", Files("x", 300));  // leaves a continuation behind
            Expand(folder);
            folder.SetIsExpanded(false);
            ASSERT_TRUE(folder.HasMore());
            m_catalog.SetFolder("t:box", {FileEntry("a"), FileEntry("b")});
            Expand(folder);  // stays loaded: expanding shows the rows it has
            folder.SetIsExpanded(false);
        }
        std::vector<std::string> before = Names(folder);
        folder.UpdateEntry(FolderEntry("box", c.hasChildren), QStringLiteral("box"));
        if (c.hasChildren) {
            EXPECT_EQ(Names(folder), before);
        } else {
            // Applies to the lone placeholder of an unlisted folder as well as to listed rows,
            // including "Load more".
            EXPECT_EQ(Names(folder), c.rows);
            EXPECT_FALSE(folder.HasMore());
        }
    }
    // A collapsed folder without rows whose owner now reports entries gets its placeholder back.
    auto& empty = Root(FolderEntry("void", false));
    EXPECT_TRUE(Names(empty).empty());
    empty.UpdateEntry(FolderEntry("void", true), QStringLiteral("void"));
    EXPECT_EQ(Names(empty), std::vector<std::string>{"Loading\u2026"});
    // A file changes nothing but its fields.
    auto& file = Root(FileEntry("doc", 10));
    file.UpdateEntry(FileEntry("doc", 2048), QStringLiteral("doc"));
    EXPECT_EQ(file.Size(), 2048);
    EXPECT_EQ(file.ChildRows(), nullptr);
}

// Rows are matched by key across a refresh, whatever their position: k3 moves from index 2 to 0,
// k1 from 0 to 2, and k4 is new. k2 turns from file to folder, and so gets a new node despite its
// unchanged key.
TEST_F(HubRemoteNodeTest, ReconcileReplacesANodeWhoseKindChanged) {
    m_catalog.SetFolder("t:box", {FileEntry("same", 1, "k1"), FileEntry("kind", 1, "k2"), FolderEntry("open", true, "k3")});
    // The entry "open" is given the key k3, so its listing is registered under that and not under
    // "t:open".
    m_catalog.SetFolder("k3", {FileEntry("inner")});
    auto& folder = Root(FolderEntry("box"));
    Expand(folder);
    HubRemoteNodeViewModel* same = folder.Children().At(0);
    HubRemoteNodeViewModel* kind = folder.Children().At(1);
    HubRemoteNodeViewModel* open = folder.Children().At(2);
    // Expanded before the refresh, to show that a reused node keeps its expansion and its own
    // rows.
    Expand(*open);
    ASSERT_EQ(Names(*open), std::vector<std::string>{"inner"});

    m_catalog.SetFolder("t:box", {FolderEntry("open", true, "k3"), FolderEntry("kind", true, "k2"),
                                   FileEntry("same", 5, "k1"), FileEntry("new", 1, "k4")});
    Run(folder.RefreshAsync({}));
    ASSERT_EQ(folder.Children().count(), 4);
    EXPECT_EQ(folder.Children().At(0), open);
    EXPECT_TRUE(open->IsExpanded());
    EXPECT_EQ(Names(*open), std::vector<std::string>{"inner"});
    // Only the address of the old node is used here, as the node itself may be gone after the
    // refresh.
    EXPECT_NE(folder.Children().At(1), kind);
    EXPECT_TRUE(folder.Children().At(1)->IsFolder());
    EXPECT_EQ(folder.Children().At(2), same);
    EXPECT_EQ(same->Size(), 5);
    EXPECT_EQ(folder.Children().At(3)->Name(), QStringLiteral("new"));
}

TEST_F(HubRemoteNodeTest, CancelReturnsToUnloadedAndFailureKeepsTheRows) {
    m_catalog.SetFolder("t:box", Files("f", 3));
    auto& folder = Root(FolderEntry("box"));

    m_catalog.Hold();
    folder.SetIsExpanded(true);
    // Makes sure the cancellation hits a request already under way.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_catalog.Waiting() == 1; }));
    m_cancel.Cancel();
    ASSERT_TRUE(testkit::PumpUntil([&] { return folder.LoadTask().IsCompleted(); }));
    // A cancelled load is not a failure: there is no error text, and the placeholder stays for the
    // next attempt.
    EXPECT_EQ(folder.State(), HubRemoteNodeState::Unloaded);
    EXPECT_TRUE(folder.ErrorMessage().isEmpty());
    EXPECT_EQ(Names(folder), std::vector<std::string>{"Loading\u2026"});
    m_catalog.Release();
    // A cancelled source stays cancelled, so the next listing needs a new one.
    m_cancel = CancellationSource();

    // The folder is still expanded from the cancelled attempt; collapsing it first makes the next
    // expansion start a load.
    folder.SetIsExpanded(false);
    Expand(folder);
    ASSERT_EQ(folder.Children().count(), 3);
    m_catalog.SetOverride([](const ScriptedCatalog::Request&) -> std::optional<HubFileListResponse> {
        throw HubFileCatalogException("timeout", true, "The Hub did not respond in time. Please retry.");
    });
    Run(folder.RefreshAsync({}));
    // A failed refresh sets the state and shows the exception's message, but the three rows
    // already listed stay.
    EXPECT_EQ(folder.State(), HubRemoteNodeState::Failed);
    EXPECT_EQ(folder.ErrorMessage(), QStringLiteral("The Hub did not respond in time. Please retry."));
    EXPECT_EQ(folder.Children().count(), 3);
    // Collapsing and expanding again retries.
    m_catalog.SetOverride({});
    folder.SetIsExpanded(false);
    Expand(folder);
    EXPECT_EQ(folder.State(), HubRemoteNodeState::Loaded);
    EXPECT_TRUE(folder.ErrorMessage().isEmpty());
}

TEST_F(HubRemoteNodeTest, RemovedNodeIgnoresItsLateAnswer) {
    m_catalog.SetFolder("t:box", Files("f", 3));
    auto& folder = Root(FolderEntry("box"));
    m_catalog.Hold();
    folder.SetIsExpanded(true);
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_catalog.Waiting() == 1; }));
    folder.Detach();
    // Taken after Detach, so a change announced by Detach itself does not count.
    const int changes = m_structureChanges;
    m_catalog.Release();
    ASSERT_TRUE(testkit::PumpUntil([&] { return folder.LoadTask().IsCompleted(); }));
    // The answer held three files, yet the placeholder remains and no structure change is
    // announced.
    EXPECT_EQ(Names(folder), std::vector<std::string>{"Loading\u2026"});
    EXPECT_EQ(m_structureChanges, changes);
}

TEST_F(HubRemoteNodeTest, SizeAndDateTexts) {
    struct Case {
        std::int64_t size;
        const char* c;
        const char* german;
    };
    // Units step by 1024 and a zero decimal is dropped: 1536 / 1024 gives 1.5 KB, 1048576 gives 1
    // MB, and 1258291 / 1048576 rounds to 1.2 MB. The two texts differ only in the decimal
    // separator.
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {512, "512 B", "512 B"},
        {1536, "1.5 KB", "1,5 KB"},
        {1048576, "1 MB", "1 MB"},
        {1258291, "1.2 MB", "1,2 MB"},
        {3 * 1048576, "3 MB", "3 MB"},
    };
    for (const char* locale : {"C", "de_DE"}) {
        ViewModelBase::SetUiLocale(QLocale(QString::fromLatin1(locale)));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + std::to_string(c.size));
            auto& file = Root(FileEntry("f", c.size));
            EXPECT_EQ(file.SizeDisplay().toStdString(), std::string(locale) == "C" ? c.c : c.german);
        }
        // A size reported for a folder is ignored, both as text and as value.
        HubFileEntry withSize = FolderEntry("d");
        withSize.Size = 99;
        EXPECT_TRUE(Root(withSize).SizeDisplay().isEmpty());
        EXPECT_EQ(Root(withSize).Size(), std::nullopt);
    }
    // Still runs under de_DE, the last locale of the loop, hence the comma.
    EXPECT_EQ(ViewModelBase::FormatBytes(1536).toStdString(), "1,5 KB");  // the shared rule is unchanged

    ViewModelBase::SetUiLocale(QLocale(QStringLiteral("C")));
    HubFileEntry dated = FileEntry("dated");
    EXPECT_TRUE(Root(dated).DateDisplay().isEmpty());
    dated.LastWriteTimeUtc = DateTimeOffset{kUnixEpochTicks + 1'700'000'000LL * kTicksPerSecond, 0};
    // Converted to local time like the display, so the expectation holds in whatever time zone the
    // test runs.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC).toLocalTime();
    EXPECT_EQ(Root(dated).DateDisplay(), QLocale::c().toString(local, QLocale::ShortFormat));
    // Rules out that the comparison above passed with two empty texts.
    EXPECT_FALSE(Root(dated).DateDisplay().isEmpty());
}

}  // namespace
}  // namespace brevantix::hub_remote_node_test

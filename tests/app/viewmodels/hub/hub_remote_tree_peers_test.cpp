// The remote tree over a real peer session: the member's catalog client on one loopback QUIC session, the
// owner's catalog answering on the other.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "tests/hub/hub_catalog_peers.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_remote_tree_peers_test {
namespace {

using namespace hub_test;
using namespace std::chrono_literals;

// An upper limit for each wait, well above what a loopback session should need.
constexpr auto kWait = std::chrono::seconds(60);

// Puts the member's tree on top of the peers from the base fixture: m_client talks through
// m_member, the view models run on m_ui's executor, and the tree is also given the executor of
// m_io.
class HubRemoteTreePeersTest : public HubCatalogPeersTest {
protected:
    HubRemoteTreePeersTest() {
        testkit::EnsureGuiApplication();
        m_ui = std::make_unique<UiContext>();
        m_client = std::make_shared<HubFileCatalogClient>(m_member);
        m_tree = std::make_unique<HubRemoteTreeViewModel>(m_client, m_ui->GetExecutor(), m_io.get_executor());
    }
    // Takes things down in the reverse order of their creation: the tree uses both the client and
    // the UI executor, so it goes first and the UI context last.
    ~HubRemoteTreePeersTest() override {
        m_tree.reset();
        m_client->Dispose();
        m_client.reset();
        m_ui.reset();
    }

    void Run(boost::asio::awaitable<void> work) {
        const Task<void> task = SpawnTask(m_ui->GetExecutor(), std::move(work), "peers test");
        ASSERT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }, kWait));
    }
    // Searches one level only, and the tests check the result for null before using it.
    static HubRemoteNodeViewModel* Named(HubRemoteNodeList& list, const std::string& name) {
        return list.Find([&](const HubRemoteNodeViewModel& node) { return node.Name().toStdString() == name; });
    }
    // Expands the folder and waits for its listing; a slow first read may answer "folder_loading", retried.
    void Expand(HubRemoteNodeViewModel& folder) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            folder.SetIsExpanded(true);
            ASSERT_TRUE(testkit::PumpUntil([&] { return folder.LoadTask().IsCompleted(); }, kWait));
            if (folder.State() == HubRemoteNodeState::Loaded) return;
            // Collapsing makes the next SetIsExpanded(true) a new expansion, which asks for the
            // listing again.
            folder.SetIsExpanded(false);
        }
        FAIL() << "the folder did not load: " << folder.ErrorMessage().toStdString();
    }
    // Leaves out folders and the "Load more" row. The name hides the base fixture's Files, which
    // is why the test calls that one with its class name.
    int Files(HubRemoteNodeViewModel& folder) {
        int files = 0;
        for (int i = 0; i < folder.Children().count(); ++i) files += folder.Children().At(i)->IsFileEntry() ? 1 : 0;
        return files;
    }

    std::unique_ptr<UiContext> m_ui;
    std::shared_ptr<HubFileCatalogClient> m_client;
    std::unique_ptr<HubRemoteTreeViewModel> m_tree;
};

// Follows one tree through first load, paging, a new sort order and a change by the owner. The
// node pointers taken early are compared again later, so the test also shows that reloads reuse
// nodes.
TEST_F(HubRemoteTreePeersTest, BrowsesPagesSortsAndReloadsOnAnOwnerChange) {
    HubCatalogTest::Files("footage", 600, "clip");
    HubCatalogTest::Files("footage/nested", 2, "n");
    // Node 1 is a purely virtual folder; node 2 sits below it and brings in the "footage"
    // directory, so its content appears under Deliveries/Footage.
    SaveProject(HubAccessMode::Permissive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Deliveries"),
                 Node(2, 1, HubNodeKind::Folder, "Footage", Folder("footage"))});
    Serve(NewCatalog());
    HubRemoteTreeRows rows(m_tree->Nodes());

    Run(m_tree->ReloadAsync());
    ASSERT_EQ(m_tree->State(), HubRemoteNodeState::Loaded) << m_tree->ErrorMessage().toStdString();
    EXPECT_TRUE(m_tree->Columns()->CanSort());
    auto* deliveries = Named(m_tree->Nodes(), "Deliveries");
    ASSERT_NE(deliveries, nullptr);
    Expand(*deliveries);
    auto* footage = Named(deliveries->Children(), "Footage");
    ASSERT_NE(footage, nullptr);
    EXPECT_EQ(footage->VirtualPath(), QStringLiteral("Deliveries/Footage"));
    Expand(*footage);
    ASSERT_EQ(footage->Children().count(), 251);  // one page and "Load more"
    EXPECT_TRUE(footage->Children().At(250)->IsLoadMoreRow());
    // The directory holds 601 entries, 600 clips and "nested", so the pages are 250, 250 and 101.
    for (int press = 0; press < 2; ++press) Run(footage->LoadMorePageAsync());
    EXPECT_EQ(Files(*footage), 600);
    EXPECT_FALSE(footage->HasMore());
    auto* nested = Named(footage->Children(), "nested");
    ASSERT_NE(nested, nullptr);
    Expand(*nested);
    EXPECT_EQ(nested->Children().count(), 2);
    // Deliveries, Footage, its 601 entries and the two files in "nested" make 605 visible rows.
    EXPECT_EQ(rows.count(), 1 + 1 + 601 + 2);

    // Sorted by name, descending: the reload keeps the open folders and lists them in the new order.
    auto* clip = Named(footage->Children(), "clip1200.txt");
    ASSERT_NE(clip, nullptr);
    // In descending order clip1200 is the 400th clip, beyond a first page of 250, so the selection
    // can only hold if the reload pages back to where the folder was.
    m_tree->SelectSingle(clip);
    m_tree->Columns()->SortBy(HubFileSortKey::Name);
    ASSERT_EQ(m_tree->Columns()->Sort().Direction, HubSortDirection::Descending);
    // Skips folder rows, so the answer does not depend on where "nested" is sorted.
    const auto firstClip = [&]() -> std::string {
        for (int i = 0; i < footage->Children().count(); ++i) {
            if (footage->Children().At(i)->IsFileEntry()) return footage->Children().At(i)->Name().toStdString();
        }
        return {};
    };
    // The loading flags alone could pass before the reload has begun. The first clip proves the
    // new order, and the count of 600 proves that all pages are back.
    ASSERT_TRUE(testkit::PumpUntil(
        [&] {
            return !m_tree->IsLoading() && !footage->IsLoading() && Files(*footage) == 600 &&
                   firstClip() == "clip1599.txt";
        },
        kWait))
        << firstClip();
    EXPECT_TRUE(footage->IsExpanded());
    EXPECT_TRUE(nested->IsExpanded());
    EXPECT_EQ(m_tree->SelectedNode(), clip);

    // The owner adds a folder: the project change reaches the member, which lists again keeping expansion and
    // selection.
    const std::int32_t before = m_tree->Revision();
    HubProjectSnapshot snapshot = Load(m_projectId);
    // The node list is copied, extended and then swapped in as a whole, leaving the loaded one
    // untouched.
    auto nodes = std::make_shared<std::vector<HubVirtualNode>>(*snapshot.Nodes);
    // Without a parent the new folder stands at the top level, where the wait below looks for it.
    nodes->push_back(Node(3, std::nullopt, HubNodeKind::Folder, "Extras"));
    snapshot.Nodes = nodes;
    const std::int32_t revision = Save(snapshot).Project.Revision;
    ASSERT_GT(revision, before);
    PushProjectChanged(revision);
    ASSERT_TRUE(testkit::PumpUntil(
        [&] { return !m_tree->IsLoading() && Named(m_tree->Nodes(), "Extras") != nullptr; }, kWait));
    // Open folders have loading flags of their own, so they are waited for separately from the
    // tree.
    ASSERT_TRUE(testkit::PumpUntil([&] { return !footage->IsLoading() && !nested->IsLoading(); }, kWait));
    EXPECT_EQ(Named(m_tree->Nodes(), "Deliveries"), deliveries);
    EXPECT_TRUE(deliveries->IsExpanded());
    EXPECT_TRUE(footage->IsExpanded());
    EXPECT_TRUE(nested->IsExpanded());
    EXPECT_EQ(m_tree->SelectedNode(), clip);
    // The tree has taken over the revision that the owner's save produced.
    EXPECT_EQ(m_tree->Revision(), revision);
}

}  // namespace
}  // namespace brevantix::hub_remote_tree_peers_test

/*
 * Builds a remote tree view model that keeps its own work on the UI executor and sends its
 * requests to a worker pool. Tests stay on the UI thread and pump the event loop until a condition
 * holds, because a blocked thread could not resume the coroutines started on it. Fixture and tree
 * share one catalog, so a test can change, hold or release answers while the tree is listing.
 */
#pragma once
// A remote tree over the scripted catalog, its requests on a worker pool, driven from the UI thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix::hub_tree_test {

class HubTreeTest : public testkit::UiTest {
protected:
    HubTreeTest() { m_tree = std::make_unique<HubRemoteTreeViewModel>(m_catalog, Executor(), m_pool.GetExecutor()); }
    // The catalog lets go of held requests first, so that they can end. The tree is destroyed
    // next, while the pool whose executor it was given still exists, and the pool stops last.
    ~HubTreeTest() override {
        m_catalog->Release();
        m_tree.reset();
        m_pool.Stop();
    }

    HubRemoteTreeViewModel& Tree() { return *m_tree; }
    ScriptedCatalog& Catalog() { return *m_catalog; }

    template <class T>
    bool Finish(const Task<T>& task) {
        return testkit::PumpUntil([&] { return task.IsCompleted(); });
    }
    // Rethrows what the coroutine threw, so that a failure inside it surfaces in the test instead
    // of staying in the task.
    void Run(boost::asio::awaitable<void> work) {
        const Task<void> task = SpawnTask(Executor(), std::move(work), "tree test");
        ASSERT_TRUE(Finish(task));
        if (task.IsFaulted()) std::rethrow_exception(task.Exception());
    }
    void Reload() { Run(Tree().ReloadAsync()); }
    Task<void> StartReload() { return SpawnTask(Executor(), Tree().ReloadAsync(), "tree test reload"); }
    void Expand(HubRemoteNodeViewModel& node) {
        node.SetIsExpanded(true);
        ASSERT_TRUE(Finish(node.LoadTask()));
    }
    void WaitIdle() {
        ASSERT_TRUE(testkit::PumpUntil([&] { return !Tree().IsLoading() && Catalog().Waiting() == 0; }));
    }

    HubRemoteNodeViewModel* Top(const std::string& name) {
        return Tree().Nodes().Find([&](const HubRemoteNodeViewModel& node) { return node.Name().toStdString() == name; });
    }
    static HubRemoteNodeViewModel* Child(HubRemoteNodeViewModel& parent, const std::string& name) {
        return parent.Children().Find(
            [&](const HubRemoteNodeViewModel& node) { return node.Name().toStdString() == name; });
    }
    std::vector<std::string> TopNames() {
        std::vector<std::string> names;
        for (int i = 0; i < Tree().Nodes().count(); ++i) names.push_back(Tree().Nodes().At(i)->Name().toStdString());
        return names;
    }

    std::shared_ptr<ScriptedCatalog> m_catalog = std::make_shared<ScriptedCatalog>();
    WorkerPool m_pool{2};
    std::unique_ptr<HubRemoteTreeViewModel> m_tree;
};

}  // namespace brevantix::hub_tree_test

// The member's remote tree over a scripted listing: a first listing of 50,000 entries, a reload of them with
// 1 % moved and 1 % new, a reload of them reversed (a flipped sort), without and with the flat rows the view
// reads, the hover highlight of a folder holding them, and one page appended under an expanded
// folder with the flat row model against the same rows appended to a bare list model.
#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_remote_tree_rows.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"

namespace brevantix {
namespace {

using hub_tree_test::FileEntry;
using hub_tree_test::FolderEntry;
using hub_tree_test::ScriptedCatalog;

constexpr int kEntries = 50000;
constexpr int kRounds = 7;

// Pumps the calling thread's event loop instead of blocking on the task, so work posted to this
// thread still runs while the bench waits.
void Wait(const Task<void>& task) {
    while (!task.IsCompleted()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Nothing in this file catches the exception, so a failed load ends the run instead of being
    // recorded as a time.
    if (task.IsFaulted()) std::rethrow_exception(task.Exception());
}

// The clock starts before the work is spawned and stops once Wait sees the task completed. A
// coroutine returned as an awaitable does not run until it is spawned, so building the argument in
// the caller does not take its body out of the measurement.
double Timed(UiContext& ui, boost::asio::awaitable<void> work) {
    const auto start = std::chrono::steady_clock::now();
    Wait(SpawnTask(ui.GetExecutor(), std::move(work), "bench"));
    return bench::MillisecondsSince(start);
}

std::vector<HubFileEntry> ManyFiles(int count, const std::string& prefix) {
    std::vector<HubFileEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) entries.push_back(FileEntry(prefix + std::to_string(i), i));
    return entries;
}

int Main() {
    UiContext ui;
    WorkerPool pool(2);
    // The fixed seed and the plain remainder, instead of a distribution, give the same moves and
    // insert positions in every run, so times from two runs compare the same listings.
    std::mt19937 random(42);
    const std::vector<HubFileEntry> base = ManyFiles(kEntries, "f");
    std::vector<HubFileEntry> changed = base;
    for (int i = 0; i < kEntries / 100; ++i) {  // 1 % moved
        const std::size_t from = random() % changed.size();
        // A copy, because the erase below shifts the following entries over this slot.
        const HubFileEntry entry = changed[from];
        changed.erase(changed.begin() + static_cast<long>(from));
        // The erase has left 49,999 entries, and the + 1 lets the draw also hit the end: positions
        // 0 to 49,999.
        changed.insert(changed.begin() + static_cast<long>(random() % (changed.size() + 1)), entry);
    }
    // The moves kept the count at 50,000, so these 500 inserts bring the changed listing to 50,500
    // entries, the count checked after the reconcile.
    for (int i = 0; i < kEntries / 100; ++i) {  // 1 % new
        changed.insert(changed.begin() + static_cast<long>(random() % (changed.size() + 1)),
                       FileEntry("new" + std::to_string(i)));
    }

    std::vector<HubFileEntry> reversed(base.rbegin(), base.rend());

    std::vector<double> fresh;
    std::vector<double> reconcile;
    std::vector<double> hover;
    std::vector<double> reversal;
    std::vector<double> freshRows;
    std::vector<double> reversalRows;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool withRows : {false, true}) {
            auto catalog = std::make_shared<ScriptedCatalog>();
            // A page of 100,000 holds even the changed listing of 50,500 entries, so one reload
            // brings in the whole listing.
            catalog->SetPageSize(kEntries * 2);
            catalog->SetFolder("", base);
            HubRemoteTreeViewModel tree(catalog, ui.GetExecutor(), pool.GetExecutor());
            // Called before the first reload, so both timed reloads of this pass run with the rows
            // already requested. The other pass never calls Rows(), as the check below tests
            // withRows first.
            if (withRows) tree.Rows();
            (withRows ? freshRows : fresh).push_back(Timed(ui, tree.ReloadAsync()));
            // The same tree reloads, so this time covers matching the reversed listing against the
            // nodes it already shows, not building a new tree.
            catalog->SetFolder("", reversed);
            (withRows ? reversalRows : reversal).push_back(Timed(ui, tree.ReloadAsync()));
            // The reversal puts f49999 first. No folder is expanded, so flat row 49,999 has to be
            // the very node at top-level index 49,999.
            if (tree.Nodes().At(0)->Name() != QStringLiteral("f49999") ||
                (withRows && tree.Rows()->NodeAt(kEntries - 1) != tree.Nodes().At(kEntries - 1))) {
                std::fprintf(stderr, "the reversed reload is not in the listing's order\n");
                return 1;
            }
        }

        auto catalog = std::make_shared<ScriptedCatalog>();
        catalog->SetPageSize(kEntries * 2);
        catalog->SetFolder("", base);
        HubRemoteTreeViewModel tree(catalog, ui.GetExecutor(), pool.GetExecutor());
        // The result is dropped: this load only fills the tree that the next reload reconciles,
        // and fresh builds are timed in the loop above.
        Timed(ui, tree.ReloadAsync());
        catalog->SetFolder("", changed);
        reconcile.push_back(Timed(ui, tree.ReloadAsync()));
        if (tree.Nodes().count() != static_cast<int>(changed.size())) {
            std::fprintf(stderr, "the reload shows %d rows, not %zu\n", tree.Nodes().count(), changed.size());
            return 1;
        }

        // A folder holding the 50,000 entries, hovered.
        auto nested = std::make_shared<ScriptedCatalog>();
        nested->SetPageSize(kEntries * 2);
        nested->SetFolder("", {FolderEntry("all"), FileEntry("other")});
        nested->SetFolder("t:all", base);
        HubRemoteTreeViewModel deep(nested, ui.GetExecutor(), pool.GetExecutor());
        Wait(SpawnTask(ui.GetExecutor(), deep.ReloadAsync(), "bench"));
        HubRemoteNodeViewModel* all = deep.Nodes().At(0);
        all->SetIsExpanded(true);
        // The children arrive with this load, so it has to finish before the hover is timed and
        // the last child is read.
        Wait(all->LoadTask());
        const auto start = std::chrono::steady_clock::now();
        // Timed as a plain call without pumping events, so only the work done before it returns
        // counts.
        deep.SetHoveredNode(all);
        hover.push_back(bench::MillisecondsSince(start));
        if (!all->Children().At(kEntries - 1)->IsHoverScope()) {
            std::fprintf(stderr, "the hover did not reach the folder's rows\n");
            return 1;
        }
    }

    // One page of 250 under an expanded folder, with the flat rows, against 250 rows into a bare list model.
    std::vector<double> rowsAppend;
    std::vector<double> plainAppend;
    for (int round = 0; round < 25; ++round) {
        auto catalog = std::make_shared<ScriptedCatalog>();
        catalog->SetFolder("", {FolderEntry("folder"), FileEntry("other")});
        catalog->SetFolder("t:folder", ManyFiles(1000, "p"));
        HubRemoteTreeViewModel tree(catalog, ui.GetExecutor(), pool.GetExecutor());
        // Built over the still empty node list and kept through the reload, the expansion and the
        // append, so the timed append includes its updates.
        HubRemoteTreeRows rows(tree.Nodes());
        Wait(SpawnTask(ui.GetExecutor(), tree.ReloadAsync(), "bench"));
        HubRemoteNodeViewModel* folder = tree.Nodes().At(0);
        folder->SetIsExpanded(true);
        Wait(folder->LoadTask());
        // Expanding the folder loaded its first page; this times the second.
        rowsAppend.push_back(Timed(ui, folder->LoadMorePageAsync()));
        // Two top-level rows, 500 children from two pages of 250, and one further row while 500 of
        // the 1,000 files are still unloaded.
        if (rows.count() != 2 + 500 + 1) {
            std::fprintf(stderr, "the flat rows hold %d rows\n", rows.count());
            return 1;
        }

        auto callbacks = std::make_shared<HubRemoteNodeCallbacks>();
        const std::vector<HubFileEntry> page = ManyFiles(250, "q");
        HubRemoteNodeList bare;
        const auto start = std::chrono::steady_clock::now();
        // The entries were made before the clock started, but creating the 250 node view models is
        // part of the time.
        for (const HubFileEntry& entry : page) bare.Append(new HubRemoteNodeViewModel(entry, callbacks, ui.GetExecutor()));
        plainAppend.push_back(bench::MillisecondsSince(start));
    }

    const double freshMs = bench::Median(fresh);
    const double reconcileMs = bench::Median(reconcile);
    const double rowsMs = bench::Median(rowsAppend);
    const double plainMs = bench::Median(plainAppend);
    std::printf("fresh-build-50k: %.1f ms\n", freshMs);
    std::printf("reconcile-50k: %.1f ms\n", reconcileMs);
    std::printf("hover-scope-50k: %.1f ms\n", bench::Median(hover));
    std::printf("rows-append-page: %.3f ms\n", rowsMs);
    std::printf("plain-append-page: %.3f ms\n", plainMs);
    // The targets are only printed: a ratio above its target still ends with exit code 0, unlike
    // the failed checks above.
    std::printf("ratio-reconcile-vs-fresh: %.2f (target <= 1.5)\n", reconcileMs / freshMs);
    std::printf("ratio-rows-vs-plain-append: %.2f (target <= 3.0)\n", rowsMs / plainMs);
    std::printf("reversed-50k: %.1f ms\n", bench::Median(reversal));
    std::printf("ratio-reversed-vs-fresh: %.2f (target <= 2)\n", bench::Median(reversal) / freshMs);
    std::printf("fresh-build-50k-with-rows: %.1f ms\n", bench::Median(freshRows));
    std::printf("reversed-50k-with-rows: %.1f ms\n", bench::Median(reversalRows));
    // Divides by the fresh build with rows, so both sides carry the cost of the flat rows.
    std::printf("ratio-reversed-vs-fresh-with-rows: %.2f (target <= 2)\n",
                bench::Median(reversalRows) / bench::Median(freshRows));
    return 0;
}

}  // namespace
}  // namespace brevantix

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Has to exist before Main runs, because Wait processes events through it.
    QCoreApplication application(argc, argv);
    return brevantix::Main();
}

// The owner's project editor over a linked folder of 20,000 entries (200 folders of 99 files and 200 files at its
// top), warm cache: the expansion of the folder and of every subfolder to the last row applied, against reading
// the same folders with readdir and lstat; a rebuild after a rename with everything expanded; the date sort; and
// the longest time the UI thread stays away from its event loop during the expansion, seen by a 1 ms timer; one
// recount of the transfer marks for a download of every file; and the share of wall time the UI thread is busy
// while the server monitor follows such a download, a snapshot every 250 ms, with the editor following the monitor.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_storage_reader.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 99;
constexpr int kTopFiles = 200;
constexpr int kRounds = 5;
constexpr int kSnapshots = 12;
constexpr auto kSnapshotEvery = std::chrono::milliseconds(250);

void PumpUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

void MakeTree(const fs::path& root) {
    fs::create_directories(root);
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = root / ("folder" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".bin")) << i;
    }
    for (int i = 0; i < kTopFiles; ++i) std::ofstream(root / ("top" + std::to_string(i) + ".txt")) << i;
}

// readdir and lstat of every entry of the folder and its subfolders; the number of entries.
int PlainListing(const std::string& path) {
    int count = 0;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = folder + "/" + name;
            struct stat facts {};
            if (::lstat(full.c_str(), &facts) != 0) continue;
            ++count;
            if (S_ISDIR(facts.st_mode)) pending.push_back(full);
        }
        ::closedir(dir);
    }
    return count;
}

double ThreadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A download of every file of the tree, as the owner's runtime reports it: one reference per file.
HubServerTransferInfo DownloadOfEveryFile(const Guid& project, const Guid& mount) {
    std::vector<HubTransferNodeRef> files;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
            files.push_back({mount, "folder" + std::to_string(f) + "/file" + std::to_string(i) + ".bin"});
        }
    }
    for (int i = 0; i < kTopFiles; ++i) files.push_back({mount, "top" + std::to_string(i) + ".txt"});
    HubServerTransferInfo info;
    info.ProjectId = project;
    info.TransferId = Guid::NewGuid();
    info.AttemptId = Guid::NewGuid();
    info.SessionId = "bench";
    info.Direction = HubTransferDirection::Download;
    info.State = HubTransferItemState::Transferring;
    info.FileCount = static_cast<std::int32_t>(files.size());
    info.TotalBytes = static_cast<std::int64_t>(files.size()) * 1000;
    info.ClientConnected = true;
    info.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(std::move(files));
    return info;
}

bool AllLoaded(const std::vector<const HubNodeViewModel*>& folders) {
    return std::all_of(folders.begin(), folders.end(), [](const HubNodeViewModel* folder) {
        return folder->Storage() == HubNodeViewModel::StorageState::Loaded;
    });
}

int Main() {
    UiContext ui;
    WorkerPool timers(1);
    const fs::path root = fs::temp_directory_path() / ("brevantix-bench-editor-" + std::to_string(::getpid()));
    const std::string big = (root / "big").string();
    MakeTree(root / "big");
    const int expected = PlainListing(big);  // warms the cache

    std::vector<double> plain, expand, stall, rebuild, sortDate, marks, marksCpuMs, busy;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (PlainListing(big) != expected) return 1;
        plain.push_back(bench::MillisecondsSince(start));

        HubProject project(Guid::NewGuid(), "Bench", std::nullopt, HubProjectStatus::Active, 1, {}, {}, std::nullopt);
        HubVirtualTree tree(project.ProjectId);
        const Guid mount = tree.AddFolder("Big", big).NodeId;
        HubProjectSnapshot snapshot(project, std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes()));
        HubProjectEditorViewModel editor(HubEditorEnvironment{ui.GetExecutor(), timers.GetExecutor()}, snapshot,
                                         HubProjectRepository((root / "unused.db").string()),
                                         &HubStorageReader::Shared());
        HubNodeViewModel* folder = editor.RootNodes().At(0);
        PumpUntil([&] { return folder->Storage() == HubNodeViewModel::StorageState::Available; });

        // The UI thread's absences, seen by a 1 ms timer.
        double longestGap = 0;
        auto lastTick = std::chrono::steady_clock::now();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestGap = std::max(longestGap, bench::MillisecondsSince(lastTick));
            lastTick = std::chrono::steady_clock::now();
        });
        ticker.start();
        lastTick = std::chrono::steady_clock::now();
        start = std::chrono::steady_clock::now();
        folder->SetIsExpanded(true);
        PumpUntil([&] { return folder->Storage() == HubNodeViewModel::StorageState::Loaded; });
        std::vector<const HubNodeViewModel*> folders;
        for (int i = 0; i < folder->Children().count(); ++i) {
            HubNodeViewModel* child = folder->Children().At(i);
            if (!child->IsFolder()) continue;
            folders.push_back(child);
            child->SetIsExpanded(true);
        }
        PumpUntil([&] { return AllLoaded(folders); });
        expand.push_back(bench::MillisecondsSince(start));
        ticker.stop();
        stall.push_back(longestGap);
        if (static_cast<int>(editor.NodeIndex().size()) != expected + 1) {
            std::fprintf(stderr, "the editor indexes %zu rows, not %d\n", editor.NodeIndex().size(), expected + 1);
            return 1;
        }

        // One recount of the marks for a download of every file, from no transfers.
        const HubServerTransferInfo download = DownloadOfEveryFile(project.ProjectId, mount);
        const double marksCpu = ThreadCpuMilliseconds();
        start = std::chrono::steady_clock::now();
        editor.Access().UpdateTransferActivity({download});
        marks.push_back(bench::MillisecondsSince(start));
        marksCpuMs.push_back(ThreadCpuMilliseconds() - marksCpu);
        if (!folder->HasTransferActivity() || !folder->Children().At(0)->HasTransferActivity()) {
            std::fprintf(stderr, "the download marks no rows\n");
            return 1;
        }
        editor.Access().UpdateTransferActivity({});
        // The server monitor follows the download, a snapshot every 250 ms decoded off the UI thread (a new list of
        // references each time), and the editor follows the monitor as the hub page makes it.
        {
            HubServerMonitorViewModel::Options options;
            options.Database = (root / "activity.db").string();
            options.Ui = ui.GetExecutor();
            HubServerMonitorViewModel monitor(std::move(options));
            monitor.SelectProject(project.ProjectId);
            monitor.TransfersChanged.Add([&] { editor.Access().UpdateTransferActivity(monitor.ProjectTransfers()); });
            int applied = 0;
            // Waits in the event loop, so that only work counts as busy.
            QEventLoop loop;
            const Guid epoch = Guid::NewGuid();
            const double cpuBefore = ThreadCpuMilliseconds();
            start = std::chrono::steady_clock::now();
            std::thread runtime([&] {
                auto next = std::chrono::steady_clock::now();
                for (int i = 0; i < kSnapshots; ++i) {
                    HubServerTransferInfo now = download;
                    now.BytesTransferred = now.TotalBytes * i / kSnapshots;
                    now.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(*download.Nodes);
                    HubServerMonitoringSnapshot snapshot;
                    snapshot.Epoch = epoch;
                    snapshot.Sequence = i + 1;
                    snapshot.Active = std::make_shared<const std::vector<HubServerTransferInfo>>(std::vector{now});
                    snapshot.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>();
                    QMetaObject::invokeMethod(
                        &monitor,
                        [&monitor, &applied, &loop, snapshot = std::move(snapshot)] {
                            monitor.ApplySnapshot(snapshot);
                            if (++applied == kSnapshots) loop.quit();
                        },
                        Qt::QueuedConnection);
                    next += kSnapshotEvery;
                    std::this_thread::sleep_until(next);
                }
            });
            loop.exec();
            runtime.join();
            busy.push_back(100.0 * (ThreadCpuMilliseconds() - cpuBefore) / bench::MillisecondsSince(start));
            if (!folder->HasTransferActivity()) {
                std::fprintf(stderr, "the monitored download marks no rows\n");
                return 1;
            }
        }
        editor.Access().UpdateTransferActivity({});

        editor.Tree().Rename(mount, "Big renamed");
        start = std::chrono::steady_clock::now();
        editor.RebuildNodes();
        rebuild.push_back(bench::MillisecondsSince(start));

        start = std::chrono::steady_clock::now();
        editor.Columns()->SortBy(HubFileSortKey::Date);
        sortDate.push_back(bench::MillisecondsSince(start));
        editor.Dispose();
    }
    fs::remove_all(root);

    const double plainMs = bench::Median(plain);
    const double expandMs = bench::Median(expand);
    std::printf("plain-listing-ms: %.1f ms\n", plainMs);
    std::printf("expand-ms: %.1f ms\n", expandMs);
    std::printf("rebuild-ms: %.1f ms\n", bench::Median(rebuild));
    std::printf("sort-date-ms: %.1f ms\n", bench::Median(sortDate));
    std::printf("ui-stall-max-ms: %.1f ms (target <= 200)\n", bench::Median(stall));
    std::printf("ratio-expand-vs-plain: %.2f (target <= 3.0)\n", expandMs / plainMs);
    std::printf("marks-ms: %.1f ms (target <= 20)\n", bench::Median(marks));
    std::printf("marks-cpu-ms: %.1f ms (the UI thread's processor time of the same recount)\n",
                bench::Median(marksCpuMs));
    std::printf("ui-busy-during-download-percent: %.1f %% (target <= 10)\n", bench::Median(busy));
    return 0;
}

}  // namespace
}  // namespace brevantix

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    return brevantix::Main();
}

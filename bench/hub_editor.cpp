// The owner's project editor over a linked folder of 20,000 entries (200 folders of 99 files and 200 files at its
// top), warm cache: the expansion of the folder and of every subfolder to the last row applied, against reading
// the same folders with readdir and lstat; a rebuild after a rename with everything expanded; the date sort; and
// the longest time the UI thread stays away from its event loop during the expansion, seen by a 1 ms timer.
#include <dirent.h>
#include <sys/stat.h>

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
#include <vector>

#include "app/viewmodels/hub/hub_project_editor_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_storage_reader.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 99;
constexpr int kTopFiles = 200;
constexpr int kRounds = 5;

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

    std::vector<double> plain, expand, stall, rebuild, sortDate;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (PlainListing(big) != expected) return 1;
        plain.push_back(bench::MillisecondsSince(start));

        HubProject project(Guid::NewGuid(), "Bench", std::nullopt, HubProjectStatus::Active, 1, {}, {}, std::nullopt);
        HubVirtualTree tree(project.ProjectId);
        const Guid mount = tree.AddFolder("Big", big).NodeId;
        HubProjectSnapshot snapshot(project, std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes()));
        HubProjectEditorViewModel editor(HubEditorEnvironment{ui.GetExecutor(), timers.GetExecutor()}, snapshot,
                                         HubProjectRepository((root / "unused.db").string()), &HubStorageReader::Shared());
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
    return 0;
}

}  // namespace
}  // namespace brevantix

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    return brevantix::Main();
}

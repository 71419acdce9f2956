// Scan-to-manifest time over a generated tree of small files, next to `find -printf` over the same tree.
// Usage: bench_scan [files=100000] [folders=1000] [runs=5]; the figures are those of the median run.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"

using namespace brevantix;
namespace fs = std::filesystem;

static double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 1'000;
    // At least one run, so the median lookup below has an element to read.
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    const fs::path root = fs::temp_directory_path() / ("brevantix-bench-scan-" + std::to_string(::getpid()));
    const fs::path tree = root / "tree";
    auto folder = [&](int d) { return tree / std::string("d").append(std::to_string(d)); };
    for (int d = 0; d < folders; ++d) fs::create_directories(folder(d));
    // Spreads the files round-robin: with 1000 folders, file 1234 becomes d234/f1234.txt. Each
    // holds just its own number, so the time goes into walking the tree and not into reading data.
    for (int i = 0; i < files; ++i)
        std::ofstream(folder(i % folders) / std::string("f").append(std::to_string(i)).append(".txt")) << i;
    const std::string findCommand = std::string("find '").append(tree.string()).append("' -printf '%s %T@ %p\\n' > /dev/null");
    std::system(findCommand.c_str());  // warm caches

    struct Run {
        // Seconds of one run: `scan` covers all steps from the scan to the serialized manifest,
        // `find` the external command.
        double scan, find;
    };
    std::vector<Run> results;
    size_t manifestBytes = 0;
    bool findFailed = false;
    for (int r = 0; r < runs; ++r) {
        // t0 stays put until the manifest is serialized and gives the total, while t1 is restarted
        // for each single step.
        auto t0 = std::chrono::steady_clock::now();
        auto items = VirtualBatchScanner::ScanSelection({tree.string()});
        const double scanOnly = Seconds(t0);
        auto t1 = std::chrono::steady_clock::now();
        const std::string batchId = VirtualBatchScanner::GenerateBatchId(items);
        const double idOnly = Seconds(t1);
        t1 = std::chrono::steady_clock::now();
        auto map = VirtualMapper::CreateMap(batchId, items);
        const double mapOnly = Seconds(t1);
        t1 = std::chrono::steady_clock::now();
        std::string json = CoreJsonContext::Default().Serialize(map.GetNetworkManifest());
        const double jsonOnly = Seconds(t1);
        const double scan = Seconds(t0);
        manifestBytes = json.size();

        t0 = std::chrono::steady_clock::now();
        // Sticky over the runs: one failing run marks the whole result in the summary.
        findFailed |= std::system(findCommand.c_str()) != 0;
        const double find = Seconds(t0);
        std::printf("run %d: scan %.3f s, batch id %.3f s, map %.3f s, manifest json %.3f s; total %.3f s, find %.3f s\n",
                    r + 1, scanOnly, idOnly, mapOnly, jsonOnly, scan, find);
        results.push_back({scan, find});
    }
    // Orders by the ratio and not by scan time, so the three figures printed at the end belong to
    // one run and agree with each other. Five runs pick index 2, the middle one; four also pick
    // index 2, the upper of the two middle ones.
    std::sort(results.begin(), results.end(),
              [](const Run& a, const Run& b) { return a.scan / a.find < b.scan / b.find; });
    const Run median = results[results.size() / 2];
    std::printf("%d files in %d folders, manifest %zu bytes, median of %d runs%s\n", files, folders, manifestBytes,
                runs, findFailed ? " (find failed)" : "");
    std::printf("scan-to-manifest: %.3f s\n", median.scan);
    std::printf("find: %.3f s\n", median.find);
    std::printf("ratio-vs-find: %.2f\n", median.scan / median.find);
    fs::remove_all(root);
    return 0;
}

// Scan-to-manifest time over a generated tree of small files, next to `find -printf` over the same tree.
// Usage: bench_scan [files=100000] [folders=1000]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/json/core_json_context.hpp"
#include "engine/transfer/virtual_batch_map.hpp"
#include "engine/transfer/virtual_batch_scanner.hpp"

using namespace brevantix;
namespace fs = std::filesystem;

static double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 1'000;
    const fs::path root = fs::temp_directory_path() / ("brevantix-bench-scan-" + std::to_string(::getpid()));
    const fs::path tree = root / "tree";
    auto folder = [&](int d) { return tree / std::string("d").append(std::to_string(d)); };
    for (int d = 0; d < folders; ++d) fs::create_directories(folder(d));
    for (int i = 0; i < files; ++i)
        std::ofstream(folder(i % folders) / std::string("f").append(std::to_string(i)).append(".txt")) << i;
    const std::string findCommand = std::string("find '").append(tree.string()).append("' -printf '%s %T@ %p\\n' > /dev/null");
    std::system(findCommand.c_str());  // warm caches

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

    t0 = std::chrono::steady_clock::now();
    int rc = std::system(findCommand.c_str());
    const double find = Seconds(t0);

    std::printf("files=%d folders=%d items=%zu manifest_bytes=%zu\n", files, folders, items.size(), json.size());
    std::printf("phases_s scan=%.3f batch_id=%.3f map=%.3f manifest_json=%.3f\n", scanOnly, idOnly, mapOnly, jsonOnly);
    std::printf("scan_to_manifest_s=%.3f find_s=%.3f ratio=%.2f%s\n", scan, find, scan / find,
                rc == 0 ? "" : " (find failed)");
    fs::remove_all(root);
    return 0;
}

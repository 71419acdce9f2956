// Lists a linked folder of 100,000 entries through the owner's hub catalog and compares it with a plain recursive
// listing (readdir and lstat of every entry) of the same tree, warm cache, medians of the rounds. The tree: a
// folder "big" of 50,000 files and 50 folders of 1,000 files each, in a permissive project.
//   plain-listing             the plain listing of the whole tree
//   catalog-walk              a fresh catalog lists every folder and pages each to its end, each response
//                             serialised to JSON; a "folder_loading" answer is asked again after StorageReady
//   first-page-big            the first page of "big" from a fresh catalog (its parents listed beforehand, untimed)
//   plain-listing-big         the plain listing of "big" alone
//   later-page-median         the median request for a later page of "big"
//   continuation-records-max  the most continuation records a catalog held during the walk
//   selection-big             a download selection of the token of "big" resolved to its 50,000 sources (the
//                             token listed beforehand, untimed)
// Then a hostile member, once: 256 sorted first pages (cycling through the six sorts by name, date and size)
// of a linked folder of 100,000 files in a second project, from one catalog.
//   catalog-retained-entries  the most entries the catalog's continuation records held during the pass
//   peak-rss                  the growth of the process's peak resident memory during the pass
// Usage: bench_hub_catalog [rounds=5]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"

using namespace brevantix;
namespace fs = std::filesystem;
using Stopwatch = std::chrono::steady_clock;

namespace {

constexpr int kBigFiles = 50'000;
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 1'000;
constexpr int kHugeFiles = 100'000;
constexpr int kHostilePages = 256;

template <class T>
T Run(WorkerPool& pool, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(pool.GetExecutor(), std::move(operation), boost::asio::use_future).get();
}

double MillisecondsSince(Stopwatch::time_point start) {
    return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// readdir and lstat of every entry below `path`; returns the number of entries.
std::size_t PlainListing(const std::string& path) {
    std::size_t count = 0;
    DIR* dir = opendir(path.c_str());
    if (!dir) return 0;
    std::vector<std::string> folders;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        struct stat status {};
        if (lstat(child.c_str(), &status) != 0) continue;
        ++count;
        if (S_ISDIR(status.st_mode)) folders.push_back(child);
    }
    closedir(dir);
    for (const std::string& folder : folders) count += PlainListing(folder);
    return count;
}

void WriteTree(const fs::path& root) {
    fs::create_directories(root / "big");
    for (int i = 0; i < kBigFiles; ++i) std::ofstream(root / "big" / fmt::format("file{:05}.dat", i)) << "x";
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = root / fmt::format("folder{:02}", f);
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / fmt::format("file{:04}.dat", i)) << "x";
    }
}

// Kilobytes of one line of /proc/self/status ("VmRSS", "VmHWM").
long StatusKilobytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    throw std::runtime_error("no " + key + " in /proc/self/status");
}

// Makes the peak resident memory the current one.
void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) throw std::runtime_error("cannot reset the peak resident memory");
}

// StorageReady of the listed folders, for asking again after "folder_loading".
class ReadyFolders {
public:
    void Attach(HubFileCatalogService& catalog) {
        catalog.StorageReady.Add([this](const HubStorageReadyEvent& ready) {
            std::lock_guard lock(m_mutex);
            m_ready.insert(ready.ParentToken.value_or(""));
            m_changed.notify_all();
        });
    }
    void Wait(const std::string& token) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_ready.contains(token); })) {
            throw std::runtime_error("no StorageReady for a loading folder");
        }
        m_ready.erase(token);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<std::string> m_ready;
};

struct Bench {
    WorkerPool Pool{4};
    HubProjectRepository Repository;
    Guid ProjectId;
    Guid MemberId = Guid::NewGuid();
    std::size_t ContinuationsMax = 0;
    std::vector<double> LaterPages;

    explicit Bench(std::string connectionString) : Repository(std::move(connectionString)) {}

    std::shared_ptr<HubFileCatalogService> NewCatalog() {
        return HubFileCatalogService::Create(Repository, ProjectId, MemberId, Pool.GetExecutor());
    }

    // One answered page: "folder_loading" is asked again once the folder's read is ready. Serialises the
    // response as the runtime would send it.
    HubFileListResponse Page(HubFileCatalogService& catalog, ReadyFolders& ready, const std::optional<std::string>& parent,
                             const std::optional<std::string>& continuation, HubFileSortOptions sort = {}) {
        for (;;) {
            HubFileListRequest request;
            request.RequestId = Guid::NewGuid();
            request.ParentToken = parent;
            request.ContinuationToken = continuation;
            request.SortBy = sort.Key;
            request.SortDirection = sort.Direction;
            const HubFileCatalogResult result = Run(Pool, catalog.ListAsync(request));
            if (result.Response) {
                const std::string text = FormatHubControlMessage(*result.Response);
                if (text.empty()) throw std::runtime_error("empty response");
                ContinuationsMax = std::max(ContinuationsMax, catalog.ContinuationCount());
                return *result.Response;
            }
            if (result.Error->Code != "folder_loading") {
                throw std::runtime_error("listing failed: " + result.Error->Code.value_or(""));
            }
            (void)FormatHubControlMessage(*result.Error);
            ready.Wait(parent.value_or(""));
        }
    }

    // The project root once the linked folder's own read has finished: a fresh catalog leaves out a stored
    // node whose read outlasted the wait, and raises StorageReady without a folder token when it is ready.
    HubFileListResponse Root(HubFileCatalogService& catalog, ReadyFolders& ready) {
        HubFileListResponse root = Page(catalog, ready, std::nullopt, std::nullopt);
        if (root.Entries->empty()) {
            ready.Wait("");
            root = Page(catalog, ready, std::nullopt, std::nullopt);
        }
        return root;
    }

    // Every folder listed and paged to its end; returns the number of entries seen.
    std::size_t Walk() {
        auto catalog = NewCatalog();
        ReadyFolders ready;
        ready.Attach(*catalog);
        const HubFileListResponse root = Root(*catalog, ready);
        std::size_t entries = 0;
        std::deque<std::optional<std::string>> folders;
        for (const HubFileEntry& entry : *root.Entries) {
            ++entries;
            folders.push_back(entry.NodeToken);
        }
        while (!folders.empty()) {
            const std::optional<std::string> parent = folders.front();
            folders.pop_front();
            std::optional<std::string> continuation;
            do {
                const HubFileListResponse page = Page(*catalog, ready, parent, continuation);
                for (const HubFileEntry& entry : *page.Entries) {
                    ++entries;
                    if (entry.Kind == HubFileEntryKind::Folder) folders.push_back(entry.NodeToken);
                }
                continuation = page.ContinuationToken;
            } while (continuation);
        }
        catalog->Dispose();
        return entries;
    }

    static std::string TokenOf(const HubFileListResponse& page, const std::string& name) {
        for (const HubFileEntry& entry : *page.Entries) {
            if (entry.Name == name) return *entry.NodeToken;
        }
        throw std::runtime_error("no entry " + name);
    }

    // The token of "big" in a fresh catalog, its parents listed.
    std::string TokenOfBig(HubFileCatalogService& catalog, ReadyFolders& ready) {
        ready.Attach(catalog);
        const std::string tree = TokenOf(Root(catalog, ready), "Tree");
        return TokenOf(Page(catalog, ready, tree, std::nullopt), "big");
    }

    // The first page of "big" from a fresh catalog, timed; its later pages timed one by one.
    double FirstPageOfBig() {
        auto catalog = NewCatalog();
        ReadyFolders ready;
        const std::string big = TokenOfBig(*catalog, ready);
        const auto start = Stopwatch::now();
        HubFileListResponse page = Page(*catalog, ready, big, std::nullopt);
        const double first = MillisecondsSince(start);
        while (page.ContinuationToken) {
            const auto pageStart = Stopwatch::now();
            page = Page(*catalog, ready, big, page.ContinuationToken);
            LaterPages.push_back(MillisecondsSince(pageStart));
        }
        catalog->Dispose();
        return first;
    }

    // The download selection of "big", timed.
    double SelectionOfBig() {
        auto catalog = NewCatalog();
        ReadyFolders ready;
        const std::string big = TokenOfBig(*catalog, ready);
        const auto start = Stopwatch::now();
        const HubSelectionResolution selection = catalog->ResolveSelection({big});
        const double elapsed = MillisecondsSince(start);
        if (!selection.IsSuccess() || selection.Sources->size() != static_cast<std::size_t>(kBigFiles)) {
            throw std::runtime_error("the selection of big failed: " + selection.DisplayMessage.value_or(""));
        }
        catalog->Dispose();
        return elapsed;
    }

    struct HostileFigures {
        std::size_t RetainedMax = 0;
        long PeakGrowthKilobytes = 0;
    };
    // The hostile pass over the linked folder "Huge" of `project`: its first page is listed once beforehand
    // (untimed), then kHostilePages sorted first pages follow.
    HostileFigures HostilePass(Guid project) {
        const Guid saved = ProjectId;
        ProjectId = project;
        auto catalog = NewCatalog();
        ProjectId = saved;
        ReadyFolders ready;
        ready.Attach(*catalog);
        const std::string huge = TokenOf(Root(*catalog, ready), "Huge");
        Page(*catalog, ready, huge, std::nullopt);
        constexpr HubFileSortKey kKeys[] = {HubFileSortKey::Name, HubFileSortKey::Date, HubFileSortKey::Size};
        constexpr HubSortDirection kDirections[] = {HubSortDirection::Ascending, HubSortDirection::Descending};
        HostileFigures figures;
        const long before = StatusKilobytes("VmRSS");
        ResetPeakRss();
        for (int i = 0; i < kHostilePages; ++i) {
            const HubFileSortOptions sort{kKeys[(i / 2) % 3], kDirections[i % 2]};
            const HubFileListResponse page = Page(*catalog, ready, huge, std::nullopt, sort);
            if (!page.ContinuationToken) throw std::runtime_error("the hostile page has no continuation");
            figures.RetainedMax = std::max(figures.RetainedMax, catalog->RetainedEntryCount());
        }
        figures.PeakGrowthKilobytes = StatusKilobytes("VmHWM") - before;
        catalog->Dispose();
        return figures;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path work = fs::temp_directory_path() / fmt::format("bench_hub_catalog_{}", getpid());
    fs::create_directories(work);
    const fs::path tree = work / "tree";
    WriteTree(tree);
    const std::string connectionString = "Data Source=" + (work / "bench.db").string() + ";Default Timeout=30;";
    DatabaseManager::Migrate(connectionString);

    Bench bench(connectionString);
    const HubProject project = Run(bench.Pool, bench.Repository.CreateAsync("Bench", HubProjectStatus::Active,
                                                                            HubCode::NewServerCode()));
    bench.ProjectId = project.ProjectId;
    HubProjectSnapshot snapshot = *Run(bench.Pool, bench.Repository.LoadSnapshotAsync(project.ProjectId));
    snapshot.Nodes->push_back(HubVirtualNode(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder,
                                             "Tree", tree.string(), 0, HubUploadPolicy::Disabled, std::nullopt,
                                             std::nullopt));
    Run(bench.Pool, bench.Repository.SaveSnapshotAsync(snapshot, snapshot.Project.Revision));

    // The second project: one linked folder of 100,000 files.
    const fs::path huge = work / "huge";
    fs::create_directories(huge);
    for (int i = 0; i < kHugeFiles; ++i) std::ofstream(huge / fmt::format("file{:06}.dat", i)) << std::string(i % 97, 'x');
    const HubProject hostile = Run(bench.Pool, bench.Repository.CreateAsync("Hostile", HubProjectStatus::Active,
                                                                            HubCode::NewServerCode()));
    HubProjectSnapshot hostileSnapshot = *Run(bench.Pool, bench.Repository.LoadSnapshotAsync(hostile.ProjectId));
    hostileSnapshot.Nodes->push_back(HubVirtualNode(Guid::NewGuid(), hostile.ProjectId, std::nullopt,
                                                    HubNodeKind::Folder, "Huge", huge.string(), 0,
                                                    HubUploadPolicy::Disabled, std::nullopt, std::nullopt));
    Run(bench.Pool, bench.Repository.SaveSnapshotAsync(hostileSnapshot, hostileSnapshot.Project.Revision));

    PlainListing(tree.string());  // warm the cache
    std::vector<double> plain, plainBig, walk, firstPage, selection;
    std::size_t walked = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Stopwatch::now();
        const std::size_t listed = PlainListing(tree.string());
        plain.push_back(MillisecondsSince(start));
        start = Stopwatch::now();
        PlainListing((tree / "big").string());
        plainBig.push_back(MillisecondsSince(start));
        start = Stopwatch::now();
        walked = bench.Walk();
        walk.push_back(MillisecondsSince(start));
        firstPage.push_back(bench.FirstPageOfBig());
        selection.push_back(bench.SelectionOfBig());
        if (walked != listed + 1) {  // the walk also sees the linked folder's own entry
            std::fprintf(stderr, "the walk saw %zu entries, the plain listing %zu\n", walked, listed);
            return 1;
        }
    }

    const Bench::HostileFigures hostileFigures = bench.HostilePass(hostile.ProjectId);

    const double plainMs = Median(plain), plainBigMs = Median(plainBig), walkMs = Median(walk);
    const double firstMs = Median(firstPage), laterMs = Median(bench.LaterPages), selectionMs = Median(selection);
    std::printf("entries: %zu\n", walked);
    std::printf("plain-listing: %.1f ms\n", plainMs);
    std::printf("catalog-walk: %.1f ms\n", walkMs);
    std::printf("plain-listing-big: %.1f ms\n", plainBigMs);
    std::printf("first-page-big: %.1f ms\n", firstMs);
    std::printf("later-page-median: %.3f ms\n", laterMs);
    std::printf("continuation-records-max: %zu\n", bench.ContinuationsMax);
    std::printf("selection-big: %.1f ms\n", selectionMs);
    std::printf("ratio-walk-vs-plain: %.2f (target <= 3.0)\n", walkMs / plainMs);
    std::printf("ratio-first-page-vs-plain-big: %.2f (target <= 2.5)\n", firstMs / plainBigMs);
    std::printf("ratio-later-page-vs-first-page: %.4f (target <= 0.01)\n", laterMs / firstMs);
    std::printf("ratio-selection-vs-plain-big: %.2f (target <= 3.0)\n", selectionMs / plainBigMs);
    std::printf("catalog-retained-entries: %zu (target <= %d)\n", hostileFigures.RetainedMax, 2 * kHugeFiles);
    std::printf("peak-rss: +%.1f MB during the hostile pass (target <= 100 MB)\n",
                static_cast<double>(hostileFigures.PeakGrowthKilobytes) / 1024.0);
    fs::remove_all(work);
    return 0;
}

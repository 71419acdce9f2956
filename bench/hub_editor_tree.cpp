// The owner's project editor over a stored project of 100,000 nodes: 10,000 virtual folders up to four levels deep
// and 90,000 linked files whose sources are real files in a temporary folder, saved through the repository and
// loaded back. Against a QStandardItemModel of the same tree (one item per node with its name, date and size, built
// parent by parent) it measures the editor's rows and flat row model built from the loaded snapshot with every
// folder expanded (the storage probes the build starts are not awaited), and "expand all" on the collapsed tree
// until the flat rows have settled. Medians of 5 rounds.
// drag-move: in the expanded tree, a second-level folder with its subtree (1,109 rows below it) is resolved as a
// drop onto another folder and moved there, until the flat rows have settled; back and forth, one move a round.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QStandardItemModel>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/viewmodels/hub/editor/hub_editor_drops.hpp"
#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/bench_support.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 10'000;
constexpr int kFilesPerFolder = 9;
constexpr int kNodes = kFolders * (1 + kFilesPerFolder);
constexpr int kFanOut = 10;

// This thread's processor time in milliseconds: what BENCH_SPLIT prints beside the wall times, which a busy
// machine stretches.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void PumpUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// Folders breadth first, ten below each until there are enough (four levels), nine files in each; every file's
// source is a real file.
std::vector<HubVirtualNode> MakeNodes(Guid projectId, const fs::path& sources) {
    std::vector<HubVirtualNode> nodes;
    nodes.reserve(kNodes);
    const auto now = Clock::System()->UtcNow();
    std::vector<Guid> folders;
    folders.reserve(kFolders);
    for (int i = 0; i < kFolders; ++i) {
        const std::optional<Guid> parent =
            i < kFanOut ? std::nullopt : std::optional<Guid>(folders[static_cast<std::size_t>(i / kFanOut - 1)]);
        const Guid id = Guid::NewGuid();
        folders.push_back(id);
        nodes.emplace_back(id, projectId, parent, HubNodeKind::Folder, "Folder " + std::to_string(i), std::nullopt,
                           i % kFanOut, HubUploadPolicy::Disabled, std::nullopt, std::nullopt);
    }
    for (int i = 0; i < kFolders; ++i) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const int index = i * kFilesPerFolder + f;
            const fs::path source = sources / std::to_string(index / 1000) / ("file" + std::to_string(index) + ".bin");
            nodes.emplace_back(Guid::NewGuid(), projectId, folders[static_cast<std::size_t>(i)], HubNodeKind::File,
                               "file" + std::to_string(index) + ".bin", source.string(), kFanOut + f,
                               HubUploadPolicy::Disabled, index % 4096, now);
        }
    }
    return nodes;
}

void MakeSources(const fs::path& sources) {
    for (int index = 0; index < kFolders * kFilesPerFolder; ++index) {
        const fs::path folder = sources / std::to_string(index / 1000);
        if (index % 1000 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("file" + std::to_string(index) + ".bin")) << index;
    }
}

// The same tree as a QStandardItemModel, parent by parent.
double PlainModelBuild(const std::vector<HubVirtualNode>& nodes) {
    std::unordered_map<Guid, std::vector<const HubVirtualNode*>> children;
    std::vector<const HubVirtualNode*> top;
    for (const HubVirtualNode& node : nodes) {
        if (node.ParentNodeId) {
            children[*node.ParentNodeId].push_back(&node);
        } else {
            top.push_back(&node);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    QStandardItemModel model;
    std::vector<std::pair<QStandardItem*, const HubVirtualNode*>> pending;
    for (const HubVirtualNode* node : top) pending.emplace_back(model.invisibleRootItem(), node);
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const auto [parent, node] = pending[next];
        auto* item = new QStandardItem(QString::fromStdString(node->Name.value_or(std::string())));
        if (node->SourceLastWriteTimeUtc) item->setData(QStringLiteral("2026-12-19 18:00"), Qt::UserRole + 1);
        if (node->SourceLength)
            item->setData(QString::number(*node->SourceLength) + QStringLiteral(" B"), Qt::UserRole + 2);
        parent->appendRow(item);
        const auto found = children.find(node->NodeId);
        if (found == children.end()) continue;
        for (const HubVirtualNode* child : found->second) pending.emplace_back(item, child);
    }
    const double elapsed = bench::MillisecondsSince(start);
    if (pending.size() != nodes.size()) std::fprintf(stderr, "the plain model holds %zu items\n", pending.size());
    return elapsed;
}

// Waits until the reads the editor started have ended.
void SettleProbes(const HubProjectEditorViewModel& editor) {
    PumpUntil([&] {
        if (HubStorageReader::Shared().PendingReadCount() != 0) return false;
        for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(editor.RootNodes())) {
            if (row->StorageTask.IsValid() && !row->StorageTask.IsCompleted()) return false;
        }
        return true;
    });
    // What the ended reads left queued (their continuations and deferred deletes) runs before the next step.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The drop of one folder onto another as the view resolves and makes it, until the flat rows have settled.
double DragMoveOnce(HubProjectEditorViewModel& editor, Guid dragged, Guid target) {
    const auto start = std::chrono::steady_clock::now();
    const DropEditorLookup lookup{[&](const Guid& id) { return editor.FindNode(id); },
                                  [&](const HubNodeViewModel* row) { return editor.CanAddInto(row); }};
    HubNodeViewModel* folder = editor.FindNode(target);
    const DropResolution resolution = ResolveDropTarget(&lookup, DropDragData{true, dragged, false},
                                                        [&] { return DropSite::Into(folder); });
    if (resolution.State != HubBrowserDragState::InternalMove || resolution.TargetFolder != folder) {
        std::fprintf(stderr, "the drop was not resolved as a move\n");
        return -1;
    }
    editor.MoveInto(dragged, target);
    PumpUntil([&] { return editor.TreeRows().count() == kNodes; });
    QCoreApplication::sendPostedEvents();
    const double elapsed = bench::MillisecondsSince(start);
    const HubNodeViewModel* moved = editor.FindNode(dragged);
    if (moved == nullptr || moved->ParentFolderId() != std::optional<Guid>(target) || editor.SelectedNode() != moved) {
        std::fprintf(stderr, "the folder was not moved\n");
        return -1;
    }
    return elapsed;
}

// Second-level folders "Folder 10" and "Folder 20" (under first-level folders 0 and 1): 10 goes into 20 and back.
double DragMove(HubProjectEditorViewModel& editor, const std::vector<HubVirtualNode>& nodes, int rounds) {
    {
        const HubTreeRowsBatch<HubNodeViewModel> batch(&editor.TreeRows());
        for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(editor.RootNodes())) {
            if (row->IsFolder()) row->SetIsExpanded(true);
        }
    }
    SettleProbes(editor);
    auto named = [&](const std::string& name) {
        return *std::find_if(nodes.begin(), nodes.end(), [&](const HubVirtualNode& node) { return node.Name == name; });
    };
    const HubVirtualNode& folder = named("Folder 10");
    const Guid dragged = folder.NodeId;
    const Guid home = *folder.ParentNodeId;
    const Guid away = named("Folder 20").NodeId;
    const HubNodeViewModel* row = editor.FindNode(dragged);
    int descendants = 0;
    std::vector<const HubNodeViewModel*> stack{row};
    while (!stack.empty()) {
        const HubNodeViewModel* next = stack.back();
        stack.pop_back();
        if (next != row) ++descendants;
        if (const HubNodeList* children = next->ChildRows()) {
            for (int i = 0; i < children->count(); ++i) stack.push_back(children->At(i));
        }
    }
    std::fprintf(stderr, "the moved folder holds %d rows below it\n", descendants);
    std::vector<double> moves;
    for (int round = 0; round < rounds; ++round) {
        const double elapsed = DragMoveOnce(editor, dragged, round % 2 == 0 ? away : home);
        if (elapsed < 0) return -1;
        moves.push_back(elapsed);
        SettleProbes(editor);
    }
    return bench::Median(moves);
}

int Main(int rounds) {
    UiContext ui;
    WorkerPool worker(1);
    WorkerPool timers(1);
    const fs::path root = fs::temp_directory_path() / ("brevantix-bench-editor-tree-" + std::to_string(::getpid()));
    fs::create_directories(root);
    MakeSources(root / "sources");
    const std::string connection = FormatConnectionString((root / "brevantix.db").string());
    DatabaseManager::Migrate(connection);
    HubProjectRepository projects(connection);
    auto run = [&](auto operation) {
        return testkit::RunAwaitable(worker.GetExecutor(), std::move(operation), std::chrono::seconds(600));
    };
    const HubProject project = run(
        projects.CreateAsync("Bench", HubProjectStatus::Active, HubCode::NewServerCode(), Clock::System()->UtcNow()));
    HubProjectSnapshot snapshot = *run(projects.LoadSnapshotAsync(project.ProjectId));
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(MakeNodes(project.ProjectId, root / "sources"));
    run(projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
    const HubProjectSnapshot loaded = *run(projects.LoadSnapshotAsync(project.ProjectId));
    if (static_cast<int>(loaded.Nodes->size()) != kNodes) {
        std::fprintf(stderr, "the project holds %zu nodes, not %d\n", loaded.Nodes->size(), kNodes);
        return 1;
    }

    auto makeEditor = [&] {
        return std::make_unique<HubProjectEditorViewModel>(HubEditorEnvironment{ui.GetExecutor(), timers.GetExecutor()},
                                                           loaded, HubProjectRepository(connection),
                                                           &HubStorageReader::Shared());
    };
    if (std::getenv("BENCH_SPLIT")) {
        // What the rows alone cost: one row object per node, made and dropped.
        const auto start = std::chrono::steady_clock::now();
        {
            QObject owner;
            for (const HubVirtualNode& node : *loaded.Nodes) {
                new HubNodeViewModel(node.NodeId, node.Kind, QString::fromStdString(node.Name.value_or(std::string())),
                                     std::nullopt, node.SourceLength, node.UploadPolicy, &owner);
            }
        }
        std::fprintf(stderr, "row objects %.1f ms\n", bench::MillisecondsSince(start));
    }
    std::vector<double> plain, build, expand;
    const bool split = std::getenv("BENCH_SPLIT") != nullptr;
    for (int round = 0; round < rounds; ++round) {
        double cpu = ThreadCpuMs();
        plain.push_back(PlainModelBuild(*loaded.Nodes));
        if (split) std::fprintf(stderr, "plain cpu %.1f ms\n", ThreadCpuMs() - cpu);

        cpu = ThreadCpuMs();
        auto start = std::chrono::steady_clock::now();
        auto editor = makeEditor();
        if (split) std::fprintf(stderr, "construct %.1f ms\n", bench::MillisecondsSince(start));
        {
            const HubTreeRowsBatch<HubNodeViewModel> batch(&editor->TreeRows());
            for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(editor->RootNodes())) {
                if (row->IsFolder()) row->SetIsExpanded(true);
            }
        }
        build.push_back(bench::MillisecondsSince(start));
        if (split) std::fprintf(stderr, "build cpu %.1f ms\n", ThreadCpuMs() - cpu);
        if (editor->TreeRows().count() != kNodes) {
            std::fprintf(stderr, "the built tree shows %d rows, not %d\n", editor->TreeRows().count(), kNodes);
            return 1;
        }
        SettleProbes(*editor);
        editor->Dispose();
        editor.reset();

        editor = makeEditor();
        SettleProbes(*editor);
        HubProjectEditorViewModel* open = editor.get();
        start = std::chrono::steady_clock::now();
        open->ExpandAllCommand()->execute(QVariant());
        PumpUntil([&] { return open->ProcessingMessage().isEmpty() && open->TreeRows().count() == kNodes; });
        expand.push_back(bench::MillisecondsSince(start));
        editor->Dispose();
        editor.reset();
        PumpUntil([] { return HubStorageReader::Shared().PendingReadCount() == 0; });
    }
    // --- drag-move
    double moveMs = 0;
    {
        auto editor = makeEditor();
        SettleProbes(*editor);
        moveMs = DragMove(*editor, *loaded.Nodes, rounds);
        editor->Dispose();
        editor.reset();
        PumpUntil([] { return HubStorageReader::Shared().PendingReadCount() == 0; });
    }
    fs::remove_all(root);
    if (moveMs < 0) return 1;

    const double plainMs = bench::Median(plain);
    const double buildMs = bench::Median(build);
    const double expandMs = bench::Median(expand);
    std::printf("plain-model-build: %.1f ms\n", plainMs);
    std::printf("editor-tree-build: %.1f ms\n", buildMs);
    std::printf("expand-all: %.1f ms\n", expandMs);
    std::printf("ratio-build-vs-plain: %.2f x (target <= 3.0)\n", buildMs / plainMs);
    std::printf("ratio-expand-all-vs-plain: %.2f x (target <= 1.0)\n", expandMs / plainMs);
    std::printf("drag-move: %.1f ms\n", moveMs);
    std::printf("ratio-move-vs-plain-build: %.2f x (target <= 1.0)\n", moveMs / plainMs);
    return 0;
}

}  // namespace
}  // namespace brevantix

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The number of rounds, 5 unless given.
    return brevantix::Main(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}

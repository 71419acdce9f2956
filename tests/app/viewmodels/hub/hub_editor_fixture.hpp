#pragma once
// The project editor over a project saved in a migrated temporary database, whose linked files and folders are
// real temporary trees read through a storage seam that can hold or fail reads; timers on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_editor_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real disk, except that reads of paths ending in the held suffix wait until released (then optionally fail
// with an I/O error), and reads of paths ending in the failing suffix throw an unexpected error.
class SeamDisk final : public IHubStorageFileSystem {
public:
    std::optional<HubStorageEntry> ReadPath(const std::string& path) override {
        Enter(path);
        std::function<void(const std::string&)> onRead;
        {
            std::lock_guard lock(m_mutex);
            onRead = m_onRead;
        }
        if (onRead) onRead(path);
        return HubStorageDisk::Read(path);
    }
    std::vector<HubStorageEntry> ListDirectory(const std::string& path) override {
        Enter(path);
        {
            std::lock_guard lock(m_mutex);
            ++m_listings[path];
        }
        return HubStorageDisk::List(path);
    }

    void Hold(std::string suffix, bool failAfterwards = false) {
        std::lock_guard lock(m_mutex);
        m_held = std::move(suffix);
        m_failHeld = failAfterwards;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_held.reset();
        m_changed.notify_all();
    }
    // The reads waiting now.
    int Held() {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    void Fail(std::string suffix) {
        std::lock_guard lock(m_mutex);
        m_failing = std::move(suffix);
    }
    // Runs on the reading thread before each path is read (not listings); none to stop.
    void OnRead(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(m_mutex);
        m_onRead = std::move(hook);
    }
    int Listings(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_listings[path];
    }

private:
    void Enter(const std::string& path) {
        std::unique_lock lock(m_mutex);
        if (m_failing && path.ends_with(*m_failing)) throw InvalidDataException("The folder index is corrupt.");
        if (!m_held || !path.ends_with(*m_held)) return;
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        --m_waiting;
        if (m_failHeld) throw IOException("The device is not ready.", EIO);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_held;
    bool m_failHeld = false;
    std::optional<std::string> m_failing;
    int m_waiting = 0;
    std::map<std::string, int> m_listings;
    std::function<void(const std::string&)> m_onRead;
};

class HubEditorTest : public testkit::UiTest {
protected:
    HubEditorTest() : m_projects(m_db.ConnectionString()) {
        DatabaseManager::Migrate(m_db.ConnectionString());
        m_project = m_worker.Run(
            m_projects.CreateAsync("Launch", HubProjectStatus::Active, HubCode::NewServerCode(), m_clock->UtcNow()));
    }
    ~HubEditorTest() override {
        m_disk->Release();
        m_editor.reset();
        // Reads given up by the editor end before the reader goes.
        testkit::PumpUntil([&] { return m_reader.PendingReadCount() == 0; });
        m_pool.Stop();
    }

    fs::path Disk(const std::string& relative) const { return m_root.Path() / relative; }
    std::string DiskText(const std::string& relative) const { return Disk(relative).string(); }
    void WriteFile(const std::string& relative, const std::string& bytes = "x") {
        testkit::WriteFile(Disk(relative), bytes);
    }
    void MakeFolder(const std::string& relative) { fs::create_directories(Disk(relative)); }

    // Saves the tree (as the owner's last save) and opens the editor over the snapshot loaded back.
    // `beforeOpen` runs between the save and the opening.
    void Open(const HubVirtualTree& tree, const std::function<void()>& beforeOpen = {}) {
        HubProjectSnapshot snapshot = *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId));
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
        snapshot.Overrides = std::make_shared<std::vector<HubMountOverride>>(tree.Overrides());
        m_worker.Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
        HubProjectSnapshot saved = *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId));
        if (beforeOpen) beforeOpen();
        HubEditorEnvironment environment{Executor(), m_pool.GetExecutor(), m_clock};
        if (m_environmentHook) m_environmentHook(environment);
        m_editor = std::make_unique<HubProjectEditorViewModel>(
            std::move(environment), saved, m_editorRepository.value_or(m_projects), &m_reader, HubStorageOptions{},
            AppRuntime(m_presentation, "/my-stuff", m_root.Path().string()));
        Settle();
    }

    HubProjectEditorViewModel& Editor() { return *m_editor; }

    // Waits until no row has a probe or listing running.
    void Settle() {
        ASSERT_TRUE(testkit::PumpUntil([&] {
            for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_editor->RootNodes())) {
                if (row->StorageTask.IsValid() && !row->StorageTask.IsCompleted()) return false;
                if (row->IsLoadingChildren()) return false;
            }
            return true;
        }));
    }
    void Expand(HubNodeViewModel* row) {
        row->SetIsExpanded(true);
        Settle();
    }
    template <class T>
    void Run(boost::asio::awaitable<T> work) {
        const Task<T> task = SpawnTask(Executor(), std::move(work), "editor test");
        ASSERT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) std::rethrow_exception(task.Exception());
    }

    // The row at a virtual path ("Photos/2024/a.jpg"), or null.
    HubNodeViewModel* Row(const std::string& path) {
        for (HubNodeViewModel* row : HubProjectEditorViewModel::CollectNodes(m_editor->RootNodes())) {
            if (!row->IsPlaceholder() && row->VirtualPathDisplay().toStdString() == path) return row;
        }
        return nullptr;
    }
    static std::vector<std::string> Names(const HubNodeList& rows) {
        std::vector<std::string> names;
        for (int i = 0; i < rows.count(); ++i) names.push_back(rows.At(i)->Name().toStdString());
        return names;
    }

    testkit::TempDir m_root;
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    HubProjectRepository m_projects;
    HubProject m_project;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    std::shared_ptr<SeamDisk> m_disk = std::make_shared<SeamDisk>();
    HubStorageReader m_reader{m_disk};
    WorkerPool m_pool{2};
    // Set before Open: what the editor is given besides the UI, timers and clock, and the repository it saves
    // through (default: m_projects).
    std::function<void(HubEditorEnvironment&)> m_environmentHook;
    std::optional<HubProjectRepository> m_editorRepository;
    // Set before Open: the editor's presentation profile.
    WindowPresentationProfile m_presentation = WindowPresentationProfile::Desktop;
    std::unique_ptr<HubProjectEditorViewModel> m_editor;
};

}  // namespace brevantix::hub_editor_test

/*
 * Gives the hub page tests one page per test together with the services it calls. Hub() builds the
 * page on first use, so a test can first create projects and fill the contacts; the page's
 * callbacks then write into the fixture's lists, which the test reads back. Run and Pick start
 * work and pump the event loop until it is done. At the end the destructor takes the page, its
 * pending reads and the pool down in that order.
 */
#pragma once
// The hub page over a migrated temporary database, the real project editor and real repositories, with scripted
// prompts, a manual clock, a recorded clipboard and toasts, and hosting calls answered by a scripted runtime.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/room/room_support.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/hub/prompt_dialogs.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_page_test {

using testkit::PromptDialogs;

class HubPageTest : public testkit::UiTest {
protected:
    // Migration must come before the first Create or Hub(), which both expect the tables to exist.
    HubPageTest() : m_projects(m_db.ConnectionString()) { DatabaseManager::Migrate(m_db.ConnectionString()); }
    ~HubPageTest() override {
        // The page goes first so that it can start no further read. Reads still pending are then
        // pumped to their end while the reader and the pool live, and the pool stops last.
        m_hub.reset();
        testkit::PumpUntil([&] { return m_reader.PendingReadCount() == 0; });
        m_pool.Stop();
    }

    HubProject Create(const std::string& name) {
        return m_worker.Run(
            m_projects.CreateAsync(name, HubProjectStatus::Active, HubCode::NewServerCode(), m_clock->UtcNow()));
    }

    HubViewModel& Hub() {
        if (!m_hub) {
            HubViewModel::Options options;
            options.Database = m_db.ConnectionString();
            options.Dialogs = &m_dialogs;
            options.Ui = Executor();
            options.Time = m_clock;
            // Read at each call, so contacts changed after the page is built still count.
            options.Contacts = [this] { return m_contacts; };
            options.MakeEditor = [this](HubProjectSnapshot snapshot) {
                return std::make_unique<HubProjectEditorViewModel>(
                    HubEditorEnvironment{Executor(), m_pool.GetExecutor(), m_clock}, std::move(snapshot),
                    HubProjectRepository(m_db.ConnectionString()), &m_reader, HubStorageOptions{},
                    AppRuntime(WindowPresentationProfile::Desktop, "/my-stuff", m_root.Path().string()));
            };
            m_hub = std::make_unique<HubViewModel>(m_providers, std::move(options));
            m_hub->ProjectChanged = [this](const std::string& id, std::int64_t revision) {
                m_changed.push_back(id + " " + std::to_string(revision));
            };
            m_hub->ShowToast = [this](const std::string& title, const std::string& message, int kind, int seconds) {
                m_toasts.push_back({title, message, kind, seconds});
            };
            // False stands for a clipboard that cannot be written; the last recorded text then
            // stays as it was.
            m_hub->WriteClipboard = [this](const std::string& text) {
                if (!m_hasClipboard) {
                    return false;
                }
                m_clipboard = text;
                return true;
            };
            // As the main window wires hosting.
            m_hub->EnsureProjectOnline = [this](const std::string& id, std::int64_t revision) {
                return m_runtime.EnsureProjectOnlineAsync(id, revision);
            };
            m_hub->MemberRemoved = [this](const std::string& id, std::int64_t revision, const std::string& email) {
                return m_runtime.MemberRemovedAsync(id, revision, email);
            };
        }
        return *m_hub;
    }

    template <class T>
    Task<T> Start(boost::asio::awaitable<T> work) {
        return SpawnTask(Executor(), std::move(work), "hub page test");
    }
    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        const Task<T> task = Start(std::move(work));
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        // A fault is thrown on, so a test sees the original exception and not an empty result.
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
        // A task of void has no result to fetch.
        if constexpr (!std::is_void_v<T>) {
            return *task.TryGetResult();
        }
    }

    // The list's cards' names, in order.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int row = 0; row < Hub().Projects().count(); ++row) {
            names.push_back(Hub().Projects().At(row)->Project().Name.value_or(""));
        }
        return names;
    }
    // Matches on the id, so projects of the same name are told apart. Null when the list has no
    // such card.
    HubProjectDisplay* Card(const HubProject& project) {
        for (int row = 0; row < Hub().Projects().count(); ++row) {
            if (Hub().Projects().At(row)->Project().ProjectId == project.ProjectId) {
                return Hub().Projects().At(row);
            }
        }
        return nullptr;
    }
    std::optional<Guid> Selected() {
        HubProjectDisplay* card = Hub().SelectedProject();
        return card ? std::optional<Guid>(card->Project().ProjectId) : std::nullopt;
    }
    std::optional<Guid> Edited() {
        HubProjectEditorViewModel* editor = Hub().Editor();
        return editor ? std::optional<Guid>(editor->Project().ProjectId) : std::nullopt;
    }
    // Selects through the list and waits for the page to settle.
    void Pick(const HubProject& project) {
        Hub().SetSelectedProjectFromList(Card(project));
        // A selection can be replaced by a newer one while it runs. The task started here and
        // whichever is current afterwards must both be done before the page counts as settled.
        const Task<void> selection = Hub().SelectionTask();
        ASSERT_TRUE(testkit::PumpUntil([&] { return selection.IsCompleted() && Hub().SelectionTask().IsCompleted(); }));
    }
    int SelectionAnnouncements() { return m_announced; }
    // Counts from this call on, and builds the page if it does not exist yet. A second call would
    // connect again and count each change twice.
    void CountAnnouncements() {
        QObject::connect(&Hub(), &HubViewModel::selectedProjectChanged, &Hub(), [this] { ++m_announced; });
    }

    testkit::TempDir m_root;
    // Declared before m_projects, whose constructor argument reads the connection string from it.
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    HubProjectRepository m_projects;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    HubStorageReader m_reader;
    WorkerPool m_pool{2};
    PromptDialogs m_dialogs;
    // The lists, the runtime and the providers below are used by the page but, being declared
    // later, are destroyed earlier. The explicit reset in the destructor ends the page while they
    // still exist.
    std::unique_ptr<HubViewModel> m_hub;
    std::vector<std::string> m_changed;
    int m_announced = 0;
    struct Toast {
        std::string Title;
        std::string Message;
        int Kind = 0;
        int Seconds = 0;
        bool operator==(const Toast&) const = default;
    };
    std::vector<Toast> m_toasts;
    bool m_hasClipboard = true;
    std::optional<std::string> m_clipboard;
    testkit::FakeHubRuntime m_runtime;
    std::vector<ContactItem> m_contacts;
    HubViewModel::Providers m_providers;
};

}  // namespace brevantix::hub_page_test

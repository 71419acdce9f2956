#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLocale>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "engine/core/async/spawn.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_project_editor_test {
namespace {

using namespace hub_editor_test;
using StorageState = HubNodeViewModel::StorageState;

class HubProjectEditorTest : public HubEditorTest {
protected:
    HubProjectEditorTest() { ViewModelBase::SetUiLocale(QLocale::c()); }
    ~HubProjectEditorTest() override { ViewModelBase::SetUiLocale(m_savedLocale); }

    // Docs (virtual) holding notes.txt (linked, 1536 bytes), and Photos linked to photos/ with a.jpg, sub/b.jpg and
    // an empty folder.
    HubVirtualTree Sample() {
        WriteFile("src/notes.txt", std::string(1536, 'n'));
        WriteFile("photos/a.jpg", "abc");
        WriteFile("photos/sub/b.jpg", "b");
        MakeFolder("photos/empty");
        HubVirtualTree tree(m_project.ProjectId);
        m_docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        m_notes = tree.AddFile("notes.txt", DiskText("src/notes.txt"), m_docs).NodeId;
        m_photos = tree.AddFolder("Photos", DiskText("photos")).NodeId;
        return tree;
    }

    QLocale m_savedLocale = ViewModelBase::UiLocale();
    Guid m_docs;
    Guid m_notes;
    Guid m_photos;
};

TEST_F(HubProjectEditorTest, OpensTheSavedProjectAndListsALinkedFolderWhenExpanded) {
    Open(Sample());
    EXPECT_EQ(Names(Editor().RootNodes()), (std::vector<std::string>{"Docs", "Photos"}));
    EXPECT_TRUE(Editor().HasNodes());
    EXPECT_EQ(Editor().ProjectName(), QStringLiteral("Launch"));

    HubNodeViewModel* docs = Row("Docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_TRUE(docs->ToolTipText().startsWith(QStringLiteral("This is a virtual folder.")));
    HubNodeViewModel* notes = Row("Docs/notes.txt");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->Storage(), StorageState::Available);
    EXPECT_EQ(notes->SizeDisplay(), QStringLiteral("1.5 KB"));
    EXPECT_FALSE(notes->DateDisplay().isEmpty());
    EXPECT_EQ(notes->ToolTipText(), QString::fromStdString(DiskText("src/notes.txt")));
    EXPECT_EQ(notes->ParentFolderId(), m_docs);

    // Collapsed and present: one placeholder gives the expander.
    HubNodeViewModel* photos = Row("Photos");
    ASSERT_NE(photos, nullptr);
    EXPECT_EQ(photos->Storage(), StorageState::Available);
    EXPECT_EQ(photos->ToolTipText(), QString::fromStdString(DiskText("photos")));
    ASSERT_EQ(photos->Children().count(), 1);
    EXPECT_TRUE(photos->Children().At(0)->IsPlaceholder());

    Expand(photos);
    EXPECT_EQ(photos->Storage(), StorageState::Loaded);
    EXPECT_EQ(Names(photos->Children()), (std::vector<std::string>{"empty", "sub", "a.jpg"}));
    HubNodeViewModel* a = Row("Photos/a.jpg");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->IsLiveChild());
    EXPECT_EQ(a->ParentFolderId(), m_photos);
    EXPECT_EQ(a->SizeDisplay(), QStringLiteral("3 B"));
    EXPECT_EQ(Editor().FindNode(a->NodeId()), a);

    // Live subfolders keep an expander until listed, even an empty one.
    HubNodeViewModel* empty = Row("Photos/empty");
    HubNodeViewModel* sub = Row("Photos/sub");
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(empty->IsStoredMount());
    ASSERT_EQ(empty->Children().count(), 1);
    EXPECT_TRUE(empty->Children().At(0)->IsPlaceholder());
    Expand(empty);
    EXPECT_EQ(empty->Children().count(), 0);
    EXPECT_EQ(empty->Storage(), StorageState::Loaded);
    Expand(sub);
    EXPECT_EQ(Names(sub->Children()), (std::vector<std::string>{"b.jpg"}));
    ASSERT_NE(Row("Photos/sub/b.jpg"), nullptr);
    EXPECT_EQ(Row("Photos/sub/b.jpg")->FolderLocation(), HubFolderLocation(m_photos, "sub/b.jpg"));
}

TEST_F(HubProjectEditorTest, ListsAgainOnlyWhenStaleOrRefreshed) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    const std::string path = DiskText("photos");
    Expand(photos);
    photos->SetIsExpanded(false);
    Expand(photos);
    EXPECT_EQ(m_disk->Listings(path), 1);  // within 3 s

    m_clock->Advance(3s);
    photos->SetIsExpanded(false);
    Expand(photos);
    EXPECT_EQ(m_disk->Listings(path), 2);

    WriteFile("photos/c.jpg", "c");
    Run(Editor().Refresh());
    Settle();
    EXPECT_EQ(m_disk->Listings(path), 3);  // forced, though fresh
    EXPECT_NE(Row("Photos/c.jpg"), nullptr);
}

TEST_F(HubProjectEditorTest, ALinkedItemOfTheOtherKindIsUnavailable) {
    WriteFile("swap/file-then-folder", "x");
    MakeFolder("swap/folder-then-file");
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFile("first", DiskText("swap/file-then-folder"));
    tree.AddFolder("second", DiskText("swap/folder-then-file"));
    Open(tree);
    EXPECT_EQ(Row("first")->Storage(), StorageState::Available);
    EXPECT_EQ(Row("second")->Storage(), StorageState::Available);

    fs::remove(Disk("swap/file-then-folder"));
    MakeFolder("swap/file-then-folder");
    fs::remove(Disk("swap/folder-then-file"));
    WriteFile("swap/folder-then-file", "y");
    Run(Editor().Refresh());
    Settle();
    EXPECT_TRUE(Row("first")->IsMissingSource());
    EXPECT_TRUE(Row("second")->IsBrokenMount());
    EXPECT_EQ(Row("second")->ToolTipText(),
              QStringLiteral("This linked folder is unavailable: ") + QString::fromStdString(DiskText("swap/folder-then-file")));
}

TEST_F(HubProjectEditorTest, ALiveFileThatBecameAFolderIsShownAsAFolder) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);
    HubNodeViewModel* a = Row("Photos/a.jpg");
    ASSERT_FALSE(a->IsFolder());
    HubNodeViewModel* sub = Row("Photos/sub");
    fs::remove(Disk("photos/a.jpg"));
    WriteFile("photos/a.jpg/inside.txt");
    Run(Editor().Refresh());
    Settle();
    HubNodeViewModel* folder = Row("Photos/a.jpg");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->IsFolder());
    EXPECT_TRUE(folder->IsRealFolder());
    EXPECT_EQ(folder->SizeDisplay(), QString());
    EXPECT_EQ(Row("Photos/sub"), sub);  // the others keep their rows
}

TEST_F(HubProjectEditorTest, AProbeOfAnOldSourceThatEndsLateIsDropped) {
    WriteFile("old.txt", "old");
    WriteFile("new.txt", "newer");
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFile("doc.txt", DiskText("old.txt"));
    m_disk->Hold("old.txt", /*failAfterwards=*/true);
    HubProjectSnapshot snapshot = *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId));
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
    m_editor = std::make_unique<HubProjectEditorViewModel>(
        HubEditorEnvironment{Executor(), m_pool.GetExecutor(), m_clock}, snapshot, m_projects, &m_reader);
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_disk->Held() == 1; }));
    HubNodeViewModel* row = Row("doc.txt");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Storage(), StorageState::Checking);

    row->SetSourcePath(QString::fromStdString(DiskText("new.txt")));
    Run(Editor().ProbeStorageAsync(row, false));
    EXPECT_EQ(row->Storage(), StorageState::Available);
    EXPECT_EQ(row->SourceLength(), 5);

    const Task<void> old = row->StorageTask;
    m_disk->Release();
    ASSERT_TRUE(testkit::PumpUntil([&] { return old.IsCompleted(); }));
    EXPECT_EQ(row->Storage(), StorageState::Available);
    EXPECT_EQ(row->SourceLength(), 5);
}

TEST_F(HubProjectEditorTest, AnUnexpectedListingErrorShowsABannerAndAMissingFolderDoesNot) {
    WriteFile("broken/a.txt");
    WriteFile("gone/a.txt");
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFolder("Broken", DiskText("broken"));
    tree.AddFolder("Gone", DiskText("gone"));
    Open(tree);

    fs::remove_all(Disk("gone"));
    Expand(Row("Gone"));
    EXPECT_TRUE(Row("Gone")->IsBrokenMount());
    EXPECT_EQ(Editor().ValidationMessage(), QString());

    m_disk->Fail("broken");
    Expand(Row("Broken"));
    EXPECT_TRUE(Row("Broken")->IsBrokenMount());
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("Could not read 'Broken'."));
}

TEST_F(HubProjectEditorTest, AnOverrideWhoseItemIsGoneIsDroppedUnlessItsMountIsUnavailable) {
    WriteFile("photos/a.jpg");
    WriteFile("other/x.txt");
    HubVirtualTree tree(m_project.ProjectId);
    const Guid photos = tree.AddFolder("Photos", DiskText("photos")).NodeId;
    const Guid other = tree.AddFolder("Other", DiskText("other")).NodeId;
    tree.SetVirtualName(photos, "a.jpg", "Cover.jpg");
    tree.SetVirtualName(other, "x.txt", "Renamed.txt");
    Open(tree);
    Expand(Row("Photos"));
    EXPECT_NE(Row("Photos/Cover.jpg"), nullptr);

    fs::remove(Disk("photos/a.jpg"));
    fs::remove(Disk("other/x.txt"));
    fs::rename(Disk("other"), Disk("other-away"));
    Run(Editor().Refresh());
    Settle();
    EXPECT_TRUE(Row("Other")->IsBrokenMount());
    EXPECT_FALSE(Editor().Tree().FindOverride(photos, "a.jpg").has_value());
    EXPECT_TRUE(Editor().Tree().FindOverride(other, "x.txt").has_value());
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_EQ(Row("Photos/Cover.jpg"), nullptr);
}

TEST_F(HubProjectEditorTest, NamesDifferingOnlyInCaseGetDistinctNamesAndIds) {
    WriteFile("mixed/report.txt", "1");
    WriteFile("mixed/Report.txt", "22");
    WriteFile("mixed/bad\xff.txt", "3");  // not UTF-8: left out
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFolder("Mixed", DiskText("mixed"));
    Open(tree);
    HubNodeViewModel* mixed = Row("Mixed");
    Expand(mixed);
    ASSERT_EQ(mixed->Children().count(), 2);
    std::vector<std::string> names = Names(mixed->Children());
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(names[0].find(" (2).txt") != std::string::npos || names[1].find(" (2).txt") != std::string::npos)
        << names[0] << ", " << names[1];
    EXPECT_NE(mixed->Children().At(0)->NodeId(), mixed->Children().At(1)->NodeId());
}

TEST_F(HubProjectEditorTest, SortsByDateWithMissingDatesLastAndTiesByName) {
    WriteFile("old.txt");
    WriteFile("new1.txt");
    WriteFile("New2.txt");
    WriteFile("gone.txt");
    const auto at = [](int year) {
        return fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * (2026 - year));
    };
    fs::last_write_time(Disk("old.txt"), at(2020));
    const auto recent = at(2022);
    fs::last_write_time(Disk("new1.txt"), recent);
    fs::last_write_time(Disk("New2.txt"), recent);
    HubVirtualTree tree(m_project.ProjectId);
    tree.AddFolder("Docs", std::nullopt);
    tree.AddFile("gone.txt", DiskText("gone.txt"));
    tree.AddFile("New2.txt", DiskText("New2.txt"));
    tree.AddFile("old.txt", DiskText("old.txt"));
    tree.AddFile("new1.txt", DiskText("new1.txt"));
    Open(tree, [&] { fs::remove(Disk("gone.txt")); });  // saved without a date, then gone
    ASSERT_TRUE(Row("gone.txt")->IsMissingSource());
    ASSERT_FALSE(Row("gone.txt")->SourceLastWriteTimeUtc().has_value());

    QAbstractItemModelTester tester(&Editor().RootNodes(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<HubNodeViewModel*> before;
    for (int i = 0; i < Editor().RootNodes().count(); ++i) before.push_back(Editor().RootNodes().At(i));
    Editor().Columns()->SortBy(HubFileSortKey::Date);
    EXPECT_EQ(Names(Editor().RootNodes()),
              (std::vector<std::string>{"Docs", "old.txt", "new1.txt", "New2.txt", "gone.txt"}));
    Editor().Columns()->SortBy(HubFileSortKey::Date);  // descending
    EXPECT_EQ(Names(Editor().RootNodes()),
              (std::vector<std::string>{"Docs", "new1.txt", "New2.txt", "old.txt", "gone.txt"}));
    // Moved in place, not rebuilt.
    for (HubNodeViewModel* row : before) EXPECT_GE(Editor().RootNodes().indexOf(row), 0);
}

TEST_F(HubProjectEditorTest, ARebuildKeepsRowObjectsExpansionAndLiveRows) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);
    HubNodeViewModel* sub = Row("Photos/sub");
    Expand(sub);
    HubNodeViewModel* docs = Row("Docs");
    HubNodeViewModel* notes = Row("Docs/notes.txt");
    HubNodeViewModel* b = Row("Photos/sub/b.jpg");
    const int listings = m_disk->Listings(DiskText("photos"));

    QAbstractItemModelTester roots(&Editor().RootNodes(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester children(&photos->Children(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    Editor().Tree().Rename(m_docs, "Papers");
    Editor().RebuildNodes();
    Settle();
    EXPECT_EQ(Names(Editor().RootNodes()), (std::vector<std::string>{"Papers", "Photos"}));
    EXPECT_EQ(Row("Papers"), docs);
    EXPECT_EQ(Row("Papers/notes.txt"), notes);
    EXPECT_EQ(Row("Photos"), photos);
    EXPECT_EQ(Row("Photos/sub"), sub);
    EXPECT_EQ(Row("Photos/sub/b.jpg"), b);
    EXPECT_TRUE(photos->IsExpanded());
    EXPECT_EQ(photos->Storage(), StorageState::Loaded);
    EXPECT_EQ(m_disk->Listings(DiskText("photos")), listings);  // the cached listing, no read

    // A node moved into a virtual folder keeps its row too.
    Editor().Tree().Move(m_photos, HubFolderLocation(m_docs, ""));
    Editor().RebuildNodes();
    Settle();
    EXPECT_EQ(Row("Papers/Photos"), photos);
    EXPECT_EQ(Row("Papers/Photos/sub/b.jpg"), b);
    EXPECT_TRUE(photos->IsNestedLinkedFolder());
}

TEST_F(HubProjectEditorTest, AfterDisposeALateListingChangesNoRow) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    m_disk->Hold("photos");
    photos->SetIsExpanded(true);
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_disk->Held() == 1; }));
    const Task<void> listing = photos->StorageTask;
    Editor().Dispose();
    m_disk->Release();
    ASSERT_TRUE(testkit::PumpUntil([&] { return listing.IsCompleted(); }));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_reader.PendingReadCount() == 0; }));
    EXPECT_EQ(photos->Children().count(), 1);
    EXPECT_TRUE(photos->Children().At(0)->IsPlaceholder());
    EXPECT_EQ(photos->Storage(), StorageState::LoadingChildren);
    EXPECT_EQ(Editor().CachedListing(photos->FolderLocation()), nullptr);
}

TEST_F(HubProjectEditorTest, AHungFolderTimesOutAndReturnsThroughTheRetryLoop) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);

    // Unplugged: the probe hangs past the read time-out.
    m_disk->Hold("photos");
    const Task<void> refresh = SpawnTask(Executor(), Editor().Refresh(), "refresh");
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_disk->Held() == 1; }));
    ASSERT_TRUE(testkit::PumpUntil([&] {
        m_clock->AdvanceToNext();
        return photos->IsBrokenMount();
    }));
    ASSERT_TRUE(testkit::PumpUntil([&] { return refresh.IsCompleted(); }));
    EXPECT_EQ(photos->ToolTipText(),
              QStringLiteral("This linked folder is unavailable: ") + QString::fromStdString(DiskText("photos")));

    // Plugged back in: the next retry finds it and lists it again, as it is expanded.
    WriteFile("photos/d.jpg", "d");
    m_disk->Release();
    ASSERT_TRUE(testkit::PumpUntil([&] {
        m_clock->AdvanceToNext();
        return photos->Storage() == StorageState::Loaded;
    }));
    Settle();
    EXPECT_NE(Row("Photos/d.jpg"), nullptr);
}

TEST_F(HubProjectEditorTest, ACollapsedFolderFoundAgainFallsBackToItsExpander) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);
    photos->SetIsExpanded(false);
    fs::rename(Disk("photos"), Disk("photos-away"));
    Run(Editor().Refresh());
    Settle();
    ASSERT_TRUE(photos->IsBrokenMount());

    fs::rename(Disk("photos-away"), Disk("photos"));
    ASSERT_TRUE(testkit::PumpUntil([&] {
        m_clock->AdvanceToNext();
        return photos->Storage() == StorageState::Available;
    }));
    Settle();
    ASSERT_EQ(photos->Children().count(), 1);
    EXPECT_TRUE(photos->Children().At(0)->IsPlaceholder());
    EXPECT_EQ(Row("Photos/a.jpg"), nullptr);
}

TEST_F(HubProjectEditorTest, ASlowShareThatAnswersEachFileInTimeShowsNoFileUnavailable) {
    // 200 linked files of one folder on a share that answers every path after 100 ms: 20 s for all of them,
    // more than one read time-out, though each file alone answers well within it. The time passes on the
    // manual clock; the first read waits until the time-out it runs under is armed.
    constexpr int kFiles = 200;
    HubVirtualTree tree(m_project.ProjectId);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        WriteFile("slow/" + name);
        tree.AddFile(name, DiskText("slow/" + name));
    }
    struct Share {
        std::mutex Mutex;
        std::condition_variable Armed;
        bool Started = false;
    };
    auto share = std::make_shared<Share>();
    m_clock->SetTimerAdded([share] {
        std::lock_guard lock(share->Mutex);
        share->Armed.notify_all();
    });
    m_disk->OnRead([share, clock = m_clock, slow = DiskText("slow/")](const std::string& path) {
        if (!path.starts_with(slow)) return;
        {
            std::unique_lock lock(share->Mutex);
            if (!share->Started) {
                share->Armed.wait_for(lock, 10s,
                                      [&] { return clock->HasTimerDueWithin(HubStorageOptions{}.ReadTimeout); });
                share->Started = true;
            }
        }
        clock->Advance(100ms);
    });
    Open(tree);
    m_disk->OnRead({});
    m_clock->SetTimerAdded({});
    int available = 0;
    for (int i = 0; i < Editor().RootNodes().count(); ++i) {
        HubNodeViewModel* row = Editor().RootNodes().At(i);
        EXPECT_FALSE(row->IsMissingSource()) << row->Name().toStdString();
        if (row->Storage() == StorageState::Available) ++available;
    }
    EXPECT_EQ(available, kFiles);
    // The clock went past one read time-out while the files were read.
    EXPECT_GE(m_clock->Elapsed(), HubStorageOptions{}.ReadTimeout);
}

TEST_F(HubProjectEditorTest, ADeadShareMarksItsFilesUnavailableWithoutAReadPerFile) {
    constexpr int kFiles = 20;
    HubVirtualTree tree(m_project.ProjectId);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dead";
        WriteFile("dead/" + name);
        tree.AddFile(name, DiskText("dead/" + name));
    }
    m_disk->Hold(".dead");
    HubProjectSnapshot snapshot = *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId));
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
    m_editor = std::make_unique<HubProjectEditorViewModel>(
        HubEditorEnvironment{Executor(), m_pool.GetExecutor(), m_clock}, snapshot, m_projects, &m_reader);
    ASSERT_TRUE(testkit::PumpUntil([&] {
        // Only read time-outs run out, not the retry loop's interval.
        if (m_clock->HasTimerDueWithin(HubStorageOptions{}.ReadTimeout)) m_clock->AdvanceToNext();
        for (int i = 0; i < Editor().RootNodes().count(); ++i) {
            if (!Editor().RootNodes().At(i)->IsMissingSource()) return false;
        }
        return true;
    }));
    // The batch and at most one file alone hang; the other files are not asked for one by one.
    EXPECT_LE(m_reader.PendingReadCount(), 2u);
    EXPECT_LE(m_clock->Elapsed(), 2 * HubStorageOptions{}.ReadTimeout);
}

TEST_F(HubProjectEditorTest, ARenameEndsWhenAListingNoLongerShowsTheRenamedItem) {
    Open(Sample());
    HubNodeViewModel* photos = Row("Photos");
    Expand(photos);

    // The renamed folder is still there after a listing: the rename stays open.
    HubNodeViewModel* sub = Row("Photos/sub");
    Editor().BeginRename(sub);
    fs::remove(Disk("photos/empty"));
    m_clock->Advance(3s);
    photos->SetIsExpanded(false);
    Expand(photos);
    ASSERT_EQ(Row("Photos/empty"), nullptr);
    EXPECT_EQ(Row("Photos/sub"), sub);
    EXPECT_TRUE(sub->IsEditing());
    EXPECT_TRUE(Editor().IsRenaming());
    Editor().CancelRename(sub);

    // The renamed file went on disk: the listing that drops its row ends the rename.
    HubNodeViewModel* a = Row("Photos/a.jpg");
    Editor().BeginRename(a);
    a->SetName(QStringLiteral("cover.jpg"));
    fs::remove(Disk("photos/a.jpg"));
    m_clock->Advance(3s);
    photos->SetIsExpanded(false);
    Expand(photos);
    ASSERT_EQ(Row("Photos/a.jpg"), nullptr);
    EXPECT_FALSE(Editor().IsRenaming());
    EXPECT_FALSE(Editor().HasUnsavedChanges());

    // Refresh works again.
    WriteFile("photos/c.jpg", "c");
    Run(Editor().Refresh());
    Settle();
    EXPECT_NE(Row("Photos/c.jpg"), nullptr);
}

}  // namespace
}  // namespace brevantix::hub_project_editor_test

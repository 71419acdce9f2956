// The incoming-transfer dialog model: paging, the summary line, the folder options, the background folder checks
// (only the latest counts, a refusal closes them out) and the resume offset that a change of folder drops.
#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "app/viewmodels/quick_transfer/file_offer_dialog_view_model.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using testkit::PumpUntil;
// Limit handed to the waits for background work. The tests wait on a condition rather than for a
// fixed time, so this bounds a failing wait and does not pace a passing one.
constexpr auto kLong = std::chrono::seconds(30);

// Lays the files end to end in one virtual range: with length 500, file 0 covers 0 to 500 and file
// 1 covers 500 to 1000, so TotalVirtualBytes is 1000.
std::string ManifestJson(int files, int markers = 0, std::int64_t length = 10) {
    NetworkManifest manifest;
    manifest.BatchId = "batch";
    std::int64_t at = 0;
    for (int i = 0; i < files; ++i) {
        manifest.Files.push_back({"dir/file" + std::to_string(i) + ".bin", length, at, at + length, {}});
        at += length;
    }
    // Markers have length zero and sit at the end of the range, so they add entries to the
    // manifest without changing its total. Tests use that to tell counted entries from listed
    // ones.
    for (int i = 0; i < markers; ++i) {
        manifest.Files.push_back({"empty" + std::to_string(i) + "/x.Brevantix-Temp", 0, at, at, {}});
    }
    manifest.TotalVirtualBytes = at;
    return CoreJsonContext::Default().Serialize(manifest);
}

// Folder checks that the test answers one by one; every call is recorded as (folder, required bytes).
class ScriptedChecks {
public:
    // Frees checks still blocked in the wait below, which would otherwise hold their thread for
    // good.
    ~ScriptedChecks() { ReleaseAll(false); }

    FileOfferDialogViewModel::FolderCheck Check() {
        // Captures this object by raw pointer, so it must outlive every call of the returned
        // function. A call blocks its thread until the test answers, unless the folder was made
        // instant beforehand.
        return [this](const std::string& folder, std::int64_t required) {
            std::unique_lock lock(m_mutex);
            m_calls.emplace_back(folder, required);
            m_changed.notify_all();
            // Looked up once, on arrival, and ahead of the other answers. Instant does not notify
            // and the wait below does not look at this map, so calling it cannot free a check that
            // is already waiting; Answer or ReleaseAll does that.
            if (m_instant.count(folder) != 0) {
                return m_instant[folder];
            }
            // Answers are stored, so one given before the check arrives is not lost: the predicate
            // is already true and the call returns without blocking.
            m_changed.wait(lock, [&] { return m_answers.count(folder) != 0 || m_releaseAll; });
            // An answer for the folder itself wins over the value given to ReleaseAll.
            return m_answers.count(folder) != 0 ? m_answers[folder] : m_allAnswer;
        };
    }
    // Answers every check of `folder` at once from now on.
    void Instant(const std::string& folder, bool writable) {
        std::lock_guard lock(m_mutex);
        m_instant[folder] = writable;
    }
    void Answer(const std::string& folder, bool writable) {
        std::lock_guard lock(m_mutex);
        m_answers[folder] = writable;
        m_changed.notify_all();
    }
    // Stays in force: checks that arrive later return at once as well.
    void ReleaseAll(bool writable) {
        std::lock_guard lock(m_mutex);
        m_releaseAll = true;
        m_allAnswer = writable;
        m_changed.notify_all();
    }
    // Returns a copy taken under the lock, so a test can read it while checks on other threads
    // append.
    std::vector<std::pair<std::string, std::int64_t>> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, bool> m_instant;
    std::map<std::string, bool> m_answers;
    bool m_releaseAll = false;
    bool m_allAnswer = false;
    std::vector<std::pair<std::string, std::int64_t>> m_calls;
};

// Owns the scripted checks and the model under test. A test describes an offer, builds the model
// with Make, then waits for its folder check with Settled.
class FileOfferDialogTest : public testkit::UiTest {
protected:
    // Pins the locale because the tests compare formatted numbers such as "1.5 KB" and "25.0%",
    // whose decimal separator depends on it.
    FileOfferDialogTest() { ViewModelBase::SetUiLocale(QLocale::c()); }
    ~FileOfferDialogTest() override {
        // The checks are released before the model goes, so that none is still waiting for an
        // answer while the model is torn down. The locale comes last, once no model uses it.
        m_checks.ReleaseAll(false);
        m_model.reset();
        ViewModelBase::SetUiLocale(m_savedLocale);
    }

    // Fills in only the callbacks the test left empty. Each call replaces the previous model, so a
    // reference from an earlier call is dangling afterwards.
    FileOfferDialogViewModel& Make(FileOfferDialogViewModel::Arguments arguments) {
        if (!arguments.CheckFolder) {
            arguments.CheckFolder = m_checks.Check();
        }
        if (!arguments.LoadHistory) {
            arguments.LoadHistory = [] { return std::vector<std::string>{}; };
        }
        if (!arguments.FreeSpace) {
            // With no free-space figure, a refused folder gets the general "Cannot write" text
            // instead of the one that names needed and free bytes.
            arguments.FreeSpace = [](const std::string&) { return std::optional<std::int64_t>(); };
        }
        m_model = std::make_unique<FileOfferDialogViewModel>(std::move(arguments), Executor());
        return *m_model;
    }

    // Keeps the stated total and the manifest in step: 2 files of 500 bytes give TotalBytes 1000
    // and a manifest of 1000. A test that wants them to disagree overwrites ManifestJson
    // afterwards.
    static FileOfferDialogViewModel::Arguments Offer(int files, std::string folder, std::int64_t length = 10) {
        FileOfferDialogViewModel::Arguments arguments;
        arguments.FileCount = files;
        arguments.TotalBytes = files * length;
        arguments.ProposedFolder = std::move(folder);
        arguments.ManifestJson = ManifestJson(files, 0, length);
        arguments.DefaultFolder = "/home/user/Downloads";
        return arguments;
    }

    bool Settled(FileOfferDialogViewModel& model) {
        // Reads LastValidation anew on each pass, so it follows the latest check. To wait for an
        // overtaken one, a test must keep that check's task itself.
        return PumpUntil([&] { return model.LastValidation().IsCompleted(); }, kLong);
    }

    // Initialised before the constructor body switches the locale, so it holds the value to
    // restore.
    QLocale m_savedLocale = ViewModelBase::UiLocale();
    // Declared before the model and so destroyed after it, because the model's folder check points
    // back here.
    ScriptedChecks m_checks;
    std::unique_ptr<FileOfferDialogViewModel> m_model;
};

TEST_F(FileOfferDialogTest, FilesArePagedByFiftyWithoutMarkersAndEachPageScrollsToTheTop) {
    auto arguments = Offer(120, "/in");
    // With the 3 markers the manifest has 123 entries. Listing them would make the last page 23
    // rows long, so the 20 expected below shows that they are left out.
    arguments.ManifestJson = ManifestJson(120, 3);
    m_checks.Instant("/in", true);
    FileOfferDialogViewModel& model = Make(std::move(arguments));
    QSignalSpy scrolls(&model, &FileOfferDialogViewModel::scrollToTopRequested);

    EXPECT_TRUE(model.hasFiles());
    EXPECT_EQ(model.totalPages(), 3);
    std::vector<int> sizes;
    std::vector<QString> firsts;
    // The command runs four times but moves only twice, from page 1 to 2 and from 2 to 3. Page 3
    // is therefore recorded twice and the spy counts 2 scrolls.
    for (int page = 0; page < 4; ++page) {  // one step past the end changes nothing
        sizes.push_back(model.DisplayedFiles().count());
        firsts.push_back(model.DisplayedFiles().At(0)->relativePath());
        model.nextPageCommand()->execute();
    }
    EXPECT_EQ(sizes, (std::vector<int>{50, 50, 20, 20}));
    EXPECT_EQ(firsts[1], QStringLiteral("dir/file50.bin"));
    EXPECT_EQ(firsts[2], QStringLiteral("dir/file100.bin"));
    // Row 19 of the third page is file 2 * 50 + 19 = 119, the last one.
    EXPECT_EQ(model.DisplayedFiles().At(19)->relativePath(), QStringLiteral("dir/file119.bin"));
    EXPECT_EQ(model.DisplayedFiles().At(0)->formattedSize(), QStringLiteral("10 B"));
    EXPECT_EQ(scrolls.count(), 2);
    EXPECT_FALSE(model.canGoNext());
    EXPECT_TRUE(model.canGoPrevious());
    model.previousPageCommand()->execute();
    EXPECT_EQ(model.currentPage(), 2);
    EXPECT_EQ(scrolls.count(), 3);
}

TEST_F(FileOfferDialogTest, SummaryLineAndFileListOfOddOffers) {
    struct Case {
        int files;
        std::string json;
        const char* message;
        bool hasFiles;
        int rows;
    };
    const Case cases[] = {
        // Only the markers of empty folders: a manifest with entries, none of them listed.
        {0, ManifestJson(0, 2), "Incoming batch: empty folder structure (0 B)", true, 0},
        {1, ManifestJson(1, 0, 1536), "Incoming batch: 1 file (1.5 KB)", true, 1},
        {2, "{not json", "Incoming batch: 2 files (20 B)", false, 0},
    };
    for (const Case& c : cases) {
        // The summary takes its figures from these arguments, not from the manifest: the
        // unreadable one still reads "2 files (20 B)", from 2 * 10.
        auto arguments = Offer(c.files, "/in", c.files == 1 ? 1536 : 10);
        arguments.ManifestJson = c.json;
        m_checks.Instant("/in", true);
        FileOfferDialogViewModel& model = Make(std::move(arguments));
        EXPECT_EQ(model.message().toStdString(), c.message);
        EXPECT_EQ(model.hasFiles(), c.hasFiles) << c.message;
        // A list without rows still counts as one page.
        EXPECT_EQ(model.totalPages(), 1);
        EXPECT_EQ(model.DisplayedFiles().count(), c.rows) << c.message;
        ASSERT_TRUE(Settled(model));
        // An unreadable manifest still lets the user answer.
        EXPECT_TRUE(model.canAccept()) << c.message;
    }
}

TEST_F(FileOfferDialogTest, FolderOptionsStartWithTheDefaultFolderAndChoosingOneChecksIt) {
    auto arguments = Offer(1, "/picked");
    arguments.LoadHistory = [] {
        return std::vector<std::string>{"/home/user/DOWNLOADS", "/media/a", "/media/b", "/MEDIA/A"};
    };
    m_checks.Instant("/picked", true);
    m_checks.Instant("/media/b", false);
    m_checks.Instant("/home/user/Downloads", true);
    FileOfferDialogViewModel& model = Make(std::move(arguments));
    // The history's "/home/user/DOWNLOADS" is dropped as the default folder in other letter case,
    // while "/media/a" and "/MEDIA/A" both stay. The proposed folder is in neither source, so it
    // is appended and selected at index 4.
    EXPECT_EQ(model.folderOptions(), (QStringList{"/home/user/Downloads", "/media/a", "/media/b", "/MEDIA/A",
                                                  "/picked"}));
    EXPECT_EQ(model.selectedFolderIndex(), 4);
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.Folder(), FolderState::Writable);

    model.SetSelectedFolderIndex(2);
    EXPECT_EQ(model.savePath(), QStringLiteral("/media/b"));
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.Folder(), FolderState::Unavailable);
    EXPECT_TRUE(model.showRecheckSpace());
    EXPECT_FALSE(model.canAccept());
    EXPECT_EQ(model.errorText(), QStringLiteral("Cannot write to /media/b. Make sure permissions are correct, the "
                                                "directory still exists, and you have enough space."));
    model.SetSelectedFolderIndex(0);
    EXPECT_EQ(model.savePath(), QStringLiteral("/home/user/Downloads"));
    ASSERT_TRUE(Settled(model));
    EXPECT_TRUE(model.errorText().isEmpty());
    EXPECT_TRUE(model.canAccept());
    model.SetSelectedFolderIndex(9);  // beyond the list: ignored
    EXPECT_EQ(model.savePath(), QStringLiteral("/home/user/Downloads"));

    model.acceptCommand()->execute();
    ASSERT_TRUE(model.Answer().IsCompleted());
    EXPECT_EQ(*model.Answer().TryGetResult(), (FileOfferAnswer{"/home/user/Downloads", true}));
    EXPECT_EQ(model.Folder(), FolderState::Closed);
    model.TryReject();  // the answer is given once
    EXPECT_EQ(*model.Answer().TryGetResult(), (FileOfferAnswer{"/home/user/Downloads", true}));
    EXPECT_FALSE(model.canChangePath());
}

// A folder refused for want of space says how much the batch needs and how much its drive has; one refused with
// room to spare keeps the general text.
TEST_F(FileOfferDialogTest, AFolderShortOfSpaceShowsTheNeededAndFreeBytes) {
    auto arguments = Offer(2, "/full", 3 * 1024 * 1024);
    // The batch needs 2 * 3 MB = 6 MB. "/full" has 2 MB, so space explains the refusal; "/locked"
    // has 64 MB, so something else must.
    arguments.FreeSpace = [](const std::string& folder) {
        return std::optional<std::int64_t>(folder == "/full" ? 2 * 1024 * 1024 : 64 * 1024 * 1024);
    };
    m_checks.Instant("/full", false);
    m_checks.Instant("/locked", false);
    FileOfferDialogViewModel& model = Make(std::move(arguments));
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.Folder(), FolderState::Unavailable);
    EXPECT_EQ(model.errorText(), QStringLiteral("Not enough space in /full: this transfer needs 6 MB and its drive "
                                                "has 2 MB free. Free some space or choose another folder."));
    model.SetSavePath(QStringLiteral("/locked"));
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.errorText(), QStringLiteral("Cannot write to /locked. Make sure permissions are correct, the "
                                                "directory still exists, and you have enough space."));
}

TEST_F(FileOfferDialogTest, AnOvertakenFolderCheckChangesNothing) {
    FileOfferDialogViewModel& model = Make(Offer(3, "/slow"));
    // "/slow" has no answer yet, so its check is now blocked, which holds the model in the
    // checking state for the assertions below.
    ASSERT_TRUE(PumpUntil([&] { return m_checks.Calls().size() == 1; }, kLong));
    EXPECT_TRUE(model.isCheckingFolder());
    EXPECT_FALSE(model.canAccept());
    // Kept because LastValidation returns the newer check's task once the path changes.
    const Task<void> slow = model.LastValidation();

    m_checks.Instant("/fast", true);
    model.SetSavePath(QStringLiteral("/fast"));
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.Folder(), FolderState::Writable);

    // Answers false on purpose: if the late result were applied, the folder would turn
    // Unavailable, while true would look the same as the state already reached.
    m_checks.Answer("/slow", false);
    // Without this wait the assertions could pass simply because the late result had not arrived
    // yet.
    ASSERT_TRUE(PumpUntil([&] { return slow.IsCompleted(); }, kLong));
    EXPECT_EQ(model.Folder(), FolderState::Writable);
    EXPECT_TRUE(model.errorText().isEmpty());
    EXPECT_TRUE(model.canAccept());
}

TEST_F(FileOfferDialogTest, RefusingDuringACheckClosesTheDialogAndTheLateResultIsIgnored) {
    FileOfferDialogViewModel& model = Make(Offer(3, "/slow"));
    ASSERT_TRUE(PumpUntil([&] { return m_checks.Calls().size() == 1; }, kLong));
    QSignalSpy answered(&model, &FileOfferDialogViewModel::answered);
    model.rejectCommand()->execute();
    EXPECT_EQ(answered.count(), 1);
    EXPECT_EQ(*model.Answer().TryGetResult(), (FileOfferAnswer{std::nullopt, false}));
    m_checks.Answer("/slow", false);
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.Folder(), FolderState::Closed);
    EXPECT_TRUE(model.errorText().isEmpty());
    EXPECT_FALSE(model.canAccept());
    EXPECT_FALSE(model.showRecheckSpace());
    // A later change of folder checks nothing.
    model.SetSavePath(QStringLiteral("/other"));
    ASSERT_TRUE(Settled(model));
    // Still the one call for "/slow", so "/other" never reached the folder check.
    EXPECT_EQ(m_checks.Calls().size(), 1u);
    model.Accept();
    EXPECT_EQ(*model.Answer().TryGetResult(), (FileOfferAnswer{std::nullopt, false}));
}

TEST_F(FileOfferDialogTest, TheResumeOffsetIsDroppedWithAWarningAwayFromItsFolderAndRestoredThere) {
    auto arguments = Offer(2, "/resume", 500);  // 1000 bytes
    arguments.Calculating = true;
    m_checks.Instant("/resume", true);
    m_checks.Instant("/elsewhere", true);
    // The scripted answers match names exactly, so this spelling needs its own entry although the
    // model treats it as the same folder.
    m_checks.Instant("/RESUME", true);
    FileOfferDialogViewModel& model = Make(std::move(arguments));
    // While the offset is computed nothing is checked and nothing can be accepted.
    ASSERT_TRUE(Settled(model));
    EXPECT_TRUE(m_checks.Calls().empty());
    EXPECT_FALSE(model.acceptCommand()->canExecute());
    EXPECT_EQ(model.message(), QStringLiteral("Incoming batch: 2 files (1000 B)\nCalculating existing files..."));

    // Ends the calculation and starts the first check. 250 of 1000 bytes is the 25.0% shown, and
    // leaves 750 to ask space for.
    model.UpdateResumeOffset(250);
    ASSERT_TRUE(Settled(model));
    EXPECT_EQ(model.message(), QStringLiteral("Resuming batch: 2 files (1000 B)\nResuming from 25.0% (250 B)"));
    EXPECT_TRUE(model.acceptCommand()->canExecute());
    EXPECT_FALSE(model.canChangePath());  // a writable resume folder keeps the resume

    model.SetSavePath(QStringLiteral("/elsewhere"));
    EXPECT_EQ(model.warningText().toStdString(), FileOfferDialogViewModel::ResumeDroppedWarning);
    EXPECT_EQ(model.message(), QStringLiteral("Incoming batch: 2 files (1000 B)"));
    EXPECT_EQ(model.EffectiveResumeOffset(), 0);
    ASSERT_TRUE(Settled(model));
    EXPECT_TRUE(model.canChangePath());

    model.SetSavePath(QStringLiteral("/RESUME"));  // the same folder in other letter case
    ASSERT_TRUE(Settled(model));
    EXPECT_TRUE(model.warningText().isEmpty());
    EXPECT_EQ(model.EffectiveResumeOffset(), 250);
    EXPECT_EQ(model.message(), QStringLiteral("Resuming batch: 2 files (1000 B)\nResuming from 25.0% (250 B)"));
    // The space asked for is what is still missing.
    const auto calls = m_checks.Calls();
    // One check per folder change and none from the calculating phase. The whole 1000 bytes are
    // required only where the resume does not apply.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::pair<std::string, std::int64_t>{"/resume", 750}));
    EXPECT_EQ(calls[1], (std::pair<std::string, std::int64_t>{"/elsewhere", 1000}));
    EXPECT_EQ(calls[2], (std::pair<std::string, std::int64_t>{"/RESUME", 750}));

    // When the resume folder becomes unusable, the folder may be changed again.
    m_checks.Instant("/RESUME", false);
    model.recheckSpaceCommand()->execute();
    // Waits for the state itself, since the task of the previous, finished check would already
    // satisfy Settled if the new one had not started.
    ASSERT_TRUE(PumpUntil([&] { return model.Folder() == FolderState::Unavailable; }, kLong));
    EXPECT_TRUE(model.canChangePath());
}

// Browse opens the picker over the window the view passes (a picker over the main window would be blocked by the
// modal dialog); each picked folder becomes the selected option, and a cancelled picker changes nothing.
TEST_F(FileOfferDialogTest, BrowseOpensThePickerOverTheDialogsWindowAndSelectsThePick) {
    testing::OfferDialogs dialogs;
    // One entry per opening of the picker, in order; the empty one stands for a cancelled picker.
    dialogs.PickedFolders = {"/srv/x", "/srv/y", std::nullopt};
    FileOfferDialogViewModel::Arguments arguments = Offer(2, "/home/user/Downloads");
    arguments.Dialogs = &dialogs;
    for (const char* folder : {"/home/user/Downloads", "/srv/x", "/srv/y"}) {
        m_checks.Instant(folder, true);
    }
    FileOfferDialogViewModel& model = Make(std::move(arguments));
    QObject window;
    for (const char* picked : {"/srv/x", "/srv/y"}) {
        SCOPED_TRACE(picked);
        const std::size_t before = dialogs.PickerOwners.size();
        model.selectFolderCommand()->execute(QVariant::fromValue(&window));
        ASSERT_TRUE(PumpUntil([&] { return model.savePath() == QString::fromUtf8(picked); }, kLong));
        ASSERT_EQ(dialogs.PickerOwners.size(), before + 1);
        EXPECT_EQ(dialogs.PickerOwners.back(), &window);
        EXPECT_EQ(model.folderOptions().value(model.selectedFolderIndex()), QString::fromUtf8(picked));
        ASSERT_TRUE(Settled(model));
        // The next pass runs the same command, so it must be executable again first.
        ASSERT_TRUE(PumpUntil([&] { return model.selectFolderCommand()->canExecuteWith({}); }, kLong));
    }
    model.selectFolderCommand()->execute(QVariant::fromValue(&window));
    // A cancelled picker leaves the path alone, so there is no new path to wait for; the third
    // opening and then the command becoming executable mark the end instead.
    ASSERT_TRUE(PumpUntil([&] { return dialogs.PickerOwners.size() == 3; }, kLong));
    ASSERT_TRUE(PumpUntil([&] { return model.selectFolderCommand()->canExecuteWith({}); }, kLong));
    EXPECT_EQ(model.savePath(), QStringLiteral("/srv/y"));
}

}  // namespace
}  // namespace brevantix

/*
 * Drives the updater against an install tree in a temporary folder, laid out as
 * versions/<version>/brevantix with a current symlink, and a signed feed served over HTTPS by the
 * test itself. One group of tests runs the service inside the test process and tells it through
 * its options which executable it is. The other group starts a real program from the tree and
 * reads its standard output line by line. Outcomes are judged by log lines, by how many requests
 * the feed saw, and by which files and links remain in the tree.
 */
#include "app/services/update/update_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/receive/sha256_hex.hpp"
#include "tests/app/services/https_standin.hpp"
#include "tests/standin/update_feed.hpp"
#include "tests/testkit/child_program.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing::update_service_test {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a literal list. Subfolders are not entered, and a folder that does not exist throws.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An install layout at version 1.0.0 and a signed feed served over HTTPS.
class UpdateTest : public ::testing::Test {
protected:
    // The server takes the feed as its route, so m_feed must be declared before m_https: members
    // are initialised in declaration order, not in the order written here.
    UpdateTest()
        : m_feed(std::make_shared<standin::UpdateFeed>(UpdateService::Channel())),
          m_https(std::vector<std::shared_ptr<standin::IHttpRoute>>{m_feed}) {}

    // Adds a version and makes it the current one. The link target is relative ("versions/1.0.0"),
    // which is the form the read_symlink checks compare with. Creating a link that already exists
    // throws, so a test can call this once for its tree. The owner permissions include execute,
    // which the child-process tests need.
    void Install(const std::string& version, const std::string& bytes) {
        const auto program = m_root / "versions" / version / "brevantix";
        testkit::WriteFile(program, bytes);
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directory_symlink(fs::path("versions") / version, m_root / "current");
    }

    // Address, key and client options come from the fixture's own server and from whatever m_feed
    // holds at the time of the call. A test that starts another server has to replace the address
    // and client options afterwards.
    UpdateOptions Options(std::string executable) const {
        UpdateOptions options;
        options.FeedBase = m_https.Origin() + "/";
        options.PublicKey = m_feed->PublicKey();
        options.Executable = std::move(executable);
        options.Http = m_https.ClientOptions();
        return options;
    }
    // Names the program by its versioned path rather than through current. It is just a string, so
    // a test may use it without calling Install first.
    UpdateOptions InstalledOptions() const { return Options((m_root / "versions/1.0.0/brevantix").string()); }

    std::shared_ptr<standin::UpdateFeed> m_feed;
    HttpsStandIn m_https;
    testkit::TempDir m_dir;
    // Initialised from m_dir, so it has to stay declared after it.
    fs::path m_root = m_dir / "install";
};

TEST_F(UpdateTest, CopyThatIsNotInstalledSendsNoRequest) {
    m_feed->Publish("2.0.0", "new");
    testkit::LogCapture log;
    // This path lies outside any versions folder. A newer release is waiting in the feed, so the
    // false result comes from where the program lies, not from a lack of updates.
    UpdateService service(Options((m_dir / "build" / "brevantix").string()));
    EXPECT_FALSE(m_https.Run(service.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(m_feed->RequestCount(), 0u);
    EXPECT_EQ(log.LinesStartingWith("[Updater] The application is not installed").size(), 1u);
}

TEST_F(UpdateTest, ProgressLogsOnlyQuarters) {
    testkit::LogCapture log;
    // 25 and 100 give one line each, while 10 and 30 give none.
    for (int percent : {10, 25, 30, 100}) UpdateService::LogDownloadProgress(percent);
    EXPECT_EQ(log.LinesStartingWith("[Updater] Downloading update..."),
              (std::vector<std::string>{"[Updater] Downloading update... 25%", "[Updater] Downloading update... 100%"}));
}

// All cases share one install tree. The tree checks at the end of each round therefore also guard
// the next round: a leftover package or staging record from one case would fail there, under that
// case's name.
TEST_F(UpdateTest, UnverifiedOrOlderReleasesAreRefusedAndNothingIsStaged) {
    struct Case {
        std::string Name;
        std::function<void(standin::UpdateFeed&)> Arrange;
        // The start of the log line that must appear exactly once. It tells a release that failed
        // verification from one that was genuine but not newer.
        std::string Logged;
    };
    const std::vector<Case> cases = {
        {"tampered package",
         [](standin::UpdateFeed& feed) {
             feed.Publish("1.1.0", "good program");
             // Both texts are 12 characters long, so a length check alone would let this package
             // through; the content has to be compared. The next case covers the other side, with
             // 21 characters in place of 12.
             feed.Tamper("1.1.0", "evil program");
         },
         "[Updater] Fatal error checking or downloading updates."},
        {"longer package",
         [](standin::UpdateFeed& feed) {
             feed.Publish("1.1.0", "good program");
             feed.Tamper("1.1.0", "good program and more");
         },
         "[Updater] Fatal error checking or downloading updates."},
        {"bad signature",
         [](standin::UpdateFeed& feed) {
             feed.Publish("1.1.0", "good program");
             feed.SignWithOtherKey(true);
         },
         "[Updater] Fatal error checking or downloading updates."},
        {"index of another channel",
         [](standin::UpdateFeed& feed) {
             feed.Publish("1.1.0", "good program");
             feed.SetIndexChannel("linux-other");
         },
         "[Updater] Fatal error checking or downloading updates."},
        {"expired index replayed",
         [](standin::UpdateFeed& feed) {
             feed.Publish("1.1.0", "good program");
             feed.SetIndexExpiry(1700000000);
         },
         "[Updater] Fatal error checking or downloading updates."},
        {"older and same version",
         [](standin::UpdateFeed& feed) {
             feed.Publish("0.9.9", "old program");
             // "1.0" has to compare equal to the installed 1.0.0, and 0.9.9 lower. Nothing is
             // wrong with these releases themselves, so this case ends in the "no newer version"
             // line instead of the error line.
             feed.Publish("1.0", "same program");
         },
         "[Updater] The update check returned no newer version"},
    };
    // Outside the loop because a second Install would fail on the existing current link.
    Install("1.0.0", "current program");
    for (const auto& c : cases) {
        // A new feed for each case keeps published releases, signing and index settings from
        // carrying over to the next one. Replacing m_feed also makes InstalledOptions return the
        // new feed's key.
        m_feed = std::make_shared<standin::UpdateFeed>(UpdateService::Channel());
        HttpsStandIn https(std::vector<std::shared_ptr<standin::IHttpRoute>>{m_feed});
        c.Arrange(*m_feed);
        UpdateOptions options = InstalledOptions();
        // InstalledOptions still names the fixture's server, which serves the feed made in the
        // constructor. Without these replacements the check would never reach the release this
        // case arranged.
        options.FeedBase = https.Origin() + "/";
        options.Http = https.ClientOptions();
        options.PublicKey = m_feed->PublicKey();
        testkit::LogCapture log;
        UpdateService service(options);
        EXPECT_FALSE(https.Run(service.PrepareUpdateSilentlyAsync())) << c.Name;
        EXPECT_EQ(log.LinesStartingWith(c.Logged).size(), 1u) << c.Name;
        // An exact listing, so a staged.json or any temporary file left in the root fails the case
        // as well.
        EXPECT_EQ(Entries(m_root), (std::vector<std::string>{"current", "versions"})) << c.Name;
        EXPECT_EQ(Entries(m_root / "versions"), std::vector<std::string>{"1.0.0"}) << c.Name;
        EXPECT_FALSE(service.Staged()) << c.Name;
    }
}

TEST_F(UpdateTest, ApplyWithNothingStagedWritesOnlyTheErrorLine) {
    testkit::LogCapture log;
    UpdateService service(InstalledOptions());
    m_https.Run(service.ApplyNowAndRestartAsync());
    const auto entries = log.Entries();
    // Exactly one entry: the attempt must not log progress or a second failure besides the error
    // line.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, spdlog::level::err);
    EXPECT_EQ(entries[0].Text, "[Updater] Attempted to apply update, but no update was staged or manager was null.");
}

TEST_F(UpdateTest, FeedMustBeHttps) {
    Install("1.0.0", "current program");
    UpdateOptions options = InstalledOptions();
    options.FeedBase = m_https.StandIn().HttpBase() + "/";
    m_feed->Publish("1.1.0", "good program");
    UpdateService service(options);
    EXPECT_FALSE(m_https.Run(service.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(m_feed->RequestCount(), 0u);
}

TEST_F(UpdateTest, BuildWithoutAnUpdateKeyNeverContactsTheFeedAndWarnsOnce) {
    Install("1.0.0", "current program");
    m_feed->Publish("1.1.0", "good program");
    UpdateOptions options = InstalledOptions();
    options.PublicKey.clear();
    testkit::LogCapture log;
    UpdateService service(options);
    EXPECT_FALSE(m_https.Run(service.PrepareUpdateSilentlyAsync()));
    // The second check on the same service returns false again but must not add a second warning;
    // the single log entry below covers both calls.
    EXPECT_FALSE(m_https.Run(service.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(m_feed->RequestCount(), 0u);
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, spdlog::level::warn);
    EXPECT_EQ(entries[0].Text, "[Updater] This build has no update key; updates are off.");
}

// With 1.0.0 running, 0.9.0 is the nearest older version and is kept as the previous one, 0.8.0 is
// removed, and 1.1.0 stays because it is newer. The feed has no release, so the check returns
// false, yet the clean-up still takes place.
TEST_F(UpdateTest, FirstCheckKeepsTheRunningThePreviousAndNewerVersions) {
    for (const char* version : {"0.8.0", "0.9.0", "1.1.0"}) {
        testkit::WriteFile(m_root / "versions" / version / "brevantix", "old program");
    }
    // The suffix means this is not a finished version folder. The clean-up must leave it alone,
    // since removing it would break a download still in progress elsewhere.
    testkit::WriteFile(m_root / "versions" / "1.2.0.partial" / "brevantix", "a download of another instance");
    Install("1.0.0", "current program");
    testkit::LogCapture log;
    UpdateService service(InstalledOptions());
    EXPECT_FALSE(m_https.Run(service.PrepareUpdateSilentlyAsync()));
    EXPECT_EQ(Entries(m_root / "versions"), (std::vector<std::string>{"0.9.0", "1.0.0", "1.1.0", "1.2.0.partial"}));
    EXPECT_EQ(log.LinesStartingWith("[Updater] Removed the old version 0.8.0.").size(), 1u);

    // Not started through current (the switch back after a failed start): nothing is removed.
    testkit::WriteFile(m_root / "versions" / "0.7.0" / "brevantix", "old program");
    UpdateOptions options = InstalledOptions();
    options.Executable = (m_root / "versions/0.9.0/brevantix").string();
    UpdateService other(options);
    EXPECT_FALSE(m_https.Run(other.PrepareUpdateSilentlyAsync()));
    EXPECT_TRUE(fs::exists(m_root / "versions" / "0.7.0"));
}

// The hook runs before the log is open: what it says reaches the log once that is open.
TEST_F(UpdateTest, StartupHookLinesAreWrittenOnceTheLogIsOpen) {
    Install("1.0.0", "current program");
    testkit::WriteFile(m_root / "versions" / "1.1.0" / "brevantix", "changed program");
    testkit::WriteFile(m_root / "staged.json", "{\"version\":\"1.1.0\",\"sha256\":\"" + std::string(64, 'A') + "\"}");
    // Runs before LogCapture exists, so the message has to be held in state that outlives the
    // call; both hook functions are static and no service object is involved. The recorded hash
    // has the right length but is not that of "changed program", which leads to the refusal.
    UpdateService::RunStartupHook((m_root / "versions/1.0.0/brevantix").string());
    testkit::LogCapture log;
    UpdateService::WriteStartupHookLines();
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[Updater] The staged update 1.1.0 does not match its hash; it was removed."));
    // Writing the held lines also clears them, so a second call adds nothing.
    UpdateService::WriteStartupHookLines();
    EXPECT_EQ(log.Entries().size(), 1u) << "written once";
    EXPECT_EQ(Entries(m_root / "versions"), std::vector<std::string>{"1.0.0"});
}

// The real program, installed as 1.0.0, updates itself to 1.1.0 (the same program file served by the feed).
class InstalledProgramTest : public UpdateTest {
protected:
    // Both versions consist of the same bytes. The version the program prints can therefore only
    // come from the folder it was started from, which is what lets the tests tell the old copy
    // from the new one.
    void SetUp() override {
        m_program = testkit::ReadFile(BREVANTIX_UPDATE_PEER);
        Install("1.0.0", m_program);
        m_feed->Publish("1.1.0", m_program);
    }
    // Starts the program through current, so whichever version the link names at that moment is
    // the one that runs. The peer expects exactly four arguments in this order and exits with 2
    // for any other number.
    std::vector<std::string> Command(const std::string& mode) const {
        return {(m_root / "current" / "brevantix").string(), mode, m_https.Origin() + "/", m_feed->PublicKey(),
                m_https.CaFile()};
    }

    std::string m_program;
};

TEST_F(InstalledProgramTest, VerifiedUpdateIsStagedAppliedAndTheNewProgramRuns) {
    testkit::ChildProgram child(Command("run"), {});
    EXPECT_EQ(child.ReadLine(), "running 1.0.0");
    EXPECT_EQ(child.ReadLine(), "prepared true");
    // The new copy writes to the same output as the old one. It gets the same arguments, so it
    // checks the feed too, finds that 1.1.0 is no longer newer and prints "prepared false". The
    // old copy never reaches its own "done" line.
    EXPECT_EQ(child.ReadLine(), "running 1.1.0") << "restarted as the new version";
    EXPECT_EQ(child.ReadLine(), "prepared false");
    EXPECT_EQ(child.ReadLine(), "done");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(fs::read_symlink(m_root / "current"), fs::path("versions/1.1.0"));
    // No staged.json remains once the update is applied, so the next start has nothing to switch
    // to.
    EXPECT_EQ(Entries(m_root), (std::vector<std::string>{"current", "versions"}));
}

// A verified release that cannot be started (not a program): current points back at the running version.
TEST_F(InstalledProgramTest, AReleaseThatCannotStartSwitchesCurrentBack) {
    // SetUp has already published 1.1.0; the higher 1.2.0 is the one that gets staged. It passes
    // verification because the feed signed these very bytes, so the failure comes when it is
    // started.
    m_feed->Publish("1.2.0", "not a program");
    testkit::ChildProgram child(Command("run"), {});
    EXPECT_EQ(child.ReadLine(), "running 1.0.0");
    EXPECT_EQ(child.ReadLine(), "prepared true");
    EXPECT_EQ(child.ReadLine(), "done") << "the apply failed and the program runs on";
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(fs::read_symlink(m_root / "current"), fs::path("versions/1.0.0"));

    // The same at start: the hook switches back and this version runs on.
    testkit::WriteFile(m_root / "staged.json",
                       "{\"version\":\"1.2.0\",\"sha256\":\"" + Sha256Hex::Of("not a program") + "\"}");
    // The record just written carries the true hash of those bytes, so this case is not a hash
    // mismatch like the one in the next test. In hook mode the peer prints its version and returns
    // without checking the feed.
    testkit::ChildProgram hook(Command("hook"), {});
    EXPECT_EQ(hook.ReadLine(), "running 1.0.0");
    EXPECT_EQ(hook.Wait(), 0);
    EXPECT_EQ(fs::read_symlink(m_root / "current"), fs::path("versions/1.0.0"));
}

TEST_F(InstalledProgramTest, StartupHookSwitchesOnlyToAStagedReleaseThatStillMatches) {
    {
        testkit::ChildProgram stage(Command("stage"), {});
        EXPECT_EQ(stage.ReadLine(), "running 1.0.0");
        EXPECT_EQ(stage.ReadLine(), "prepared true");
        EXPECT_EQ(stage.ReadLine(), "again false");
        EXPECT_EQ(stage.Wait(), 0);
    }
    ASSERT_TRUE(fs::exists(m_root / "staged.json"));
    // Changed on disk after staging: the hook refuses it and the running version stays.
    testkit::WriteFile(m_root / "versions/1.1.0/brevantix", m_program + "x");
    {
        testkit::ChildProgram hook(Command("hook"), {});
        // One added byte is enough to break the match. The refusal removes both the version folder
        // and the staging record, as the two checks below confirm.
        EXPECT_EQ(hook.ReadLine(), "running 1.0.0");
        EXPECT_EQ(hook.Wait(), 0);
    }
    EXPECT_EQ(Entries(m_root / "versions"), std::vector<std::string>{"1.0.0"});
    EXPECT_FALSE(fs::exists(m_root / "staged.json"));

    {
        testkit::ChildProgram stage(Command("stage"), {});
        EXPECT_EQ(stage.ReadLine(), "running 1.0.0");
        // A refused copy does not block its version: 1.1.0 can be downloaded and staged again.
        EXPECT_EQ(stage.ReadLine(), "prepared true");
        EXPECT_EQ(stage.Wait(), 0);
    }
    testkit::ChildProgram hook(Command("hook"), {});
    // The hook runs before the peer prints its version. The old copy is replaced before it gets to
    // print, and the first line already comes from 1.1.0.
    EXPECT_EQ(hook.ReadLine(), "running 1.1.0");
    EXPECT_EQ(hook.Wait(), 0);
    EXPECT_EQ(fs::read_symlink(m_root / "current"), fs::path("versions/1.1.0"));
}

}  // namespace
}  // namespace brevantix::testing::update_service_test

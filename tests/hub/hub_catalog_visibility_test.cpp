/*
 * Builds real folder trees in a temporary directory and asks the catalog service which entries a
 * member may see, download or upload into. Each test that involves rules first writes the files,
 * then makes a snapshot of nodes and access rules, then an evaluator for one member, and passes
 * these to the static Catalog methods. Methods for live entries mostly take the path relative to
 * the mount, which the rules use, and those that walk the disk also take the absolute path. The
 * last test takes away read permission and therefore may have to run its checks in a child
 * process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/hub/hub_file_catalog_service.hpp"
#include "tests/hub/hub_acl_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_catalog_visibility_test {
namespace {

using namespace hub_test;
namespace fs = std::filesystem;
using Catalog = HubFileCatalogService;

// The test framework builds a new fixture for each test, so every test has a directory of its own.
// Only the "linked" subfolder belongs to the mount, and whatever a test writes beside it lies
// outside.
class HubCatalogVisibilityTest : public ::testing::Test {
protected:
    std::string Linked() const { return (m_dir / "linked").string(); }
    // Gives the disk path for a path relative to the mount. Both have to name the same entry when
    // they are passed together.
    std::string Path(const std::string& relative) const { return (m_dir / "linked" / relative).string(); }

    // A top-level folder node whose source is the linked folder. It only names the path, so a test
    // has to write something there before the folder exists.
    HubVirtualNode Mount() const { return TestNode(kMount, std::nullopt, HubNodeKind::Folder, "Mount", Linked()); }

    testkit::TempDir m_dir;
};

TEST_F(HubCatalogVisibilityTest, DeepBrowseRuleExposesExactlyTheFolderChain) {
    for (const char* file : {"a/b/target.txt", "a/b/other.txt", "a/side/x.txt", "c/y.txt", "top.txt"}) {
        testkit::WriteFile(m_dir / "linked" / file, "x");
    }
    // The single rule names one file, for kMemberA, with the scope ItemOnly. In restrictive mode
    // nothing else is granted, so whatever else shows up does so only because it leads to that
    // file.
    const HubProjectSnapshot snapshot = MakeSnapshot(
        HubAccessMode::Restrictive, {Mount()},
        {Selected(LiveRule(1, kMount, "a/b/target.txt", HubPermission::Browse, HubAclScope::ItemOnly), {kMemberA})});
    const HubAclEvaluator member(snapshot, kMemberA);

    EXPECT_TRUE(Catalog::CanExposeStoredNode(snapshot, member, Mount()));
    EXPECT_TRUE(Catalog::HasVisibleDiskChild(snapshot, member, Mount()));
    struct Case {
        const char* Path;
        bool IsDirectory;
        bool Shown;
    };
    // The folders a and a/b are shown as the way to target.txt. Its neighbour other.txt is not,
    // nor are a/side and c, which hold files but no granted one.
    for (const Case& c : std::vector<Case>{{"a", true, true},
                                           {"a/b", true, true},
                                           {"a/b/target.txt", false, true},
                                           {"a/b/other.txt", false, false},
                                           {"a/side", true, false},
                                           {"c", true, false},
                                           {"top.txt", false, false}}) {
        EXPECT_EQ(Catalog::CanExposeLive(snapshot, member, kMount, c.Path, c.IsDirectory), c.Shown) << c.Path;
    }
    EXPECT_TRUE(Catalog::HasVisibleLiveChild(snapshot, member, kMount, "a", Path("a")));
    // The folder a/side does contain x.txt on disk, so the answer comes from the rules and not
    // from an empty folder.
    EXPECT_FALSE(Catalog::HasVisibleLiveChild(snapshot, member, kMount, "a/side", Path("a/side")));
    EXPECT_FALSE(Catalog::HasVisibleLiveChild(snapshot, member, kMount, "c", Path("c")));
    // Browse gives nothing to download.
    EXPECT_FALSE(Catalog::HasDownloadableStoredContent(snapshot, member, Mount()));

    // Another member sees nothing of it.
    const HubAclEvaluator other(snapshot, kMemberB);
    EXPECT_FALSE(Catalog::CanExposeStoredNode(snapshot, other, Mount()));
    EXPECT_FALSE(Catalog::HasVisibleDiskChild(snapshot, other, Mount()));
    EXPECT_FALSE(Catalog::CanExposeLive(snapshot, other, kMount, "a", true));
}

TEST_F(HubCatalogVisibilityTest, UploadAloneExposesAFolderButNeverAFile) {
    testkit::WriteFile(m_dir / "linked/drop/keep.txt", "x");
    testkit::WriteFile(m_dir / "linked/deep/er/inbox/keep.txt", "x");
    testkit::WriteFile(m_dir / "linked/file.txt", "x");
    const HubVirtualNode box = TestNode(Id(20), std::nullopt, HubNodeKind::Folder, "Box", std::nullopt);
    // None of these rules is wrapped in Selected, and they apply to kMemberA all the same. The box
    // is a folder without a source, so its upload rule is tested with no disk behind it.
    const HubProjectSnapshot snapshot = MakeSnapshot(
        HubAccessMode::Restrictive, {Mount(), box},
        {LiveRule(1, kMount, "drop", HubPermission::Upload, HubAclScope::ItemOnly),
         LiveRule(2, kMount, "file.txt", HubPermission::Upload), NodeRule(3, box.NodeId, HubPermission::Upload),
         LiveRule(4, kMount, "deep/er/inbox", HubPermission::Upload, HubAclScope::ItemOnly)});
    const HubAclEvaluator member(snapshot, kMemberA);

    EXPECT_TRUE(Catalog::CanExposeLive(snapshot, member, kMount, "drop", true));
    // The upload rule names the file itself, yet it stays hidden: an upload right only makes sense
    // for a folder.
    EXPECT_FALSE(Catalog::CanExposeLive(snapshot, member, kMount, "file.txt", false));
    EXPECT_TRUE(Catalog::CanExposeStoredNode(snapshot, member, box));
    EXPECT_TRUE(Catalog::CanExposeLive(snapshot, member, kMount, "deep", true));  // an upload folder below
    // The folder holds keep.txt, so there would be content to download if the upload right allowed
    // it.
    EXPECT_FALSE(Catalog::HasDownloadableLiveContent(snapshot, member, kMount, "drop", Path("drop"), true));

    EXPECT_TRUE(Catalog::HasUploadableLiveFolder(member, kMount, "", Linked()));
    // The upload folder is deep/er/inbox, two levels below the start, so the search has to go
    // further than the direct children.
    EXPECT_TRUE(Catalog::HasUploadableLiveFolder(member, kMount, "deep", Path("deep")));
    // The folder itself is not tested, only folders below it.
    EXPECT_FALSE(Catalog::HasUploadableLiveFolder(member, kMount, "drop", Path("drop")));
}

TEST_F(HubCatalogVisibilityTest, StoredNodesCountOnlyWhenTheirSourceExists) {
    testkit::WriteFile(m_dir / "file.txt", "x");
    fs::create_directories(m_dir / "folder");
    const std::string file = (m_dir / "file.txt").string();
    const std::string folder = (m_dir / "folder").string();
    struct Case {
        HubNodeKind Kind;
        std::optional<std::string> Source;
        bool Available;
    };
    // A folder may do without a source, while a file may not. Where a source is given, it must
    // exist and be of the node's own kind: a file node pointing at a folder is unavailable, and so
    // is the reverse.
    for (const Case& c : std::vector<Case>{{HubNodeKind::Folder, std::nullopt, true},
                                           {HubNodeKind::File, std::nullopt, false},
                                           {HubNodeKind::File, "", false},
                                           {HubNodeKind::File, file, true},
                                           {HubNodeKind::File, folder, false},
                                           {HubNodeKind::Folder, folder, true},
                                           {HubNodeKind::Folder, file, false},
                                           {HubNodeKind::Folder, (m_dir / "gone").string(), false}}) {
        EXPECT_EQ(Catalog::IsStoredNodeAvailable(TestNode(Id(1), std::nullopt, c.Kind, "n", c.Source)), c.Available)
            << c.Source.value_or("(none)");
    }

    // A virtual file is never shown or counted, even with a rule granting it.
    const HubVirtualNode parent = TestNode(Id(10), std::nullopt, HubNodeKind::Folder, "Parent", std::nullopt);
    const HubVirtualNode virtualFile = TestNode(Id(11), parent.NodeId, HubNodeKind::File, "ghost", std::nullopt);
    const HubVirtualNode realFile = TestNode(Id(12), parent.NodeId, HubNodeKind::File, "real", file);
    // The first pass gives the parent only the virtual file, the second adds a real one. The
    // parent has no rule of its own, so its answers depend on its children alone.
    for (const bool withReal : {false, true}) {
        std::vector<HubVirtualNode> nodes = {parent, virtualFile};
        if (withReal) nodes.push_back(realFile);
        // In the first pass rule 2 names a node that is not in the snapshot, and the parent must
        // still stay hidden.
        const HubProjectSnapshot snapshot = MakeSnapshot(HubAccessMode::Restrictive, nodes,
                                                         {NodeRule(1, virtualFile.NodeId, HubPermission::Download),
                                                          NodeRule(2, realFile.NodeId, HubPermission::Download)});
        const HubAclEvaluator member(snapshot, kMemberA);
        EXPECT_EQ(Catalog::CanExposeStoredNode(snapshot, member, parent), withReal);
        EXPECT_EQ(Catalog::HasDownloadableStoredContent(snapshot, member, parent), withReal);
        // A caller's availability test replaces the disk check.
        EXPECT_TRUE(Catalog::CanExposeStoredNode(snapshot, member, parent, [](const HubVirtualNode&) { return true; }));
    }
}

TEST_F(HubCatalogVisibilityTest, LinksNeverCountAndOddNamesAreSkipped) {
    testkit::WriteFile(m_dir / "elsewhere/real.txt", "x");
    fs::create_directories(m_dir / "linked/only-links");
    // Both links lead to things that exist, so a "no" comes from their being links and not from a
    // missing target.
    fs::create_symlink(m_dir / "elsewhere/real.txt", m_dir / "linked/only-links/file-link");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "linked/only-links/dir-link");
    // The byte FF never occurs in valid UTF-8, and the next name contains a line break. Linux
    // allows both as file names.
    testkit::WriteFile(m_dir / "linked/odd/bad\xff.txt", "x");
    testkit::WriteFile(m_dir / "linked/odd/line\nbreak.txt", "x");
    testkit::WriteFile(m_dir / "linked/plain/real.txt", "x");
    // Permissive: everything real is visible and downloadable, so only a link could make these answer yes.
    const HubProjectSnapshot snapshot = MakeSnapshot(HubAccessMode::Permissive, {Mount()}, {});
    const HubAclEvaluator member(snapshot, kMemberA);
    for (const char* folder : {"only-links", "odd"}) {
        EXPECT_FALSE(Catalog::HasVisibleLiveChild(snapshot, member, kMount, folder, Path(folder))) << folder;
        EXPECT_FALSE(Catalog::HasDownloadableLiveContent(snapshot, member, kMount, folder, Path(folder), false))
            << folder;
    }
    // The counter-check: an ordinary file in the same mount makes both answers yes, so the
    // refusals above are not due to the setup.
    EXPECT_TRUE(Catalog::HasVisibleLiveChild(snapshot, member, kMount, "plain", Path("plain")));
    EXPECT_TRUE(Catalog::HasDownloadableLiveContent(snapshot, member, kMount, "plain", Path("plain"), false));
}

// Runs `checks` without the right to read a mode-000 folder: directly for an unprivileged user, else (as root,
// who reads everything) in a forked child under the uid and gid 65534. `checks` answers its failures.
void RunUnprivileged(const std::function<std::string()>& checks) {
    // Root passes permission checks, so a mode-000 folder would stay readable and the test would
    // prove nothing. Other users are held back by the mode itself.
    if (::geteuid() != 0) {
        const std::string failures = checks();
        EXPECT_EQ(failures, "");
        return;
    }
    // The child gets a copy of the whole process, so the closure and all it refers to stay usable
    // there. A failure recorded by the test framework in the child would never reach the parent,
    // which is why `checks` returns text.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to go first: once setuid has given up root, setgid would be refused. The
        // _exit below ends the child without running destructors or exit handlers, so the copied
        // fixture does not clean up the directory still used by the parent.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && checks().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so WIFEXITED is tested before the code is
    // read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged checks failed";
}

TEST_F(HubCatalogVisibilityTest, UnreadableFolderAnswersNoWithoutBreakingTheWalkAroundIt) {
    testkit::WriteFile(m_dir / "linked/locked/inside.txt", "x");
    testkit::WriteFile(m_dir / "linked/locked/sub/deeper.txt", "x");
    testkit::WriteFile(m_dir / "linked/open/granted.txt", "x");
    // Sets the modes explicitly so that the other uid can pass through, whatever the umask was.
    // The iterator does not visit the starting directory itself, which therefore gets its mode
    // separately.
    for (const auto& entry : fs::recursive_directory_iterator(m_dir.Path())) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(m_dir.Path(), fs::perms(0755));
    // Comes after the loop, which would otherwise reset the mode or, for an ordinary user, fail on
    // entering the folder.
    fs::permissions(m_dir / "linked/locked", fs::perms::none);
    // The rules grant browse and upload on the locked folder and download on its subfolder. The
    // "no" answers below thus come from the unreadable disk and not from a missing right.
    const HubProjectSnapshot snapshot = MakeSnapshot(
        HubAccessMode::Restrictive, {Mount()},
        {LiveRule(1, kMount, "locked", HubPermission::Browse), LiveRule(2, kMount, "locked", HubPermission::Upload),
         LiveRule(3, kMount, "open/granted.txt", HubPermission::Download),
         LiveRule(4, kMount, "locked/sub", HubPermission::Download)});
    const std::string locked = Path("locked");
    RunUnprivileged([&] {
        std::string failures;
        // Collects the names of failed checks. An empty string means that all passed, which is
        // what RunUnprivileged tests for.
        auto check = [&](bool ok, const char* what) {
            if (!ok) failures += std::string(what) + "; ";
        };
        const HubAclEvaluator member(snapshot, kMemberA);
        check(!Catalog::HasVisibleLiveChild(snapshot, member, kMount, "locked", locked), "visible child");
        check(!Catalog::HasDownloadableLiveContent(snapshot, member, kMount, "locked", locked, false), "download");
        check(!Catalog::HasUploadableLiveFolder(member, kMount, "", locked), "upload");
        // The walk of the enclosing folder goes on past the unreadable one.
        check(Catalog::HasDownloadableLiveContent(snapshot, member, kMount, "", Linked(), false), "outer download");
        check(Catalog::HasDownloadableStoredContent(snapshot, member, Mount()), "stored download");
        check(Catalog::HasVisibleDiskChild(snapshot, member, Mount()), "outer visible");
        return failures;
    });
    fs::permissions(m_dir / "linked/locked", fs::perms(0755));  // so that the folder can be removed
}

}  // namespace
}  // namespace brevantix::hub_catalog_visibility_test

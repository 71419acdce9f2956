/*
 * Runs the collision check against small folder trees on the real disk: a test prepares a
 * destination, builds a manifest of offered paths, and compares the collisions or the refusal with
 * what it expects. Describe folds a collision into one line such as "a.txt file/file rename", and
 * ErrorOf turns a refusal into its text, so the tables stay readable. Other tests put a
 * case-insensitive file system in place of the real one, follow the revision hash over the files
 * to be overwritten, and check the rules that turn an inspection into a refusal.
 */
#include "engine/receive/receive_collisions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stop_token>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/receive_policy_rules.hpp"
#include "tests/receive/receive_test_util.hpp"

namespace brevantix::receive_collisions_test {
namespace {

namespace fs = std::filesystem;
using receivetest::ManifestOf;
using P = ReceiveStoragePolicy;

// The incoming kind stands before the existing one, so "f file/directory reject" is a file offered
// where a folder exists. The fields are dereferenced unchecked and must all be set.
std::string Describe(const ReceiveCollision& c) {
    return *c.RelativePath + " " + *c.IncomingKind + "/" + *c.ExistingKind + " " + *c.Resolution;
}

std::vector<std::string> Describe(const ReceiveInspection& inspection) {
    std::vector<std::string> lines;
    for (const auto& c : inspection.Collisions) lines.push_back(Describe(c));
    return lines;
}

// An empty result means that nothing was thrown. The type of the exception is lost here, so tests
// that depend on it catch it themselves.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each scenario is an existing destination and an offered tree; each row the outcome under one mode: the
// collision lines, or the error text.
struct Scenario {
    const char* Name;
    // Gets a destination that already exists, and may also create things beside it, as the link
    // scenario does.
    std::function<void(const fs::path&)> Prepare;
    std::vector<std::string> Offered;
};

// The position in this list is the index into the lists of every Row, so a new or moved scenario
// needs the same change in each of them.
const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"file over file", [](const fs::path& d) { testkit::WriteFile(d / "a.txt", "old"); }, {"a.txt"}},
        {"folder over folder",
         [](const fs::path& d) {
             testkit::WriteFile(d / "d/x", "old");
             fs::create_directories(d / "d/sub");
         },
         {"d/x", "d/y", "d/sub/z"}},
        {"file over folder", [](const fs::path& d) { fs::create_directories(d / "f"); }, {"f"}},
        {"link",
         [](const fs::path& d) {
             fs::create_directories(d / "../outside");
             testkit::WriteFile(d / "../outside/x", "secret");
             // The link text is resolved from the folder that holds the link, so it leads to a
             // sibling of the destination. Entering the link would therefore leave the
             // destination, where a file "x" is waiting to be found.
             fs::create_directory_symlink("../outside", d / "l");
         },
         {"l/x"}},
        {"staging folder at the root", [](const fs::path& d) { fs::create_directories(d / ".bx_part_abc"); },
         {".bx_part_abc/x"}},
    };
    return scenarios;
}

const std::string kLinkError = "The destination path 'l' is a link and cannot receive files.";
const std::string kStagingError = "An incoming item conflicts with a protected transfer staging directory.";

struct Row {
    P Policy;
    std::vector<std::vector<std::string>> Collisions;  // per scenario; empty when Errors names one
    std::vector<std::string> Errors;                   // per scenario; "" when it succeeds
};

TEST(ReceiveCollisionInspector, CollisionTableForEveryMode) {
    // For modes that give every collision the same resolution, whatever the kinds. "l/x" has no
    // line although the link's target holds an "x", because a link is reported and not entered.
    // "d/y" and "d/sub/z" have none because nothing exists there.
    auto same = [](const std::string& r) {
        return std::vector<std::vector<std::string>>{
            {"a.txt file/file " + r},
            {"d directory/directory " + r, "d/x file/file " + r, "d/sub directory/directory " + r},
            {"f file/directory " + r},
            {"l directory/directory " + r},
            {".bx_part_abc directory/directory " + r}};
    };
    // For modes that work inside existing folders: a folder over a folder merges, a file over a
    // file takes the mode's own word, and a file over a folder is rejected even when overwriting.
    // The last two lists are empty because those scenarios end in an error.
    auto guarded = [](const std::string& fileOverFile) {
        return std::vector<std::vector<std::string>>{
            {"a.txt file/file " + fileOverFile},
            {"d directory/directory merge", "d/x file/file " + fileOverFile, "d/sub directory/directory merge"},
            {"f file/directory reject"},
            {},
            {}};
    };
    // One entry per scenario, in the same order; the loop below indexes without a bounds check, so
    // the lengths must match.
    const std::vector<std::string> plain = {"", "", "", "", ""};
    const std::vector<std::string> protectedErrors = {"", "", "", kLinkError, kStagingError};
    const std::vector<Row> rows = {
        {P::Rename, same("rename"), plain},
        {P::TransferFolder, same("isolate"), plain},
        {P::Overwrite, guarded("overwrite"), protectedErrors},
        {P::RejectTransfer, guarded("reject"), protectedErrors},
        {P::RejectItems, guarded("reject"), protectedErrors},
        {P::Legacy, same("rename"), plain},
    };
    for (const auto& row : rows) {
        for (std::size_t s = 0; s < Scenarios().size(); ++s) {
            const auto& scenario = Scenarios()[s];
            testkit::TempDir temp;
            // A subfolder of the temporary folder, so that the "../outside" of the link scenario
            // still lies within it and is removed with it. Each pair of mode and scenario starts
            // with a new one.
            const fs::path destination = temp / "dest";
            fs::create_directories(destination);
            scenario.Prepare(destination);
            const auto manifest = ManifestOf(scenario.Offered);
            SCOPED_TRACE(std::string(scenario.Name) + " under mode " + std::to_string(static_cast<int>(row.Policy)));
            if (!row.Errors[s].empty()) {
                // ErrorOf would hide the type, and here it has to be an IOException as well as the
                // right text.
                try {
                    ReceiveCollisionInspector::Inspect(manifest, destination, row.Policy);
                    ADD_FAILURE() << "no error";
                } catch (const IOException& e) {
                    EXPECT_EQ(e.what(), row.Errors[s]);
                }
                continue;
            }
            const auto inspection = ReceiveCollisionInspector::Inspect(manifest, destination, row.Policy);
            EXPECT_EQ(Describe(inspection), row.Collisions[s]);
        }
    }
}

// A number that stands for no mode gets the strictest outcome: even a folder over a folder is
// rejected, where the named modes would merge, rename or isolate it. "d/x" does not exist, so it
// adds no line.
TEST(ReceiveCollisionInspector, UnknownModeRejectsEveryCollision) {
    testkit::TempDir temp;
    fs::create_directories(temp / "d");
    const auto inspection =
        ReceiveCollisionInspector::Inspect(ManifestOf({"d/x"}), temp.Path(), static_cast<P>(9));
    EXPECT_EQ(Describe(inspection), (std::vector<std::string>{"d directory/directory reject"}));
}

TEST(ReceiveCollisionInspector, LinksAreClassifiedByTargetAndNeverEntered) {
    testkit::TempDir temp;
    const fs::path d = temp / "dest";
    testkit::WriteFile(temp / "target.bin", "12345");
    fs::create_directories(temp / "folder");
    testkit::WriteFile(temp / "folder/inner", "x");
    fs::create_directories(d);
    fs::create_symlink(temp / "target.bin", d / "file-link");
    fs::create_directory_symlink(temp / "folder", d / "dir-link");
    // The target does not exist, but the link still occupies the name. It must count as an
    // existing file and not as a free path.
    fs::create_symlink(temp / "missing", d / "dangling");

    const auto inspection = ReceiveCollisionInspector::Inspect(
        ManifestOf({"file-link", "dir-link/inner", "dangling"}), d.string(), P::Rename);
    ASSERT_EQ(inspection.Collisions.size(), 3u);  // dir-link/inner is not visited
    EXPECT_EQ(Describe(inspection.Collisions[0]), "file-link file/file rename");
    EXPECT_EQ(inspection.Collisions[0].ExistingLength, 5);  // the target's length
    EXPECT_EQ(Describe(inspection.Collisions[1]), "dir-link directory/directory rename");
    EXPECT_EQ(Describe(inspection.Collisions[2]), "dangling file/file rename");

    // Reading a link gives both facts at once: that it is a link, and the kind of its target.
    const auto info = ReceiveFileSystem::Default().Read((d / "dir-link").string());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsLink);
    EXPECT_TRUE(info->IsDirectory);
    EXPECT_EQ(ReceiveCollisionInspector::Inspect(ManifestOf({"file-link"}), d.string(), P::TransferFolder)
                  .Collisions[0]
                  .Resolution,
              "isolate");
    // The same link that Rename and TransferFolder merely list is an error for a mode that would
    // use the existing name.
    EXPECT_EQ(ErrorOf([&] { ReceiveCollisionInspector::Inspect(ManifestOf({"file-link"}), d, P::Overwrite); }),
              "The destination path 'file-link' is a link and cannot receive files.");
    // A link deeper down is refused at its own path.
    fs::create_directories(d / "real");
    fs::create_symlink(temp / "target.bin", d / "real/x");
    EXPECT_EQ(ErrorOf([&] { ReceiveCollisionInspector::Inspect(ManifestOf({"real/x"}), d, P::RejectItems); }),
              "The destination path 'real/x' is a link and cannot receive files.");
}

TEST(ReceiveCollisionInspector, AmbiguousOfferedTreesAreRefused) {
    struct Case {
        std::vector<std::string> Paths;
        std::string Error;
    };
    // The error names the later of the two clashing paths, so swapping "docs" and "docs/x" changes
    // the text. "Photos" and "photos" clash although their files differ, because a file system
    // that ignores case would make them one folder. In the last row two markers share a folder
    // with a real file and none of them clash.
    const std::vector<Case> cases = {
        {{"Photos/a.jpg", "photos/b.jpg"}, "The incoming path 'photos/b.jpg' is ambiguous or duplicated."},
        {{"docs", "docs/x"}, "The incoming path 'docs/x' is ambiguous or duplicated."},
        {{"docs/x", "docs"}, "The incoming path 'docs' is ambiguous or duplicated."},
        {{"a\\b", "a/b"}, "The incoming path 'a/b' is ambiguous or duplicated."},
        // The same name in composed and decomposed form.
        {{"caf\xC3\xA9/a", "cafe\xCC\x81/b"}, "The incoming path 'cafe\xCC\x81/b' is ambiguous or duplicated."},
        {{"d/1.brevantix-temp", "d/2.BREVANTIX-TEMP", "d/x"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Paths.back());
        EXPECT_EQ(ErrorOf([&] { ReceiveCollisionInspector::BuildTree(ManifestOf(c.Paths)); }), c.Error);
    }
    // A marker stands for its folder and is no child itself, so "d" exists with no children. Its
    // suffix is matched without regard to case, and the second marker adds nothing to "d".
    const auto tree = ReceiveCollisionInspector::BuildTree(ManifestOf({"d/1.brevantix-temp", "d/2.BREVANTIX-TEMP",
                                                                       "top.brevantix-temp"}));
    ASSERT_EQ(tree->Children.size(), 1u);  // a marker at the root adds nothing
    EXPECT_EQ(tree->Children[0]->Name, "d");
    EXPECT_TRUE(tree->Children[0]->IsDirectory);
    EXPECT_TRUE(tree->Children[0]->Children.empty());
}

TEST(ReceiveCollisionInspector, DestinationStates) {
    testkit::TempDir temp;
    // A destination that does not exist holds nothing to collide with, so the result is empty in
    // each of these modes and not an error.
    for (int mode = 0; mode <= 5; ++mode)
        EXPECT_TRUE(ReceiveCollisionInspector::Inspect(ManifestOf({"a"}), (temp / "missing").string(),
                                                       static_cast<P>(mode))
                        .Collisions.empty());
    testkit::WriteFile(temp / "file", "x");
    EXPECT_EQ(ErrorOf([&] { ReceiveCollisionInspector::Inspect(ManifestOf({"a"}), temp / "file", P::Rename); }),
              "The receive destination must be a directory.");
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(ReceiveCollisionInspector::Inspect(ManifestOf({"a"}), temp.Path(), P::Rename, stop.get_token()),
                 OperationCanceledException);
}

// A case-insensitive file system over the real one: a read finds an entry whose name matches ignoring case.
class CaseInsensitiveFileSystem : public IReceiveFileSystem {
public:
    std::optional<ReceivePathInfo> Read(const std::string& path) const override {
        const fs::path p(path);
        // An exact match wins, so the folder is searched only for names that differ in case.
        if (auto exact = ReceiveFileSystem::Default().Read(path)) return exact;
        // Without this check, directory_iterator would throw for a missing parent, where the
        // answer should be that nothing was found.
        if (!fs::is_directory(p.parent_path())) return std::nullopt;
        for (const auto& entry : fs::directory_iterator(p.parent_path()))
            if (EqualsOrdinalIgnoreCase(entry.path().filename().string(), p.filename().string()))
                return ReceiveFileSystem::Default().Read(entry.path().string());
        return std::nullopt;
    }
    std::vector<ReceivePathInfo> List(const std::string& directory,
                                      const std::function<bool(const std::string&)>& contains) const override {
        // Counts the calls so that a test can tell a folder listing from single reads. The listing
        // itself is passed on unchanged, so names still come back in the spelling on disk.
        ++Listings;
        return ReceiveFileSystem::Default().List(directory, contains);
    }
    // Mutable because List is const in the interface.
    mutable int Listings = 0;
};

TEST(ReceiveCollisionInspector, CaseOnlyDifferencesDependOnTheFileSystemWithOrWithoutListing) {
    // With no siblings one name is offered and looked up by itself; with eight there are nine, and
    // the folder is listed once. Both ways have to give the same collisions.
    for (int siblings : {0, 8}) {
        testkit::TempDir temp;
        testkit::WriteFile(temp / "Report.TXT", "1234");
        std::vector<std::string> offered = {"report.txt"};
        for (int i = 0; i < siblings; ++i) offered.push_back("other" + std::to_string(i));
        const auto manifest = ManifestOf(offered);
        SCOPED_TRACE(offered.size());
        const bool listed = offered.size() >= 9;

        // On the real file system "report.txt" and "Report.TXT" are two names, so nothing
        // collides. This expectation needs a temporary folder on a case-sensitive file system.
        EXPECT_TRUE(ReceiveCollisionInspector::Inspect(manifest, temp.Path(), P::RejectItems).Collisions.empty());
        CaseInsensitiveFileSystem insensitive;
        const auto inspection =
            ReceiveCollisionInspector::Inspect(manifest, temp.Path(), P::RejectItems, {}, &insensitive);
        EXPECT_EQ(Describe(inspection), (std::vector<std::string>{"report.txt file/file reject"}));
        // The four bytes are those of "Report.TXT", so the details come from the entry found on
        // disk and not from the offered name.
        EXPECT_EQ(inspection.Collisions[0].ExistingLength, 4);
        EXPECT_EQ(insensitive.Listings, listed ? 1 : 0);
    }
}

// Twelve names are more than the nine that led to a listing in the test before. The result keeps
// the offered order, with "f3" before "f11", whatever order the folder is read in, and "unrelated"
// stays out because nobody offered it.
TEST(ReceiveCollisionInspector, ListingFindsExactNamesAmongManySiblings) {
    testkit::TempDir temp;
    std::vector<std::string> offered;
    for (int i = 0; i < 12; ++i) offered.push_back("f" + std::to_string(i));
    testkit::WriteFile(temp / "f3", "x");
    testkit::WriteFile(temp / "f11", "yy");
    testkit::WriteFile(temp / "unrelated", "z");
    const auto inspection = ReceiveCollisionInspector::Inspect(ManifestOf(offered), temp.Path(), P::Rename);
    EXPECT_EQ(Describe(inspection), (std::vector<std::string>{"f3 file/file rename", "f11 file/file rename"}));
}

TEST(ReceiveCollisionInspector, DerivedListsAndRevision) {
    auto collision = [](std::string path, std::string in, std::string ex, int64_t length = 0, int64_t ticks = 0) {
        return ReceiveCollision{path, in, ex, "reject", length, ticks};
    };
    ReceiveInspection inspection{{collision("a", "directory", "directory"), collision("a/x", "file", "file", 3, 7),
                                  collision("a/y", "file", "directory"), collision("b", "file", "file", 1, 2)}};
    // Four collisions reduce to two top-level names, each listed once.
    EXPECT_EQ(inspection.ConflictingItems(), (std::vector<std::string>{"a", "b"}));
    // Only a file over a file counts as an overwrite: "a/x" and "b". The file over a folder at
    // "a/y" does not.
    EXPECT_EQ(inspection.Overwrites().size(), 2u);

    // With nothing to overwrite the revision is still a full hash in upper-case hex, not an empty
    // string.
    EXPECT_EQ(ReceiveInspection{}.OverwriteRevision(),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    // For each overwritten file the hash takes path, NUL, length, NUL, ticks and a line break: 8
    // bytes for "a/x" and 6 for "b". The count of 14 is needed because a string built from the
    // bare literal would end at the first NUL. The literals are split so that "\0" and a following
    // digit are not read as one octal escape.
    EXPECT_EQ(inspection.OverwriteRevision(), Sha256Hex::Of(std::string("a/x\0" "3\0" "7\n" "b\0" "1\0" "2\n", 14)));
    auto changed = inspection;
    // Path and length stay the same, so the time alone has to change the hash.
    changed.Collisions[1].ExistingLastWriteTicks = 8;
    EXPECT_NE(changed.OverwriteRevision(), inspection.OverwriteRevision());
    EXPECT_NE(changed, inspection);
}

TEST(ReceiveCollisionInspector, RevisionFollowsTheDisk) {
    testkit::TempDir temp;
    testkit::WriteFile(temp / "a", "1");
    const auto manifest = ManifestOf({"a"});
    const auto before = ReceiveCollisionInspector::Inspect(manifest, temp.Path(), P::Overwrite).OverwriteRevision();
    // The length grows from 1 to 2, so the revision differs even if both writes get the same file
    // time.
    testkit::WriteFile(temp / "a", "12");
    EXPECT_NE(ReceiveCollisionInspector::Inspect(manifest, temp.Path(), P::Overwrite).OverwriteRevision(), before);
}

TEST(ReceiveCollisionInspector, InspectAsyncRunsOffTheCallerAndPassesErrorsThrough) {
    testkit::TempDir temp;
    testkit::WriteFile(temp / "a", "1");
    const auto inspection = receivetest::RunSync(
        ReceiveCollisionInspector::InspectAsync(ManifestOf({"a", "b"}), temp.Path().string(), P::Overwrite));
    EXPECT_EQ(Describe(inspection), (std::vector<std::string>{"a file/file overwrite"}));
    // "a" and "A" clash in the offered tree, and the exception has to reach the awaiting caller
    // with its type intact.
    EXPECT_THROW(receivetest::RunSync(ReceiveCollisionInspector::InspectAsync(ManifestOf({"a", "A"}),
                                                                               temp.Path().string(), P::Rename)),
                 SecurityException);
}

TEST(ReceiveCollisionInspector, ContainedPathStaysBelowItsRoot) {
    // An empty relative path gives the root itself, without its trailing slash.
    EXPECT_EQ(ReceiveCollisionInspector::ContainedPath("/data/in/", ""), "/data/in");
    EXPECT_EQ(ReceiveCollisionInspector::ContainedPath("/data/in/", "a/b"), "/data/in/a/b");
    EXPECT_EQ(ReceiveCollisionInspector::ContainedPath("/data/in", "a\\b"), "/data/in/a/b");
    // The root "/" already ends in a separator, so joining must not give "//a".
    EXPECT_EQ(ReceiveCollisionInspector::ContainedPath("/", "a"), "/a");
    // "a/./b" would stay below the root but is refused like the others, because dot segments are
    // not resolved. An absolute path needs its own refusal, since appending one to a
    // std::filesystem::path replaces the root.
    for (const char* bad : {"../x", "a/../../x", "/etc/passwd", "a/./b", "C:x"})
        EXPECT_THROW(ReceiveCollisionInspector::ContainedPath("/data/in", bad), SecurityException) << bad;
}

TEST(ReceivePolicyRules, RefusalsPerMode) {
    const ReceiveInspection fileOverFile{{{"a", "file", "file", "reject", 1, 1}}};
    const ReceiveInspection fileOverFolder{{{"b", "file", "directory", "reject", 0, 0}}};
    const ReceiveInspection folders{{{"c", "directory", "directory", "merge", 0, 0}}};
    for (P mode : {P::RejectTransfer, P::RejectItems}) {
        // Merging folders is no conflict even in the modes that reject, so only files can cause a
        // refusal here.
        EXPECT_NO_THROW(ReceivePolicyRules::EnsureAllowed(folders, mode));
        try {
            ReceivePolicyRules::EnsureAllowed(fileOverFile, mode);
            ADD_FAILURE();
        } catch (const ReceiveConflictException& e) {
            EXPECT_EQ(e.Status(), 13);
            EXPECT_EQ(e.Items(), std::vector<std::string>{"a"});
            EXPECT_EQ(e.Collisions().size(), 1u);
        }
    }
    // The inspection still carries the word "reject", so the mode and the kinds decide here and
    // not the stored resolution.
    EXPECT_NO_THROW(ReceivePolicyRules::EnsureAllowed(fileOverFile, P::Overwrite));
    EXPECT_EQ(ErrorOf([&] { ReceivePolicyRules::EnsureAllowed(fileOverFolder, P::Overwrite); }),
              "A file and folder have the same destination name. Overwrite cannot replace a folder.");
    // Allowed because a renamed file gets a name of its own and leaves the folder alone.
    EXPECT_NO_THROW(ReceivePolicyRules::EnsureAllowed(fileOverFolder, P::Rename));
}

}  // namespace
}  // namespace brevantix::receive_collisions_test

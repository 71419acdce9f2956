/*
 * Checks how a folder listing is put together from two sources, the nodes stored in the project
 * and the entries read from a linked folder on disk. The projection tests feed both straight to
 * Merge and check names, numbering and order; the navigation tests start from a snapshot and real
 * folders and go from a relative path to a checked directory or a displayed path. Shown names are
 * made unique within one folder ignoring case, so they can differ from the names on disk, while
 * the relative path keeps the disk names. Links are left out of listings and refused on the way to
 * a directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_vfs_navigation.hpp"
#include "engine/hub/hub_vfs_projection.hpp"
#include "tests/hub/hub_acl_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_vfs_test {
namespace {

using namespace hub_test;
namespace fs = std::filesystem;

// Keeps the order of the entries, so comparing the result checks sorting as well as naming.
std::vector<std::string> Names(const std::vector<HubVfsEntry>& entries) {
    std::vector<std::string> names;
    for (const HubVfsEntry& entry : entries) names.push_back(entry.Name);
    return names;
}

// Returns a reference into the given vector, which has to outlive it. A missing entry throws and
// so ends the test instead of letting later checks read a wrong entry.
const HubVfsEntry& Named(const std::vector<HubVfsEntry>& entries, const std::string& name) {
    for (const HubVfsEntry& entry : entries) {
        if (entry.Name == name) return entry;
    }
    throw std::logic_error("no entry " + name);
}

HubMountOverride Override(Guid mount, std::string path, std::optional<std::string> name) {
    return HubMountOverride(kProject, mount, std::move(path), std::move(name), HubUploadPolicy::Disabled);
}

TEST(HubVfsProjectionTest, MergeNamesLiveItemsFirstAndOrdersFoldersFirst) {
    testkit::TempDir dir;
    // Needs a file system that tells 'Report.pdf' from 'report.pdf'. Where both are one file, the
    // numbers expected below would not come out.
    for (const char* file : {"Report.pdf", "report.pdf", "notes.docx", "b.txt", "zeta/inner.txt"}) {
        testkit::WriteFile(dir / file, "x");
    }
    // The link's target is a plain file in the same folder, and the link is still absent from the
    // expected list.
    fs::create_symlink(dir / "b.txt", dir / "link.txt");
    // 'Stored' has the highest order value and comes first all the same, because folders go before
    // files. 'elsewhere' is placed in 'zeta', so it is missing from the top listing.
    const std::vector<HubVirtualNode> nodes = {
        TestNode(kMount, std::nullopt, HubNodeKind::Folder, "Mount", dir.Path().string()),
        TestNode(Id(21), kMount, HubNodeKind::File, "REPORT.PDF", "/srv/r.pdf", 1),
        TestNode(Id(22), kMount, HubNodeKind::Folder, "Stored", std::nullopt, 9),
        PlacedAt(TestNode(Id(23), kMount, HubNodeKind::File, "elsewhere", "/srv/e"), "zeta"),
    };
    // An override without a name leaves 'b.txt' as it is. The last one belongs to another mount,
    // so 'Report.pdf' keeps its name although the path matches.
    const std::vector<HubMountOverride> overrides = {Override(kMount, "notes.docx", "Final"),
                                                     Override(kMount, "b.txt", std::nullopt),
                                                     Override(Id(99), "Report.pdf", "Wrong mount")};
    const auto disk = HubVfsNavigation::ReadDirectory(dir.Path().string());
    const auto merged = HubVfsProjection::Merge(nodes, overrides, HubFolderLocation(kMount, ""), &disk);

    // The three reports differ only in case. Live items are named first, in ordinal order:
    // 'Report.pdf' keeps its name and 'report.pdf' gets 2, so the stored 'REPORT.PDF' is left with
    // 3. Stored files are then listed before live ones, and the live ones are sorted by their
    // final names, which puts 'report (2).pdf' ahead of 'Report.pdf' because a space is lower than
    // a dot.
    EXPECT_EQ(Names(merged), (std::vector<std::string>{"Stored", "zeta", "REPORT (3).PDF", "b.txt", "Final",
                                                       "report (2).pdf", "Report.pdf"}));
    // Only the shown name changes. Path and identity are still built from the name on disk, so a
    // new display name leaves references to the item intact.
    const HubVfsEntry& renamed = Named(merged, "Final");
    EXPECT_EQ(renamed.MountId, kMount);
    EXPECT_EQ(renamed.RelativePath, "notes.docx");
    EXPECT_EQ(renamed.Identity(), "live:" + kMount.ToString() + ":notes.docx");
    EXPECT_FALSE(renamed.IsFolder());
    EXPECT_TRUE(Named(merged, "zeta").IsFolder());
    // A stored node is known by its node id and has neither mount nor relative path, which sets it
    // apart from a live item.
    const HubVfsEntry& stored = Named(merged, "REPORT (3).PDF");
    EXPECT_EQ(stored.Identity(), "node:" + Id(21).ToString());
    EXPECT_FALSE(stored.MountId);
    EXPECT_EQ(stored.RelativePath, "");

    // Inside a live folder the relative paths grow and the node placed there appears.
    const auto inner = HubVfsNavigation::ReadDirectory((dir / "zeta").string());
    const auto zeta = HubVfsProjection::Merge(nodes, overrides, HubFolderLocation(kMount, "zeta"), &inner);
    EXPECT_EQ(Names(zeta), (std::vector<std::string>{"elsewhere", "inner.txt"}));
    // The path counts from the linked folder, not from 'zeta', the directory that was read.
    EXPECT_EQ(zeta[1].RelativePath, "zeta/inner.txt");
}

TEST(HubVfsProjectionTest, MergeOrdersStoredNodesByProjectOrderThenGuid) {
    // In text order 00000001-… comes first; in the little-endian byte layout it would come second.
    const Guid first = Guid::Parse("00000001-0000-0000-0000-000000000000");
    const Guid second = Guid::Parse("01000000-0000-0000-0000-000000000000");
    const std::vector<HubVirtualNode> nodes = {
        TestNode(second, std::nullopt, HubNodeKind::File, "same", "/srv/2", 0),
        TestNode(Id(3), std::nullopt, HubNodeKind::File, "last", "/srv/3", 5),
        TestNode(first, std::nullopt, HubNodeKind::File, "same", "/srv/1", 0),
        TestNode(Id(4), std::nullopt, HubNodeKind::Folder, "folder", std::nullopt, 7),
    };
    // There is no directory listing at the root here, hence the null pointer: stored nodes alone
    // make up the result.
    const auto merged = HubVfsProjection::Merge(nodes, {}, HubFolderLocation::Root(), nullptr);
    // Both nodes called 'same' have order 0, so the guid decides, and it also settles the
    // numbering: the lower guid keeps the plain name although it comes later in the input.
    EXPECT_EQ(Names(merged), (std::vector<std::string>{"folder", "same", "same (2)", "last"}));
    EXPECT_EQ(merged[1].Node->NodeId, first);
}

TEST(HubVfsProjectionTest, MergeLeavesOutNamesThatAreNotUtf8) {
    // The byte 0xFF cannot occur in valid UTF-8. Such an entry is dropped by itself, without an
    // exception, and the rest of the listing still comes through.
    HubStorageEntry bad{"bad\xff.txt", "/srv/bad\xff.txt", false, 1, {}, false};
    HubStorageEntry good{"good.txt", "/srv/good.txt", false, 1, {}, false};
    const std::vector<HubStorageEntry> disk = {bad, good};
    const auto merged = HubVfsProjection::Merge({}, {}, HubFolderLocation(kMount, ""), &disk);
    EXPECT_EQ(Names(merged), std::vector<std::string>{"good.txt"});
}

// Live items follow the ordinal order ignoring case, which maps to upper case (so "_" sorts after the letters);
// names equal but for case are numbered in ordinal order; a non-ASCII character takes the full comparison.
TEST(HubVfsProjectionTest, MergeOrdersLiveItemsByNameIgnoringCase) {
    std::vector<HubStorageEntry> disk;
    for (const char* name :
         {"_z.txt", "b.txt", "a.txt", "A.txt", "\u00e9.txt", "\u00c9a.txt", "E.txt", "ab.txt", "AB"}) {
        disk.push_back(HubStorageEntry{name, std::string("/srv/") + name, false, 1, {}, false});
    }
    const std::vector<std::string> names = Names(HubVfsProjection::Merge({}, {}, HubFolderLocation(kMount, ""), &disk));
    // 'A.txt' is lower than 'a.txt' in ordinal order and keeps its name; the other becomes 'a
    // (2).txt' and then sorts ahead, since a space is lower than a dot. 'AB' precedes 'ab.txt'
    // because it is the shorter of two names that start alike. The two accented names tie on their
    // first letter, and then the dot is lower than 'A'.
    EXPECT_EQ(names, (std::vector<std::string>{"a (2).txt", "A.txt", "AB", "ab.txt", "b.txt", "E.txt", "_z.txt",
                                               "\u00e9.txt", "\u00c9a.txt"}));
    // Holds the final names, numbers included, against the full comparison itself, so the order
    // Merge produces cannot drift away from it unnoticed.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return CompareOrdinalIgnoreCase(a, b) < 0;
    }));
}

TEST(HubVfsProjectionTest, UniqueNameKeepsTheExtension) {
    struct Case {
        const char* Name;
        bool IsFolder;
        std::vector<std::string> Taken;
        const char* Expected;
    };
    // Numbers start at 2 and rise until the name is free ignoring case, so 'archive.tar.gz' skips
    // the taken 2 and gets 3. The number goes before the last dot: '.profile' is all extension and
    // gets it in front, while 'name.' has nothing after the dot and gets it at the end. A folder
    // has no extension, so 'a.b' becomes 'a.b (2)'.
    for (const Case& c : std::vector<Case>{
             {"free.txt", false, {"other.txt"}, "free.txt"},
             {".profile", false, {".PROFILE"}, " (2).profile"},
             {"a.b", true, {"a.b"}, "a.b (2)"},
             {"archive.tar.gz", false, {"archive.tar.gz", "ARCHIVE.TAR (2).GZ"}, "archive.tar (3).gz"},
             {"name.", false, {"name."}, "name. (2)"},
             {"Été.txt", false, {"éTÉ.TXT"}, "Été (2).txt"},
         }) {
        EXPECT_EQ(HubVfsProjection::UniqueName(c.Name, c.IsFolder, c.Taken), c.Expected) << c.Name;
    }
}

TEST(HubVfsProjectionTest, CompareSortsFoldersFirstAndMissingValuesLast) {
    const DateTimeOffset early{1'000, 0};
    const DateTimeOffset late{2'000, 0};
    // The folder has the last name and the undated item the first, so a comparison that fell back
    // on names would put both in the wrong place.
    const HubVfsSortItem folder{true, "zz", std::nullopt, late};
    const HubVfsSortItem dated{false, "b", 10, early};
    const HubVfsSortItem undated{false, "a", std::nullopt, std::nullopt};
    const HubVfsSortItem sameDate{false, "A2", 20, early};
    const HubVfsSortItem newer{false, "c", 5, late};
    using K = HubFileSortKey;
    using D = HubSortDirection;
    struct Case {
        HubFileSortOptions Options;
        HubVfsSortItem X;
        HubVfsSortItem Y;
        int Expected;  // sign
        const char* Why;
    };
    // Descending turns round only the comparison of the chosen values. Folders stay first, a
    // missing date stays last, and a tie on the date is still broken by name ascending. Project
    // order ignores the direction as well and compares names. Two items equal but for case give 0,
    // so Compare alone sets no order between them.
    for (const Case& c : std::vector<Case>{
             {{K::Date, D::Descending}, folder, dated, -1, "folder first when descending"},
             {{K::Size, D::Descending}, dated, folder, 1, "folder first by size"},
             {{K::Date, D::Ascending}, dated, undated, -1, "missing date last ascending"},
             {{K::Date, D::Descending}, undated, dated, 1, "missing date last descending"},
             {{K::Date, D::Descending}, newer, dated, -1, "newer first descending"},
             {{K::Date, D::Descending}, sameDate, dated, -1, "date tie by name ascending"},
             {{K::Size, D::Ascending}, undated, dated, 1, "missing size last"},
             {{K::Size, D::Descending}, sameDate, dated, -1, "larger first descending"},
             {{K::Name, D::Descending}, dated, undated, -1, "name descending"},
             {{K::ProjectOrder, D::Descending}, dated, undated, 1, "project order compares names ascending"},
             {{K::Name, D::Ascending},
              HubVfsSortItem{false, "ABC", 1, early},
              HubVfsSortItem{false, "abc", 1, early},
              0,
              "ignores case"},
         }) {
        const int result = HubVfsProjection::Compare(c.Options, c.X, c.Y);
        // Only the sign is checked, so Compare may return other values than -1 and 1.
        EXPECT_EQ((result > 0) - (result < 0), c.Expected) << c.Why;
    }
}

// The first 16 bytes of the hash become the guid, with its first three groups read as
// little-endian: 2a34f692 turns into 92f6342a, 53ad into ad53 and 758b into 8b75, while the last
// eight bytes keep their order. A change to the hashed text or to this layout would give the same
// file another id.
TEST(HubVfsProjectionTest, LiveIdIsSha256InGuidLayout) {
    // SHA-256("00000000-0000-0000-0000-000000000001|a/b.txt") begins 2a34f692 53ad 758b 3239ba06e0d0866d.
    EXPECT_EQ(HubVfsProjection::LiveId(Id(1), "a/b.txt"), Guid::Parse("92f6342a-ad53-8b75-3239-ba06e0d0866d"));
    // The path is hashed without folding case, so files that differ only in case get different
    // ids.
    EXPECT_EQ(HubVfsProjection::LiveId(Id(1), "A/b.txt"), Guid::Parse("0a2ac1ae-e619-68a7-1448-8314407675e7"));
}

class HubVfsNavigationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::WriteFile(m_dir / "linked/docs/notes.docx", "x");
        testkit::WriteFile(m_dir / "linked/docs/deep/file.txt", "x");
        testkit::WriteFile(m_dir / "outside/secret.txt", "x");
        // One link points to a folder inside the linked folder and the other outside it, which
        // lets the tests show that both are refused.
        fs::create_directory_symlink(m_dir / "linked/docs", m_dir / "linked/inner-link");
        fs::create_directory_symlink(m_dir / "outside", m_dir / "linked/outer-link");
    }

    std::string Linked() const { return (m_dir / "linked").string(); }

    testkit::TempDir m_dir;
};

TEST_F(HubVfsNavigationTest, ResolveDirectoryStaysInsideTheLinkedFolder) {
    EXPECT_EQ(HubVfsNavigation::ResolveDirectory(Linked(), ""), Linked());
    // Extra slashes at either end are dropped and backslashes count as separators, so different
    // spellings of a folder give one path.
    EXPECT_EQ(HubVfsNavigation::ResolveDirectory(Linked() + "/", "/docs/deep/"), Linked() + "/docs/deep");
    EXPECT_EQ(HubVfsNavigation::ResolveDirectory(Linked(), "docs\\deep"), Linked() + "/docs/deep");
    // Links are refused with an IOException, even 'inner-link', whose target lies inside the
    // linked folder. The path with '..' is refused as invalid input instead, and each handler
    // checks that it received the kind it stands for.
    for (const char* escape : {"inner-link", "inner-link/deep", "outer-link", "docs/../outer-link"}) {
        try {
            const std::string resolved = HubVfsNavigation::ResolveDirectory(Linked(), escape);
            ADD_FAILURE() << escape << " resolved to " << resolved;
        } catch (const HubValidationException&) {
            EXPECT_STREQ(escape, "docs/../outer-link");
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "A live directory is outside its linked folder.") << escape;
        }
    }
    EXPECT_THROW(HubVfsNavigation::ResolveDirectory(Linked(), ".."), HubValidationException);
    // An absolute path is read inside the linked folder, never as itself.
    EXPECT_THROW(HubVfsNavigation::ResolveDirectory(Linked(), (m_dir / "outside").string()),
                 DirectoryNotFoundException);
    // A missing folder throws as well, whether it is the one asked for or the linked folder
    // itself.
    EXPECT_THROW(HubVfsNavigation::ResolveDirectory(Linked(), "docs/missing"), IOException);
    EXPECT_THROW(HubVfsNavigation::ResolveDirectory((m_dir / "gone").string(), "docs"), IOException);
    // A blank linked folder path never stands for the working folder.
    EXPECT_THROW(HubVfsNavigation::ResolveDirectory(" ", ""), ArgumentException);
}

TEST_F(HubVfsNavigationTest, DisplayPathsUseOverriddenAndUniqueNames) {
    std::vector<HubVirtualNode> nodes = {
        TestNode(Id(10), std::nullopt, HubNodeKind::Folder, "Top", std::nullopt),
        TestNode(kMount, Id(10), HubNodeKind::Folder, "Mount", Linked()),
        PlacedAt(TestNode(Id(11), kMount, HubNodeKind::File, "NOTES.docx", "/srv/n"), "docs"),
    };
    HubProjectSnapshot snapshot = MakeSnapshot(HubAccessMode::Permissive, nodes, {});
    // The override must be in the snapshot before the navigation is built from it.
    snapshot.Overrides->push_back(Override(kMount, "docs", "Papers"));
    HubVfsNavigation navigation(snapshot);

    EXPECT_EQ(navigation.StoredPath(kMount), "Top/Mount");
    // The node is placed by the disk name 'docs' but shown under 'Papers'. The live 'notes.docx'
    // there has first claim on the name, so 'NOTES.docx' gets the number 2, as it would in a
    // listing.
    EXPECT_EQ(navigation.StoredPath(Id(11)), "Top/Mount/Papers/NOTES (2).docx");
    EXPECT_EQ(navigation.LivePath(kMount, "docs/notes.docx"), "Top/Mount/Papers/notes.docx");
    // A segment no longer on disk keeps its raw name.
    EXPECT_EQ(navigation.LivePath(kMount, "docs/gone/x.txt"), "Top/Mount/Papers/gone/x.txt");
    // Links are not children.
    EXPECT_EQ(Names(navigation.Children(HubFolderLocation(kMount, ""))), std::vector<std::string>{"Papers"});
    // An unknown id throws instead of giving an empty path or list. '..' is refused even in
    // 'docs/..', which would only lead back to the linked folder.
    EXPECT_THROW(navigation.StoredPath(Id(999)), InvalidOperationException);
    EXPECT_THROW(navigation.Children(HubFolderLocation(Id(999), "")), InvalidOperationException);
    EXPECT_THROW(navigation.Children(HubFolderLocation(kMount, "docs/..")), HubValidationException);
}

TEST_F(HubVfsNavigationTest, MissingLinkedFolderShowsOnlyItsStoredNodes) {
    const std::string gone = (m_dir / "unmounted").string();
    // Under 'Gone' the whole linked folder is absent; under 'Present' only the placement
    // 'docs/missing' is. The two kinds of loss can thus be told apart.
    const std::vector<HubVirtualNode> nodes = {
        TestNode(kMount, std::nullopt, HubNodeKind::Folder, "Gone", gone),
        TestNode(Id(11), kMount, HubNodeKind::File, "kept.txt", "/srv/k"),
        PlacedAt(TestNode(Id(12), kMount, HubNodeKind::File, "deep.txt", "/srv/d"), "a/b"),
        TestNode(Id(13), std::nullopt, HubNodeKind::Folder, "Present", Linked()),
        PlacedAt(TestNode(Id(14), Id(13), HubNodeKind::File, "placed.txt", "/srv/p"), "docs"),
        PlacedAt(TestNode(Id(15), Id(13), HubNodeKind::File, "lost.txt", "/srv/l"), "docs/missing"),
    };
    HubVfsNavigation navigation(MakeSnapshot(HubAccessMode::Permissive, nodes, {}));
    // Unlike ResolveDirectory, a listing does not throw when the folder is missing; it falls back
    // to the nodes placed exactly there. No folder 'a' is made up for the node placed at 'a/b'.
    EXPECT_EQ(Names(navigation.Children(HubFolderLocation(kMount, ""))), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(Names(navigation.Children(HubFolderLocation(kMount, "a/b"))), std::vector<std::string>{"deep.txt"});

    // Being listed does not make a node available: 'kept.txt' appears above and still fails here.
    // The linked folder over a node and the folder it is placed in must both exist, so 'docs'
    // passes and 'docs/missing' does not.
    EXPECT_FALSE(navigation.AncestorsAvailable(Id(11)));
    EXPECT_FALSE(navigation.AncestorsAvailable(Id(12)));
    EXPECT_TRUE(navigation.AncestorsAvailable(kMount));  // its own source is not looked at
    EXPECT_TRUE(navigation.AncestorsAvailable(Id(14)));
    EXPECT_FALSE(navigation.AncestorsAvailable(Id(15)));
}

}  // namespace
}  // namespace brevantix::hub_vfs_test

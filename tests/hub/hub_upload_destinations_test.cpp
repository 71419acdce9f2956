/*
 * Checks how the catalog decides where uploads may land at three moments: when a token is turned
 * into a folder, when a saved path is looked at again, and when files are about to go into folders
 * that already exist. The tests build real folders under the fixture's directory, save a project
 * whose nodes and rules point at them, and then change disk, rules or members to see the answer
 * change. Refusal texts are compared word for word, so a reworded message fails here. The
 * saved-path check refuses until the catalog has been refreshed, so the order of saving,
 * refreshing and asking matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/hub/hub_file_catalog_service.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"

namespace brevantix::hub_upload_destinations_test {
namespace {

using namespace hub_test;
namespace fs = std::filesystem;
using Catalog = HubFileCatalogService;

// Also expected for a file node and for a linked folder whose place inside its parent is gone, so
// it covers more than purely virtual folders.
constexpr const char* kVirtual = "The selected project folder is virtual and cannot receive uploads.";
// Expected both for a member deleted from the project and for a project set inactive.
constexpr const char* kMemberRefused = "Uploads are no longer allowed for this project member.";
// Expected when node reference and path disagree, when the path runs through a link, or when there
// is no reference and the path is not the top of a linked folder.
constexpr const char* kSelectAgain = "The upload destination must be selected again.";
// This one is about the right at the destination itself; a closed folder below it gives the
// "cannot merge" text instead.
constexpr const char* kDestinationRefused = "Uploads are no longer allowed at this destination.";

// Takes the path as the member sees it, such as 'Drop/gone', not the path on disk.
std::string NotAvailable(const std::string& path) {
    return "The upload folder '" + path + "' is not available on the owner's machine.";
}

// Paths are relative to the upload destination. Their folder part, such as 'a/b' in 'a/b/c.txt',
// is what the merge check goes by; the other values are the same for each file, so no result here
// turns on them.
NetworkManifest ManifestOf(const std::vector<std::string>& paths) {
    NetworkManifest manifest;
    manifest.BatchId = "batch";
    for (const std::string& path : paths) manifest.Files.push_back(NetworkManifestFile{path, 1, 0, 1, {}});
    return manifest;
}

class HubUploadDestinationsTest : public HubCatalogTest {
protected:
    // The tests query the catalog right after this call, so the refresh has to be complete when it
    // returns.
    void Refresh(Catalog& catalog) { testkit::RunAwaitable(m_pool.GetExecutor(), catalog.RefreshAsync()); }

    // The refusal text of ValidateUploadMerge, or "" when it passes.
    static std::string MergeRefusal(Catalog& catalog, const std::optional<HubTransferNodeRef>& node,
                                    const std::string& destination, const std::vector<std::string>& files,
                                    ReceiveStoragePolicy policy,
                                    std::shared_ptr<const HubProjectSnapshot> snapshot = nullptr) {
        // Only this exception type counts as a refusal. Another type escapes and fails the test,
        // so it cannot be taken for a pass.
        try {
            catalog.ValidateUploadMerge(node, destination, ManifestOf(files), policy, std::move(snapshot));
            return "";
        } catch (const UnauthorizedAccessException& e) {
            return e.what();
        }
    }
};

// The tokens are taken while the folders exist and resolved again after the disk has changed, so a
// token must be checked against the disk each time it is used.
TEST_F(HubUploadDestinationsTest, DestinationTokensResolveToFoldersOrTheirRefusal) {
    testkit::WriteFile(m_dir / "loose.txt", "1");
    fs::create_directories(m_dir / "drop/in/deep");
    fs::create_directories(m_dir / "drop/gone");
    fs::create_directories(m_dir / "drop/place");
    fs::create_directories(m_dir / "child");
    fs::create_directories(m_dir / "noup/sub");
    // Only Drop has an upload rule. Child has none of its own and still accepts uploads while its
    // place exists, because it sits under Drop. NoUp has no rule on it or above it and is refused
    // although its folder is there.
    SaveProject(HubAccessMode::Permissive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Virtual", std::nullopt, 1),
                 Node(2, std::nullopt, HubNodeKind::File, "file.txt", Folder("loose.txt"), 2),
                 Node(3, std::nullopt, HubNodeKind::Folder, "Drop", Folder("drop"), 3),
                 Node(4, std::nullopt, HubNodeKind::Folder, "NoUp", Folder("noup"), 4),
                 Node(5, 3, HubNodeKind::Folder, "Child", Folder("child"), 0, "place")},
                {NodeRule(2, Id(3), HubPermission::Upload)});
    auto catalog = NewCatalog();
    const auto token = [&](const std::string& path) { return TokenAt(*catalog, path); };
    const std::string virtualFolder = token("Virtual"), file = token("file.txt"), drop = token("Drop"),
                      noUp = token("NoUp"), noUpSub = token("NoUp/sub"), child = token("Drop/place/Child"),
                      deep = token("Drop/in/deep"), gone = token("Drop/gone"), in = token("Drop/in");

    // For the linked folder itself the node reference has no relative path; a folder below it
    // carries the path counted from there, as 'in/deep' does further down.
    EXPECT_EQ(catalog->ResolveUploadDestination(drop),
              (HubUploadDestinationResolution{Folder("drop"), "Drop", std::nullopt, std::nullopt,
                                              HubTransferNodeRef{Id(3), std::nullopt}}));
    const HubUploadDestinationResolution live = catalog->ResolveUploadDestination(deep);
    EXPECT_TRUE(live.IsSuccess());
    EXPECT_EQ(live.DestinationPath, Folder("drop/in/deep"));
    EXPECT_EQ(live.VisiblePath, "Drop/in/deep");
    EXPECT_EQ(live.Node, (HubTransferNodeRef{Id(3), "in/deep"}));
    EXPECT_TRUE(catalog->ResolveUploadDestination(child).IsSuccess());

    fs::remove(m_dir / "drop/gone");
    // Removes only the place where Child appears. Its own folder 'child' stays on disk, yet its
    // token, accepted a moment ago, is refused below.
    fs::remove_all(m_dir / "drop/place");
    fs::remove_all(m_dir / "drop/in");
    // 'elsewhere' gets a 'deep' of its own, so 'drop/in/deep' still exists on disk once 'drop/in'
    // is a link. The old token is refused because of the link, not because the folder is missing.
    fs::create_directories(m_dir / "elsewhere/deep");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "drop/in");
    struct Case {
        std::string Token;
        const char* Code;
        std::string Text;
    };
    // The code tells the reasons apart: missing rights give uploads_disabled even though NoUp/sub
    // exists, while a folder lost or replaced inside a permitted one gives
    // upload_destination_unavailable. An empty token and an unknown one are answered alike.
    for (const Case& c : std::vector<Case>{
             {"", "upload_destination_missing",
              "The selected upload folder is no longer available. Reload the Hub and choose another folder."},
             {"0123456789ABCDEF0123456789ABCDEF", "upload_destination_missing",
              "The selected upload folder is no longer available. Reload the Hub and choose another folder."},
             {virtualFolder, "upload_destination_invalid", kVirtual},
             {file, "upload_destination_invalid", kVirtual},
             {child, "upload_destination_invalid", kVirtual},  // the folder it sits in is gone
             {noUp, "uploads_disabled", "Uploads are no longer enabled for 'NoUp'."},
             {noUpSub, "uploads_disabled", "Uploads are no longer enabled for 'NoUp/sub'."},
             {gone, "upload_destination_unavailable", NotAvailable("Drop/gone")},
             {deep, "upload_destination_unavailable",
              "The selected upload folder is unavailable: A live directory is outside its linked folder."},
             {in, "upload_destination_unavailable",
              "The selected upload folder is unavailable: A live directory is outside its linked folder."},
         }) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(catalog->ResolveUploadDestination(c.Token), HubUploadDestinationResolution::Failed(c.Code, c.Text));
    }
}

// A saved destination is only a disk path, so the linked folder that holds it must be found before
// any right can be read. The cases are two linked folders with one path, one inside another, and a
// path that runs through a link.
TEST_F(HubUploadDestinationsTest, ASavedDestinationIsDecidedByTheLinkedFolderThatHoldsIt) {
    fs::create_directories(m_dir / "same");
    fs::create_directories(m_dir / "outer/inner/x");
    fs::create_directories(m_dir / "open/real/x");
    fs::create_directory_symlink(m_dir / "open/real", m_dir / "open/via");
    // The root rule gives browsing only. Uploads are granted at Second, Inner and Open, which
    // leaves First and Outer as the linked folders that refuse.
    SaveProject(HubAccessMode::Restrictive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "First", Folder("same"), 1),
                 Node(2, std::nullopt, HubNodeKind::Folder, "Second", Folder("same"), 2),
                 Node(3, std::nullopt, HubNodeKind::Folder, "Outer", Folder("outer"), 3),
                 Node(4, std::nullopt, HubNodeKind::Folder, "Inner", Folder("outer/inner"), 4),
                 Node(5, std::nullopt, HubNodeKind::Folder, "Open", Folder("open"), 5)},
                {RootRule(1, HubPermission::Browse), NodeRule(2, Id(2), HubPermission::Upload),
                 NodeRule(3, Id(4), HubPermission::Upload), NodeRule(4, Id(5), HubPermission::Upload)});
    auto catalog = NewCatalog();
    // Both are shared by the calls to allowed, so an expectation on them is about the call just
    // before it and has to stay next to it.
    std::optional<std::string> display, reason;
    const auto allowed = [&](const std::string& path) {
        return catalog->IsUploadDestinationStillAllowed(path, display, reason);
    };
    EXPECT_FALSE(allowed(Folder("same")));
    EXPECT_EQ(reason, "This Hub project is no longer available.");  // nothing loaded yet
    Refresh(*catalog);

    // The first of two linked folders with the path decides, though the second would allow.
    EXPECT_FALSE(allowed(Folder("same")));
    EXPECT_EQ(display, "First");
    EXPECT_EQ(reason, "Uploads are no longer enabled for 'First'. Choose another destination.");
    // Inside two linked folders: the outer one refuses there, the inner one allows.
    EXPECT_TRUE(allowed(Folder("outer/inner/x")));
    // Shown under the linked folder that allowed it, so not as 'Outer/inner/x'.
    EXPECT_EQ(display, "Inner/x");
    EXPECT_FALSE(reason);
    EXPECT_TRUE(allowed(Folder("open/real/x")));
    // A link on the way passes the folder over.
    EXPECT_FALSE(allowed(Folder("open/via/x")));
    EXPECT_EQ(display, std::nullopt);
    EXPECT_EQ(reason, "Uploads are no longer enabled for the saved destination. Choose another destination.");
    // The rights stay as they were and only the folder goes, so the reason is now about
    // availability and the display path is known again.
    fs::remove(m_dir / "open/real/x");
    EXPECT_FALSE(allowed(Folder("open/real/x")));
    EXPECT_EQ(display, "Open/real/x");
    EXPECT_EQ(reason, NotAvailable("Open/real/x"));
    // A blank path comes back as a refusal with a reason; it does not throw.
    EXPECT_FALSE(allowed(" "));
    EXPECT_EQ(reason, "The saved upload destination is invalid: The path is empty.");
}

// The right to upload at the destination is not enough here: existing folders that the files would
// go into are checked for the right as well, unless the policy is Rename.
TEST_F(HubUploadDestinationsTest, MergingIntoExistingFoldersNeedsTheirUploadRights) {
    fs::create_directories(m_dir / "drop/a/b");
    fs::create_directories(m_dir / "drop/sub");
    fs::create_directories(m_dir / "drop/real");
    // The link leads to a folder inside Drop and is still refused below, so what counts is that it
    // is a link, not where it points.
    fs::create_directory_symlink(m_dir / "drop/real", m_dir / "drop/t");
    const Guid other = AddMember(m_projectId, "other@example.com", At(0), Id(77)).MemberId;
    const auto save = [&](bool subUpload) {
        // Rules 2 and 3 name only the other member. They give the member under test nothing, and
        // they also keep the right granted on Drop from reaching 'a' and Sub.
        std::vector<RuleInput> rules{NodeRule(1, Id(1), HubPermission::Upload),
                                     Selected(LiveRule(2, Id(1), "a", HubPermission::Upload), {other}),
                                     Selected(NodeRule(3, Id(2), HubPermission::Upload), {other})};
        // Opens Sub to the member under test as well. It overwrites the last rule, so the rule on
        // Sub must stay at the end of the list.
        if (subUpload) rules.back() = NodeRule(3, Id(2), HubPermission::Upload);
        return SaveProject(HubAccessMode::Restrictive,
                           {Node(1, std::nullopt, HubNodeKind::Folder, "Drop", Folder("drop"), 1),
                            Node(2, std::nullopt, HubNodeKind::Folder, "Sub", Folder("drop/sub"), 2)},
                           rules);
    };
    save(false);
    auto catalog = NewCatalog();
    Refresh(*catalog);
    const std::string drop = Folder("drop");
    const HubTransferNodeRef top{Id(1), std::nullopt};
    const std::vector<std::string> deep{"a/b/c.txt"};

    EXPECT_EQ(MergeRefusal(*catalog, top, drop, deep, ReceiveStoragePolicy::Rename), "");  // never looks
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, deep, ReceiveStoragePolicy::Overwrite),
              "Uploads cannot merge into the existing folder 'a/b'.");  // deepest first
    // A folder missing at one upload is checked again once it exists.
    fs::rename(m_dir / "drop/a", m_dir / "drop/a-away");
    // The rule on 'a' still stands, but with no folder there nothing is merged into, and the same
    // files pass.
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, deep, ReceiveStoragePolicy::Overwrite), "");
    fs::rename(m_dir / "drop/a-away", m_dir / "drop/a");
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, deep, ReceiveStoragePolicy::Overwrite),
              "Uploads cannot merge into the existing folder 'a/b'.");
    // 'new' does not exist yet, and 'real' exists but has no rule of its own, so the right on Drop
    // covers it.
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"new/x.txt", "real/y.txt"}, ReceiveStoragePolicy::RejectItems), "");
    // The destination found from its path alone, at the top of a linked folder only.
    EXPECT_EQ(MergeRefusal(*catalog, std::nullopt, drop, {"x.txt"}, ReceiveStoragePolicy::Overwrite), "");
    EXPECT_EQ(MergeRefusal(*catalog, std::nullopt, Folder("drop/real"), {"x.txt"}, ReceiveStoragePolicy::Rename),
              kSelectAgain);
    EXPECT_EQ(MergeRefusal(*catalog, HubTransferNodeRef{Id(1), "real"}, drop, {"x.txt"}, ReceiveStoragePolicy::Rename),
              kSelectAgain);  // the reference names another folder
    EXPECT_EQ(MergeRefusal(*catalog, HubTransferNodeRef{Id(1), "t"}, Folder("drop/t"), {"x.txt"},
                           ReceiveStoragePolicy::Rename),
              kSelectAgain);  // reached through a link
    // Reference and path agree, so the check gets as far as the rights. 'a' is closed to this
    // member, and as the destination itself it is refused even under Rename.
    EXPECT_EQ(MergeRefusal(*catalog, HubTransferNodeRef{Id(1), "a"}, Folder("drop/a"), {"x.txt"},
                           ReceiveStoragePolicy::Rename),
              kDestinationRefused);
    // A target replaced by a link.
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"t/x.txt"}, ReceiveStoragePolicy::Overwrite),
              "Uploads cannot merge into the existing folder 't'.");

    // A folder also linked as a stored folder takes that folder's right, whatever the live rules say.
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"sub/x.txt"}, ReceiveStoragePolicy::RejectTransfer),
              "Uploads cannot merge into the existing folder 'sub'.");
    // The catalog is not refreshed after this save, so the new right on Sub is brought in by
    // passing the snapshot.
    const auto granted = std::make_shared<const HubProjectSnapshot>(save(true));
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"sub/x.txt"}, ReceiveStoragePolicy::RejectTransfer, granted), "");

    // A removed member, an inactive project.
    Run(m_members.DeleteAsync(m_projectId, "member@example.com"));
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"x.txt"}, ReceiveStoragePolicy::Rename,
                           std::make_shared<const HubProjectSnapshot>(Load(m_projectId))),
              kMemberRefused);
    HubMember member(m_projectId, "member@example.com", std::nullopt, At(0));
    // The member comes back under the id the fixture already holds, not a new one, and passes
    // again.
    member.MemberId = m_memberId;
    Run(m_members.UpsertAsync(member));
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"x.txt"}, ReceiveStoragePolicy::Rename,
                           std::make_shared<const HubProjectSnapshot>(Load(m_projectId))),
              "");
    // The revision is read right before the call, because the earlier saves may have moved it on.
    Run(m_projects.SetStatusAsync(m_projectId, HubProjectStatus::Inactive, Load(m_projectId).Project.Revision));
    // No snapshot is passed below, so the status change has to arrive through this refresh. The
    // member still exists, yet the refusal is worded as one about the member.
    Refresh(*catalog);
    EXPECT_EQ(MergeRefusal(*catalog, top, drop, {"x.txt"}, ReceiveStoragePolicy::Rename), kMemberRefused);
}

}  // namespace
}  // namespace brevantix::hub_upload_destinations_test

/*
 * Drives the catalog's selection resolution against real files, folders, links, pipes and sockets
 * on disk. A typical test writes files, saves a project whose nodes point at them, takes selection
 * tokens from the catalog and resolves those tokens into download sources or a refusal. Tokens are
 * often taken first and the disk or project changed afterwards, so the order of steps inside a
 * test is part of what it checks. Resolved sources are also fed to the real batch scanner, and
 * saved ones go through the payload JSON and are resolved a second time. Two tests install a file
 * system hook that counts or cancels folder visits; it captures locals, so it is cleared before
 * they end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_transfer_payload.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"

namespace brevantix::hub_download_selection_test {
namespace {

using namespace hub_test;
namespace fs = std::filesystem;
using Catalog = HubFileCatalogService;

// This text and the next go with the same code, unknown_token, so only the message tells the cases
// apart: this one is for a token that names nothing now, the next for a listed item that may not
// be downloaded.
constexpr const char* kTokenGone = "One of the selected items is no longer available. Reload the Hub.";
constexpr const char* kTokenRefused =
    "One of the selected items is unavailable or you no longer have access. Reload the Hub.";
// Used for saved downloads only, together with the code access_denied.
constexpr const char* kAccessDenied =
    "You no longer have access to this saved download. Start a new download from the Hub.";

// Keeps the order of the sources, which the tests compare exactly. Sources must not be null; a
// refusal still carries an empty list, so it gives an empty result here.
std::vector<std::string> RelativePaths(const HubSelectionResolution& resolution) {
    std::vector<std::string> paths;
    for (const VirtualSelectionSource& source : *resolution.Sources) paths.push_back(source.RelativePath);
    return paths;
}

// Checks the whole shape of a refusal: code, text, and a source list that is present but empty, so
// no partial selection leaks out beside an error.
void ExpectRefusal(const HubSelectionResolution& resolution, const std::string& code, const std::string& text) {
    EXPECT_FALSE(resolution.IsSuccess());
    EXPECT_EQ(resolution.ErrorCode, code);
    EXPECT_EQ(resolution.DisplayMessage, text);
    // ASSERT leaves this helper before the dereference below, but it does not end the calling
    // test.
    ASSERT_TRUE(resolution.Sources);
    EXPECT_TRUE(resolution.Sources->empty());
}

// The name is the full display path, such as 'Drive/f.txt', not just the last part.
std::string Unavailable(const std::string& name) {
    return "'" + name + "' is no longer available on the project's machine.";
}
std::string Changed(const std::string& name) {
    return "The source for '" + name + "' has changed. Start a new download from the Hub.";
}

// The batch paths the real scanner makes of the sources, in its canonical order.
std::vector<std::string> Scanned(const HubSelectionResolution& resolution) {
    std::vector<std::string> paths;
    for (const TransferItem& item : VirtualBatchScanner::ScanVirtualSelection(*resolution.Sources)) {
        paths.push_back(item.RelativePath);
    }
    return paths;
}

// Takes a copy, so the caller's expected list stays in selection order. The order is by byte:
// 'Docs/Sub/a.txt' comes before 'Docs/a.txt' because 'S' sorts before 'a'.
std::vector<std::string> Sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Adds shortcuts for selecting by display path, so the tests can name items the way a user sees
// them.
class HubDownloadSelectionTest : public HubCatalogTest {
protected:
    // Tokens of display paths; "*" is the project root's selection token.
    std::vector<std::string> Tokens(Catalog& catalog, const std::vector<std::string>& displayPaths) {
        std::vector<std::string> tokens;
        for (const std::string& path : displayPaths) {
            // The root has a fixed token and needs no lookup, while other paths must be findable
            // in the catalog at this moment.
            tokens.push_back(path == "*" ? std::string(Catalog::kProjectRootToken) : TokenAt(catalog, path));
        }
        return tokens;
    }
    // Looks the tokens up afresh on each call. A test that deletes or moves an item first must
    // keep its tokens from before and call ResolveSelection itself.
    HubSelectionResolution Select(Catalog& catalog, const std::vector<std::string>& displayPaths) {
        return catalog.ResolveSelection(Tokens(catalog, displayPaths));
    }
    // Brings a catalog that is already in use up to date after a further SaveProject, and is run
    // before resolving against the new nodes.
    void Refresh(Catalog& catalog) { testkit::RunAwaitable(m_pool.GetExecutor(), catalog.RefreshAsync()); }
};

// A file picked by its own token downloads under its bare name, and a file reached through a
// folder under its full display path. Only when bare names clash do the files picked by token
// switch to full paths; if two paths are still equal after that, the whole selection is refused.
TEST_F(HubDownloadSelectionTest, CollisionsFallBackToFullDisplayPathsOnlyForFilesSelectedByTheirOwnTokens) {
    testkit::WriteFile(m_dir / "one/a.txt", "1");
    testkit::WriteFile(m_dir / "two/a.txt", "22");
    testkit::WriteFile(m_dir / "top.txt", "3");
    testkit::WriteFile(m_dir / "linked/x.txt", "4");
    // Differs from the stored a.txt only in case, so that the comparison of names ignoring case is
    // put to the test.
    testkit::WriteFile(m_dir / "linked/A.TXT", "5");
    testkit::WriteFile(m_dir / "linked/inner/y.txt", "6");
    SaveProject(HubAccessMode::Permissive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Docs", std::nullopt, 1),
                 Node(2, 1, HubNodeKind::File, "a.txt", Folder("one/a.txt")), Node(3, 1, HubNodeKind::Folder, "Sub"),
                 Node(4, 3, HubNodeKind::File, "a.txt", Folder("two/a.txt")),
                 Node(5, std::nullopt, HubNodeKind::File, "top.txt", Folder("top.txt"), 2),
                 Node(6, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"), 3)});
    auto catalog = NewCatalog();

    // Paths lists the expected results in selection order, not sorted.
    struct Case {
        std::vector<std::string> Selected;
        std::vector<std::string> Paths;  // empty: refused with "duplicate_path" for DuplicateOf
        std::string DuplicateOf;
    };
    // In the second case Docs already yields 'Docs/Sub/a.txt', yet the same file picked by token
    // stays 'a.txt', since no other result has that path. With the root and top.txt, both routes
    // give 'top.txt', and the full path is no different, so nothing can separate them. Docs twice
    // is reported by its first clash, 'Docs/a.txt'.
    for (const Case& c : std::vector<Case>{
             {{"Docs/a.txt", "Docs/Sub/a.txt"}, {"Docs/a.txt", "Docs/Sub/a.txt"}, ""},
             {{"Docs", "Docs/Sub/a.txt"}, {"Docs/a.txt", "Docs/Sub/a.txt", "a.txt"}, ""},
             {{"Docs/a.txt", "Linked/A.TXT"}, {"Docs/a.txt", "Linked/A.TXT"}, ""},  // names equal ignoring case
             {{"Linked/x.txt", "Linked/inner"}, {"x.txt", "Linked/inner/y.txt"}, ""},
             {{"*", "top.txt"}, {}, "top.txt"},
             {{"Docs/a.txt", "Docs/a.txt"}, {}, "Docs/a.txt"},
             {{"Docs", "Docs"}, {}, "Docs/a.txt"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(c.Selected));
        const HubSelectionResolution resolution = Select(*catalog, c.Selected);
        if (c.Paths.empty()) {
            ExpectRefusal(resolution, "duplicate_path",
                          "More than one selected item would download to '" + c.DuplicateOf +
                              "'. Rename one of those items and try again.");
            continue;
        }
        ASSERT_TRUE(resolution.IsSuccess()) << resolution.DisplayMessage.value_or("");
        EXPECT_EQ(RelativePaths(resolution), c.Paths);
        // The scanner must keep the same paths and change only their order; a lost or renamed path
        // would show here.
        EXPECT_EQ(Scanned(resolution), Sorted(c.Paths));
    }

    // The two kinds of file source.
    const HubSelectionResolution files = Select(*catalog, {"Docs/a.txt", "Linked/x.txt"});
    ASSERT_TRUE(files.IsSuccess());
    // A stored file has a node of its own, so its id is enough to find it again and it carries no
    // containment root.
    const VirtualSelectionSource& stored = files.Sources->at(0);
    EXPECT_EQ(stored.AbsolutePath, Folder("one/a.txt"));
    EXPECT_EQ(stored.HubNodeId, Id(2));
    EXPECT_FALSE(stored.ContainmentRoot);
    EXPECT_FALSE(stored.HubRelativePath);
    // A live file has no node. It is described by the id of the linked folder above it, here 6,
    // the path below that folder, and the folder itself as the root it must stay within.
    const VirtualSelectionSource& live = files.Sources->at(1);
    EXPECT_EQ(live.AbsolutePath, Folder("linked/x.txt"));
    EXPECT_EQ(live.ContainmentRoot, Folder("linked"));
    EXPECT_EQ(live.HubNodeId, Id(6));
    EXPECT_EQ(live.HubRelativePath, "x.txt");
    EXPECT_EQ(files.Paths(), (std::vector<std::string>{Folder("one/a.txt"), Folder("linked/x.txt")}));
}

TEST_F(HubDownloadSelectionTest, NothingSelectedUnknownTokensAndFoldersWithoutDownloadableFiles) {
    testkit::WriteFile(m_dir / "s.txt", "1");
    testkit::WriteFile(m_dir / "c.txt", "1");
    // Both rules cover the item only. Shared may be downloaded but its file may not, and Closed
    // may just be browsed, which leaves its file without download permission too.
    SaveProject(HubAccessMode::Restrictive,
                {Node(1, std::nullopt, HubNodeKind::Folder, "Shared", std::nullopt, 1),
                 Node(2, 1, HubNodeKind::File, "secret.txt", Folder("s.txt")),
                 Node(3, std::nullopt, HubNodeKind::Folder, "Closed", std::nullopt, 2),
                 Node(4, 3, HubNodeKind::File, "c.txt", Folder("c.txt"))},
                {NodeRule(1, Id(1), HubPermission::Download, HubAclScope::ItemOnly),
                 NodeRule(2, Id(3), HubPermission::Browse, HubAclScope::ItemOnly)});
    auto catalog = NewCatalog();
    ExpectRefusal(catalog->ResolveSelection({}), "no_files", "Nothing was selected to download.");
    // Must come before the first Select, whose token lookup loads the project. Once it is loaded,
    // the same token is answered with unknown_token further down.
    ExpectRefusal(catalog->ResolveSelection({"0123456789ABCDEF0123456789ABCDEF"}), "project_missing",
                  "This Hub project is no longer available.");  // nothing loaded yet

    // A downloadable folder whose files are not: one empty-folder source, which the scanner keeps as a folder.
    const HubSelectionResolution shared = Select(*catalog, {"Shared"});
    ASSERT_TRUE(shared.IsSuccess());
    ASSERT_EQ(shared.Sources->size(), 1u);
    const VirtualSelectionSource& folder = shared.Sources->front();
    EXPECT_EQ(folder.RelativePath, "Shared");
    EXPECT_TRUE(folder.IsDirectoryOnly);
    EXPECT_EQ(folder.AbsolutePath, "");
    EXPECT_EQ(folder.HubNodeId, Id(1));
    ASSERT_EQ(Scanned(shared).size(), 1u);
    // Only the folder prefix is checked, so the name of the marker inside it can change without
    // breaking this test.
    EXPECT_TRUE(Scanned(shared).front().starts_with("Shared/"));
    ExpectRefusal(catalog->ResolveSelection({"0123456789ABCDEF0123456789ABCDEF"}), "unknown_token", kTokenGone);
    // Neither the folder nor its file may be downloaded.
    ExpectRefusal(Select(*catalog, {"Closed"}), "unknown_token", kTokenRefused);
    // Selecting the root skips Closed without an error, whereas picking Closed directly is
    // refused.
    EXPECT_EQ(RelativePaths(Select(*catalog, {"*"})), std::vector<std::string>{"Shared"});

    // A root whose only item may not be downloaded selects nothing.
    SaveProject(HubAccessMode::Restrictive, {Node(3, std::nullopt, HubNodeKind::Folder, "Closed"),
                                             Node(4, 3, HubNodeKind::File, "c.txt", Folder("c.txt"))});
    Refresh(*catalog);
    // With no rules in a restrictive project nothing can be downloaded. The walk ends with no
    // sources, and that must be a refusal, not a success with an empty list.
    ExpectRefusal(catalog->ResolveSelection({std::string(Catalog::kProjectRootToken)}), "no_files",
                  "Nothing was selected to download.");
}

// The rule depends on how an item was reached: one picked directly must exist or the selection
// fails, while one met inside a selected folder is left out and the rest goes on.
TEST_F(HubDownloadSelectionTest, UnavailableSelectionsAreRefusedWhileUnavailableNestedItemsAreSkipped) {
    testkit::WriteFile(m_dir / "drive/f.txt", "1");
    testkit::WriteFile(m_dir / "drive/sub/g.txt", "1");
    fs::create_directories(m_dir / "drive/empty");
    testkit::WriteFile(m_dir / "nested/n.txt", "1");
    testkit::WriteFile(m_dir / "keep.txt", "1");
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Drive", Folder("drive"), 1),
                                            Node(2, std::nullopt, HubNodeKind::Folder, "Box", std::nullopt, 2),
                                            Node(3, 2, HubNodeKind::Folder, "Nested", Folder("nested"), 1),
                                            Node(4, 2, HubNodeKind::File, "keep.txt", Folder("keep.txt"), 2)});
    auto catalog = NewCatalog();
    // Taken while all items still exist, because the steps below remove them. The later indexes
    // follow this order: 0 is the file, 1 the empty folder, 2 sub, 3 Box and 4 Nested.
    const auto tokens = Tokens(*catalog, {"Drive/f.txt", "Drive/empty", "Drive/sub", "Box", "Box/Nested"});

    // An empty live folder is a source of its own.
    const HubSelectionResolution empty = catalog->ResolveSelection({tokens[1]});
    ASSERT_TRUE(empty.IsSuccess());
    ASSERT_EQ(empty.Sources->size(), 1u);
    EXPECT_EQ(empty.Sources->front().AbsolutePath, Folder("drive/empty"));
    EXPECT_EQ(empty.Sources->front().RelativePath, "Drive/empty");
    EXPECT_TRUE(empty.Sources->front().IsDirectoryOnly);
    EXPECT_EQ(empty.Sources->front().ContainmentRoot, Folder("drive"));
    EXPECT_EQ(empty.Sources->front().HubRelativePath, "empty");
    EXPECT_EQ(Scanned(empty).size(), 1u);
    EXPECT_EQ(RelativePaths(catalog->ResolveSelection({tokens[3]})),
              (std::vector<std::string>{"Box/Nested/n.txt", "Box/keep.txt"}));

    // The token was issued before the removal and is still known, so the refusal comes from
    // looking at the disk when resolving and names the file.
    fs::remove(m_dir / "drive/f.txt");
    ExpectRefusal(catalog->ResolveSelection({tokens[0]}), "source_unavailable", Unavailable("Drive/f.txt"));
    fs::rename(m_dir / "nested", m_dir / "unplugged");
    ExpectRefusal(catalog->ResolveSelection({tokens[4]}), "source_unavailable", Unavailable("Box/Nested"));
    // Same missing folder as in the line above, but reached through Box: n.txt drops out and
    // keep.txt still downloads.
    EXPECT_EQ(RelativePaths(catalog->ResolveSelection({tokens[3]})), std::vector<std::string>{"Box/keep.txt"});

    // Linked to another folder: the live tokens under it are gone.
    fs::rename(m_dir / "drive", m_dir / "drive2");
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Drive", Folder("drive2"), 1)});
    Refresh(*catalog);
    // The sub folder does exist under drive2. The token is refused all the same, because it was
    // issued for the folder under the old link.
    ExpectRefusal(catalog->ResolveSelection({tokens[2]}), "unknown_token", kTokenGone);
    // Only unavailable items: nothing to download.
    fs::rename(m_dir / "drive2", m_dir / "away");
    ExpectRefusal(catalog->ResolveSelection({std::string(Catalog::kProjectRootToken)}), "no_files",
                  "Nothing was selected to download.");
}

TEST_F(HubDownloadSelectionTest, LinksInsideALinkedFolderAndUnnameableNamesAreNeverSelected) {
    testkit::WriteFile(m_dir / "linked/real/r.txt", "1");
    testkit::WriteFile(m_dir / "linked/odd\tname.txt", "1");
    // The byte 0xff cannot occur in valid UTF-8, and the file above has a control character in its
    // name. Both are left out of the selection without failing it.
    testkit::WriteFile(m_dir / "linked/bad\xff.txt", "1");
    testkit::WriteFile(m_dir / "outside/secret.txt", "1");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "linked/to-outside");
    fs::create_symlink(m_dir / "outside/secret.txt", m_dir / "linked/secret-link.txt");
    // The linked folder itself is reached through a link and must still open; only links found
    // below it are skipped.
    fs::create_directory_symlink(m_dir / "linked", m_dir / "alias");  // the owner may link a link
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("alias"))});
    auto catalog = NewCatalog();
    const auto tokens = Tokens(*catalog, {"Linked", "Linked/real"});
    // Of the five entries in the folder, two links and two odd names drop out, leaving the one
    // file under real.
    EXPECT_EQ(RelativePaths(catalog->ResolveSelection({tokens[0]})), std::vector<std::string>{"Linked/real/r.txt"});

    // A listed folder replaced by a link to elsewhere is gone, not followed.
    fs::rename(m_dir / "linked/real", m_dir / "moved");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "linked/real");
    ExpectRefusal(catalog->ResolveSelection({tokens[1]}), "source_unavailable", Unavailable("Linked/real"));
}

// A pipe or a socket in a linked folder is neither listed nor selected, as links are not: a folder holding one
// downloads with its other files, and a folder holding nothing else has no children.
TEST_F(HubDownloadSelectionTest, PipesAndSocketsInALinkedFolderAreNeitherListedNorSelected) {
    testkit::WriteFile(m_dir / "linked/r.txt", "1");
    fs::create_directories(m_dir / "linked/pipes");
    ASSERT_EQ(::mkfifo((m_dir / "linked/pipe").c_str(), 0600), 0);
    // The pipe is the sole entry of its folder, so the folder must count as empty in both the
    // listing and the selection.
    ASSERT_EQ(::mkfifo((m_dir / "linked/pipes/only").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (m_dir / "linked/sock").string();
    // sun_path is a fixed array and needs a closing zero byte. The strict comparison leaves room
    // for it, and the zeroed struct supplies it, since the copy below writes only the path's own
    // characters.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding alone creates the socket entry on disk; nothing has to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder("linked"))});
    auto catalog = NewCatalog();

    const HubFileListResponse listed = PageWhenReady(*catalog, Request(TokenAt(*catalog, "Linked")));
    std::vector<std::string> names = Names(listed);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pipes", "r.txt"}));
    // A true value would offer a folder to open that then shows nothing.
    EXPECT_FALSE(Entry(listed, "pipes")->HasChildren);

    const HubSelectionResolution linked = Select(*catalog, {"Linked"});
    ASSERT_TRUE(linked.IsSuccess()) << linked.DisplayMessage.value_or("");
    // The pipes folder appears as a source of its own, as an empty folder does.
    EXPECT_EQ(RelativePaths(linked), (std::vector<std::string>{"Linked/pipes", "Linked/r.txt"}));
    const std::vector<std::string> scanned = Scanned(linked);  // the empty folder becomes a marker inside it
    ASSERT_EQ(scanned.size(), 2u);
    EXPECT_TRUE(scanned[0].starts_with("Linked/pipes/"));
    EXPECT_EQ(scanned[1], "Linked/r.txt");
    ::close(sock);
}

TEST_F(HubDownloadSelectionTest, SavedSourcesRoundTripThroughThePayloadAndAreCheckedAgain) {
    testkit::WriteFile(m_dir / "linked/a.txt", "1");
    testkit::WriteFile(m_dir / "linked/d/b.txt", "1");
    fs::create_directories(m_dir / "linked/empty");
    testkit::WriteFile(m_dir / "loose.txt", "1");
    // Takes the linked folder's name so that the same nodes can be saved again with only that link
    // changed. The stored placed.txt sits in the live subfolder d, while its content comes from
    // loose.txt outside the linked folder.
    const auto nodes = [&](const std::string& linked) {
        return std::vector<HubVirtualNode>{Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder(linked), 1),
                                           Node(2, 1, HubNodeKind::File, "placed.txt", Folder("loose.txt"), 0, "d"),
                                           Node(3, std::nullopt, HubNodeKind::Folder, "Empty", std::nullopt, 2)};
    };
    SaveProject(HubAccessMode::Permissive, nodes("linked"));
    auto catalog = NewCatalog();
    const auto tokens = Tokens(*catalog, {"*", "Linked/a.txt"});
    const HubSelectionResolution selected = catalog->ResolveSelection(tokens);
    ASSERT_TRUE(selected.IsSuccess()) << selected.DisplayMessage.value_or("");
    // The root supplies the first five paths and the separate token the last. 'a.txt' and
    // 'Linked/a.txt' differ, so the same file may appear twice. Later steps rely on this order,
    // with placed.txt at index 0 and b.txt at index 1.
    EXPECT_EQ(RelativePaths(selected), (std::vector<std::string>{"Linked/d/placed.txt", "Linked/d/b.txt",
                                                                 "Linked/empty", "Linked/a.txt", "Empty", "a.txt"}));

    // Sources -> descriptors -> payload JSON -> descriptors.
    HubTransferPayload payload = HubTransferPayload::Create();
    auto descriptors = std::make_shared<std::vector<HubTransferSourceDescriptor>>();
    for (const VirtualSelectionSource& source : *selected.Sources) {
        descriptors->push_back(HubTransferSourceDescriptor::From(source));
    }
    payload.OwnerSources = descriptors;
    const auto read =
        CoreJsonContext::Default().Deserialize<HubTransferPayload>(CoreJsonContext::Default().Serialize(payload));
    ASSERT_TRUE(read && read->OwnerSources);
    std::vector<HubTransferSourceDescriptor> saved = *read->OwnerSources;
    const auto resolveSaved = [&](const std::vector<HubTransferSourceDescriptor>& list) {
        return catalog->ResolveSavedSelection(list);
    };
    HubSelectionResolution resumed = resolveSaved(saved);
    ASSERT_TRUE(resumed.IsSuccess()) << resumed.DisplayMessage.value_or("");
    // Compares whole sources, not just paths, so a field lost in the JSON or filled in differently
    // on resolving fails here.
    EXPECT_EQ(*resumed.Sources, *selected.Sources);
    std::reverse(saved.begin(), saved.end());
    std::vector<VirtualSelectionSource> reversed = *selected.Sources;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(*resolveSaved(saved).Sources, reversed);  // the saved order, not the tree's
    // Puts the first order back, because the checks below depend on which entry fails first and on
    // saved[0] being placed.txt.
    std::reverse(saved.begin(), saved.end());

    // Saves from before node ids were kept are found again by their paths: stored and live files, live and
    // virtual empty folders, and a file saved under its own name.
    std::vector<HubTransferSourceDescriptor> legacy = saved;
    // With both fields gone, the paths are what remains to identify a source. The result must
    // still equal the full selection, so resolving has to work the missing fields out again.
    for (HubTransferSourceDescriptor& descriptor : legacy) {
        descriptor.HubNodeId.reset();
        descriptor.HubRelativePath.reset();
    }
    resumed = resolveSaved(legacy);
    ASSERT_TRUE(resumed.IsSuccess()) << resumed.DisplayMessage.value_or("");
    EXPECT_EQ(*resumed.Sources, *selected.Sources);

    // An empty saved list has a message of its own and is not treated as an empty selection, which
    // gives no_files.
    ExpectRefusal(resolveSaved({}), "source_changed",
                  "This download is missing its saved sources and must be restarted.");

    // A file that became a folder, and a linked folder moved elsewhere.
    fs::remove(m_dir / "linked/a.txt");
    fs::create_directories(m_dir / "linked/a.txt");
    // Two entries point at this path, indexes 3 and 5. The refusal names the first in saved order,
    // hence 'Linked/a.txt' and not 'a.txt'.
    ExpectRefusal(resolveSaved(saved), "source_changed", Changed("Linked/a.txt"));
    ExpectRefusal(resolveSaved(legacy), "source_changed", Changed("Linked/a.txt"));
    // The folder is empty, so a plain remove is enough. The file is restored so that the next
    // refusal can come only from the new link.
    fs::remove(m_dir / "linked/a.txt");
    testkit::WriteFile(m_dir / "linked/a.txt", "1");
    // The copy has the same files, so this shows that equal content is not enough: the path on
    // disk must match what was saved.
    fs::copy(m_dir / "linked", m_dir / "linked2", fs::copy_options::recursive);
    SaveProject(HubAccessMode::Permissive, nodes("linked2"));
    Refresh(*catalog);
    // Entry 0 passes, since placed.txt takes its content from loose.txt, which did not move. Entry
    // 1 is the first live file and the first to fail.
    ExpectRefusal(resolveSaved(saved), "source_changed", Changed("Linked/d/b.txt"));
    SaveProject(HubAccessMode::Permissive, nodes("linked"));
    Refresh(*catalog);
    // Nothing was written back to the saved list by the refusals, so linking the old folder again
    // makes the download usable again.
    ASSERT_TRUE(resolveSaved(saved).IsSuccess());

    // The folder a stored node sits in is gone: its linked ancestor is unavailable.
    fs::rename(m_dir / "linked/d", m_dir / "d-away");
    // The content, loose.txt, is still on disk. The entry is refused because the place it holds in
    // the tree is gone.
    ExpectRefusal(resolveSaved({saved[0]}), "access_denied", kAccessDenied);
    fs::rename(m_dir / "d-away", m_dir / "linked/d");
    // Download revoked.
    SaveProject(HubAccessMode::Restrictive, nodes("linked"), {RootRule(1, HubPermission::Browse)});
    Refresh(*catalog);
    ExpectRefusal(resolveSaved(saved), "access_denied", kAccessDenied);
}

TEST_F(HubDownloadSelectionTest, CancellationEndsALargeExpansionAtTheNextFolder) {
    // Gives folders d10 to d49. Starting at 10 keeps all numbers at two digits, so sorting by name
    // is the same as sorting by number.
    for (int folder = 0; folder < 40; ++folder) Files("many/d" + std::to_string(10 + folder), 3);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Many", Folder("many"))});
    auto catalog = NewCatalog();
    const std::vector<std::string> tokens{TokenAt(*catalog, "Many")};
    // 40 folders with 3 files each. This uncancelled run shows that the later exception comes from
    // the token and not from the files.
    ASSERT_EQ(catalog->ResolveSelection(tokens).Sources->size(), 120u);

    // The walk looks at each folder's path without following links: cancel while it looks at the 11th.
    CancellationSource source;
    std::mutex mutex;
    std::set<std::string> folders;
    const std::string prefix = Folder("many") + "/d";
    batchfs::SetFaultInjector([&](std::string_view path) {
        std::lock_guard lock(mutex);
        // Keeps the folders themselves and drops what lies in them: '.../many/d20' has no slash
        // after the prefix, '.../many/d20/f1000.txt' has one.
        if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string_view::npos) {
            // A set, so a folder that is looked at twice still counts once.
            folders.insert(std::string(path));
            if (path.ends_with("/d20")) source.Cancel();
        }
        // Zero injects no error; the hook only watches, and the walk goes on as usual.
        return 0;
    });
    EXPECT_THROW(catalog->ResolveSelection(tokens, source.Token()), OperationCanceledException);
    batchfs::SetFaultInjector({});
    // d10 to d20 makes 11. A twelfth would mean that the walk went on to another folder after the
    // cancel.
    EXPECT_EQ(folders.size(), 11u);
    EXPECT_EQ(*folders.rbegin(), prefix + "20");

    // Names a file that exists, and the source is already cancelled, so the call has to notice the
    // token even for a list of one.
    HubTransferSourceDescriptor descriptor;
    descriptor.AbsolutePath = Folder("many/d10/f1000.txt");
    descriptor.RelativePath = "Many/d10/f1000.txt";
    EXPECT_THROW(catalog->ResolveSavedSelection({descriptor}, source.Token()), OperationCanceledException);
}

// A hostile selection costs one walk: a token sent again is answered without another walk, an overlapping token
// stops at its first clash, and a selection beyond the cap stops at the first source too many.
TEST_F(HubDownloadSelectionTest, RepeatedOverlappingAndOversizedSelectionsStopWithoutAnotherFullWalk) {
    for (int folder = 0; folder < 40; ++folder) Files("many/d" + std::to_string(10 + folder), 3);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Many", Folder("many"))});
    auto catalog = NewCatalog();
    const std::string many = TokenAt(*catalog, "Many");

    // Each folder is looked at (without following links) once per visit.
    std::mutex mutex;
    // A plain count and not a set, because a second look at the same folder is exactly what must
    // show up here.
    int visits = 0;
    const std::string prefix = Folder("many") + "/d";
    batchfs::SetFaultInjector([&](std::string_view path) {
        std::lock_guard lock(mutex);
        if (path.starts_with(prefix) && path.find('/', prefix.size()) == std::string_view::npos) ++visits;
        return 0;
    });
    const auto visitsOf = [&](const std::vector<std::string>& tokens, std::size_t cap) {
        {
            // Held only for the reset. The hook locks the same mutex during the resolve, and
            // std::mutex cannot be locked again by its owner, so keeping it would hang the call.
            std::lock_guard lock(mutex);
            visits = 0;
        }
        HubSelectionResolution resolution = catalog->ResolveSelection(tokens, {}, cap);
        std::lock_guard lock(mutex);
        return std::make_pair(std::move(resolution), visits);
    };
    const std::string duplicate =
        "More than one selected item would download to 'Many/d10/f1000.txt'. Rename one of those items and try again.";
    struct Case {
        std::string Name;
        std::vector<std::string> Tokens;
        std::size_t Cap;
        std::string Code;  // empty: success
        std::string Text;
        int MostVisits;
    };
    // Each full walk makes 40 visits and 120 sources. After the root, the folder's second walk
    // clashes on the first file of d10, giving 40 + 1 = 41. With a cap of 30, d10 to d19 fill it
    // exactly and d20 brings source 31, so 11 visits. With 119, the one too many is the last file
    // of d49, so all 40 are visited.
    for (const Case& c : std::vector<Case>{
             {"the folder once", {many}, Catalog::kMaxSelectionSources, "", "", 40},
             {"the project root 1,000 times", std::vector<std::string>(1000, std::string(Catalog::kProjectRootToken)),
              Catalog::kMaxSelectionSources, "duplicate_path", duplicate, 40},
             {"the folder after the project root", {std::string(Catalog::kProjectRootToken), many},
              Catalog::kMaxSelectionSources, "duplicate_path", duplicate, 41},
             {"exactly the cap", {many}, 120, "", "", 40},
             {"one source beyond the cap", {many}, 119, "too_many_items",
              "This selection holds more than 119 items. Select fewer items and try again.", 40},
             {"far beyond the cap", {many}, 30, "too_many_items",
              "This selection holds more than 30 items. Select fewer items and try again.", 11},
         }) {
        SCOPED_TRACE(c.Name);
        const auto [resolution, seen] = visitsOf(c.Tokens, c.Cap);
        if (c.Code.empty()) {
            ASSERT_TRUE(resolution.IsSuccess()) << resolution.DisplayMessage.value_or("");
            EXPECT_EQ(resolution.Sources->size(), 120u);
        } else {
            ExpectRefusal(resolution, c.Code, c.Text);
        }
        // An upper bound, so fewer visits also pass; only extra walking fails.
        EXPECT_LE(seen, c.MostVisits);
    }
    batchfs::SetFaultInjector({});
}

// A read that started before the owner re-linked the folder issues its tokens for the folder it listed, so they
// never download from the folder the owner unlinked.
TEST_F(HubDownloadSelectionTest, TokensOfAReadThatOutlivedAReLinkAreRefused) {
    testkit::WriteFile(m_dir / "one/slow/a.txt", "old");
    testkit::WriteFile(m_dir / "two/slow/a.txt", "new");
    const auto linkedTo = [&](const std::string& folder) {
        SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Linked", Folder(folder))});
    };
    linkedTo("one");
    auto catalog = NewCatalog(Options(), kLoadingWait);
    const std::string slow = TokenAt(*catalog, "Linked/slow");
    const std::string file = TokenAt(*catalog, "Linked/slow/a.txt");

    // The folder is read again (its last read has expired) and that read hangs on the old disk.
    m_storage->Hold("one/slow");
    // Without this the listing below could reuse the earlier read, and no read would hang.
    m_clock->Advance(Catalog::kReadReuseWindow);
    List(*catalog, Request(slow));
    ASSERT_TRUE(m_storage->WaitUntilHeld());

    linkedTo("two");
    // Confirms that the second save is in use before the tokens are compared.
    ASSERT_EQ(Page(*catalog, Request()).Revision, 2);
    // The token text is the same for both folders, so a client cannot tell them apart. What counts
    // is the target the catalog keeps behind the token.
    ASSERT_EQ(TokenAt(*catalog, "Linked/slow/a.txt"), file);
    const HubSelectionResolution current = catalog->ResolveSelection({file});
    ASSERT_TRUE(current.IsSuccess());
    EXPECT_EQ(current.Paths(), std::vector<std::string>{Folder("two/slow/a.txt")});

    // The old read now finishes and issues its tokens: the file's token refers to the old folder again.
    m_storage->Release();
    // Uses real time, because the old read finishes on another thread and moving the test clock
    // would not hurry it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto target = catalog->TryResolve(file);
        // Waits until the token no longer leads to the new folder, whether it has gone or points
        // at the old one. Resolving earlier could still succeed through the new target and prove
        // nothing.
        if (!target || std::get<Catalog::LiveNodeRef>(*target).FullPath != Folder("two/slow/a.txt")) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the old read did not finish";
        std::this_thread::yield();
    }
    // The target now lies outside the folder that is linked, so it is refused, and the old content
    // is not offered.
    ExpectRefusal(catalog->ResolveSelection({file}), "unknown_token", kTokenGone);
    // Read and listed again, the token names the new folder's file.
    m_clock->Advance(Catalog::kReadReuseWindow);
    // Listing puts the new folder's target back behind the same token, so the refusal above lasts
    // only until the next fresh read.
    EXPECT_EQ(TokenAt(*catalog, "Linked/slow/a.txt"), file);
    EXPECT_EQ(catalog->ResolveSelection({file}).Paths(), std::vector<std::string>{Folder("two/slow/a.txt")});
}

}  // namespace
}  // namespace brevantix::hub_download_selection_test

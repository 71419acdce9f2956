// The member's hub page against a real owner: an owner instance (the hub node program) hosts a project whose
// "Library" links a folder tree (a 64 MiB file, a non-ASCII name, an empty folder) and whose "Incoming" takes
// uploads; the stand-in's hub service on loopback brings them together. The page joins by the Hub code, picks a
// download folder, downloads the whole project into it, then stages a folder and a file by dropping them on
// "Incoming" and submits them. Every file is compared by its SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "app/services/hub/hosting/hub_hosting.hpp"
#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/member/hub_member_transfers_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/viewmodels/hub/hub_browsing_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/receive/file_digests.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/child_program.hpp"
#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::PumpUntil;

using testkit::Digests;
using testkit::FileDigest;

// Fills a file with bytes that depend only on the seed and size, so a run can be repeated exactly.
// The block holds 131,072 words of 8 bytes, which is 1 MiB: the 64 MiB file is written in 64
// rounds without being held in memory. A size of 0 leaves an empty file.
void WriteRandom(const fs::path& path, std::uintmax_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uintmax_t written = 0; written < size;) {
        for (auto& word : block) word = random();
        // The last chunk is cut to what is left: for 1,234 bytes a whole block is generated, but
        // just its first 1,234 bytes are written.
        const auto chunk = static_cast<std::streamsize>(std::min<std::uintmax_t>(size - written, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), chunk);
        written += static_cast<std::uintmax_t>(chunk);
    }
}

#ifdef BREVANTIX_HUB_NODE
// The owner's instance, asked one line at a time.
class OwnerNode {
public:
    // The child gets its own HOME and XDG folders below the given home, so its data stays out of
    // the user's real profile. The run folder is narrowed to its owner because XDG_RUNTIME_DIR is
    // specified to be accessible to its user alone.
    OwnerNode(const fs::path& home, const std::string& wsBase) {
        fs::create_directories(home / "data");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        m_child = std::make_unique<testkit::ChildProgram>(
            std::vector<std::string>{BREVANTIX_HUB_NODE, wsBase, "owner-tok"},
            std::map<std::string, std::string>{{"HOME", home.string()},
                                               {"XDG_DATA_HOME", (home / "data").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_RUNTIME_DIR", (home / "run").string()}});
    }
    // Asks for an orderly stop first and gives it up to 60 seconds; the answer is ignored, since
    // the pipe must be closed and the process reaped either way. A test body that returns early
    // through a failed assertion still gets here.
    ~OwnerNode() {
        Ask("stop", "stopped", 60s);
        m_child->Close();
        m_child->Wait();
    }
    // Nothing comes back when the command can't be written, and also when no matching line arrives
    // in time. Lines read while waiting are consumed, so answers must be awaited in the order in
    // which the node prints them.
    std::optional<std::string> Ask(const std::string& command, const std::string& answer,
                                   std::chrono::milliseconds limit = 120s) {
        if (!m_child->WriteLine(command)) return std::nullopt;
        return Await(answer, limit);
    }
    // Skips lines until one starts with the prefix. A line starting with "failed " ends the wait
    // too, so that an error shows at once instead of after the full limit; a caller therefore has
    // to look at the text and not just at whether there is a value.
    std::optional<std::string> Await(const std::string& prefix, std::chrono::milliseconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each read gets just the time left until the one deadline, so a stream of unrelated
            // lines can't stretch the limit.
            auto line = m_child->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            if (line->starts_with(prefix) || line->starts_with("failed ")) return line;
        }
        return std::nullopt;
    }

private:
    std::unique_ptr<testkit::ChildProgram> m_child;
};
#endif

class MemberStartEndToEnd : public testkit::UiTest {
protected:
    fs::path Library() const { return m_dir.Path() / "library"; }
    fs::path Incoming() const { return m_dir.Path() / "incoming"; }

    // Each file gets a seed of its own, so two files swapped in transfer would differ in digest.
    // The non-ASCII names are spelled as escaped bytes to be independent of the source encoding.
    // "Incoming" starts empty, which lets the test later compare its entire content with the
    // upload.
    void MakeProject() {
        WriteRandom(Library() / "master.bin", 64ull << 20, 1);
        WriteRandom(Library() / "Grafik-\xC3\xBC" / "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB-1.bin", 70'000, 2);
        WriteRandom(Library() / "deep" / "nested" / "leaf.txt", 1'234, 3);
        fs::create_directories(Library() / "empty");
        fs::create_directories(Incoming());
    }

    // Looks at the top level alone and gives nullptr while there is no tree or no such name, so it
    // can be polled during loading. Look the node up again after a reload instead of keeping the
    // pointer.
    HubRemoteNodeViewModel* TopNode(const std::string& name) {
        HubRemoteTreeViewModel* tree = m_hub->RemoteTree();
        for (int i = 0; tree != nullptr && i < tree->Nodes().count(); ++i) {
            if (tree->Nodes().At(i)->Name().toStdString() == name) return tree->Nodes().At(i);
        }
        return nullptr;
    }
    // Waits for the attempt started last and gives its row's final state.
    std::optional<HubTransferItemState> FinishAttempt() {
        // The tasks spawned for downloading and submitting are awaited separately by the test;
        // this one covers the transfer itself and has a much longer limit. With no valid task the
        // wait is skipped and the current row is read directly.
        const Task<void> attempt = m_hub->MemberTransfers().RunningHubTransferAttempt();
        if (attempt.IsValid() && !PumpUntil([&] { return attempt.IsCompleted(); }, 240s)) return std::nullopt;
        HubTransferItemViewModel* row = m_hub->MemberTransfers().CurrentHubTransfer();
        if (row == nullptr) return std::nullopt;
        const HubTransferSessionRecord record = row->ToRecord();
        // Kept aside because the caller compares just the state; the text is streamed into the
        // assertion's message when that comparison fails.
        m_lastError = record.ErrorCode.value_or("") + " " + record.ErrorDetail.value_or("");
        return row->State();
    }

    std::string m_lastError;
    // Finished transfers flash the taskbar: through this recording wmctrl, never the desktop's.
    testkit::FakeCommand m_wmctrl{"wmctrl"};
    // Declared before the page, so it is destroyed after it: the folders still exist while the
    // page goes down.
    testkit::TempDir m_dir;
    std::unique_ptr<HubViewModel> m_hub;
};

TEST_F(MemberStartEndToEnd, TheWholeProjectDownloadsIntoThePickedFolderAndDroppedItemsUpload) {
#ifndef BREVANTIX_HUB_NODE
    GTEST_SKIP() << "built without the hub node program";
#else
    // The hub service tells the two sides apart by token: "owner-tok" is handed to the node on its
    // command line, "member-tok" is what the member's FetchToken returns below. The member's
    // address must match the one in the seed command.
    standin::Options serviceOptions;
    serviceOptions.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
    serviceOptions.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
    standin::StandIn service(serviceOptions);
    MakeProject();

    OwnerNode owner(m_dir.Path() / "owner", service.WsBase());
    // The paths are quoted because the command is a single line. Its reply carries the project
    // after the 8 characters of "project ", which substr(8) strips for the host command; the "code
    // " line then follows without another command.
    const auto project = owner.Ask("seed \"" + Library().string() + "\" \"" + Incoming().string() +
                                       "\" member@example.com -",
                                   "project ");
    ASSERT_TRUE(project && project->starts_with("project ")) << project.value_or("");
    const auto code = owner.Await("code ");
    ASSERT_TRUE(code);
    // Comparing the whole line makes a "failed " answer or another state show up in the
    // assertion's output. The online line comes later, unasked.
    ASSERT_EQ(owner.Ask("host owner@example.test " + project->substr(8), "state "), "state Primary");
    ASSERT_EQ(owner.Await("online "), "online Online");

    // The member: its own hub host over this program's (temporary) application database.
    DatabaseManager::InitializeDatabase();
    // The member's host works on these threads while the page runs on the fixture's executor, so
    // the pool has to outlast the host's stop at the end.
    WorkerPool pool(2);
    HubHostOptions options;
    options.Executor = pool.GetExecutor();
    options.SignalingBaseUrl = service.WsBase();
    options.StunServer = "";
    options.RuntimeFolder = (m_dir.Path() / "member-run").string();
    fs::create_directories(*options.RuntimeFolder);
    fs::permissions(*options.RuntimeFolder, fs::perms::owner_all);
    // Offering loopback as the sole local address keeps the connection on this machine, whatever
    // network interfaces it has.
    options.LadderTransport.LocalAddresses = [] {
        return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
    options.FetchToken = [](CancellationToken) -> asio::awaitable<TokenResponse> {
        co_return TokenResponse{"member-tok", std::nullopt, TokenRequestFailure::None};
    };
    std::shared_ptr<HubHost> host = HubHost::Create(nullptr, std::move(options));

    testkit::PickerDialogs dialogs;
    HubViewModel::Providers providers;
    providers.IsSignedIn = [] { return true; };
    HubViewModel::Options pageOptions;
    pageOptions.Dialogs = &dialogs;
    pageOptions.Ui = Executor();
    m_hub = std::make_unique<HubViewModel>(std::move(providers), std::move(pageOptions));
    std::vector<std::string> toasts;
    m_hub->ShowToast = [&toasts](const std::string& title, const std::string& message, int, int) {
        toasts.push_back(title + ": " + message);
    };
    // The lambda holds its own reference to the host, so the host can't go away while the page may
    // still ask for a session.
    m_hub->CreateVisitorSession = [host] { return host->CreateVisitorSession(); };
    // The page's initial load is allowed to finish first, so that it can't overlap with adding a
    // hub.
    ASSERT_TRUE(PumpUntil([&] { return m_hub->JoinedLoadTask().IsCompleted(); }));

    // Drops the 5 characters of "code ", leaving the bare code.
    m_hub->SetNewHubCode(code->substr(5));
    const Task<void> joining = SpawnTask(Executor(), m_hub->AddJoinedHub(), "join");
    ASSERT_TRUE(PumpUntil([&] { return joining.IsCompleted(); }, 60s));
    // A finished join task doesn't yet mean that the owner's tree has arrived, so the test waits
    // separately for something usable and prints the page's phase if it never comes.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return m_hub->MemberTransfers().CanUploadToSelection() || (m_hub->RemoteTree() != nullptr && TopNode("Incoming") != nullptr);
        },
        90s))
        << m_hub->JoinedPhaseText();

    // The picked folder becomes the download folder.
    const fs::path received = m_dir.Path() / "received";
    fs::create_directories(received);
    dialogs.Answer = received.string();
    const Task<void> picking = SpawnTask(Executor(), m_hub->MemberTransfers().SelectDownloadFolder(nullptr), "pick");
    ASSERT_TRUE(PumpUntil([&] { return picking.IsCompleted(); }));
    ASSERT_EQ(m_hub->MemberTransfers().DownloadFolder(), received.string());

    // The whole project.
    m_hub->RemoteTree()->SelectRoot();
    ASSERT_TRUE(PumpUntil([&] { return m_hub->MemberTransfers().CanDownloadSelection(); }, 30s));
    const Task<void> downloading = SpawnTask(Executor(), m_hub->MemberTransfers().DownloadSelection(), "download");
    ASSERT_TRUE(PumpUntil([&] { return downloading.IsCompleted(); }, 30s));
    ASSERT_EQ(FinishAttempt(), HubTransferItemState::Completed) << m_lastError << (toasts.empty() ? "" : " / " + toasts.back());
    // The two maps must be equal, so a missing, extra, renamed or altered entry fails here.
    EXPECT_EQ(Digests(received / "Library"), Digests(Library()));
    EXPECT_TRUE(fs::is_directory(received / "Library" / "empty"));
    // A completed download must leave no name containing ".bx_part_". The walk starts at the
    // picked folder itself, so it also covers entries beside "Library", which the digest
    // comparison doesn't reach.
    for (const auto& entry : fs::recursive_directory_iterator(received)) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }

    // A folder (with a file inside it dropped too) and a file dropped on the upload folder, then submitted.
    const fs::path up = m_dir.Path() / "outbox" / "Mappe-\xC3\xA4";
    WriteRandom(up / "a.txt", 4'000, 4);
    WriteRandom(up / "sub" / "b.bin", 3ull << 20, 5);
    fs::create_directories(up / "hollow");
    const fs::path solo = m_dir.Path() / "outbox" / "solo.bin";
    WriteRandom(solo, 200'000, 6);
    HubRemoteNodeViewModel* incoming = TopNode("Incoming");
    ASSERT_NE(incoming, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_hub->MemberTransfers().CanStageUploadDrop(incoming); }, 30s));
    // Two awkward inputs are dropped on purpose: the folder's path ends in a slash, and a.txt is
    // given both inside its folder and by itself. The expected content below has a.txt just once,
    // under the folder, so the second mention must not create a copy at the top.
    ASSERT_TRUE(m_hub->MemberTransfers().StageUploadDrop(incoming, {up.string() + "/", (up / "a.txt").string(), solo.string()}));
    EXPECT_TRUE(m_hub->MemberTransfers().IsUploadWizardOpen());
    ASSERT_TRUE(m_hub->MemberTransfers().CanSubmitUpload());
    const Task<void> submitting = SpawnTask(Executor(), m_hub->MemberTransfers().SubmitUpload(), "upload");
    ASSERT_TRUE(PumpUntil([&] { return submitting.IsCompleted(); }, 30s));
    ASSERT_EQ(FinishAttempt(), HubTransferItemState::Completed) << m_lastError << (toasts.empty() ? "" : " / " + toasts.back());
    std::map<std::string, std::string> expected;
    // Digests gives paths relative to the folder it is asked about, so they are prefixed here:
    // "sub/b.bin" becomes an entry under the dropped folder's name. The folder itself is not among
    // them and is added by hand as "<dir>".
    for (const auto& [path, digest] : Digests(up)) expected["Mappe-\xC3\xA4/" + path] = digest;
    expected["Mappe-\xC3\xA4"] = "<dir>";
    expected["solo.bin"] = FileDigest(solo);
    EXPECT_EQ(Digests(Incoming()), expected);

    // The member's tree, reloaded after the upload, lists them.
    ASSERT_TRUE(PumpUntil([&] { return TopNode("Incoming") != nullptr && !m_hub->RemoteTree()->IsLoading(); }, 30s));
    // Looked up afresh, because the pointer taken before the upload may belong to the tree that
    // was replaced.
    HubRemoteNodeViewModel* reloaded = TopNode("Incoming");
    reloaded->SetIsExpanded(true);
    // Reads the list anew on each poll and leaves out placeholder rows, so the wait below ends
    // when the real children are there, in whatever order.
    const auto childNames = [&] {
        std::set<std::string> names;
        for (int i = 0; i < reloaded->Children().count(); ++i) {
            if (!reloaded->Children().At(i)->IsPlaceholder()) names.insert(reloaded->Children().At(i)->Name().toStdString());
        }
        return names;
    };
    EXPECT_TRUE(PumpUntil([&] { return childNames() == std::set<std::string>{"Mappe-\xC3\xA4", "solo.bin"}; }, 30s));

    const Task<void> leaving = SpawnTask(Executor(), m_hub->DeactivateJoinedHubAsync(), "leave");
    EXPECT_TRUE(PumpUntil([&] { return leaving.IsCompleted(); }, 60s));
    // The page holds a pointer to dialogs and a reference to toasts, both locals of this body, so
    // it is destroyed here while they still exist.
    m_hub.reset();
    // Stopping needs running workers, so it is spawned on the pool and awaited before pool.Stop().
    // The hub service goes last, so that leaving and stopping can still reach it.
    const Task<void> stopping = SpawnTask(pool.GetExecutor(), host->StopAsync(), "stop the member's host");
    EXPECT_TRUE(PumpUntil([&] { return stopping.IsCompleted(); }, 60s));
    host.reset();
    pool.Stop();
    service.Stop();
#endif
}

}  // namespace
}  // namespace brevantix

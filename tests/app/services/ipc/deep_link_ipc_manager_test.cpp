/*
 * Runs DeepLinkIpcManager over real Unix domain sockets: one manager claims a numbered slot, whose
 * socket file is the prefix followed by the slot number, and a second manager, a raw client or a
 * child process talks to it. The fixture's temporary folder gives its tests their own slots, and
 * its pool runs the server while the test thread blocks in socket calls or in Run. Answer builds
 * handlers that reply at once with a fixed result, and LinkLog brings the received links back to
 * the test. The remaining tests use child processes for crash and hand-off cases, or check how
 * DefaultPrefix picks its folder from the environment.
 */
#include "app/services/ipc/deep_link_ipc_manager.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/ipc/ipc_frame.hpp"
#include "app/services/ipc/user_runtime_folder.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/child_program.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

// The links a server was handed; written on the server's thread, read by the test (the only order between them is
// the socket's, which race detectors do not see).
class LinkLog {
public:
    void Add(const std::string& link) {
        std::lock_guard lock(m_mutex);
        m_links.push_back(link);
    }
    // Returns a copy made under the lock, so the caller can compare it while the server thread is
    // still free to append.
    std::vector<std::string> Links() const {
        std::lock_guard lock(m_mutex);
        return m_links;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_links;
};

// A socket file at `path` with nobody behind it, as a crashed instance leaves it.
void LeaveStaleSocket(const std::string& path) {
    // Binding creates the file and closing the acceptor does not unlink it. What stays is a path
    // that exists but refuses connections.
    asio::io_context context;
    Protocol::acceptor acceptor(context);
    acceptor.open(Protocol());
    acceptor.bind(Protocol::endpoint(path));
    acceptor.close();
}

// Sends `request` as a raw client and returns everything the server wrote before closing.
std::string Exchange(const std::string& path, const std::string& request) {
    asio::io_context context;
    Protocol::socket socket(context);
    socket.connect(Protocol::endpoint(path));
    asio::write(socket, asio::buffer(request));
    // Ends the sending side only, so the reply can still come back. A request without a newline,
    // such as "Pi", thereby reaches its end instead of leaving the server waiting for more.
    socket.shutdown(Protocol::socket::shutdown_send);
    std::string reply(256, '\0');
    boost::system::error_code error;
    // Reads until the server closes or 256 bytes have come. The close is reported through `error`,
    // which is ignored on purpose: the byte count alone sets the length, and a close without a
    // reply gives an empty string.
    reply.resize(asio::read(socket, asio::buffer(reply), error));
    return reply;
}

// A link handler that answers `result` to every link (and records it).
DeepLinkIpcManager::LinkHandler Answer(QuickTransferInviteResult result, LinkLog* links = nullptr) {
    // The result is set before the task is returned, so the server never waits on this handler.
    // The log is captured as a plain pointer and must outlive every call.
    return [result, links](std::string link) {
        if (links) links->Add(link);
        TaskCompletionSource<QuickTransferInviteResult> done;
        done.TrySetResult(result);
        return done.GetTask();
    };
}

class DeepLinkIpcManagerTest : public ::testing::Test {
protected:
    std::string Prefix() const { return (m_dir / "pipe-").string(); }
    // Managers made here share one prefix, so one can serve while another plays the newly launched
    // instance that looks for it.
    std::unique_ptr<DeepLinkIpcManager> Manager() {
        return std::make_unique<DeepLinkIpcManager>(Prefix(), m_pool.GetExecutor());
    }
    // Blocks the test thread until the operation has ended on the pool. In `Run(Manager()->...)`
    // the temporary manager lives until the full expression ends, so it outlasts its own
    // coroutine.
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }

    testkit::TempDir m_dir;
    // Declared after m_dir and so destroyed before it. Managers are locals of the test bodies and
    // go earlier still, while the executor they were given exists.
    WorkerPool m_pool{2};
};

TEST_F(DeepLinkIpcManagerTest, ServerAnswersPingAndHandOffsAndClosesOnAnythingElse) {
    LinkLog links;
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Accepted, &links)));
    EXPECT_EQ(server->Slot(), 1);
    struct stat info {};
    ASSERT_EQ(lstat(server->SlotPath(1).c_str(), &info), 0);
    // Only the owner may read or write the socket file, which keeps other ordinary users from
    // connecting through the file system.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto client = Manager();
    EXPECT_TRUE(Run(client->HasExistingInstanceAsync()));
    // The link itself contains '|', the character that also ends the HandleLink command. Cutting
    // at the last one would deliver just "x".
    EXPECT_TRUE(Run(client->TrySendToExistingInstanceAsync("brevantix://join/A1|x")));
    EXPECT_EQ(links.Links(), std::vector<std::string>{"brevantix://join/A1|x"})
        << "everything after the prefix, unchanged";

    // A carriage return before the newline is tolerated in a request, while the reply ends in a
    // bare newline. The next line shows that commands are case-sensitive.
    EXPECT_EQ(Exchange(server->SlotPath(1), "Ping\r\n"), "Pong\n");
    EXPECT_EQ(Exchange(server->SlotPath(1), "ping\n"), "") << "closed without a reply";
    EXPECT_EQ(Exchange(server->SlotPath(1), std::string(IpcFrame::MaxTextBytes + 1, 'x')), "");
    EXPECT_EQ(Exchange(server->SlotPath(1), "Pi"), "") << "a client leaving early costs only its connection";
    // A normal request after the three rejected ones proves that none of them ended the listen
    // loop.
    EXPECT_EQ(Exchange(server->SlotPath(1), "Ping\n"), "Pong\n");
}

TEST_F(DeepLinkIpcManagerTest, BusyAnswersAreNotAHandOff) {
    // Installed before the server logs: only the socket orders the server's lines before this thread's.
    testkit::LogCapture log;
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Busy)));
    EXPECT_EQ(Exchange(server->SlotPath(1), "HandleLink|not an invitation\n"), "Busy\n");
    EXPECT_FALSE(Run(Manager()->TrySendToExistingInstanceAsync("brevantix://join/A1")));
    // Two Busy replies were sent but one line is expected: the sending manager writes it, and the
    // raw Exchange goes past that manager.
    EXPECT_EQ(log.LinesStartingWith("[IPC] Slot 1 replied 'Busy'.").size(), 1u);
}

TEST_F(DeepLinkIpcManagerTest, InviteLinkHandlerAnswersAsTheInvitationHandler) {
    std::atomic<int> forwards = 0;
    // Holds the first accepted invitation in progress until the test completes it, so that the
    // second one surely arrives while the handler is occupied.
    TaskCompletionSource<void> release;
    QuickTransferInviteHandler invites(
        m_pool.GetExecutor(), [] { return true; },
        [&](std::string) -> asio::awaitable<void> { co_await release.GetTask().WaitAsync(); },
        [](std::exception_ptr) {});
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(DeepLinkIpcManager::InviteLinkHandler(
        invites, [&] { ++forwards; }, [this](std::function<void()> work) { asio::post(m_pool.GetExecutor(), work); })));
    EXPECT_EQ(Exchange(server->SlotPath(1), "HandleLink|brevantix://other/x\n"), "Busy\n") << "not an invitation";
    EXPECT_EQ(Exchange(server->SlotPath(1), "HandleLink|brevantix://join/A1\n"), "Accepted\n");
    EXPECT_EQ(Exchange(server->SlotPath(1), "HandleLink|brevantix://join/A2\n"), "Busy\n") << "one at a time";
    // Three links came in and only A1 was accepted, so the forward callback ran once; a Busy
    // answer must not trigger it.
    EXPECT_EQ(forwards, 1);
    release.TrySetResult();
    // The handling ends on the pool; the handler must outlive it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each pass posts an empty job and waits for it, which lets the pool move on without a hot
    // spin. The deadline keeps a handling that never ends from hanging the test.
    while (invites.State() != QuickTransferInviteState::Idle && std::chrono::steady_clock::now() < deadline) {
        asio::post(m_pool.GetExecutor(), asio::use_future).get();
    }
    server->Stop();
}

TEST_F(DeepLinkIpcManagerTest, StaleSocketIsRemovedAndTheNextSlotClaimed) {
    // Slot 1 starts out stale. The first server deletes that file but moves on to slot 2; the
    // second then finds slot 1 free and takes it, so claim order need not follow slot order.
    LeaveStaleSocket(Prefix() + "1");
    auto first = Manager();
    ASSERT_TRUE(first->StartServer(Answer(QuickTransferInviteResult::Busy)));
    EXPECT_EQ(first->Slot(), 2) << "the cleaned slot is not retried";
    EXPECT_FALSE(std::filesystem::exists(Prefix() + "1"));
    auto second = Manager();
    ASSERT_TRUE(second->StartServer(Answer(QuickTransferInviteResult::Busy)));
    EXPECT_EQ(second->Slot(), 1);
}

TEST_F(DeepLinkIpcManagerTest, ProbePassesSilentSlotsAndFindsTheInstanceOnSlotFive) {
    // Slots 1 to 4 listen but never answer: the server keeps them (somebody is there) and claims slot 5.
    asio::io_context idle;
    // Nothing accepts on these and `idle` is never run. The kernel still completes a connect
    // through the listen backlog, so a probe gets connected and then hears nothing.
    std::vector<std::unique_ptr<Protocol::acceptor>> silent;
    for (int slot = 1; slot <= 4; ++slot) {
        silent.push_back(std::make_unique<Protocol::acceptor>(idle, Protocol::endpoint(Prefix() + std::to_string(slot))));
    }
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Busy)));
    EXPECT_EQ(server->Slot(), 5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run(Manager()->HasExistingInstanceAsync()));
    // The bound covers all four silent slots together: waiting one second on each in turn would
    // take 4 s and fail. Timing starts after StartServer, so the server's own probing is not
    // counted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DeepLinkIpcManagerTest, NoSlotNoInstanceAndStop) {
    testkit::LogCapture log;
    // The parent folder does not exist, so no slot's socket file can be created. The failure is
    // logged once for the whole range, not once per slot.
    DeepLinkIpcManager nowhere((m_dir / "missing" / "pipe-").string(), m_pool.GetExecutor());
    EXPECT_FALSE(nowhere.StartServer(Answer(QuickTransferInviteResult::Busy)));
    EXPECT_EQ(log.LinesStartingWith("[IPC] Failed to claim any of the 20 IPC slots. IPC is disabled for this "
                                    "instance.").size(),
              1u);
    EXPECT_FALSE(Run(nowhere.HasExistingInstanceAsync()));
    EXPECT_FALSE(Run(nowhere.TrySendToExistingInstanceAsync("A1")));

    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Accepted)));
    server->Stop();
    // The loop ends on the pool, possibly after Stop has returned, so its last line has to be
    // waited for.
    EXPECT_TRUE(log.WaitForLine("[IPC] Listen loop stopped (server disposed).", std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(Prefix() + "1"));
    EXPECT_FALSE(Run(Manager()->HasExistingInstanceAsync()));
}

// A folder too deep for a local socket's address (a checkout under a long path): the server claims nothing and
// says so, the probes find nobody, and nothing throws; the instance goes on alone.
TEST_F(DeepLinkIpcManagerTest, PrefixTooLongForASocketClaimsNothingAndSaysSo) {
    // The extra 1 is the slash that joins the two parts: a 20-character temporary folder gets 129
    // 'd's, and 20 + 1 + 129 = 150. The temporary path must be shorter than 149 characters, or the
    // unsigned subtraction wraps.
    const auto deep = m_dir / std::string(150 - m_dir.Path().string().size() - 1, 'd');
    ASSERT_EQ(deep.string().size(), 150u);
    std::filesystem::create_directories(deep);
    testkit::LogCapture log;
    DeepLinkIpcManager manager((deep / "brevantix-pipe-").string(), m_pool.GetExecutor());
    // Starts as true so that a throwing StartServer, which would leave it unassigned, also fails
    // the check for false below.
    bool started = true;
    EXPECT_NO_THROW(started = manager.StartServer(Answer(QuickTransferInviteResult::Accepted)));
    EXPECT_FALSE(started);
    EXPECT_EQ(manager.Slot(), std::nullopt);
    // The path named is that of slot 20, whose two digits make it as long as any slot's path; one
    // message stands for all slots.
    EXPECT_EQ(log.LinesStartingWith("[IPC] The pipe path " + (deep / "brevantix-pipe-").string() + "20 is too long "
                                    "for a local socket. IPC is disabled for this instance.").size(),
              1u);
    EXPECT_FALSE(Run(manager.HasExistingInstanceAsync()));
    EXPECT_FALSE(Run(manager.TrySendToExistingInstanceAsync("brevantix://join/A1")));
}

TEST_F(DeepLinkIpcManagerTest, ManagerDestroyedBeforeItsListenLoopRuns) {
    testkit::LogCapture log;
    asio::io_context context;
    {
        // Nobody runs `context` yet, so StartServer has to claim the slot without help from the
        // executor. The loop is merely queued when the scope destroys the manager, and must not
        // touch it once it starts.
        DeepLinkIpcManager server(Prefix(), context.get_executor());
        ASSERT_TRUE(server.StartServer(Answer(QuickTransferInviteResult::Accepted)));
    }
    // The loop's first step runs only now, after the manager is gone.
    context.run();
    // No waiting is needed here: `run` returns only when the context has no work left, so the loop
    // has already ended.
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[IPC] Listen loop stopped (server disposed)."));
    // Being stopped before the first step is an ordinary end and must not be reported as a warning
    // or an error.
    for (const auto& entry : log.Entries()) {
        EXPECT_LT(entry.Level, spdlog::level::warn) << entry.Text;
    }
    EXPECT_FALSE(std::filesystem::exists(Prefix() + "1"));
}

TEST_F(DeepLinkIpcManagerTest, StopRemovesOnlyItsOwnSocketFile) {
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Accepted)));
    // Another instance took the path over (the file was replaced by a new socket).
    std::filesystem::remove(Prefix() + "1");
    asio::io_context idle;
    // Same name, different file: the first server still listens on its unlinked socket while this
    // one owns the path. Stop therefore cannot go by the name alone when it decides whether to
    // delete.
    Protocol::acceptor other(idle, Protocol::endpoint(Prefix() + "1"));
    server->Stop();
    EXPECT_TRUE(std::filesystem::exists(Prefix() + "1"));
}

TEST_F(DeepLinkIpcManagerTest, ConnectionFromAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    testkit::LogCapture log;
    auto server = Manager();
    ASSERT_TRUE(server->StartServer(Answer(QuickTransferInviteResult::Accepted)));
    const std::string path = server->SlotPath(1);
    const pid_t child = fork();
    // After the fork only this thread exists in the child, and locks held by others stay locked.
    // The child therefore keeps to plain system calls and leaves through _exit, without running
    // test code or destructors.
    if (child == 0) {
        // The file system still sees root (fsuid), the socket's credentials say nobody.
        if (setresgid(65534, 65534, 0) != 0 || setresuid(65534, 65534, 0) != 0) _exit(10);
        setfsuid(0);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path stays
        // null-terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
        // The server may already have closed: the request may fail, a reply must never come.
        send(fd, "Ping\n", 5, MSG_NOSIGNAL);
        char reply[16];
        // End of stream and a read error both count as refused; any byte received is a reply and
        // gives 13.
        _exit(read(fd, reply, sizeof reply) <= 0 ? 0 : 13);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 13: got a reply";
    EXPECT_TRUE(log.WaitForLine("[IPC] Refused a connection from another user (uid 65534).", std::chrono::seconds(30)));
}

// Two processes: a second instance serves, this process hands invitations to it; then it dies and leaves its
// socket behind.
TEST(DeepLinkIpcTwoProcesses, HandOffBusyAndStaleSocket) {
    testkit::TempDir home;
    const auto runtime = home / "run";
    std::filesystem::create_directories(runtime);
    // Both variables point into the temporary folder, which keeps the child away from the user's
    // real runtime folder and from instances running there.
    const std::map<std::string, std::string> environment = {{"HOME", home.Path().string()},
                                                            {"XDG_RUNTIME_DIR", runtime.string()}};
    testkit::ChildProgram peer({BREVANTIX_IPC_PEER, "serve"}, environment);
    // Blocks until the child reports its slot, so the client below cannot probe before the socket
    // exists.
    ASSERT_EQ(peer.ReadLine(), "slot 1");

    WorkerPool pool(2);
    // Must equal the prefix the child derives from XDG_RUNTIME_DIR, or the two processes would
    // look at different sockets.
    const std::string prefix = (runtime / "brevantix-pipe-").string();
    DeepLinkIpcManager client(prefix, pool.GetExecutor());
    EXPECT_TRUE(testkit::RunAwaitable(pool.GetExecutor(), client.HasExistingInstanceAsync()));
    EXPECT_TRUE(testkit::RunAwaitable(pool.GetExecutor(), client.TrySendToExistingInstanceAsync("brevantix://join/A1")));
    EXPECT_EQ(peer.ReadLine(), "link A1");
    EXPECT_EQ(peer.ReadLine(), "forward");
    EXPECT_FALSE(testkit::RunAwaitable(pool.GetExecutor(), client.TrySendToExistingInstanceAsync("brevantix://join/B2")))
        << "the instance is busy with the first invitation";

    // And the other way round: a launching process finds this one.
    DeepLinkIpcManager server(prefix, pool.GetExecutor());
    LinkLog links;
    // A killed process runs no cleanup, so its file remains. Waiting for its end ensures that its
    // listening socket is closed; until then slot 1 could still accept connections and not count
    // as stale.
    peer.Kill();
    peer.Wait();
    ASSERT_TRUE(std::filesystem::exists(prefix + "1")) << "the killed instance left its socket";
    ASSERT_TRUE(server.StartServer(Answer(QuickTransferInviteResult::Accepted, &links)));
    EXPECT_EQ(server.Slot(), 2);
    EXPECT_FALSE(std::filesystem::exists(prefix + "1"));
    // The sender has to get past slot 1, which has no file any more, to reach this process on slot
    // 2.
    testkit::ChildProgram sender({BREVANTIX_IPC_PEER, "send", "brevantix://join/C3"}, environment);
    EXPECT_EQ(sender.ReadLine(), "true");
    EXPECT_EQ(links.Links(), std::vector<std::string>{"brevantix://join/C3"});
}

// A runtime folder deeper than a socket's address can name (150 characters) gives way to the private folder, with
// its checks; one that leaves room for the longest socket name is kept.
TEST(DeepLinkIpcPrefix, RuntimeFolderTooLongForSocketsFallsBackToThePrivateFolder) {
    // "/run/user/1000/" has 15 characters, so 135 'r's bring the path to 150.
    const std::string deep = "/run/user/1000/" + std::string(150 - 15, 'r');
    ASSERT_EQ(deep.size(), 150u);
    auto environment = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_RUNTIME_DIR") return deep;
        return std::nullopt;
    };
    const std::string folder = "/tmp/brevantix-" + std::to_string(getuid());
    EXPECT_EQ(DeepLinkIpcManager::DefaultPrefix(environment), folder + "/brevantix-pipe-");
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The two ones stand for the terminating null and the slash before the socket name. With
    // Linux's 108-byte sun_path that leaves 106 minus LongestSocketName characters for the folder.
    const std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - 1 - UserRuntimeFolder::LongestSocketName;
    const std::string longest = "/" + std::string(room - 1, 'k');
    auto fits = [&](const char*) -> std::optional<std::string> { return longest; };
    EXPECT_EQ(DeepLinkIpcManager::DefaultPrefix(fits), longest + "/brevantix-pipe-");
    // `longest` fills the room exactly, so a single further character must switch to the private
    // folder. The pair pins the limit from both sides.
    auto oneMore = [&](const char*) -> std::optional<std::string> { return longest + "k"; };
    EXPECT_EQ(DeepLinkIpcManager::DefaultPrefix(oneMore), folder + "/brevantix-pipe-");
}

// A second instance whose runtime folder is 150 characters deep still serves and is found, through the private
// folder.
TEST(DeepLinkIpcTwoProcesses, LongRuntimeFolderStillServes) {
    testkit::TempDir home;
    const auto runtime = home / std::string(150 - home.Path().string().size() - 1, 'r');
    ASSERT_EQ(runtime.string().size(), 150u);
    std::filesystem::create_directories(runtime);
    const std::map<std::string, std::string> environment = {{"HOME", home.Path().string()},
                                                            {"XDG_RUNTIME_DIR", runtime.string()}};
    testkit::ChildProgram peer({BREVANTIX_IPC_PEER, "serve"}, environment);
    // The slot number is left open: the private folder lies outside the temporary one and is
    // shared by the user's instances, so slot 1 may be taken.
    const auto claimed = peer.ReadLine();
    ASSERT_TRUE(claimed) << "the instance ended";
    EXPECT_TRUE(claimed->starts_with("slot ")) << *claimed;
    testkit::ChildProgram probe({BREVANTIX_IPC_PEER, "probe"}, environment);
    EXPECT_EQ(probe.ReadLine(), "true");
}

TEST(DeepLinkIpcPrefix, PrivateFolderWithoutRuntimeDirectory) {
    auto environment = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_RUNTIME_DIR") return "/run/user/1000";
        return std::nullopt;
    };
    EXPECT_EQ(DeepLinkIpcManager::DefaultPrefix(environment), "/run/user/1000/brevantix-pipe-");
    // "run" is set but not an absolute path, and is treated as if there were no runtime folder.
    auto relative = [](const char*) -> std::optional<std::string> { return "run"; };
    const std::string folder = "/tmp/brevantix-" + std::to_string(getuid());
    EXPECT_EQ(DeepLinkIpcManager::DefaultPrefix(relative), folder + "/brevantix-pipe-");
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    // lstat does not follow symbolic links, so a link standing in for the folder would fail this
    // check.
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace brevantix::testing

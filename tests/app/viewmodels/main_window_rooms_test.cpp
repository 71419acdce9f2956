// Rooms of the main window model against the stand-in service: two models, each with its own database, meet in a
// room; the close-status rules, the backoff, leaving and the pure helpers.
#include "engine/core/async/cancellable.hpp"

#include <QSignalSpy>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/connect/signaling_rejection.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/time.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::main_window_rooms_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testkit::PumpUntil;

// Upper bound for waits that depend on sockets or worker threads. PumpUntil ends as soon as its
// condition holds, so a passing test does not spend this time.
constexpr auto kLong = std::chrono::seconds(30);

// Returns one value for every draw and remembers the bounds asked for.
class ScriptedRandom final : public IRandom {
public:
    // The value is handed out as it is and not reduced to the bound, so a test has to pick one
    // below the bound the model asks for, such as 7 or 30 for a bound of 500.
    explicit ScriptedRandom(int value) : m_value(value) {}
    int Next(int bound) override {
        // The model may draw on one thread while the test reads the recorded bounds on another, so
        // both methods take the lock.
        std::lock_guard lock(m_mutex);
        m_bounds.push_back(bound);
        return m_value;
    }
    // Returns a copy made under the lock, so the caller can iterate over it while further draws
    // are recorded.
    std::vector<int> Bounds() {
        std::lock_guard lock(m_mutex);
        return m_bounds;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_bounds;
    int m_value;
};

// A ladder that waits until the test releases it (or its token ends the wait). The hook shares the state, so a
// model that outlives the test body's ladder can still run it.
struct HeldLadder {
    struct State {
        // All runs of one ladder wait on this single source, so one release gives the same result
        // to each of them.
        TaskCompletionSource<LadderResult> Release;
        // Counts started runs, not finished ones. A test that waits for 2 therefore knows that a
        // second connection got far enough to begin its ladder again.
        std::atomic<int> Runs{0};
    };
    // Has to stay above the two references: members are initialised in declaration order, and both
    // references bind into the state created here.
    std::shared_ptr<State> Shared = std::make_shared<State>();
    TaskCompletionSource<LadderResult>& Release = Shared->Release;
    std::atomic<int>& Runs = Shared->Runs;

    std::function<boost::asio::awaitable<LadderResult>(Role, CancellationToken)> Hook() {
        // The captured state lives in the closure, not in the coroutine frame, so the
        // std::function has to stay alive until the body has started and fetched its task. From
        // then on the wait uses only locals of the frame.
        return [state = Shared](Role, CancellationToken token) -> boost::asio::awaitable<LadderResult> {
            ++state->Runs;
            Task<LadderResult> released = state->Release.GetTask();
            // The token ends the wait without completing the source, so cancelling one room leaves
            // the ladder held for the next one.
            auto waiting = released.WaitAsync(token);
            co_return co_await std::move(waiting);
        };
    }
};

// Plain copy of what one toast showed, so that a test can go on comparing it after the model has
// dropped the toast.
struct Toast {
    QString Title;
    QString Message;
    bool Persistent = false;
};

// Sets three fields and leaves the others at their defaults, so two entries built here compare
// equal exactly when these arguments do.
ReconnectHistoryEntry Entry(const std::string& code, Role role, const std::string& thumbprint) {
    ReconnectHistoryEntry entry;
    entry.ReconnectCode = code;
    entry.OriginalRole = role;
    entry.PeerThumbprint = thumbprint;
    return entry;
}

// Gets an address on which a connect fails quickly: the system picks a free port, the acceptor is
// closed again, and only the number is kept. It relies on no other process binding that port
// during the test.
uint16_t DeadPort() {
    boost::asio::io_context io;
    // Port 0 asks the system for a free port; the number it chose is known only from
    // local_endpoint(), which has to be read before the close.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = closed.local_endpoint().port();
    closed.close();
    return port;
}

// Gives each test its own service, worker pool, temporary directory and up to three sides. Room
// operations are spawned on Executor() while the sockets use the pool, so a test has to pump the
// event loop with PumpUntil or Await; a blocking wait on the test thread would keep the model from
// moving on.
class RoomsTest : public testkit::UiTest {
protected:
    // One side: its model, database and signaling switches.
    struct Side {
        // Set by OptionsFor and read through a pointer at the time of each token request, not
        // copied into the options.
        std::string Token;
        std::string Database;
        std::unique_ptr<MainWindowViewModel> Model;
        // Each draw yields 7, so a backoff of 20 ms lasts 27 ms. Shared with the model's options,
        // which lets a test read the recorded bounds afterwards.
        std::shared_ptr<ScriptedRandom> Random = std::make_shared<ScriptedRandom>(7);
        // Looked at when a signaling object is created. Switching it steers the next attempt and
        // does nothing to a socket that is already open.
        std::atomic<bool> Unreachable{false};
        // Counts created signaling objects, including those pointed at the dead port, so it also
        // shows attempts that the service did not see.
        std::atomic<int> SignalingMade{0};
        std::atomic<int> TokenRequests{0};
        // Answers of the token requests in order; past the end a valid token.
        std::vector<std::function<TokenResponse()>> TokenScript;
    };

    // getenv may return null, which std::string must not be built from; an absent PATH is
    // therefore kept as an empty string.
    RoomsTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        // The wake lock's helper program is not found on this PATH: nothing outside the test is started.
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        // The provider is process-wide state. Pinning it to loopback keeps the tests independent
        // of the machine's network cards, and the destructor has to reset it for the tests that
        // follow.
        SignalingUtils::SetDefaultLocalAddressProvider(
            [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")}; });
        standin::Options options;
        // The expectations further down depend on these entries: the joiner sees alice's address
        // and the workspace name "Studio", the creator sees bob's address, and the identity
        // without an address is shown as "Anonymous".
        options.Tokens["tok-a"] = standin::Identity{1, "alice@studio.test", 5, "Studio", true, ""};
        options.Tokens["tok-b"] = standin::Identity{2, "bob@client.test", 9, "Client Co", false, ""};
        options.Tokens["tok-c"] = standin::Identity{3, "", 0, "", false, ""};
        options.RoomExpirySeconds = 600;
        // A socket with this token is closed with 4003, which the reconnect test uses to provoke a
        // policy refusal.
        options.RefusedTokens["tok-policy"] = 4003;
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_dead = "ws://127.0.0.1:" + std::to_string(DeadPort());
    }

    // The order matters. The models go first, because their callbacks hold raw pointers to the
    // sides and to the service, and their clean-up still needs the event loop and the pool. Only
    // then are the UI, the service and the pool taken down, and the process-wide settings
    // restored.
    ~RoomsTest() override {
        for (Side* side : {&m_a, &m_b, &m_c}) {
            // Sides that the test did not use, or whose model it has already reset, are skipped.
            if (side->Model) {
                Await(side->Model->CleanupNetworkResourcesAsync());
                side->Model.reset();
            }
        }
        DestroyUi();
        m_standIn->Stop();
        m_pool.Stop();
        SignalingUtils::SetDefaultLocalAddressProvider({});
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    // Fills the side's token and database path and builds options that report back into the side
    // through a raw pointer. The side must therefore outlive the model, which holds because the
    // sides are fixture members.
    MainWindowViewModel::Options OptionsFor(Side& side, const std::string& token, const std::string& name) {
        side.Token = token;
        // The counter makes the directory new on each call, even for a repeated name. Tests that
        // build side "a" again in a loop thus start with a fresh copy of the template and see no
        // history rows of the round before.
        side.Database =
            testkit::CopyTemplateDatabase(m_dir.Path() / (name + std::to_string(++m_databases)) / "brevantix.db");
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.ConnectionString = side.Database;
        options.Timeouts.ToastSecond = 10s;
        options.Timeouts.RoomDestroyDelay = 300ms;
        // JoinerCloseStatuses measures this grace and expects at least 400 ms between the close
        // and the toast, so the two numbers have to change together.
        options.Timeouts.JoinerCloseGrace = 400ms;
        // Start and cap of the doubling backoff. With the jitter of 7 ms the first waits are 20 +
        // 7 = 27 ms and 40 + 7 = 47 ms, the lower bounds that the backoff test checks.
        options.Timeouts.RoomBackoffInitial = 20ms;
        options.Timeouts.RoomBackoffMaximum = 80ms;
        // One second of the countdown passes in 20 ms. A room of 600 s thus counts down in about
        // 12 s of real time, and a countdown from 2 ends after about 40 ms.
        options.Timeouts.RoomExpiryTick = 20ms;
        options.WorkerExecutor = m_pool.GetExecutor();
        Side* raw = &side;
        auto executor = m_pool.GetExecutor();
        standin::StandIn* standIn = m_standIn.get();
        std::string dead = m_dead;
        // Called for each attempt, so the choice between the live and the dead address is made
        // anew each time. The object is counted before it connects.
        options.CreateSignaling = [raw, executor, standIn, dead](const std::string&) {
            ++raw->SignalingMade;
            return std::make_shared<WebSocketSignaling>(executor, raw->Unreachable ? dead : standIn->WsBase());
        };
        options.SignalingApiKey = [] { return std::optional<std::string>("key"); };
        options.GenerateSignalingToken = [raw]() -> boost::asio::awaitable<TokenResponse> {
            // The old value of the counter is the index: the first request takes entry 0, and with
            // a script of one entry the second request already gets the valid token.
            const size_t index = static_cast<size_t>(raw->TokenRequests++);
            if (index < raw->TokenScript.size()) {
                // A script entry may throw; the exception then leaves this coroutine as a failed
                // token request.
                co_return raw->TokenScript[index]();
            }
            TokenResponse response;
            response.Token = raw->Token;
            co_return response;
        };
        // Gives "hw-a" for side "a", the value expected later in the hardware_hash query
        // parameter.
        options.MachineId = [name] { return "hw-" + name; };
        options.StunServer = "";
        options.Random = side.Random;
        return options;
    }

    // Builds the model and accepts the licence, which takes it to the lobby where the room
    // commands start. The ASSERT leaves only this helper and does not stop the calling test.
    void Make(Side& side, MainWindowViewModel::Options options) {
        side.Model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(side.Model->AcceptEulaAsync());
        ASSERT_EQ(side.Model->State(), S::Lobby);
    }

    // Runs an operation to its end from the test thread by pumping the loop meanwhile. It suits
    // operations that finish by themselves; one that lasts as long as a room belongs in Start.
    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        Task<R> task = SpawnTask(Executor(), std::move(operation), "test step");
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }, kLong));
        // A void operation has no result to unwrap, so this branch must not be compiled for it.
        if constexpr (!std::is_void_v<R>) {
            return *task.TryGetResult();
        }
    }

    // Returns at once with the running task. CreateRoom and JoinRoom stay pending while their room
    // is alive, so the test acts on the room in the meantime and later checks that the task has
    // completed.
    Task<void> Start(boost::asio::awaitable<void> operation) {
        return SpawnTask(Executor(), std::move(operation), "room operation");
    }

    // Copies the values row by row, since the AppToast pointers belong to the model's list.
    static std::vector<Toast> Toasts(MainWindowViewModel& model) {
        std::vector<Toast> toasts;
        for (int row = 0; row < model.Toasts().count(); ++row) {
            const AppToast* toast = model.Toasts().At(row);
            toasts.push_back({toast->title(), toast->message(), toast->isPersistent()});
        }
        return toasts;
    }

    // Returns the first row with this title. If two toasts share a title, the later one is not
    // seen, so tests that care about the number use Toasts.
    static std::optional<Toast> FindToast(MainWindowViewModel& model, const QString& title) {
        for (const auto& toast : Toasts(model)) {
            if (toast.Title == title) {
                return toast;
            }
        }
        return std::nullopt;
    }

    // A creator waiting in a fresh room (its ladder held); returns the code.
    QString CreateWaitingRoom(Side& side, HeldLadder& ladder, Task<void>& room) {
        // The room task is handed out by reference because it goes on after this helper returns;
        // the caller has to see it completed before it drops the model.
        auto options = OptionsFor(side, "tok-a", "a");
        options.ScriptedLadder = ladder.Hook();
        Make(side, std::move(options));
        // The service's list keeps the connections of earlier rooms, so the new one is recognised
        // by the count growing by one.
        const size_t before = Targets().size();
        room = Start(side.Model->CreateRoom());
        // The state, the ladder start and the service's record are reached on different threads in
        // no fixed order. Waiting for all three lets the callers compare exact counts right
        // afterwards.
        EXPECT_TRUE(PumpUntil(
            [&] {
                return side.Model->State() == S::WaitingForConnection && ladder.Runs >= 1 &&
                       Targets().size() == before + 1;
            },
            kLong));
        return side.Model->room()->roomCode();
    }

    // Request targets in the order in which the service accepted them. Entries stay after their
    // socket has closed, so a dropped connection and its successor are both there.
    std::vector<std::string> Targets() const { return m_standIn->AcceptedTargets(); }

    // Finds the first "key=" and returns the text up to the next '&' or the end. In
    // "role=server&room_id=AB" the key "role" starts the value at 5 and gives "server". The value
    // is not percent-decoded, and the key must not be the tail of an earlier parameter's name.
    static std::string Query(const std::string& target, const std::string& key) {
        const auto at = target.find(key + "=");
        if (at == std::string::npos) {
            // A marker instead of an empty string, so that a missing parameter can be told from
            // one that was sent empty.
            return "<absent>";
        }
        const auto start = at + key.size() + 1;
        const auto end = target.find('&', start);
        return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    // First column of the first row as text.
    static std::string Scalar(const std::string& database, const std::string& sql) {
        // Opens a connection of its own beside the model's, so it sees only what the model has
        // committed.
        SqliteConnection connection(database);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        if (!statement.Step()) {
            return "<none>";
        }
        const auto row = statement.Row();
        // Reads the column as text whatever its type, so numbers are compared as "0" or "1". The
        // markers keep a missing row and a NULL column apart.
        return row.IsNull(0) ? "<null>" : row.GetString(0);
    }

    static std::string HistoryRows(const std::string& database) {
        return Scalar(database, "SELECT COUNT(*) FROM ReconnectHistory");
    }

    // Declared first and therefore destroyed last: the sides, the service and the temporary
    // directory go before the threads they may use.
    WorkerPool m_pool{4};
    testkit::TempDir m_dir;
    std::unique_ptr<standin::StandIn> m_standIn;
    std::string m_dead;
    Side m_a;
    Side m_b;
    Side m_c;
    std::string m_oldPath;
    // Number of databases handed out so far, used as a suffix for unique directory names.
    int m_databases = 0;
};

// ---- End to end ----

TEST_F(RoomsTest, TwoModelsMeetSurviveADroppedSocketConnectAndPart) {
    // Started before the models are made, so that the check on shortened codes further down covers
    // their whole log output.
    testkit::LogCapture log;
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;

    Task<void> created = Start(a.CreateRoom());
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::WaitingForConnection; }, kLong));
    const QString code = a.room()->roomCode();
    ASSERT_FALSE(code.isEmpty());
    EXPECT_EQ(a.room()->roomExpiryCountdown().left(2), QStringLiteral("10"));  // 600 s reads 10:00, then 09:59 ...
    EXPECT_TRUE(a.room()->isConnecting());

    // The creator's socket is dropped: it comes back to the same room as server, the countdown keeps running.
    m_standIn->CloseAll(1012, "service restart");
    ASSERT_TRUE(PumpUntil([&] { return Targets().size() == 2; }, kLong));
    const std::string reconnected = "[UI] Reconnected to existing room: " + code.left(2).toStdString() + "\u2026";
    // The service may list the new socket before the model has handled its side of the reconnect,
    // so the log line is awaited as well before the state is checked.
    ASSERT_TRUE(PumpUntil([&] { return !log.LinesStartingWith(reconnected).empty(); }, kLong));
    EXPECT_EQ(a.State(), S::WaitingForConnection);
    EXPECT_EQ(a.room()->roomCode(), code);
    EXPECT_FALSE(a.room()->roomExpiryCountdown().isEmpty());

    // The joiner types the code in lower case with spaces around it.
    b.room()->SetRoomCode(QStringLiteral("  ") + code.toLower() + QStringLiteral(" "));
    Task<void> joined = Start(b.JoinRoom());
    // No ladder is scripted for either model in this test, so both reach InRoom_Idle through their
    // own connection procedure.
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::InRoom_Idle && b.State() == S::InRoom_Idle; }, kLong));
    EXPECT_EQ(b.room()->roomCode(), code);
    EXPECT_EQ(a.room()->roomCode(), code);
    EXPECT_FALSE(a.room()->isConnecting());
    EXPECT_TRUE(a.room()->roomExpiryCountdown().isEmpty());  // stopped on leaving the waiting screen

    // The queries: role, room, hardware hash only from the creator, token, one public key per model.
    const auto targets = Targets();
    // Exactly three sockets: the creator's first one, its reconnect after the 1012, and the
    // joiner's.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(Query(targets[0], "role"), "server");
    EXPECT_EQ(Query(targets[0], "room_id"), "<absent>");
    EXPECT_EQ(Query(targets[0], "hardware_hash"), "hw-a");
    EXPECT_EQ(Query(targets[0], "token"), "tok-a");
    EXPECT_EQ(Query(targets[1], "room_id"), code.toStdString());
    EXPECT_EQ(Query(targets[1], "role"), "server");
    EXPECT_EQ(Query(targets[1], "public_key"), Query(targets[0], "public_key"));
    EXPECT_EQ(Query(targets[2], "role"), "client");
    EXPECT_EQ(Query(targets[2], "room_id"), code.toStdString());
    EXPECT_EQ(Query(targets[2], "hardware_hash"), "<absent>");
    EXPECT_EQ(Query(targets[2], "token"), "tok-b");

    // Both saw the other's identity and key.
    const auto keyA = a.GetSessionPublicKey();
    const auto keyB = b.GetSessionPublicKey();
    // The optionals and pointers below are dereferenced, so a missing one has to stop the test
    // here.
    ASSERT_TRUE(keyA && keyB);
    ASSERT_TRUE(a.room()->CurrentPeerInfo() && b.room()->CurrentPeerInfo());
    // Compared crosswise: what one side holds as the remote key must be the key the other side
    // calls its own.
    EXPECT_EQ(a.room()->CurrentPeerInfo()->remote_pub_key, keyB);
    EXPECT_EQ(b.room()->CurrentPeerInfo()->remote_pub_key, keyA);
    EXPECT_EQ(a.room()->peerDisplayEmail(), QStringLiteral("bob@client.test"));
    EXPECT_EQ(b.room()->peerDisplayEmail(), QStringLiteral("alice@studio.test"));
    EXPECT_EQ(b.room()->CurrentPeerInfo()->workspace_name, std::optional<std::string>("Studio"));
    ASSERT_TRUE(a.CurrentReconnectInfo() && b.CurrentReconnectInfo());
    // Both sides keep the same code but opposite roles, which is what lets them find each other
    // again later with one of them as server.
    EXPECT_EQ(a.CurrentReconnectInfo()->ReconnectCode, b.CurrentReconnectInfo()->ReconnectCode);
    EXPECT_EQ(a.CurrentReconnectInfo()->OriginalRole, Role::Server);
    EXPECT_EQ(b.CurrentReconnectInfo()->OriginalRole, Role::Client);
    EXPECT_EQ(a.CurrentReconnectInfo()->RemotePublicKeyBase64, keyB);
    EXPECT_EQ(a.CurrentReconnectInfo()->LocalPublicKeyBase64, keyA);
    EXPECT_TRUE(a.CurrentReconnectInfo()->LocalAuditEnabled);
    EXPECT_FALSE(a.CurrentReconnectInfo()->RemoteAuditEnabled);
    // The room and reconnect codes are logged only shortened.
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.Text.find(a.CurrentReconnectInfo()->ReconnectCode), std::string::npos) << entry.Text;
        EXPECT_EQ(entry.Text.find(code.toStdString()), std::string::npos) << entry.Text;
    }

    // Each side saved its own history row for 24 hours.
    ASSERT_TRUE(PumpUntil([&] { return HistoryRows(m_a.Database) == "1" && HistoryRows(m_b.Database) == "1"; },
                          kLong));
    {
        EXPECT_EQ(Scalar(m_a.Database, "SELECT OriginalRole FROM ReconnectHistory"), "0");
        EXPECT_EQ(Scalar(m_b.Database, "SELECT OriginalRole FROM ReconnectHistory"), "1");
        // This created is a timestamp and hides the room task of the same name; the enclosing
        // braces end that before the task is needed again.
        const auto created = ReconnectHistoryManager::ParseDatabaseTimestamp(
            Scalar(m_a.Database, "SELECT CreatedAtUtc FROM ReconnectHistory"));
        const auto expires = ReconnectHistoryManager::ParseDatabaseTimestamp(
            Scalar(m_a.Database, "SELECT ExpiresAtUtc FROM ReconnectHistory"));
        // Compared for equality to the tick, so both columns have to be derived from one reading
        // of the clock.
        EXPECT_EQ(expires - created, 24LL * 3600 * kTicksPerSecond);
        EXPECT_EQ(Scalar(m_a.Database, "SELECT RemoteEmail FROM ReconnectHistory"), "bob@client.test");
    }

    // The side that ended as server destroys the room after the delay: a late joiner finds no room.
    ASSERT_TRUE(PumpUntil([&] { return created.IsCompleted() && joined.IsCompleted(); }, kLong));
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Destroying room after successful connection"));
    WebSocketSignaling late(m_pool.GetExecutor(), m_standIn->WsBase());
    // 0 stands for "not closed yet" and -1 for a close without a status. Atomic, because the
    // handler may run on a pool thread.
    std::atomic<int> lateStatus{0};
    late.OnDisconnected().Add([&](const std::optional<int>& status, const std::optional<std::string>&) {
        lateStatus = status.value_or(-1);
    });
    // The connect itself goes through; the refusal follows as a close status, which is why the
    // test waits for the disconnect event and not for a failed connect.
    testkit::RunAwaitable(m_pool.GetExecutor(),
                          late.ConnectAsync(Role::Client, code.toStdString(), std::nullopt, std::string("tok-c")),
                          kLong);
    ASSERT_TRUE(PumpUntil([&] { return lateStatus != 0; }, kLong));
    EXPECT_EQ(lateStatus, SignalingCloseStatus::RoomNotFound);
    // The handler refers to locals of this test, so the connection is disposed before they go out
    // of scope.
    testkit::RunAwaitable(m_pool.GetExecutor(), late.DisposeAsync(), kLong);

    // The joiner leaves; the creator sees it.
    Await(b.BackToLobby());
    EXPECT_EQ(b.State(), S::Lobby);
    EXPECT_TRUE(FindToast(b, QStringLiteral("Transfer Left")));
    EXPECT_TRUE(b.room()->roomCode().isEmpty());
    EXPECT_FALSE(b.CurrentReconnectInfo());
    // The peer's state change may reach the lobby before the disconnect handler shows its toast.
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::Lobby && FindToast(a, QStringLiteral("Disconnected")); }, kLong));
    const auto gone = FindToast(a, QStringLiteral("Disconnected"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->Message, QStringLiteral("Your peer has disconnected."));
    EXPECT_TRUE(gone->Persistent);

    // Clean-up twice is harmless: it only raises the generation.
    const int generation = a.RoomGeneration();
    Await(a.CleanupNetworkResourcesAsync());
    Await(a.CleanupNetworkResourcesAsync());
    // Each clean-up raises the generation by one even when there is nothing left to tear down.
    EXPECT_EQ(a.RoomGeneration(), generation + 2);
    EXPECT_EQ(a.CurrentPeer(), nullptr);
}

// ---- The creator's signaling loop ----

TEST_F(RoomsTest, CreatorCloseStatusesRetryTheSameRoomOrEndIt) {
    struct Row {
        std::optional<int> Status;  // 0 on the wire is a close without status
        bool Retries;
        const char* Title;
        const char* Message;
    };
    // The rows below keep pointers into these strings, so the strings must outlive the table and
    // stay unchanged once it is built.
    std::string title4003, message4003, title4013, message4013, title4004, message4004, title4014, message4014;
    SignalingRejection::TryDescribe(4003, title4003, message4003);
    SignalingRejection::TryDescribe(4004, title4004, message4004);
    SignalingRejection::TryDescribe(4013, title4013, message4013);
    SignalingRejection::TryDescribe(4014, title4014, message4014);
    const std::vector<Row> rows{
        {0, true, nullptr, nullptr},
        {1000, true, nullptr, nullptr},
        {1001, true, nullptr, nullptr},
        {1011, true, nullptr, nullptr},
        {1012, true, nullptr, nullptr},
        {4000, false, "Authentication Error", "Your session has expired. Please sign in again."},
        {4003, false, title4003.c_str(), message4003.c_str()},
        {4004, false, title4004.c_str(), message4004.c_str()},
        {4013, false, title4013.c_str(), message4013.c_str()},
        {4014, false, title4014.c_str(), message4014.c_str()},
        {4010, false, "Connection Error", "Lost connection to the coordination server."},
    };
    // Each row gets a new model, ladder and room, because some statuses end the room and the
    // others leave it waiting.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Status ? *row.Status : -1);
        HeldLadder ladder;
        Task<void> room;
        const QString code = CreateWaitingRoom(m_a, ladder, room);
        const size_t before = Targets().size();
        m_standIn->CloseAll(*row.Status, "closed by the test");
        if (row.Retries) {
            // The second ladder run shows that the model did more than reopen the socket: it is
            // ready again for a peer in the same room.
            ASSERT_TRUE(PumpUntil([&] { return Targets().size() == before + 1 && ladder.Runs == 2; }, kLong));
            EXPECT_EQ(Query(Targets().back(), "room_id"), code.toStdString());
            EXPECT_EQ(m_a.Model->State(), S::WaitingForConnection);
            EXPECT_EQ(m_a.Model->room()->roomCode(), code);
            EXPECT_FALSE(m_a.Model->room()->isReconnecting());
            EXPECT_TRUE(Toasts(*m_a.Model).empty());
        } else {
            // The room task has to end by itself here; the test does not cancel anything.
            ASSERT_TRUE(PumpUntil([&] { return room.IsCompleted(); }, kLong));
            EXPECT_EQ(m_a.Model->State(), S::Lobby);
            EXPECT_TRUE(m_a.Model->room()->roomCode().isEmpty());
            EXPECT_FALSE(m_a.Model->room()->isConnecting());
            // The toast may reach the list after the task has completed, so it is awaited
            // separately.
            ASSERT_TRUE(PumpUntil([&] { return !Toasts(*m_a.Model).empty(); }));
            const auto toasts = Toasts(*m_a.Model);
            ASSERT_EQ(toasts.size(), 1u);
            EXPECT_EQ(toasts[0].Title, QString::fromUtf8(row.Title));
            EXPECT_EQ(toasts[0].Message, QString::fromUtf8(row.Message));
            EXPECT_TRUE(toasts[0].Persistent);
            // No further socket was opened, so the status was not retried before the room ended.
            EXPECT_EQ(Targets().size(), before);
        }
        // For a retried row the room is still waiting, and the clean-up is what ends it. The task
        // is then pumped to its end before the model it works on is destroyed.
        Await(m_a.Model->CleanupNetworkResourcesAsync());
        PumpUntil([&] { return room.IsCompleted(); }, kLong);
        m_a.Model.reset();
    }
}

TEST_F(RoomsTest, ReconnectAttemptsCountUpAndBackOffWithJitterUntilTheServiceReturns) {
    HeldLadder ladder;
    Task<void> room;
    const QString code = CreateWaitingRoom(m_a, ladder, room);
    MainWindowViewModel& a = *m_a.Model;
    std::vector<std::pair<QString, std::chrono::steady_clock::time_point>> statuses;
    QObject scope;  // ends the connection before the vector goes
    QObject::connect(a.room(), &RoomViewModel::roomSessionChanged, &scope, [&] {
        // The signal also fires for other changes of the session. Only a non-empty text that
        // differs from the last one is kept, so each time is the moment at which that status first
        // appeared.
        if (!a.room()->reconnectionStatus().isEmpty() &&
            (statuses.empty() || statuses.back().first != a.room()->reconnectionStatus())) {
            statuses.emplace_back(a.room()->reconnectionStatus(), std::chrono::steady_clock::now());
        }
    });
    // Switched before the sockets are closed, so that the very first reconnect already meets the
    // dead port.
    m_a.Unreachable = true;
    const int madeBefore = m_a.SignalingMade;
    m_standIn->CloseAll(1001, "waiting period expired");
    // Four new attempts imply at least three backoffs between them, enough for the three statuses
    // and three bounds checked below.
    ASSERT_TRUE(PumpUntil([&] { return m_a.SignalingMade >= madeBefore + 4; }, kLong));
    m_a.Unreachable = false;
    // The service records a socket once its side of the handshake is done, which may be after the client's.
    ASSERT_TRUE(PumpUntil([&] { return ladder.Runs == 2 && Targets().size() == 2; }, kLong));
    EXPECT_EQ(Query(Targets().back(), "room_id"), code.toStdString());
    EXPECT_FALSE(a.room()->isReconnecting());
    // Success clears the status text and the flag, while the state was the waiting screen all
    // along.
    EXPECT_TRUE(a.room()->reconnectionStatus().isEmpty());
    EXPECT_EQ(a.State(), S::WaitingForConnection);

    // A lower limit, since further attempts may run before the test makes the service reachable
    // again.
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].first, QStringLiteral("Connection lost. Reconnecting..."));
    EXPECT_EQ(statuses[1].first, QStringLiteral("Reconnecting... (attempt 2)"));
    EXPECT_EQ(statuses[2].first, QStringLiteral("Reconnecting... (attempt 3)"));
    // The waits double from 20 ms, each with the 7 ms the random source gave.
    EXPECT_GE(statuses[1].second - statuses[0].second, 27ms);
    EXPECT_GE(statuses[2].second - statuses[1].second, 47ms);
    const auto bounds = m_a.Random->Bounds();
    ASSERT_GE(bounds.size(), 3u);
    // The bound of the random source stays at 500 although the delay doubles, so the jitter does
    // not grow with the delay.
    for (int bound : bounds) {
        EXPECT_EQ(bound, 500);
    }
}

TEST_F(RoomsTest, FirstConnectionAndTokenFailures) {
    struct Row {
        const char* Name;
        bool Unreachable;
        std::vector<std::function<TokenResponse()>> Tokens;
        bool Assigned;       // the room is assigned in the end
        int TokenRequests;   // at least
        const char* Message;  // the "Connection Error" toast when not assigned
    };
    const auto throwing = []() -> TokenResponse { throw IOException("token service unreachable"); };
    const auto blank = [] {
        TokenResponse response;
        response.Error = "Token service unavailable";
        return response;
    };
    // A thrown token request is temporary: the model asks again and gets its room. An unreachable
    // service on the first connection, or an answer without a token, ends the attempt with a
    // toast.
    const std::vector<Row> rows{
        {"first connection fails", true, {}, false, 1,
         "Could not connect to the coordination server. Please check your internet connection and try again."},
        {"token request throws", false, {throwing}, true, 2, nullptr},
        {"blank token", false, {blank}, false, 1, "Please check your internet connection and try again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        HeldLadder ladder;
        auto options = OptionsFor(m_a, "tok-a", "a");
        options.ScriptedLadder = ladder.Hook();
        // Side a is reused by all rows, so the switch, the script and both counters are set again;
        // otherwise the second row would inherit the dead port and the counts of the first.
        m_a.Unreachable = row.Unreachable;
        m_a.TokenScript = row.Tokens;
        m_a.TokenRequests = 0;
        m_a.SignalingMade = 0;
        Make(m_a, std::move(options));
        Task<void> room = Start(m_a.Model->CreateRoom());
        if (row.Assigned) {
            ASSERT_TRUE(PumpUntil([&] { return m_a.Model->State() == S::WaitingForConnection; }, kLong));
            // At least two: the first request threw and the room exists, so a later one must have
            // succeeded.
            EXPECT_GE(m_a.TokenRequests, row.TokenRequests);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return room.IsCompleted(); }, kLong));
            // Exact, because one more request would mean a retry. The signaling count below is 1
            // even for the blank token, so the object is made although no token came.
            EXPECT_EQ(m_a.TokenRequests, row.TokenRequests);
            EXPECT_EQ(m_a.SignalingMade, 1);  // no retry
            EXPECT_EQ(m_a.Model->State(), S::Lobby);
            EXPECT_FALSE(m_a.Model->room()->isConnecting());
            ASSERT_TRUE(PumpUntil([&] { return FindToast(*m_a.Model, QStringLiteral("Connection Error")).has_value(); }));
            EXPECT_EQ(FindToast(*m_a.Model, QStringLiteral("Connection Error"))->Message, QString::fromUtf8(row.Message));
        }
        Await(m_a.Model->CleanupNetworkResourcesAsync());
        PumpUntil([&] { return room.IsCompleted(); }, kLong);
        m_a.Model.reset();
    }
}

TEST_F(RoomsTest, ASecondRoomEndsTheFirstAndItsLateDisconnectChangesNothing) {
    testkit::LogCapture log;
    HeldLadder ladder;
    Task<void> first;
    const QString firstCode = CreateWaitingRoom(m_a, ladder, first);
    Task<void> second = Start(m_a.Model->CreateRoom());
    // Both rooms run the same hook, so the count goes from 1 to 2 when the second room starts its
    // ladder. The first task has to finish without the test cancelling it.
    ASSERT_TRUE(PumpUntil([&] { return ladder.Runs == 2 && first.IsCompleted(); }, kLong));
    // Being replaced by another room is an ordinary end for the first one and must not surface as
    // an exception.
    EXPECT_FALSE(first.IsFaulted());
    EXPECT_NE(m_a.Model->room()->roomCode(), firstCode);
    EXPECT_EQ(m_a.Model->State(), S::WaitingForConnection);
    // A fixed wait, as nothing is expected to happen. 200 ms is well above the first backoff of 27
    // ms, so a mistaken reconnect of the old room would show in the count.
    PumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(Targets().size(), 2u);  // the old room was not reconnected
    EXPECT_FALSE(log.Contains(spdlog::level::warn, "[UI] Signaling disconnected."));
    EXPECT_TRUE(Toasts(*m_a.Model).empty());
}

// ---- Identity ----

TEST_F(RoomsTest, PeerInfoBeforeTheConnectWritesNoHistoryRowUntilTheLadderConnects) {
    HeldLadder ladderA;
    Task<void> created;
    const QString code = CreateWaitingRoom(m_a, ladderA, created);
    HeldLadder ladderB;
    auto options = OptionsFor(m_b, "tok-c", "b");  // an account without an e-mail
    options.ScriptedLadder = ladderB.Hook();
    Make(m_b, std::move(options));
    m_b.Model->room()->SetRoomCode(code);
    Task<void> joined = Start(m_b.Model->JoinRoom());
    // The ladders of both sides are held, so the peer information can only have come through the
    // signaling service.
    ASSERT_TRUE(PumpUntil([&] { return m_a.Model->room()->CurrentPeerInfo() && m_b.Model->room()->CurrentPeerInfo(); },
                          kLong));
    EXPECT_EQ(m_a.Model->room()->peerDisplayEmail(), QStringLiteral("Anonymous"));
    EXPECT_TRUE(m_a.Model->room()->isAnonymousPeer());
    EXPECT_FALSE(m_b.Model->room()->isAnonymousPeer());
    // Knowing the peer is not enough for a history row; it takes a ladder result that reports a
    // connection.
    EXPECT_EQ(HistoryRows(m_a.Database), "0");
    EXPECT_EQ(HistoryRows(m_b.Database), "0");

    // The two results carry the same code "R1" but opposite roles, as two real sides would, so
    // each model stores a row for its own role.
    ladderA.Release.TrySetResult(LadderResult{true, Role::Server, std::string("R1"), std::string("THUMB-B")});
    ladderB.Release.TrySetResult(LadderResult{true, Role::Client, std::string("R1"), std::string("THUMB-A")});
    ASSERT_TRUE(PumpUntil([&] { return m_a.Model->State() == S::InRoom_Idle && m_b.Model->State() == S::InRoom_Idle; },
                          kLong));
    // Checked without waiting, so this relies on the rows being stored by the time both models are
    // in InRoom_Idle.
    EXPECT_EQ(HistoryRows(m_a.Database), "1");
    EXPECT_EQ(HistoryRows(m_b.Database), "1");
    // Each model keeps the rows it saved apart from another instance's row of the same code.
    const ReconnectHistoryEntry own = Entry("R1", Role::Server, "");
    const ReconnectHistoryEntry other = Entry("R1", Role::Client, "");
    // Both entries share the code "R1". Model a saved it as server and keeps only that one; model
    // b saved it as client and keeps the other.
    EXPECT_EQ(m_a.Model->room()->FilterOwnReconnectRecords({own, other}), std::vector<ReconnectHistoryEntry>{own});
    EXPECT_EQ(m_b.Model->room()->FilterOwnReconnectRecords({own, other}), std::vector<ReconnectHistoryEntry>{other});
    ASSERT_TRUE(PumpUntil([&] { return created.IsCompleted() && joined.IsCompleted(); }, kLong));

    // An empty remote key keeps the one already known.
    const auto known = m_a.Model->CurrentReconnectInfo()->RemotePublicKeyBase64;
    ASSERT_TRUE(known);
    // A copy of the current information with only the key blanked, so nothing else can explain a
    // change of the stored key.
    PeerInfo blank = *m_a.Model->room()->CurrentPeerInfo();
    blank.remote_pub_key = "";
    Await(m_a.Model->ApplyPeerInfoAsync(std::make_shared<const PeerInfo>(blank)));
    EXPECT_EQ(m_a.Model->CurrentReconnectInfo()->RemotePublicKeyBase64, known);
}

TEST_F(RoomsTest, TwoRoomsShareOneSigningKey) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    const auto first = m_a.Model->GetSessionPublicKey();
    ASSERT_TRUE(first);
    HeldLadder ladder;
    auto options = OptionsFor(m_b, "tok-b", "b");
    options.ScriptedLadder = ladder.Hook();
    Make(m_b, std::move(options));
    // The key belongs to the model instance, so two models have different ones, while the two
    // rooms of one model below show the same.
    EXPECT_NE(m_b.Model->GetSessionPublicKey(), first);
    for (int room = 0; room < 2; ++room) {
        Task<void> created = Start(m_b.Model->CreateRoom());
        ASSERT_TRUE(PumpUntil([&] { return m_b.Model->State() == S::WaitingForConnection; }, kLong));
        // The ladder is not released in this test: cancelling ends its wait through the token and
        // leaves the source open for the second round.
        Await(m_b.Model->CancelWaitingForPeer());
        ASSERT_TRUE(PumpUntil([&] { return created.IsCompleted(); }, kLong));
        EXPECT_EQ(m_b.Model->State(), S::Lobby);
    }
    const auto targets = Targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(Query(targets[0], "public_key"), Query(targets[1], "public_key"));
    EXPECT_TRUE(FindToast(*m_b.Model, QStringLiteral("Cancelled")));
}

// ---- The joiner ----

TEST_F(RoomsTest, JoinerCloseStatuses) {
    // 4010: the code is not found; it stays for correcting, and the toast goes after 5 s. The normalised code is
    // percent-encoded once in the query.
    {
        HeldLadder ladder;
        auto options = OptionsFor(m_b, "tok-b", "b");
        options.ScriptedLadder = ladder.Hook();
        Make(m_b, std::move(options));
        m_b.Model->room()->SetRoomCode(QStringLiteral(" zz&9 "));
        Task<void> joined = Start(m_b.Model->JoinRoom());
        ASSERT_TRUE(PumpUntil([&] { return joined.IsCompleted() && FindToast(*m_b.Model, "Invalid Code").has_value(); }, kLong));
        const auto toast = FindToast(*m_b.Model, "Invalid Code");
        EXPECT_EQ(toast->Message, QStringLiteral("Invite code not found or expired. Please check the code and try again."));
        EXPECT_FALSE(toast->Persistent);
        // Only the query gets the normalised form. " zz&9 " is trimmed and upper-cased to "ZZ&9"
        // and sent as "ZZ%269"; encoding it twice would give "ZZ%25269". The text in the field
        // stays as typed.
        EXPECT_EQ(m_b.Model->room()->roomCode(), QStringLiteral(" zz&9 "));
        EXPECT_EQ(Query(Targets().back(), "room_id"), "ZZ%269");
        EXPECT_EQ(m_b.Model->State(), S::Lobby);
        EXPECT_FALSE(m_b.Model->room()->isConnecting());
        m_b.Model.reset();
    }
    HeldLadder ladderA;
    Task<void> created;
    const QString code = CreateWaitingRoom(m_a, ladderA, created);
    HeldLadder ladderB;
    auto options = OptionsFor(m_b, "tok-b", "b");
    options.ScriptedLadder = ladderB.Hook();
    Make(m_b, std::move(options));
    m_b.Model->room()->SetRoomCode(code);
    Task<void> joined = Start(m_b.Model->JoinRoom());
    // The running ladder shows that this joiner has its place in the room. Without the wait the
    // third model could get there first and the refusal would hit the wrong side.
    ASSERT_TRUE(PumpUntil([&] { return ladderB.Runs == 1; }, kLong));

    // 4011: a second joiner of a taken room.
    {
        HeldLadder ladderC;
        auto third = OptionsFor(m_c, "tok-c", "c");
        third.ScriptedLadder = ladderC.Hook();
        Make(m_c, std::move(third));
        m_c.Model->room()->SetRoomCode(code);
        Task<void> refused = Start(m_c.Model->JoinRoom());
        ASSERT_TRUE(PumpUntil([&] { return refused.IsCompleted() && FindToast(*m_c.Model, "Connection Error").has_value(); },
                              kLong));
        EXPECT_EQ(FindToast(*m_c.Model, "Connection Error")->Message,
                  QStringLiteral("This transfer is already in progress elsewhere."));
        // Unlike after 4010 the code is cleared, as correcting it would not help with a room that
        // is taken.
        EXPECT_TRUE(m_c.Model->room()->roomCode().isEmpty());
    }

    // 1000: the joiner waits out the grace in which the peer may still connect, then gives up.
    const auto closed = std::chrono::steady_clock::now();
    // Closes the sockets of both sides. The same status 1000 makes the joiner give up after its
    // grace and the creator reconnect.
    m_standIn->CloseAll(1000, "bye");
    ASSERT_TRUE(PumpUntil([&] { return joined.IsCompleted() && FindToast(*m_b.Model, "Connection Error").has_value(); }, kLong));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 400ms);
    const auto toast = FindToast(*m_b.Model, "Connection Error");
    EXPECT_EQ(toast->Message, QStringLiteral("Your peer has gone away."));
    EXPECT_TRUE(toast->Persistent);
    EXPECT_TRUE(m_b.Model->room()->roomCode().isEmpty());
    EXPECT_EQ(m_b.Model->State(), S::Lobby);
    // The creator took 1000 as a drop and came back to its room.
    ASSERT_TRUE(PumpUntil([&] { return ladderA.Runs == 2; }, kLong));
    EXPECT_EQ(m_a.Model->room()->roomCode(), code);
}

TEST_F(RoomsTest, AFailedGatheringEndsTheRoomBeforeItExists) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    // A path that does not exist makes the gathering of files fail.
    m_a.Model->SetStagedItems({QString::fromStdString((m_dir.Path() / "missing").string())});
    Await(m_a.Model->CreateRoomAndSendFiles());
    // Not even a signaling object was made, so the files are gathered before the model turns to
    // the network.
    EXPECT_EQ(m_a.SignalingMade, 0);
    EXPECT_FALSE(m_a.Model->room()->isConnecting());
    EXPECT_EQ(m_a.Model->State(), S::Lobby);
    EXPECT_EQ(m_a.Model->CurrentPeer(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return FindToast(*m_a.Model, "Transfer Failed").has_value(); }));
    EXPECT_TRUE(FindToast(*m_a.Model, "Transfer Failed")->Persistent);
}

TEST_F(RoomsTest, ReconnectCallbacksMeetInTheReconnectCodeRoomAndRetryOrEnd) {
    struct Row {
        Role OriginalRole;
        const char* Token;
        bool AttemptCancelled;  // the procedure tries again
        bool SessionCancelled;  // the room ends
    };
    // Each row must cancel exactly one source: the attempt, after which the procedure may try
    // again, or the session, which is final.
    const std::vector<Row> rows{
        {Role::Server, "tok-a", true, false},      // 4010: no room of that code yet
        {Role::Client, "tok-b", true, false},      // 4010 as well
        {Role::Server, "tok-policy", false, true},  // 4003: a workspace policy ends the room
    };
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Token);
        ReconnectInfo info;
        info.ReconnectCode = "RCODE";
        info.OriginalRole = row.OriginalRole;
        // Puts the reconnect data in place by hand, so no room has to be created and lost first.
        // The code and role given here must turn up in the query.
        a.SetReconnectInfo(info);
        CancellationSource attempt;
        CancellationSource session;
        auto signaling = std::make_shared<WebSocketSignaling>(m_pool.GetExecutor(), m_standIn->WsBase());
        // The callbacks are wired before the connect, so that a close following right after the
        // handshake is not missed. The current generation marks them as belonging to the present
        // room.
        a.WireReconnectSignaling(signaling, attempt, session, a.RoomGeneration());
        const auto connected = Await(a.ConnectReconnectSignalingAsync(signaling, std::string(row.Token)));
        // True even for the rows that are refused: the socket opens first, and the service closes
        // it with its status afterwards.
        EXPECT_TRUE(connected.first);
        ASSERT_TRUE(PumpUntil([&] { return attempt.IsCancellationRequested() || session.IsCancellationRequested(); },
                              kLong));
        EXPECT_EQ(attempt.IsCancellationRequested(), row.AttemptCancelled);
        EXPECT_EQ(session.IsCancellationRequested(), row.SessionCancelled);
        const std::string target = Targets().back();
        EXPECT_EQ(Query(target, "room_id"), "RCODE");
        EXPECT_EQ(Query(target, "role"), row.OriginalRole == Role::Server ? "server" : "client");
        // As with a new room, the hardware hash goes along only with the server role.
        EXPECT_EQ(Query(target, "hardware_hash"), row.OriginalRole == Role::Server ? "hw-a" : "<absent>");
        testkit::RunAwaitable(m_pool.GetExecutor(), signaling->DisposeAsync(), kLong);
    }
    std::string title;
    std::string message;
    SignalingRejection::TryDescribe(4003, title, message);
    // Only the policy row has a toast with this title, so finding it shows that the 4003 reached
    // the user as well as the session source.
    ASSERT_TRUE(PumpUntil([&] { return FindToast(a, QString::fromStdString(title)).has_value(); }));
    EXPECT_TRUE(FindToast(a, QString::fromStdString(title))->Persistent);
}

TEST_F(RoomsTest, BlankCodeIsRefusedWithoutConnecting) {
    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    // Blanks only, so nothing remains after trimming; the signaling count of 0 below shows that
    // the check comes before any connection.
    m_b.Model->room()->SetRoomCode(QStringLiteral("   "));
    Await(m_b.Model->JoinRoom());
    EXPECT_FALSE(m_b.Model->room()->isConnecting());
    EXPECT_EQ(m_b.SignalingMade, 0);
    ASSERT_TRUE(PumpUntil([&] { return FindToast(*m_b.Model, "Invalid Code").has_value(); }));
    EXPECT_EQ(FindToast(*m_b.Model, "Invalid Code")->Message, QStringLiteral("Please enter an invite code."));
}

// ---- Gates, leaving and the countdown ----

TEST_F(RoomsTest, InviteGateByStateAndTheInviteJoinReturnsToTheLobby) {
    std::vector<std::string> joinedCodes;
    auto options = OptionsFor(m_a, "tok-a", "a");
    // Kept as a named object because a coroutine lambda reads its captures from the closure, which
    // has to be alive while the operation runs.
    const MainWindowViewModel::InviteJoin join = [&](std::string code) -> boost::asio::awaitable<void> {
        joinedCodes.push_back(code);
        co_return;
    };
    options.InviteJoinOperation = join;
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    // Each path is fired in order from the lobby. Menu screens accept an invite; the 2FA screen, a
    // room, the waiting and reconnecting states and the licence screen do not.
    const std::vector<std::pair<std::vector<T>, bool>> rows{
        {{}, true},
        {{T::OpenSettings}, true},
        {{T::OpenSettings, T::OpenAbout}, true},
        {{T::OpenAccount}, true},
        {{T::OpenAccount, T::Open2fa}, false},
        {{T::OpenHub}, true},
        {{T::EnterRoom}, false},
        {{T::Wait}, false},
        {{T::Reconnect}, false},
        {{T::ShowEula}, false},
    };
    for (const auto& [path, gate] : rows) {
        SCOPED_TRACE(path.size());
        for (T trigger : path) {
            ASSERT_TRUE(a.TryFire(trigger));
        }
        EXPECT_EQ(a.CanAcceptQuickTransferInvite(), gate) << static_cast<int>(a.State());
        if (gate) {
            // Works from whichever accepting screen the path led to, and ends in the lobby with
            // the invite's code filled in.
            Await(a.JoinInviteAsync("code1", join));
            EXPECT_EQ(a.State(), S::Lobby);
            EXPECT_EQ(a.room()->roomCode(), QStringLiteral("code1"));
        } else if (a.State() == S::Eula) {
            Await(a.AcceptEulaAsync());
        } else {
            // Fired without looking at the state; the results are ignored, since only some of the
            // triggers apply. From the 2FA screen the first two lead back step by step, and
            // Disconnect covers the room states.
            a.TryFire(T::Close2fa);
            a.TryFire(T::CloseAccount);
            a.TryFire(T::Disconnect);
        }
        ASSERT_EQ(a.State(), S::Lobby);
    }
    // Five rows have an open gate, and only those called the join.
    EXPECT_EQ(joinedCodes, std::vector<std::string>(5, "code1"));
    // In the lobby the state alone would accept an invite; a connection being set up closes the
    // gate all the same.
    a.room()->SetIsConnecting(true);
    EXPECT_FALSE(a.CanAcceptQuickTransferInvite());
    a.room()->SetIsConnecting(false);

    // The command that creates a room to send needs a staged item.
    EXPECT_FALSE(a.createRoomAndSendFilesCommand()->canExecuteWith({}));
    a.SetStagedItems({QStringLiteral("/tmp/file")});
    EXPECT_TRUE(a.createRoomAndSendFilesCommand()->canExecuteWith({}));
}

TEST_F(RoomsTest, LeavingIsRefusedWhileTransferring) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    // The steps of a transfer fired by hand, which brings the state to InRoom_Transferring without
    // a peer or files.
    for (T trigger : {T::EnterRoom, T::StartNegotiation, T::AcceptOffer}) {
        ASSERT_TRUE(a.TryFire(trigger));
    }
    // The order matters, as Pause is fired from the transferring state that the first round leaves
    // unchanged.
    for (S state : {S::InRoom_Transferring, S::InRoom_Paused}) {
        if (state == S::InRoom_Paused) {
            ASSERT_TRUE(a.TryFire(T::Pause));
        }
        Await(a.BackToLobby());
        EXPECT_EQ(a.State(), state);
    }
    ASSERT_TRUE(PumpUntil([&] { return FindToast(a, "Action Denied").has_value(); }));
    EXPECT_EQ(FindToast(a, "Action Denied")->Message,
              QStringLiteral("Cannot exit while a transfer is active. Cancel the transfer first."));
    // The window's leave (before hiding to the tray) leaves anyway.
    Await(a.LeaveQuickTransferAsync());
    EXPECT_EQ(a.State(), S::Lobby);
}

TEST_F(RoomsTest, CountdownTicksDownStopsAndIsReplaced) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    std::vector<QString> shown;
    QObject scope;  // ends the connection before the vector goes
    QObject::connect(a.room(), &RoomViewModel::roomExpiryChanged, &scope,
                     [&] { shown.push_back(a.room()->roomExpiryCountdown()); });
    // 90 s shows at once as "01:30"; the replacement then clears the text before it shows its own
    // start value, which explains the empty entry in the expected list.
    a.room()->StartRoomExpiryTimer(90);
    a.room()->StartRoomExpiryTimer(2);  // replaces the first: no tick of it follows
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty() && shown.back() == QStringLiteral("00:00"); }));
    // More than seven ticks of 20 ms, long enough for a tick of the replaced countdown, or one
    // below zero, to show up.
    PumpUntil([] { return false; }, 150ms);
    const std::vector<QString> expected{"01:30", "", "00:02", "00:01", "00:00"};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(a.room()->roomExpirySeconds(), 0);

    // Leaving the waiting screen stops a running countdown.
    ASSERT_TRUE(a.TryFire(T::Wait));
    a.room()->StartRoomExpiryTimer(59);
    EXPECT_EQ(a.room()->roomExpiryCountdown(), QStringLiteral("00:59"));
    ASSERT_TRUE(a.TryFire(T::Disconnect));
    EXPECT_TRUE(a.room()->roomExpiryCountdown().isEmpty());
    EXPECT_EQ(a.room()->roomExpirySeconds(), 0);
    const size_t count = shown.size();
    // Five ticks' time without a new entry shows that the timer has really stopped and not just
    // had its text cleared.
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(shown.size(), count);
}

TEST_F(RoomsTest, BackoffWaitsTheDelayPlusJitterAndDoubles) {
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    ScriptedRandom random(30);
    const auto started = std::chrono::steady_clock::now();
    // Waits 40 + 30 = 70 ms and returns the next delay: twice 40 is 80, capped at 60. The jitter
    // goes into the wait but not into the returned delay.
    EXPECT_EQ(Await(m_a.Model->BackoffAsync(40, 60, random, {})), 60);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 70ms);
    // Twice 10 is 20, below the cap, so the plain doubled value comes back.
    EXPECT_EQ(Await(m_a.Model->BackoffAsync(10, 60, random, {})), 20);
    EXPECT_EQ(random.Bounds(), (std::vector<int>{500, 500}));
}

// ---- Pure helpers ----

TEST(RoomSupportTest, FormatRoomExpiry) {
    // The hour part appears from 3600 s and the day part from 86400 s; negative values count as
    // zero. 93784 s is 86400 + 7200 + 180 + 4, hence "1d 02:03:04".
    const std::vector<std::pair<int, const char*>> rows{
        {0, "00:00"},     {59, "00:59"},       {61, "01:01"},          {3599, "59:59"},
        {3600, "01:00:00"}, {86399, "23:59:59"}, {86400, "1d 00:00:00"}, {93784, "1d 02:03:04"},
        {-5, "00:00"},
    };
    for (const auto& [seconds, text] : rows) {
        EXPECT_EQ(FormatRoomExpiry(std::chrono::seconds(seconds)), text) << seconds;
    }
}

TEST(RoomSupportTest, FilterOwnReconnectRecords) {
    const ReconnectHistoryEntry aServer = Entry("A", Role::Server, "1");
    const ReconnectHistoryEntry aClient = Entry("A", Role::Client, "2");
    const ReconnectHistoryEntry bClient = Entry("B", Role::Client, "3");
    const ReconnectHistoryEntry cServer = Entry("C", Role::Server, "4");
    const ReconnectHistoryEntry cClient = Entry("C", Role::Client, "5");
    using Entries = std::vector<ReconnectHistoryEntry>;
    using Own = std::set<std::pair<std::string, Role>>;
    // Rows are grouped by code in the order in which the codes first appear. In the second case C
    // comes first, so its client row moves ahead of the A row that stood before it.
    const std::vector<std::tuple<Entries, Own, Entries>> rows{
        // Of several rows of one code, only this instance's stay; a single row stays whatever saved it.
        {{aServer, aClient, bClient}, {{"A", Role::Server}}, {aServer, bClient}},
        // No own row in a group: the group stays whole, in its order.
        {{cServer, aServer, cClient}, {}, {cServer, cClient, aServer}},
        {{aClient, aServer}, {{"A", Role::Server}, {"A", Role::Client}}, {aClient, aServer}},
        {{}, {{"A", Role::Server}}, {}},
    };
    for (const auto& [entries, own, expected] : rows) {
        EXPECT_EQ(FilterOwnReconnectRecords(entries, own), expected);
    }
}

TEST(RoomSupportTest, ContactListMergesRecentContactsAndMembers) {
    using Items = std::vector<ContactItem>;
    EXPECT_EQ(ContactList::Build({"B@x.test", "A@x.test", "a@x.test"}, {"a@x.test", "C@x.test"}),
              (Items{{"B@x.test", true}, {"A@x.test", false}, {"C@x.test", false}}));
    // Blank entries are dropped from both lists, and a member that differs only in case adds no
    // second item.
    EXPECT_EQ(ContactList::Build({" ", "", "d@x.test"}, {"", "D@X.TEST"}), (Items{{"d@x.test", false}}));
    EXPECT_EQ(ContactList::Build({}, {}), Items{});
}

TEST(RoomSupportTest, CloseStatusRulesAndJoinerToasts) {
    // The two rules differ only for 4010: a creator's lost room is final, while on a reconnect the
    // other side may just not have opened the room yet. No status counts as a dropped connection
    // in both.
    const std::vector<std::tuple<std::optional<int>, bool, bool>> transient{
        {std::nullopt, true, true}, {1000, true, true}, {1001, true, true}, {1006, true, true},
        {1011, true, true},         {1012, true, true}, {4010, false, true}, {4000, false, false},
        {4011, false, false},       {1008, false, false},
    };
    for (const auto& [status, creator, reconnect] : transient) {
        EXPECT_EQ(RoomSignaling::IsTransientForCreator(status), creator) << status.value_or(-1);
        EXPECT_EQ(RoomSignaling::IsTransientForReconnect(status), reconnect) << status.value_or(-1);
    }
    // 0 seconds means a toast that stays, and only 4010 goes by itself after 5. An unknown status
    // such as 4999 gets the same text as a missing one. The code is kept after 1011, 4000 and
    // 4010, where the user can try again with it.
    const std::vector<std::tuple<std::optional<int>, const char*, int, bool>> joiner{
        {1000, "Your peer has gone away.", 0, true},
        {1001, "The waiting period has expired.", 0, true},
        {1011, "An internal error occurred on the coordination server. Please try again later.", 0, false},
        {4000, "Your login has expired. Please sign in again.", 0, false},
        {4010, "Invite code not found or expired. Please check the code and try again.", 5, false},
        {4011, "This transfer is already in progress elsewhere.", 0, true},
        {4999, "Lost connection to the coordination server.", 0, true},
        {std::nullopt, "Lost connection to the coordination server.", 0, true},
    };
    for (const auto& [status, message, seconds, clears] : joiner) {
        const auto toast = RoomSignaling::JoinerCloseToast(status);
        EXPECT_EQ(toast.Message, message);
        EXPECT_EQ(toast.Seconds, seconds);
        EXPECT_EQ(toast.ClearsRoomCode, clears);
    }
}

TEST(RoomSupportTest, GatheringFailureTexts) {
    // Builds an outer exception that carries the locked-file one inside. The exception_ptr keeps
    // both alive after the handlers have ended.
    const auto nested = [] {
        try {
            try {
                throw SenderFileLockedException("a/b.txt", "C:\\work\\b.txt");
            } catch (...) {
                // Has to run inside the handler, because it attaches the exception being handled
                // at that moment.
                std::throw_with_nested(IOException("scan failed"));
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    }();
    // The cause is found inside the outer exception and wins over "scan failed". The text shows
    // the second path with its backslashes turned into slashes; without any path it says "(unknown
    // file)".
    EXPECT_EQ(GatheringFailureText(nested), "Source file is locked (C:/work/b.txt). Close the app using it and retry.");
    EXPECT_EQ(GatheringFailureText(std::make_exception_ptr(SenderFileLockedException("", ""))),
              "Source file is locked ((unknown file)). Close the app using it and retry.");
    // This message is replaced by a friendlier one, whereas the text of the IOException below
    // passes through unchanged.
    EXPECT_EQ(GatheringFailureText(std::make_exception_ptr(InvalidOperationException("No files found in the selected paths."))),
              "No files were found in your selection.");
    EXPECT_EQ(GatheringFailureText(std::make_exception_ptr(IOException("Disk unreadable."))), "Disk unreadable.");
}

// A run finished within a second shows how long it took instead of "0s".
TEST(RoomSupportTest, CompletionDurations) {
    using namespace std::chrono_literals;
    // Below a second the time is rounded to tenths, so 50 ms gives "0.1s" and 999 ms gives "1.0s",
    // while 10 ms would round to nothing and gets its own text. From one second on fractions are
    // cut off: 61.5 s reads "1m 1s".
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> rows = {
        {10ms, "under 0.1s"}, {50ms, "0.1s"}, {630ms, "0.6s"}, {999ms, "1.0s"}, {1s, "1s"}, {61500ms, "1m 1s"},
    };
    for (const auto& [elapsed, expected] : rows) {
        EXPECT_EQ(FormatCompletionDuration(elapsed), expected) << elapsed.count();
    }
}

TEST(RoomSupportTest, OfferReconnectCodeAndLadderText) {
    using RoomSignaling::ParseOfferReconnectCode;
    EXPECT_EQ(ParseOfferReconnectCode(R"({"client_ips":[],"reconnect_code":"abc"})"), std::optional<std::string>("abc"));
    // A code that is not a string counts as absent, and so does an offer that is no object or no
    // JSON at all; none of these may throw.
    EXPECT_EQ(ParseOfferReconnectCode(R"({"reconnect_code":7})"), std::nullopt);
    EXPECT_EQ(ParseOfferReconnectCode(R"({"reconnect_code":null})"), std::nullopt);
    EXPECT_EQ(ParseOfferReconnectCode(R"([1,2])"), std::nullopt);
    EXPECT_EQ(ParseOfferReconnectCode("not json"), std::nullopt);
    // An absent thumbprint prints as nothing, which leaves two spaces before the closing brace.
    EXPECT_EQ(ToString(LadderResult{true, Role::Client, std::string("R"), std::nullopt}),
              "LadderResult { Connected = True, Role = Client, ReconnectCode = R, RemoteThumbprint =  }");
}

}  // namespace
}  // namespace brevantix::main_window_rooms_test

// Reconnect and recent connections of the main window model against the stand-in service: the loop's backoff,
// deadline and end, the close statuses of an attempt's signaling, meeting again under the reconnect code, and the
// recent-connections list over a real database.
#include "tests/app/viewmodels/two_models_fixture.hpp"

#include "engine/connect/signaling_rejection.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::main_window_reconnect_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testkit::CodeOf;
using testkit::kHour;
using testkit::kLong;
using testkit::PumpUntil;

class ReconnectTest : public testkit::TwoModelsTest {};

// ---- The loop ----

TEST_F(ReconnectTest, AttemptsBackOffDoublingToTheCapWithJitterUntilReconnectingIsLeft) {
    testkit::LogCapture log;
    Make(m_a, OptionsFor(m_a, "tok-b", "a"));
    MainWindowViewModel& a = *m_a.Model;
    ReconnectInfo info;
    info.ReconnectCode = CodeOf('J');  // the creator never comes back: each attempt ends with "room not found"
    info.OriginalRole = Role::Client;
    info.PeerThumbprint = "THUMB";
    a.SetReconnectInfo(info);
    const int generation = a.ReconnectGeneration();
    ASSERT_TRUE(a.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil([&] { return m_a.Made() >= 6; }, kLong));
    EXPECT_EQ(a.State(), S::Reconnecting);
    EXPECT_TRUE(a.room()->isReconnecting());
    EXPECT_EQ(a.room()->reconnectionStatus(), QStringLiteral("Attempting to reconnect..."));
    EXPECT_EQ(a.ReconnectGeneration(), generation + 1);

    // Each wait is the delay (20, 40, 80, 80 ... ms) plus the jitter drawn below 500.
    std::vector<std::chrono::steady_clock::time_point> made;
    {
        std::lock_guard lock(m_a.Mutex);
        made = m_a.SignalingMade;
    }
    const std::vector<int> jitter = m_a.Random->Values();
    ASSERT_GE(jitter.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        const auto expected = std::chrono::milliseconds(std::min(20 << k, 80) + jitter[k]);
        EXPECT_GE(made[k + 1] - made[k], expected) << "wait " << k;
    }
    for (int bound : m_a.Random->Bounds()) {
        EXPECT_EQ(bound, 500);
    }
    // The attempts meet in the room of the reconnect code, as the joiner: no hardware hash.
    const std::string target = Targets().back();
    EXPECT_NE(target.find("room_id=" + info.ReconnectCode), std::string::npos) << target;
    EXPECT_NE(target.find("role=client"), std::string::npos) << target;
    EXPECT_EQ(target.find("hardware_hash"), std::string::npos) << target;

    // Leaving Reconnecting ends the loop at its next wait: no further attempt, no "Connection Lost".
    ASSERT_TRUE(a.TryFire(T::Disconnect));
    ASSERT_TRUE(PumpUntil([&] { return !a.room()->isReconnecting(); }, kLong));
    const size_t attempts = m_a.Made();
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(m_a.Made(), attempts);
    EXPECT_EQ(a.State(), S::Lobby);
    EXPECT_TRUE(a.room()->reconnectionStatus().isEmpty());
    EXPECT_EQ(FindToast(a, QStringLiteral("Connection Lost")), nullptr);
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Reconnection cancelled."));
    // The code is a secret: never logged in full.
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.Text.find(info.ReconnectCode), std::string::npos) << entry.Text;
    }
}

TEST_F(ReconnectTest, WithoutInfoItEndsAtOnceAndPastTheDeadlineWithConnectionLost) {
    testkit::LogCapture log;
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    ASSERT_TRUE(a.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::Lobby; }, kLong));
    EXPECT_TRUE(
        log.Contains(spdlog::level::warn, "[UI] ReconnectPeersAsync called without reconnect info. Disconnecting."));
    EXPECT_EQ(m_a.Made(), 0u);

    // The joiner keeps finding no room; a day later no attempt starts.
    ReconnectInfo info;
    info.ReconnectCode = CodeOf('D');
    info.OriginalRole = Role::Client;
    a.SetReconnectInfo(info);
    ASSERT_TRUE(a.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil([&] { return m_a.Made() >= 2; }, kLong));
    m_clock->Advance(24h);
    // The toast is listed through the dispatcher, after the state changed.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return a.State() == S::Lobby && !a.room()->isReconnecting() &&
                   FindToast(a, QStringLiteral("Connection Lost")) != nullptr;
        },
        kLong));
    const AppToast* lost = FindToast(a, QStringLiteral("Connection Lost"));
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->message(), QStringLiteral("Could not reconnect to peer in time"));
    EXPECT_TRUE(lost->isPersistent());
    EXPECT_EQ(lost->kind(), 3);
}

TEST_F(ReconnectTest, AttemptCloseStatusesRetryEndOrChangeNothing) {
    struct Row {
        std::optional<int> Status;  // closed by the service with this status
        bool Stale;                 // the handler belongs to an older loop
        bool AttemptCancelled;
        bool SessionCancelled;
    };
    const std::vector<Row> rows{
        {1000, false, true, false}, {1001, false, true, false}, {1011, false, true, false},
        {1012, false, true, false}, {4010, false, true, false}, {4003, false, false, true},
        {4004, false, false, true}, {4013, false, false, true}, {4014, false, false, true},
        {4000, false, false, false}, {1008, false, false, false}, {1000, true, false, false},
        {4013, true, false, false},
    };
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    MainWindowViewModel& a = *m_a.Model;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.Status.value_or(-1) << (row.Stale ? " stale" : ""));
        CancellationSource attempt;
        CancellationSource session;
        auto signaling = std::make_shared<WebSocketSignaling>(m_pool.GetExecutor(), m_standIn->WsBase());
        a.WireReconnectSignaling(signaling, attempt, session, a.ReconnectGeneration() - (row.Stale ? 1 : 0));
        const auto connected = testkit::RunAwaitable(
            m_pool.GetExecutor(), signaling->ConnectAsync(Role::Server, std::nullopt, std::nullopt, std::string("tok-a")),
            kLong);
        ASSERT_TRUE(connected.first);
        // The service lists the socket before it sends the room.
        ASSERT_TRUE(PumpUntil([&] { return signaling->RoomInfoTcs().GetTask().IsCompleted(); }, kLong));
        const int toasts = a.Toasts().count();
        m_standIn->CloseAll(*row.Status, "closed by the test");
        if (row.AttemptCancelled || row.SessionCancelled) {
            ASSERT_TRUE(PumpUntil(
                [&] { return attempt.IsCancellationRequested() || session.IsCancellationRequested(); }, kLong));
        } else {
            PumpUntil([] { return false; }, 300ms);
        }
        EXPECT_EQ(attempt.IsCancellationRequested(), row.AttemptCancelled);
        EXPECT_EQ(session.IsCancellationRequested(), row.SessionCancelled);
        if (row.SessionCancelled) {
            std::string title;
            std::string message;
            ASSERT_TRUE(SignalingRejection::TryDescribe(row.Status, title, message));
            ASSERT_TRUE(PumpUntil([&] { return a.Toasts().count() == toasts + 1; }, kLong));
            const AppToast* shown = a.Toasts().At(a.Toasts().count() - 1);
            EXPECT_EQ(shown->title().toStdString(), title);
            EXPECT_EQ(shown->message().toStdString(), message);
            EXPECT_TRUE(shown->isPersistent());
        } else {
            EXPECT_EQ(a.Toasts().count(), toasts);
        }
        testkit::RunAwaitable(m_pool.GetExecutor(), signaling->DisposeAsync(), kLong);
    }
}

// Attempt after attempt fails with the same persistent toast: the loop lists it once, and a new one only after the
// user closed it.
TEST_F(ReconnectTest, ARepeatedFailureToastIsListedOnceWhileTheLoopRuns) {
    auto options = OptionsFor(m_a, "tok-a", "a");
    options.PortAllocator = NoPortsAllocator();  // every offer fails for want of a UDP port
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    // The other side waits in the room of the code and answers nothing.
    auto creator = std::make_shared<WebSocketSignaling>(m_pool.GetExecutor(), m_standIn->WsBase());
    ASSERT_TRUE(testkit::RunAwaitable(m_pool.GetExecutor(),
                                      creator->ConnectAsync(Role::Server, CodeOf('U'), std::nullopt, std::string("tok-b")),
                                      kLong)
                    .first);
    ASSERT_TRUE(PumpUntil([&] { return creator->RoomInfoTcs().GetTask().IsCompleted(); }, kLong));
    ReconnectInfo info;
    info.ReconnectCode = CodeOf('U');
    info.OriginalRole = Role::Client;
    info.PeerThumbprint = "THUMB";
    a.SetReconnectInfo(info);
    ASSERT_TRUE(a.TryFire(T::Reconnect));
    const QString title = QStringLiteral("UDP port unavailable");
    ASSERT_TRUE(PumpUntil([&] { return m_a.Made() >= 4 && CountToasts(a, title) > 0; }, kLong));
    EXPECT_EQ(CountToasts(a, title), 1);
    EXPECT_TRUE(FindToast(a, title)->isPersistent());
    EXPECT_EQ(a.State(), S::Reconnecting);
    EXPECT_EQ(CountToasts(a, QStringLiteral("Connection Error")), 0) << "no fallback toast inside the loop";

    // Closed by the user, the next failure lists it again, once.
    a.closeToastCommand()->execute(QVariant::fromValue<QObject*>(const_cast<AppToast*>(FindToast(a, title))));
    ASSERT_EQ(CountToasts(a, title), 0);
    const size_t made = m_a.Made();
    ASSERT_TRUE(PumpUntil([&] { return m_a.Made() >= made + 3 && CountToasts(a, title) > 0; }, kLong));
    EXPECT_EQ(CountToasts(a, title), 1);

    ASSERT_TRUE(a.TryFire(T::Disconnect));
    ASSERT_TRUE(PumpUntil([&] { return !a.room()->isReconnecting(); }, kLong));
    testkit::RunAwaitable(m_pool.GetExecutor(), creator->DisposeAsync(), kLong);
}

TEST_F(ReconnectTest, BothSidesMeetAgainUnderTheirCodeAndEnterTheRoom) {
    testkit::LogCapture log;
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;
    // A session both sides know: same code, each its own role; the joiner starts first and retries until the
    // creator has reopened the room.
    ReconnectInfo server;
    server.ReconnectCode = CodeOf('R');
    server.OriginalRole = Role::Server;
    server.PeerThumbprint = "stale";
    server.SessionId = "session-1";
    server.RemotePublicKeyBase64 = "remote-key";
    server.RemoteAuditEnabled = true;
    server.WasTransferring = true;
    server.WasSending = true;
    ReconnectInfo client = server;
    client.OriginalRole = Role::Client;
    client.WasSending = false;
    b.SetReconnectInfo(client);
    ASSERT_TRUE(b.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil([&] { return m_b.Made() >= 2; }, kLong));
    a.SetReconnectInfo(server);
    ASSERT_TRUE(a.TryFire(T::Reconnect));

    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::InRoom_Idle && b.State() == S::InRoom_Idle; }, kLong));
    ASSERT_TRUE(PumpUntil([&] { return !a.room()->isReconnecting() && !b.room()->isReconnecting(); }, kLong));
    // The loop refreshes the stored info and lets the creator destroy the room after the room is entered; the
    // resume that entering the room spawned takes the creator's stored flags.
    const auto refreshedOn = [](MainWindowViewModel& model) {
        return model.CurrentReconnectInfo() && model.CurrentReconnectInfo()->PeerThumbprint != "stale";
    };
    const auto resumedOn = [](MainWindowViewModel& model) {
        return model.CurrentReconnectInfo() && !model.CurrentReconnectInfo()->WasTransferring;
    };
    ASSERT_TRUE(PumpUntil(
        [&] {
            return refreshedOn(a) && refreshedOn(b) && resumedOn(a) &&
                   log.Contains(spdlog::level::debug, "[UI] Destroying room after successful reconnection");
        },
        kLong));
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(a.CurrentPeer()));
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(b.CurrentPeer()));
    // The refreshed info: the same code and role, the live peer's thumbprint, the stored identity and flags.
    ASSERT_TRUE(a.CurrentReconnectInfo() && b.CurrentReconnectInfo());
    const ReconnectInfo& refreshed = *a.CurrentReconnectInfo();
    EXPECT_EQ(refreshed.ReconnectCode, server.ReconnectCode);
    EXPECT_EQ(refreshed.OriginalRole, Role::Server);
    EXPECT_EQ(refreshed.PeerThumbprint, b.CurrentPeer()->Certificate()->Thumbprint());
    EXPECT_EQ(b.CurrentReconnectInfo()->PeerThumbprint, a.CurrentPeer()->Certificate()->Thumbprint());
    // The stored flags reached the resume on entering the room, which took them (a resume happens once).
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Resuming transfer after reconnect. WasSending: true"));
    EXPECT_FALSE(refreshed.WasTransferring);
    EXPECT_FALSE(refreshed.WasSending);
    EXPECT_FALSE(b.CurrentReconnectInfo()->WasSending);
    EXPECT_TRUE(refreshed.SessionId.has_value());
    EXPECT_TRUE(refreshed.RemotePublicKeyBase64.has_value());
    EXPECT_EQ(refreshed.LocalPublicKeyBase64, a.GetSessionPublicKey());
    // The creator reopened the room with its hardware hash and removed it afterwards.
    bool creatorSeen = false;
    for (const std::string& target : Targets()) {
        if (target.find("role=server") != std::string::npos) {
            creatorSeen = true;
            EXPECT_NE(target.find("hardware_hash=hw-a"), std::string::npos) << target;
            EXPECT_NE(target.find("room_id=" + server.ReconnectCode), std::string::npos) << target;
        }
    }
    EXPECT_TRUE(creatorSeen);
    EXPECT_TRUE(log.Contains(spdlog::level::debug, "[UI] Destroying room after successful reconnection"));
    EXPECT_EQ(FindToast(a, QStringLiteral("Connection Error")), nullptr);
    EXPECT_EQ(FindToast(b, QStringLiteral("Connection Error")), nullptr);
}

// ---- Recent connections ----

TEST_F(ReconnectTest, HistoryLoadsFiltersExpiredRowsAndShowsNamesAndAges) {
    auto options = OptionsFor(m_a, "tok-a", "a");
    const std::string database = m_a.Database;
    Upsert(database, Row(CodeOf('A'), Role::Server, "peer@a.test", 0, kHour));
    Upsert(database, Row(CodeOf('B'), Role::Client, "  ", kHour + 60 * kTicksPerSecond, 2 * kHour));
    Upsert(database, Row(CodeOf('X'), Role::Client, "gone@a.test", 25 * kHour, -kHour));  // expired
    Upsert(database, Row(CodeOf('C'), Role::Server, "one@c.test", 2 * kHour, kHour));   // both sides of one
    Upsert(database, Row(CodeOf('C'), Role::Client, "two@c.test", 2 * kHour, kHour));   // session
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    ASSERT_TRUE(PumpUntil([&] { return a.room()->hasReconnectHistory(); }, kLong));
    EXPECT_EQ(Scalar(database, "SELECT COUNT(*) FROM ReconnectHistory WHERE ReconnectCode LIKE 'X%'"), "0");

    const auto& rows = a.room()->ReconnectHistoryRows();
    ASSERT_EQ(rows.size(), 4u);  // newest first; this process recorded neither side of C: both are listed
    EXPECT_EQ(rows[0].Entry.ReconnectCode, CodeOf('A'));
    EXPECT_EQ(rows[1].Entry.ReconnectCode, CodeOf('B'));
    EXPECT_EQ(rows[2].Entry.ReconnectCode, CodeOf('C'));
    EXPECT_EQ(rows[3].Entry.ReconnectCode, CodeOf('C'));
    const QVariantList shown = a.room()->reconnectHistory();
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0].toMap().value("remoteDisplayName").toString(), QStringLiteral("peer@a.test"));
    EXPECT_EQ(shown[0].toMap().value("initiatedText").toString(), QStringLiteral("Initiated just now"));
    EXPECT_EQ(shown[1].toMap().value("remoteDisplayName").toString(), QStringLiteral("Anonymous user"));
    EXPECT_EQ(shown[1].toMap().value("initiatedText").toString(), QStringLiteral("Initiated 1 hour ago"));

    // Rows are equal by their entries; the text form writes the code only shortened.
    EXPECT_EQ(rows[0], ReconnectHistoryDisplay{rows[0].Entry});
    EXPECT_FALSE(rows[2] == rows[3]);
    const std::string text = ToString(rows[1], Now());
    EXPECT_EQ(text.find(CodeOf('B')), std::string::npos) << text;
    EXPECT_NE(text.find("RemoteDisplayName = Anonymous user, InitiatedText = Initiated 1 hour ago }"),
              std::string::npos)
        << text;
}

TEST_F(ReconnectTest, HistoryReconnectStartsAManualReconnectOrDropsAnExpiredRow) {
    auto options = OptionsFor(m_a, "tok-a", "a");
    int reconnects = 0;
    options.ReconnectOperation = [&]() -> boost::asio::awaitable<void> {
        ++reconnects;
        co_return;
    };
    Upsert(m_a.Database, Row(CodeOf('A'), Role::Client, "peer@a.test", 60 * kTicksPerSecond, kHour));
    ReconnectHistoryEntry saved = Row(CodeOf('S'), Role::Server, std::nullopt, 0, 2 * kHour);
    saved.AutoAccept = true;
    saved.SaveFolder = (m_dir.Path() / "inbox").string();
    Upsert(m_a.Database, saved);
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    ASSERT_TRUE(PumpUntil([&] { return a.room()->ReconnectHistoryRows().size() == 2; }, kLong));

    // None, or not in the lobby: nothing happens.
    Await(a.ReconnectFromHistory(std::nullopt));
    ASSERT_TRUE(a.TryFire(T::OpenSettings));
    Await(a.ReconnectFromHistory(a.room()->ReconnectHistoryRows()[0]));
    EXPECT_EQ(a.State(), S::Settings);
    EXPECT_FALSE(a.CurrentReconnectInfo());
    ASSERT_TRUE(a.TryFire(T::CloseSettings));

    // A row that expired while the lobby was open is deleted, the list reloaded, and nothing starts.
    m_clock->Advance(90min);
    const ReconnectHistoryDisplay expired = a.room()->ReconnectHistoryRows()[1];
    ASSERT_EQ(expired.Entry.ReconnectCode, CodeOf('A'));
    Await(a.ReconnectFromHistory(expired));
    EXPECT_EQ(a.State(), S::Lobby);
    EXPECT_EQ(reconnects, 0);
    ASSERT_EQ(a.room()->ReconnectHistoryRows().size(), 1u);
    EXPECT_EQ(Scalar(m_a.Database, "SELECT COUNT(*) FROM ReconnectHistory"), "1");
    const AppToast* gone = FindToast(a, QStringLiteral("Reconnect Expired"));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->message(), QStringLiteral("This transfer can no longer be reconnected."));
    EXPECT_EQ(gone->kind(), 2);

    // A live row: its reconnect info, the waiting choices and the manual-reconnect texts, then Reconnecting.
    a.reconnectFromHistoryCommand()->execute(QVariant(0));
    ASSERT_TRUE(PumpUntil([&] { return reconnects == 1; }, kLong));
    EXPECT_EQ(a.State(), S::Reconnecting);
    ASSERT_TRUE(a.CurrentReconnectInfo());
    EXPECT_EQ(*a.CurrentReconnectInfo(), saved.ToReconnectInfo());
    EXPECT_FALSE(a.CurrentReconnectInfo()->WasTransferring);
    EXPECT_TRUE(a.room()->isManualReconnect());
    EXPECT_EQ(a.room()->manualReconnectPeer(), QStringLiteral("Anonymous user"));
    EXPECT_EQ(a.room()->reconnectionStatus(), QStringLiteral("Waiting for Anonymous user to reconnect..."));
    EXPECT_TRUE(a.settings()->waitingAutoAccept());
    EXPECT_EQ(a.settings()->waitingSaveFolder().toStdString(), saved.SaveFolder);
}

TEST_F(ReconnectTest, RemovingARowDeletesItAndAFailedDeleteKeepsIt) {
    auto options = OptionsFor(m_a, "tok-a", "a");
    Upsert(m_a.Database, Row(CodeOf('A'), Role::Server, "a@a.test", 0, kHour));
    Upsert(m_a.Database, Row(CodeOf('B'), Role::Client, "b@b.test", 60 * kTicksPerSecond, kHour));
    Make(m_a, std::move(options));
    MainWindowViewModel& a = *m_a.Model;
    ASSERT_TRUE(PumpUntil([&] { return a.room()->ReconnectHistoryRows().size() == 2; }, kLong));
    QSignalSpy changed(a.room(), &RoomViewModel::reconnectHistoryChanged);

    Await(a.room()->RemoveReconnectHistory(std::nullopt));
    EXPECT_EQ(changed.count(), 0);
    Await(a.room()->RemoveReconnectHistory(a.room()->ReconnectHistoryRows()[0]));
    ASSERT_EQ(a.room()->ReconnectHistoryRows().size(), 1u);
    EXPECT_EQ(a.room()->ReconnectHistoryRows()[0].Entry.ReconnectCode, CodeOf('B'));
    EXPECT_EQ(Scalar(m_a.Database, "SELECT COUNT(*) FROM ReconnectHistory"), "1");
    EXPECT_EQ(changed.count(), 1);

    // The store fails: the row stays and the user is told.
    {
        SqliteConnection connection(m_a.Database);
        SqliteStatement drop(connection, "DROP TABLE ReconnectHistory");
        drop.Bind(nullptr);
        drop.Step();
    }
    Await(a.room()->RemoveReconnectHistory(a.room()->ReconnectHistoryRows()[0]));
    EXPECT_EQ(a.room()->ReconnectHistoryRows().size(), 1u);
    EXPECT_TRUE(a.room()->hasReconnectHistory());
    const AppToast* failed = FindToast(a, QStringLiteral("Remove Failed"));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message(), QStringLiteral("Could not remove this recent connection."));
    EXPECT_EQ(failed->kind(), 3);
    EXPECT_FALSE(failed->isPersistent());
}

}  // namespace
}  // namespace brevantix::main_window_reconnect_test

namespace brevantix::main_window_reconnect_test {
namespace {

TEST_F(ReconnectTest, ADroppedPeerConnectionReconnectsBothSidesUnderTheSameCode) {
    testkit::LogCapture log;
    Make(m_a, OptionsFor(m_a, "tok-a", "a"));
    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;
    std::vector<S> statesA;
    std::vector<S> statesB;
    QObject scope;
    QObject::connect(&a, &MainWindowViewModel::stateChanged, &scope, [&] { statesA.push_back(a.State()); });
    QObject::connect(&b, &MainWindowViewModel::stateChanged, &scope, [&] { statesB.push_back(b.State()); });
    Task<void> created = SpawnTask(Executor(), a.CreateRoom(), "create");
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::WaitingForConnection; }, kLong));
    b.room()->SetRoomCode(a.room()->roomCode());
    Task<void> joined = SpawnTask(Executor(), b.JoinRoom(), "join");
    ASSERT_TRUE(PumpUntil([&] { return created.IsCompleted() && joined.IsCompleted(); }, kLong));
    ASSERT_EQ(a.State(), S::InRoom_Idle);
    ASSERT_EQ(b.State(), S::InRoom_Idle);
    const std::string code = a.CurrentReconnectInfo()->ReconnectCode;
    const std::shared_ptr<QuicPeer> before = a.CurrentPeer();

    // The connection goes away without a leave: the creator sees its peer drop, the joiner (whose own stop is no
    // event for itself) reconnects as a dropped side does; they meet again in the room of their code.
    testkit::RunAwaitable(m_pool.GetExecutor(), b.CurrentPeer()->StopAsync(), kLong);
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::Reconnecting; }, kLong));
    EXPECT_TRUE(log.Contains(spdlog::level::info,
                             "[UI] Unintentional disconnect with reconnect info \u2014 initiating reconnection."));
    ASSERT_TRUE(b.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil(
        [&] {
            return a.State() == S::InRoom_Idle && b.State() == S::InRoom_Idle && !a.room()->isReconnecting() &&
                   !b.room()->isReconnecting() && a.CurrentPeer() != before;
        },
        kLong));
    EXPECT_NE(std::find(statesA.begin(), statesA.end(), S::Reconnecting), statesA.end());
    EXPECT_NE(std::find(statesB.begin(), statesB.end(), S::Reconnecting), statesB.end());
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(a.CurrentPeer()));
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(b.CurrentPeer()));
    EXPECT_EQ(a.CurrentReconnectInfo()->ReconnectCode, code);
    EXPECT_EQ(b.CurrentReconnectInfo()->ReconnectCode, code);
    EXPECT_EQ(a.CurrentReconnectInfo()->OriginalRole, Role::Server);
    EXPECT_EQ(b.CurrentReconnectInfo()->OriginalRole, Role::Client);
    EXPECT_EQ(FindToast(a, QStringLiteral("Connection Lost")), nullptr);
    EXPECT_EQ(FindToast(b, QStringLiteral("Connection Lost")), nullptr);
}

// The joiner gets back to the service before the creator has reopened the room: each attempt is closed with "room
// not found" and retried, even while the dropped session's peer is still the model's, until the creator is back.
TEST_F(ReconnectTest, AJoinerAheadOfTheCreatorRetriesRoomNotFoundUntilTheRoomIsBack) {
    testkit::LogCapture log;
    // The creator's token requests wait at the gate once it is armed: its reconnect cannot reopen the room.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<TaskCompletionSource<void>>();
    struct Opening {
        std::shared_ptr<TaskCompletionSource<void>> Gate;
        ~Opening() { Gate->TrySetResult(); }
    } opening{gate};
    auto options = OptionsFor(m_a, "tok-a", "a");
    options.GenerateSignalingToken = [armed, gate]() -> boost::asio::awaitable<TokenResponse> {
        if (armed->load()) {
            co_await gate->GetTask().WaitAsync();
        }
        TokenResponse response;
        response.Token = "tok-a";
        co_return response;
    };
    Make(m_a, std::move(options));
    Make(m_b, OptionsFor(m_b, "tok-b", "b"));
    MainWindowViewModel& a = *m_a.Model;
    MainWindowViewModel& b = *m_b.Model;
    std::vector<S> statesB;
    QObject scope;
    QObject::connect(&b, &MainWindowViewModel::stateChanged, &scope, [&] { statesB.push_back(b.State()); });
    Task<void> created = SpawnTask(Executor(), a.CreateRoom(), "create");
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::WaitingForConnection; }, kLong));
    b.room()->SetRoomCode(a.room()->roomCode());
    Task<void> joined = SpawnTask(Executor(), b.JoinRoom(), "join");
    // Both sides are in the room and have left the signaling service; the creator removed the room.
    const std::string finished = "[UI] Closing signaling after successful connection";
    ASSERT_TRUE(PumpUntil(
        [&] { return created.IsCompleted() && joined.IsCompleted() && log.LinesStartingWith(finished).size() == 2; },
        kLong));
    ASSERT_EQ(b.State(), S::InRoom_Idle);
    const std::string code = b.CurrentReconnectInfo()->ReconnectCode;
    armed->store(true);
    const std::shared_ptr<QuicPeer> dropped = b.CurrentPeer();
    testkit::RunAwaitable(m_pool.GetExecutor(), dropped->StopAsync(), kLong);
    ASSERT_TRUE(PumpUntil([&] { return a.State() == S::Reconnecting; }, kLong));

    // The dropped peer once connected: a "room not found" close of a reconnect signaling still retries.
    {
        CancellationSource attempt;
        CancellationSource session;
        auto signaling = std::make_shared<WebSocketSignaling>(m_pool.GetExecutor(), m_standIn->WsBase());
        b.WireReconnectSignaling(signaling, attempt, session, b.ReconnectGeneration());
        ASSERT_EQ(b.CurrentPeer(), dropped);
        testkit::RunAwaitable(m_pool.GetExecutor(),
                              signaling->ConnectAsync(Role::Client, code, std::nullopt, std::string("tok-b")), kLong);
        EXPECT_TRUE(PumpUntil([&] { return attempt.IsCancellationRequested(); }, kLong));
        EXPECT_FALSE(session.IsCancellationRequested());
        testkit::RunAwaitable(m_pool.GetExecutor(), signaling->DisposeAsync(), kLong);
    }

    // The joiner's loop meets "room not found" attempt after attempt while the creator waits at the gate.
    const std::string notFound = "[Signaling] Disconnected. Status: " + std::to_string(SignalingCloseStatus::RoomNotFound);
    const size_t closesBefore = log.LinesStartingWith(notFound).size();
    ASSERT_TRUE(b.TryFire(T::Reconnect));
    ASSERT_TRUE(PumpUntil([&] { return log.LinesStartingWith(notFound).size() >= closesBefore + 3; }, kLong));
    EXPECT_EQ(b.State(), S::Reconnecting);
    EXPECT_EQ(a.State(), S::Reconnecting);

    gate->TrySetResult();
    ASSERT_TRUE(PumpUntil(
        [&] {
            return a.State() == S::InRoom_Idle && b.State() == S::InRoom_Idle && !a.room()->isReconnecting() &&
                   !b.room()->isReconnecting();
        },
        kLong));
    EXPECT_EQ(std::find(statesB.begin(), statesB.end(), S::Lobby), statesB.end());
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(a.CurrentPeer()));
    EXPECT_TRUE(MainWindowViewModel::IsConnectedToPeer(b.CurrentPeer()));
    EXPECT_EQ(b.CurrentReconnectInfo()->ReconnectCode, code);
    EXPECT_EQ(FindToast(b, QStringLiteral("Connection Timeout")), nullptr);
    EXPECT_EQ(FindToast(b, QStringLiteral("Invalid Code")), nullptr);
}

}  // namespace
}  // namespace brevantix::main_window_reconnect_test

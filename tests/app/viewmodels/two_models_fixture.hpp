#pragma once
// Two main window models over their own databases, meeting through the in-process stand-in: the connection
// ladder and reconnect tests share this fixture.
#include "engine/core/async/cancellable.hpp"

#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/time.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testkit {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::seconds(30);
// In clock ticks, the unit Row takes for its ages and expiries, unlike kLong, which is a real-time
// limit for waits.
constexpr std::int64_t kHour = 3600 * kTicksPerSecond;

// Jitter drawn from a seeded generator (kept small so the waits stay short); remembers the bounds and values.
class SeededJitter final : public IRandom {
public:
    // The bound is recorded as asked, but the drawn number is reduced modulo 25, so a draw of 60
    // is returned as 10 and no result exceeds 24. The lock covers the generator as well as both
    // lists, which keeps the entries paired by index.
    int Next(int bound) override {
        std::lock_guard lock(m_mutex);
        m_bounds.push_back(bound);
        m_values.push_back(m_seeded.Next(bound) % 25);
        return m_values.back();
    }
    // Returns a copy taken under the lock, so a test can inspect it while a model goes on drawing.
    std::vector<int> Bounds() {
        std::lock_guard lock(m_mutex);
        return m_bounds;
    }
    std::vector<int> Values() {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    MersenneRandom m_seeded{20261217};
    std::vector<int> m_bounds;
    std::vector<int> m_values;
};

// The parentheses matter: they select the count constructor and give 64 repeated letters, where
// braces would build a two-character string.
inline std::string CodeOf(char letter) {
    return std::string(64, letter);
}

class TwoModelsTest : public UiTest {
protected:
    // The mutex makes a Side neither copyable nor movable, so the raw pointers that the option
    // lambdas keep to it stay valid as long as the fixture does.
    struct Side {
        std::string Token;
        std::string Database;
        std::unique_ptr<MainWindowViewModel> Model;
        std::shared_ptr<SeededJitter> Random = std::make_shared<SeededJitter>();
        std::mutex Mutex;
        std::vector<std::chrono::steady_clock::time_point> SignalingMade;  // guarded by Mutex

        size_t Made() {
            std::lock_guard lock(Mutex);
            return SignalingMade.size();
        }
    };

    // PATH is copied into a string before setenv replaces it, since the pointer from getenv may
    // not survive that call; a null result becomes an empty string.
    TwoModelsTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        // This provider is static, shared by the whole process, so the destructor has to reset it.
        SignalingUtils::SetDefaultLocalAddressProvider(
            [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")}; });
        standin::Options options;
        options.Tokens["tok-a"] = standin::Identity{1, "alice@studio.test", 5, "Studio", true, ""};
        options.Tokens["tok-b"] = standin::Identity{2, "bob@client.test", 9, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
    }

    ~TwoModelsTest() override {
        for (Side* side : {&m_a, &m_b}) {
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

    MainWindowViewModel::Options OptionsFor(Side& side, const std::string& token, const std::string& name) {
        side.Token = token;
        // The counter is shared by both sides, so each call gets a fresh folder: "a" then "b" give
        // "a1" and "b2", and a second call for "a" gives "a3".
        side.Database =
            CopyTemplateDatabase(m_dir.Path() / (name + std::to_string(++m_databases)) / "brevantix.db");
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.ConnectionString = side.Database;
        options.Timeouts.ToastSecond = 10s;
        options.Timeouts.RoomDestroyDelay = 200ms;
        options.Timeouts.JoinerCloseGrace = 300ms;
        options.Timeouts.ReconnectBackoffInitial = 20ms;
        options.Timeouts.ReconnectBackoffMaximum = 80ms;
        options.WorkerExecutor = m_pool.GetExecutor();
        Side* raw = &side;
        auto executor = m_pool.GetExecutor();
        standin::StandIn* standIn = m_standIn.get();
        options.CreateSignaling = [raw, executor, standIn](const std::string&) {
            {
                // The inner block releases the lock before the socket object is built. The times
                // come from the steady clock, not the manual one, so gaps between attempts are
                // real elapsed time.
                std::lock_guard lock(raw->Mutex);
                raw->SignalingMade.push_back(std::chrono::steady_clock::now());
            }
            return std::make_shared<WebSocketSignaling>(executor, standIn->WsBase());
        };
        options.SignalingApiKey = [] { return std::optional<std::string>("key"); };
        // The token is read from the side when the coroutine runs, so a test can change Token
        // after the model is made. The coroutine reaches it through the lambda's closure, which
        // must stay alive until it finishes.
        options.GenerateSignalingToken = [raw]() -> boost::asio::awaitable<TokenResponse> {
            TokenResponse response;
            response.Token = raw->Token;
            co_return response;
        };
        options.MachineId = [name] { return "hw-" + name; };
        options.StunServer = "";
        // Shared with the side, so a test can read the recorded bounds and values afterwards.
        options.Random = side.Random;
        options.TimeSource = m_clock;
        return options;
    }

    // Real session peers that keep their checkpoints in the side's database; `dialogs` answer the offers.
    MainWindowViewModel::Options WithSessions(MainWindowViewModel::Options options, IDialogs* dialogs) {
        // Replaces the 10 seconds set by OptionsFor.
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.Dialogs = dialogs;
        // Dereferences the connection string, so the options must already carry one, as those from
        // OptionsFor do.
        auto checkpoints = std::make_shared<TransferStorageCheckpointStore>(*options.ConnectionString);
        // Created once per call, outside the factory, so successive peers of this side use the
        // same certificate and checkpoint store.
        std::shared_ptr<const quic::SessionCertificate> certificate = quic::SessionCertificate::CreateSelfSigned();
        auto executor = m_pool.GetExecutor();
        options.CreatePeer = [certificate, executor, checkpoints](bool client) -> std::shared_ptr<QuicPeer> {
            if (client) {
                return Client::CreateSession(certificate, executor, nullptr, checkpoints);
            }
            return Server::CreateSession(certificate, executor, nullptr, checkpoints);
        };
        return options;
    }

    void Make(Side& side, MainWindowViewModel::Options options) {
        side.Model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(side.Model->AcceptEulaAsync());
        // A failed ASSERT returns from Make alone; the calling test carries on.
        ASSERT_EQ(side.Model->State(), AppState::Lobby);
    }

    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        // The operation runs on the UI executor, which this same thread serves, so a plain
        // blocking wait would never let it progress.
        Task<R> task = SpawnTask(Executor(), std::move(operation), "test step");
        EXPECT_TRUE(PumpUntil([&] { return task.IsCompleted(); }, kLong));
        if constexpr (!std::is_void_v<R>) {
            return *task.TryGetResult();
        }
    }

    // Gives the first match in row order, or null when no toast has that title.
    static const AppToast* FindToast(MainWindowViewModel& model, const QString& title) {
        for (int row = 0; row < model.Toasts().count(); ++row) {
            if (model.Toasts().At(row)->title() == title) {
                return model.Toasts().At(row);
            }
        }
        return nullptr;
    }

    static int CountToasts(MainWindowViewModel& model, const QString& title) {
        int count = 0;
        for (int row = 0; row < model.Toasts().count(); ++row) {
            count += model.Toasts().At(row)->title() == title ? 1 : 0;
        }
        return count;
    }

    static std::string Scalar(const std::string& database, const std::string& sql) {
        SqliteConnection connection(database);
        SqliteStatement statement(connection, sql);
        statement.Bind(nullptr);
        if (!statement.Step()) {
            return "<none>";
        }
        const auto row = statement.Row();
        return row.IsNull(0) ? "<null>" : row.GetString(0);
    }

    void Upsert(const std::string& database, const ReconnectHistoryEntry& entry) {
        ReconnectHistoryManager manager(database);
        RunAwaitable(m_pool.GetExecutor(), manager.UpsertAsync(entry), kLong);
    }

    std::int64_t Now() const { return m_clock->UtcNow().UtcTicks(); }

    // Both offsets are ticks relative to the manual clock; a negative expiresIn makes a row that
    // has already expired. The peer fields use only the code's first letter, so CodeOf('c') yields
    // "THUMB-c", "session-c" and "key-c", and codes sharing a first letter share these values.
    ReconnectHistoryEntry Row(const std::string& code, Role role, std::optional<std::string> email,
                              std::int64_t createdAgo, std::int64_t expiresIn) const {
        ReconnectHistoryEntry entry;
        entry.ReconnectCode = code;
        entry.OriginalRole = role;
        entry.PeerThumbprint = "THUMB-" + code.substr(0, 1);
        entry.RemoteEmail = std::move(email);
        entry.SessionId = "session-" + code.substr(0, 1);
        entry.RemotePublicKeyBase64 = "key-" + code.substr(0, 1);
        entry.RemoteAuditEnabled = true;
        entry.CreatedAtUtc = Now() - createdAgo;
        entry.ExpiresAtUtc = Now() + expiresIn;
        return entry;
    }

    std::vector<std::string> Targets() const { return m_standIn->AcceptedTargets(); }

    // An allocator that finds every UDP port taken.
    std::shared_ptr<UdpPortAllocator> NoPortsAllocator() {
        return std::make_shared<UdpPortAllocator>(m_dir.Path() / "no-ports", std::nullopt, std::nullopt,
                                                  [](int32_t) -> UniqueFd {
                                                      // Thrown for whichever port is tried, so the
                                                      // allocator's failure path runs without occupying
                                                      // real ports.
                                                      throw SocketException("Address already in use", EADDRINUSE);
                                                  });
    }

    // Declared first, so it is destroyed last, after the members whose work uses its executor.
    WorkerPool m_pool{4};
    TempDir m_dir;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::unique_ptr<standin::StandIn> m_standIn;
    Side m_a;
    Side m_b;
    std::string m_oldPath;
    int m_databases = 0;
};

}  // namespace brevantix::testkit

// The send flow of two main window models in one process: the models meet in a room of the in-process stand-in
// service, the sender stages a batch and sends it (scan, offer, the persistence of the accepted batch, progress,
// completion) and the receiver accepts it through its waiting room's automatic acceptance. The same batches also go
// between two bare peer sessions that meet in a room of the same stand-in, in the same run. Each send is timed from
// its start (before the scan) until both sides have finished. Prints MB/s for both ways and the ratios, for one
// large file and for many small files.
//
// Each batch goes in several rounds, the models and the sessions taking turns at going first; the figures are the
// medians.
//
// Usage: bench_vm_transfer [large-bytes (default 2 GiB)] [small-files (default 20000)] [small-file-bytes (65536)]
//                          [rounds (3)]
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "app/viewmodels/ui_executor.hpp"
#include "bench/room_pair.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/logging.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/qt_application.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = std::chrono::minutes(30);

// One main window model over its own database, with real session peers.
std::unique_ptr<MainWindowViewModel> MakeModel(const fs::path& folder, const std::string& token,
                                               const asio::any_io_executor& workers, standin::StandIn& standIn) {
    fs::create_directories(folder);
    const std::string connection = FormatConnectionString((folder / "brevantix.db").string());
    MigrationRunner::Run(connection, EmbeddedMigrationScripts());
    MainWindowViewModel::Options options;
    options.ServicesEnabled = false;
    options.ConnectionString = connection;
    options.Timeouts.ToastSecond = std::chrono::hours(1);
    options.WorkerExecutor = workers;
    options.CreateSignaling = [workers, &standIn](const std::string&) {
        return std::make_shared<WebSocketSignaling>(workers, standIn.WsBase());
    };
    options.SignalingApiKey = [] { return std::optional<std::string>("key"); };
    options.GenerateSignalingToken = [token]() -> asio::awaitable<TokenResponse> {
        TokenResponse response;
        response.Token = token;
        co_return response;
    };
    options.MachineId = [token] { return "hw-" + token; };
    options.StunServer = "";
    auto checkpoints = std::make_shared<TransferStorageCheckpointStore>(connection);
    std::shared_ptr<const quic::SessionCertificate> certificate = quic::SessionCertificate::CreateSelfSigned();
    options.CreatePeer = [certificate, workers, checkpoints](bool client) -> std::shared_ptr<QuicPeer> {
        if (client) return Client::CreateSession(certificate, workers, nullptr, checkpoints);
        return Server::CreateSession(certificate, workers, nullptr, checkpoints);
    };
    return std::make_unique<MainWindowViewModel>(std::move(options));
}

// Runs the UI thread's event loop until `done` holds; false when it has not after `timeout`. The loop sleeps until an
// event arrives, and a 10 ms timer wakes it to look at what worker threads change. A loop that polls without waiting
// would keep a core busy that the sessions being timed compete for.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (SteadyClock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs `operation` on the UI executor, pumping the event loop; whether it finished without a failure.
bool AwaitOnUi(UiExecutor executor, asio::awaitable<void> operation) {
    Task<void> task = SpawnTask(executor, std::move(operation), "bench step");
    if (!PumpUntil([&] { return task.IsCompleted(); }, kWait)) return false;
    if (const std::exception_ptr failure = task.Exception()) {
        LogException(spdlog::level::err, "[Bench] A step failed.", failure);
        return false;
    }
    return true;
}

struct Timed {
    bool Ok = false;
    double Seconds = 0;
    std::uint64_t Bytes = 0;
    double MBps() const { return Seconds > 0 ? static_cast<double>(Bytes) / 1e6 / Seconds : 0; }
};

// Two models in one room: the sender opens it (as the bare sessions' creator does) and the receiver joins and
// accepts offers into `save` by itself.
class ModelRoom {
public:
    ModelRoom(UiExecutor ui, const asio::any_io_executor& workers, standin::StandIn& standIn, const fs::path& folder)
        : m_ui(ui) {
        m_receiver = MakeModel(folder / "receiver", "tok-b", workers, standIn);
        m_sender = MakeModel(folder / "sender", "tok-a", workers, standIn);
        for (auto* model : {m_receiver.get(), m_sender.get()}) AwaitOnUi(ui, model->AcceptEulaAsync());
    }

    ~ModelRoom() {
        for (auto* model : {m_sender.get(), m_receiver.get()}) AwaitOnUi(m_ui, model->CleanupNetworkResourcesAsync());
        m_sender.reset();
        m_receiver.reset();
    }

    bool Meet(const fs::path& save) {
        m_receiver->SetWaitingSaveFolder(QString::fromStdString(save.string()));
        m_receiver->SetWaitingAutoAccept(true);
        m_created = SpawnTask(m_ui, m_sender->CreateRoom(), "create the room");
        if (!PumpUntil([&] { return m_sender->State() == AppState::WaitingForConnection; }, kWait)) {
            return false;
        }
        m_receiver->SetRoomCode(m_sender->roomCode());
        m_joined = SpawnTask(m_ui, m_receiver->JoinRoom(), "join the room");
        return PumpUntil(
            [&] {
                return m_receiver->State() == AppState::InRoom_Idle && m_sender->State() == AppState::InRoom_Idle;
            },
            kWait);
    }

    // Stages `source` on the sender and runs its send flow; timed until both sides have finished.
    Timed Send(const fs::path& source, const fs::path& save) {
        struct Offered {
            std::mutex Mutex;
            std::optional<TaskCompletionSource<FileTransferStatus>> Attempt;  // guarded by Mutex
        };
        Timed result;
        auto offered = std::make_shared<Offered>();
        const std::shared_ptr<QuicPeer> receiverPeer = m_receiver->CurrentPeer();
        std::weak_ptr<QuicPeer> weak = receiverPeer;
        receiverPeer->OnBatchOffered.Add([offered, weak](const BatchOfferedEvent&) {
            if (auto peer = weak.lock()) {
                std::lock_guard lock(offered->Mutex);
                offered->Attempt = peer->FileTransferCompleted();
            }
        });
        const auto attempt = [offered] {
            std::lock_guard lock(offered->Mutex);
            return offered->Attempt;
        };
        m_sender->AddStagedItems({source.string()});
        // Nothing written before (the source, an earlier run's output and its removal) is still being flushed.
        ::sync();
        const auto started = SteadyClock::now();
        const bool sent = AwaitOnUi(m_ui, m_sender->SendFilesAsync());
        const bool done = sent && PumpUntil(
                                      [&] {
                                          const auto received = attempt();
                                          return received && received->GetTask().IsCompleted() &&
                                                 m_receiver->State() == AppState::InRoom_Idle &&
                                                 m_sender->State() == AppState::InRoom_Idle;
                                      },
                                      kWait);
        result.Seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        result.Bytes = bench::TreeBytes(save);
        const auto received = attempt();
        result.Ok = done && received->GetTask().TryGetResult() == FileTransferStatus::Completed &&
                    result.Bytes == bench::TreeBytes(source);
        return result;
    }

private:
    UiExecutor m_ui;
    std::unique_ptr<MainWindowViewModel> m_receiver, m_sender;
    Task<void> m_created, m_joined;
};

Timed EngineSend(const asio::any_io_executor& workers, standin::StandIn& standIn, const fs::path& folder,
                 const fs::path& source, const fs::path& save) {
    bench::Room room(workers, standIn, folder);
    Timed result;
    if (!room.Connect(false)) return result;
    ::sync();  // as before the models' send
    const bench::RoomSend sent = room.Send(source, save);
    result.Ok = sent.Ok;
    result.Bytes = sent.Bytes;
    result.Seconds = std::chrono::duration<double>(sent.Done - sent.Started).count();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t largeBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (2ull << 30);
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 20'000;
    const std::uint64_t smallBytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 65'536;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    spdlog::set_level(spdlog::level::warn);
    testkit::EnsureGuiApplication();
    SignalingUtils::SetDefaultLocalAddressProvider(bench::Loopback);

    const fs::path root = fs::temp_directory_path() / fmt::format("brevantix-vm-bench-{}", ::getpid());
    fs::create_directories(root);
    fmt::print("Preparing {} bytes in one file and {} files of {} bytes...\n", largeBytes, smallFiles, smallBytes);
    const fs::path large = root / "src" / "large";
    const fs::path small = root / "src" / "small";
    bench::WriteFile(large / "big.bin", largeBytes, 1);
    for (int i = 0; i < smallFiles; ++i) {
        bench::WriteFile(small / fmt::format("d{:03}", i / 1000) / fmt::format("f{:05}.bin", i), smallBytes,
                         static_cast<unsigned>(i + 2));
    }

    standin::Options options;
    options.Tokens["tok-a"] = standin::Identity{1, "sender@example.test", 5, "Bench", false, ""};
    options.Tokens["tok-b"] = standin::Identity{2, "receiver@example.test", 5, "Bench", false, ""};
    options.Tokens["tok-creator"] = standin::Identity{3, "creator@example.test", 5, "Bench", false, ""};
    options.Tokens["tok-joiner"] = standin::Identity{4, "joiner@example.test", 5, "Bench", false, ""};
    standin::StandIn standIn(options);
    WorkerPool pool(4);
    const auto workers = pool.GetExecutor();
    auto ui = std::make_unique<UiContext>();

    // Each batch in rounds, the models and the bare sessions one right after the other, taking turns at going first
    // (the first send of a batch reads its source from a colder cache); the medians are reported.
    bool ok = true;
    const auto sendByModels = [&](const std::string& name, const fs::path& source) {
        Timed model;
        const fs::path folder = root / fmt::format("vm-{}", name);
        const fs::path save = folder / "save";
        fs::create_directories(save);
        {
            ModelRoom room(ui->GetExecutor(), workers, standIn, folder);
            if (room.Meet(save)) {
                model = room.Send(source, save);
            } else {
                fmt::print("  the models did not meet\n");
            }
        }
        std::error_code ignored;
        fs::remove_all(save, ignored);
        return model;
    };
    const auto sendBySessions = [&](const std::string& name, const fs::path& source) {
        const fs::path folder = root / fmt::format("engine-{}", name);
        const Timed engine = EngineSend(workers, standIn, folder, source, folder / "save");
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return engine;
    };
    const auto median = [](std::vector<Timed> runs) {
        std::sort(runs.begin(), runs.end(), [](const Timed& a, const Timed& b) { return a.Seconds < b.Seconds; });
        return runs[runs.size() / 2];
    };
    auto run = [&](const char* name, const fs::path& source) {
        std::vector<Timed> models, engines;
        for (int round = 0; round < rounds; ++round) {
            const std::string tag = fmt::format("{}-{}", name, round);
            Timed model, engine;
            if (round % 2 == 0) {
                model = sendByModels(tag, source);
                engine = sendBySessions(tag, source);
            } else {
                engine = sendBySessions(tag, source);
                model = sendByModels(tag, source);
            }
            fmt::print("{} batch, round {} ({} first): models {} bytes in {:.2f} s{}, sessions {} bytes in {:.2f} s{}\n",
                       name, round + 1, round % 2 == 0 ? "models" : "sessions", model.Bytes, model.Seconds,
                       model.Ok ? "" : " (FAILED)", engine.Bytes, engine.Seconds, engine.Ok ? "" : " (FAILED)");
            ok = ok && model.Ok && engine.Ok;
            models.push_back(model);
            engines.push_back(engine);
        }
        return std::make_pair(median(models), median(engines));
    };
    const auto [vmLarge, engineLarge] = run("large", large);
    const auto [vmSmall, engineSmall] = run("small", small);

    fmt::print("vm-large: {:.1f} MB/s\n", vmLarge.MBps());
    fmt::print("engine-large: {:.1f} MB/s\n", engineLarge.MBps());
    fmt::print("ratio-large: {:.2f} (target >= 0.90)\n", engineLarge.MBps() > 0 ? vmLarge.MBps() / engineLarge.MBps() : 0);
    fmt::print("vm-small: {:.1f} MB/s\n", vmSmall.MBps());
    fmt::print("engine-small: {:.1f} MB/s\n", engineSmall.MBps());
    fmt::print("ratio-small: {:.2f} (target >= 0.80)\n", engineSmall.MBps() > 0 ? vmSmall.MBps() / engineSmall.MBps() : 0);

    ui.reset();
    pool.Stop();
    standIn.Stop();
    SignalingUtils::SetDefaultLocalAddressProvider({});
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return ok ? 0 : 1;
}

// Offers end to end: two main window models meet in a room of the stand-in service; one side's session sends a
// folder and the other receives it through the offer dialog or its waiting room.
#include "engine/core/async/cancellable.hpp"

#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/viewmodels/main_window_view_model.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using testing::OfferDialogs;
using testkit::PumpUntil;

constexpr auto kLong = std::chrono::seconds(60);
namespace fs = std::filesystem;

class OfferRoomTest : public testkit::UiTest {
protected:
    OfferRoomTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", "/nonexistent-brevantix-test-path", 1);
        SignalingUtils::SetDefaultLocalAddressProvider(
            [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")}; });
        standin::Options options;
        options.Tokens["tok-a"] = standin::Identity{1, "alice@studio.test", 5, "Studio", true, ""};
        options.Tokens["tok-b"] = standin::Identity{2, "bob@client.test", 9, "Client Co", false, ""};
        options.RoomExpirySeconds = 600;
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_sender = Make("tok-a", "a", nullptr);
        m_receiver = Make("tok-b", "b", &m_dialogs);
    }

    ~OfferRoomTest() override {
        for (auto* model : {m_sender.get(), m_receiver.get()}) {
            Await(model->CleanupNetworkResourcesAsync());
        }
        m_sender.reset();
        m_receiver.reset();
        DestroyUi();
        m_standIn->Stop();
        m_pool.Stop();
        SignalingUtils::SetDefaultLocalAddressProvider({});
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    std::unique_ptr<MainWindowViewModel> Make(const std::string& token, const std::string& name, IDialogs* dialogs) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.ConnectionString = testkit::CopyTemplateDatabase(m_dir.Path() / name / "brevantix.db");
        // The sessions keep their checkpoints in this side's database.
        auto checkpoints = std::make_shared<TransferStorageCheckpointStore>(*options.ConnectionString);
        std::shared_ptr<const quic::SessionCertificate> certificate = quic::SessionCertificate::CreateSelfSigned();
        auto peerExecutor = m_pool.GetExecutor();
        options.CreatePeer = [certificate, peerExecutor, checkpoints](bool client) -> std::shared_ptr<QuicPeer> {
            if (client) {
                return std::make_shared<Client>(certificate, peerExecutor, nullptr, checkpoints);
            }
            return std::make_shared<Server>(certificate, peerExecutor, nullptr, checkpoints);
        };
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.Timeouts.RoomDestroyDelay = 300ms;
        options.Timeouts.JoinerCloseGrace = 400ms;
        options.WorkerExecutor = m_pool.GetExecutor();
        options.Dialogs = dialogs;
        auto executor = m_pool.GetExecutor();
        standin::StandIn* standIn = m_standIn.get();
        options.CreateSignaling = [executor, standIn](const std::string&) {
            return std::make_shared<WebSocketSignaling>(executor, standIn->WsBase());
        };
        options.SignalingApiKey = [] { return std::optional<std::string>("key"); };
        options.GenerateSignalingToken = [token]() -> boost::asio::awaitable<TokenResponse> {
            TokenResponse response;
            response.Token = token;
            co_return response;
        };
        options.MachineId = [name] { return "hw-" + name; };
        options.StunServer = "";
        auto model = std::make_unique<MainWindowViewModel>(std::move(options));
        Await(model->AcceptEulaAsync());
        return model;
    }

    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        return testing::AwaitOnUi(Executor(), std::move(operation), kLong);
    }

    // `creator` opens a room, `joiner` joins it; both end in the room.
    void Meet(MainWindowViewModel& creator, MainWindowViewModel& joiner) {
        m_created = SpawnTask(Executor(), creator.CreateRoom(), "create the room");
        ASSERT_TRUE(PumpUntil([&] { return creator.State() == S::WaitingForConnection; }, kLong));
        joiner.SetRoomCode(creator.roomCode());
        m_joined = SpawnTask(Executor(), joiner.JoinRoom(), "join the room");
        ASSERT_TRUE(PumpUntil([&] { return creator.State() == S::InRoom_Idle && joiner.State() == S::InRoom_Idle; },
                              kLong));
    }

    // The sender's session offers `root` and streams it (at most `limit` bytes per second); its attempt's task.
    Task<FileTransferStatus> Send(const fs::path& root, std::int64_t limit) {
        const std::shared_ptr<QuicPeer> peer = m_sender->CurrentPeer();
        peer->SetUploadLimitBytesPerSecond(limit);
        peer->SetIsSending(true);
        peer->SetSendPaths(std::vector<std::string>{root.string()});
        testkit::RunAwaitable(m_pool.GetExecutor(), peer->StartSending(), kLong);
        return peer->FileTransferCompleted()->GetTask();
    }

    fs::path Folder(const std::string& name) {
        const fs::path path = m_dir.Path() / name;
        fs::create_directories(path);
        return path;
    }

    // A folder "album" with a large and a small file.
    fs::path Album() {
        const fs::path root = Folder("send") / "album";
        fs::create_directories(root / "inner");
        std::ofstream(root / "big.bin", std::ios::binary) << testkit::RandomBytes(3 * 1024 * 1024 + 123, 7);
        std::ofstream(root / "inner" / "note.txt", std::ios::binary) << "plain note";
        return root;
    }

    // The received copy of `root`: the folder of that name below the save folder.
    static std::map<std::string, std::string> Received(const fs::path& saveFolder, const fs::path& root) {
        for (const auto& entry : fs::recursive_directory_iterator(saveFolder)) {
            if (entry.is_directory() && entry.path().filename() == root.filename()) {
                return testkit::Snapshot(entry.path());
            }
        }
        return {};
    }

    static bool HasToast(MainWindowViewModel& model, const QString& title) {
        for (int row = 0; row < model.Toasts().count(); ++row) {
            if (model.Toasts().At(row)->title() == title) {
                return true;
            }
        }
        return false;
    }

    WorkerPool m_pool{4};
    testkit::TempDir m_dir;
    std::unique_ptr<standin::StandIn> m_standIn;
    OfferDialogs m_dialogs;
    std::unique_ptr<MainWindowViewModel> m_sender;
    std::unique_ptr<MainWindowViewModel> m_receiver;
    Task<void> m_created;
    Task<void> m_joined;
    std::string m_oldPath;
};

TEST_F(OfferRoomTest, AnOfferAcceptedInTheDialogArrivesWholeWithProgressAndTheOutcome) {
    MainWindowViewModel& receiver = *m_receiver;
    Meet(*m_sender, receiver);
    const fs::path saveFolder = Folder("received");
    m_dialogs.OnOffer = [saveFolder](FileOfferDialogViewModel& offer) -> boost::asio::awaitable<void> {
        offer.SetSavePath(QString::fromStdString(saveFolder.string()));
        co_await offer.LastValidation().WaitAsync();
        if (offer.canAccept()) {
            offer.Accept();
        }
    };
    std::vector<QString> bytesTexts;
    QObject::connect(&receiver, &MainWindowViewModel::progressChanged, &receiver, [&] {
        if (bytesTexts.empty() || bytesTexts.back() != receiver.progressBytesText()) {
            bytesTexts.push_back(receiver.progressBytesText());
        }
    });

    const fs::path root = Album();
    Task<FileTransferStatus> sent = Send(root, 2 * 1024 * 1024);
    ASSERT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }, kLong));
    EXPECT_EQ(sent.TryGetResult(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil([&] { return receiver.successMessage().startsWith(QStringLiteral("Transfer completed")); },
                          kLong));

    ASSERT_EQ(m_dialogs.Offers.size(), 1u);
    EXPECT_EQ(Received(saveFolder, root), testkit::Snapshot(root));
    // Running reports showed the bytes so far; the final one left the run's summary in the success line.
    EXPECT_TRUE(std::any_of(bytesTexts.begin(), bytesTexts.end(),
                            [](const QString& text) { return text.endsWith(QStringLiteral(" of 3 MB")); }));
    EXPECT_TRUE(receiver.successMessage().startsWith(QStringLiteral("Transfer completed successfully. (3 MB transferred in ")))
        << receiver.successMessage().toStdString();
    EXPECT_TRUE(receiver.successMessage().endsWith(QStringLiteral("/s average))")));
    EXPECT_TRUE(HasToast(receiver, QStringLiteral("Transfer Started")));
    ASSERT_TRUE(PumpUntil([&] { return receiver.State() == S::InRoom_Idle; }, kLong));
    EXPECT_FALSE(receiver.receivedOutputPath().isEmpty());
}

TEST_F(OfferRoomTest, TheWaitingRoomTakesTheOfferWithoutADialog) {
    MainWindowViewModel& receiver = *m_receiver;
    const fs::path waiting = Folder("waiting");
    receiver.SetWaitingSaveFolder(QString::fromStdString(waiting.string()));
    receiver.SetWaitingAutoAccept(true);
    Meet(receiver, *m_sender);  // the receiver waits in its room

    const fs::path root = Album();
    Task<FileTransferStatus> sent = Send(root, 0);
    ASSERT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }, kLong));
    EXPECT_EQ(sent.TryGetResult(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil([&] { return receiver.successMessage().startsWith(QStringLiteral("Transfer completed")); },
                          kLong));
    EXPECT_TRUE(m_dialogs.Offers.empty());
    EXPECT_EQ(Received(waiting, root), testkit::Snapshot(root));
}

}  // namespace
}  // namespace brevantix

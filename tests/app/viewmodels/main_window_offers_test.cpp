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
#include "tests/app/viewmodels/two_models_fixture.hpp"

namespace brevantix {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using testing::OfferDialogs;
using testkit::PumpUntil;

using testkit::kLong;
namespace fs = std::filesystem;

class OfferRoomTest : public testkit::TwoModelsTest {
protected:
    OfferRoomTest() {
        Make(m_a, WithSessions(OptionsFor(m_a, "tok-a", "a"), nullptr));
        Make(m_b, WithSessions(OptionsFor(m_b, "tok-b", "b"), &m_dialogs));
        m_sender = m_a.Model.get();
        m_receiver = m_b.Model.get();
    }
    // The models go before the dialogs they were given.
    ~OfferRoomTest() override {
        for (Side* side : {&m_a, &m_b}) {
            Await(side->Model->CleanupNetworkResourcesAsync());
            side->Model.reset();
        }
    }

    // Sessions that keep their checkpoints in the side's database; the receiver's dialogs.
    MainWindowViewModel::Options WithSessions(MainWindowViewModel::Options options, IDialogs* dialogs) {
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.Dialogs = dialogs;
        auto checkpoints = std::make_shared<TransferStorageCheckpointStore>(*options.ConnectionString);
        std::shared_ptr<const quic::SessionCertificate> certificate = quic::SessionCertificate::CreateSelfSigned();
        auto executor = m_pool.GetExecutor();
        options.CreatePeer = [certificate, executor, checkpoints](bool client) -> std::shared_ptr<QuicPeer> {
            if (client) {
                return std::make_shared<Client>(certificate, executor, nullptr, checkpoints);
            }
            return std::make_shared<Server>(certificate, executor, nullptr, checkpoints);
        };
        return options;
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

    OfferDialogs m_dialogs;
    MainWindowViewModel* m_sender = nullptr;
    MainWindowViewModel* m_receiver = nullptr;
    Task<void> m_created;
    Task<void> m_joined;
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

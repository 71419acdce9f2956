// The send flow end to end: two main window models meet in a room of the stand-in service; the sender's staged
// items are offered when the receiver joins, the accepted part is saved as a pending send, and a dropped
// connection resumes only that part.
#include "engine/core/async/cancellable.hpp"

#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/utils/workspace_port_preferences_store.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/two_models_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::main_window_send_room_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testing::OfferDialogs;
using testkit::kLong;
using testkit::PumpUntil;
namespace fs = std::filesystem;

constexpr std::int64_t kBigBytes = 6 * 1024 * 1024 + 321;

class SendRoomTest : public testkit::TwoModelsTest {
protected:
    // The models go before the dialogs they were given.
    ~SendRoomTest() override {
        for (Side* side : {&m_a, &m_b}) {
            if (side->Model) {
                Await(side->Model->CleanupNetworkResourcesAsync());
                side->Model.reset();
            }
        }
    }

    // Starts from `config` instead of the stored settings.
    static MainWindowViewModel::Options WithConfig(MainWindowViewModel::Options options, AppConfig config) {
        options.PortStore = std::make_shared<WorkspacePortPreferencesStore>(*options.ConnectionString);
        options.Preloaded = MainWindowViewModel::StartupDocuments{AccountRecord{}, std::move(config)};
        return options;
    }

    // With `slowAndSelective` the sender sends at 1 MB/s and the receiver refuses the top-level items that
    // already exist in its folder, taking the rest.
    void MakeBoth(bool slowAndSelective) {
        auto sender = WithSessions(OptionsFor(m_a, "tok-a", "a"), nullptr);
        auto receiver = WithSessions(OptionsFor(m_b, "tok-b", "b"), &m_dialogs);
        if (slowAndSelective) {
            AppConfig limited;
            limited.IsUploadLimitEnabled = true;
            limited.UploadLimitValue = 1;
            limited.UploadLimitUnit = "MB/s";
            sender = WithConfig(std::move(sender), limited);
            AppConfig rejecting;
            rejecting.QuickReceivePolicy = ReceiveStoragePolicy::RejectItems;
            receiver = WithConfig(std::move(receiver), rejecting);
        }
        Make(m_a, std::move(sender));
        Make(m_b, std::move(receiver));
    }

    MainWindowViewModel& Sender() { return *m_a.Model; }
    MainWindowViewModel& Receiver() { return *m_b.Model; }

    fs::path Folder(const std::string& name) {
        const fs::path path = m_dir.Path() / name;
        fs::create_directories(path);
        return path;
    }

    // "album" (a large file and a small one) and "extra.txt" side by side.
    fs::path Tree() {
        const fs::path root = Folder("send");
        fs::create_directories(root / "album" / "inner");
        std::ofstream(root / "album" / "big.bin", std::ios::binary) << testkit::RandomBytes(kBigBytes, 11);
        std::ofstream(root / "album" / "inner" / "note.txt", std::ios::binary) << "plain note";
        std::ofstream(root / "extra.txt", std::ios::binary) << "extra item";
        return root;
    }

    // The sender stages `items` and creates a room to send them; the receiver joins; the offer goes out.
    void StageAndMeet(const std::vector<fs::path>& items) {
        std::vector<std::string> paths;
        for (const auto& item : items) {
            paths.push_back(item.string());
        }
        Sender().AddStagedItems(paths);
        m_created = SpawnTask(Executor(), Sender().CreateRoomAndSendFiles(), "create the room to send");
        ASSERT_TRUE(PumpUntil([&] { return Sender().State() == S::WaitingForConnection; }, kLong));
        Receiver().room()->SetRoomCode(Sender().room()->roomCode());
        m_joined = SpawnTask(Executor(), Receiver().JoinRoom(), "join the room");
    }

    // The dialog answers the first offer into `folder`.
    void AcceptInto(const fs::path& folder) {
        m_dialogs.OnOffer = [folder](FileOfferDialogViewModel& offer) -> boost::asio::awaitable<void> {
            offer.SetSavePath(QString::fromStdString(folder.string()));
            co_await offer.LastValidation().WaitAsync();
            if (offer.canAccept()) {
                offer.Accept();
            }
        };
    }

    std::vector<PendingSendTransfer> SavedSends(const Side& side) {
        TransferSessionManager store(side.Database);
        return testkit::RunAwaitable(m_pool.GetExecutor(), store.LoadAllSendSessionsAsync(), kLong);
    }

    static std::map<std::string, std::string> Received(const fs::path& saveFolder, const std::string& name) {
        for (const auto& entry : fs::recursive_directory_iterator(saveFolder)) {
            if (entry.is_directory() && entry.path().filename() == name &&
                entry.path().string().find(".bx_part_") == std::string::npos) {
                return testkit::Snapshot(entry.path());
            }
        }
        return {};
    }

    OfferDialogs m_dialogs;
    Task<void> m_created;
    Task<void> m_joined;
};

TEST_F(SendRoomTest, TheAcceptedPartIsSavedResumedAfterADroppedConnectionAndRemovedOnCompletion) {
    MakeBoth(true);
    const fs::path root = Tree();
    const fs::path saveFolder = Folder("received");
    std::ofstream(saveFolder / "extra.txt") << "already here";  // the receiver refuses this item
    AcceptInto(saveFolder);

    StageAndMeet({root / "album", root / "extra.txt"});
    ASSERT_EQ(Sender().settings()->UploadBytesPerSecond(), 1024 * 1024);  // slow enough to be cut in the middle

    // The accepted part only: the album, saved as the pending send before any byte streamed.
    ASSERT_TRUE(PumpUntil([&] { return Sender().AcceptedSendBatchId().has_value(); }, kLong));
    ASSERT_TRUE(PumpUntil([&] { return Sender().State() == S::InRoom_Transferring; }, kLong));
    std::vector<PendingSendTransfer> saved = SavedSends(m_a);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().BatchId, *Sender().AcceptedSendBatchId());
    EXPECT_EQ(saved.front().Paths, std::vector<std::string>{(root / "album").string()});
    std::vector<std::string> accepted;
    for (const auto& file : saved.front().AcceptedFiles) {
        accepted.push_back(file.RelativePath);
    }
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(accepted, (std::vector<std::string>{"album/big.bin", "album/inner/note.txt"}));
    EXPECT_EQ(Sender().StagedItems(), QStringList{QString::fromStdString((root / "album").string())});
    ASSERT_TRUE(PumpUntil([&] { return Sender().PendingTransfers().count() == 1; }, kLong));

    // The connection drops in the middle of the transfer.
    ASSERT_TRUE(PumpUntil([&] { return Receiver().progressPercentage() > 10; }, kLong));
    const std::shared_ptr<QuicPeer> before = Sender().CurrentPeer();
    std::optional<ReconnectInfo> receiverInfo = Receiver().CurrentReconnectInfo();
    ASSERT_TRUE(receiverInfo);
    testkit::RunAwaitable(m_pool.GetExecutor(), Receiver().CurrentPeer()->StopAsync(), kLong);
    ASSERT_TRUE(PumpUntil([&] { return Sender().State() == S::Reconnecting; }, kLong));
    // The creator's reconnect room exists before the joiner asks for it: the creator replaces its session only once
    // the room is assigned. (A joiner whose socket is refused with "room not found" while it sends its offer ends
    // the whole reconnection instead of retrying.)
    ASSERT_TRUE(PumpUntil([&] { return Sender().CurrentPeer() != before; }, kLong));
    // The receiver's own stop is no event for itself: it reconnects as a side that lost a running receive does.
    receiverInfo->WasTransferring = true;
    receiverInfo->WasSending = false;
    Receiver().SetReconnectInfo(receiverInfo);
    ASSERT_TRUE(Receiver().TryFire(T::Reconnect));

    // Both meet again; only the accepted files are offered again and streamed from the checkpoint.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return Receiver().successMessage().startsWith(QStringLiteral("Transfer completed")) &&
                   Sender().CurrentPeer() != before && !Sender().isSending() && SavedSends(m_a).empty() &&
                   !Sender().AcceptedSendBatchId();
        },
        std::chrono::seconds(60)))
        << "sender state " << static_cast<int>(Sender().State()) << ", receiver state "
        << static_cast<int>(Receiver().State());
    EXPECT_EQ(m_dialogs.Offers.size(), 1u);  // the re-offer was taken without asking
    EXPECT_EQ(Received(saveFolder, "album"), testkit::Snapshot(root / "album"));
    EXPECT_EQ(testkit::Snapshot(saveFolder).count("extra.txt"), 1u);
    EXPECT_FALSE(Sender().CurrentReconnectInfo()->WasTransferring);
    ASSERT_TRUE(PumpUntil([&] { return Sender().PendingTransfers().count() == 0; }, kLong));
}

TEST_F(SendRoomTest, ACompletedTransferWhoseAcceptedBatchCouldNotBeSavedEndsAsFailedAndKeepsTheOlderPendingSend) {
    MakeBoth(false);
    testkit::LogCapture log;
    // An older pending send, then a store that refuses every new pending row.
    PendingSendTransfer older;
    older.BatchId = std::string(64, 'c');
    older.TotalBytes = 5;
    older.Paths = {"/elsewhere/old.txt"};
    older.Timestamp = "2026-12-01 09:00:00";
    {
        TransferSessionManager store(m_a.Database);
        testkit::RunAwaitable(m_pool.GetExecutor(), store.SaveSendSessionAsync(older), kLong);
        SqliteConnection connection(m_a.Database);
        connection.ExecuteScript(
            "CREATE TRIGGER refuse_pending BEFORE INSERT ON PendingTransfers BEGIN SELECT RAISE(ABORT, 'disk is "
            "full'); END;");
    }
    const fs::path root = Tree();
    const fs::path saveFolder = Folder("received");
    AcceptInto(saveFolder);

    StageAndMeet({root / "album"});
    ASSERT_TRUE(PumpUntil([&] { return Receiver().successMessage().startsWith(QStringLiteral("Transfer completed")); },
                          kLong));
    EXPECT_EQ(Received(saveFolder, "album"), testkit::Snapshot(root / "album"));
    // The sender does not call it a success: the outcome is Etc, and nothing it had saved is lost.
    ASSERT_TRUE(PumpUntil([&] { return FindToast(Sender(), QStringLiteral("Transfer Failed")) != nullptr; }, kLong));
    EXPECT_TRUE(Sender().successMessage().isEmpty());
    EXPECT_FALSE(Sender().isSending());
    const std::vector<PendingSendTransfer> saved = SavedSends(m_a);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front(), older);
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[UI] Failed to save accepted send session."));
    EXPECT_TRUE(
        log.Contains(spdlog::level::err, "[UI] Accepted send checkpoint failed; keeping any previous pending transfer."));
    EXPECT_TRUE(log.Contains(spdlog::level::info, "[UI] File transfer finished with status: Etc"));
}

}  // namespace
}  // namespace brevantix::main_window_send_room_test

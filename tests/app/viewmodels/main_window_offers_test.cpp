// Offers end to end: two main window models meet in a room of the stand-in service; one side's session sends a
// folder and the other receives it through the offer dialog or its waiting room.
#include "engine/core/async/cancellable.hpp"

#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/app/viewmodels/offer_room_fixture.hpp"

namespace brevantix::main_window_offers_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using testing::OfferDialogs;
using testing::OfferRoomTest;
using testkit::PumpUntil;

using testkit::kLong;
namespace fs = std::filesystem;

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
    // The connection ends with the test body: the fixture's clean-up still reports progress.
    QObject scope;
    QObject::connect(&receiver, &MainWindowViewModel::progressChanged, &scope, [&] {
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
    receiver.settings()->SetWaitingSaveFolder(QString::fromStdString(waiting.string()));
    receiver.settings()->SetWaitingAutoAccept(true);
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

// The receiver who cancels is told what is true on its side (it has no pending entry to resume from) and keeps no
// staging folder, which nothing could resume.
TEST_F(OfferRoomTest, AReceiverWhoCancelsKeepsNoStagingFolderAndReadsItsOwnText) {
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
    Task<FileTransferStatus> sent = Send(Album(), 256 * 1024);
    ASSERT_TRUE(PumpUntil([&] { return receiver.State() == S::InRoom_Transferring; }, kLong));
    const auto staged = [&] {
        for (const auto& entry : fs::directory_iterator(saveFolder)) {
            if (entry.path().filename().string().starts_with(".bx_part_")) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(PumpUntil(staged, kLong));
    receiver.cancelTransferCommand()->execute();
    ASSERT_TRUE(PumpUntil([&] { return sent.IsCompleted() && HasToast(receiver, QStringLiteral("Transfer Cancelled")); },
                          kLong));
    for (int row = 0; row < receiver.Toasts().count(); ++row) {
        EXPECT_NE(receiver.Toasts().At(row)->title(), QStringLiteral("Transfer saved for later"));
        if (receiver.Toasts().At(row)->title() == QStringLiteral("Transfer Cancelled")) {
            EXPECT_EQ(receiver.Toasts().At(row)->message(),
                      QStringLiteral("You cancelled the transfer. The partly received files were removed."));
        }
    }
    EXPECT_FALSE(staged());
}

}  // namespace
}  // namespace brevantix::main_window_offers_test

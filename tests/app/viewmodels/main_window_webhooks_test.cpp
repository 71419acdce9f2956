// The workspace webhook of a received Quick Transfer end to end: two models meet in a room of the stand-in, the
// receiver's workspace has a webhook at the stand-in's endpoint, and its answer approves, trims or refuses the offer.
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/app/viewmodels/offer_room_fixture.hpp"
#include "tests/standin/webhook_endpoint.hpp"

namespace brevantix::main_window_webhooks_test {
namespace {

using testing::OfferRoomTest;
using testkit::kLong;
using testkit::PumpUntil;
namespace fs = std::filesystem;

constexpr const char* kHookPath = "/webhooks/quick";

class ReceiveWebhookTest : public OfferRoomTest {
protected:
    ReceiveWebhookTest() {
        m_standIn->AddRoute(m_endpoint);
        AccountRecord account;
        account.CachedEmail = "bob@client.test";
        account.Workspace = WorkspaceInfo{};
        account.Workspace->Id = 9;
        account.Workspace->Settings = WorkspaceSettings{};
        account.Workspace->Settings->WebhookUrl = m_standIn->HttpBase() + kHookPath;
        m_receiver->SetAccountRecord(account);
    }

    // The receiver waits in its room and takes the offer into its waiting folder; the sender offers a folder
    // "keep" and a file "drop.bin". The sender's outcome.
    FileTransferStatus SendBoth() {
        m_receiver->settings()->SetWaitingSaveFolder(QString::fromStdString(m_saveFolder.string()));
        m_receiver->settings()->SetWaitingAutoAccept(true);
        Meet(*m_receiver, *m_sender);
        fs::create_directories(m_keep / "inner");
        std::ofstream(m_keep / "inner" / "a.txt", std::ios::binary) << "kept text";
        std::ofstream(m_drop, std::ios::binary) << testkit::RandomBytes(64 * 1024, 3);
        Task<FileTransferStatus> sent = Send(std::vector<fs::path>{m_keep, m_drop}, 0);
        EXPECT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }, kLong));
        return sent.TryGetResult().value_or(FileTransferStatus::Etc);
    }

    // The "webhook_type" of each call the endpoint received.
    std::vector<std::string> Calls() const {
        std::vector<std::string> types;
        for (const auto& request : m_endpoint->Requests(kHookPath)) {
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.Body)).object();
            types.push_back(body.value(QStringLiteral("webhook_type")).toString().toStdString());
        }
        return types;
    }

    static std::vector<std::string> Titles(const testing::OfferDialogs& dialogs) {
        std::vector<std::string> titles;
        for (const auto& notice : dialogs.Markdowns) {
            titles.push_back(notice.substr(0, notice.find('|')));
        }
        return titles;
    }

    std::shared_ptr<standin::WebhookEndpoint> m_endpoint = std::make_shared<standin::WebhookEndpoint>();
    fs::path m_saveFolder = Folder("waiting");
    fs::path m_keep = Folder("send") / "keep";
    fs::path m_drop = Folder("send") / "drop.bin";
};

TEST_F(ReceiveWebhookTest, AnApprovedOfferArrivesWholeAndThePublishedFilesAreReported) {
    EXPECT_EQ(SendBoth(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil(
        [&] { return m_receiver->successMessage().startsWith(QStringLiteral("Transfer completed")); }, kLong));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"pre", "post"}));
    const QJsonObject pre =
        QJsonDocument::fromJson(QByteArray::fromStdString(m_endpoint->Requests(kHookPath)[0].Body)).object();
    EXPECT_EQ(pre.value(QStringLiteral("transfer_type")).toString(), QStringLiteral("quick"));
    EXPECT_EQ(pre.value(QStringLiteral("sender_email")).toString(), QStringLiteral("alice@studio.test"));
    EXPECT_TRUE(fs::exists(m_saveFolder / "keep" / "inner" / "a.txt"));
    EXPECT_TRUE(fs::exists(m_saveFolder / "drop.bin"));

    const auto snapshot = m_receiver->WebhookSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->Enabled);
    EXPECT_EQ(snapshot->SaveFolder, m_saveFolder.string());
    EXPECT_EQ(snapshot->FileCount, 2);
    EXPECT_EQ(snapshot->SenderUserId, 1);
    EXPECT_EQ(snapshot->ReceiverEmail, "bob@client.test");
    // A plain approval and a plain acceptance leave no notice on either side, and no phase flag raised.
    EXPECT_TRUE(m_dialogs.Markdowns.empty());
    EXPECT_TRUE(m_senderDialogs.Markdowns.empty());
    // Neither side is left in a webhook phase. The sender leaves its finishing state when the receiver's end of the
    // post phase reaches it, which may come after the receiver's own success line.
    for (MainWindowViewModel* side : {m_sender, m_receiver}) {
        EXPECT_TRUE(PumpUntil(
            [&] { return side->Phase() != TransferPhase::PreChecking && side->Phase() != TransferPhase::PostProcessing; },
            kLong))
            << static_cast<int>(side->Phase());
    }
}

TEST_F(ReceiveWebhookTest, APartialApprovalDropsTheRejectedItemAndBothSidesAreTold) {
    standin::WebhookAnswer answer;
    answer.RejectedItems = std::vector<std::optional<std::string>>{std::string("drop.bin")};
    m_endpoint->Script(kHookPath, answer);
    // Once the approval was applied (the status line is cleared), the later post call gets a plain acceptance.
    QObject::connect(m_receiver, &MainWindowViewModel::statusMessageChanged, m_receiver, [this] {
        if (m_receiver->statusMessage().isEmpty() && m_endpoint->Requests(kHookPath).size() == 1) {
            m_endpoint->Script(kHookPath, standin::WebhookAnswer{});
        }
    });

    EXPECT_EQ(SendBoth(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil(
        [&] { return m_receiver->successMessage().startsWith(QStringLiteral("Transfer completed")); }, kLong));
    EXPECT_TRUE(fs::exists(m_saveFolder / "keep" / "inner" / "a.txt"));
    EXPECT_FALSE(fs::exists(m_saveFolder / "drop.bin"));
    ASSERT_TRUE(PumpUntil([&] { return !m_dialogs.Markdowns.empty() && !m_senderDialogs.Markdowns.empty(); }, kLong));
    for (const auto* side : {&m_dialogs, &m_senderDialogs}) {
        EXPECT_EQ(Titles(*side), std::vector<std::string>{"Some items were rejected"});
        EXPECT_NE(side->Markdowns[0].find("drop\\.bin"), std::string::npos) << side->Markdowns[0];
    }
    // The post call describes only what was kept.
    ASSERT_TRUE(m_endpoint->WaitForRequests(kHookPath, 2, kLong));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"pre", "post"}));
    EXPECT_EQ(m_endpoint->Requests(kHookPath)[1].Body.find("drop.bin"), std::string::npos);
    ASSERT_TRUE(m_receiver->WebhookSnapshot());
    EXPECT_EQ(m_receiver->WebhookSnapshot()->FileCount, 1);
}

TEST_F(ReceiveWebhookTest, ARejectedOfferIsRefusedAndBothSidesShowTheRejectionOnce) {
    standin::WebhookAnswer answer;
    answer.Kind = standin::WebhookAnswerKind::Reject;
    answer.Error = "Not **today**.";
    m_endpoint->Script(kHookPath, answer);

    EXPECT_NE(SendBoth(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil([&] { return !m_dialogs.Markdowns.empty() && !m_senderDialogs.Markdowns.empty(); }, kLong));
    for (const auto* side : {&m_dialogs, &m_senderDialogs}) {
        EXPECT_EQ(Titles(*side), std::vector<std::string>{"Transfer rejected"});
        EXPECT_NE(side->Markdowns[0].find("Not **today**."), std::string::npos) << side->Markdowns[0];
        EXPECT_TRUE(side->Markdowns[0].ends_with("|0"));
    }
    EXPECT_EQ(Calls(), std::vector<std::string>{"pre"});
    EXPECT_FALSE(fs::exists(m_saveFolder / "keep"));
    EXPECT_FALSE(fs::exists(m_saveFolder / "drop.bin"));
    // The notice stands for the refusal: no second toast for it on the sender.
    ASSERT_TRUE(PumpUntil([&] { return m_sender->Phase() == TransferPhase::None; }, kLong));
    EXPECT_EQ(CountToasts(*m_sender, QStringLiteral("Transfer blocked by webhook")), 0);
    EXPECT_EQ(CountToasts(*m_sender, QStringLiteral("Transfer declined")), 0);
}

TEST_F(ReceiveWebhookTest, WithoutAWorkspaceWebhookNothingIsCalledAndNoPostPhaseIsAnnounced) {
    m_receiver->SetAccountRecord(AccountRecord{});
    EXPECT_EQ(SendBoth(), FileTransferStatus::Completed);
    ASSERT_TRUE(PumpUntil(
        [&] { return m_receiver->successMessage().startsWith(QStringLiteral("Transfer completed")); }, kLong));
    ASSERT_TRUE(m_receiver->WebhookSnapshot());
    EXPECT_FALSE(m_receiver->WebhookSnapshot()->Enabled);
    EXPECT_EQ(m_receiver->WebhookSnapshot()->WebhookUrl, std::nullopt);
    EXPECT_TRUE(Calls().empty());
    // The sender never waited for a post phase that was not going to run.
    EXPECT_NE(m_sender->statusMessage(), QStringLiteral("Upload complete. Finalizing..."));
    EXPECT_TRUE(m_senderDialogs.Markdowns.empty());
}

}  // namespace
}  // namespace brevantix::main_window_webhooks_test

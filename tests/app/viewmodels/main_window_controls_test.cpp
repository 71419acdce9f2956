// The transfer room's controls and the edges of the receive webhook phases, on one model: pause, resume and the
// storage retry without a peer, opening the received item through a stand-in file manager on PATH, the pre phase
// without a snapshot and the post phase when it does not apply.
#include <QFile>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/utils/static_utils.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/quic/session_certificate.hpp"
#include "tests/app/viewmodels/offer_room_fixture.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/standin/webhook_endpoint.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::main_window_controls_test {
namespace {

using testing::RecordingPeer;
using testkit::PumpUntil;
namespace fs = std::filesystem;

// The limit handed to the waits of these tests. It has to stay below the two-minute webhook delay
// scripted further down, or that test could no longer tell a cancelled phase from one that was
// answered.
constexpr auto kLong = std::chrono::seconds(30);
// The first sentence of the failure toast; the message goes on with the folder the item is in, so
// the test appends that part itself.
constexpr const char* kCouldNotOpen = "Could not open the received item in your file explorer.";

// A copy of a toast's three visible values, so that a whole list can be compared in one
// expectation, order included. In these tests kind 3 goes with the title "Error" and kind 0 with
// "Not supported".
struct Toast {
    QString Title;
    QString Message;
    int Kind = 0;
    bool operator==(const Toast&) const = default;
};

// Builds models without services whose peers are RecordingPeers and whose file manager is a shell
// script. The fixture owns the models and peers in its two vectors, so that the destructor can
// take everything down in a fixed order.
class ControlsTest : public testkit::UiTest {
protected:
    // PATH holds only a stand-in "xdg-open" that appends each argument, one per line, to a log.
    ControlsTest() : m_oldPath(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(m_bin);
        const fs::path shim = m_bin / "xdg-open";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before it is made executable. It must get by with what the shell itself offers,
        // since PATH holds just this one folder when it runs. The END line follows the arguments
        // and marks a run as finished.
        std::ofstream(shim) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << m_log.string()
                            << "'\nprintf 'END\\n' >> '" << m_log.string() << "'\n";
        fs::permissions(shim, fs::perms::owner_all);
        setenv("PATH", m_bin.c_str(), 1);
        m_certificate = quic::SessionCertificate::CreateSelfSigned();
    }
    // The order matters. Stopping a peer goes through Await, which needs the UI loop and the
    // worker pool still running; then the models go, then the peers they used, then the UI, and
    // last the pool that all of them ran on.
    ~ControlsTest() override {
        for (const auto& peer : m_peers) {
            Await(peer->StopAsync());
        }
        m_models.clear();
        m_peers.clear();
        DestroyUi();
        m_pool.Stop();
        setenv("PATH", m_oldPath.c_str(), 1);
    }

    // The model comes back in the lobby, with the agreement accepted. It is held by pointer in
    // m_models, so the reference stays good when later calls grow the vector, and ends when
    // m_models is cleared. Without an argument the desktop presentation is used.
    MainWindowViewModel& Make(const AppRuntime* runtime = nullptr) {
        MainWindowViewModel::Options options;
        options.ServicesEnabled = false;
        options.Timeouts.ToastSecond = std::chrono::hours(1);
        options.WorkerExecutor = m_pool.GetExecutor();
        options.Dialogs = &m_dialogs;
        options.Runtime = runtime != nullptr ? runtime : &m_desktop;
        auto executor = m_pool.GetExecutor();
        // Keeps a second owner of every peer the model makes, so a test can still question the
        // peer after the model is gone and the destructor can stop it.
        options.CreatePeer = [this, executor](bool) {
            auto peer = std::make_shared<RecordingPeer>(m_certificate, executor);
            m_peers.push_back(peer);
            return peer;
        };
        m_models.push_back(std::make_unique<MainWindowViewModel>(std::move(options)));
        Await(m_models.back()->AcceptEulaAsync());
        return *m_models.back();
    }

    // Enters the room without any signaling. The cast is unchecked and holds because the factory
    // set in Make creates nothing but RecordingPeers. TryFire's result is dropped, so a test that
    // depends on the room state has to check it.
    std::shared_ptr<RecordingPeer> Connect(MainWindowViewModel& model) {
        auto peer = std::static_pointer_cast<RecordingPeer>(model.CreateSessionPeer(false));
        peer->Start();
        model.TryFire(AppTrigger::EnterRoom);
        return peer;
    }

    template <class R>
    R Await(boost::asio::awaitable<R> operation) {
        return testing::AwaitOnUi(Executor(), std::move(operation), kLong);
    }

    // execute() only starts the command, hence the wait for running() to fall back. A toast may
    // still arrive after that, so tests that expect one wait for it separately.
    void Run(CommandBase* command) {
        command->execute();
        EXPECT_TRUE(PumpUntil([&] { return !command->running(); }, kLong));
    }

    static std::vector<Toast> Toasts(MainWindowViewModel& model) {
        std::vector<Toast> toasts;
        for (int row = 0; row < model.Toasts().count(); ++row) {
            const AppToast* toast = model.Toasts().At(row);
            toasts.push_back({toast->title(), toast->message(), toast->kind()});
        }
        return toasts;
    }

    // The arguments of each finished run of the stand-in file manager.
    std::vector<std::vector<std::string>> Opened() const {
        std::vector<std::vector<std::string>> runs;
        std::ifstream in(m_log);
        std::vector<std::string> current;
        for (std::string line; std::getline(in, line);) {
            // Lines after the last END belong to a run still being written and are left out: "/a",
            // "END", "/b" gives one run holding "/a". The clear() is needed because a vector that
            // was moved from has no specified content.
            if (line == "END") {
                runs.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return runs;
    }

    // The queued "WEBHOOK:" texts of `peer`.
    static std::vector<std::string> WebhookTexts(RecordingPeer& peer) {
        std::vector<std::string> texts;
        // Taking empties the queue and drops the other texts, so a second call reports just what
        // was queued since the first. The post phase test counts on this between its rows.
        while (auto queued = peer.TakeQueued()) {
            if (queued->starts_with("WEBHOOK:")) {
                texts.push_back(*queued);
            }
        }
        return texts;
    }

    WorkerPool m_pool{2};
    testkit::TempDir m_dir;
    // Both paths are built from m_dir and must stay declared after it, since members are
    // initialised in the order of their declaration.
    fs::path m_bin = m_dir.Path() / "bin";
    fs::path m_log = m_dir.Path() / "opened.log";
    // Models receive the address of one of these two, so they have to outlive m_models.
    AppRuntime m_desktop{WindowPresentationProfile::Desktop, "/my-stuff", "/tmp"};
    AppRuntime m_container{WindowPresentationProfile::Container, "/my-stuff", "/tmp"};
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    testing::OfferDialogs m_dialogs;
    std::vector<std::shared_ptr<RecordingPeer>> m_peers;
    std::vector<std::unique_ptr<MainWindowViewModel>> m_models;
    std::string m_oldPath;
};

TEST_F(ControlsTest, PauseResumeAndRetryDoNothingWithoutAPeer) {
    MainWindowViewModel& model = Make();
    ASSERT_EQ(model.CurrentPeer(), nullptr);
    // Each command runs twice, so a first run that left the command busy or moved the model would
    // show up in the second run or in the checks below.
    for (CommandBase* command :
         {model.pauseTransferCommand(), model.resumeTransferCommand(), model.retryStorageCommand()}) {
        Run(command);
        Run(command);
    }
    Await(model.PauseTransferAsync());
    Await(model.ResumeTransferAsync());
    Await(model.RetryStorageAsync());
    EXPECT_EQ(model.State(), AppState::Lobby);
    EXPECT_TRUE(Toasts(model).empty());
    EXPECT_EQ(model.statusMessage(), QString());
}

TEST_F(ControlsTest, TheReceivedItemOpensItsFolderAndNeverTheItemItself) {
    // A folder name a shell would act on: it must reach the file manager as one plain argument.
    const fs::path folder = m_dir.Path() / "got it; touch pwned $(id)";
    fs::create_directories(folder / "album");
    // A desktop entry is a file that an opener may start as a program. Handing over the folder
    // instead is what keeps a received file from being run.
    std::ofstream(folder / "launch.desktop") << "[Desktop Entry]\nExec=false\n";
    MainWindowViewModel& model = Make();

    struct Row {
        fs::path Received;
        std::string Expected;
    };
    const std::vector<Row> rows{
        {folder / "launch.desktop", folder.string()},         // a file: the folder that holds it
        {folder / "album", (folder / "album").string()},      // a folder: itself
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].Received.string());
        model.SetReceivedOutputPath(QString::fromStdString(rows[i].Received.string()));
        Run(model.openReceivedPathCommand());
        // The log is never emptied between rows, so row i has to bring the number of runs to i +
        // 1: one after the file, two after the folder.
        ASSERT_TRUE(PumpUntil([&] { return Opened().size() == i + 1; }, kLong));
        // One element in the list means the folder name, with its blanks and semicolon, arrived as
        // a single argument.
        EXPECT_EQ(Opened()[i], std::vector<std::string>{rows[i].Expected});
    }
    EXPECT_FALSE(fs::exists(m_dir.Path() / "pwned"));
    EXPECT_TRUE(Toasts(model).empty());
}

TEST_F(ControlsTest, AMissingOrBlankReceivedPathOpensNothing) {
    MainWindowViewModel& model = Make();
    model.SetReceivedOutputPath(QStringLiteral("  "));
    Await(model.OpenReceivedPathAsync());
    EXPECT_TRUE(Toasts(model).empty());

    // Neither the file nor its folder exists. The message names the parent, so
    // ".../gone/report.pdf" is reported as being in ".../gone".
    model.SetReceivedOutputPath(QString::fromStdString((m_dir.Path() / "gone" / "report.pdf").string()));
    Run(model.openReceivedPathCommand());
    const std::vector<Toast> failed{{QStringLiteral("Error"),
                                     QString::fromUtf8(kCouldNotOpen) + QStringLiteral(" It is in ") +
                                         QString::fromStdString((m_dir.Path() / "gone").string()) +
                                         QStringLiteral("."),
                                     3}};
    // A toast is posted to the UI thread after the command has ended.
    ASSERT_TRUE(PumpUntil([&] { return !Toasts(model).empty(); }, kLong));
    // The exact list also covers the blank path above: a toast from that call, however late, would
    // make two entries here.
    EXPECT_EQ(Toasts(model), failed);
    EXPECT_TRUE(Opened().empty());
}

TEST_F(ControlsTest, TheContainerPresentationOnlySaysItIsNotSupported) {
    MainWindowViewModel& model = Make(&m_container);
    // The path is an existing folder that the desktop presentation would open, so the refusal can
    // come from the presentation alone.
    model.SetReceivedOutputPath(QString::fromStdString(m_dir.Path().string()));
    Run(model.openReceivedPathCommand());
    const std::vector<Toast> unsupported{
        {QStringLiteral("Not supported"), QString::fromUtf8(StaticUtils::ContainerOpenMessage), 0}};
    ASSERT_TRUE(PumpUntil([&] { return !Toasts(model).empty(); }, kLong));
    EXPECT_EQ(Toasts(model), unsupported);
    EXPECT_TRUE(Opened().empty());
}

TEST_F(ControlsTest, ThePrePhaseWithoutASnapshotPassesTheWholeOffer) {
    MainWindowViewModel& model = Make();
    auto peer = Connect(model);
    NetworkManifest offered;
    offered.BatchId = std::string(64, 'a');
    offered.TotalVirtualBytes = 30;
    // The numbers are size, start and end within the batch: the first file covers 0 to 10, the
    // second 10 to 30, and 30 is the total set above.
    offered.Files.push_back({"one.txt", 10, 0, 10, {}});
    offered.Files.push_back({"two/three.txt", 20, 10, 30, {}});
    // The offer waits in its dialog (which stays open) while the phase runs.
    testkit::RunAwaitable(m_pool.GetExecutor(),
                          peer->Deliver("BATCH_OFFER:" + CoreJsonContext::Default().Serialize(offered)), kLong);
    ASSERT_TRUE(PumpUntil([&] { return !m_dialogs.Offers.empty(); }, kLong));
    // The offer made a snapshot although no webhook is configured; it is switched off but already
    // carries the batch id and the file count.
    ASSERT_TRUE(model.WebhookSnapshot());
    EXPECT_FALSE(model.WebhookSnapshot()->Enabled);  // no workspace webhook
    EXPECT_EQ(model.WebhookSnapshot()->BatchId, offered.BatchId);
    EXPECT_EQ(model.WebhookSnapshot()->FileCount, 2);

    // Drops the snapshot that the offer has just made, so that the call below really goes down the
    // path without one.
    model.SetWebhookSnapshot(std::nullopt);
    const WebhookPreCheckResult result =
        Await(model.RunPreWebhookAsync(peer, std::nullopt, std::nullopt, ReceiveStoragePolicy::Overwrite));
    EXPECT_TRUE(result.Accepted);
    EXPECT_EQ(result.Manifest, peer->GetReceiverMap()->GetNetworkManifest());
    EXPECT_EQ(result.Manifest.Files.size(), 2u);
    EXPECT_TRUE(result.RejectedItems.empty());
    EXPECT_EQ(result.Markdown, std::nullopt);
    EXPECT_EQ(result.FailureMessage, std::nullopt);
    EXPECT_TRUE(WebhookTexts(*peer).empty());
    // The offer still waits on its open dialog; the rejection ends that wait before the fixture
    // takes the model down.
    m_dialogs.Offers[0]->TryReject();
}

TEST_F(ControlsTest, ThePostPhaseRunsOnlyForAnEnabledSnapshotWithAUrl) {
    auto endpoint = std::make_shared<standin::WebhookEndpoint>();
    standin::Options options;
    options.Routes = {endpoint};
    standin::StandIn standIn(options);
    const std::string url = standIn.HttpBase() + "/webhooks/post";
    MainWindowViewModel& model = Make();
    auto peer = Connect(model);

    MainWindowViewModel::TransferWebhookSnapshot base;
    base.BatchId = std::string(64, 'b');
    base.Manifest.BatchId = base.BatchId;
    struct Row {
        const char* Name;
        std::optional<MainWindowViewModel::TransferWebhookSnapshot> Snapshot;
    };
    // Works on a copy of base, so the rows stay independent. Each skipped row lacks one condition:
    // the snapshot itself, the switch, or the URL.
    auto with = [&](bool enabled, std::optional<std::string> hook) {
        auto snapshot = base;
        snapshot.Enabled = enabled;
        snapshot.WebhookUrl = std::move(hook);
        return std::optional(snapshot);
    };
    const std::vector<Row> skipped{
        {"no snapshot", std::nullopt},
        {"switched off", with(false, url)},
        {"no URL", with(true, std::nullopt)},
    };
    for (const Row& row : skipped) {
        SCOPED_TRACE(row.Name);
        model.SetWebhookSnapshot(row.Snapshot);
        // True is also the answer when there is nothing to do, so the result alone cannot tell a
        // skipped phase from one that ran. The phase, the peer's texts and the endpoint's requests
        // make the difference.
        EXPECT_TRUE(Await(model.RunPostWebhookAsync(peer)));
        EXPECT_EQ(model.Phase(), TransferPhase::None);
        EXPECT_TRUE(WebhookTexts(*peer).empty());
    }
    EXPECT_TRUE(endpoint->Requests("/webhooks/post").empty());
    EXPECT_TRUE(m_dialogs.Markdowns.empty());

    // The contrast: an enabled snapshot with a URL runs the phase. Nothing was published, so nothing is sent to
    // the workspace; the user is told, and the peer hears that processing ended.
    model.SetWebhookSnapshot(with(true, url));
    EXPECT_TRUE(Await(model.RunPostWebhookAsync(peer)));
    ASSERT_TRUE(PumpUntil([&] { return !m_dialogs.Markdowns.empty(); }, kLong));
    // The dialogs record title and body joined by '|', and just the title is compared here.
    EXPECT_EQ(m_dialogs.Markdowns[0].substr(0, m_dialogs.Markdowns[0].find('|')), "Review needed");
    EXPECT_EQ(WebhookTexts(*peer).size(), 1u);
    EXPECT_NE(model.Phase(), TransferPhase::PostProcessing);  // the phase ended
    EXPECT_TRUE(endpoint->Requests("/webhooks/post").empty());
    standIn.Stop();
}

// A model that goes while its pre phase waits on the workspace is not touched afterwards: the phase is cancelled
// with the model and the offer is refused.
TEST_F(ControlsTest, AModelDisposedDuringThePrePhaseIsNotTouchedAfterwards) {
    auto endpoint = std::make_shared<standin::WebhookEndpoint>();
    standin::WebhookAnswer slow;
    slow.Delay = std::chrono::minutes(2);  // longer than any wait below: only the cancellation ends the phase
    endpoint->Script("/webhooks/slow", slow);
    standin::Options options;
    options.Routes = {endpoint};
    standin::StandIn standIn(options);

    MainWindowViewModel& model = Make();
    AccountRecord account;
    account.Workspace = WorkspaceInfo{};
    account.Workspace->Settings = WorkspaceSettings{};
    // The URL in the account's workspace settings is what makes the phase contact the endpoint, so
    // the account is set before the offer is delivered.
    account.Workspace->Settings->WebhookUrl = standIn.HttpBase() + "/webhooks/slow";
    model.SetAccountRecord(account);
    const fs::path folder = m_dir.Path() / "received";
    fs::create_directories(folder);
    m_dialogs.OnOffer = [folder](FileOfferDialogViewModel& offer) -> boost::asio::awaitable<void> {
        offer.SetSavePath(QString::fromStdString(folder.string()));
        // Setting the path starts a validation, and canAccept() has its final answer once that has
        // ended.
        co_await offer.LastValidation().WaitAsync();
        if (offer.canAccept()) {
            offer.Accept();
        }
    };
    auto peer = Connect(model);
    NetworkManifest offered;
    offered.BatchId = std::string(64, 'c');
    offered.TotalVirtualBytes = 10;
    offered.Files.push_back({"one.txt", 10, 0, 10, {}});
    testkit::RunAwaitable(m_pool.GetExecutor(),
                          peer->Deliver("BATCH_OFFER:" + CoreJsonContext::Default().Serialize(offered)), kLong);
    ASSERT_TRUE(PumpUntil([&] { return endpoint->Requests("/webhooks/slow").size() == 1; }, kLong));
    EXPECT_EQ(model.Phase(), TransferPhase::PreChecking);
    EXPECT_EQ(model.statusMessage(), QStringLiteral("Waiting for approval..."));
    // Taken before the models go, because the test needs the decision afterwards. The peer itself
    // lives on in m_peers.
    const Task<FileOfferDecision> decision = peer->FileOfferDecisionTcs().GetTask();

    // From here on `model` refers to a destroyed object; the rest of the test uses the peer's
    // task, the folder and the endpoint.
    m_models.clear();
    ASSERT_TRUE(PumpUntil([&] { return decision.IsCompleted(); }, kLong));
    EXPECT_FALSE(decision.TryGetResult()->Accepted);
    // Whatever the phase posted on its way out has run.
    bool drained = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] { drained = true; });
    EXPECT_TRUE(PumpUntil([&] { return drained; }, kLong));
    EXPECT_FALSE(fs::exists(folder / "one.txt"));
    standIn.Stop();
}

// Pause and resume reach the peer: a paused transfer holds both sides, and a resumed one completes. The pause comes
// once bytes flow, or the moment the receiver has accepted (before any byte may have arrived).
class RunningTransferTest : public testing::OfferRoomTest, public ::testing::WithParamInterface<bool> {};

// Runs once for each pause moment. The receiver accepts by itself into the waiting folder, so no
// dialog takes part.
TEST_P(RunningTransferTest, PauseAndResumeHoldAndReleaseARunningTransfer) {
    const bool onceBytesFlow = GetParam();
    MainWindowViewModel& receiver = *m_receiver;
    const fs::path waiting = Folder("waiting");
    receiver.settings()->SetWaitingSaveFolder(QString::fromStdString(waiting.string()));
    receiver.settings()->SetWaitingAutoAccept(true);
    Meet(receiver, *m_sender);

    const fs::path root = Album();
    // Held at its limit, the sender is still sending long after the wait below has ended, however busy the machine:
    // a chunk goes out every 4 s, and the receiver reports the bytes of each one that arrives.
    std::ofstream(root / "more.bin", std::ios::binary) << testkit::RandomBytes(12 * 1024 * 1024, 8);
    // 12 MiB at 256 KiB/s takes 48 s, which is longer than the 30 s of kLong. The pause therefore
    // meets an unfinished transfer.
    Task<FileTransferStatus> sent = Send(root, 256 * 1024);
    ASSERT_TRUE(PumpUntil(
        [&] {
            // A text that starts with "0 " still means no bytes, while one such as "0.5 ..."
            // counts as flowing. Without onceBytesFlow the state alone is enough.
            const QString bytes = receiver.progressBytesText();
            return receiver.State() == AppState::InRoom_Transferring &&
                   (!onceBytesFlow || (!bytes.isEmpty() && !bytes.startsWith(QStringLiteral("0 "))));
        },
        kLong));
    Await(receiver.PauseTransferAsync());
    ASSERT_TRUE(PumpUntil(
        [&] { return receiver.State() == AppState::InRoom_Paused && m_sender->State() == AppState::InRoom_Paused; },
        kLong))
        << "receiver " << EnumName(receiver.State()) << ", sender " << EnumName(m_sender->State());
    EXPECT_FALSE(sent.IsCompleted());
    // Lifts the limit while both sides are paused; at the old rate the rest could not arrive
    // within the wait that follows.
    m_sender->CurrentPeer()->SetUploadLimitBytesPerSecond(std::nullopt);
    Await(receiver.ResumeTransferAsync());
    ASSERT_TRUE(PumpUntil([&] { return sent.IsCompleted(); }, kLong));
    EXPECT_EQ(sent.TryGetResult(), FileTransferStatus::Completed);
    // The sender's task and the receiver's message end independently, so the message gets a wait
    // of its own before the folders are compared.
    ASSERT_TRUE(PumpUntil(
        [&] { return receiver.successMessage().startsWith(QStringLiteral("Transfer completed")); }, kLong));
    EXPECT_EQ(Received(waiting, root), testkit::Snapshot(root));
}

INSTANTIATE_TEST_SUITE_P(PauseMoments, RunningTransferTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two instances readable names in place of the numbers 0
                             // and 1.
                             return info.param ? "OnceBytesFlow" : "RightAfterTheAcceptance";
                         });

}  // namespace
}  // namespace brevantix::main_window_controls_test

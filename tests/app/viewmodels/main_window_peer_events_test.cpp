// The main window model's peer event table, offer decisions, progress reports and outcome texts, over a session
// without a network that takes control texts from the test and records what it answers.
#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>

#include "app/viewmodels/shell/main_window_view_model.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/connect/reconnect_history_manager.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_session_manager.hpp"
#include "tests/app/viewmodels/offer_test_support.hpp"
#include "tests/app/viewmodels/recording_room_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::main_window_peer_events_test {
namespace {

using namespace std::chrono_literals;
using S = AppState;
using T = AppTrigger;
using testing::OfferDialogs;
using testing::RecordingPeer;
using testkit::PumpUntil;

// The limit handed to each wait here. PumpUntil also takes the condition, so the limit matters
// when the awaited state never comes.
constexpr auto kLong = std::chrono::seconds(30);

// The compared fields of one AppToast, copied by value. The defaulted == lets a check compare a
// whole toast at once, and a copy stays valid after the model clears its list.
struct Toast {
    QString Title;
    QString Message;
    int Kind = 0;
    bool Persistent = false;
    bool operator==(const Toast&) const = default;
};

// The manifest of one file under a batch id made of `digit` (batch ids are 64 hex digits).
std::string Manifest(char digit, std::int64_t bytes) {
    // The single file spans the whole virtual range: for 100 bytes its entry holds 100, 0 and 100,
    // and TotalVirtualBytes is 100 as well. A test that changes `bytes` therefore changes the
    // manifest text but not the batch id.
    NetworkManifest manifest;
    manifest.BatchId = std::string(64, digit);
    manifest.TotalVirtualBytes = bytes;
    manifest.Files.push_back({"report.pdf", bytes, 0, bytes, {}});
    // A later test compares this text with the manifest stored in the database, character for
    // character, so it has to come from the shared JSON context and not be written by hand.
    return CoreJsonContext::Default().Serialize(manifest);
}

std::string Offer(char digit, std::int64_t bytes) {
    // Two calls with the same digit but other sizes make offers of the same batch whose contents
    // differ; another digit makes another batch.
    return "BATCH_OFFER:" + Manifest(digit, bytes);
}

// Adds to the recording room a choice of dialogs and database, a wait for the answer to an offer,
// and a value copy of the toasts. Tests hand control texts to the peer with Deliver and read back
// what the model had it queue.
class PeerEventsTest : public testing::RecordingRoomTest {
protected:
    // The lambda changes the options before the model is built from them. Without `dialogs` the
    // model gets a null dialog port, and without `database` the connection string stays as the
    // base fixture set it.
    MainWindowViewModel& Make(bool dialogs = true, bool database = false) {
        return RecordingRoomTest::Make([this, dialogs, database](MainWindowViewModel::Options& options) {
            if (database) {
                // The path is kept in m_database so that a test can open a second
                // TransferSessionManager on the same file, either to store a session before the
                // offer or to read what the model saved.
                m_database = testkit::CopyTemplateDatabase(m_dir.Path() / "db" / "brevantix.db");
                options.ConnectionString = m_database;
            }
            options.Dialogs = dialogs ? &m_dialogs : nullptr;
        });
    }

    // Waits until the peer answered an offer (READY or REJECTED) and returns the answer; other texts are skipped.
    std::string Answer(RecordingPeer& peer) {
        // Texts are taken off the queue one by one until the first answer; whatever was queued
        // behind it stays for the next call. That is why a test can call this once for each offer
        // it delivers.
        std::string answer;
        // EXPECT and not ASSERT, since the ASSERT macros of GoogleTest can't be used in a function
        // that returns a value.
        EXPECT_TRUE(PumpUntil(
            [&] {
                while (auto queued = peer.TakeQueued()) {
                    // rfind with position 0 matches at the start of the text only. "REJECTED" is
                    // matched without its colon, so a refusal with any reason counts as an answer
                    // and the caller compares the full text.
                    if (queued->rfind("READY:", 0) == 0 || queued->rfind("REJECTED", 0) == 0) {
                        answer = *queued;
                        return true;
                    }
                    // Kept and not dropped, because a test may need to check what the peer was
                    // told before the refusal.
                    m_skipped.push_back(*queued);
                }
                return false;
            },
            kLong));
        // After a timeout the test goes on, as EXPECT doesn't stop it; the marker then shows up in
        // the caller's comparison in place of an empty text.
        return answer.empty() ? "<nothing>" : answer;
    }

    // Rows are copied in list order, so back() is the last row of the list. The result is a
    // snapshot: call it again after the model has changed.
    std::vector<Toast> Toasts() {
        std::vector<Toast> toasts;
        for (int row = 0; row < m_model->Toasts().count(); ++row) {
            const AppToast* toast = m_model->Toasts().At(row);
            toasts.push_back({toast->title(), toast->message(), toast->kind(), toast->isPersistent()});
        }
        return toasts;
    }

    // Empty until Make is called with `database` set, so open a store on it only after that call.
    std::string m_database;
    std::vector<std::string> m_skipped;  // texts queued before an answer
};

// The second Connect replaces the session, but the test still holds the first peer and can raise
// events on it. Each event must be matched against the current peer, or a late event of the old
// session would alter the screen of the new one.
TEST_F(PeerEventsTest, EventsOfAReplacedPeerChangeNothingWhileTheCurrentPeersDo) {
    MainWindowViewModel& model = Make();
    auto old = Connect();
    auto current = Connect();
    ASSERT_EQ(model.CurrentPeer(), current);

    // Both peers raise exactly the same four events, so a difference in the model can only come
    // from which peer raised them.
    auto raise = [](RecordingPeer& peer) {
        peer.OnStorageStateChanged.Raise(TransferStorageState::WaitingForLocal);
        peer.OnReceiveCompleted.Raise(std::string("/in/report.pdf"));
        peer.OnTransferRejected.Raise(FileTransferStatus::RejectedAlreadySending);
        peer.OnReceiveApprovalStateChanged.Raise(ReceiveApprovalState::Inspecting);
    };
    raise(*old);
    // The checks below expect that nothing changed. Without running the queued work first they
    // could pass merely because the handlers had not run yet.
    Drain();
    EXPECT_EQ(model.CurrentTransferStorageState(), TransferStorageState::Available);
    EXPECT_TRUE(model.receivedOutputPath().isEmpty());
    EXPECT_EQ(model.ReceiveApproval(), ReceiveApprovalState::None);
    // Connecting may have left toasts of its own, so the list needn't be empty; what counts is
    // that the last one isn't a rejection. The empty test comes first because back() needs an
    // element.
    EXPECT_TRUE(Toasts().empty() || Toasts().back().Title != QStringLiteral("Transfer Rejected"));

    raise(*current);
    Drain();
    EXPECT_EQ(model.CurrentTransferStorageState(), TransferStorageState::WaitingForLocal);
    EXPECT_EQ(model.receivedOutputPath(), QStringLiteral("/in/report.pdf"));
    EXPECT_EQ(model.ReceiveApproval(), ReceiveApprovalState::Inspecting);
    // Stops the test on an empty list, since back() on the next line would be undefined there.
    ASSERT_FALSE(Toasts().empty());
    EXPECT_EQ(Toasts().back(),
              (Toast{QStringLiteral("Transfer Rejected"), QStringLiteral("Your peer is already sending."), 3, true}));

    // The session machine: an offer from this side negotiates and marks the model as sending.
    current->Fire(PeerTrigger::OfferSent);
    Drain();
    EXPECT_EQ(model.State(), S::InRoom_Negotiating);
    EXPECT_TRUE(model.isSending());
    old->Fire(PeerTrigger::OfferReceived);  // the replaced peer's machine moves the screen nowhere
    Drain();
    EXPECT_EQ(model.State(), S::InRoom_Negotiating);
}

// The same loss can be reported twice, once by the session and once by a later event. The first
// report leads to the lobby and shows the toast; the second has to be swallowed.
TEST_F(PeerEventsTest, ALostPeerShowsOneDisconnectToastAndLeavesTheRoom) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    peer->CallOnDisconnected("gone", true);
    // The second event is raised only after the lobby is reached, so it arrives when the first
    // loss has already been handled.
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Lobby; }, kLong));
    peer->OnDisconnected.Raise(PeerDisconnectedEvent{"gone again", true});
    // The log line proves that the second event was processed. Counting the toasts before it
    // appears would find one toast even if the duplicate were still to come.
    ASSERT_TRUE(PumpUntil(
        [&] { return log.Contains(spdlog::level::debug, "[UI] Suppressing duplicate disconnect toast."); }, kLong));
    // Counted by title, since the list may also hold toasts from the time the room was entered.
    int disconnects = 0;
    for (const auto& toast : Toasts()) {
        if (toast.Title == QStringLiteral("Disconnected")) {
            ++disconnects;
            EXPECT_EQ(toast, (Toast{QStringLiteral("Disconnected"), QStringLiteral("Your peer has disconnected."), 3,
                                    true}));
        }
    }
    EXPECT_EQ(disconnects, 1);
}

// A drop the peer did not ask for, with nothing to reconnect with: said so, then handled as a loss.
TEST_F(PeerEventsTest, AnUnintentionalDropWithoutReconnectInfoIsLoggedAndLeavesTheRoom) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    // The precondition of the case: with reconnect info present the drop would not be the one this
    // test describes, so the test stops here.
    ASSERT_FALSE(model.CurrentReconnectInfo());
    // The second argument marks whether the drop was intended; false is what separates this case
    // from the loss in the test before.
    peer->CallOnDisconnected("network gone", false);
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::Lobby; }, kLong));
    EXPECT_TRUE(log.Contains(spdlog::level::warn,
                             "[UI] Unintentional disconnect but _reconnectInfo is null \u2014 cannot reconnect."));
    // Neither the reconnect branch nor the handler's error branch may have logged anything.
    // Reaching the lobby alone would not show that, as a failure in the handler might end there
    // too.
    EXPECT_TRUE(log.LinesStartingWith("[UI] Unintentional disconnect with reconnect info").empty());
    EXPECT_TRUE(log.LinesStartingWith("[UI] Error in peer disconnect handler.").empty());
}

// Runs each status through HandleFileTransferCompleted and compares the one toast it leaves, or
// its absence. Title, kind and persistence are pinned here.
TEST_F(PeerEventsTest, OutcomeOfABatchByStatus) {
    MainWindowViewModel& model = Make();
    Connect();
    Drain();  // the room's own toasts
    struct Case {
        FileTransferStatus Status;
        std::optional<Toast> Expected;  // none: no toast
    };
    // These texts come from TransferStatusMessages itself, so a change of wording there doesn't
    // break the table. Rows with a literal text pin the wording as well.
    const auto failure = [](FileTransferStatus status) {
        return QString::fromStdString(TransferStatusMessages::ForFailure(status, std::nullopt));
    };
    using F = FileTransferStatus;
    // The rows without a toast are three refusals and Completed. Keep Completed last: the check of
    // the success line after the loop reads what that row left behind.
    const Case cases[] = {
        {F::CancelledOffer, Toast{"Offer Cancelled", failure(F::CancelledOffer), 0, false}},
        {F::Cancelled, Toast{"Transfer saved for later",
                             "Resume it from Pending transfers or select the same files again.", 0, false}},
        {F::Deferred, Toast{"Transfer saved for later",
                            "Resume it from Pending transfers or select the same files again.", 0, false}},
        {F::CancelledSenderFileLocked, Toast{"Transfer Cancelled", failure(F::CancelledSenderFileLocked), 3, true}},
        {F::RejectedAlreadyReceiving, Toast{"Transfer Rejected", "Your peer is already receiving.", 3, true}},
        {F::RejectedUnwanted, Toast{"Transfer declined", "Your peer declined the transfer.", 0, true}},
        {F::RejectedMalformed, Toast{"Transfer Failed", failure(F::RejectedMalformed), 3, true}},
        {F::RejectedUnauthorized, Toast{"Transfer Blocked", failure(F::RejectedUnauthorized), 3, false}},
        {F::Etc, Toast{"Transfer Failed", failure(F::Etc), 3, true}},
        {F::RejectedWebhook, Toast{"Transfer blocked by webhook", failure(F::RejectedWebhook), 2, true}},
        {F::RejectedDestinationConflict, std::nullopt},
        {F::RejectedOverwriteDeclined, std::nullopt},
        {F::RejectedConfirmationUnavailable, std::nullopt},
        {F::Completed, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each row starts from an empty list, so the expected count is 0 or 1 whatever the row
        // before it showed.
        model.Toasts().Clear();
        const size_t before = 0;
        model.HandleFileTransferCompleted(c.Status);
        Drain();
        const auto toasts = Toasts();
        if (c.Expected) {
            // The status name is added because all rows share these lines and a failure would not
            // tell which one it was. ASSERT guards the back() that follows.
            ASSERT_EQ(toasts.size(), before + 1) << EnumName(c.Status);
            EXPECT_EQ(toasts.back(), *c.Expected) << EnumName(c.Status);
        } else {
            EXPECT_EQ(toasts.size(), before) << EnumName(c.Status);
        }
    }
    // A completion reports through this line and not through a toast. No progress summary was
    // given in this test, so the sentence stands without the bytes and time in brackets.
    EXPECT_EQ(model.successMessage(), QStringLiteral("Transfer completed successfully."));

    // A cancel while a reconnect is under way is no news.
    ReconnectInfo info;
    // The same Cancelled status gave a "Transfer saved for later" toast in the table above; the
    // flag in the reconnect info is the one thing that differs.
    info.WasTransferring = true;
    model.SetReconnectInfo(info);
    // Compared with the count before the call and not with zero, so the check holds whatever the
    // list contains at this point.
    const size_t before = Toasts().size();
    model.HandleFileTransferCompleted(FileTransferStatus::Cancelled);
    Drain();
    EXPECT_EQ(Toasts().size(), before);
}

// A failure toast of a batch closes once the same batch completes (a resume after the failure); another batch's
// completion and other toasts leave it.
TEST_F(PeerEventsTest, AFailureToastClosesWhenItsBatchCompletesLater) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    Drain();
    model.Toasts().Clear();
    // Names the batch that the following outcomes belong to. The Drain is needed so that the model
    // knows the id before the next outcome is handled.
    const auto scanned = [&](std::string batch) {
        peer->OnBatchScanned.Raise(BatchScannedEvent{std::move(batch), 10, {}});
        Drain();
    };
    const auto titles = [&] {
        std::vector<QString> out;
        for (const auto& toast : Toasts()) out.push_back(toast.Title);
        return out;
    };
    scanned("batch-1");
    model.HandleFileTransferCompleted(FileTransferStatus::Etc);
    // A toast with no batch behind it, there to show that a completion closes the matching failure
    // and doesn't clear the whole list.
    model.ShowToast(QStringLiteral("Note"), QStringLiteral("kept"), 0, 0);
    Drain();
    ASSERT_EQ(titles(), (std::vector<QString>{"Transfer Failed", "Note"}));
    // batch-1 is still the scanned batch, so this completion belongs to the failure above and
    // takes its toast away.
    model.HandleFileTransferCompleted(FileTransferStatus::Completed);
    Drain();
    EXPECT_EQ(titles(), (std::vector<QString>{"Note"}));

    // This failure is handled while batch-1 is still current, and batch-2 is scanned only
    // afterwards. The completion then belongs to batch-2 and must leave the toast of batch-1.
    // Scanning first would turn the case round and the toast would close.
    model.HandleFileTransferCompleted(FileTransferStatus::CancelledSenderFileLocked);
    scanned("batch-2");
    model.HandleFileTransferCompleted(FileTransferStatus::Completed);
    Drain();
    EXPECT_EQ(titles(), (std::vector<QString>{"Note", "Transfer Cancelled"}));
}

// Follows one transfer from its first bytes to its summary, then a second one in which the
// completion and the final report arrive in the opposite order. Both orders have to end in the
// same success line.
TEST_F(PeerEventsTest, ProgressReportsFromTheCurrentReporterOnlyAndTheSummaryInEitherOrder) {
    // The expected texts hold formatted numbers such as "2.0 KB/s"; with the locale of the machine
    // the decimal sign could differ.
    ViewModelBase::SetUiLocale(QLocale::c());
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    // The report of the first bytes is expected to move the screen from negotiating to
    // transferring, so the negotiating state has to be entered first.
    ASSERT_TRUE(model.TryFire(T::StartNegotiation));

    // Called twice on purpose: each call gives the peer a new reporter, and the second call
    // retires the first one.
    model.TrackProgress();
    model.TrackProgress();
    const auto reporters = peer->Reporters();
    // Stops here on a wrong count, since both entries are indexed below.
    ASSERT_EQ(reporters.size(), 2u);
    ProgressInfo running;
    // 1024 of 4096 bytes makes the 25 percent checked below. The 2s is passed in and shown as it
    // is: the 3072 bytes left at 2048 per second would take 1.5 seconds, so the model evidently
    // doesn't work it out again.
    running.BytesTransferred = 1024;
    running.TotalBytes = 4096;
    running.SpeedBytesPerSecond = 2048;
    running.EstimatedTimeRemaining = 2s;
    reporters[0](running);  // the older reporter
    // The older reporter has the same values as the newer one gets next. If its report counted,
    // the state would already be transferring here.
    Drain();
    EXPECT_EQ(model.State(), S::InRoom_Negotiating);
    EXPECT_FALSE(model.showStructuredProgress());

    reporters[1](running);  // the first bytes move the screen to transferring
    Drain();
    EXPECT_EQ(model.State(), S::InRoom_Transferring);
    EXPECT_TRUE(model.showStructuredProgress());
    EXPECT_DOUBLE_EQ(model.progressPercentage(), 25.0);
    EXPECT_EQ(model.progressBytesText(), QStringLiteral("1 KB of 4 KB"));
    EXPECT_EQ(model.progressSpeedText(), QStringLiteral("2.0 KB/s"));
    EXPECT_EQ(model.progressEtaText(), QStringLiteral("2s"));

    // While storage waits, the bytes go on but speed and time left are hidden.
    peer->OnStorageStateChanged.Raise(TransferStorageState::WaitingForPeer);
    // The report still carries its speed of 2048 and its 2 seconds, so the empty texts below come
    // from the waiting storage and not from missing values. Only the byte count moves, from 1 KB
    // to 2 KB.
    running.BytesTransferred = 2048;
    reporters[1](running);
    Drain();
    EXPECT_EQ(model.progressBytesText(), QStringLiteral("2 KB of 4 KB"));
    EXPECT_TRUE(model.progressSpeedText().isEmpty());
    EXPECT_TRUE(model.progressEtaText().isEmpty());

    // Completion first, then the final report amends the success line.
    model.HandleFileTransferCompleted(FileTransferStatus::Completed);
    // The numbers agree with each other: 4096 bytes in 2 seconds are 2048 bytes per second, which
    // the summary writes as "2 KB/s" while the running speed was written "2.0 KB/s".
    ProgressInfo final;
    final.BytesTransferred = 4096;
    final.TotalBytes = 4096;
    final.IsFinal = true;
    final.AttemptBytesTransferred = 4096;
    final.Elapsed = 2s;
    final.AverageSpeedBytesPerSecond = 2048;
    // This report arrives after the completion has set the success line, so the model has to go
    // back and add the bracketed part to a line already shown.
    reporters[1](final);
    Drain();
    const QString completed = QStringLiteral("Transfer completed successfully. (4 KB transferred in 2s (2 KB/s average))");
    EXPECT_EQ(model.successMessage(), completed);
    EXPECT_EQ(model.progressText(), QStringLiteral("Finishing up..."));
    EXPECT_FALSE(model.showStructuredProgress());

    // The final report first: the completion reads the summary.
    ASSERT_TRUE(model.TryFire(T::FinishTransfer));
    // The screen has to leave the first transfer and negotiate again before the second can be
    // tracked.
    ASSERT_TRUE(model.TryFire(T::StartNegotiation));
    model.TrackProgress();
    // The reporter of the first transfer is retired by the TrackProgress above, so the newest one
    // must be used. The Drain that follows lets the summary arrive before the completion.
    peer->Reporters().back()(final);
    Drain();
    // The success line is checked without a Drain in between: it is set within this call, from the
    // summary already there.
    model.HandleFileTransferCompleted(FileTransferStatus::Completed);
    EXPECT_EQ(model.successMessage(), completed);
}

// An offer that can't be shown must still be answered, or the sender would go on waiting. A hidden
// window and a missing dialog port lead to the same refusal.
TEST_F(PeerEventsTest, AnOfferThatNeedsTheDialogIsRefusedWhileTheWindowIsHidden) {
    MainWindowViewModel& model = Make();
    m_dialogs.Visible = false;
    auto peer = Connect();
    Deliver(*peer, Offer('1', 100));
    EXPECT_EQ(Answer(*peer), "REJECTED:UNWANTED");
    // The answer goes out before the handling is over, so wait for its end before checking that no
    // dialog was opened.
    ASSERT_TRUE(PumpUntil([&] { return model.OfferHandling().IsCompleted(); }, kLong));
    EXPECT_TRUE(m_dialogs.Offers.empty());

    // Without any dialogs the same holds.
    MainWindowViewModel& bare = Make(false);
    // This peer is created and started by hand on the second model. The cast is unchecked and is
    // valid only while the fixture has the model create RecordingPeer sessions.
    auto other = std::static_pointer_cast<RecordingPeer>(bare.CreateSessionPeer(true));
    other->Start();
    Deliver(*other, Offer('2', 100));
    EXPECT_EQ(Answer(*other), "REJECTED:UNWANTED");
}

// Auto-accept is switched on from the start, yet the first offer still opens the dialog. The one
// thing that changes before the second offer is the peer info in the room, so that is what
// decides.
TEST_F(PeerEventsTest, TheWaitingRoomAcceptsOnlyOnItsOwnIdentifiedSessionAndOtherwiseAsks) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make();
    const auto folder = m_dir.Path() / "waiting";
    std::filesystem::create_directories(folder);
    model.settings()->SetWaitingSaveFolder(QString::fromStdString(folder.string()));
    model.settings()->SetWaitingAutoAccept(true);

    // No identity of the peer from the room's signaling yet: the user is asked.
    auto peer = Connect();
    // Refuses at once, so a dialog that opens is seen both in the answer and in the count of
    // offers.
    m_dialogs.OnOffer = [](FileOfferDialogViewModel& offer) -> boost::asio::awaitable<void> {
        offer.TryReject();
        co_return;
    };
    Deliver(*peer, Offer('3', 100));
    EXPECT_EQ(Answer(*peer), "REJECTED:UNWANTED");
    ASSERT_EQ(m_dialogs.Offers.size(), 1u);

    // With the room's identity the waiting folder takes the offer without a dialog.
    model.room()->SetCurrentPeerInfo(std::make_shared<PeerInfo>());
    // The first offer has been answered but its handling may still be running; the next one is
    // delivered only when that has ended.
    ASSERT_TRUE(PumpUntil([&] { return model.OfferHandling().IsCompleted(); }, kLong));
    Deliver(*peer, Offer('4', 100));
    const std::string ready = Answer(*peer);
    // The number after "READY:" is the byte offset at which the sender is to begin, 0 here as
    // nothing is staged. The part after the bar isn't fixed by this test.
    EXPECT_EQ(ready.rfind("READY:0|", 0), 0u) << ready;
    // Still the one dialog of the first offer: the second was taken without asking.
    EXPECT_EQ(m_dialogs.Offers.size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[UI] Auto-accepting transfer to " + folder.string()).size(), 1u);
}

TEST_F(PeerEventsTest, TheWaitingRoomResumesStagedBytesAndRecordsTheReceiveAsInspected) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make(true, true);
    const std::filesystem::path folder = m_dir.Path() / "waiting";
    // The staging folder is named after the batch id, so the id here, the folder and the offer
    // below must use the same digit, or the staged bytes would not be found.
    const std::string batchId(64, '9');
    const std::filesystem::path staging = folder / (".bx_part_" + batchId);
    // Forty of the hundred offered bytes are already on disk, which is where the offset in the
    // answer and in the log line comes from.
    testkit::WriteFile(staging / "report.pdf", std::string(40, 'x'));
    model.settings()->SetWaitingSaveFolder(QString::fromStdString(folder.string()));
    model.settings()->SetWaitingAutoAccept(true);
    auto peer = Connect();
    model.room()->SetCurrentPeerInfo(std::make_shared<PeerInfo>());

    Deliver(*peer, Offer('9', 100));
    const std::string ready = Answer(*peer);
    // The sender is told to go on at byte 40; a fresh receive would answer 0.
    EXPECT_EQ(ready.rfind("READY:40|", 0), 0u) << ready;
    EXPECT_TRUE(m_dialogs.Offers.empty());
    EXPECT_EQ(log.LinesStartingWith("[UI] Auto-accept folder inspection. Batch=" + batchId + ", Folder=" +
                                    folder.string() + ", Status=1, Offset=40")
                  .size(),
              1u);

    // The pending receive names the inspected staging folder, so that a restart resumes from it.
    TransferSessionManager store(m_database);
    // Read through a store of the test's own, so the record is taken from the database file and
    // not from the model's memory.
    const std::optional<PendingReceiveTransfer> saved =
        testkit::RunAwaitable(m_pool.GetExecutor(), store.LoadReceiveSessionAsync(batchId), kLong);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->SaveFolder, folder.string());
    EXPECT_EQ(saved->StagingFolderPath, staging.string());
    EXPECT_EQ(saved->TotalBytes, 100);
    EXPECT_EQ(saved->FileCount, 1);
    // The stored manifest must equal the offered one in every character, not just describe the
    // same file.
    EXPECT_EQ(saved->ManifestJson, Manifest('9', 100));
    // Accepting leaves the staged bytes as they are. A file cut to zero or stretched to its full
    // size here would no longer agree with the offset of 40.
    EXPECT_EQ(std::filesystem::file_size(staging / "report.pdf"), 40u);
}

TEST_F(PeerEventsTest, APeerCancellationClosesTheOpenDialogAsRefused) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    Deliver(*peer, Offer('5', 100));
    // No OnOffer is set in this test, so nothing answers the dialog. The cancellation has to meet
    // an open dialog, hence the wait.
    ASSERT_TRUE(PumpUntil([&] { return model.CurrentOfferDialog() != nullptr; }, kLong));
    // The model deletes the dialog once it is answered: only its answer is kept.
    const Task<FileOfferAnswer> answer = model.CurrentOfferDialog()->Answer();
    Deliver(*peer, "CANCELLED:OFFER_CANCELLED");
    ASSERT_TRUE(PumpUntil([&] { return answer.IsCompleted(); }, kLong));
    // The cancellation completes the dialog's own answer, with an empty first part and false. The
    // code awaiting the dialog goes on as after a refusal and needs no second way out.
    EXPECT_EQ(*answer.TryGetResult(), (FileOfferAnswer{std::nullopt, false}));
    ASSERT_TRUE(PumpUntil([&] { return model.OfferHandling().IsCompleted(); }, kLong));
    EXPECT_EQ(model.CurrentOfferDialog(), nullptr);
    EXPECT_TRUE(log.Contains(spdlog::level::info, "[UI] Incoming offer dialog interrupted by peer cancellation."));
}

// ---- Staged selection and pending transfers ----

TEST_F(PeerEventsTest, StagingCollapsesFoldersAndSkipsRepeats) {
    // The cases build on each other: the model isn't reset between them, so each expected list
    // holds what the earlier rows staged. Adding or moving a row changes the ones after it.
    MainWindowViewModel& model = Make();
    struct Case {
        std::vector<std::string> Added;
        QStringList Staged;
        QString Summary;
    };
    // The first row drops cover.png because its folder is staged as well. The second adds blank
    // entries and repeats, and nothing changes. The third differs in letter case alone and counts
    // as another item, giving three.
    const Case cases[] = {
        {{"/data/album", "/data/album/cover.png", "/data/notes.txt"},
         {"/data/album", "/data/notes.txt"},
         "2 items ready to share"},
        {{"/data/album", " ", "", "/data/notes.txt"}, {"/data/album", "/data/notes.txt"}, "2 items ready to share"},
        {{"/data/Album"}, {"/data/album", "/data/notes.txt", "/data/Album"}, "3 items ready to share"},
    };
    for (const Case& c : cases) {
        model.AddStagedItems(c.Added);
        EXPECT_EQ(model.StagedItems(), c.Staged);
        EXPECT_EQ(model.stagedSelectionSummary(), c.Summary);
    }
    // SetStagedItems replaces the list where AddStagedItems extends it: from three items it goes
    // to one, which also shows the singular form of the summary.
    model.SetStagedItems({QStringLiteral("/one")});
    EXPECT_EQ(model.stagedSelectionSummary(), QStringLiteral("1 item ready to share"));
}

TEST_F(PeerEventsTest, PendingRowsListSendsByTheirAcceptedItemsThenReceives) {
    ViewModelBase::SetUiLocale(QLocale::c());
    MainWindowViewModel& model = Make();
    // Five paths, more than a summary lists: three names are shown and the rest become "(+2
    // more)". The trailing slash of "/d/b/" must not end up as an empty name.
    PendingSendTransfer five;
    five.BatchId = "send-5";
    five.TotalBytes = 2048;
    five.Paths = {"/d/a.txt", "/d/b/", "/d/c.txt", "/d/e.txt", "/d/f.txt"};
    five.Timestamp = "2026-01-02 03:04:05";
    PendingSendTransfer partial;  // the receiver took only b and e
    partial.BatchId = "send-partial";
    partial.TotalBytes = 20;
    partial.Paths = {"/d/a.txt", "/d/b", "/d/e.txt"};
    // Neither entry lies under a.txt. One lies inside the folder b and the other is e.txt itself,
    // so two of the three paths remain. The byte ranges 0 to 10 and 10 to 20 add up to the total
    // of 20.
    partial.AcceptedFiles = {{"/d/b/x.bin", "b/x.bin", 10, 0, 10, {}}, {"/d/e.txt", "e.txt", 10, 10, 20, {}}};
    PendingReceiveTransfer one;
    one.BatchId = "receive-1";
    one.TotalBytes = 1536;
    one.FileCount = 1;
    one.Timestamp = "2026-01-02 03:04:06";
    model.ApplyLoadedTransfers({five, partial}, {one});

    ObjectListModel<PendingTransferDisplay>& rows = model.PendingTransfers();
    ASSERT_EQ(rows.count(), 3);
    EXPECT_EQ(rows.At(0)->summary(), QStringLiteral("2 KB \u2022 5 items \u2022 a.txt, b, c.txt (+2 more)"));
    EXPECT_EQ(rows.At(0)->directionLabel(), QStringLiteral("\u2191 Sending"));
    EXPECT_EQ(rows.At(0)->timestamp(), QStringLiteral("2026-01-02 03:04:05"));
    EXPECT_EQ(rows.At(0)->SourcePaths().size(), 5);
    EXPECT_EQ(rows.At(1)->summary(), QStringLiteral("20 B \u2022 2 items \u2022 b, e.txt"));
    // The filter covers the source paths too and not just the summary; a row that is sent again
    // would otherwise offer the refused a.txt once more.
    EXPECT_EQ(rows.At(1)->SourcePaths(), (QStringList{"/d/b", "/d/e.txt"}));
    EXPECT_TRUE(rows.At(2)->isReceiving());
    // 1536 bytes are 1.5 KB. A receive row shows the count of its files without names.
    EXPECT_EQ(rows.At(2)->summary(), QStringLiteral("1.5 KB \u2022 1 item"));
    EXPECT_EQ(rows.At(2)->removeTooltip(),
              QStringLiteral("Remove this pending transfer AND delete the partially received files"));

    // Loading replaces the rows and doesn't add to them, so two empty lists leave nothing behind.
    model.ApplyLoadedTransfers({}, {});
    EXPECT_EQ(rows.count(), 0);
}

TEST_F(PeerEventsTest, ReceivePolicyNoticesBecomeToastsExceptForWebhookRejectionsAndOverwrites) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    Drain();
    model.Toasts().Clear();
    // This notice and the last one are both of kind Blocked; the rejection status alone keeps this
    // one from becoming a toast.
    ReceivePolicyNotice webhook;
    webhook.Kind = ReceivePolicyNoticeKind::Blocked;
    webhook.RejectionStatus = FileTransferStatus::RejectedWebhook;
    ReceivePolicyNotice overwrite;
    overwrite.Kind = ReceivePolicyNoticeKind::Overwrite;
    ReceivePolicyNotice skipped;
    skipped.Kind = ReceivePolicyNoticeKind::Skipped;
    // The text is built from the number of items, two here, and the detail below must not appear
    // in it. For the blocked notice it is the other way round and the detail is the text.
    skipped.Items = {"a", "b"};
    skipped.Detail = "not shown";
    ReceivePolicyNotice blocked;
    blocked.Kind = ReceivePolicyNoticeKind::Blocked;
    blocked.Detail = "The destination already has these items.";
    for (const auto& notice : {webhook, overwrite, skipped, blocked}) {
        peer->OnReceivePolicyNotice.Raise(notice);
    }
    // Drained twice so that work queued during the first round is run as well; the exact count
    // below would otherwise miss a toast that comes late.
    Drain();
    Drain();
    const auto toasts = Toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].Message,
              QStringLiteral("2 selected item(s) skipped. Existing destination files were not overwritten."));
    EXPECT_EQ(toasts[0].Kind, 2);
    EXPECT_TRUE(toasts[0].Persistent);
    EXPECT_EQ(toasts[1].Message, QStringLiteral("The destination already has these items."));
    EXPECT_EQ(toasts[1].Kind, 3);
    EXPECT_TRUE(model.Toasts().At(1)->hasAction());
}

TEST_F(PeerEventsTest, CancellingAnOfferWhileGatheringSendsNothingToThePeer) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    peer->SetIsSending(true);
    peer->Fire(PeerTrigger::OfferSent);
    Drain();
    ASSERT_EQ(model.State(), S::InRoom_Negotiating);
    // Back to gathering on the screen while the session still negotiates.
    ASSERT_TRUE(model.TryFire(T::Cancel));
    // These triggers go to the model and not to the peer, so the two now disagree: the screen
    // gathers files while the session still negotiates. The cancel has to go by the screen.
    ASSERT_TRUE(model.TryFire(T::StartGathering));
    // Empties the queue of what the offer left there, so that the next text found can only come
    // from the cancel.
    while (peer->TakeQueued()) {
    }
    Await(model.CancelBatchOfferAsync());
    EXPECT_EQ(peer->TakeQueued(), std::nullopt);
    // The session isn't moved either, as a cancel during gathering concerns an offer the peer has
    // not been told of.
    EXPECT_EQ(peer->State(), PeerState::Negotiating);

    ASSERT_TRUE(model.TryFire(T::StartNegotiation));
    Await(model.CancelBatchOfferAsync());
    // The same call, made while the screen negotiates, now tells the peer and brings the room back
    // to idle.
    EXPECT_EQ(peer->TakeQueued(), std::optional<std::string>("CANCELLED:OFFER_CANCELLED"));
    ASSERT_TRUE(PumpUntil([&] { return model.State() == S::InRoom_Idle; }, kLong));
}

// ---- Saved receive sessions ----

TEST_F(PeerEventsTest, AReOfferAfterALostTransferResumesWithoutADialogWhileAnotherBatchIsAsked) {
    testkit::LogCapture log;
    MainWindowViewModel& model = Make(true, true);
    const std::filesystem::path folder = m_dir.Path() / "saved";
    std::filesystem::create_directories(folder);
    PendingReceiveTransfer saved;
    // The session is stored before the peer connects, as an earlier run would have left it. Its
    // staging folder is named but never created, which is why the resume below starts at byte 0.
    saved.BatchId = std::string(64, '6');
    saved.SaveFolder = folder.string();
    saved.StagingFolderPath = (folder / (".bx_part_" + saved.BatchId)).string();
    saved.TotalBytes = 100;
    saved.FileCount = 1;
    saved.ManifestJson = Manifest('6', 100);
    TransferSessionManager store(m_database);
    testkit::RunAwaitable(m_pool.GetExecutor(), store.SaveReceiveSessionAsync(saved), kLong);
    // Any dialog ends in a refusal, so an offer that should resume by itself but asks the user
    // would be answered with REJECTED.
    m_dialogs.OnOffer = [](FileOfferDialogViewModel& offer) -> boost::asio::awaitable<void> {
        offer.TryReject();
        co_return;
    };

    auto peer = Connect();
    // Set once the room is entered: entering it would take the flag for the resume.
    ReconnectInfo info;
    info.WasTransferring = true;
    model.SetReconnectInfo(info);
    Deliver(*peer, Offer('7', 100));  // another batch: fresh, so the user is asked
    EXPECT_EQ(Answer(*peer), "REJECTED:UNWANTED");
    EXPECT_EQ(m_dialogs.Offers.size(), 1u);
    EXPECT_TRUE(log.Contains(spdlog::level::info, "[UI] No exact pending receive session for batch " +
                                                      std::string(64, '7') + "; treating offer as fresh."));
    // Handling of the refused offer must end before the saved batch is offered.
    ASSERT_TRUE(PumpUntil([&] { return model.OfferHandling().IsCompleted(); }, kLong));

    Deliver(*peer, Offer('6', 100));  // the saved batch: resumed into its folder without a dialog
    const std::string ready = Answer(*peer);
    EXPECT_EQ(ready.rfind("READY:0|", 0), 0u) << ready;
    // Still one dialog, the one for the other batch.
    EXPECT_EQ(m_dialogs.Offers.size(), 1u);
    EXPECT_TRUE(log.Contains(spdlog::level::info, "[UI] Auto-resuming receive after reconnect. Batch: " + saved.BatchId));
    // The source in this line tells a resume after a reconnect from the other ways of accepting
    // without a dialog, and the folder is the one from the saved session.
    EXPECT_EQ(log.LinesStartingWith("[UI] Accepting receive offer. Source=ReconnectAutoResume, Batch=" + saved.BatchId +
                                    ", SaveFolder=" + folder.string())
                  .size(),
              1u);
}

TEST_F(PeerEventsTest, ASavedApprovalThatNoLongerMatchesTheOfferRefusesItAndTellsThePeer) {
    testkit::LogCapture log;
    Make(true, true);
    PendingReceiveTransfer saved;
    saved.BatchId = std::string(64, '8');
    saved.SaveFolder = m_dir.Path().string();
    saved.StagingFolderPath = (m_dir.Path() / (".bx_part_" + saved.BatchId)).string();
    // The session was saved for 99 bytes while the offer below has 100. The batch id is the same,
    // so the session is found, and the comparison with the approved manifest is what fails.
    saved.TotalBytes = 99;
    saved.FileCount = 1;
    saved.ManifestJson = Manifest('8', 99);
    saved.ApprovedManifestJson = Manifest('8', 99);  // the file has changed size since
    TransferSessionManager store(m_database);
    testkit::RunAwaitable(m_pool.GetExecutor(), store.SaveReceiveSessionAsync(saved), kLong);

    auto peer = Connect();
    Deliver(*peer, Offer('8', 100));
    EXPECT_EQ(Answer(*peer), "REJECTED:UNWANTED");
    // A mismatch isn't handed to the user as a fresh offer: it is refused without a dialog.
    EXPECT_TRUE(m_dialogs.Offers.empty());
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[Webhook] Could not restore the saved approval for " + saved.BatchId));
    // Exactly one text was queued before the refusal, so the peer learns the reason first. ASSERT
    // guards the index in the next line.
    ASSERT_EQ(m_skipped.size(), 1u);
    const auto told = PeerWebhookMessage::TryDecode(m_skipped[0]);
    ASSERT_TRUE(told) << m_skipped[0];
    EXPECT_EQ(told->State, PeerWebhookState::PreApprovalFailed);
    ASSERT_TRUE(told->Message);
    EXPECT_NE(told->Message->find("Your transfer couldn't be approved due to a webhook failure on your peer's side."),
              std::string::npos);
}

// ---- Webhook notices ----

TEST_F(PeerEventsTest, ThePeersWebhookStatesShowEachNoticeOnceAndOneAfterAnother) {
    MainWindowViewModel& model = Make();
    auto peer = Connect();
    // Keeps each notice open until the test sets its gate, which makes the order of the notices
    // visible.
    m_dialogs.HoldMarkdown = true;
    // Encodes a state as the peer would send it. Without a text the model has to use wording of
    // its own.
    const auto webhook = [](PeerWebhookState state, std::optional<std::string> text) {
        return PeerWebhookMessage::Encode(PeerWebhookMessage{state, std::move(text)});
    };
    Deliver(*peer, webhook(PeerWebhookState::PreChecking, std::nullopt));
    Drain();
    EXPECT_EQ(model.statusMessage(), QStringLiteral("Waiting for approval..."));
    EXPECT_EQ(model.Phase(), TransferPhase::PreChecking);
    EXPECT_FALSE(model.DiagnosticsAllowed());  // no connection test while the webhook decides

    Deliver(*peer, webhook(PeerWebhookState::PreRejected, std::nullopt));
    Deliver(*peer, webhook(PeerWebhookState::PreRejected, std::string("## Again")));  // the same state: no notice
    // The markdown travels as Base64 behind its prefix. It arrives while the rejection notice is
    // open, so it has to queue behind it.
    Deliver(*peer, "MARKDOWN:" + Base64Encode(std::string_view("Call me about the **invoice**.")));
    Drain();
    EXPECT_EQ(model.Phase(), TransferPhase::None);
    EXPECT_TRUE(model.DiagnosticsAllowed());
    // Gathering files blocks the connection test in the same way as the pre-check did, and
    // clearing the phase frees it again.
    model.room()->SetConnectionPhase(QStringLiteral("Gathering files..."));
    EXPECT_FALSE(model.DiagnosticsAllowed());
    model.room()->SetConnectionPhase({});
    EXPECT_TRUE(model.DiagnosticsAllowed());
    EXPECT_TRUE(model.statusMessage().isEmpty());
    ASSERT_EQ(m_dialogs.Markdowns.size(), 1u);  // the next notice waits for this one to be closed
    // The parts are title, text and level, joined by bars. The peer sent no text for this state,
    // so the title and body are the model's defaults.
    EXPECT_EQ(m_dialogs.Markdowns[0], "Transfer rejected|## Transfer rejected\n\nThe transfer was not approved.|0");

    // After the rejection notice the peer's refusal adds no "declined" toast.
    model.Toasts().Clear();
    // In the status table both of these outcomes produce a toast. Here the user has already read
    // the reason in the notice, so neither may add one.
    model.HandleFileTransferCompleted(FileTransferStatus::RejectedUnwanted);
    model.HandleFileTransferCompleted(FileTransferStatus::RejectedWebhook);
    Drain();
    EXPECT_TRUE(Toasts().empty());

    // Closing the first notice lets the second one open; until this gate is set the list stays at
    // one entry.
    m_dialogs.MarkdownGates[0].TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return m_dialogs.Markdowns.size() == 2; }, kLong));
    EXPECT_EQ(m_dialogs.Markdowns[1], "Notice|Call me about the **invoice**.|2");

    // Delivered while the second notice is still open, so it can't show before the next gate is
    // set.
    Deliver(*peer, webhook(PeerWebhookState::PostRejected, std::nullopt));
    Drain();
    m_dialogs.MarkdownGates[1].TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return m_dialogs.Markdowns.size() == 3; }, kLong));
    EXPECT_EQ(m_dialogs.Markdowns[2],
              "Review needed|## Review needed\n\nThe recipient received your files, but something was wrong with "
              "them.|1");
    // The chain ends only when the last notice is closed; waiting for it keeps a notice from still
    // being open when the test is torn down.
    m_dialogs.MarkdownGates[2].TrySetResult();
    ASSERT_TRUE(PumpUntil([&] { return model.WebhookNoticeChain().IsCompleted(); }, kLong));
}

}  // namespace
}  // namespace brevantix::main_window_peer_events_test

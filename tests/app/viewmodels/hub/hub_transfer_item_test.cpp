// One member-side hub transfer row: the restore mapping, the derived flags and texts, the transitions, the checkpoint
// and the notification order.
#include <gtest/gtest.h>

#include <QLocale>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "app/services/hub/visitor/hub_visitor_transfer_port.hpp"
#include "app/utils/app_runtime.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix::hub_transfer_item_test {

using S = HubTransferItemState;
using L = HubTransferLifecycle;
using Row = HubTransferItemViewModel;
using testkit::PumpUntil;

// The numbers are reused by the expectations below: 512 of 2048 bytes is 25 percent, and two files
// give "2 items" when no item names are set. A test that changes one of them has to change those
// texts too.
HubTransferSessionRecord Record(L state, HubTransferDirection direction = HubTransferDirection::Download) {
    auto record = HubTransferSessionRecord::Create();
    record.TransferId = Guid::NewGuid();
    record.ProjectRef = "AB12CD34EF56AB12CD34";
    record.Direction = direction;
    record.State = state;
    record.TotalBytes = 2048;
    record.BytesTransferred = 512;
    record.FileCount = 2;
    return record;
}

// The code of a destination conflict. Rows failed with it count as blocked by the receiving side's
// save mode, unlike rows failed with the plain code "failed".
std::string Conflict() {
    return TransferStatusMessages::RejectionCode(FileTransferStatus::RejectedDestinationConflict);
}

// Expected texts contain decimal separators, so the fixture pins the shared UI locale to C and
// puts the previous one back afterwards. The tests can then switch locale without affecting those
// that follow.
class HubTransferRowTest : public testkit::UiTest {
protected:
    HubTransferRowTest() : m_saved(ViewModelBase::UiLocale()) { ViewModelBase::SetUiLocale(QLocale::c()); }
    ~HubTransferRowTest() override { ViewModelBase::SetUiLocale(m_saved); }

    // A null runtime selects the desktop one, so a test passes a runtime just to see the container
    // behaviour. The restoring flag is what separates a row read back from the store from one
    // created in this session.
    std::unique_ptr<Row> Make(HubTransferSessionRecord record, bool restoring = false,
                              const AppRuntime* runtime = nullptr) {
        return std::make_unique<Row>(std::move(record), restoring, m_clock, nullptr,
                                     runtime != nullptr ? runtime : &m_desktop);
    }
    std::unique_ptr<Row> Make(L state, HubTransferDirection direction = HubTransferDirection::Download) {
        return Make(Record(state, direction));
    }
    // A transferring row whose connection was lost: waiting for the reconnect.
    std::unique_ptr<Row> Waiting() {
        auto row = Make(L::Transferring);
        row->MarkReadyToResume(false, true);
        EXPECT_EQ(row->State(), S::WaitingForReconnect);
        return row;
    }

    // Rows share this clock, and time stands still unless a test advances it, so timestamps can be
    // compared exactly.
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    AppRuntime m_desktop{WindowPresentationProfile::Desktop, "/my-stuff", "/tmp"};
    AppRuntime m_container{WindowPresentationProfile::Container, "/my-stuff", "/tmp"};

private:
    // Initialised from the current locale before the constructor body replaces it.
    QLocale m_saved;
};

// A stored state that describes running work can't be true after a restart, so restoring turns it
// into ReadyToResume. Queued and the settled states are kept, and a new row takes the stored state
// unchanged.
TEST_F(HubTransferRowTest, RestoredRowsComeBackReadyUnlessSettled) {
    struct Case {
        L Stored;
        bool Restoring;
        S Shown;
    };
    // The two rows with false repeat Transferring and Gathering without restoring, to show that
    // the flag and not the state causes the mapping. The value 99 matches no known state and falls
    // back to Failed instead of being treated as resumable.
    const std::vector<Case> cases = {
        {L::Gathering, true, S::ReadyToResume},      {L::Preparing, true, S::ReadyToResume},
        {L::PreChecking, true, S::ReadyToResume},    {L::Transferring, true, S::ReadyToResume},
        {L::Paused, true, S::ReadyToResume},         {L::PostProcessing, true, S::ReadyToResume},
        {L::Deferring, true, S::ReadyToResume},      {L::Cancelling, true, S::ReadyToResume},
        {L::Queued, true, S::Queued},                {L::Failed, true, S::Failed},
        {L::Completed, true, S::Completed},          {L::CancelledByOwner, true, S::CancelledByOwner},
        {L::Transferring, false, S::Transferring},   {L::Gathering, false, S::Gathering},
        {static_cast<L>(99), true, S::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Stored)) + (c.Restoring ? " restored" : " new"));
        auto row = Make(Record(c.Stored), c.Restoring);
        EXPECT_EQ(row->State(), c.Shown);
        // The row writes back the state it shows, not the one it was loaded with. A row stored as
        // Gathering and restored shows ReadyToResume and is saved as that.
        EXPECT_EQ(row->ToRecord().State, Row::ToLifecycle(c.Shown));
    }
    // A restored transferring row reads as ready, can be resumed and deleted, and is pending.
    auto restored = Make(Record(L::Transferring), true);
    EXPECT_EQ(restored->StateText(), "Ready to resume");
    EXPECT_TRUE(restored->CanResume());
    EXPECT_TRUE(restored->CanDeletePending());
    EXPECT_TRUE(restored->IsPending());
    // Waiting for a reconnect is stored as ready to resume.
    EXPECT_EQ(Waiting()->ToRecord().State, L::ReadyToResume);
}

// The five flags are checked together because they overlap: a row may be pending without being
// cancellable, or cancellable without being resumable.
TEST_F(HubTransferRowTest, FlagsFollowPolicyBlocksOtherWindowsAndWhoPaused) {
    struct Case {
        const char* Name;
        // A factory rather than a finished row: the table is built from an initializer list, which
        // copies its elements, and a unique_ptr can't be copied.
        std::function<std::unique_ptr<Row>()> Make;
        // The expected values in the table are positional and follow this order.
        bool Pending, Resume, Cancel, DeletePending, Progress;
    };
    const std::vector<Case> cases = {
        {"blocked failure without retry",
         [&] {
             // The conflict code with no retry kind leaves nothing to retry, so the row is neither
             // pending nor resumable and can just be deleted.
             auto row = Make(L::Transferring);
             row->MarkFailed(Conflict(), "Blocked.", HubTransferRetryKind::None);
             return row;
         },
         false, false, false, true, false},
        {"blocked failure with a retry",
         [&] {
             // The same code with a retry kind is different: choosing another destination can
             // help, so the row becomes pending and resumable again.
             auto row = Make(L::Transferring);
             row->MarkFailed(Conflict(), "Blocked.", HubTransferRetryKind::ChooseDestination);
             return row;
         },
         true, true, false, true, true},
        {"ordinary failure",
         [&] {
             // A retry kind of None does not block by itself. With an ordinary error code the row
             // can still be resumed.
             auto row = Make(L::Transferring);
             row->MarkFailed("failed", "Broke.", HubTransferRetryKind::None);
             return row;
         },
         true, true, false, true, true},
        {"active elsewhere",
         [&] {
             // A ready row would normally be pending and resumable. Being active in another window
             // switches off those flags but leaves the progress visible.
             auto row = Make(L::ReadyToResume);
             row->SetIsActiveElsewhere(true);
             return row;
         },
         false, false, false, false, true},
        {"paused by the owner",
         [&] {
             // The member can't lift a pause the owner made, but can still cancel.
             auto row = Make(L::Transferring);
             row->MarkPaused(PauseInitiator::Remote);
             return row;
         },
         false, false, true, false, true},
        {"paused by both",
         [&] {
             // With both sides paused, the member has a pause of their own to lift, so resume is
             // offered although the owner's pause remains.
             auto row = Make(L::Transferring);
             row->MarkPaused(PauseInitiator::Both);
             return row;
         },
         false, true, true, false, true},
        {"waiting for the reconnect", [&] { return Waiting(); }, false, false, true, false, true},
        {"queued", [&] { return Make(L::Queued); }, true, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto row = c.Make();
        EXPECT_EQ(row->IsPending(), c.Pending);
        EXPECT_EQ(row->CanResume(), c.Resume);
        EXPECT_EQ(row->CanCancel(), c.Cancel);
        EXPECT_EQ(row->CanDeletePending(), c.DeletePending);
        EXPECT_EQ(row->ShowProgress(), c.Progress);
    }
    // A blocked failure shows the rejection's title and can still be dismissed.
    auto blocked = Make(L::Transferring);
    blocked->MarkFailed(Conflict(), "Blocked.", HubTransferRetryKind::None);
    EXPECT_EQ(blocked->StateText(), "Transfer blocked by receiving save mode");
    EXPECT_TRUE(blocked->CanDismiss());
    EXPECT_TRUE(blocked->HasError());
    // Another window's row offers no command at all.
    auto elsewhere = Make(L::Transferring);
    elsewhere->SetIsActiveElsewhere(true);
    // Adding a storage wait checks that the storage commands stay refused in this state as well.
    elsewhere->SetStorageState(TransferStorageState::WaitingForLocal);
    EXPECT_EQ(elsewhere->StateText(), "Active in another app window");
    EXPECT_FALSE(elsewhere->CanPause() || elsewhere->CanResume() || elsewhere->CanCancel() ||
                 elsewhere->CanRetryStorage() || elsewhere->CanSaveForLater() || elsewhere->CanDeletePending());
}

// Conditions are piled onto the same row from weakest to strongest. Its state stays Transferring,
// yet the text moves from the upload to the storage wait, then the destination check, then the
// other window. Reordering the checks in StateText breaks one of these steps.
TEST_F(HubTransferRowTest, StateTextTakesTheFirstMatch) {
    auto row = Make(L::Transferring, HubTransferDirection::Upload);
    EXPECT_EQ(row->StateText(), "Uploading...");
    row->SetStorageState(TransferStorageState::WaitingForPeer);
    EXPECT_EQ(row->StateText(), "Your peer is waiting for their external storage to reconnect...");
    // No speed is shown while storage is waiting, though the row still counts as transferring and
    // can be saved for later.
    EXPECT_FALSE(row->SpeedText());
    EXPECT_TRUE(row->CanSaveForLater());
    row->SetReceiveApproval(ReceiveApprovalState::Inspecting);
    EXPECT_EQ(row->StateText(), "Checking destination...");
    // While the destination is being inspected, the row can't be paused.
    EXPECT_FALSE(row->CanPause());
    row->SetIsActiveElsewhere(true);
    EXPECT_EQ(row->StateText(), "Active in another app window");
    // Paused rows keep their pause text while storage waits.
    auto paused = Make(L::Transferring);
    paused->SetStorageState(TransferStorageState::WaitingForLocal);
    paused->MarkPaused(PauseInitiator::Both);
    EXPECT_EQ(paused->StateText(), "Paused by you and project owner");
    auto waiting = Waiting();
    // The destination check outranks the text of a transferring row but not that of a row waiting
    // for its reconnect.
    waiting->SetReceiveApproval(ReceiveApprovalState::Inspecting);
    EXPECT_EQ(waiting->StateText(), "Reconnecting...");
    EXPECT_EQ(Make(L::Gathering)->StateText(), "Gathering files...");
    EXPECT_EQ(Make(L::Gathering, HubTransferDirection::Upload)->StateText(), "Scanning files...");
    EXPECT_EQ(Make(L::CancelledByOwner)->StateText(), "Cancelled by project owner");
    EXPECT_EQ(Make(L::Failed)->StateText(), "Transfer failed");
    // A ready row has a state text, as the restore test shows, but does not ask for it to be
    // displayed.
    EXPECT_FALSE(Make(L::ReadyToResume)->ShowStateText());
    EXPECT_TRUE(Waiting()->ShowStateText());
    EXPECT_EQ(Make(L::Failed)->OutcomeBrush(), "#FFCD5C5C");
}

// The row waits for a reconnect when the resume is automatic, it was not deferred and it was not
// paused. In the other cases it becomes ReadyToResume and the user has to act.
TEST_F(HubTransferRowTest, MarkReadyToResumeMatrix) {
    struct Case {
        const char* Name;
        L From;
        bool Paused;
        bool Deferred;
        bool Automatic;
        S To;
        // The lease does not simply follow the target state. A deferring row that asks for
        // automatic resume ends in ReadyToResume and still keeps it, while a paused row that asks
        // for the same loses it.
        bool KeepsLease;
    };
    const std::vector<Case> cases = {
        {"lost while transferring, automatic", L::Transferring, false, false, true, S::WaitingForReconnect, true},
        {"lost while transferring", L::Transferring, false, false, false, S::ReadyToResume, false},
        {"saved for later", L::Transferring, false, true, false, S::ReadyToResume, false},
        {"saved for later while deferring", L::Deferring, false, true, true, S::ReadyToResume, true},
        {"lost while paused, automatic asked", L::Transferring, true, false, true, S::ReadyToResume, false},
        {"lost while finalizing", L::Finalizing, false, false, false, S::ReadyToResume, false},
        {"lost while gathering, automatic", L::Gathering, false, false, true, S::WaitingForReconnect, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto row = Make(c.From);
        // The pause is applied to a live row rather than stored in the record, so there is a known
        // initiator for the check below to see cleared.
        if (c.Paused) {
            row->MarkPaused(PauseInitiator::Local);
        }
        // Set in each case, so that a missing lease afterwards means it was dropped and not that
        // it never existed.
        row->SetAuthorizationLease("lease");
        row->MarkReadyToResume(c.Deferred, c.Automatic);
        EXPECT_EQ(row->State(), c.To);
        EXPECT_EQ(row->RetryKind(), HubTransferRetryKind::Resume);
        EXPECT_EQ(row->PauseInitiator(), PauseInitiator::None);
        EXPECT_EQ(row->AuthorizationLease().has_value(), c.KeepsLease);
    }
    // ClearAutoResume acts only while waiting.
    auto waiting = Waiting();
    waiting->ClearAutoResume();
    EXPECT_EQ(waiting->State(), S::ReadyToResume);
    // A row that is not waiting must keep its outcome; otherwise clearing the automatic resume
    // would turn a failure into a resumable row.
    auto failed = Make(L::Failed);
    failed->ClearAutoResume();
    EXPECT_EQ(failed->State(), S::Failed);
}

// Resting states move to Gathering. A row already transferring or completed keeps its state, so a
// stray call neither restarts running work nor reopens a finished row.
TEST_F(HubTransferRowTest, BeginAttemptFromEachState) {
    struct Case {
        const char* Name;
        std::function<std::unique_ptr<Row>()> Make;
        S To;
    };
    const std::vector<Case> cases = {
        {"queued", [&] { return Make(L::Queued); }, S::Gathering},
        {"ready", [&] { return Make(L::ReadyToResume); }, S::Gathering},
        {"failed", [&] { return Make(L::Failed); }, S::Gathering},
        {"waiting", [&] { return Waiting(); }, S::Gathering},
        {"transferring", [&] { return Make(L::Transferring); }, S::Transferring},
        {"completed", [&] { return Make(L::Completed); }, S::Completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto row = c.Make();
        // Errors are planted on all the rows, including those whose state does not change, because
        // the clearing applies there too.
        row->SetErrorCode("failed");
        row->SetErrorDetail("Broke.");
        // Moves time past the row's creation, so a timestamp left over from then can't satisfy the
        // check below.
        m_clock->Advance(std::chrono::seconds(3));
        row->BeginAttempt();
        EXPECT_FALSE(row->ErrorCode());
        EXPECT_FALSE(row->ErrorDetail());
        EXPECT_EQ(row->State(), c.To);
        if (c.To == S::Gathering) {
            EXPECT_EQ(row->UpdatedAtUtc(), m_clock->UtcNow());
        }
    }
}

TEST_F(HubTransferRowTest, TextsPreviewsAndSizes) {
    auto record = Record(L::Transferring);
    // The preview names the first three items and counts the rest: eight names give a, b, c and 5
    // more.
    record.Payload.ItemNames = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"});
    auto row = Make(record);
    EXPECT_EQ(row->ItemPreview(), "8 items \u2022 a, b, c (+5 more)");
    record.Payload.ItemNames = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"only"});
    EXPECT_EQ(Make(record)->ItemPreview(), "1 item \u2022 only");
    // Without names the preview falls back to the file count, and a count of 1 takes the singular.
    record.Payload.ItemNames.reset();
    record.FileCount = 1;
    EXPECT_EQ(Make(record)->ItemPreview(), "1 item");
    EXPECT_EQ(Make(L::Queued, HubTransferDirection::Upload)->DestinationText(), "Hub destination");
    EXPECT_EQ(Make(L::Queued)->DestinationText(), "Download destination");

    struct Size {
        std::int64_t Bytes;
        const char* C;
        const char* German;
    };
    // Negative sizes are clamped to zero. 1536 / 1024 gives 1.5, with the separator taken from the
    // locale, while whole values show no decimals. TB is the largest unit, so 1024 to the fifth
    // power stays "1024 TB" instead of moving up.
    const std::vector<Size> sizes = {
        {-5, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1536, "1.5 KB", "1,5 KB"},
        {1024LL * 1024 * 1024 * 1024 * 1024, "1024 TB", "1024 TB"},
    };
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.Bytes);
        ViewModelBase::SetUiLocale(QLocale::c());
        EXPECT_EQ(Row::FormatSize(size.Bytes).toStdString(), size.C);
        ViewModelBase::SetUiLocale(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(Row::FormatSize(size.Bytes).toStdString(), size.German);
    }
    // 512 of 2048 bytes. Unlike sizes, percentages keep their decimal even when it is zero.
    ViewModelBase::SetUiLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Make(L::Transferring)->ProgressText(), "25,0%");
    ViewModelBase::SetUiLocale(QLocale::c());

    // Progress: a zero total shows 0 unless completed; the total shows 100.0%.
    auto empty = Record(L::Transferring);
    empty.TotalBytes = 0;
    EXPECT_EQ(Make(empty)->ProgressText(), "0.0%");
    EXPECT_FALSE(Make(empty)->ShowProgress());
    EXPECT_EQ(Make(empty)->BytesText(), "2 items");
    empty.State = L::Completed;
    EXPECT_EQ(Make(empty)->ProgressText(), "100.0%");
    auto full = Make(L::Transferring);
    full->ApplyDiskProgress(2048);
    EXPECT_EQ(full->ProgressText(), "100.0%");
    EXPECT_EQ(full->BytesText(), "2 KB of 2 KB");
    // A negative disk position is clamped to zero instead of giving a negative percentage.
    full->ApplyDiskProgress(-4);
    EXPECT_EQ(full->BytesTransferred(), 0);

    ProgressInfo report;
    // The report's total of 4096 replaces the record's 2048, and the final byte count below
    // depends on that.
    report.BytesTransferred = 1024;
    report.TotalBytes = 4096;
    report.SpeedBytesPerSecond = 1536;
    report.EstimatedTimeRemaining = std::chrono::seconds(61);
    report.AverageSpeedBytesPerSecond = 1024;
    report.Elapsed = std::chrono::seconds(4);
    auto moving = Make(L::Gathering);
    // The first progress report also moves a gathering row on to Transferring, with no separate
    // call.
    moving->UpdateProgress(report);
    EXPECT_EQ(moving->State(), S::Transferring);
    EXPECT_EQ(moving->SpeedText(), "1.5 KB/s");
    EXPECT_EQ(moving->EtaText(), "1m 1s");
    moving->MarkCompleted();
    EXPECT_EQ(moving->State(), S::Completed);
    // Completion raises the transferred bytes from the last reported 1024 to the full total, so a
    // finished row does not stop short of 100 percent.
    EXPECT_EQ(moving->BytesTransferred(), 4096);
    EXPECT_EQ(moving->FinalStatsText(), "4 KB in 4s (1 KB/s average)");
    // The elapsed time and average of the last report are kept in the payload, so the final line
    // can be rebuilt from a stored record.
    EXPECT_EQ(moving->ToRecord().Payload.TotalSeconds, 4.0);
    EXPECT_TRUE(moving->CompletedAtUtc());
}

// The duration of the final line agrees with the average beside it, also for transfers shorter than a second.
TEST_F(HubTransferRowTest, FinalStatsDurationAgreesWithTheAverage) {
    struct Case {
        std::int64_t Bytes;
        std::optional<double> Seconds;
        std::optional<double> Average;
        const char* Expected;
    };
    constexpr std::int64_t kMiB = 1024 * 1024;
    // Seconds are rounded to the nearest whole: 1.9 shows as 2s and 1.2 as 1s. A positive time
    // such as 0.83 reads "under 1s", because "0s" or "1s" would contradict 120 MB/s for 100 MB. A
    // duration of zero or none is left out, and the average is shown on its own when there is one.
    const Case cases[] = {
        {100 * kMiB, 0.83, 120.0 * kMiB, "100 MB in under 1s (120 MB/s average)"},
        {100 * kMiB, 1.9, 52.6 * kMiB, "100 MB in 2s (52.6 MB/s average)"},
        {100 * kMiB, 1.2, 83.3 * kMiB, "100 MB in 1s (83.3 MB/s average)"},
        {4096, 61.4, 66.0, "4 KB in 1m 1s (66 B/s average)"},
        {4096, 0.0, std::nullopt, "4 KB"},
        {4096, std::nullopt, 2048.0, "4 KB (2 KB/s average)"},
    };
    for (const auto& c : cases) {
        auto record = Record(L::Completed);
        record.TotalBytes = c.Bytes;
        record.Payload.TotalSeconds = c.Seconds;
        record.Payload.AverageSpeedBytesPerSecond = c.Average;
        // The rows are built directly as completed, so the line comes from the stored payload
        // without a live transfer.
        EXPECT_EQ(Make(record)->FinalStatsText(), c.Expected) << c.Expected;
    }
}

// The checks vary one condition at a time: the runtime, then the direction, and last where the
// path comes from.
TEST_F(HubTransferRowTest, OpenFolderOnlyForACompletedDownloadOnTheDesktop) {
    auto record = Record(L::Completed);
    record.Payload.DestinationPath = "/home/ada/Downloads";
    EXPECT_TRUE(Make(record)->CanOpenFolder());
    // Same record, different runtime: in the container the folder is not offered even though the
    // path is known.
    EXPECT_FALSE(Make(record, false, &m_container)->CanOpenFolder());
    auto upload = record;
    upload.Direction = HubTransferDirection::Upload;
    EXPECT_FALSE(Make(upload)->CanOpenFolder());
    auto row = Make(Record(L::Transferring));
    // This row's record has no destination path, so the folder to open has to come from the
    // finalization result.
    TransferFinalizationResult result;
    result.OpenPath = "/home/ada/Downloads/films";
    result.Files = std::vector<FinalizedTransferFile>{{std::nullopt, "a", 10}, {std::nullopt, "b", 30}};
    // The result is handed over before completion. Its files replace the record's figures: 10 + 30
    // gives a total of 40 instead of 2048.
    row->SetFinalizationResult(result);
    row->MarkCompleted();
    EXPECT_EQ(row->OpenLocationPath(), "/home/ada/Downloads/films");
    EXPECT_EQ(row->FileCount(), 2);
    EXPECT_EQ(row->TotalBytes(), 40);
    EXPECT_TRUE(row->CanOpenFolder());
}

TEST_F(HubTransferRowTest, CheckpointNeedsAManifestAndNarrowsTheSources) {
    auto record = Record(L::Transferring, HubTransferDirection::Upload);
    // Two sources, of which the manifest below covers one.
    record.Payload.SourcePaths =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/src/keep", "/src/gone"});
    auto row = Make(record);
    // A batch id is given but no manifest, which the row needs to know what the checkpoint covers.
    HubTransferCheckpoint empty;
    empty.BatchId = "b1";
    try {
        row->UpdateCheckpoint(empty);
        FAIL() << "an empty manifest was taken";
    } catch (const InvalidDataException& e) {
        EXPECT_STREQ(e.what(), "The transfer checkpoint has no manifest.");
    }
    // The rejected checkpoint must leave no trace: the batch id it carried was not taken over.
    EXPECT_FALSE(row->BatchId());

    NetworkManifest manifest;
    manifest.BatchId = "b1";
    NetworkManifestFile file;
    // The first path segment is what ties a file to its source. "keep" matches the last part of
    // /src/keep and nothing matches /src/gone, so the latter is dropped from the payload.
    file.RelativePath = "keep/one.txt";
    file.Length = 5;
    manifest.Files.push_back(file);
    manifest.TotalVirtualBytes = 5;
    HubTransferCheckpoint checkpoint;
    checkpoint.BatchId = "b1";
    checkpoint.FileCount = 1;
    checkpoint.TotalBytes = 5;
    checkpoint.ManifestJson = CoreJsonContext::Default().Serialize(manifest);
    checkpoint.StagingPath = "/tmp/.bx_part_x";
    row->UpdateCheckpoint(checkpoint);
    EXPECT_EQ(row->BatchId(), "b1");
    EXPECT_EQ(row->TotalBytes(), 5);
    // The checkpoint's file count of 1 replaces the record's 2, and the preview takes its name
    // from the manifest's top-level segment.
    EXPECT_EQ(row->Summary(), "1 item");
    EXPECT_EQ(row->ItemPreview(), "1 item \u2022 keep");
    ASSERT_TRUE(row->Payload().SourcePaths);
    EXPECT_EQ(*row->Payload().SourcePaths, std::vector<std::string>{"/src/keep"});
    // The record built from the row carries the staging path, so a later attempt can find the
    // partial data. It is marked as the client side and names no runner instance.
    const auto stored = row->ToRecord();
    EXPECT_EQ(stored.Payload.StagingPath, "/tmp/.bx_part_x");
    EXPECT_EQ(stored.Side, HubTransferSide::Client);
    EXPECT_FALSE(stored.RunnerInstanceId);
}

// The names are compared as whole lists, so an added, missing, repeated or moved notification
// fails the test. A new derived property has to be added here at its place.
TEST_F(HubTransferRowTest, NotificationsComeInTheirOrderAndCommandsFollow) {
    auto row = Make(L::Transferring);
    std::vector<std::string> names;
    // Connected after construction, so the list holds just what the calls below raise.
    QObject::connect(row.get(), &ViewModelBase::propertyChanged,
                     [&](const QByteArray& name) { names.push_back(name.toStdString()); });
    row->NotifyStateChanged();
    const std::vector<std::string> state = {
        "state",          "resumeAfterReconnect", "progressPercent",   "progressText",      "lifecycle",
        "stateText",      "showStateText",        "isBusy",            "isActionable",      "isTerminal",
        "isPending",      "isPreparing",          "isCompletedResult", "isFailedResult",    "canDismiss",
        "showWaitIndicator", "showProgress",      "hasError",          "isPolicyBlocked",   "outcomeBrush",
        "canPause",       "canRetryStorage",      "canSaveForLater",   "canResume",         "resumeButtonText",
        "canCancel",      "canOpenFolder",        "showActions",       "showFooter",        "openLocationPath",
        "canDeletePending", "finalStatsText"};
    EXPECT_EQ(names, state);
    names.clear();
    row->NotifyProgressChanged();
    EXPECT_EQ(names, (std::vector<std::string>{"showProgress", "progressText", "bytesText", "speedText", "etaText",
                                               "finalStatsText"}));
    // An equal value raises nothing; the storage state raises its own set and re-evaluates the commands.
    names.clear();
    // A new row already holds Available, so this sets the same value again.
    row->SetStorageState(TransferStorageState::Available);
    EXPECT_TRUE(names.empty());
    // The button's state follows canExecuteChanged and not the property names, so it is counted
    // separately. One change of storage state must raise it exactly once.
    QSignalSpy pause(row->PauseCommand(), &CommandBase::canExecuteChanged);
    row->SetStorageState(TransferStorageState::WaitingForLocal);
    EXPECT_EQ(names, (std::vector<std::string>{"storageState", "stateText", "speedText", "etaText", "canRetryStorage",
                                               "canSaveForLater"}));
    EXPECT_EQ(pause.count(), 1);

    // The commands hand their action to the page's handler.
    std::vector<HubTransferUiAction> actions;
    // The handler is a coroutine started on the given executor. The commands return without
    // waiting for it, so the actions have to be pumped for before they are compared.
    row->SetActionHandler(
        [&](QPointer<Row>, HubTransferUiAction action) -> boost::asio::awaitable<void> {
            actions.push_back(action);
            co_return;
        },
        Executor());
    // Both commands are available on a transferring row that waits for local storage. The handler
    // just records the action, so the row's state does not change between the two calls.
    row->PauseCommand()->execute();
    row->SaveForLaterCommand()->execute();
    EXPECT_TRUE(PumpUntil([&] { return actions.size() == 2; }));
    EXPECT_EQ(actions, (std::vector<HubTransferUiAction>{HubTransferUiAction::Pause, HubTransferUiAction::SaveForLater}));
    // The row is still transferring, so there is nothing to resume.
    EXPECT_FALSE(row->ResumeCommand()->canExecute());
}

}  // namespace brevantix::hub_transfer_item_test

// A member's hub download and upload through the hub page against a real owner (hub_hosts_fixture.hpp): each row runs
// one attempt through the coordinator's slot, ends completed, leaves the store and the list, and the file arrives
// intact on the other side.
#include <fstream>
#include <sstream>

#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/rows/hub_transfer_item_view_model.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/app/viewmodels/hub/hub_hosts_fixture.hpp"

namespace brevantix::hub_transfer_hosts_test {

using testkit::JoinedHostsTest;
using testkit::PumpUntil;
constexpr auto kWait = testkit::hosts::kWait;

// Binary mode keeps line endings as they are, so the comparison is byte for byte. A path that
// can't be opened yields an empty string rather than an exception, so a file that never arrived
// fails the content check.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both transfers run in one joined session, one after the other. The steps depend on their order:
// the hub must be browsed before a token can be read, and the download must release the slot
// before the upload starts.
TEST_F(JoinedHostsTest, ADownloadAndAnUploadRunAsStoredRowsAndArriveIntact) {
    Hub().SetNewHubCode(HubCode::DeriveClientCode(m_project.ServerCode));
    const Task<void> adding = SpawnTask(Executor(), Hub().AddJoinedHub(), "add the owner's code");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(PumpUntil([&] { return adding.IsCompleted(); }, kWait));
    // The phase can change before the listing is filled, so the root names are awaited as well.
    // RootNode is dereferenced straight after this.
    ASSERT_TRUE(PumpUntil([&] { return RootNames() == Roots(); }, kWait));
    const std::string token = RootNode("Shared")->Token();

    const auto destination = m_dir.Path() / "downloads";
    std::filesystem::create_directories(destination);
    // Direction is not set here, so this record relies on its default being a download; the upload
    // further down sets it explicitly.
    auto record = HubTransferSessionRecord::Create();
    record.TransferId = Guid::NewGuid();
    record.ProjectRef = Hub().SelectedJoinedHub()->Hub().Code.value_or("");
    record.Payload.DestinationPath = destination.string();
    record.Payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{token});
    // QPointer turns null if the row object is destroyed, which is why the waits below test the
    // pointer before they touch the row.
    QPointer<HubTransferItemViewModel> row = Hub().MemberTransfers().AddHubTransfer(record);
    const Task<void> starting =
        SpawnTask(Executor(), Hub().MemberTransfers().StartHubTransferAttemptAsync(row, false, false), "start the download");
    ASSERT_TRUE(PumpUntil([&] { return starting.IsCompleted(); }, kWait));
    // Failed is named beside IsTerminal so that a broken attempt ends the wait at once. The next
    // assertion then prints the row's error instead of a bare timeout.
    ASSERT_TRUE(PumpUntil([&] { return row && (row->IsTerminal() || row->State() == HubTransferItemState::Failed); },
                          kWait))
        << (row ? row->StateText() : "gone");
    ASSERT_EQ(row->State(), HubTransferItemState::Completed) << row->ErrorDetail().value_or("");
    // The row can read Completed while the coordinator still holds its slot. The upload needs that
    // same slot, so the test waits for Idle before going on.
    ASSERT_TRUE(PumpUntil(
        [&] { return Hub().TransferCoordinator().SlotState() == HubSessionTransferState::Idle; }, kWait));
    // Completion takes the row out of the list but leaves it as the current transfer, so its
    // result can still be shown until it is dismissed.
    EXPECT_EQ(Hub().MemberTransfers().HubTransfers().count(), 0);
    EXPECT_EQ(Hub().MemberTransfers().CurrentHubTransfer(), row.data());
    // A separate store on the member's database reads what was really persisted, not what the view
    // model remembers.
    HubTransferStore store(m_memberDb.ConnectionString());
    EXPECT_FALSE(Await(store.GetAsync(record.TransferId, HubTransferSide::Client)));
    std::optional<std::filesystem::path> arrived;
    // The search is recursive, so the test does not fix the folder the file lands in below the
    // destination. An rfind from position 0 matches just at the start of the name, so it asserts
    // that no entry still carries the staging prefix.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
        if (entry.path().filename() == "brief.txt") arrived = entry.path();
        EXPECT_EQ(entry.path().filename().string().rfind(".bx_part_", 0), std::string::npos) << entry.path();
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(ReadAll(*arrived), "hello");
    EXPECT_TRUE(row->CanOpenFolder());
    // Clears the finished download from the current place before the next transfer is added.
    Hub().MemberTransfers().DismissCompletedHubTransfer();

    // An upload into the owner's upload folder: the owner's copy is identical and the row leaves the store.
    const auto source = m_dir.Path() / "mine" / "notes.txt";
    std::filesystem::create_directories(source.parent_path());
    testkit::WriteFile(source, "from the member");
    auto upload = HubTransferSessionRecord::Create();
    upload.TransferId = Guid::NewGuid();
    upload.ProjectRef = record.ProjectRef;
    upload.Direction = HubTransferDirection::Upload;
    // The owner's folder is addressed by its token; the display name travels beside it as text.
    upload.Payload.DestinationToken = RootNode("Incoming")->Token();
    upload.Payload.DestinationDisplay = "Incoming";
    upload.Payload.SourcePaths = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{source.string()});
    QPointer<HubTransferItemViewModel> sent = Hub().MemberTransfers().AddHubTransfer(upload);
    const Task<void> uploading =
        SpawnTask(Executor(), Hub().MemberTransfers().StartHubTransferAttemptAsync(sent, false, false), "start the upload");
    ASSERT_TRUE(PumpUntil([&] { return uploading.IsCompleted(); }, kWait));
    ASSERT_TRUE(PumpUntil([&] { return sent && (sent->IsTerminal() || sent->State() == HubTransferItemState::Failed); },
                          kWait))
        << (sent ? sent->StateText() : "gone");
    ASSERT_EQ(sent->State(), HubTransferItemState::Completed) << sent->ErrorDetail().value_or("");
    ASSERT_TRUE(PumpUntil(
        [&] { return Hub().TransferCoordinator().SlotState() == HubSessionTransferState::Idle; }, kWait));
    EXPECT_FALSE(Await(store.GetAsync(upload.TransferId, HubTransferSide::Client)));
    // The row's Completed state is the member's view. The owner's file is therefore polled for at
    // its final path before its content is compared.
    EXPECT_TRUE(PumpUntil([&] { return std::filesystem::exists(m_dir.Path() / "incoming" / "notes.txt"); }, kWait));
    EXPECT_EQ(ReadAll(m_dir.Path() / "incoming" / "notes.txt"), "from the member");
}

}  // namespace brevantix::hub_transfer_hosts_test

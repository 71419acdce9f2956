// A member's hub download through the hub page against a real owner (hub_hosts_fixture.hpp): the row runs one
// attempt through the coordinator's slot, ends completed, leaves the store and the list, and the file arrives intact.
#include <fstream>
#include <sstream>

#include "app/viewmodels/hub/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/hub/hub_transfer_item_view_model.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/app/viewmodels/hub/hub_hosts_fixture.hpp"

namespace brevantix::hub_transfer_hosts_test {

using testkit::JoinedHostsTest;
using testkit::PumpUntil;
constexpr auto kWait = testkit::hosts::kWait;

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(JoinedHostsTest, AMemberDownloadRunsAsAStoredRowAndArrivesIntact) {
    Hub().SetNewHubCode(HubCode::DeriveClientCode(m_project.ServerCode));
    const Task<void> adding = SpawnTask(Executor(), Hub().AddJoinedHub(), "add the owner's code");
    ASSERT_TRUE(WaitForPhase("Browsing")) << Hub().JoinedPhaseText();
    ASSERT_TRUE(PumpUntil([&] { return adding.IsCompleted(); }, kWait));
    ASSERT_TRUE(PumpUntil([&] { return RootNames() == std::vector<std::string>{"Shared"}; }, kWait));
    const std::string token = Hub().RemoteTree()->Nodes().At(0)->Token();

    const auto destination = m_dir.Path() / "downloads";
    std::filesystem::create_directories(destination);
    auto record = HubTransferSessionRecord::Create();
    record.TransferId = Guid::NewGuid();
    record.ProjectRef = Hub().SelectedJoinedHub()->Hub().Code.value_or("");
    record.Payload.DestinationPath = destination.string();
    record.Payload.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{token});
    QPointer<HubTransferItemViewModel> row = Hub().AddHubTransfer(record);
    const Task<void> starting =
        SpawnTask(Executor(), Hub().StartHubTransferAttemptAsync(row, false, false), "start the download");
    ASSERT_TRUE(PumpUntil([&] { return starting.IsCompleted(); }, kWait));
    ASSERT_TRUE(PumpUntil([&] { return row && (row->IsTerminal() || row->State() == HubTransferItemState::Failed); },
                          kWait))
        << (row ? row->StateText() : "gone");
    ASSERT_EQ(row->State(), HubTransferItemState::Completed) << row->ErrorDetail().value_or("");
    ASSERT_TRUE(PumpUntil(
        [&] { return Hub().TransferCoordinator().SlotState() == HubSessionTransferState::Idle; }, kWait));
    EXPECT_EQ(Hub().HubTransfers().count(), 0);
    EXPECT_EQ(Hub().CurrentHubTransfer(), row.data());
    HubTransferStore store(m_memberDb.ConnectionString());
    EXPECT_FALSE(Await(store.GetAsync(record.TransferId, HubTransferSide::Client)));
    std::optional<std::filesystem::path> arrived;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(destination)) {
        if (entry.path().filename() == "brief.txt") arrived = entry.path();
        EXPECT_EQ(entry.path().filename().string().rfind(".bx_part_", 0), std::string::npos) << entry.path();
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(ReadAll(*arrived), "hello");
    EXPECT_TRUE(row->CanOpenFolder());
}

}  // namespace brevantix::hub_transfer_hosts_test

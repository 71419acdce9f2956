// The hub page's departure sequence and projects sidebar.
#include "app/viewmodels/hub/page/hub_view_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/utils/app_config.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/task.hpp"
#include "tests/app/viewmodels/hub/prompt_dialogs.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_view_model_test {
namespace {

using testkit::PromptDialogs;

// A page whose member transfer direction the test sets.
class TransferringHub final : public HubViewModel {
public:
    std::optional<HubTransferDirection> Direction;
    std::optional<HubTransferDirection> ClientTransferWakeDirection() const override { return Direction; }
};

class HubViewModelTest : public testkit::UiTest {
protected:
    HubViewModelTest() { m_hub.SetDialogs(&m_dialogs); }

    template <class T>
    Task<T> Start(boost::asio::awaitable<T> work) {
        return SpawnTask(Executor(), std::move(work), "hub page test");
    }
    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        const Task<T> task = Start(std::move(work));
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) {
            std::rethrow_exception(task.Exception());
        }
        return *task.TryGetResult();
    }
    HubViewModel::Continuation Action(int& runs) {
        return [&runs]() -> boost::asio::awaitable<void> {
            ++runs;
            co_return;
        };
    }

    PromptDialogs m_dialogs;
    TransferringHub m_hub;
};

// ---- Departure ----

TEST_F(HubViewModelTest, WithNothingBusyTheDepartureRunsUnpromptedAndTheGuardRestsAgain) {
    int runs = 0;
    EXPECT_TRUE(Run(m_hub.RequestDepartureAsync(Action(runs), false)));
    EXPECT_TRUE(Run(m_hub.RequestDepartureAsync(Action(runs), true)));
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(m_dialogs.Shown.empty());
    EXPECT_EQ(m_hub.DepartureState(), HubDepartureState::Idle);
    EXPECT_TRUE(m_hub.CanLeaveForQuickTransferInvite());
}

TEST_F(HubViewModelTest, ASecondDepartureWhileOneIsAskedIsRefusedAtOnce) {
    m_hub.Direction = HubTransferDirection::Download;
    m_dialogs.Held.emplace();
    int first = 0;
    int second = 0;
    const Task<bool> open = Start(m_hub.RequestDepartureAsync(Action(first), false));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_dialogs.Shown.size() == 1; }));
    EXPECT_EQ(m_hub.DepartureState(), HubDepartureState::Confirming);
    EXPECT_FALSE(m_hub.CanLeaveForQuickTransferInvite());

    EXPECT_FALSE(Run(m_hub.RequestDepartureAsync(Action(second), true)));
    EXPECT_EQ(second, 0);
    EXPECT_EQ(m_dialogs.Shown.size(), 1u);

    m_dialogs.Held->TrySetResult(std::string("Leave"));
    ASSERT_TRUE(testkit::PumpUntil([&] { return open.IsCompleted(); }));
    EXPECT_TRUE(*open.TryGetResult());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(m_hub.DepartureState(), HubDepartureState::Idle);
}

TEST_F(HubViewModelTest, AFailingActionReachesTheCallerAndLeavesTheGuardIdle) {
    HubViewModel::Continuation failing = []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("page change failed");
        co_return;
    };
    EXPECT_THROW(Run(m_hub.RequestDepartureAsync(failing, false)), std::runtime_error);
    EXPECT_EQ(m_hub.DepartureState(), HubDepartureState::Idle);
    int runs = 0;
    EXPECT_TRUE(Run(m_hub.RequestDepartureAsync(Action(runs), false)));
    EXPECT_EQ(runs, 1);
}

TEST_F(HubViewModelTest, ABusyTransferAsksAndOnlyLeaveDeparts) {
    m_hub.Direction = HubTransferDirection::Upload;
    struct Case {
        std::optional<std::string> Pressed;
        bool Departs;
    };
    for (const Case& c : {Case{"Leave", true}, Case{"Stay", false}, Case{std::nullopt, false}}) {
        m_dialogs.Shown.clear();
        m_dialogs.Answer = c.Pressed;
        int runs = 0;
        EXPECT_EQ(Run(m_hub.RequestDepartureAsync(Action(runs), true)), c.Departs) << c.Pressed.value_or("closed");
        EXPECT_EQ(runs, c.Departs ? 1 : 0);
        ASSERT_EQ(m_dialogs.Shown.size(), 1u);
        const CustomMessageBox& box = m_dialogs.Shown[0];
        EXPECT_EQ(box.Title, "Leave active transfer?");
        EXPECT_EQ(box.Text,
                  "A Hub transfer is still active. Leaving disconnects from the Hub and saves the transfer so you "
                  "can resume it later.");
        EXPECT_EQ(box.Icon, MessageBoxIcon::Warning);
        EXPECT_EQ(box.Buttons, (std::vector<std::string>{"Stay", "Leave"}));
        EXPECT_EQ(box.DefaultButton, "Stay");
        EXPECT_EQ(box.CancelButton, "Stay");
        EXPECT_EQ(m_hub.DepartureState(), HubDepartureState::Idle);
    }
}

TEST_F(HubViewModelTest, APromptThatCannotBeShownKeepsThePage) {
    m_hub.Direction = HubTransferDirection::Download;
    m_dialogs.Fail = true;
    testkit::LogCapture log;
    int runs = 0;
    EXPECT_FALSE(Run(m_hub.RequestDepartureAsync(Action(runs), true)));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[Hub] Failed to show the active-transfer departure prompt."));

    TransferringHub windowless;
    windowless.Direction = HubTransferDirection::Download;
    EXPECT_FALSE(Run(windowless.RequestDepartureAsync(Action(runs), false)));
    EXPECT_EQ(runs, 0);
}

// ---- Sidebar ----

struct SidebarSignals {
    explicit SidebarSignals(HubViewModel& hub) {
        QObject::connect(&hub, &ViewModelBase::propertyChanged, &hub,
                         [this](const QByteArray& name) { Names.push_back(name.toStdString()); });
    }
    std::vector<std::string> Names;
};

TEST_F(HubViewModelTest, TheSidebarFollowsTheWidthUntilTheUserChooses) {
    EXPECT_EQ(m_hub.CurrentSidebarState(), SidebarState::AutoExpanded);
    EXPECT_TRUE(m_hub.IsSidebarExpanded());
    EXPECT_EQ(m_hub.SidebarWidth(), 260);
    EXPECT_EQ(m_hub.SidebarSpacing(), 12);
    SidebarSignals raised(m_hub);
    const std::vector<std::string> transition = {"isSidebarExpanded", "sidebarWidth", "sidebarSpacing"};

    struct Step {
        double Width;
        SidebarState After;
        bool Raises;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Step> steps = {
        {1200, SidebarState::AutoExpanded, false}, {999.5, SidebarState::AutoCollapsed, true},
        {500, SidebarState::AutoCollapsed, false}, {0, SidebarState::AutoCollapsed, false},
        {-1, SidebarState::AutoCollapsed, false},  {inf, SidebarState::AutoCollapsed, false},
        {nan, SidebarState::AutoCollapsed, false}, {1000, SidebarState::AutoExpanded, true},
        {1000, SidebarState::AutoExpanded, false},
    };
    for (const Step& step : steps) {
        raised.Names.clear();
        m_hub.UpdateSidebarViewport(step.Width);
        EXPECT_EQ(m_hub.CurrentSidebarState(), step.After) << step.Width;
        EXPECT_EQ(raised.Names, step.Raises ? transition : std::vector<std::string>{}) << step.Width;
    }
    EXPECT_EQ(m_hub.SidebarWidth(), 260);
}

TEST_F(HubViewModelTest, AToggledSidebarKeepsTheUsersChoiceWhateverTheWidth) {
    // Toggled on a wide page: collapsed, and it stays so through narrow and wide again.
    m_hub.ToggleSidebarCommand()->execute();
    EXPECT_EQ(m_hub.CurrentSidebarState(), SidebarState::Collapsed);
    EXPECT_EQ(m_hub.SidebarWidth(), 0);
    EXPECT_EQ(m_hub.SidebarSpacing(), 0);
    m_hub.UpdateSidebarViewport(600);
    m_hub.UpdateSidebarViewport(1400);
    EXPECT_EQ(m_hub.CurrentSidebarState(), SidebarState::Collapsed);
    m_hub.ToggleSidebarCommand()->execute();
    m_hub.UpdateSidebarViewport(600);
    EXPECT_EQ(m_hub.CurrentSidebarState(), SidebarState::Expanded);
    EXPECT_EQ(m_hub.SidebarWidth(), 260);

    // Toggled on a page that folded it: expanded, and narrowing does not fold it again.
    HubViewModel narrow;
    narrow.UpdateSidebarViewport(800);
    narrow.ToggleSidebarCommand()->execute();
    narrow.UpdateSidebarViewport(700);
    narrow.UpdateSidebarViewport(1200);
    narrow.UpdateSidebarViewport(700);
    EXPECT_EQ(narrow.CurrentSidebarState(), SidebarState::Expanded);
    EXPECT_TRUE(narrow.IsSidebarExpanded());
}

// ---- Receive policy ----

TEST_F(HubViewModelTest, PolicyDescriptionsNameTheDefaultAndTreatUnknownValuesAsRename) {
    const auto rename = ReceiveStoragePolicy::Rename;
    const auto folder = ReceiveStoragePolicy::TransferFolder;
    const auto upload = HubPermission::Upload;
    EXPECT_EQ(HubViewModel::OverrideDescription(0, folder, upload),
              "Global default: Always create a transfer folder. " + ReceivePolicyUi::Description(folder, 2));
    EXPECT_EQ(HubViewModel::OverrideDescription(2, rename, upload), ReceivePolicyUi::Description(folder, 2));
    EXPECT_EQ(HubViewModel::OverrideDescription(9, folder, upload), ReceivePolicyUi::Description(rename, 2));
    EXPECT_EQ(HubViewModel::OverrideDescription(3, rename, HubPermission::Download),
              ReceivePolicyUi::Description(ReceiveStoragePolicy::Overwrite, 1));

    // A stored default of 7 counts as Rename; without a selection the index is 0 and the default is described.
    AppConfig config;
    config.HubServerReceivePolicy = static_cast<ReceiveStoragePolicy>(7);
    config.HubClientReceivePolicy = folder;
    m_hub.RefreshReceivePolicyDefaults(config);
    EXPECT_EQ(m_hub.ProjectReceivePolicyDefault(), rename);
    EXPECT_EQ(m_hub.JoinedReceivePolicyDefault(), folder);
    EXPECT_EQ(m_hub.ProjectReceivePolicyIndex(), 0);
    EXPECT_EQ(m_hub.ProjectReceivePolicyDescription(),
              "Global default: Save directly; rename collisions. " + ReceivePolicyUi::Description(rename, 2));
}

}  // namespace
}  // namespace brevantix::hub_view_model_test

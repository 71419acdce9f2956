// The visitor connection of the selected joined hub: the phase texts and flags of every session state, the taskbar
// flashes, the remote tree per catalog connection, the order of ending and starting sessions, and the notices.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include <boost/asio/post.hpp>

#include <thread>

#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_visitor_connection_test {
namespace {

using testkit::JoinedHubTest;
using testkit::kCodeA;
using testkit::kCodeB;
using testkit::kCodeC;
using State = HubVisitorState;

constexpr const char* kFlashLine = "[TaskbarAttention] Requesting user attention.";

class VisitorConnectionTest : public JoinedHubTest {
protected:
    // Joins hub A and waits for the connection to start.
    void JoinA() {
        Seed(kCodeA, "Alpha");
        Run(Hub().LoadJoinedHubsAsync());
        Select(Row(kCodeA));
        ASSERT_EQ(Sessions.size(), 1u);
    }
    // Runs the UI jobs posted so far (they run in posting order).
    void Flush() {
        bool done = false;
        boost::asio::post(Executor(), [&] { done = true; });
        ASSERT_TRUE(testkit::PumpUntil([&] { return done; }));
    }
    // Reports from the join loop's thread and waits until the page applied it.
    void Report(State state) {
        Session().Report(state);
        ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedPhaseText() == Expected(state); }));
        Flush();
    }
    static std::string Expected(State state) {
        switch (state) {
            case State::Disconnected: return "";
            case State::OpeningSignaling: return "Connecting to coordination server...";
            case State::AwaitingAuthorization: return "Waiting for the project owner...";
            case State::AccessDenied: return "Access denied";
            case State::DirectNegotiation: return "Attempting direct connection...";
            case State::RoleSwapNegotiation: return "Bypassing strict firewall...";
            case State::RelayNegotiation: return "Attempting relay connection...";
            case State::Browsing: return "Browsing";
            case State::ReconnectDelay:
            case State::Reconnecting: return "Trying to reconnect...";
            case State::Offline: return "The project is offline or does not exist.";
            case State::AuthenticationRequired: return "Sign in to join this Hub";
            case State::Disconnecting: return "Disconnecting...";
            case State::Failed: return "Connection failed";
        }
        return "?";
    }
};

TEST_F(VisitorConnectionTest, EveryStateSetsItsTextAndFlags) {
    struct Row {
        State Value;
        bool Joining, Status, Retry, Details, Denied;
    };
    const std::vector<Row> rows = {
        {State::Disconnected, false, false, false, false, false},
        {State::OpeningSignaling, true, false, false, false, false},
        {State::AwaitingAuthorization, true, false, false, false, false},
        {State::AccessDenied, false, false, true, false, true},
        {State::DirectNegotiation, true, false, false, false, false},
        {State::RoleSwapNegotiation, true, false, false, false, false},
        {State::RelayNegotiation, true, false, false, false, false},
        {State::Browsing, false, false, false, true, false},
        {State::ReconnectDelay, true, false, false, false, false},
        {State::Reconnecting, true, false, false, false, false},
        {State::Offline, false, true, true, false, false},
        {State::AuthenticationRequired, false, true, true, false, false},
        {State::Disconnecting, false, false, false, false, false},
        {State::Failed, false, true, true, false, false},
    };
    JoinA();
    Session().SetRelay(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(EnumName(row.Value)));
        Report(row.Value);
        EXPECT_EQ(Hub().IsJoining(), row.Joining);
        EXPECT_EQ(Hub().ShowJoinedStatusMessage(), row.Status);
        EXPECT_EQ(Hub().ShowJoinedRetry(), row.Retry);
        EXPECT_EQ(Hub().ShowJoinedConnectionDetails(), row.Details);
        EXPECT_EQ(Hub().ShowJoinedDenied(), row.Denied);
        // The fake reports its relay flag in every state; the page shows what the session says.
        EXPECT_EQ(Hub().JoinedConnectionRoute(), ConnectionRouteStatus::Relay);
        EXPECT_EQ(Hub().JoinedAccessDeniedMessage().has_value(), row.Value == State::AccessDenied);
    }
    // A refusal with the owner's reason shows it; without one, the allowed-list text.
    Session().SetRefusal("Project is closed for today");
    Report(State::AccessDenied);
    EXPECT_EQ(Hub().JoinedAccessDeniedMessage(), "Project is closed for today");
    Report(State::Browsing);
    EXPECT_EQ(Hub().JoinedAccessDeniedMessage(), std::nullopt);
    Session().SetRefusal(std::nullopt);
    Report(State::AccessDenied);
    EXPECT_EQ(Hub().JoinedAccessDeniedMessage(),
              "Your email address is not on this project's allowed list. Ask the project's creator to add you to the "
              "project's members.");

    // Without a session every flag is off and the route is direct.
    Select(nullptr);
    EXPECT_EQ(Hub().JoinedPhaseText(), "");
    EXPECT_FALSE(Hub().IsJoining() || Hub().ShowJoinedRetry() || Hub().ShowJoinedStatusMessage() ||
                 Hub().ShowJoinedDenied() || Hub().ShowJoinedConnectionDetails());
    EXPECT_EQ(Hub().JoinedConnectionRoute(), ConnectionRouteStatus::Direct);
    EXPECT_EQ(Hub().SelectionState(), HubSelectionState::None);
}

TEST_F(VisitorConnectionTest, OnlyAChangeAmongTheStoppedStatesFlashesTheTaskbarAgain) {
    struct Case {
        const char* Name;
        std::vector<State> States;
        std::size_t Flashes;
    };
    const std::vector<Case> cases = {
        {"denied twice", {State::AccessDenied, State::AccessDenied}, 1},
        {"denied then offline", {State::AccessDenied, State::Offline}, 2},
        {"offline, retry, offline", {State::Offline, State::OpeningSignaling, State::Offline}, 2},
        {"failed after browsing", {State::Browsing, State::Failed, State::Failed}, 1},
        {"sign-in needed", {State::AuthenticationRequired}, 0},
    };
    JoinA();
    testkit::LogCapture logs;
    std::size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a state that clears the memory.
        Report(State::OpeningSignaling);
        const std::size_t before = logs.LinesStartingWith(kFlashLine).size();
        for (const State state : c.States) {
            Report(state);
        }
        EXPECT_EQ(logs.LinesStartingWith(kFlashLine).size() - before, c.Flashes);
        total += c.Flashes;
    }
    // Each flash reached the window manager.
    for (std::size_t i = 0; i < total; ++i) {
        const auto call = Wmctrl.WaitForCall();
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(*call, (std::vector<std::string>{"-r", ":ACTIVE:", "-b", "add,demands_attention"}));
    }
}

TEST_F(VisitorConnectionTest, ATreeIsBuiltPerCatalogConnectionAndFollowedAcrossThreads) {
    using hub_tree_test::FileEntry;
    using hub_tree_test::ScriptedCatalog;
    JoinA();
    auto first = std::make_shared<ScriptedCatalog>();
    first->SetFolder("", {FileEntry("readme.txt")});
    Session().SetCatalog(first);
    Session().Accept("owner@example.com", " Studio ", Guid::Parse("11111111-2222-3333-4444-555555555555"));
    Report(State::Browsing);
    QPointer<HubRemoteTreeViewModel> tree = Hub().RemoteTree();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Client(), first.get());
    EXPECT_TRUE(testkit::PumpUntil([&] { return tree->HasNodes(); }));
    // The accepted join names the row and the owner's branding.
    EXPECT_EQ(Row(kCodeA)->Title(), "Studio");
    EXPECT_EQ(Row(kCodeA)->Subtitle(), "owner@example.com");
    EXPECT_TRUE(Hub().JoinedBranding().HasPeer);
    EXPECT_EQ(Hub().HeaderBranding(), Hub().JoinedBranding());

    // Another Browsing on the same connection keeps the tree.
    Report(State::Reconnecting);
    EXPECT_EQ(Hub().RemoteTree(), tree.data());
    Report(State::Browsing);
    EXPECT_EQ(Hub().RemoteTree(), tree.data());

    // A change raised off the UI thread reaches the page's download and upload flags on the UI thread.
    QSignalSpy download(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canDownloadSelectionChanged);
    QSignalSpy upload(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::uploadWizardDestinationTextChanged);
    std::thread([&] { emit tree->propertyChanged("hasSelection"); }).join();
    EXPECT_EQ(download.count(), 0);
    EXPECT_TRUE(testkit::PumpUntil([&] { return download.count() == 1 && upload.count() == 1; }));

    // A new connection brings a new client: a new tree, the old one disposed.
    auto second = std::make_shared<ScriptedCatalog>();
    second->SetFolder("", {FileEntry("other.txt")});
    Session().SetCatalog(second);
    Report(State::Reconnecting);
    Report(State::Browsing);
    ASSERT_NE(Hub().RemoteTree(), nullptr);
    EXPECT_NE(Hub().RemoteTree(), tree.data());
    EXPECT_EQ(Hub().RemoteTree()->Client(), second.get());
    EXPECT_TRUE(tree.isNull() || tree->IsDisposed());
    EXPECT_TRUE(testkit::PumpUntil([&] { return tree.isNull(); }));

    // Leaving drops the tree and the owner's branding.
    Select(nullptr);
    EXPECT_EQ(Hub().RemoteTree(), nullptr);
    EXPECT_FALSE(Hub().JoinedBranding().HasPeer);
}

TEST_F(VisitorConnectionTest, SwitchingHubsEndsTheOldSessionFirstAndDropsItsLateReports) {
    Seed(kCodeA);
    Seed(kCodeB);
    Seed(kCodeC);
    Run(Hub().LoadJoinedHubsAsync());
    testkit::LogCapture logs;
    Select(Row(kCodeA));
    Session().Report(State::AwaitingAuthorization);

    // B while A is still joining: A ends before B's session is made.
    Select(Row(kCodeB));
    EXPECT_EQ(*Calls, (std::vector<std::string>{"select " + kCodeA, "deselect " + kCodeA, "dispose " + kCodeA,
                                                "select " + kCodeB}));
    // A's final reports and anything it still raises do not reach the page.
    EXPECT_EQ(Hub().JoinedPhaseText(), "Connecting to coordination server...");
    Sessions[0]->Report(State::AccessDenied);
    Flush();
    EXPECT_EQ(Hub().JoinedPhaseText(), "Connecting to coordination server...");
    EXPECT_TRUE(logs.LinesStartingWith(kFlashLine).empty());

    // C while B is still ending, then A again: only A gets a session; C's is never made.
    Calls->clear();
    Session().HoldDeselect.emplace("held deselect");
    Hub().SetSelectedJoinedHub(Row(kCodeC));
    Hub().SetSelectedJoinedHub(Row(kCodeA));
    ASSERT_TRUE(testkit::PumpUntil([&] { return Calls->size() == 1; }));
    EXPECT_EQ(Sessions.size(), 2u);
    Sessions[1]->HoldDeselect->TrySetResult();
    Settle();
    EXPECT_EQ(*Calls, (std::vector<std::string>{"deselect " + kCodeB, "dispose " + kCodeB, "select " + kCodeA}));
    EXPECT_EQ(Sessions.size(), 3u);
    EXPECT_EQ(Hub().VisitorSession(), Sessions[2].get());
}

TEST_F(VisitorConnectionTest, WithoutSignInOrHubHostNothingConnectsAndNoticesAreShown) {
    Seed(kCodeA);
    WithSessions = false;
    Run(Hub().LoadJoinedHubsAsync());
    Select(Row(kCodeA));
    EXPECT_EQ(Hub().JoinedErrorMessage(), "Hub browsing is unavailable in this build.");
    EXPECT_EQ(Hub().VisitorSession(), nullptr);
    EXPECT_EQ(Hub().JoinedPhaseText(), "");
    EXPECT_EQ(Hub().SelectionState(), HubSelectionState::JoinedSelected);

    // With a host: a UDP port notice from the join loop becomes a ten-second warning toast.
    Hub().CreateVisitorSession = [this] {
        auto session = std::make_shared<testkit::FakeVisitorSession>(Calls);
        Sessions.push_back(session);
        return std::shared_ptr<IHubVisitorSession>(session);
    };
    Run(Hub().RetryJoinedHub());
    ASSERT_EQ(Sessions.size(), 1u);
    EXPECT_EQ(Hub().JoinedErrorMessage(), std::nullopt);
    testkit::FakeVisitorSession::FromWorker([&] { Session().ConnectionNotice.Raise("UDP port 40000 was busy."); });
    EXPECT_TRUE(testkit::PumpUntil([&] { return Toasts.size() == 1; }));
    EXPECT_EQ(Toasts[0], "Using automatic UDP port|UDP port 40000 was busy.|2|10");

    // Connection details need a live peer.
    Report(State::Browsing);
    Run(Hub().ShowJoinedRelayGuidance());
    EXPECT_EQ(Dialogs.Diagnostics, 0);

    // Signed out, a retry does not reconnect and the old session is kept until deselection.
    SignedIn = false;
    Run(Hub().RetryJoinedHub());
    EXPECT_EQ(Hub().JoinedErrorMessage(), "Sign in to join a Hub.");
    EXPECT_EQ(Sessions.size(), 1u);
}

}  // namespace
}  // namespace brevantix::hub_visitor_connection_test

#pragma once
// A joined hub browsing: hub A selected, its session Browsing over a peer that can (or cannot) carry files, and its
// remote tree listed from a scripted catalog.
#include <memory>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "app/viewmodels/hub/member/hub_remote_tree_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_remote_node_view_model.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/app/viewmodels/hub/scripted_catalog.hpp"

namespace brevantix::testkit {

// Pickers that answer as the test says (PickFolderAsync: Answer, none cancelled; PickPathsAsync: PathAnswers in
// order, then nothing) or fail, recording what they were asked.
class PickerDialogs final : public IDialogs {
public:
    std::optional<std::string> Answer;
    bool Fail = false;
    std::vector<std::pair<std::string, std::string>> Asked;  // title, start folder
    std::vector<std::vector<std::string>> PathAnswers;       // answers of PickPathsAsync, in order
    std::vector<std::pair<std::string, bool>> PathsAsked;    // title, folders

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string, std::string, MessageBoxIcon) override { co_return true; }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource) override { co_return; }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string title, std::string start) override {
        Asked.emplace_back(title, start);
        if (Fail) {
            throw std::runtime_error("no picker");
        }
        co_return Answer;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
    boost::asio::awaitable<std::vector<std::string>> PickPathsAsync(std::string title, std::string,
                                                                    bool folders) override {
        PathsAsked.emplace_back(title, folders);
        if (Fail) {
            throw std::runtime_error("no picker");
        }
        std::vector<std::string> answer;
        if (!PathAnswers.empty()) {
            answer = PathAnswers.front();
            PathAnswers.erase(PathAnswers.begin());
        }
        co_return answer;
    }
};

class BrowsingHubTest : public JoinedHubTest {
protected:
    // Hub A browsing over a peer that carries files, its root listed: "in" (uploads allowed, with a child),
    // "locked" (no uploads), "empty-in" (uploads, no children) and the file "notes.txt".
    void Browse(bool canTransfer = true) {
        Seed(kCodeA, "Alpha");
        Run(Hub().LoadJoinedHubsAsync());
        Select(Row(kCodeA));
        m_catalog = std::make_shared<hub_tree_test::ScriptedCatalog>();
        using hub_tree_test::FileEntry;
        using hub_tree_test::FolderEntry;
        std::vector<HubFileEntry> root{FolderEntry("in"), FolderEntry("locked"), FolderEntry("empty-in", false),
                                       FileEntry("notes.txt")};
        root[0].CanUpload = true;
        root[2].CanUpload = true;
        m_catalog->SetFolder("", root);
        Session().SetCatalog(m_catalog);
        m_peer = std::make_shared<QuicPeer>(quic::SessionCertificate::CreateSelfSigned(), m_worker.Executor());
        m_peer->SetHubCapabilities(canTransfer ? 7 : 1);
        Session().SetPeer(m_peer);
        Session().Report(HubVisitorState::Browsing);
        ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().RemoteTree() != nullptr; }));
        ASSERT_TRUE(testkit::PumpUntil([&] { return Tree().State() == HubRemoteNodeState::Loaded; }));
    }
    HubRemoteTreeViewModel& Tree() { return *Hub().RemoteTree(); }
    HubRemoteNodeViewModel* Node(const std::string& name) {
        for (int i = 0; i < Tree().Nodes().count(); ++i) {
            if (Tree().Nodes().At(i)->Name().toStdString() == name) {
                return Tree().Nodes().At(i);
            }
        }
        return nullptr;
    }
    void SelectDestination(const std::string& name) { Tree().SelectSingle(Node(name)); }

    std::shared_ptr<hub_tree_test::ScriptedCatalog> m_catalog;
    std::shared_ptr<QuicPeer> m_peer;
};

}  // namespace brevantix::testkit

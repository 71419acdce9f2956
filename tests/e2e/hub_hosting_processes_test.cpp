// Several instances of one user, each a real process with a runtime manager, sharing one runtime folder, data
// folder and database: one hosts every active project on the stand-in's hub service, the others mirror it and
// forward to it, and a killed primary is replaced.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "tests/testkit/child_program.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::e2e::hub_hosting_processes_test {
namespace {

// One instance process and every line it printed.
class Instance {
public:
    Instance(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment)
        : m_child(command, environment) {}

    void Send(const std::string& line) { ASSERT_TRUE(m_child.WriteLine(line)); }
    // The first line from `from` on that matches; reads on as needed.
    std::optional<std::string> Await(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                                     std::chrono::milliseconds limit = std::chrono::seconds(45)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::size_t i = from;; ++i) {
            while (i >= m_lines.size()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                auto line = m_child.ReadLine(left);
                if (!line) return std::nullopt;
                m_lines.push_back(*line);
            }
            if (match(m_lines[i])) return m_lines[i];
        }
    }
    std::optional<std::string> AwaitPrefix(const std::string& prefix, std::size_t from = 0) {
        return Await([&](const std::string& line) { return line.starts_with(prefix); }, from);
    }
    // Reads what is there within `limit`; true when a line matched.
    bool Poll(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
        const std::size_t from = m_lines.size();
        return Await(match, from, limit).has_value() ||
               std::any_of(m_lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_lines.size())), m_lines.end(),
                           match);
    }
    std::size_t Mark() const { return m_lines.size(); }
    void Kill() {
        m_child.Kill();
        m_child.Wait();
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    testkit::ChildProgram m_child;
    std::vector<std::string> m_lines;
};

struct SnapshotLine {
    std::string Instance;
    int Projects = 0, Pending = 0, Clients = 0;
    std::string HistoryError;
};

std::optional<SnapshotLine> ReadSnapshot(const std::string& line) {
    if (!line.starts_with("snapshot ")) return std::nullopt;
    std::istringstream words(line.substr(9));
    SnapshotLine value;
    words >> value.Instance >> value.Projects >> value.Pending >> value.Clients >> std::ws;
    std::getline(words, value.HistoryError);
    return value;
}

class HubHostingProcesses : public hub_test::HubCatalogTest {
protected:
    HubHostingProcesses() {
        standin::Options options;
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        std::filesystem::create_directories(m_home.Path() / "run");
        std::filesystem::permissions(m_home.Path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(m_home.Path() / "data");
        Files("big", 3);
        SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1)});
        m_second = Create("Second", hub_test::At(-10));
    }
    ~HubHostingProcesses() override {
        if (HasFailure()) {
            for (std::size_t i = 0; i < m_instances.size(); ++i) {
                for (const auto& line : m_instances[i]->Lines()) std::cerr << "[instance " << i << "] " << line << '\n';
            }
        }
        m_instances.clear();
        m_catalogClient.reset();
        if (m_memberTransport) RunAwait(m_memberTransport->DisposeAsync());
        for (auto& member : m_visitors) RunAwait(member->DisposeAsync());
        m_workers.Stop();
        m_standIn->Stop();
    }

    Instance& StartInstance(std::chrono::milliseconds reconcile = std::chrono::milliseconds(1000)) {
        std::map<std::string, std::string> environment{{"HOME", m_home.Path().string()},
                                                       {"XDG_RUNTIME_DIR", (m_home.Path() / "run").string()},
                                                       {"XDG_DATA_HOME", (m_home.Path() / "data").string()}};
        m_instances.push_back(std::make_unique<Instance>(
            std::vector<std::string>{BREVANTIX_HUB_MANAGER_INSTANCE, m_standIn->WsBase(), m_db.ConnectionString(),
                                     std::to_string(reconcile.count())},
            environment));
        m_instances.back()->Send("start");
        return *m_instances.back();
    }

    template <class T>
    T RunAwait(boost::asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kWait);
    }

    // The member joins the first project through its Hub code and connects to whichever instance hosts it.
    void JoinAsMember() {
        const auto project = *Run(m_projects.GetProjectAsync(m_projectId));
        auto member = std::make_shared<HubClientSignaling>(m_workers.GetExecutor(), m_standIn->WsBase());
        m_visitors.push_back(member);
        ASSERT_TRUE(
            RunAwait(member->ConnectAsync(HubCode::DeriveClientCode(std::string_view(project.ServerCode.value_or(""))),
                                          "member-tok", "MPK"))
                .first);
        ASSERT_TRUE(RunAwait(member->JoinOutcomeTask().WaitAsync()).Accepted);
        auto ladder = testkit::MakeLoopbackLadder(m_home.Path() / "leases-member");
        const auto result = RunAwait(ladder->RunAsync(HubTransportRole::Client, member, "", {}, {}));
        ASSERT_TRUE(result.Connected) << result;
        m_memberTransport = result.Transport;
        auto peer = m_memberTransport->Peer();
        peer->OnHubControlMessage.Add([this](const std::string& message) { m_inbox.Add(message); });
        // The member's catalog client makes the peer a hub peer, which passes hub messages on.
        m_catalogClient = std::make_unique<HubFileCatalogClient>(peer);
    }

    static bool IsSnapshot(const std::string& line, const std::function<bool(const SnapshotLine&)>& match) {
        const auto snapshot = ReadSnapshot(line);
        return snapshot && match(*snapshot);
    }

    testkit::TempDir m_home;
    WorkerPool m_workers{4};
    std::unique_ptr<standin::StandIn> m_standIn;
    HubProject m_second;
    std::vector<std::unique_ptr<Instance>> m_instances;
    std::vector<std::shared_ptr<HubClientSignaling>> m_visitors;
    std::shared_ptr<IHubLadderTransport> m_memberTransport;
    std::unique_ptr<HubFileCatalogClient> m_catalogClient;
    Inbox m_inbox;
};

TEST_F(HubHostingProcesses, OnePrimaryHostsFollowersMirrorAndAKilledPrimaryIsReplaced) {
    auto& first = StartInstance();
    ASSERT_TRUE(first.AwaitPrefix("state Primary"));
    ASSERT_TRUE(first.AwaitPrefix("hosted 2"));
    auto& second = StartInstance();
    auto& third = StartInstance();
    for (auto* follower : {&second, &third}) {
        ASSERT_TRUE(follower->AwaitPrefix("state Follower"));
        ASSERT_TRUE(follower->Await([](const std::string& line) {
            return IsSnapshot(line, [](const SnapshotLine& s) { return s.Projects == 2; });
        }));
    }

    // A follower asks the primary to bring the project online, then the member joins it.
    second.Send("online " + m_projectId.ToString());
    ASSERT_EQ(second.AwaitPrefix("online "), "online Online");
    JoinAsMember();
    ASSERT_TRUE(second.Await([](const std::string& line) {
        return IsSnapshot(line, [](const SnapshotLine& s) { return s.Clients == 1; });
    }));

    // A follower's "project_changed" reaches the member through the primary.
    auto snapshot = *Run(m_projects.LoadSnapshotAsync(m_projectId));
    const auto revision =
        Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, hub_test::At(30))).Project.Revision;
    second.Send("notify " + m_projectId.ToString());
    ASSERT_TRUE(second.AwaitPrefix("notified"));
    const auto invalidated = [&] {
        for (const auto& message : m_inbox.WithPrefix("HUB_FS_INVALIDATED:")) {
            if (message.find("\"revision\":" + std::to_string(revision)) != std::string::npos) return true;
        }
        return false;
    };
    for (int i = 0; i < 5 && !invalidated(); ++i) {
        m_inbox.WaitFor("HUB_FS_INVALIDATED:", m_inbox.WithPrefix("HUB_FS_INVALIDATED:").size() + 1);
    }
    EXPECT_TRUE(invalidated());

    // A follower's creator command goes to the primary's runtime and its result comes back.
    second.Send("command Pause " + m_projectId.ToString() + " " + Guid::NewGuid().ToString());
    const auto result = second.AwaitPrefix("result ");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "result 0 This transfer is no longer active.");

    // What the primary leaves unfinished when it is killed mid-transfer.
    HubTransferStore store(m_db.ConnectionString());
    auto row = HubTransferSessionRecord::Create();
    row.TransferId = Guid::NewGuid();
    row.Side = HubTransferSide::Owner;
    row.ProjectRef = m_projectId.ToString();
    row.MemberRef = m_memberId.ToString();
    row.State = HubTransferLifecycle::Transferring;
    Run(store.UpsertAsync(row));

    const auto secondMark = second.Mark();
    const auto thirdMark = third.Mark();
    first.Kill();
    Instance* promoted = nullptr;
    for (int round = 0; round < 60 && promoted == nullptr; ++round) {
        for (auto* candidate : {&second, &third}) {
            if (candidate->Poll([](const std::string& line) { return line == "changed Primary"; },
                                std::chrono::milliseconds(250))) {
                promoted = candidate;
                break;
            }
        }
    }
    ASSERT_NE(promoted, nullptr);
    Instance& other = promoted == &second ? third : second;
    const auto otherMark = promoted == &second ? thirdMark : secondMark;
    ASSERT_TRUE(promoted->AwaitPrefix("log [HubRuntime] This instance is now the Hub primary."));
    // The other follower shows the host reconnecting, then takes the new primary's first snapshot.
    const auto reconnecting = other.Await(
        [](const std::string& line) {
            return IsSnapshot(line,
                              [](const SnapshotLine& s) { return s.HistoryError == "The Hub host is reconnecting."; });
        },
        otherMark);
    ASSERT_TRUE(reconnecting);
    ASSERT_TRUE(other.Await(
        [](const std::string& line) {
            return IsSnapshot(
                line, [](const SnapshotLine& s) { return s.HistoryError == "-" && s.Projects == 2 && s.Pending == 1; });
        },
        otherMark));
    EXPECT_EQ(Run(store.GetAsync(row.TransferId, HubTransferSide::Owner))->State, HubTransferLifecycle::ReadyToResume);

    // An orderly stop tells the follower first; it then hosts.
    const auto mark = other.Mark();
    promoted->Send("stop");
    ASSERT_TRUE(promoted->AwaitPrefix("stopped"));
    ASSERT_TRUE(other.AwaitPrefix("log [HubRuntime] Primary announced exit; waiting for the mutex handoff.", mark));
    ASSERT_TRUE(other.AwaitPrefix("log [HubRuntime] This instance is now the Hub primary.", mark));
    ASSERT_TRUE(other.AwaitPrefix("hosted 2", mark));
}

// A guest of the primary's broker in the test process, for reports no window would send.
class RawGuest {
public:
    RawGuest(const asio::any_io_executor& executor, const std::filesystem::path& home)
        : m_executor(executor),
          m_broker(std::make_shared<HubIpcBroker>(Guid::NewGuid(), executor, (home / "run").string(), std::nullopt,
                                                  (home / "data" / "BrevantixData" / "hub-ipc.secret").string())) {}
    ~RawGuest() { testkit::RunAwaitable(m_executor, m_broker->DisposeAsync(), kWait); }

    bool Connect() { return testkit::RunAwaitable(m_executor, m_broker->TryConnectAsync(std::chrono::seconds(5)), kWait); }
    // The primary's answer to one report with this payload.
    std::optional<HubIpcEnvelope> Report(const std::string& payload) {
        HubIpcEnvelope notice;
        notice.Kind = std::string(hub_ipc_kind::ClientTransferActivity);
        notice.InstanceId = m_broker->InstanceId();
        notice.Payload = payload;
        return testkit::RunAwaitable(m_executor, m_broker->RequestAsync(notice, std::chrono::seconds(5)), kWait);
    }

private:
    asio::any_io_executor m_executor;
    std::shared_ptr<HubIpcBroker> m_broker;
};

TEST_F(HubHostingProcesses, ThePrimaryKeepsTheFollowersMemberTransfersAwake) {
    auto& primary = StartInstance();
    ASSERT_TRUE(primary.AwaitPrefix("state Primary"));
    ASSERT_TRUE(primary.AwaitPrefix("log [HubRuntime] This instance is now the Hub primary."));
    auto& downloader = StartInstance();
    auto& uploader = StartInstance();
    ASSERT_TRUE(downloader.AwaitPrefix("state Follower"));
    ASSERT_TRUE(uploader.AwaitPrefix("state Follower"));
    const auto remote = [&](std::size_t from) { return primary.AwaitPrefix("remote ", from); };

    auto mark = primary.Mark();
    downloader.Send("activity Download");
    ASSERT_TRUE(downloader.AwaitPrefix("activity"));
    EXPECT_EQ(remote(mark), "remote Hub download");
    mark = primary.Mark();
    uploader.Send("activity Upload");
    ASSERT_TRUE(uploader.AwaitPrefix("activity"));
    EXPECT_EQ(remote(mark), "remote Hub download + Hub upload");

    // A follower that already reported its direction sends nothing for the same value, and a repeated or
    // refused report changes nothing: between this mark and the primary's "mark" only the raw guest's own
    // entry and its removal are announced.
    mark = primary.Mark();
    uploader.Send("activity Upload");
    ASSERT_TRUE(uploader.AwaitPrefix("activity", uploader.Mark()));
    {
        RawGuest guest(m_workers.GetExecutor(), m_home.Path());
        ASSERT_TRUE(guest.Connect());
        const auto refused = guest.Report(R"({"direction":7})");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->Kind, "error");
        EXPECT_EQ(refused->Error, "invalid_transfer_activity");
        for (const char* payload : {"not json", R"({"direction":null})", R"({"direction":1})", R"({"direction":1})",
                                    R"({"direction":null})"}) {
            const auto answer = guest.Report(payload);
            ASSERT_TRUE(answer) << payload;
            EXPECT_EQ(answer->Kind, std::string(payload) == "not json" ? "error" : "pong") << payload;
        }
    }
    primary.Send("mark");
    const auto marked = primary.AwaitPrefix("mark", mark);
    ASSERT_TRUE(marked);
    std::vector<std::string> announced;
    for (std::size_t i = mark; i < primary.Lines().size() && primary.Lines()[i] != "mark"; ++i) {
        if (primary.Lines()[i].starts_with("remote ")) announced.push_back(primary.Lines()[i]);
    }
    EXPECT_EQ(announced, (std::vector<std::string>{"remote Hub download + Hub upload", "remote Hub download + Hub upload"}));

    // The upload's window ends: its entry goes with its connection.
    mark = primary.Mark();
    uploader.Kill();
    EXPECT_EQ(remote(mark), "remote Hub download");

    // The primary stops hosting: the map empties with one announcement.
    mark = primary.Mark();
    primary.Send("stop");
    ASSERT_TRUE(primary.AwaitPrefix("stopped", mark));
    std::vector<std::string> cleared;
    for (std::size_t i = mark; i < primary.Lines().size(); ++i) {
        if (primary.Lines()[i].starts_with("remote ")) cleared.push_back(primary.Lines()[i]);
    }
    EXPECT_EQ(cleared, std::vector<std::string>{"remote -"});
}

}  // namespace
}  // namespace brevantix::e2e::hub_hosting_processes_test

// One application instance for the multi-process hosting tests: a runtime manager over the real election, broker
// and repositories, whose runtimes register on the stand-in's hub service. It reads commands on standard input,
// one per line, and answers on standard output, one line per event.
//
// Arguments: <hub signaling base URL> <database connection string> <reconcile interval in ms>.
// Commands: "start" (answers "state <first decision>"), "online <project>" ("online <status>"), "command <kind>
// <project> <transfer>" (a creator command against the epoch of the snapshot shown; "result <0|1> <error>"), "notify
// <project>" ("notified"), "activity <Download|Upload|none>" (this window's member-side transfer; "activity"),
// "mark" ("mark"), "stop" ("stopped"). Events: "changed <state>", "hosted <count>", "snapshot <instance> <projects>
// <pending> <hosted clients> <history error or ->", "remote <wake reason or ->" for every change of the followers'
// transfers, and "log <text>" for the "[HubRuntime]" lines. End of input stops everything and exits.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/services/hub/hosting/hub_managed_runtime_adapter.hpp"
#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "tests/connect/loopback_ladder.hpp"
#include "tests/e2e/line_program.hpp"

using namespace brevantix;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using testkit::PrintLine;
using testkit::RunToEnd;

// Missing parts get a placeholder, so the line keeps all its fields: two projects, no monitoring
// and no hosted clients give \"snapshot <id> 2 0 0 -\". Pending must be set whenever monitoring
// is, as it is read without a check.
std::string Describe(const HubRuntimeSnapshot& snapshot) {
    const auto& monitoring = snapshot.ServerMonitoring;
    return "snapshot " + snapshot.InstanceId.ToString() + " " +
           std::to_string(snapshot.Projects ? snapshot.Projects->size() : 0) + " " +
           std::to_string(monitoring ? monitoring->Pending->size() : 0) + " " +
           std::to_string(snapshot.HostedClientCount) + " " +
           (monitoring && monitoring->HistoryError ? *monitoring->HistoryError : std::string("-"));
}

}  // namespace

// Wires up one instance, subscribes to its events, then handles commands one at a time on the main
// thread while the pool does the asynchronous work. Event lines can therefore appear between a
// command and its answer.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: hub_manager_instance <ws base> <connection string> <reconcile ms>\n";
        return 2;
    }
    // Installed as the default logger before any component exists, so lines logged while they are
    // being built reach the sink too. The debug level lets the detailed lines through.
    auto logger = std::make_shared<spdlog::logger>("instance", std::make_shared<testkit::HubLogLineSink>());
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    const std::string wsBase = argv[1];
    const std::string connection = argv[2];
    // The value must start with a whole number, as stoll throws otherwise.
    const auto interval = std::chrono::milliseconds(std::stoll(argv[3]));

    WorkerPool pool(4);
    const auto executor = pool.GetExecutor();
    auto election = std::make_shared<HubHostElection>(executor);
    // The broker takes the election's instance id, so both stand for the same instance towards the
    // other processes.
    auto broker = std::make_shared<HubIpcBroker>(election->InstanceId(), executor);
    auto projects = std::make_shared<HubProjectRepository>(connection);
    auto members = ForMemberRepository(std::make_shared<const HubMemberRepository>(connection));
    // One owner signaling serves the whole process; each project gets its own channel on it in the
    // factory below.
    auto owner =
        HubOwnerSignaling::Create(executor, wsBase,
                                  [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                                      co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
                                  },
                                  {});
    // XDG_RUNTIME_DIR must be set by whoever starts the program. The instance id in the folder
    // name keeps the port leases of instances running side by side apart.
    const auto leases =
        std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / ("leases-" + election->InstanceId().ToString());
    auto ladder = testkit::MakeLoopbackLadder(leases);
    // Captures by value, so the factory holds its own shared pointers to the owner, repositories
    // and ladder for as long as the manager keeps it. Runtimes share these and differ in channel
    // and project id.
    HubRuntimeFactory factory = [=](const HubProject& project) -> std::shared_ptr<IHubManagedRuntime> {
        auto channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(owner, project.ServerCode.value_or(""));
        HubProjectRuntime::Dependencies deps;
        deps.Executor = executor;
        deps.Members = members;
        deps.Projects = projects;
        // The runtime reaches the channel through this port, while the adapter returned below gets
        // the same channel directly. Both must be given the one object, or they would follow
        // different channels.
        deps.Channel = ForProjectChannel(channel);
        deps.Ladder = ladder;
        deps.SettingsConnectionString = connection;
        return ForProjectRuntime(HubProjectRuntime::Create(project.ProjectId, std::move(deps)), channel);
    };
    HubRuntimeManager::Options options;
    options.ReconcileInterval = interval;
    auto manager = HubRuntimeManager::Create(executor, election, broker, projects, factory, options);
    // The handlers are added before the first command is read, so the changes that \"start\"
    // causes are reported from the first one on.
    manager->ElectionStateChanged.Add(
        [](HubHostElectionState state) { PrintLine("changed " + std::string(EnumName(state))); });
    // The manager stores this handler, so a shared pointer in it would make the manager own itself
    // and the reset at the end would not free it. If the manager is already gone, the lock fails
    // and no line is printed.
    manager->HostedProjectsChanged.Add([weak = std::weak_ptr<HubRuntimeManager>(manager)] {
        if (auto self = weak.lock()) PrintLine("hosted " + std::to_string(self->HostedRuntimes().size()));
    });
    manager->SnapshotChanged.Add([](const HubRuntimeSnapshot& snapshot) { PrintLine(Describe(snapshot)); });
    manager->RemoteClientTransfersChanged.Add([weak = std::weak_ptr<HubRuntimeManager>(manager)] {
        if (auto self = weak.lock()) PrintLine("remote " + self->RemoteClientTransferWakeReason().value_or("-"));
    });

    std::string line;
    // Each command is run to its end before the next line is read, so answers come in the order of
    // the commands.
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        // A command that throws is answered with a \"failed\" line and the loop goes on, so one
        // bad command does not end the instance.
        try {
            if (command == "start") {
                // The account is set before the start, so the manager already has it when it takes
                // its first decision.
                RunToEnd(executor, manager->SetAccountAsync(std::string("owner@example.test"), false));
                const auto state = RunToEnd(executor, manager->StartAsync(CancellationToken{}));
                PrintLine("state " + std::string(EnumName(state)));
            } else if (command == "command") {
                std::string kind, project, transfer;
                words >> kind >> project >> transfer;
                HubServerCommand request;
                const auto mirrored = manager->MirroredSnapshot();
                // Takes the epoch of the mirrored snapshot when that carries monitoring, and
                // otherwise the manager's own.
                request.Epoch = mirrored && mirrored->ServerMonitoring ? mirrored->ServerMonitoring->Epoch
                                                                       : manager->MonitoringEpoch();
                request.ProjectId = Guid::Parse(project);
                request.TransferId = Guid::Parse(transfer);
                // Only \"Pause\" and \"Defer\" are told apart; any other word is sent as Resume.
                request.Kind = kind == "Pause"   ? HubServerCommandKind::Pause
                               : kind == "Defer" ? HubServerCommandKind::Defer
                                                 : HubServerCommandKind::Resume;
                const auto result = RunToEnd(executor, manager->ExecuteServerCommandAsync(request, CancellationToken{}));
                PrintLine("result " + std::string(result.Succeeded ? "1" : "0") + " " + result.Error.value_or("-"));
            } else if (command == "online") {
                std::string project;
                words >> project;
                const auto result = RunToEnd(executor, manager->EnsureProjectOnlineAsync(Guid::Parse(project)));
                // Success prints the word Online, anything else the number of the status and the
                // error: status 2 without an error gives \"online 2 -\".
                PrintLine(result.IsOnline() ? std::string("online Online")
                                        : "online " + std::to_string(static_cast<int>(result.Status)) + " " +
                                              result.Error.value_or("-"));
            } else if (command == "notify") {
                std::string project;
                words >> project;
                RunToEnd(executor, manager->NotifyProjectChangedAsync(Guid::Parse(project), "project_changed"));
                PrintLine("notified");
            } else if (command == "activity") {
                std::string value;
                words >> value;
                // Stays empty for \"none\" and for any word other than the two below, which
                // reports that no transfer is running.
                std::optional<HubTransferDirection> direction;
                if (value == "Download") direction = HubTransferDirection::Download;
                if (value == "Upload") direction = HubTransferDirection::Upload;
                RunToEnd(executor, manager->NotifyClientTransferActivityAsync(direction));
                PrintLine("activity");
            } else if (command == "mark") {
                // Does no work. As commands run one after another, this answer tells the reader
                // that all earlier ones are finished, which gives a fixed point in the output.
                PrintLine("mark");
            } else if (command == "stop") {
                // Stops the manager but not the program: further commands are still read until the
                // input ends.
                RunToEnd(executor, manager->StopAsync());
                PrintLine("stopped");
            } else {
                // A blank line ends up here as well, with an empty command name.
                PrintLine("unknown " + command);
            }
        } catch (const std::exception& e) {
            PrintLine("failed " + DescribeException(e));
        }
    }
    // The manager stops first because its runtimes use the broker and the owner signaling. All
    // three need the pool to finish their coroutines, so the pool stops last. After a \"stop\"
    // command this is a second StopAsync on the same manager.
    RunToEnd(executor, manager->StopAsync());
    RunToEnd(executor, broker->DisposeAsync());
    RunToEnd(executor, owner->DisposeAsync());
    // Gives up this function's reference while the pool is still running.
    manager.reset();
    pool.Stop();
    return 0;
}

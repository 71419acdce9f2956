// One application instance of the owner-and-member tests: a HubHost built through HubHostOptions on its own
// home, data folder and runtime folder (from HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR), hosting or joining on the
// stand-in's hub service. It reads commands on standard input, one per line, and answers on standard output.
//
// Arguments: <hub signaling base URL> <signaling token>.
// Owner commands: "seed <library folder> <incoming folder> <member e-mail> <webhook URL or ->" (a project "Demo"
// whose "Library" links the first folder and whose "Incoming" takes uploads into the second; the member listed; the
// workspace webhook in the cached account record; answers "project <id>" and "code <grouped Hub code>"), "host <owner e-mail> <project id>"
// ("state <first decision>", then "online <status>").
// Member commands: "join <code>" (the code as typed; "browsing" once connected), "list <root folder>" ("listed <files>
// <digest>" over every file below it: the SHA-256 of its sorted "path<TAB>size" lines), "download <folder> [<bytes per
// second>]" (of "Library"; "transfer <id>", "checkpoint <offset> <total>" when the offer is accepted, "progress <bytes> <total>" every 8 MiB, then
// "outcome <1|0> <code or -> <files> <bytes> <session state>"), "resume <folder>" (the last download again, once
// browsing, with its batch, staging folder and lease; answers as "download"), "upload <item>..." (into
// "Incoming"; "uploaded <1|0> <code or -> <files> <bytes>").
// "await <visitor state>" ("state <state>" once the session is in it, or after two minutes), "probe <code>" (a
// fresh session of the hub: "state Offline" once the owner is found not hosting, else its state after a minute).
// Both: "stop" (stops the host in its order; "stopped"). Every "[Hub" log line is printed as "log <text>".
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <condition_variable>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/services/hub/hosting/hub_hosting.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "engine/batch/transfer_progress.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/e2e/line_program.hpp"

using namespace brevantix;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using testkit::PrintLine;
using testkit::RunToEnd;

// The visitor session's state, waited for on its StateChanged event.
struct VisitorStates {
    std::mutex Mutex;
    std::condition_variable Changed;

    bool WaitFor(HubVisitorSession& session, HubVisitorState wanted, std::chrono::seconds limit) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, limit, [&] { return session.State() == wanted; });
    }
};

struct Listing {
    std::vector<std::string> Lines;  // "path\tsize"
    std::optional<std::string> LibraryToken;
};

// One page. The owner drops requests until the member's catalog is attached, and answers a folder still being
// read with an error: either is asked again once the catalog announces a change, a few times.
HubFileListResponse Page(const asio::any_io_executor& executor, HubFileCatalogClient& catalog,
                         const std::optional<std::string>& token, const std::optional<std::string>& continuation) {
    struct Changes {
        std::mutex Mutex;
        std::condition_variable Changed;
        int Count = 0;
    };
    const auto changes = std::make_shared<Changes>();
    const auto handler = catalog.Invalidated.Add([changes](const std::int32_t&) {
        std::lock_guard lock(changes->Mutex);
        ++changes->Count;
        changes->Changed.notify_all();
    });
    std::exception_ptr failure;
    for (int attempt = 0; attempt < 6; ++attempt) {
        int seen = 0;
        {
            std::lock_guard lock(changes->Mutex);
            seen = changes->Count;
        }
        try {
            auto page = RunToEnd(executor, catalog.ListAsync(token, continuation, false, 15s, {}, {}));
            catalog.Invalidated.Remove(handler);
            return page;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        std::unique_lock lock(changes->Mutex);
        changes->Changed.wait_for(lock, 15s, [&] { return changes->Count > seen; });
    }
    catalog.Invalidated.Remove(handler);
    std::rethrow_exception(failure);
}

// Pages through one folder and, depth first, its subfolders.
void ListFolder(const asio::any_io_executor& executor, HubFileCatalogClient& catalog,
                const std::optional<std::string>& token, const std::string& path, Listing& listing) {
    std::optional<std::string> continuation;
    do {
        const auto page = Page(executor, catalog, token, continuation);
        for (const auto& entry : *page.Entries) {
            const std::string name = entry.Name.value_or("");
            const std::string child = path.empty() ? name : path + "/" + name;
            if (!token && name == "Library") listing.LibraryToken = entry.NodeToken;
            if (entry.Kind == HubFileEntryKind::Folder) {
                ListFolder(executor, catalog, entry.NodeToken, child, listing);
            } else {
                listing.Lines.push_back(child + "\t" + std::to_string(entry.Size.value_or(-1)));
            }
        }
        continuation = page.ContinuationToken;
    } while (continuation);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: hub_node <ws base> <token>\n";
        return 2;
    }
    auto logger = std::make_shared<spdlog::logger>("node", std::make_shared<testkit::HubLogLineSink>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    DatabaseManager::InitializeDatabase();

    WorkerPool pool(4);
    const auto executor = pool.GetExecutor();
    HubHostOptions options;
    options.Executor = executor;
    options.SignalingBaseUrl = argv[1];
    options.StunServer = "";
    options.ReconcileInterval = 2s;
    options.LadderTransport.LocalAddresses = [] {
        return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
    options.FetchToken = [token = std::string(argv[2])](CancellationToken) -> asio::awaitable<TokenResponse> {
        co_return TokenResponse{token, std::nullopt, TokenRequestFailure::None};
    };
    auto host = HubHost::Create(nullptr, std::move(options));
    const auto connection = host->Options().ConnectionString();
    HubProjectRepository projects(connection);
    HubMemberRepository members(connection);
    JoinedHubRepository joined(connection);

    std::shared_ptr<HubVisitorSession> session;
    const auto states = std::make_shared<VisitorStates>();
    std::uint64_t stateHandler = 0;
    bool stopped = false;
    Guid transferId;
    std::optional<HubTransferCheckpoint> checkpoint;
    std::optional<std::string> lease;  // a credential: never printed

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        try {
            if (command == "seed") {
                std::string library, incoming, email, webhook;
                words >> std::quoted(library) >> std::quoted(incoming) >> email >> webhook;
                auto project = RunToEnd(executor, projects.CreateAsync("Demo", HubProjectStatus::Active,
                                                                  HubCode::NewServerCode()));
                auto snapshot = *RunToEnd(executor, projects.LoadSnapshotAsync(project.ProjectId));
                HubVirtualNode libraryNode(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder,
                                           "Library", library, 1, HubUploadPolicy::Disabled, std::nullopt,
                                           std::nullopt);
                HubVirtualNode incomingNode(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder,
                                            "Incoming", incoming, 2, HubUploadPolicy::Allowed, std::nullopt,
                                            std::nullopt);
                snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector{libraryNode, incomingNode});
                HubAclRule upload(Guid::NewGuid(), project.ProjectId, HubAclTargetKind::StoredNode,
                                  incomingNode.NodeId, std::nullopt, std::nullopt, HubPermission::Upload,
                                  HubAclScope::Recursive, HubAclAudience::Everyone);
                upload.MemberIds = std::make_shared<std::vector<Guid>>();
                upload.GroupIds = std::make_shared<std::vector<Guid>>();
                snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(std::vector{upload});
                RunToEnd(executor, projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision));
                RunToEnd(executor, members.UpsertAsync(HubMember(project.ProjectId, email, std::nullopt,
                                                            Clock::System()->UtcNow())));
                if (webhook != "-") {
                    // The workspace webhook, as the owner's cached account record carries it.
                    SqliteConnection database(connection);
                    const SqlParameters record{
                        {"@record", std::string(R"({"workspace": {"id": 9, "settings": {"webhook_url": ")") + webhook +
                                        R"("}}, "cached_email": "owner@example.test"})"}};
                    ExecuteStatement(database, "INSERT OR REPLACE INTO KeyValueStore VALUES ('AccountRecord', @record);",
                                     &record);
                }
                PrintLine("project " + project.ProjectId.ToString());
                PrintLine("code " + HubCode::GroupClientCode(HubCode::DeriveClientCode(*project.ServerCode)));
            } else if (command == "host") {
                std::string email, project;
                words >> email >> project;
                RunToEnd(executor, host->Runtime().SetAccountAsync(email, false));
                const auto state = RunToEnd(executor, host->Manager().StartAsync(CancellationToken{}));
                PrintLine("state " + std::string(EnumName(state)));
                const auto online = RunToEnd(executor, host->Manager().EnsureProjectOnlineAsync(Guid::Parse(project)));
                PrintLine("online " + std::string(online.IsOnline() ? "Online" : online.Error.value_or("failed")));
            } else if (command == "join") {
                std::string code;
                std::getline(words, code);
                const auto hub = RunToEnd(executor, joined.SaveAsync(HubCode::NormalizeClientCode(code)));
                session = host->CreateHubVisitorSession();
                stateHandler = session->StateChanged.Add([states](const HubVisitorState&) {
                    std::lock_guard lock(states->Mutex);
                    states->Changed.notify_all();
                });
                session->Select(hub);
                PrintLine(states->WaitFor(*session, HubVisitorState::Browsing, 60s) ? "browsing" : "not browsing");
            } else if (command == "list") {
                std::string root;
                words >> root;
                Listing listing;
                ListFolder(executor, *session->CatalogClient(), std::nullopt, "", listing);
                std::erase_if(listing.Lines, [&](const std::string& entry) { return !entry.starts_with(root + "/"); });
                std::sort(listing.Lines.begin(), listing.Lines.end());
                Sha256Hex digest;
                for (const auto& entry : listing.Lines) digest.Update(entry + "\n");
                PrintLine("listed " + std::to_string(listing.Lines.size()) + " " + digest.Final());
            } else if (command == "download" || command == "resume") {
                std::string folder;
                std::int64_t limit = 0;
                words >> std::quoted(folder) >> limit;
                HubVisitorSession::DownloadRequest request;
                // A download limit keeps the run long enough for the tests to act on it.
                if (auto peer = session->CurrentPeer()) {
                    peer->SetDownloadLimitBytesPerSecond(limit > 0 ? std::optional(limit) : std::nullopt);
                }
                if (command == "download") {
                    const auto page = Page(executor, *session->CatalogClient(), std::nullopt, std::nullopt);
                    std::optional<std::string> library;
                    for (const auto& entry : *page.Entries) {
                        if (entry.Name == "Library") library = entry.NodeToken;
                    }
                    transferId = Guid::NewGuid();
                    request.NodeTokens = {library.value_or("")};
                } else {
                    // As the coordinator resumes a saved row: the same transfer, batch, staging folder and lease.
                    if (!states->WaitFor(*session, HubVisitorState::Browsing, 120s)) throw IOException("not browsing");
                    // As the member's window does on connecting: the root first, once the owner answers.
                    Page(executor, *session->CatalogClient(), std::nullopt, std::nullopt);
                    request.Resume = true;
                    request.ExpectedBatchId = checkpoint ? std::optional(checkpoint->BatchId) : std::nullopt;
                    request.SavedStagingPath = checkpoint ? checkpoint->StagingPath : std::nullopt;
                    request.AuthorizationLease = lease;
                }
                request.TransferId = transferId;
                request.SaveFolder = folder;
                PrintLine("transfer " + transferId.ToString());
                request.Checkpoint = [&checkpoint](HubTransferCheckpoint saved) -> asio::awaitable<void> {
                    PrintLine("checkpoint " + std::to_string(saved.ResumeOffset.value_or(0)) + " " +
                          std::to_string(saved.TotalBytes));
                    checkpoint = std::move(saved);
                    co_return;
                };
                auto reported = std::make_shared<std::atomic<std::int64_t>>(0);
                request.Progress = [reported](const ProgressInfo& progress) {
                    const auto bytes = progress.BytesTransferred;
                    if (bytes - reported->load() >= (8 << 20)) {
                        reported->store(bytes);
                        PrintLine("progress " + std::to_string(bytes) + " " + std::to_string(progress.TotalBytes));
                    }
                };
                const auto outcome = RunToEnd(executor, session->RunDownloadAsync(std::move(request)));
                if (outcome.AuthorizationLease) lease = outcome.AuthorizationLease;
                PrintLine("outcome " + std::string(outcome.Success ? "1" : "0") + " " + outcome.ErrorCode.value_or("-") +
                      " " + std::to_string(outcome.FileCount) + " " + std::to_string(outcome.TotalBytes) + " " +
                      std::string(EnumName(session->State())));
            } else if (command == "await") {
                std::string name;
                words >> name;
                std::optional<HubVisitorState> wanted;
                for (int value = 0; value <= static_cast<int>(HubVisitorState::Failed); ++value) {
                    if (EnumName(static_cast<HubVisitorState>(value)) == name) wanted = static_cast<HubVisitorState>(value);
                }
                if (!wanted || !session) throw ArgumentException("no such state or no session: " + name);
                states->WaitFor(*session, *wanted, 120s);
                PrintLine("state " + std::string(EnumName(session->State())));
            } else if (command == "probe") {
                // A second session of the same hub, as a member opening it afresh would: "state Offline" once the
                // service says the owner is not hosting, else the state it reached within a minute.
                std::string code;
                std::getline(words, code);
                const auto hub = RunToEnd(executor, joined.SaveAsync(HubCode::NormalizeClientCode(code)));
                auto probe = host->CreateHubVisitorSession();
                const auto probeHandler = probe->StateChanged.Add([states](const HubVisitorState&) {
                    std::lock_guard lock(states->Mutex);
                    states->Changed.notify_all();
                });
                probe->Select(hub);
                states->WaitFor(*probe, HubVisitorState::Offline, 60s);
                PrintLine("state " + std::string(EnumName(probe->State())));
                RunToEnd(executor, probe->DisposeAsync());
                probe->StateChanged.Remove(probeHandler);
            } else if (command == "upload") {
                HubVisitorSession::UploadRequest request;
                std::string item;
                while (words >> std::quoted(item)) request.Items.push_back(item);
                const auto page = Page(executor, *session->CatalogClient(), std::nullopt, std::nullopt);
                for (const auto& entry : *page.Entries) {
                    if (entry.Name == "Incoming") request.DestinationToken = entry.NodeToken.value_or("");
                }
                request.TransferId = Guid::NewGuid();
                request.DestinationDisplay = "Incoming";
                const auto outcome = RunToEnd(executor, session->RunUploadAsync(std::move(request)));
                PrintLine("uploaded " + std::string(outcome.Success ? "1" : "0") + " " + outcome.ErrorCode.value_or("-") +
                      " " + std::to_string(outcome.FileCount) + " " + std::to_string(outcome.TotalBytes));
            } else if (command == "stop") {
                if (session) {
                    RunToEnd(executor, session->DisposeAsync());
                    session->StateChanged.Remove(stateHandler);
                }
                RunToEnd(executor, host->StopAsync());
                stopped = true;
                PrintLine("stopped");
            } else {
                PrintLine("unknown " + command);
            }
        } catch (const std::exception& e) {
            PrintLine("failed " + DescribeException(e));
        }
    }
    if (!stopped) {
        if (session) RunToEnd(executor, session->DisposeAsync());
        RunToEnd(executor, host->StopAsync());
    }
    session.reset();
    host.reset();
    pool.Stop();
    return 0;
}

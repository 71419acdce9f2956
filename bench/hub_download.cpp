// A Hub download in one process: an owner's project runtime hosts a project on the stand-in's hub service and a
// member's visitor session joins it, connects over loopback QUIC through the ladder and downloads one node, from the
// request to the published folder. The same data goes the plain way between two peer sessions in the same run (the
// peer transfer benchmark's pair), from the scan to the published folder. Two batches: one large file and many
// small files in 100 folders; medians of 3 rounds each.
//
// Usage: bench_hub_download [large-bytes (default 1 GiB)] [small-files (default 10000)] [small-file-bytes (4096)]
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "bench/bench_support.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/standin/standin.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brevantix;
using namespace brevantix::bench;
using namespace std::chrono_literals;

namespace {

// With three rounds the median is the middle measured value, so a single slow round does not move
// the reported figure.
constexpr int kRounds = 3;
// Given to the owner's channel. The member does not use this constant directly: it joins by what
// the channel's HubCode() returns.
const std::string kServerCode(64, 'C');

// A ladder that offers loopback candidates only.
std::shared_ptr<HubConnectionLadder> LoopbackLadder(const fs::path& leases) {
    // The factory lambda below holds this allocator by shared pointer, so all transports of one
    // ladder draw on the same leases. Owner and member pass different lease paths, which keeps
    // their two allocators apart in one process.
    auto allocator = std::make_shared<UdpPortAllocator>(leases, std::nullopt);
    return std::make_shared<HubConnectionLadder>(
        HubLadderTimings{}, HubConnectionLadder::ListenerPoolProvider{},
        [allocator](HubTransportRole role, const std::string& stun, const UdpPortPool& pool,
                    const asio::any_io_executor& executor) {
            HubLadderTransport::Options options;
            options.Allocator = allocator;
            options.LocalAddresses = [] { return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}; };
            return std::make_shared<HubLadderTransport>(role, stun, pool, executor, std::move(options));
        });
}

// What a waiter and the session's handlers share: a raise in flight may outlive the handler's removal.
struct Browsing {
    // Guards the two fields below: handlers write them while the thread that builds the pair waits
    // on them.
    std::mutex Mutex;
    std::condition_variable Changed;
    // Stays true once set, so a waiter that wakes late still sees that browsing was reached even
    // if the state has changed again.
    bool Reached = false;
    // A count rather than a flag, so a waiter can compare it with the value it read before its
    // request and notice a raise that came in between.
    int Invalidations = 0;
};

// The owner's runtime with a project of two folder nodes, and a member's visitor session browsing it.
class HubPair {
public:
    // Members are initialised in declaration order, not in the order of this list. The three
    // repositories read m_database, so it must stay declared above them.
    HubPair(const fs::path& root, const fs::path& large, const fs::path& small)
        : m_database(FormatConnectionString((root / "hub.db").string())),
          m_projects(std::make_shared<HubProjectRepository>(m_database)),
          m_members(std::make_shared<HubMemberRepository>(m_database)),
          m_joined(std::make_shared<JoinedHubRepository>(m_database)) {
        DatabaseManager::Migrate(m_database);
        standin::Options options;
        // The token strings tie the setup together: the owner's credentials callback returns
        // owner-tok and the visitor's token callback returns member-tok, so a change here must be
        // made there too.
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);

        const auto project =
            Run(m_pool, m_projects->CreateAsync("Bench", HubProjectStatus::Active, HubCode::NewServerCode()));
        // Carries the same e-mail address as the identity behind member-tok, so that the project's
        // member and the visiting account are one person.
        HubMember member(project.ProjectId, "member@example.com", std::nullopt, project.CreatedAtUtc);
        member.MemberId = Guid::NewGuid();
        Run(m_pool, m_members->UpsertAsync(member));
        auto snapshot = *Run(m_pool, m_projects->LoadSnapshotAsync(project.ProjectId));
        snapshot.Project.AccessMode = HubAccessMode::Permissive;
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>();
        int order = 0;
        // The names become the keys of m_tokens and are what Download() is asked for. The
        // pre-increment numbers them from one: Large gets 1 and Small gets 2. Root() insists on
        // exactly two entries, so a third node here needs a change there.
        for (const auto& [name, folder] : {std::pair{"Large", large}, std::pair{"Small", small}}) {
            snapshot.Nodes->emplace_back(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder, name,
                                         folder.string(), ++order, HubUploadPolicy::Disabled, std::nullopt,
                                         std::nullopt);
        }
        snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>();
        // The snapshot is saved against the revision it was loaded with, so nothing may change the
        // project between the load and this call.
        Run(m_pool, m_projects->SaveSnapshotAsync(snapshot, snapshot.Project.Revision));

        m_owner =
            HubOwnerSignaling::Create(m_pool.GetExecutor(), m_standIn->WsBase(),
                                      [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                                          co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
                                      },
                                      {});
        m_channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(m_owner, kServerCode);
        HubProjectRuntime::Dependencies deps;
        deps.Executor = m_pool.GetExecutor();
        deps.Members = ForMemberRepository(m_members);
        deps.Projects = m_projects;
        deps.Channel = ForProjectChannel(m_channel);
        deps.Ladder = LoopbackLadder(root / "leases-owner");
        // A plain pointer to a member of this object: m_reader has to outlive the runtime, which
        // the destructor releases in its body before any member is destroyed.
        deps.StorageReader = &m_reader;
        deps.SettingsConnectionString = m_database;
        m_runtime = HubProjectRuntime::Create(project.ProjectId, deps);
        Run(m_pool, m_runtime->StartAsync(*Run(m_pool, m_projects->GetProjectAsync(project.ProjectId)), {}));
        // The owner has to be online before the member selects the hub; otherwise the wait for
        // browsing below would also measure the owner's start and could run out.
        if (!Run(m_pool, m_channel->WaitForOnlineAsync({})).IsOnline()) throw std::runtime_error("owner offline");

        HubVisitorSession::Dependencies visitor;
        visitor.SignalingBaseUrl = m_standIn->WsBase();
        visitor.JoinedHubs = m_joined;
        visitor.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> {
            co_return "member-tok";
        };
        visitor.PublicKey = "MPK";
        visitor.Ladder = LoopbackLadder(root / "leases-member");
        visitor.TokenInvalidated = [] {};
        visitor.Executor = m_pool.GetExecutor();
        visitor.SettingsConnectionString = m_database;
        m_session = HubVisitorSession::Create(std::move(visitor));
        // Added before Select() so that an early change to Browsing cannot be missed. The lambda
        // holds the shared Browsing state and not this object, so a late call touches nothing that
        // has been destroyed.
        m_stateHandler = m_session->StateChanged.Add([browsing = m_browsing](const HubVisitorState& state) {
            std::lock_guard lock(browsing->Mutex);
            browsing->Reached = browsing->Reached || state == HubVisitorState::Browsing;
            browsing->Changed.notify_all();
        });
        m_session->Select(Run(m_pool, m_joined->SaveAsync(m_channel->HubCode())));
        {
            std::unique_lock lock(m_browsing->Mutex);
            // The predicate is tested before sleeping, so a state reached before this line returns
            // at once. After 60 seconds without it the setup fails.
            if (!m_browsing->Changed.wait_for(lock, 60s, [&] { return m_browsing->Reached; })) {
                throw std::runtime_error("the member did not reach browsing");
            }
        }
        // Node tokens are looked up once here, which keeps the listing out of the timed downloads.
        for (const auto& entry : Root()) m_tokens[*entry.Name] = *entry.NodeToken;
    }

    ~HubPair() {
        Run(m_pool, m_session->DisposeAsync());
        m_session->StateChanged.Remove(m_stateHandler);
        Run(m_pool, m_runtime->StopAsync());
        Run(m_pool, m_owner->DisposeAsync());
        m_runtime.reset();
        m_channel.reset();
        m_pool.Stop();
        m_standIn->Stop();
    }

    // Seconds from the member's request to the published folder; the bytes it reported.
    std::pair<double, std::int64_t> Download(const std::string& node, const fs::path& save) {
        HubVisitorSession::DownloadRequest request;
        // A new id for each call makes a repeated download of the same node a transfer of its own.
        request.TransferId = Guid::NewGuid();
        // A name that the root did not list throws from at() before anything is timed.
        request.NodeTokens = {m_tokens.at(node)};
        request.SaveFolder = save.string();
        // The folder is made before the clock starts, so its creation is not counted.
        fs::create_directories(save);
        const auto started = SteadyClock::now();
        const auto outcome = Run(m_pool, m_session->RunDownloadAsync(request));
        const double seconds = Seconds(started, SteadyClock::now());
        if (!outcome.Success) {
            throw std::runtime_error(fmt::format("the Hub download failed: {} {}", outcome.ErrorCode.value_or(""),
                                                 outcome.DisplayMessage.value_or("")));
        }
        return {seconds, outcome.TotalBytes};
    }

private:
    // The root's entries; a catalog still loading is asked again at its next invalidation.
    std::vector<HubFileEntry> Root() {
        auto catalog = m_session->CatalogClient();
        if (!catalog) throw std::runtime_error("no catalog");
        // Registered before the first listing, so an invalidation raised while that listing runs
        // is counted.
        const auto handler = catalog->Invalidated.Add([browsing = m_browsing](const std::int32_t&) {
            std::lock_guard lock(browsing->Mutex);
            ++browsing->Invalidations;
            browsing->Changed.notify_all();
        });
        std::vector<HubFileEntry> entries;
        for (int attempt = 0; attempt < 10; ++attempt) {
            int seen = 0;
            {
                // The count is read before the request. If it is 2 here and the catalog is
                // invalidated during the listing, it becomes 3 and the wait below returns at once
                // instead of sleeping through its 30 seconds.
                std::lock_guard lock(m_browsing->Mutex);
                seen = m_browsing->Invalidations;
            }
            // A listing that throws is treated like an incomplete one: the loop waits for an
            // invalidation or the timeout and asks again, up to ten times in all.
            try {
                entries = *Run(m_pool, catalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {})).Entries;
                if (entries.size() == 2) break;
            } catch (const std::exception&) {
            }
            std::unique_lock lock(m_browsing->Mutex);
            m_browsing->Changed.wait_for(lock, 30s, [&] { return m_browsing->Invalidations > seen; });
        }
        catalog->Invalidated.Remove(handler);
        // Reached with a wrong count when the attempts ran out. The handler is already removed, so
        // both ways out leave none behind.
        if (entries.size() != 2) throw std::runtime_error("the root did not list both nodes");
        return entries;
    }

    // Declared first and therefore destroyed last, after the members that were given its executor.
    WorkerPool m_pool{4};
    std::string m_database;
    std::shared_ptr<HubProjectRepository> m_projects;
    std::shared_ptr<HubMemberRepository> m_members;
    std::shared_ptr<JoinedHubRepository> m_joined;
    HubStorageReader m_reader{std::make_shared<HubStorageDisk>()};
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
    std::shared_ptr<HubProjectRuntime> m_runtime;
    std::shared_ptr<HubVisitorSession> m_session;
    std::shared_ptr<Browsing> m_browsing = std::make_shared<Browsing>();
    std::uint64_t m_stateHandler = 0;
    std::map<std::string, std::string> m_tokens;
};

// Seconds from the scan to the published folder over a fresh pair of plain peer sessions.
double PlainSeconds(const asio::any_io_executor& executor, const fs::path& source, const fs::path& save,
                    const std::shared_ptr<ITransferStorageCheckpointStore>& senderStore,
                    const std::shared_ptr<ITransferStorageCheckpointStore>& receiverStore) {
    const Result result = SendBatch(executor, source, save, senderStore, receiverStore);
    if (!result.Ok) throw std::runtime_error("the plain transfer failed");
    // Adds the scan and offer to the transfer time, because the Hub figure also runs from the
    // request to the published folder. A scan of 0.4 s and a transfer of 2.1 s count as 2.5 s.
    return result.ScanOffer + result.Seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t largeBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const std::uint64_t smallBytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
    spdlog::set_level(spdlog::level::err);  // the loopback ladders warn of the STUN server they are not given

    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path root = fs::temp_directory_path() / fmt::format("brevantix-bench-hub-{}", ::getpid());
    fs::create_directories(root);
    // The member's checkpoints and settings live in the application database: one of its own under this root.
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    // Has to follow the environment changes above, or the database would be looked for under the
    // user's real home.
    DatabaseManager::InitializeDatabase();

    fmt::print("Preparing {} bytes in one file and {} files of {} bytes in 100 folders...\n", largeBytes, smallFiles,
               smallBytes);
    const fs::path large = root / "large";
    const fs::path small = root / "small";
    WriteFile(large / "big.bin", largeBytes, 1);
    for (int i = 0; i < smallFiles; ++i) {
        // The remainder spreads the files evenly: file 1234 becomes d034/f01234.bin, and 10,000
        // files give 100 in each folder. Fewer than 100 files make fewer folders.
        WriteFile(small / fmt::format("d{:03}", i % 100) / fmt::format("f{:05}.bin", i), smallBytes,
                  static_cast<unsigned>(i));
    }
    // Creates and migrates a database of its own for the given name, such as sender.db, before a
    // store opens it. Both stores are kept for all rounds.
    auto makeStore = [&](const std::string& name) {
        const std::string connection = FormatConnectionString((root / (name + ".db")).string());
        MigrationRunner::Run(connection, EmbeddedMigrationScripts());
        return std::make_shared<TransferStorageCheckpointStore>(connection);
    };
    const auto senderStore = makeStore("sender");
    const auto receiverStore = makeStore("receiver");

    int exitCode = 0;
    std::vector<double> hubLarge, peerLarge, hubSmall, peerSmall;
    std::int64_t largeTotal = 0;
    // Passed to remove_all so that a failed cleanup neither throws nor ends the run.
    std::error_code ignored;
    try {
        WorkerPool plainPool(4);
        // Built once for all rounds, so hosting, joining and listing stay out of the times. It is
        // destroyed at the end of the try block, before the root folder is removed.
        HubPair hub(root, large, small);
        // Hub and peer runs alternate within a round, so a slow spell of the machine tends to
        // touch both sides of the ratio.
        for (int round = 0; round < kRounds; ++round) {
            const auto [hubLargeSeconds, bytes] = hub.Download("Large", root / "hub-large");
            largeTotal = bytes;
            hubLarge.push_back(hubLargeSeconds);
            // Outside the timed part. The next round finds no earlier copy, and the disk holds one
            // downloaded batch at a time.
            fs::remove_all(root / "hub-large", ignored);
            peerLarge.push_back(
                PlainSeconds(plainPool.GetExecutor(), large, root / "peer-large", senderStore, receiverStore));
            fs::remove_all(root / "peer-large", ignored);
            hubSmall.push_back(hub.Download("Small", root / "hub-small").first);
            fs::remove_all(root / "hub-small", ignored);
            peerSmall.push_back(
                PlainSeconds(plainPool.GetExecutor(), small, root / "peer-small", senderStore, receiverStore));
            fs::remove_all(root / "peer-small", ignored);
            fmt::print("round {}: large hub {:.2f} s, peer {:.2f} s; small hub {:.2f} s, peer {:.2f} s\n", round + 1,
                       hubLarge.back(), peerLarge.back(), hubSmall.back(), peerSmall.back());
        }
        plainPool.Stop();
    } catch (const std::exception& e) {
        fmt::print("failed: {}\n", e.what());
        exitCode = 1;
    }

    // After a failure the lists may be empty or of unequal length, so no medians are taken.
    if (exitCode == 0) {
        const double bytes = static_cast<double>(largeTotal);
        // Bytes to megabits per second: 1,073,741,824 bytes in a median of 4 s are 8,589.9
        // megabits, or about 2,147 Mbit/s. The peer figure uses the same byte count because it
        // sends the same folder.
        const double hubMbps = bytes * 8 / 1e6 / Median(hubLarge);
        const double peerMbps = bytes * 8 / 1e6 / Median(peerLarge);
        fmt::print("hub-1gib-mbps: {:.0f} Mbit/s\n", hubMbps);
        fmt::print("peer-1gib-mbps: {:.0f} Mbit/s\n", peerMbps);
        fmt::print("hub-10k-files-s: {:.2f} s\n", Median(hubSmall));
        fmt::print("peer-10k-files-s: {:.2f} s\n", Median(peerSmall));
        // A ratio of speeds, where higher is better for the Hub: 5.0 s against 4.5 s for the peer
        // gives 0.90.
        fmt::print("ratio-hub-vs-peer-1gib: {:.2f} (target >= 0.9)\n", hubMbps / peerMbps);
        // A ratio of times, so lower is better here: 13 s against 10 s gives 1.30.
        fmt::print("ratio-hub-vs-peer-10k: {:.2f} (target <= 1.3)\n", Median(hubSmall) / Median(peerSmall));
    }
    // Runs after a failure too, so the generated data does not stay behind.
    fs::remove_all(root, ignored);
    return exitCode;
}

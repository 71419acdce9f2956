// Seeds the demo owner's data folder for scripts/run --profile owner: an active project "Demo project" whose
// "Samples" links a folder of sample files and whose "Incoming" takes the members' uploads, with the demo member
// listed. It writes into the application database of this process's home (HOME, XDG_DATA_HOME) through the
// repositories, and prints the project's grouped Hub code. A data folder that already holds a project is left as
// it is; its first project's code is printed.
//
// Usage: brevantix-hub-demo-seed <member e-mail> <samples folder> <incoming folder>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"

using namespace brevantix;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

template <class T>
T Run(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

void WriteSamples(const fs::path& folder) {
    fs::create_directories(folder / "Drawings");
    fs::create_directories(folder / "Notes");
    std::ofstream(folder / "README.txt") << "Sample files of the demo project.\n";
    std::ofstream(folder / "Notes" / "meeting.txt") << "Agenda: review the drawings.\n";
    std::ofstream(folder / "Notes" / "r\xC3\xA9sum\xC3\xA9.txt") << "A name with accents.\n";
    for (int i = 1; i <= 5; ++i) {
        std::ofstream(folder / "Drawings" / ("plan-" + std::to_string(i) + ".txt"))
            << std::string(static_cast<std::size_t>(i) * 4096, static_cast<char>('a' + i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: brevantix-hub-demo-seed <member e-mail> <samples folder> <incoming folder>\n";
        return 2;
    }
    const std::string member = argv[1];
    const fs::path samples = fs::absolute(argv[2]);
    const fs::path incoming = fs::absolute(argv[3]);
    // Only the code goes to standard output.
    spdlog::set_level(spdlog::level::warn);
    try {
        DatabaseManager::InitializeDatabase();
        WorkerPool pool(1);
        const auto executor = pool.GetExecutor();
        const HubProjectRepository projects;
        const HubMemberRepository members;
        const auto existing = Run(executor, projects.ListProjectsAsync());
        if (!existing.empty()) {
            std::cout << "Demo project Hub code: "
                      << HubCode::GroupClientCode(HubCode::DeriveClientCode(existing.front().ServerCode.value_or(""))) << "\n";
            pool.Stop();
            return 0;
        }
        if (!fs::exists(samples)) WriteSamples(samples);
        fs::create_directories(incoming);

        auto project =
            Run(executor, projects.CreateAsync("Demo project", HubProjectStatus::Active, HubCode::NewServerCode()));
        auto snapshot = *Run(executor, projects.LoadSnapshotAsync(project.ProjectId));
        HubVirtualNode sampleNode(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder, "Samples",
                                  samples.string(), 1, HubUploadPolicy::Disabled, std::nullopt, std::nullopt);
        HubVirtualNode incomingNode(Guid::NewGuid(), project.ProjectId, std::nullopt, HubNodeKind::Folder, "Incoming",
                                    incoming.string(), 2, HubUploadPolicy::Allowed, std::nullopt, std::nullopt);
        snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(std::vector{sampleNode, incomingNode});
        HubAclRule upload(Guid::NewGuid(), project.ProjectId, HubAclTargetKind::StoredNode, incomingNode.NodeId,
                          std::nullopt, std::nullopt, HubPermission::Upload, HubAclScope::Recursive,
                          HubAclAudience::Everyone);
        upload.MemberIds = std::make_shared<std::vector<Guid>>();
        upload.GroupIds = std::make_shared<std::vector<Guid>>();
        snapshot.AclRules = std::make_shared<std::vector<HubAclRule>>(std::vector{upload});
        Run(executor, projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision));
        Run(executor, members.UpsertAsync(HubMember(project.ProjectId, member, std::nullopt, Clock::System()->UtcNow())));
        std::cout << "Demo project Hub code: "
                  << HubCode::GroupClientCode(HubCode::DeriveClientCode(project.ServerCode)) << "\n";
        pool.Stop();
    } catch (const std::exception& e) {
        std::cerr << "Could not seed the demo project: " << DescribeException(e) << "\n";
        return 1;
    }
    return 0;
}

// An installed copy for the update tests: "run <feed> <key> <ca>" prints the version it runs as, checks the feed
// and applies what it staged (restarting as the new version with the same arguments); "stage" only stages;
// "hook" runs the start-up hook first. Each start prints "running <version>".
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <string>

#include "app/services/update/update_service.hpp"
#include "engine/core/async/worker_pool.hpp"

using namespace brevantix;

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    // Standard output carries the answers; log lines go to standard error.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("peer"));
    if (mode == "hook") {
        UpdateService::RunStartupHook();
        UpdateService::WriteStartupHookLines();
    }
    UpdateOptions options;
    options.FeedBase = argv[2];
    options.PublicKey = argv[3];
    options.Http.CaFile = argv[4];
    UpdateManager self("https://unused/", UpdateService::Channel(), "", {});
    std::cout << "running " << (self.IsInstalled() ? self.CurrentVersion() : "none") << std::endl;
    if (mode == "hook") return 0;
    WorkerPool pool(1);
    UpdateService service(options);
    const bool prepared =
        boost::asio::co_spawn(pool.GetExecutor(), service.PrepareUpdateSilentlyAsync(), boost::asio::use_future).get();
    std::cout << "prepared " << (prepared ? "true" : "false") << std::endl;
    if (mode == "stage" && prepared) {
        // Once staged, a later check leaves the staged package alone.
        const bool again =
            boost::asio::co_spawn(pool.GetExecutor(), service.PrepareUpdateSilentlyAsync(), boost::asio::use_future).get();
        std::cout << "again " << (again ? "true" : "false") << std::endl;
    }
    if (mode == "run") {
        boost::asio::co_spawn(pool.GetExecutor(), service.ApplyNowAndRestartAsync(), boost::asio::use_future).get();
    }
    std::cout << "done" << std::endl;
    return 0;
}

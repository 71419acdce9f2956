// A second instance for the two-process pipe tests. "serve": claims a slot under the prefix of its environment,
// prints "slot <n>", and accepts the first invitation handed to it (printing "link <code>") while every later one
// finds it busy; it runs until its standard input closes. "probe" and "send <link>": print the client's answer.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/services/ipc/deep_link_ipc_manager.hpp"
#include "engine/core/async/worker_pool.hpp"

using namespace brevantix;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    // Standard output carries the answers only.
    spdlog::set_level(spdlog::level::off);
    WorkerPool pool(2);
    const auto prefix = DeepLinkIpcManager::DefaultPrefix();
    if (!prefix) return 3;
    DeepLinkIpcManager manager(*prefix, pool.GetExecutor());
    if (mode == "serve") {
        QuickTransferInviteHandler invites(
            pool.GetExecutor(), [] { return true; },
            [](std::string code) -> boost::asio::awaitable<void> {
                std::cout << "link " << code << std::endl;
                // Stays busy with this invitation for the life of the process.
                TaskCompletionSource<void> never;
                co_await never.GetTask().WaitAsync();
            },
            [](std::exception_ptr) {});
        auto handler = DeepLinkIpcManager::InviteLinkHandler(
            invites, [] { std::cout << "forward" << std::endl; }, [](std::function<void()> work) { work(); });
        if (!manager.StartServer(handler)) return 4;
        std::cout << "slot " << *manager.Slot() << std::endl;
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        manager.Stop();
        return 0;
    }
    bool answer = false;
    if (mode == "probe") {
        answer = boost::asio::co_spawn(pool.GetExecutor(), manager.HasExistingInstanceAsync(), boost::asio::use_future)
                     .get();
    } else if (mode == "send" && argc == 3) {
        answer = boost::asio::co_spawn(pool.GetExecutor(), manager.TrySendToExistingInstanceAsync(argv[2]),
                                       boost::asio::use_future)
                     .get();
    } else {
        return 2;
    }
    std::cout << (answer ? "true" : "false") << std::endl;
    return 0;
}

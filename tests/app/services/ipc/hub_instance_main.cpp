// One application instance for the multi-process hub instance tests: it reads commands on standard input, one per
// line, and answers on standard output, one line per event, so that a test waits on lines. Log lines of the hub
// areas come out as "log <text>". End of input stops everything and exits.
//
// Commands: "start" (election; answers "state <first decision>"; every StateChanged prints "changed <state>"),
// "stop" (answers "stopped").
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/services/ipc/hub_host_election.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"

using namespace brevantix;

namespace {

std::mutex g_output;

void Print(const std::string& line) {
    std::lock_guard lock(g_output);
    std::cout << line << std::endl;
}

class PrintSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string text(message.payload.data(), message.payload.size());
        if (text.starts_with("[Hub")) {
            Print("log " + text);
        }
    }
    void flush_() override {}
};

template <class T>
T Run(WorkerPool& pool, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(pool.GetExecutor(), std::move(operation), boost::asio::use_future).get();
}

}  // namespace

int main() {
    auto logger = std::make_shared<spdlog::logger>("instance", std::make_shared<PrintSink>());
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    WorkerPool pool(2);
    HubHostElection election(pool.GetExecutor());
    election.StateChanged().Add([](HubHostElectionState state) { Print("changed " + std::string(EnumName(state))); });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        try {
            if (command == "start") {
                Print("state " + std::string(EnumName(Run(pool, election.StartAsync()))));
            } else if (command == "stop") {
                Run(pool, election.StopAsync());
                Print("stopped");
            } else {
                Print("unknown " + command);
            }
        } catch (const std::exception& e) {
            Print("failed " + DescribeException(e));
        }
    }
    Run(pool, election.StopAsync());
    return 0;
}

// One application instance for the multi-process hub instance tests: it reads commands on standard input, one per
// line, and answers on standard output, one line per event, so that a test waits on lines. Log lines of the hub
// areas come out as "log <text>". End of input stops everything and exits.
//
// Commands: "start" (election; answers "state <first decision>"; every StateChanged prints "changed <state>"),
// "elect" (the same, and the broker follows the role: on becoming primary it hosts and prints "hosting", on ceasing
// to be primary it broadcasts "primary_exit" and stops hosting), "stop" (answers "stopped"), "connect" (as a guest;
// "connected true|false"), "request <kind>" ("reply <kind>|none"; the host answers "ping" with "pong"),
// "broadcast <kind>" ("broadcast done"). Every broker event prints "event <kind>".
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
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
    HubIpcBroker broker(election.InstanceId(), pool.GetExecutor());
    broker.OnEvent().Add([](const HubIpcEnvelope& envelope) { Print("event " + envelope.Kind.value_or("")); });
    const HubIpcBroker::Handler handler = [](HubIpcEnvelope request,
                                             CancellationToken) -> boost::asio::awaitable<std::optional<HubIpcEnvelope>> {
        if (request.Kind == "ping") co_return HubIpcEnvelope::ReplyTo(request, "pong");
        co_return std::nullopt;
    };
    auto envelope = [](std::string kind) {
        HubIpcEnvelope value;
        value.Kind = std::move(kind);
        return value;
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        try {
            std::string argument;
            words >> argument;
            if (command == "start") {
                Print("state " + std::string(EnumName(Run(pool, election.StartAsync()))));
            } else if (command == "elect") {
                election.SetBecamePrimaryHandler([&]() -> boost::asio::awaitable<void> {
                    co_await broker.DisconnectAsync();
                    co_await broker.StartHostAsync(handler);
                    Print("hosting");
                });
                election.SetLosingPrimaryHandler([&]() -> boost::asio::awaitable<void> {
                    co_await broker.BroadcastAsync(envelope("primary_exit"));
                    co_await broker.StopHostAsync();
                });
                Print("state " + std::string(EnumName(Run(pool, election.StartAsync()))));
            } else if (command == "connect") {
                Print(std::string("connected ") +
                      (Run(pool, broker.TryConnectAsync(std::chrono::milliseconds(2000))) ? "true" : "false"));
            } else if (command == "request") {
                const auto reply = Run(pool, broker.RequestAsync(envelope(argument), std::chrono::milliseconds(5000)));
                Print("reply " + (reply ? reply->Kind.value_or("") : std::string("none")));
            } else if (command == "broadcast") {
                Run(pool, broker.BroadcastAsync(envelope(argument)));
                Print("broadcast done");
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
    Run(pool, broker.DisposeAsync());
    return 0;
}

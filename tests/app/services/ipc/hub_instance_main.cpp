// One application instance for the multi-process hub instance tests: it reads commands on standard input, one per
// line, and answers on standard output, one line per event, so that a test waits on lines. Log lines of the hub
// areas come out as "log <text>". End of input stops everything and exits. The Qt event loop runs on the main
// thread (the UI thread of the member transfer coordinator); commands are read on a thread of their own.
//
// Commands: "start" (election; answers "state <first decision>"; every StateChanged prints "changed <state>"),
// "elect" (the same, and the broker follows the role: on becoming primary it hosts and prints "hosting", on ceasing
// to be primary it broadcasts "primary_exit" and stops hosting), "stop" (answers "stopped"), "connect" (as a guest;
// "connected true|false"), "request <kind>" ("reply <kind>|none"; the host answers "ping" with "pong"),
// "broadcast <kind>" ("broadcast done"). Every broker event prints "event <kind>".
// Member transfers: "coordinator <connection string>" ("coordinator <runner id>"), "load <hub>" (one
// "row <transfer id> <state> <0|1 active elsewhere>" per row, then "loaded <count>"), "acquire <transfer id>"
// ("acquired true|false"), "release <transfer id>" ("released").
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <QCoreApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"
#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/ui_executor.hpp"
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

template <class Executor, class T>
T Run(const Executor& executor, boost::asio::awaitable<T> operation) {
    return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}

HubIpcEnvelope Envelope(std::string kind) {
    HubIpcEnvelope value;
    value.Kind = std::move(kind);
    return value;
}

// The member transfer side; its rows and coordinator live on the UI thread.
struct Member {
    std::unique_ptr<HubClientTransferCoordinator> Coordinator;
    HubClientTransferCoordinator::RowList Rows;

    HubTransferItemViewModel* Find(const std::string& id) {
        for (const auto& row : Rows) {
            if (row->TransferId().ToString() == id) return row.get();
        }
        return nullptr;
    }
};

boost::asio::awaitable<void> CreateAsync(Member& member, boost::asio::any_io_executor worker, IUiDispatcher& ui,
                                         std::string connection) {
    HubClientTransferCoordinator::Options options;
    options.Worker = std::move(worker);
    options.Ui = &ui;
    options.ConnectionString = std::move(connection);
    member.Coordinator = std::make_unique<HubClientTransferCoordinator>(std::move(options));
    Print("coordinator " + member.Coordinator->RunnerId());
    co_return;
}

boost::asio::awaitable<void> LoadAsync(Member& member, std::string hub) {
    member.Rows = co_await member.Coordinator->LoadProjectAsync(hub);
    for (const auto& row : member.Rows) {
        Print("row " + row->TransferId().ToString() + " " + std::string(EnumName(row->State())) + " " +
              (row->IsActiveElsewhere() ? "1" : "0"));
    }
    Print("loaded " + std::to_string(member.Rows.size()));
}

boost::asio::awaitable<void> AcquireAsync(Member& member, std::string id) {
    const bool acquired = co_await member.Coordinator->TryAcquireAsync(member.Find(id));
    Print(std::string("acquired ") + (acquired ? "true" : "false"));
}

boost::asio::awaitable<void> ReleaseAsync(Member& member, std::string id) {
    co_await member.Coordinator->ReleaseAsync(member.Find(id));
    Print("released");
}

boost::asio::awaitable<void> DisposeAsync(Member& member) {
    if (member.Coordinator) {
        co_await member.Coordinator->DisposeAsync();
    }
    member.Rows.clear();
    member.Coordinator.reset();
}

}  // namespace

int main(int argc, char** argv) {
    auto logger = std::make_shared<spdlog::logger>("instance", std::make_shared<PrintSink>());
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    QCoreApplication application(argc, argv);
    UiContext ui;
    QtUiDispatcher dispatcher(ui);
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
    Member member;

    std::thread commands([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            std::string argument;
            words >> command >> std::ws;
            std::getline(words, argument);  // the rest of the line: a connection string has spaces
            try {
                if (command == "start") {
                    Print("state " + std::string(EnumName(Run(pool.GetExecutor(), election.StartAsync()))));
                } else if (command == "elect") {
                    election.SetBecamePrimaryHandler([&]() -> boost::asio::awaitable<void> {
                        co_await broker.DisconnectAsync();
                        co_await broker.StartHostAsync(handler);
                        Print("hosting");
                    });
                    election.SetLosingPrimaryHandler([&]() -> boost::asio::awaitable<void> {
                        co_await broker.BroadcastAsync(Envelope("primary_exit"));
                        co_await broker.StopHostAsync();
                    });
                    Print("state " + std::string(EnumName(Run(pool.GetExecutor(), election.StartAsync()))));
                } else if (command == "stop") {
                    Run(pool.GetExecutor(), election.StopAsync());
                    Print("stopped");
                } else if (command == "connect") {
                    const bool connected = Run(pool.GetExecutor(), broker.TryConnectAsync(std::chrono::milliseconds(2000)));
                    Print(std::string("connected ") + (connected ? "true" : "false"));
                } else if (command == "request") {
                    const auto reply =
                        Run(pool.GetExecutor(), broker.RequestAsync(Envelope(argument), std::chrono::milliseconds(5000)));
                    Print("reply " + (reply ? reply->Kind.value_or("") : std::string("none")));
                } else if (command == "broadcast") {
                    Run(pool.GetExecutor(), broker.BroadcastAsync(Envelope(argument)));
                    Print("broadcast done");
                } else if (command == "coordinator") {
                    Run(ui.GetExecutor(), CreateAsync(member, pool.GetExecutor(), dispatcher, argument));
                } else if (command == "load") {
                    Run(ui.GetExecutor(), LoadAsync(member, argument));
                } else if (command == "acquire") {
                    Run(ui.GetExecutor(), AcquireAsync(member, argument));
                } else if (command == "release") {
                    Run(ui.GetExecutor(), ReleaseAsync(member, argument));
                } else {
                    Print("unknown " + command);
                }
            } catch (const std::exception& e) {
                Print("failed " + DescribeException(e));
            }
        }
        Run(ui.GetExecutor(), DisposeAsync(member));
        Run(pool.GetExecutor(), election.StopAsync());
        Run(pool.GetExecutor(), broker.DisposeAsync());
        boost::asio::post(ui.GetExecutor(), [] { QCoreApplication::quit(); });
    });
    application.exec();
    commands.join();
    return 0;
}

// The control-message dispatcher of a session: the input is up to eight texts separated by '\n', handed in turn
// to the session's router (as its reader loop would) on a fresh session that has no connection (its sends stay in
// its own queue). Nothing may be thrown out of the handler, a TEST_PING is answered with the matching TEST_PONG, and
// after the texts the session still queues texts, reports a known state and stops and disposes cleanly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/errors.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;
namespace asio = boost::asio;

// No database behind the session: nothing was checkpointed and nothing is kept.
class NoCheckpoints final : public ITransferStorageCheckpointStore {
public:
    std::optional<TransferStorageCheckpoint> Load(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void Save(const std::string&, const std::string&, const TransferStorageCheckpoint&) override {}
    void Delete(const std::string&, const std::string&) override {}
};

// A session without transport: StopAsync only ends its lifetime; queued texts are read back by the harness.
class FuzzPeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;

    asio::awaitable<void> StopAsync() override {
        if (auto lifetime = LifetimeSource()) {
            lifetime->Cancel();
        }
        co_return;
    }

    asio::awaitable<void> Deliver(std::string text) { return DeliverControlMessageAsync(std::move(text)); }

    std::vector<std::string> TakeQueued() {
        std::vector<std::string> texts;
        while (auto text = TryTakeQueuedControlMessage()) {
            texts.push_back(std::move(*text));
        }
        return texts;
    }
};

// Runs the context until `done`, or until it has had nothing to do for a while (a handler parked on something
// only a user or a timer would complete).
void RunUntil(asio::io_context& io, const bool& done) {
    int idle = 0;
    while (!done && idle < 20) {
        if (io.run_one_for(std::chrono::milliseconds(1)) == 0) {
            ++idle;
        } else {
            idle = 0;
        }
    }
}

void Drain(asio::io_context& io) {
    int idle = 0;
    while (idle < 5) {
        idle = io.poll() == 0 ? idle + 1 : 0;
        if (idle) io.run_one_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> SplitTexts(std::string_view input) {
    std::vector<std::string> texts;
    while (texts.size() < 8) {
        const auto newline = input.find('\n');
        texts.emplace_back(input.substr(0, newline));
        if (newline == std::string_view::npos) break;
        input.remove_prefix(newline + 1);
    }
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Whatever a handler might write goes to a private folder, never to the user's data.
    const auto home = std::filesystem::temp_directory_path() / ("brevantix-dispatch-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // The handlers' warnings about refused texts would dominate the run time.
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto certificate = quic::SessionCertificate::CreateSelfSigned();
    const std::vector<std::string> texts = SplitTexts(std::string_view(reinterpret_cast<const char*>(data), size));

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto peer = std::make_shared<FuzzPeer>(certificate, io.get_executor(), nullptr, std::make_shared<NoCheckpoints>());
    peer->SetOwnsCertificate(false);
    peer->SetLifetimeSource(CancellationSource());
    peer->Fire(PeerTrigger::Connect);

    for (const std::string& text : texts) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, peer->Deliver(text), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        RunUntil(io, done);
        if (failure) {
            std::fprintf(stderr, "handler threw for %zu-byte text: %s\n", text.size(),
                         DescribeException(failure).c_str());
            FUZZ_CHECK(!"an exception left the control-message handler");
        }
        const std::vector<std::string> queued = peer->TakeQueued();
        if (done && text.starts_with("TEST_PING:")) {
            bool answered = false;
            for (const auto& q : queued) answered = answered || q == "TEST_PONG:" + text.substr(10);
            FUZZ_CHECK(answered);
        }
    }

    // Still usable: a text queues and comes out as it went in, and the state is one of the machine's.
    FUZZ_CHECK(peer->QueueControlMessage("PAUSE").IsCompletedSuccessfully());
    const std::vector<std::string> queued = peer->TakeQueued();
    FUZZ_CHECK(!queued.empty() && queued.back() == "PAUSE");
    FUZZ_CHECK(!EnumName(peer->State()).empty());

    bool stopped = false;
    std::exception_ptr stopFailure;
    asio::co_spawn(io, peer->StopAsync(), [&](std::exception_ptr e) {
        stopFailure = e;
        stopped = true;
    });
    RunUntil(io, stopped);
    FUZZ_CHECK(stopped && !stopFailure);
    peer->Dispose();
    guard.reset();
    Drain(io);
    return 0;
}

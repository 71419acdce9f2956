#pragma once
// Small helpers shared by the batch-flow members of QuicPeer, and the parts they work on (their sources only).
#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/async/stop_bridge.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/transfer/quic_peer_audit_exchange.hpp"
#include "engine/transfer/quic_peer_batch_receiver.hpp"
#include "engine/transfer/quic_peer_batch_sender.hpp"

namespace brevantix::flow {

using brevantix::IsBlank;

using brevantix::StopBridge;

// Runs blocking work on the blocking pool.
inline boost::asio::awaitable<void> BlockingStep(std::function<void(std::stop_token)> work, std::stop_token cancel) {
    co_await RunBlocking([&work, &cancel] { work(cancel); });
}

// Runs `work` on the blocking pool as one storage operation of `recovery`. Arguments are named locals here: GCC 12
// destroys some temporaries of a co_await expression twice.
inline boost::asio::awaitable<void> RunBlockingUnderRecovery(ITransferStorageRecovery& recovery,
                                                             std::function<void(std::stop_token)> work,
                                                             std::vector<std::string> watched, std::stop_token cancel,
                                                             std::function<void()> beforeRetry = {}) {
    ITransferStorageRecovery::Operation operation = [&work](std::stop_token token) {
        return BlockingStep(work, token);
    };
    co_await recovery.RunAsync(std::move(operation), std::move(watched), std::move(cancel), std::move(beforeRetry));
}

}  // namespace brevantix::flow

#pragma once
// A hub connection ladder for the end-to-end tests: short rung timings and loopback candidates only, with its
// port leases in `leases`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/net/udp_port_allocator.hpp"

namespace brevantix::e2e {

inline std::shared_ptr<HubConnectionLadder> LoopbackLadder(const std::filesystem::path& leases) {
    using namespace std::chrono_literals;
    // The direct attempt is given less time than the wait for a swapped answer, 4 s against 6 s.
    HubLadderTimings timings;
    timings.DirectConnect = 4000ms;
    timings.SwapAnswerWait = 6000ms;
    auto allocator = std::make_shared<UdpPortAllocator>(leases, std::nullopt);
    return std::make_shared<HubConnectionLadder>(
        timings, HubConnectionLadder::ListenerPoolProvider{},
        [allocator](HubTransportRole role, const std::string& stun, const UdpPortPool& pool,
                    const boost::asio::any_io_executor& executor) {
            HubLadderTransport::Options options;
            options.Allocator = allocator;
            // Replaces the machine's address list, so network interfaces play no part.
            options.LocalAddresses = [] {
                return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
            };
            return std::make_shared<HubLadderTransport>(role, stun, pool, executor, std::move(options));
        });
}

}  // namespace brevantix::e2e

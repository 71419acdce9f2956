#pragma once
// A hub connection ladder whose transports offer only 127.0.0.1, with the end-to-end tests' patient timings.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/net/udp_port_allocator.hpp"

namespace brevantix::testkit {

// `leases`: the UDP port allocator's lease folder, one per side.
inline std::shared_ptr<HubConnectionLadder> MakeLoopbackLadder(const std::filesystem::path& leases) {
    using namespace std::chrono_literals;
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
            options.LocalAddresses = [] {
                return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
            };
            return std::make_shared<HubLadderTransport>(role, stun, pool, executor, std::move(options));
        });
}

}  // namespace brevantix::testkit

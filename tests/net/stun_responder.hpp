/*
 * Runs a scripted STUN server on its own thread, so that a client can be tested against chosen
 * server and NAT behaviour. The constructor binds the sockets, opens a pipe and then starts the
 * thread. Serve waits on the sockets and the pipe and hands each readable socket to Answer, which
 * parses one datagram and replies as the fixed Behaviour says. The socket index encodes both
 * address and port, so the reply socket and the pretended mappings are computed from it.
 */
#pragma once
// A small RFC 5780 STUN responder on loopback for behaviours coturn does not show: it listens on 127.0.0.1 and
// 127.0.0.2, each on two ports, and can stay silent, leave out OTHER-ADDRESS, ignore CHANGE-REQUEST, or pretend a
// NAT sits in front of the client (mapped addresses from 192.0.2.1 and dropped changed-source answers).
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/net/stun_message.hpp"

namespace brevantix::testing {

class StunResponder {
public:
    // Direct reports the sender as seen. EndpointIndependent gives one port whichever socket was
    // asked; the other two vary it by the responder's IP, or by its IP and port.
    enum class Mapping { Direct, EndpointIndependent, AddressDependent, AddressAndPortDependent };
    // AddressDependent loses answers from the other IP but lets a changed port through;
    // AddressAndPortDependent loses both.
    enum class Filtering { EndpointIndependent, AddressDependent, AddressAndPortDependent };

    struct Behaviour {
        bool Silent = false;
        bool WithoutOtherAddress = false;
        bool IgnoreChangeRequest = false;
        Mapping Mapped = Mapping::Direct;
        Filtering Filter = Filtering::EndpointIndependent;
    };

    explicit StunResponder(Behaviour behaviour) : m_behaviour(behaviour) {
        using boost::asio::ip::make_address;
        using boost::asio::ip::udp;
        for (int attempt = 0; attempt < 50 && !m_sockets[3]; ++attempt) {
            for (auto& s : m_sockets) s.reset();
            try {
                for (int port = 0; port < 2; ++port) {
                    auto& first = m_sockets[port] = udp::socket(m_context, {make_address("127.0.0.1"), 0});
                    const uint16_t number = first->local_endpoint().port();
                    m_sockets[2 + port] = udp::socket(m_context, {make_address("127.0.0.2"), number});
                }
            } catch (const boost::system::system_error&) {
                m_sockets[3].reset();
            }
        }
        if (!m_sockets[3]) throw std::runtime_error("no free port pair for the STUN responder");
        if (::pipe(m_stop.data()) != 0) throw std::runtime_error("pipe failed");
        // Started last, because Serve uses the sockets and the pipe without a lock.
        m_thread = std::thread([this] { Serve(); });
    }

    ~StunResponder() {
        const char byte = 0;
        // Serve polls without a timeout, so this byte is what wakes it. The pipe is closed after
        // the join, when the thread no longer polls it.
        [[maybe_unused]] auto n = ::write(m_stop[1], &byte, 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }

    StunAddress Primary() const { return Address(0); }
    // Socket index: 2 * (IP index) + (port index).
    StunAddress Address(int index) const {
        const auto endpoint = m_sockets[index]->local_endpoint();
        return {endpoint.address(), endpoint.port()};
    }
    int Requests() const { return m_requests.load(); }

private:
    void Serve() {
        std::array<pollfd, 5> fds{};
        for (int i = 0; i < 4; ++i) fds[i] = {m_sockets[i]->native_handle(), POLLIN, 0};
        fds[4] = {m_stop[0], POLLIN, 0};
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[4].revents != 0) return;
            for (int i = 0; i < 4; ++i) {
                if (fds[i].revents & POLLIN) Answer(i);
            }
        }
    }

    void Answer(int index) {
        std::array<uint8_t, 2048> buffer{};
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = m_sockets[index]->receive_from(boost::asio::buffer(buffer), from, 0, ec);
        if (ec) return;
        StunMessage request;
        try {
            request = ParseStunMessage(std::span<const uint8_t>(buffer.data(), n));
        } catch (const StunFormatException&) {
            return;
        }
        if (request.Class != StunMessageClass::Request) return;
        // Counted before the silent and filtering exits, so unanswered requests and
        // retransmissions show up in Requests(), while unparsable datagrams and other message
        // classes do not.
        ++m_requests;
        if (m_behaviour.Silent) return;

        int reply = index;
        if (request.ChangeRequest && !m_behaviour.IgnoreChangeRequest) {
            const bool changeIp = request.ChangeRequest->ChangeIp;
            const bool changePort = request.ChangeRequest->ChangePort;
            if (changeIp && m_behaviour.Filter != Filtering::EndpointIndependent) return;
            if (changePort && m_behaviour.Filter == Filtering::AddressAndPortDependent) return;
            // Bit 1 of the index is the IP and bit 0 the port, so XOR swaps just what was asked
            // for: both flags turn socket 0 into 3, and the IP flag alone turns 1 into 3.
            reply = index ^ ((changeIp ? 2 : 0) | (changePort ? 1 : 0));
        }
        StunAddress mapped{from.address(), from.port()};
        const auto nat = boost::asio::ip::make_address("192.0.2.1");
        switch (m_behaviour.Mapped) {
            case Mapping::Direct:
                break;
            case Mapping::EndpointIndependent:
                mapped = {nat, 50000};
                break;
            case Mapping::AddressDependent:
                // Sockets 0 and 1 share an IP and report 50000; sockets 2 and 3 report 50001.
                mapped = {nat, static_cast<uint16_t>(50000 + index / 2)};
                break;
            case Mapping::AddressAndPortDependent:
                mapped = {nat, static_cast<uint16_t>(50000 + index)};
                break;
        }
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attributes;
        attributes.push_back({static_cast<uint16_t>(StunAttributeType::XorMappedAddress),
                              EncodeStunAddressValue(mapped, true, request.TransactionId)});
        if (!m_behaviour.WithoutOtherAddress) {
            // Socket 3 differs from Primary() in both IP and port.
            attributes.push_back({static_cast<uint16_t>(StunAttributeType::OtherAddress),
                                  EncodeStunAddressValue(Address(3), false, request.TransactionId)});
        }
        attributes.push_back({static_cast<uint16_t>(StunAttributeType::ResponseOrigin),
                              EncodeStunAddressValue(Address(reply), false, request.TransactionId)});
        const auto bytes = EncodeStunMessage(StunMessageClass::SuccessResponse, kStunBindingMethod,
                                             request.TransactionId, attributes, true);
        m_sockets[reply]->send_to(boost::asio::buffer(bytes), from, 0, ec);
    }

    Behaviour m_behaviour;
    boost::asio::io_context m_context;
    std::array<std::optional<boost::asio::ip::udp::socket>, 4> m_sockets;
    std::array<int, 2> m_stop{-1, -1};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

}  // namespace brevantix::testing

/*
 * Tests the STUN message codec and the client that sends binding requests over UDP. The codec
 * tests parse published samples, round-trip encoded messages and feed in broken ones, expecting a
 * StunFormatException with a telling reason. The client tests share a fixture with a worker pool
 * and a coturn server; where they need silence or odd replies, they use a plain UDP socket on
 * loopback instead. Each client call is a coroutine that RunAwaitable drives to its result or
 * exception on the pool's executor.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <random>
#include <thread>

#include "engine/net/stun_client.hpp"
#include "engine/net/stun_message.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/net/coturn_server.hpp"
#include "tests/testkit/async_run.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using testkit::RunAwaitable;

// Drops everything that is not a hex digit, so samples can be spaced freely, then reads the digits
// in pairs: "01 0a" gives the bytes 1 and 10. An odd last digit is ignored.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

StunMessage Parse(const std::vector<uint8_t>& bytes) {
    return ParseStunMessage(bytes);
}

// RFC 5769 sample responses (sections 2.2 and 2.3): independent of our encoder.
TEST(StunMessage, ParsesTheRfc5769SampleResponses) {
    const auto v4 =
        Parse(Hex("0101 003c 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
                  "8022 000b 7465 7374 2076 6563 746f 7220"
                  "0020 0008 0001 a147 e112 a643"
                  "0008 0014 2b91 f599 fd9e 90c3 8c74 89f9 2af9 ba53 f06b e7d7"
                  "8028 0004 c07d 4c96"));
    EXPECT_EQ(v4.Class, StunMessageClass::SuccessResponse);
    EXPECT_EQ(v4.Method, kStunBindingMethod);
    EXPECT_TRUE(v4.HasFingerprint);
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(v4.ReflexiveAddress());
    EXPECT_EQ(v4.ReflexiveAddress()->ToString(), "192.0.2.1:32853");

    // The IPv6 sample without its MESSAGE-INTEGRITY and FINGERPRINT.
    const auto v6 =
        Parse(Hex("0101 0028 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
                  "8022 000b 7465 7374 2076 6563 746f 7220"
                  "0020 0014 0002 a147 0113 a9fa a5d3 f179 bc25 f4b5 bed2 b9d9"));
    ASSERT_TRUE(v6.XorMappedAddress);
    EXPECT_EQ(v6.XorMappedAddress->ToString(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

TEST(StunMessage, BindingRequestRoundTripsWithFingerprintAndChangeRequest) {
    const auto id = NewStunTransactionId();
    EXPECT_NE(id, NewStunTransactionId());
    const auto plain = EncodeStunBindingRequest(id);
    // 20 header bytes plus 8 for FINGERPRINT, which is a 4-byte type and length followed by a
    // 4-byte CRC.
    ASSERT_EQ(plain.size(), 28u) << "header and FINGERPRINT";
    // The first two bytes are the message type; a Binding request is 0x0001 in network byte order.
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x01);
    const auto parsed = Parse(plain);
    EXPECT_EQ(parsed.Class, StunMessageClass::Request);
    EXPECT_EQ(parsed.TransactionId, id);
    EXPECT_TRUE(parsed.HasFingerprint);
    EXPECT_FALSE(parsed.ChangeRequest);

    // The two mixed combinations would expose swapped flags, which {true, true} alone cannot.
    for (auto change :
         {StunChangeRequest{true, true}, StunChangeRequest{false, true}, StunChangeRequest{true, false}}) {
        const auto message = Parse(EncodeStunBindingRequest(id, change));
        ASSERT_TRUE(message.ChangeRequest);
        EXPECT_EQ(*message.ChangeRequest, change);
    }
}

TEST(StunMessage, DecodesEveryAddressAttributeInBothFamilies) {
    // The id goes into the address encoder as well as the header, since the XOR form of an IPv6
    // address is masked with the cookie and the transaction id. Encoding and parsing must
    // therefore use the same one.
    const auto id = NewStunTransactionId();
    const StunAddress mapped{make_address("203.0.113.9"), 40001};
    // 65535 is the highest port, so a port cut short or read as signed would show here.
    const StunAddress xored{make_address("2001:db8::42"), 65535};
    const StunAddress other{make_address("198.51.100.2"), 3479};
    const StunAddress origin{make_address("::1"), 3478};
    const auto bytes = EncodeStunMessage(
        StunMessageClass::SuccessResponse, kStunBindingMethod, id,
        {{0x8001, {1, 2, 3}},  // unknown comprehension-optional: skipped
         {static_cast<uint16_t>(StunAttributeType::MappedAddress), EncodeStunAddressValue(mapped, false, id)},
         {static_cast<uint16_t>(StunAttributeType::XorMappedAddress), EncodeStunAddressValue(xored, true, id)},
         {static_cast<uint16_t>(StunAttributeType::XorMappedAddress), EncodeStunAddressValue(mapped, true, id)},
         {static_cast<uint16_t>(StunAttributeType::OtherAddress), EncodeStunAddressValue(other, false, id)},
         {static_cast<uint16_t>(StunAttributeType::ResponseOrigin), EncodeStunAddressValue(origin, false, id)}},
        true);
    const auto message = Parse(bytes);
    EXPECT_EQ(message.MappedAddress, mapped);
    EXPECT_EQ(message.XorMappedAddress, xored) << "the first occurrence counts";
    EXPECT_EQ(message.ReflexiveAddress(), xored) << "XOR-MAPPED-ADDRESS is preferred";
    EXPECT_EQ(message.OtherAddress, other);
    EXPECT_EQ(message.ResponseOrigin, origin);

    // With no XOR-MAPPED-ADDRESS present, ReflexiveAddress falls back to MAPPED-ADDRESS. This
    // message also leaves out the fingerprint, which is optional for the parser.
    const auto onlyMapped = Parse(EncodeStunMessage(
        StunMessageClass::SuccessResponse, kStunBindingMethod, id,
        {{static_cast<uint16_t>(StunAttributeType::MappedAddress), EncodeStunAddressValue(mapped, false, id)}}, false));
    EXPECT_EQ(onlyMapped.ReflexiveAddress(), mapped);
    EXPECT_FALSE(onlyMapped.HasFingerprint);
}

TEST(StunMessage, RefusesMalformedDatagramsWithAReason) {
    const StunTransactionId id{};
    // The base message is 40 bytes: a 20-byte header, a 12-byte address attribute and an 8-byte
    // FINGERPRINT, so its length field says 20. The offsets used in the cases below rely on this
    // layout.
    const auto valid = EncodeStunMessage(StunMessageClass::SuccessResponse, kStunBindingMethod, id,
                                         {{static_cast<uint16_t>(StunAttributeType::XorMappedAddress),
                                           EncodeStunAddressValue({make_address("10.0.0.1"), 1000}, true, id)}},
                                         true);
    // Works on a copy, so each case differs from the valid message by its own change alone.
    auto mutate = [&](auto&& change) {
        auto copy = valid;
        change(copy);
        return copy;
    };
    // Wraps one attribute in an otherwise correct message. It has no FINGERPRINT by default, so a
    // refusal comes from the attribute itself.
    auto attr = [&](uint16_t type, std::vector<uint8_t> value, bool fingerprint = false) {
        return EncodeStunMessage(StunMessageClass::SuccessResponse, kStunBindingMethod, id, {{type, std::move(value)}},
                                 fingerprint);
    };
    // The reason is a part of the expected exception text. Matching it shows that the intended
    // check refused the message, not some other check that happened to run first.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    std::vector<uint8_t> errorWithoutCode =
        EncodeStunMessage(StunMessageClass::ErrorResponse, kStunBindingMethod, id, {}, false);
    // Byte 3 is the low byte of the message length: 20 + 1 is no multiple of 4, while 20 + 4 is
    // one but no longer fits the 40 bytes received. Byte 4 starts the magic cookie, byte 23 is the
    // low byte of the first attribute's length, and byte 27 is the low byte of its port. An error
    // code is a class from 3 to 6 and a number from 0 to 99, so class 7 and number 100 each just
    // miss.
    const std::vector<Case> cases = {
        {"empty", {}, "shorter than the 20-byte header"},
        {"19 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 19), "shorter than the 20-byte header"},
        {"too long", std::vector<uint8_t>(kStunMaxMessageSize + 4, 0), "longer than"},
        {"top bits", mutate([](auto& b) { b[0] |= 0x80; }), "first two bits"},
        {"length not /4", mutate([](auto& b) { b[3] += 1; }), "not a multiple of 4"},
        {"length mismatch", mutate([](auto& b) { b[3] += 4; }), "does not match"},
        {"truncated datagram", std::vector<uint8_t>(valid.begin(), valid.end() - 4), "does not match"},
        {"cookie", mutate([](auto& b) { b[4] ^= 1; }), "magic cookie"},
        {"attribute overrun", mutate([](auto& b) { b[23] = 0x40; }), "overruns"},
        {"fingerprint mismatch", mutate([](auto& b) { b[b.size() - 1] ^= 1; }), "FINGERPRINT does not match"},
        {"address changed under fingerprint", mutate([](auto& b) { b[27] ^= 1; }), "FINGERPRINT does not match"},
        {"IPv4 address too long", attr(0x0020, {0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), "has length 12"},
        {"IPv6 address too short", attr(0x0001, {0, 2, 0, 0, 1, 2, 3, 4}), "has length 8"},
        {"address too short", attr(0x802C, {0, 1}), "too short"},
        {"unknown family", attr(0x0001, {0, 3, 0, 0, 1, 2, 3, 4}), "unknown family 3"},
        {"unknown required attribute", attr(0x0042, {}), "unknown comprehension-required attribute 0x0042"},
        {"fingerprint length", attr(0x8028, {1, 2}), "FINGERPRINT has length 2"},
        {"error class", attr(0x0009, {0, 0, 7, 1}), "invalid code"},
        {"error number", attr(0x0009, {0, 0, 4, 100}), "invalid code"},
        {"error response without code", errorWithoutCode, "without ERROR-CODE"},
        {"change request length", attr(0x0003, {0, 0}), "CHANGE-REQUEST has length 2"},
    };
    for (const auto& c : cases) {
        // ADD_FAILURE records the failure without throwing, so the remaining cases still run. An
        // exception of another type is not caught here and fails the whole test.
        try {
            ParseStunMessage(c.bytes);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const StunFormatException& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }

    // Appends a well-formed 8-byte attribute and raises the length field from 20 to 28 to match.
    // The header checks still hold, so what is left to refuse is an attribute that follows
    // FINGERPRINT.
    auto afterFingerprint = valid;
    afterFingerprint[3] += 8;
    for (int b : {0x80, 0x22, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64}) afterFingerprint.push_back(static_cast<uint8_t>(b));
    EXPECT_THROW(ParseStunMessage(afterFingerprint), StunFormatException);
}

// Mutated and truncated responses either parse or are refused: never a crash or an overread
// (the sanitizer builds catch those).
TEST(StunMessage, SurvivesMutatedDatagrams) {
    const auto id = NewStunTransactionId();
    // Built without FINGERPRINT, because a checksum would refuse almost every flipped bit before
    // the attribute parsing is reached. The 11-byte ERROR-CODE value also brings padding into
    // play, since attributes are aligned to 4 bytes.
    const auto valid =
        EncodeStunMessage(StunMessageClass::ErrorResponse, kStunBindingMethod, id,
                          {{0x0009, {0, 0, 4, 1, 'U', 'n', 'a', 'u', 't', 'h', 0xFF}},
                           {0x0020, EncodeStunAddressValue({make_address("2001:db8::1"), 9}, true, id)},
                           {0x802B, EncodeStunAddressValue({make_address("192.0.2.5"), 3478}, false, id)}},
                          false);
    // The fixed seed repeats the same flips and cuts in every run; the transaction id still
    // differs from run to run.
    std::mt19937 random(12345);
    size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        auto bytes = valid;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) {
            // Flips a single bit. Two flips may hit the same bit and cancel out, so a message can
            // also come through unchanged.
            bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        }
        // About one message in four is also cut, to any size from empty up to its full length.
        if (random() % 4 == 0) bytes.resize(random() % (bytes.size() + 1));
        try {
            const auto message = ParseStunMessage(bytes);
            ++accepted;
            EXPECT_LE(message.ErrorReason.size(), 128u);
        } catch (const StunFormatException&) {
        }
    }
    EXPECT_GT(accepted, 0u) << "flips in values that are not checked still parse";
    const auto error = ParseStunMessage(valid);
    // The code is class * 100 + number, here 4 * 100 + 1. The 0xFF after "Unauth" becomes the
    // question mark in the reason.
    EXPECT_EQ(error.ErrorCode, 401);
    EXPECT_EQ(error.ErrorReason, "Unauth?") << "non-printable reason bytes are masked";
}

// The pool is a fixture member while the clients are locals of the test bodies, so each client is
// destroyed before the pool whose executor it uses. The coturn server is shared, so a test must
// not change its state for the others.
class StunClientTest : public ::testing::Test {
protected:
    WorkerPool m_pool{2};
    testing::CoturnServer& m_coturn = testing::CoturnServer::Shared();
};

TEST_F(StunClientTest, MappedAddressOfALoopbackBindingIsTheLocalAddress) {
    // Port 0 lets the system choose a free port, and LocalEndpoint() then tells which one. No NAT
    // lies on the loopback path, so the server must report exactly that endpoint.
    StunClient client(m_pool.GetExecutor(), {make_address("127.0.0.1"), 0});
    const auto result = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(m_coturn.Endpoint(), {}));
    ASSERT_TRUE(result.MappedAddress);
    EXPECT_EQ(*result.MappedAddress, client.LocalEndpoint());
    EXPECT_EQ(result.Source, m_coturn.Endpoint());
    // Two listening addresses make the server announce its alternate address (RFC 5780).
    EXPECT_EQ(result.ResponseOrigin, m_coturn.Endpoint());
    ASSERT_TRUE(result.OtherAddress);
    // The alternate address differs in port as well; here it is expected one above the main port.
    EXPECT_EQ(result.OtherAddress->Port, m_coturn.Port() + 1);

    // From the IPv4 any-address, as the candidate lookup binds: the answer names loopback.
    StunClient any(m_pool.GetExecutor(), {make_address("0.0.0.0"), 0});
    const auto fromAny = RunAwaitable(m_pool.GetExecutor(), any.BindingAsync(m_coturn.Endpoint(), {}));
    ASSERT_TRUE(fromAny.MappedAddress);
    // The local endpoint has the any-address, which never appears as a sender, so just its port is
    // taken for the comparison.
    EXPECT_EQ(fromAny.MappedAddress->ToString(), "127.0.0.1:" + std::to_string(any.LocalEndpoint().Port));
}

TEST_F(StunClientTest, MappedAddressOverIpv6Loopback) {
    if (!m_coturn.HasIpv6()) GTEST_SKIP() << "no IPv6 loopback";
    // Binding to the IPv6 any-address lets this one client reach both servers below.
    StunClient client(m_pool.GetExecutor(), {make_address("::"), 0});
    const auto result = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(m_coturn.Endpoint("::1"), {}));
    ASSERT_TRUE(result.MappedAddress);
    EXPECT_EQ(result.MappedAddress->ToString(), "[::1]:" + std::to_string(client.LocalEndpoint().Port));

    // A dual-stack socket reaches the IPv4 server too, and the answer's source is plain IPv4.
    const auto v4 = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(m_coturn.Endpoint(), {}));
    // On a dual-stack socket the system reports IPv4 senders as v4-mapped IPv6 addresses, so
    // equality here needs the client to turn them back into plain IPv4.
    EXPECT_EQ(v4.Source, m_coturn.Endpoint());
}

TEST_F(StunClientTest, ChangeRequestIsAnsweredFromTheOtherAddress) {
    StunClient client(m_pool.GetExecutor(), {make_address("127.0.0.1"), 0});
    // The first request learns the alternate address; the second then has to be answered from it,
    // which proves that the changed source really was used.
    const auto plain = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(m_coturn.Endpoint(), {}));
    ASSERT_TRUE(plain.OtherAddress);
    StunBindingOptions options;
    options.Change = StunChangeRequest{true, true};
    const auto changed = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(m_coturn.Endpoint(), options));
    EXPECT_EQ(changed.Source, *plain.OtherAddress);
    // The request still goes to the same server endpoint from the same socket, so the mapped
    // address stays as it was.
    EXPECT_EQ(changed.MappedAddress, client.LocalEndpoint());
}

TEST_F(StunClientTest, SilentServerTimesOutAfterRetransmitting) {
    asio::io_context context;
    // The socket is bound but not read while the client waits. The requests queue up in its
    // receive buffer to be counted later, and since the port is open the system sends no
    // port-unreachable error that could end the wait early.
    udp::socket silent(context, {make_address("127.0.0.1"), 0});
    StunClient client(m_pool.GetExecutor(), {make_address("127.0.0.1"), 0});
    StunBindingOptions options;
    // The wait doubles after each send: 100, 200, then 400 ms. The fourth send would fall on 100 +
    // 200 + 400 = 700 ms, which is the timeout itself.
    options.Timeout = std::chrono::milliseconds(700);
    options.InitialRetransmit = std::chrono::milliseconds(100);
    const StunAddress server{make_address("127.0.0.1"), silent.local_endpoint().port()};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(server, options)), TimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));

    // Sends at 0, 100 and 300 ms (the next would be at 700): three identical requests.
    silent.non_blocking(true);
    std::vector<std::vector<uint8_t>> requests;
    std::array<uint8_t, 2048> buffer{};
    boost::system::error_code ec;
    // Reads until the queue is empty; the socket is non-blocking, so the next receive then fails
    // with an error instead of waiting.
    for (;;) {
        const size_t n = silent.receive(asio::buffer(buffer), 0, ec);
        if (ec) break;
        requests.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    ASSERT_EQ(requests.size(), 3u);
    // Compares whole datagrams, so any other difference between the first and the last send would
    // fail as well.
    EXPECT_EQ(requests[0], requests[2]) << "retransmissions keep the transaction id";
}

TEST_F(StunClientTest, CancellationEndsTheTransaction) {
    asio::io_context context;
    udp::socket silent(context, {make_address("127.0.0.1"), 0});
    StunClient client(m_pool.GetExecutor(), {make_address("127.0.0.1"), 0});
    StunBindingOptions options;
    // Far longer than the 50 ms until cancellation, so the timeout cannot be what ends the call.
    // The exception type confirms it, as a timeout throws TimeoutException.
    options.Timeout = std::chrono::seconds(60);
    CancellationSource cancel;
    cancel.CancelAfter(std::chrono::milliseconds(50), m_pool.GetExecutor());
    EXPECT_THROW(RunAwaitable(m_pool.GetExecutor(),
                              client.BindingAsync({make_address("127.0.0.1"), silent.local_endpoint().port()}, options,
                                                  cancel.Token())),
                 OperationCanceledException);
}

// A responder that answers each request with the given datagrams (built from the request's id).
TEST_F(StunClientTest, IgnoresStrayDatagramsAndReportsErrorResponses) {
    asio::io_context context;
    udp::socket responder(context, {make_address("127.0.0.1"), 0});
    timeval timeout{10, 0};
    setsockopt(responder.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const StunAddress server{make_address("127.0.0.1"), responder.local_endpoint().port()};
    const StunAddress reported{make_address("192.0.2.77"), 5555};

    // Serves two rounds, one for each BindingAsync call below: the first ends in a success
    // response, the second in an error response.
    std::thread thread([&] {
        for (int round = 0; round < 2; ++round) {
            std::array<uint8_t, 2048> buffer{};
            udp::endpoint from;
            boost::system::error_code ec;
            const size_t n = responder.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) return;
            const auto request = ParseStunMessage(std::span<const uint8_t>(buffer.data(), n));
            // Differs from the request's id by a single bit, so a reply built with it is well
            // formed but belongs to another transaction.
            auto otherId = request.TransactionId;
            otherId[0] ^= 1;
            // Takes the id as a parameter because both the header and the XOR encoding need it.
            auto mapped = [&](const StunTransactionId& id) {
                return EncodeStunMessage(StunMessageClass::SuccessResponse, kStunBindingMethod, id,
                                         {{0x0020, EncodeStunAddressValue(reported, true, id)}}, true);
            };
            // The strays go out ahead of the real answer: three bytes that are no STUN message,
            // then a success response with the wrong id. In the second round, a client that took
            // the latter would return normally and reach ADD_FAILURE.
            std::vector<std::vector<uint8_t>> replies = {{1, 2, 3}, mapped(otherId)};
            if (round == 0) {
                replies.push_back(mapped(request.TransactionId));
            } else {
                replies.push_back(EncodeStunMessage(StunMessageClass::ErrorResponse, kStunBindingMethod,
                                                    request.TransactionId, {{0x0009, {0, 0, 4, 20, 'N', 'o'}}}, false));
            }
            for (const auto& reply : replies) responder.send_to(asio::buffer(reply), from);
        }
    });
    StunClient client(m_pool.GetExecutor(), {make_address("127.0.0.1"), 0});
    StunBindingOptions options;
    // A retransmitted request would use up the responder's second round, which is meant for the
    // second transaction.
    options.InitialRetransmit = std::chrono::seconds(5);  // one request per transaction
    options.Timeout = std::chrono::seconds(10);
    const auto result = RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(server, options));
    EXPECT_EQ(result.MappedAddress, reported);
    try {
        RunAwaitable(m_pool.GetExecutor(), client.BindingAsync(server, options));
        ADD_FAILURE() << "an error response was accepted";
    } catch (const StunErrorResponseException& e) {
        // The code was sent as class 4 and number 20, so 4 * 100 + 20.
        EXPECT_EQ(e.Code(), 420);
    }
    // The thread uses the socket and the reported address by reference, so it has to end before
    // they go out of scope.
    thread.join();
}

TEST_F(StunClientTest, PortHeldElsewhereFailsWithTheBindErrno) {
    asio::io_context context;
    udp::socket holder(context, {make_address("0.0.0.0"), 0});
    try {
        // The constructor itself binds the socket, so the conflict shows here and not at the first
        // request.
        StunClient client(m_pool.GetExecutor(), {make_address("0.0.0.0"), holder.local_endpoint().port()});
        ADD_FAILURE() << "bound a port that is in use";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Errno(), EADDRINUSE);
    }
}

}  // namespace
}  // namespace brevantix

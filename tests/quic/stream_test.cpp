#include "tests/quic/quic_test_support.hpp"

namespace brevantix::quic::test {
namespace {

class Streams : public QuicTest {};

asio::awaitable<std::string> ReadAll(std::shared_ptr<QuicStream> s) {
    std::string out;
    uint8_t buf[7];  // small on purpose: many partial reads
    for (;;) {
        size_t n = co_await s->ReadAsync(buf);
        if (n == 0) co_return out;
        out.append(reinterpret_cast<char*>(buf), n);
    }
}

TEST_F(Streams, BytesInOrderBothWaysWithFin) {
    auto p = Connect();
    auto accepted = Spawn(p.server->AcceptInboundStreamAsync());
    auto c = Run(p.client->OpenBidirectionalStreamAsync());
    auto hello = Bytes("hello, server");
    Run(c->WriteAsync(hello));
    Run(c->WriteAsync(Bytes(" and more"), true));
    auto s = Wait(accepted);
    EXPECT_EQ(s->Id(), c->Id());
    EXPECT_EQ(Run(ReadAll(s)), "hello, server and more");
    Run(s->WriteAsync(Bytes("reply")));
    s->CompleteWrites();
    EXPECT_EQ(Run(ReadAll(c)), "reply");
}

}  // namespace
}  // namespace brevantix::quic::test

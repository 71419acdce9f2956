#include <atomic>
#include <random>

#include "tests/quic/quic_test_support.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::quic::test {
namespace {

using testkit::LogCapture;

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    return data;
}

class PacketProtection : public QuicTest {};

// Each AEAD QUIC allows with TLS 1.3, restricted on both peers: both sides keep updating keys while the data
// crosses both ways, and 2 % of the datagrams arrive with a flipped payload byte. Those must fail authentication
// and be dropped (a wrong tag neither ends the connection nor lets altered bytes through); the loss is repaired.
TEST_F(PacketProtection, CipherSuitesSurviveKeyUpdatesAndCorruptedPackets) {
    const char* const cases[] = {"+AES-128-GCM", "+AES-256-GCM", "+CHACHA20-POLY1305"};
    const auto data = Noise(6 * 1024 * 1024 + 777, 99);
    for (const char* ciphers : cases) {
        SCOPED_TRACE(ciphers);
        LogCapture log;
        auto corrupt = std::make_shared<std::atomic<bool>>(false);
        auto rng = std::make_shared<std::mt19937>(11);
        auto mutex = std::make_shared<std::mutex>();
        QuicConnectionSettings settings;
        settings.CipherSuites = ciphers;
        settings.InitiateKeyUpdate = [] { return true; };  // as often as ngtcp2 allows
        settings.KeepAliveInterval = 20ms;  // sends (and so key updates) also while the stream is quiet
        settings.CorruptIncomingDatagram = [corrupt, rng, mutex] {
            if (!corrupt->load()) return false;
            std::lock_guard lock(*mutex);
            return std::uniform_int_distribution<int>(0, 99)(*rng) < 2;
        };
        auto p = Connect(settings);
        corrupt->store(true);

        // Client writes in chunks, server echoes; before each further chunk at least one more key update has
        // started (the next may only start once the peer has confirmed the last one).
        constexpr size_t kChunks = 6;
        const size_t chunk = data.size() / kChunks + 1;
        auto accepted = Spawn(p.server->AcceptInboundStreamAsync());
        auto c = Run(p.client->OpenBidirectionalStreamAsync());
        Run(c->WriteAsync(std::span<const uint8_t>(data.data(), chunk)));
        auto s = Wait(accepted);
        auto echo = Spawn([](std::shared_ptr<QuicStream> s) -> asio::awaitable<void> {
            std::vector<uint8_t> buf(64 * 1024);
            for (;;) {
                const size_t n = co_await s->ReadAsync(buf);
                if (n == 0) break;
                co_await s->WriteAsync(std::span<const uint8_t>(buf.data(), n));
            }
            s->CompleteWrites();
        }(s));
        auto back = Spawn([](std::shared_ptr<QuicStream> c) -> asio::awaitable<std::vector<uint8_t>> {
            std::vector<uint8_t> out, buf(64 * 1024);
            for (;;) {
                const size_t n = co_await c->ReadAsync(buf);
                if (n == 0) co_return out;
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            }
        }(c));
        for (size_t off = chunk; off < data.size(); off += chunk) {
            ASSERT_TRUE(log.WaitForLine("[Quic] Key update initiated", 30s));
            log.Clear();
            Run(c->WriteAsync(std::span<const uint8_t>(data.data() + off, std::min(chunk, data.size() - off))));
        }
        c->CompleteWrites();
        const auto received = Wait(back, 180s);
        Wait(echo);
        EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
        Run(p.client->CloseAsync(0));
    }
}

}  // namespace
}  // namespace brevantix::quic::test

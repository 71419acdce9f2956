// QUIC throughput on loopback: one connection, one stream, 1 GiB client -> server with every byte verified;
// then 64 concurrent streams of 1 MiB. Client and server run on their own io_context thread so that each
// side's CPU time can be read. When iperf3 is installed, loopback TCP is measured in the same run as the
// machine's ceiling.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"

namespace asio = boost::asio;
using namespace brevantix::quic;

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kChunk = 1 << 20;

// Pattern byte at a stream offset: cheap to produce and to check.
inline void Fill(uint8_t* p, uint64_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(((offset + i) * 0x9E3779B1u) >> 13);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Side {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    double cpu = 0;
    Side() {
        thread = std::thread([this] {
            io.run();
            cpu = ThreadCpuSeconds();
        });
    }
    void Stop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

asio::awaitable<void> Send(std::shared_ptr<QuicStream> s, uint64_t total) {
    std::vector<uint8_t> buf(kChunk);
    for (uint64_t off = 0; off < total; off += kChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - off));
        Fill(buf.data(), off, n);
        co_await s->WriteAsync(std::span<const uint8_t>(buf.data(), n));
    }
    co_await s->WriteAsync({}, true);
}

asio::awaitable<uint64_t> Receive(std::shared_ptr<QuicStream> s) {
    std::vector<uint8_t> buf(kChunk), expect(kChunk);
    uint64_t off = 0;
    for (;;) {
        const size_t n = co_await s->ReadAsync(buf);
        if (n == 0) co_return off;
        Fill(expect.data(), off, n);
        if (std::memcmp(buf.data(), expect.data(), n) != 0) throw std::runtime_error(fmt::format("corrupt data at offset {}", off));
        off += n;
    }
}

asio::awaitable<uint64_t> AcceptAndReceive(std::shared_ptr<QuicConnection> c) {
    auto s = co_await c->AcceptInboundStreamAsync();
    co_return co_await Receive(s);
}

asio::awaitable<std::vector<std::future<uint64_t>>> AcceptMany(std::shared_ptr<QuicConnection> c, int count) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<uint64_t>> readers;
    for (int i = 0; i < count; ++i) {
        auto s = co_await c->AcceptInboundStreamAsync();
        readers.push_back(asio::co_spawn(ex, Receive(s), asio::use_future));
    }
    co_return readers;
}

double IperfMBps() {
    if (std::system("command -v iperf3 >/dev/null 2>&1") != 0) return -1;
    std::system("iperf3 -s -1 -B 127.0.0.1 -p 5599 >/dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // benchmark only: let the server start
    FILE* p = popen("iperf3 -c 127.0.0.1 -p 5599 -t 3 -f M 2>/dev/null | grep receiver", "r");
    if (!p) return -1;
    char line[512] = {};
    double value = -1;
    if (fgets(line, sizeof line, p)) {
        std::string s(line);
        auto pos = s.find("MBytes/sec");
        if (pos != std::string::npos) {
            auto start = s.rfind(' ', pos - 2);
            value = std::atof(s.substr(start, pos - start).c_str()) * 1.048576;  // MiB/s -> MB/s
        }
    }
    pclose(p);
    return value;
}

}  // namespace

int main() {
    Side server, client;
    QuicConnectionSettings settings;
    settings.MaxUdpPayload = 1452;
    settings.SendFullPayloadAtOnce = true;
    settings.MaxInboundBidirectionalStreams = 128;
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();

    QuicListenerOptions lo;
    lo.ServerCertificate = serverCert;
    lo.ValidateClientCertificate = MakeThumbprintPin(clientCert->Thumbprint());
    lo.Settings = settings;
    auto listener = QuicListener::Bind(server.io.get_executor(), lo);
    listener->Start();
    auto accepted = asio::co_spawn(server.io, listener->AcceptConnectionAsync(), asio::use_future);

    QuicClientOptions co;
    co.RemoteEndPoint = IpEndPoint{asio::ip::make_address("127.0.0.1"), listener->LocalEndPoint().Port};
    co.ClientCertificate = clientCert;
    co.ValidateServerCertificate = MakeThumbprintPin(serverCert->Thumbprint());
    co.Settings = settings;
    auto conn = asio::co_spawn(client.io, QuicConnection::ConnectAsync(client.io.get_executor(), co), asio::use_future).get();
    auto serverConn = accepted.get();

    // One stream, 1 GiB.
    const double cpuStart = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto stream = asio::co_spawn(client.io, conn->OpenBidirectionalStreamAsync(), asio::use_future).get();
    auto recv = asio::co_spawn(server.io, AcceptAndReceive(serverConn), asio::use_future);
    auto sent = asio::co_spawn(client.io, Send(stream, kTotal), asio::use_future);
    sent.get();
    const uint64_t got = recv.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double mbps = static_cast<double>(got) / 1e6 / seconds;
    if (got != kTotal) {
        fmt::print("error: received {} of {} bytes\n", got, kTotal);
        return 1;
    }

    // 64 concurrent streams of 1 MiB.
    auto t1 = std::chrono::steady_clock::now();
    constexpr int kStreams = 64;
    auto accepting = asio::co_spawn(server.io, AcceptMany(serverConn, kStreams), asio::use_future);
    std::vector<std::future<void>> writers;
    for (int i = 0; i < kStreams; ++i) {
        auto s = asio::co_spawn(client.io, conn->OpenBidirectionalStreamAsync(), asio::use_future).get();
        writers.push_back(asio::co_spawn(client.io, Send(s, kChunk), asio::use_future));
    }
    for (auto& w : writers) w.get();
    uint64_t manyBytes = 0;
    auto readers = accepting.get();
    for (auto& r : readers) manyBytes += r.get();
    const double manySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    asio::co_spawn(client.io, conn->CloseAsync(0), asio::use_future).get();
    stream.reset();
    conn.reset();
    serverConn.reset();
    listener.reset();
    server.Stop();
    client.Stop();
    (void)cpuStart;

    fmt::print("datagram size: {} bytes (GSO/GRO where available, BBR)\n", settings.MaxUdpPayload);
    fmt::print("single stream: {} MiB verified in {:.2f} s\n", got >> 20, seconds);
    fmt::print("throughput: {:.0f} MB/s\n", mbps);
    fmt::print("cpu seconds: client {:.2f}, server {:.2f} (whole run)\n", client.cpu, server.cpu);
    fmt::print("64 streams x 1 MiB: {:.0f} MB/s ({} bytes verified in {:.3f} s)\n",
               static_cast<double>(manyBytes) / 1e6 / manySeconds, manyBytes, manySeconds);
    const double tcp = IperfMBps();
    if (tcp > 0)
        fmt::print("loopback TCP (iperf3): {:.0f} MB/s; QUIC/TCP = {:.2f}\n", tcp, mbps / tcp);
    else
        fmt::print("loopback TCP (iperf3): not installed\n");
    return 0;
}

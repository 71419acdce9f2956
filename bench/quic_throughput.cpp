// QUIC throughput on loopback: one connection, one stream, 1 GiB client -> server with every byte verified;
// then 64 concurrent streams of 1 MiB. Client and server run on their own io_context thread so that each
// side's CPU time can be read. When iperf3 is installed, loopback TCP is measured in the same run as the
// machine's ceiling.
//
// The AES-128-GCM seal of full packets' payloads through the TLS library, timed alone on the main thread before
// each single-stream run, is the floor under either side's CPU per GiB (each byte is sealed once and opened once);
// on a shared machine it rises and falls with the load as the transfer's figures do.
//
// Usage: bench_quic_throughput [runs (default 5)] [MiB per run (default 1024)]: the single-stream transfer and the
// 64 streams are each repeated `runs` times on new streams of the same connection; every figure is the median of
// its runs (the machine may be shared), the best single-stream run is printed too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <span>
#include <thread>
#include <vector>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"

namespace asio = boost::asio;
using namespace brevantix::quic;

namespace {

constexpr size_t kChunk = 1 << 20;

// Pattern byte at a stream offset: bits 13..20 of offset * 0x9E3779B1 depend only on the offset's low 21 bits, so
// the pattern repeats every 2 MiB. Writing and checking it are a copy and a compare against one precomputed table,
// which keeps the benchmark's own work out of the transport's CPU time.
constexpr size_t kPeriod = size_t{1} << 21;

// The table is shared with the streams that send from it (they hold it until the bytes are acknowledged).
const std::shared_ptr<const std::vector<uint8_t>>& PatternTable() {
    static const auto table = [] {
        auto t = std::make_shared<std::vector<uint8_t>>(kPeriod + kChunk);
        for (size_t i = 0; i < t->size(); ++i) (*t)[i] = static_cast<uint8_t>((static_cast<uint32_t>(i) * 0x9E3779B1u) >> 13);
        return std::shared_ptr<const std::vector<uint8_t>>(std::move(t));
    }();
    return table;
}

const uint8_t* Pattern() {
    return PatternTable()->data();
}

// The expected bytes at a stream offset, n <= kChunk.
inline const uint8_t* Expected(uint64_t offset) {
    return Pattern() + (offset & (kPeriod - 1));
}

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Side {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    clockid_t clock{};
    double cpu = 0;
    Side() {
        thread = std::thread([this] {
            io.run();
            cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
        pthread_getcpuclockid(thread.native_handle(), &clock);
    }
    // CPU time of the side's thread so far (while it runs).
    double Cpu() const { return CpuSeconds(clock); }
    void Stop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

asio::awaitable<void> Send(std::shared_ptr<QuicStream> s, uint64_t total) {
    // Handed straight from the pattern table (the stream reads it in place), so the sender does no work of its own.
    for (uint64_t off = 0; off < total; off += kChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, total - off));
        co_await s->WriteAsync(std::span<const uint8_t>(Expected(off), n), PatternTable());
    }
    co_await s->WriteAsync({}, true);
}

// Read buffers of 1 MiB, one per concurrent stream, allocated and touched before anything is measured.
class ReadBuffers {
public:
    explicit ReadBuffers(size_t count) : m_buffers(count) {
        for (auto& b : m_buffers) b.assign(kChunk, 0);
    }
    std::span<uint8_t> operator[](size_t i) { return m_buffers[i]; }

private:
    std::vector<std::vector<uint8_t>> m_buffers;
};

asio::awaitable<uint64_t> Receive(std::shared_ptr<QuicStream> s, std::span<uint8_t> buf) {
    uint64_t off = 0;
    for (;;) {
        const size_t n = co_await s->ReadAsync(buf);
        if (n == 0) co_return off;
        if (std::memcmp(buf.data(), Expected(off), n) != 0) throw std::runtime_error(fmt::format("corrupt data at offset {}", off));
        off += n;
    }
}

asio::awaitable<uint64_t> AcceptAndReceive(std::shared_ptr<QuicConnection> c, std::span<uint8_t> buf) {
    auto s = co_await c->AcceptInboundStreamAsync();
    co_return co_await Receive(s, buf);
}

asio::awaitable<std::vector<std::future<uint64_t>>> AcceptMany(std::shared_ptr<QuicConnection> c, int count,
                                                               ReadBuffers* buffers) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<uint64_t>> readers;
    for (int i = 0; i < count; ++i) {
        auto s = co_await c->AcceptInboundStreamAsync();
        readers.push_back(asio::co_spawn(ex, Receive(s, (*buffers)[static_cast<size_t>(i)]), asio::use_future));
    }
    co_return readers;
}

template <class T, class Key>
T MedianBy(std::vector<T> values, Key key) {
    std::sort(values.begin(), values.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return values[values.size() / 2];
}

double Median(std::vector<double> values) {
    return MedianBy(std::move(values), [](double v) { return v; });
}

// CPU seconds per GiB of AES-128-GCM sealing in records of `record` bytes, one library call per record as the
// transport makes them (nonce, 1-RTT header as associated data, ciphertext and tag written beside the plaintext).
double SealCpuPerGiB(size_t record) {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 24> header{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t h = nullptr;
    if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return -1;
    std::vector<uint8_t> out(record + 16);
    const uint8_t* in = Pattern();
    constexpr uint64_t kSealBytes = uint64_t{64} << 20;
    const uint64_t count = kSealBytes / record;
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(nonce.data() + 4, &i, sizeof i);
        size_t outLen = out.size();
        gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), header.data(), header.size(), 16,
                                   in + (i * record) % kPeriod, record, out.data(), &outLen);
    }
    const double seconds = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    gnutls_aead_cipher_deinit(h);
    return seconds * static_cast<double>(1ull << 30) / static_cast<double>(count * record);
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

int main(int argc, char** argv) {
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
    const uint64_t total = uint64_t{argc > 2 ? std::max(1u, static_cast<unsigned>(std::atoi(argv[2]))) : 1024u} << 20;
    Pattern();  // built here, outside the measured threads
    constexpr int kStreams = 64;
    ReadBuffers buffers(kStreams);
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
    co.RemoteEndPoint = brevantix::IpEndpoint{asio::ip::make_address("127.0.0.1"), listener->LocalEndPoint().Port};
    co.ClientCertificate = clientCert;
    co.ValidateServerCertificate = MakeThumbprintPin(serverCert->Thumbprint());
    co.Settings = settings;
    auto conn = asio::co_spawn(client.io, QuicConnection::ConnectAsync(client.io.get_executor(), co), asio::use_future).get();
    auto serverConn = accepted.get();

    // One stream, 1 GiB, `runs` times.
    struct Run {
        double mbps, seconds, clientCpu, serverCpu;
    };
    // Payload of a full packet: the datagram less the short header (1 + 18-byte id + up to 4 packet-number bytes),
    // the stream frame's header and the 16-byte tag.
    const size_t sealRecord = settings.MaxUdpPayload - 1 - 18 - 4 - 12 - 16;
    std::vector<Run> results;
    std::vector<double> seals;
    for (int i = 0; i < runs; ++i) {
        seals.push_back(SealCpuPerGiB(sealRecord));
        const double clientCpu0 = client.Cpu(), serverCpu0 = server.Cpu();
        auto t0 = std::chrono::steady_clock::now();
        auto stream = asio::co_spawn(client.io, conn->OpenBidirectionalStreamAsync(), asio::use_future).get();
        auto recv = asio::co_spawn(server.io, AcceptAndReceive(serverConn, buffers[0]), asio::use_future);
        auto sent = asio::co_spawn(client.io, Send(stream, total), asio::use_future);
        sent.get();
        const uint64_t got = recv.get();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (got != total) {
            fmt::print("error: received {} of {} bytes\n", got, total);
            return 1;
        }
        results.push_back(Run{static_cast<double>(got) / 1e6 / seconds, seconds, client.Cpu() - clientCpu0,
                              server.Cpu() - serverCpu0});
        if (runs > 1)
            fmt::print("run {}: {:.0f} MB/s, cpu seconds client {:.2f}, server {:.2f} (seal {:.2f} s per GiB)\n", i + 1,
                       results.back().mbps, results.back().clientCpu, results.back().serverCpu, seals.back());
    }
    const double mbps = MedianBy(results, [](const Run& r) { return r.mbps; }).mbps;
    const double bestMbps = std::max_element(results.begin(), results.end(), [](const Run& a, const Run& b) {
                                return a.mbps < b.mbps;
                            })->mbps;
    std::vector<double> seconds, clientCpu, serverCpu;
    for (const Run& r : results) {
        seconds.push_back(r.seconds);
        clientCpu.push_back(r.clientCpu);
        serverCpu.push_back(r.serverCpu);
    }

    // 64 concurrent streams of 1 MiB, `runs` times.
    std::vector<double> manyMbps;
    uint64_t manyBytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t1 = std::chrono::steady_clock::now();
        auto accepting = asio::co_spawn(server.io, AcceptMany(serverConn, kStreams, &buffers), asio::use_future);
        std::vector<std::future<void>> writers;
        for (int k = 0; k < kStreams; ++k) {
            auto s = asio::co_spawn(client.io, conn->OpenBidirectionalStreamAsync(), asio::use_future).get();
            writers.push_back(asio::co_spawn(client.io, Send(s, kChunk), asio::use_future));
        }
        for (auto& w : writers) w.get();
        manyBytes = 0;
        auto readers = accepting.get();
        for (auto& r : readers) manyBytes += r.get();
        const double manySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        if (manyBytes != uint64_t{kStreams} * kChunk) {
            fmt::print("error: 64 streams received {} bytes\n", manyBytes);
            return 1;
        }
        manyMbps.push_back(static_cast<double>(manyBytes) / 1e6 / manySeconds);
        if (runs > 1) fmt::print("64 streams, run {}: {:.0f} MB/s\n", i + 1, manyMbps.back());
    }

    asio::co_spawn(client.io, conn->CloseAsync(0), asio::use_future).get();
    conn.reset();
    serverConn.reset();
    listener.reset();
    server.Stop();
    client.Stop();

    const double perGiB = static_cast<double>(1ull << 30) / static_cast<double>(total);
    fmt::print("datagram size: {} bytes (GSO/GRO where available, BBR)\n", settings.MaxUdpPayload);
    fmt::print("single stream: {} MiB verified in {:.2f} s (median of {} runs)\n", total >> 20, Median(seconds), runs);
    fmt::print("cpu seconds: client {:.2f}, server {:.2f} (whole run)\n", client.cpu, server.cpu);
    fmt::print("64 streams: {} bytes verified per run (median of {} runs)\n", manyBytes, runs);
    const double seal = Median(seals);
    const double tcp = IperfMBps();
    if (tcp <= 0) fmt::print("loopback TCP (iperf3): not installed\n");
    fmt::print("throughput: {:.0f} MB/s\n", mbps);
    if (runs > 1) fmt::print("best-run-throughput: {:.0f} MB/s\n", bestMbps);
    fmt::print("client-cpu-per-gib: {:.2f} s\n", Median(clientCpu) * perGiB);
    fmt::print("server-cpu-per-gib: {:.2f} s\n", Median(serverCpu) * perGiB);
    fmt::print("throughput-64-streams: {:.0f} MB/s\n", Median(manyMbps));
    if (seal > 0) fmt::print("aes-gcm-seal-cpu-per-gib: {:.2f} s ({}-byte records)\n", seal, sealRecord);
    if (tcp > 0) {
        fmt::print("iperf3-tcp-throughput: {:.0f} MB/s\n", tcp);
        fmt::print("ratio-vs-iperf3: {:.2f}\n", mbps / tcp);
    }
    return 0;
}

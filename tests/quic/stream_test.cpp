#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <numeric>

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

namespace brevantix::quic::test {
namespace {

// Both ends of one stream: opened by the client (marked with its first byte, as sessions do), accepted and
// marker read by the server.
struct StreamPair {
    std::shared_ptr<QuicStream> client;
    std::shared_ptr<QuicStream> server;
};

class StreamBehaviour : public QuicTest {
protected:
    StreamPair Open(const Pair& p, uint8_t marker = 1) {
        auto accepted = Spawn(p.server->AcceptInboundStreamAsync());
        auto c = Run(p.client->OpenBidirectionalStreamAsync());
        Run(c->WriteAsync(std::span<const uint8_t>(&marker, 1)));
        Run(c->FlushAsync());
        auto s = Wait(accepted);
        uint8_t got = 0;
        EXPECT_EQ(Run(s->ReadAsync(std::span<uint8_t>(&got, 1))), 1u);
        EXPECT_EQ(got, marker);
        return {c, s};
    }

    template <class E>
    E Catch(std::function<void()> f) {
        try {
            f();
        } catch (const E& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected " << DescribeException(e);
            throw;
        }
        ADD_FAILURE() << "no exception";
        throw std::runtime_error("no exception");
    }

    void ZeroWrite(const std::shared_ptr<QuicStream>& s) { Run(s->WriteAsync({})); }
};

TEST_F(StreamBehaviour, LargeTransferIsByteIdentical) {
    auto p = Connect();
    auto [c, s] = Open(p);
    std::vector<uint8_t> data(24 * 1024 * 1024 + 12345);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    auto writer = Spawn([](std::shared_ptr<QuicStream> c, const std::vector<uint8_t>* d) -> asio::awaitable<void> {
        for (size_t off = 0; off < d->size(); off += 1024 * 1024) {
            size_t n = std::min<size_t>(1024 * 1024, d->size() - off);
            co_await c->WriteAsync(std::span<const uint8_t>(d->data() + off, n));
        }
        c->CompleteWrites();
    }(c, &data));
    auto received = Run([](std::shared_ptr<QuicStream> s) -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> out, buf(256 * 1024);
        for (;;) {
            size_t n = co_await s->ReadAsync(buf);
            if (n == 0) co_return out;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
    }(s), 120s);
    Wait(writer);
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    return data;
}

asio::awaitable<void> WriteInChunks(std::shared_ptr<QuicStream> c, const std::vector<uint8_t>* d) {
    uint32_t x = 7;
    for (size_t off = 0; off < d->size();) {
        const size_t n = std::min<size_t>(1 + (x = x * 1103515245 + 12345) % 200'000, d->size() - off);
        co_await c->WriteAsync(std::span<const uint8_t>(d->data() + off, n));
        off += n;
    }
    c->CompleteWrites();
}

// Reads already waiting when the data arrives are filled straight from the packets; what does not fit queues up
// behind them. Bytes stay in order whatever the read size.
TEST_F(StreamBehaviour, WaitingReadsOfAnySizeGetTheBytesInOrder) {
    auto p = Connect();
    const struct {
        size_t readSize, bytes;
    } cases[] = {{1, 40'000}, {7, 300'000}, {1452, 3'000'777}, {65539, 3'000'777}, {1024 * 1024, 3'000'777}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.readSize);
        const auto data = Noise(k.bytes, static_cast<uint32_t>(k.readSize));
        const size_t readSize = k.readSize;
        auto [c, s] = Open(p);
        auto received = Spawn([](std::shared_ptr<QuicStream> s, size_t size) -> asio::awaitable<std::vector<uint8_t>> {
            std::vector<uint8_t> out, buf(size);
            for (;;) {
                const size_t n = co_await s->ReadAsync(buf);
                if (n == 0) co_return out;
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            }
        }(s, readSize));
        auto writer = Spawn(WriteInChunks(c, &data));
        auto got = Wait(received, 120s);
        Wait(writer);
        EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
    }
}

// Writes handed over with their storage are read in place, mixed with copied writes of any size; each owner is
// let go once the peer has acknowledged its bytes, or once the connection ends with them still queued.
TEST_F(StreamBehaviour, HandedOverWritesKeepTheirStorageUntilAcknowledged) {
    struct Piece {
        std::span<const uint8_t> bytes;
        std::shared_ptr<const std::vector<uint8_t>> owner;  // empty: written as a copy
    };
    const auto data = Noise(5 * 1024 * 1024 + 3, 11);
    std::vector<Piece> pieces;
    std::vector<std::weak_ptr<const std::vector<uint8_t>>> owners;
    uint32_t x = 5;
    for (size_t off = 0, i = 0; off < data.size(); ++i) {
        const size_t n = std::min<size_t>(1 + (x = x * 1103515245 + 12345) % 300'000, data.size() - off);
        Piece piece{std::span(data).subspan(off, n), nullptr};
        if (i % 3 != 2) {
            // Its own storage, so that a byte read from anywhere else shows as corruption.
            auto owned = std::make_shared<const std::vector<uint8_t>>(data.begin() + static_cast<long>(off),
                                                                      data.begin() + static_cast<long>(off + n));
            piece.bytes = *owned;
            owners.push_back(owned);
            piece.owner = std::move(owned);
        }
        pieces.push_back(std::move(piece));
        off += n;
    }
    auto write = [](std::shared_ptr<QuicStream> c, std::vector<Piece> pieces) -> asio::awaitable<void> {
        for (auto& piece : pieces) {
            if (piece.owner)
                co_await c->WriteAsync(piece.bytes, std::move(piece.owner));
            else
                co_await c->WriteAsync(piece.bytes);
        }
        co_await c->WriteAsync({}, true);
        co_await c->AcknowledgedAsync();
    };
    auto p = Connect();
    auto [c, s] = Open(p);
    auto writer = Spawn(write(c, std::move(pieces)));
    auto received = Run([](std::shared_ptr<QuicStream> s) -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> out, buf(100'000);
        while (const size_t n = co_await s->ReadAsync(buf)) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        co_return out;
    }(s), 120s);
    Wait(writer);
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(std::ranges::all_of(owners, [](const auto& w) { return w.expired(); }))
        << "storage still held after the peer acknowledged every byte";

    // A peer whose window takes a sliver of the write, and which then closes.
    QuicConnectionSettings narrow;
    narrow.StreamReceiveWindow = 64 * 1024;
    auto q = Connect(narrow);
    auto [c2, s2] = Open(q);
    auto big = std::make_shared<const std::vector<uint8_t>>(Noise(1024 * 1024, 12));
    const std::weak_ptr<const std::vector<uint8_t>> bigOwner = big;
    Run(c2->WriteAsync(*big, big));
    big.reset();
    EXPECT_FALSE(bigOwner.expired()) << "unacknowledged bytes must stay";
    Run(q.server->CloseAsync(4610));
    auto closed = Catch<QuicConnectionAbortedException>([&] { Run(c2->FlushAsync()); });
    EXPECT_EQ(closed.ApplicationErrorCode(), 4610u);
    EXPECT_TRUE(bigOwner.expired()) << "the ended connection still holds the storage";
}

// Writes on many streams of a peer that does not read: once the connection's streams hold its send buffer, writes
// on the other streams wait (the peer's flow control lets through less than the first write); once the peer reads,
// every stream delivers its bytes intact.
TEST_F(StreamBehaviour, StreamsShareTheConnectionSendBuffer) {
    constexpr size_t kStreams = 6, kWrite = 512 * 1024;
    QuicConnectionSettings settings;
    settings.ConnectionSendBufferLimit = 256 * 1024;
    settings.StreamSendBufferLimit = 4 * 1024 * 1024;
    settings.ConnectionReceiveWindow = 128 * 1024;
    settings.StreamReceiveWindow = 64 * 1024;
    auto p = Connect(settings);
    std::vector<StreamPair> streams;
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < kStreams; ++i) {
        streams.push_back(Open(p, static_cast<uint8_t>(i + 1)));
        data.push_back(Noise(kWrite, static_cast<uint32_t>(i + 1)));
    }
    const StreamPair probed = Open(p, static_cast<uint8_t>(kStreams + 1));
    // The writes and the probe resume on one strand, in the order the connection completes them: when the probe
    // (a zero-length write, completed at once) resumes, every write the connection took before it has resumed too.
    auto strand = asio::make_strand(m_io);
    std::vector<int> taken(kStreams, 0);  // on the strand
    std::vector<std::future<void>> writers;
    for (size_t i = 0; i < kStreams; ++i) {
        writers.push_back(asio::co_spawn(
            strand,
            [](std::shared_ptr<QuicStream> c, const std::vector<uint8_t>* d, int* done) -> asio::awaitable<void> {
                co_await c->WriteAsync(*d, true);
                *done = 1;
            }(streams[i].client, &data[i], &taken[i]),
            asio::use_future));
    }
    auto probe = asio::co_spawn(
        strand,
        [](std::shared_ptr<QuicStream> c, const std::vector<int>* done) -> asio::awaitable<int> {
            co_await c->WriteAsync({});
            co_return std::accumulate(done->begin(), done->end(), 0);
        }(probed.client, &taken),
        asio::use_future);
    EXPECT_EQ(Wait(probe), 1) << "writes taken while the first filled the connection's send buffer";
    std::vector<std::future<std::vector<uint8_t>>> readers;
    for (auto& pair : streams) {
        readers.push_back(Spawn([](std::shared_ptr<QuicStream> s) -> asio::awaitable<std::vector<uint8_t>> {
            std::vector<uint8_t> out, buf(100'000);
            for (;;) {
                const size_t n = co_await s->ReadAsync(buf);
                if (n == 0) co_return out;
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            }
        }(pair.server)));
    }
    for (size_t i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        auto got = Wait(readers[i], 120s);
        Wait(writers[i]);
        EXPECT_TRUE(got == data[i]) << "received " << got.size() << " of " << data[i].size() << " bytes";
    }
}

// A stream reset here lets go of its share of the connection's send buffer at once: the write waiting on another
// stream goes on, though the reset stream's bytes stay queued while its other direction is open.
TEST_F(StreamBehaviour, AResetStreamNoLongerHoldsBackTheOthers) {
    QuicConnectionSettings settings;
    settings.ConnectionSendBufferLimit = 256 * 1024;
    settings.ConnectionReceiveWindow = 128 * 1024;
    settings.StreamReceiveWindow = 64 * 1024;
    const auto data = Noise(512 * 1024, 21);
    auto p = Connect(settings);
    auto reset = Open(p, 1);
    auto waiting = Open(p, 2);
    Run(reset.client->WriteAsync(data));  // taken: the connection's buffer is full now
    // Started on one strand in this order, the probe reaches the connection after the held write.
    auto strand = asio::make_strand(m_io);
    auto held = asio::co_spawn(strand, waiting.client->WriteAsync(data), asio::use_future);
    auto probe = asio::co_spawn(strand, reset.client->WriteAsync({}), asio::use_future);
    Wait(probe);
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    reset.client->Abort(QuicAbortDirection::Write, 17);
    Wait(held, 10s);
    auto local = Catch<QuicOperationAbortedException>([&] { ZeroWrite(reset.client); });
    EXPECT_EQ(local.Kind(), QuicErrc::OperationAborted);
}

// Abort codes as sessions use them: 16 pause, 17 cancel, 18 leave. The peer sees the kind and the code on
// reads and on the liveness probe.
TEST_F(StreamBehaviour, AbortCodesReachThePeer) {
    auto p = Connect();
    for (uint64_t code : {16u, 17u, 18u}) {
        SCOPED_TRACE(code);
        auto [c, s] = Open(p, 2);
        ZeroWrite(s);
        c->Abort(QuicAbortDirection::Both, code);
        uint8_t buf[4];
        auto read = Catch<QuicStreamAbortedException>([&] { Run(s->ReadAsync(buf)); });
        EXPECT_EQ(read.Kind(), QuicErrc::StreamAborted);
        EXPECT_EQ(read.ApplicationErrorCode(), code);
        // The probe fails once the peer's STOP_SENDING has arrived; wait on it by probing until it fails.
        std::optional<QuicStreamAbortedException> probe;
        for (int i = 0; i < 1000 && !probe; ++i) {
            try {
                ZeroWrite(s);
                Run(s->FlushAsync());
            } catch (const QuicStreamAbortedException& e) {
                probe = e;
            }
        }
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->ApplicationErrorCode(), code);
        // Locally the aborted stream reports a local abort.
        auto local = Catch<QuicOperationAbortedException>([&] { ZeroWrite(c); });
        EXPECT_EQ(local.Kind(), QuicErrc::OperationAborted);
    }
}

// The acknowledged wait ends only once the peer has taken every byte written, here more than its window holds, so
// not before it reads; a connection closed first fails it.
TEST_F(StreamBehaviour, AcknowledgedWaitEndsOnceThePeerHasEveryByte) {
    auto p = Connect();
    auto [c, s] = Open(p);
    const auto data = Noise(6 * 1024 * 1024 + 7, 3);
    auto writer = Spawn([](std::shared_ptr<QuicStream> c, const std::vector<uint8_t>* d) -> asio::awaitable<void> {
        co_await WriteInChunks(c, d);
        co_await c->AcknowledgedAsync();
    }(c, &data));
    // The server has read nothing: a window of its bytes at most can have been acknowledged.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto received = Run([](std::shared_ptr<QuicStream> s) -> asio::awaitable<size_t> {
        std::vector<uint8_t> buf(256 * 1024);
        size_t total = 0;
        while (size_t n = co_await s->ReadAsync(buf)) total += n;
        co_return total;
    }(s), 120s);
    EXPECT_EQ(received, data.size());
    Wait(writer);

    // A wait the peer can never satisfy (it reads nothing and closes) fails with the close.
    auto [c2, s2] = Open(p, 2);
    auto unread = Spawn([](std::shared_ptr<QuicStream> c, const std::vector<uint8_t>* d) -> asio::awaitable<void> {
        co_await WriteInChunks(c, d);
        co_await c->AcknowledgedAsync();
    }(c2, &data));
    Run(p.server->CloseAsync(4609));
    auto closed = Catch<QuicConnectionAbortedException>([&] { Wait(unread); });
    EXPECT_EQ(closed.ApplicationErrorCode(), 4609u);
}

TEST_F(StreamBehaviour, CloseCodeReachesThePeerAndEndsEverything) {
    auto p = Connect();
    auto [c, s] = Open(p);
    ZeroWrite(s);
    uint8_t buf[4];
    auto pendingRead = Spawn(s->ReadAsync(buf));
    Run(p.client->CloseAsync(4608));
    auto e = Catch<QuicConnectionAbortedException>([&] { Wait(pendingRead); });
    EXPECT_EQ(e.ApplicationErrorCode(), 4608u);
    auto z = Catch<QuicConnectionAbortedException>([&] { ZeroWrite(s); });
    EXPECT_EQ(z.ApplicationErrorCode(), 4608u);
    EXPECT_THROW(Run(p.server->OpenBidirectionalStreamAsync()), QuicConnectionAbortedException);
    // The closing side's own operations end as local aborts.
    EXPECT_THROW(ZeroWrite(c), QuicOperationAbortedException);
}

TEST_F(StreamBehaviour, DisposedConnectionClosesWithDefaultCode) {
    auto p = Connect();
    auto [c, s] = Open(p);
    uint8_t buf[4];
    auto pendingRead = Spawn(s->ReadAsync(buf));
    p.client.reset();
    c.reset();
    auto e = Catch<QuicConnectionAbortedException>([&] { Wait(pendingRead); });
    EXPECT_EQ(e.ApplicationErrorCode(), 11u);
}

TEST_F(StreamBehaviour, ReadAfterFinAndWriteAfterCompleteWrites) {
    auto p = Connect();
    auto [c, s] = Open(p);
    Run(c->WriteAsync(Bytes("x"), true));
    uint8_t buf[4];
    EXPECT_EQ(Run(s->ReadAsync(buf)), 1u);
    EXPECT_EQ(Run(s->ReadAsync(buf)), 0u);
    EXPECT_EQ(Run(s->ReadAsync(buf)), 0u);
    EXPECT_THROW(Run(c->WriteAsync(Bytes("y"))), InvalidOperationException);
}

TEST_F(StreamBehaviour, ReadIsCancellableAndStreamStaysUsable) {
    auto p = Connect();
    auto [c, s] = Open(p);
    uint8_t buf[8];
    auto f = SpawnAndCancel(s->ReadAsync(buf));
    EXPECT_THROW(Wait(f), OperationCanceledException);
    Run(c->WriteAsync(Bytes("abc")));
    EXPECT_EQ(Run(s->ReadAsync(buf)), 3u);
}

// Streams opened and closed one after another far beyond the peer's limit of 10: the limit is replenished.
TEST_F(StreamBehaviour, StreamLimitIsReplenished) {
    QuicConnectionSettings settings;
    settings.MaxInboundBidirectionalStreams = 10;
    auto p = Connect(settings);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        auto [c, s] = Open(p, static_cast<uint8_t>(i));
        Run(c->WriteAsync({}, true));
        uint8_t buf[1];
        EXPECT_EQ(Run(s->ReadAsync(buf)), 0u);
        s->CompleteWrites();
        EXPECT_EQ(Run(c->ReadAsync(buf)), 0u);
    }
}

TEST_F(StreamBehaviour, IdleTimeoutWhenThePeerVanishes) {
    QuicConnectionSettings settings;
    settings.IdleTimeout = 600ms;
    settings.KeepAliveInterval = 100ms;
    // The server drops everything once the flag is set: to the client the peer is gone.
    auto vanish = std::make_shared<std::atomic<bool>>(false);
    QuicConnectionSettings serverSettings = settings;
    serverSettings.DropIncomingDatagram = [vanish] { return vanish->load(); };
    auto serverCert = SessionCertificate::CreateSelfSigned();
    auto clientCert = SessionCertificate::CreateSelfSigned();
    auto lo = ListenerOptions(serverCert, clientCert->Thumbprint());
    lo.Settings = serverSettings;
    auto listener = QuicListener::Bind(Executor(), lo);
    listener->Start();
    auto accepted = Spawn(listener->AcceptConnectionAsync());
    auto co = ClientOptions(listener->LocalEndPoint().Port, clientCert, serverCert->Thumbprint());
    co.Settings = settings;
    auto client = Run(QuicConnection::ConnectAsync(Executor(), co));
    auto server = Wait(accepted);
    Pair p{listener, client, server};
    auto [c, s] = Open(p);
    // Keep-alive holds an idle but live connection open well past the idle timeout.
    auto timer = std::make_shared<asio::steady_timer>(m_io, 1500ms);
    Run(timer->async_wait(asio::use_awaitable));
    ZeroWrite(c);
    ZeroWrite(s);
    vanish->store(true);
    uint8_t buf[1];
    auto e = Catch<QuicConnectionIdleException>([&] { Run(c->ReadAsync(buf)); });
    EXPECT_EQ(e.Kind(), QuicErrc::ConnectionIdle);
    EXPECT_THROW(ZeroWrite(c), QuicConnectionIdleException);
}

}  // namespace
}  // namespace brevantix::quic::test

#include "engine/transfer/quic_peer_control_channel.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/transfer/control_frame.hpp"

namespace brevantix {

namespace {

std::int64_t MonotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Task<void> CompletedTask() {
    TaskCompletionSource<void> source;
    source.TrySetResult();
    return source.GetTask();
}

// The first fault in list order; failing that, the first cancellation; null when all succeeded.
std::exception_ptr FirstFailure(const std::vector<Task<void>>& tasks) {
    for (const auto& task : tasks) {
        if (task.IsFaulted()) {
            return task.Exception();
        }
    }
    for (const auto& task : tasks) {
        if (task.IsCanceled()) {
            return task.Exception();
        }
    }
    return nullptr;
}

// Waits for a task to end. Its failure is not lost: the caller reads it from the task afterwards.
boost::asio::awaitable<void> SettleAsync(Task<void> task) {
    try {
        co_await task.WaitAsync();
    } catch (...) {
        // read through FirstFailure once every loop has ended
    }
}

}  // namespace

PeerControlChannel::PeerControlChannel(boost::asio::any_io_executor executor, StreamSource stream,
                                       TokenSource lifetime, EndingTest endingLocally, Delivery deliver)
    : m_executor(std::move(executor)),
      m_stream(std::move(stream)),
      m_lifetime(std::move(lifetime)),
      m_endingLocally(std::move(endingLocally)),
      m_deliver(std::move(deliver)) {}

Task<void> PeerControlChannel::Queue(std::string message) {
    const CancellationToken token = m_lifetime();
    if (token.IsCancellationRequested()) {
        TaskCompletionSource<void> canceled;
        canceled.TrySetCanceled(token);
        return canceled.GetTask();
    }
    m_outgoing.TryWrite(std::move(message));
    return CompletedTask();
}

CancellationToken PeerControlChannel::Token() {
    const CancellationToken lifetime = m_lifetime();
    std::lock_guard lock(m_mutex);
    if (!m_channel) {
        m_channel = lifetime.CanBeCanceled() ? CancellationSource::CreateLinked(lifetime) : CancellationSource();
    }
    return m_channel->Token();
}

std::shared_ptr<quic::QuicStream> PeerControlChannel::RequireStream() const {
    auto stream = m_stream();
    if (!stream) {
        throw InvalidOperationException("Control stream not initialized.");
    }
    return stream;
}

boost::asio::awaitable<void> PeerControlChannel::SendAsync(std::string utf8) {
    auto stream = RequireStream();
    if (!utf8.empty()) {
        spdlog::debug("[Control] OUT {}",
                      ExtractControlCommand(DecodeUtf8Lenient(std::string_view(utf8).substr(0, 100))));
    }
    const std::vector<std::uint8_t> frame = EncodeControlFrame(utf8);
    // The transport sends what WriteAsync accepted without further prompting, so no flush is awaited per frame.
    co_await RunCancellableAsync(stream->WriteAsync(frame), Token());
}

boost::asio::awaitable<std::optional<std::string>> PeerControlChannel::ReadAsync() {
    auto stream = RequireStream();
    ControlByteReader read = [stream, token = Token()](std::span<std::uint8_t> buffer) {
        return RunCancellableAsync(stream->ReadAsync(buffer), token);
    };
    co_return co_await ReadControlFrameAsync(std::move(read));
}

bool PeerControlChannel::IsEndingLocally(const CancellationToken& channel) const {
    return channel.IsCancellationRequested() || m_endingLocally();
}

std::exception_ptr PeerControlChannel::AsLocalEnd(std::exception_ptr failure, const CancellationToken& channel) const {
    return IsEndingLocally(channel) ? std::make_exception_ptr(OperationCanceledException()) : failure;
}

boost::asio::awaitable<void> PeerControlChannel::WriterLoopAsync(CancellationToken token) {
    for (;;) {
        std::string message = co_await m_outgoing.ReadAsync(token);
        std::exception_ptr failure;
        try {
            co_await SendAsync(std::move(message));
        } catch (const quic::QuicTransportException&) {
            failure = std::current_exception();
        }
        // A write ended by this side's own leave or stop is a cancellation, not a failure.
        if (failure) {
            std::rethrow_exception(AsLocalEnd(failure, token));
        }
    }
}

boost::asio::awaitable<void> PeerControlChannel::ReaderLoopAsync(CancellationToken token) {
    for (;;) {
        if (token.IsCancellationRequested()) {
            co_return;
        }
        std::optional<std::string> bytes;
        std::exception_ptr failure;
        try {
            bytes = co_await ReadAsync();
        } catch (const quic::QuicTransportException&) {
            failure = std::current_exception();
        }
        // A read ended by this side's own leave or stop is a cancellation, not a failure.
        if (failure) {
            std::rethrow_exception(AsLocalEnd(failure, token));
        }
        if (!bytes) {
            co_return;
        }
        std::string text = DecodeUtf8Lenient(*bytes);
        spdlog::debug("[Control] IN {}", ExtractControlCommand(text));
        co_await m_deliver(std::move(text));
    }
}

boost::asio::awaitable<void> PeerControlChannel::TestPingLoopAsync(CancellationToken token) {
    std::uint32_t sequence = 0;
    for (;;) {
        if (token.IsCancellationRequested()) {
            co_return;
        }
        co_await Delay(std::chrono::seconds(1), token);
        const auto number = static_cast<std::int32_t>(sequence);
        {
            std::lock_guard lock(m_mutex);
            m_pings[number] = MonotonicNanoseconds();
        }
        Queue("TEST_PING:" + std::to_string(number));
        ++sequence;
    }
}

bool PeerControlChannel::TryTakePing(std::int32_t sequence, std::int64_t& sentAtNanoseconds) {
    std::lock_guard lock(m_mutex);
    const auto found = m_pings.find(sequence);
    if (found == m_pings.end()) {
        return false;
    }
    sentAtNanoseconds = found->second;
    m_pings.erase(found);
    return true;
}

boost::asio::awaitable<std::exception_ptr> PeerControlChannel::RunAsync(bool testPing) {
    const CancellationToken token = Token();
    Task<void> writer = SpawnTask(m_executor, WriterLoopAsync(token), "[Control] writer loop");
    Task<void> reader = SpawnTask(m_executor, ReaderLoopAsync(token), "[Control] reader loop");
    Task<void> ping = CompletedTask();
    if (testPing) {
        ping = SpawnTask(m_executor, TestPingLoopAsync(token), "[Control] test-ping loop");
    }

    // Whichever of reader and writer ends first ends the channel: a session never stays up deaf or mute.
    std::vector<Task<void>> channel;  // named: GCC 12 mishandles initializer lists inside co_await expressions
    channel.push_back(writer);
    channel.push_back(reader);
    co_await WhenAny(channel);
    std::optional<CancellationSource> source;
    {
        std::lock_guard lock(m_mutex);
        source = m_channel;
    }
    if (source) {
        source->Cancel();  // outside the lock: cancellation callbacks run inline
    }
    co_await SettleAsync(writer);
    co_await SettleAsync(reader);
    co_await SettleAsync(ping);

    channel.push_back(ping);
    co_return FirstFailure(channel);
}

}  // namespace brevantix

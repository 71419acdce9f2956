/*
 * Moves control texts between a session and its peer over one stream. An outgoing text passes from
 * Queue into m_outgoing, or into m_waiting when there is no room; the writer loop sends it and
 * Release then admits waiting texts. The reader loop hands incoming texts to the delivery
 * callback. RunAsync starts the loops on one shared token, cancels it when the writer, reader or
 * stall watch ends, and waits for them all. The progress counter links the sending side to the
 * stall watch.
 */
#include "engine/transfer/quic_peer_control_channel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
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

// Frames are written in pieces of this size, so that the stall watch sees a slow peer's progress inside a frame.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::int64_t MonotonicNanoseconds() {
    // The steady clock does not jump when the system time is changed. Its values only have meaning
    // as differences within this process.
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
    // Faults are looked for first because ending the channel cancels the other loops: with a
    // cancelled writer and a faulted reader, the reader's error is the cause worth reporting.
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
                                       TokenSource lifetime, EndingTest endingLocally, Delivery deliver,
                                       KindLimit kindLimit, OversizeDelivery oversize)
    : m_executor(std::move(executor)),
      m_stream(std::move(stream)),
      m_lifetime(std::move(lifetime)),
      m_endingLocally(std::move(endingLocally)),
      m_deliver(std::move(deliver)),
      m_kindLimit(std::move(kindLimit)),
      m_oversize(std::move(oversize)) {}

// Texts still waiting for room are cancelled, so that nobody awaits a task that can no longer
// complete.
PeerControlChannel::~PeerControlChannel() { CancelWaiting(); }

void PeerControlChannel::SetQueueLimits(ControlQueueLimits limits) {
    std::lock_guard lock(m_queueMutex);
    // New limits do not admit waiting texts by themselves; the next Release applies them. The
    // stall watch picks up a new timeout at its next round.
    m_limits = limits;
}

bool PeerControlChannel::FitsLocked(std::size_t size) const {
    // The caller holds m_queueMutex. With a limit of 1000 and 900 bytes queued, a text of 100 fits
    // and one of 101 waits. An empty queue takes a text of any size, otherwise one larger than the
    // limit would wait forever.
    return m_queuedBytes == 0 || m_queuedBytes + size <= m_limits.MaxQueuedBytes;
}

Task<void> PeerControlChannel::Queue(std::string message) {
    // The callback is asked before the lock is taken, as nothing foreign may run under
    // m_queueMutex.
    const CancellationToken token = m_lifetime();
    if (token.IsCancellationRequested()) {
        TaskCompletionSource<void> canceled;
        canceled.TrySetCanceled(token);
        return canceled.GetTask();
    }
    std::lock_guard lock(m_queueMutex);
    if (m_ended) {
        return CompletedTask();  // nobody writes any more
    }
    const std::size_t size = message.size();
    // A text that would fit still waits behind earlier waiting ones; otherwise a short text could
    // overtake a long one and break the call order.
    if (m_waiting.empty() && FitsLocked(size)) {
        m_queuedBytes += size;
        m_outgoing.TryWrite(std::move(message));  // a waiting reader is resumed through its executor, not inline
        return CompletedTask();
    }
    TaskCompletionSource<void> queued;
    // Only the step from none waiting to one waiting wakes the stall watch, which then keeps
    // checking by itself until the waiting list is empty.
    if (m_waiting.empty()) {
        m_stallWake.TryWrite(true);
    }
    m_waiting.push_back(WaitingText{std::move(message), queued});
    return queued.GetTask();
}

std::optional<std::string> PeerControlChannel::TryTakeQueued() {
    std::optional<std::string> text = m_outgoing.TryRead();
    if (text) {
        // Taking a text off by hand frees its room just as writing it does, so waiting texts move
        // up and the stall watch sees progress.
        Release(text->size());
    }
    return text;
}

void PeerControlChannel::Release(std::size_t bytes) {
    std::vector<TaskCompletionSource<void>> admitted;
    {
        std::lock_guard lock(m_queueMutex);
        // The subtraction is clamped because the counter is unsigned and would wrap to a huge
        // value below zero, leaving the queue full for good.
        m_queuedBytes -= std::min(bytes, m_queuedBytes);
        ++m_progress;
        // Texts are admitted strictly from the front. With a limit of 100, 90 bytes released to
        // reach 0 and texts of 60 and 50 waiting, the 60 goes in and the 50 stays, since 110 is
        // over the limit. A large text at the front holds back smaller ones behind it.
        while (!m_waiting.empty() && !m_ended) {
            WaitingText& next = m_waiting.front();
            const std::size_t size = next.Text.size();
            if (!FitsLocked(size)) {
                break;
            }
            m_queuedBytes += size;
            m_outgoing.TryWrite(std::move(next.Text));
            admitted.push_back(std::move(next.Queued));
            m_waiting.pop_front();
        }
    }
    // The tasks are completed after the lock is dropped, so that code set off by a completion can
    // call Queue without blocking on the same mutex.
    for (auto& queued : admitted) {
        queued.TrySetResult();
    }
}

void PeerControlChannel::CancelWaiting() {
    std::deque<WaitingText> waiting;
    {
        std::lock_guard lock(m_queueMutex);
        // The flag and the swap share one lock, so no text can slip into the waiting list between
        // them. A second call, as from the destructor after RunAsync, finds nothing left to
        // cancel.
        m_ended = true;
        waiting.swap(m_waiting);
    }
    for (auto& text : waiting) {
        text.Queued.TrySetCanceled();
    }
}

CancellationToken PeerControlChannel::Token() {
    // The lifetime callback runs before m_mutex is taken, for the same reason as in Queue.
    const CancellationToken lifetime = m_lifetime();
    std::lock_guard lock(m_mutex);
    if (!m_channel) {
        // The source is made once and kept, so all loops, reads and writes share it. A lifetime
        // token that can never be cancelled needs no link, and a plain source does.
        m_channel = lifetime.CanBeCanceled() ? CancellationSource::CreateLinked(lifetime) : CancellationSource();
    }
    return m_channel->Token();
}

std::shared_ptr<quic::QuicStream> PeerControlChannel::RequireStream() const {
    auto stream = m_stream();
    if (!stream) {
        throw InvalidOperationException("Control stream not initialized.");
    }
    // The caller's shared pointer keeps the stream alive across its awaits, even if the session
    // lets go of it meanwhile.
    return stream;
}

boost::asio::awaitable<void> PeerControlChannel::SendAsync(std::string utf8) {
    auto stream = RequireStream();
    if (!utf8.empty()) {
        // Only the command of the first 100 bytes is logged, not the content. The cut may fall
        // inside a multi-byte character, hence the lenient decoding.
        spdlog::debug("[Control] OUT {}",
                      ExtractControlCommand(DecodeUtf8Lenient(std::string_view(utf8).substr(0, 100))));
    }
    const std::vector<std::uint8_t> frame = EncodeControlFrame(utf8);
    // The transport sends what WriteAsync accepted without further prompting, so no flush is awaited per frame.
    const std::span<const std::uint8_t> bytes(frame);
    const CancellationToken token = Token();
    // A frame of 150,000 bytes goes out as 65,536, 65,536 and 18,928 bytes, and each finished
    // piece counts as progress.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteChunk) {
        co_await RunCancellableAsync(stream->WriteAsync(bytes.subspan(offset, std::min(kWriteChunk, bytes.size() - offset))),
                                     token);
        // The lock is taken after the await and released at the end of the loop body, so it is
        // never held while the coroutine is suspended.
        std::lock_guard lock(m_queueMutex);
        ++m_progress;
    }
}

boost::asio::awaitable<std::optional<ControlFrame>> PeerControlChannel::ReadAsync() {
    auto stream = RequireStream();
    // The lambda owns the stream and the token, as it is called repeatedly while the frame is read
    // in parts.
    ControlByteReader read = [stream, token = Token()](std::span<std::uint8_t> buffer) {
        return RunCancellableAsync(stream->ReadAsync(buffer), token);
    };
    co_return co_await ReadControlFrameByKindAsync(std::move(read), ControlFrameLimits{}, m_kindLimit);
}

bool PeerControlChannel::IsEndingLocally(const CancellationToken& channel) const {
    return channel.IsCancellationRequested() || m_endingLocally();
}

std::exception_ptr PeerControlChannel::AsLocalEnd(std::exception_ptr failure, const CancellationToken& channel) const {
    return IsEndingLocally(channel) ? std::make_exception_ptr(OperationCanceledException()) : failure;
}

boost::asio::awaitable<void> PeerControlChannel::WriterLoopAsync(CancellationToken token) {
    // The loop has no normal exit: it ends by an exception, from the cancelled queue read or from
    // a failed send.
    for (;;) {
        std::string message = co_await m_outgoing.ReadAsync(token);
        // The size is noted before the text is moved away, because Release needs exactly the
        // number of bytes that was admitted.
        const std::size_t size = message.size();
        std::exception_ptr failure;
        try {
            co_await SendAsync(std::move(message));
        } catch (const quic::QuicTransportException&) {
            // The transport error is kept instead of thrown on, so that the room is given back
            // before the loop ends.
            failure = std::current_exception();
        }
        // The room is given back once the text is written, so that queueing waits for a peer that reads.
        Release(size);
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
        std::optional<ControlFrame> frame;
        std::exception_ptr failure;
        try {
            frame = co_await ReadAsync();
        } catch (const quic::QuicTransportException&) {
            failure = std::current_exception();
        }
        // A read ended by this side's own leave or stop is a cancellation, not a failure.
        if (failure) {
            std::rethrow_exception(AsLocalEnd(failure, token));
        }
        if (!frame) {
            // No further frame means a clean end. The loop returns without an error, and RunAsync
            // then closes the whole channel.
            co_return;
        }
        // Valid text (the usual case) is handed on as it is; only invalid sequences cost a copy.
        std::string text = IsValidUtf8(frame->Text) ? std::move(frame->Text) : DecodeUtf8Lenient(frame->Text);
        if (frame->Oversize) {
            spdlog::warn("[Control] Dropped an oversized {} message.",
                         ExtractControlCommand(std::string_view(text).substr(0, kControlKindProbeBytes)));
            if (m_oversize) {
                co_await m_oversize(std::move(text));
            }
            // An oversized message costs only itself; the loop goes on with the next frame.
            continue;
        }
        spdlog::debug("[Control] IN {}", ExtractControlCommand(text));
        // The next frame is not read until the delivery completes, which keeps the arrival order
        // and slows the peer down when the session is busy.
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
        // The counter is unsigned so that it wraps without undefined behaviour: after 2147483647
        // the number sent is -2147483648.
        const auto number = static_cast<std::int32_t>(sequence);
        {
            std::lock_guard lock(m_mutex);
            // The time is stored before the text is queued, so a quick reply always finds its
            // entry. The measured time therefore includes any wait in the queue.
            m_pings[number] = MonotonicNanoseconds();
        }
        // The returned task is not awaited, so a full queue does not hold up the loop.
        Queue("TEST_PING:" + std::to_string(number));
        ++sequence;
    }
}

boost::asio::awaitable<void> PeerControlChannel::StallWatchLoopAsync(CancellationToken token) {
    for (;;) {
        co_await m_stallWake.ReadAsync(token);  // texts started waiting for room
        for (;;) {
            std::uint64_t progress = 0;
            std::chrono::milliseconds timeout{};
            {
                std::lock_guard lock(m_queueMutex);
                // Progress is noted at the start of a round and compared after the timeout. If it
                // was 7 and still is 7 with texts waiting, the peer has stalled; if it is 8, a new
                // round starts. Progress made just after the note therefore delays the verdict by
                // nearly another full timeout.
                progress = m_progress;
                timeout = m_limits.StallTimeout;
            }
            co_await Delay(timeout, token);
            std::size_t waiting = 0;
            std::size_t queued = 0;
            {
                std::lock_guard lock(m_queueMutex);
                if (m_waiting.empty()) {
                    // With nothing waiting, the watch goes back to sleep until the next wake. A
                    // leftover wake item merely starts a round that ends here.
                    break;
                }
                if (m_progress != progress) {
                    continue;
                }
                waiting = m_waiting.size();
                queued = m_queuedBytes;
            }
            spdlog::warn("[Control] Closing the session: the peer read nothing for {} s while {} bytes were queued "
                         "and {} messages waited for room.",
                         std::chrono::duration<double>(timeout).count(), queued, waiting);
            throw IOException("The peer stopped reading its control messages.");
        }
    }
}

bool PeerControlChannel::TryTakePing(std::int32_t sequence, std::int64_t& sentAtNanoseconds) {
    std::lock_guard lock(m_mutex);
    const auto found = m_pings.find(sequence);
    if (found == m_pings.end()) {
        return false;
    }
    sentAtNanoseconds = found->second;
    // Each entry is handed out once, so a repeated reply to the same ping gets false. On false the
    // output is left untouched.
    m_pings.erase(found);
    return true;
}

// The loops use this object's members, so it has to stay alive until this coroutine has completed.
boost::asio::awaitable<std::exception_ptr> PeerControlChannel::RunAsync(bool testPing) {
    const CancellationToken token = Token();
    Task<void> writer = SpawnTask(m_executor, WriterLoopAsync(token), "[Control] writer loop");
    Task<void> reader = SpawnTask(m_executor, ReaderLoopAsync(token), "[Control] reader loop");
    Task<void> stall = SpawnTask(m_executor, StallWatchLoopAsync(token), "[Control] stall watch");
    // A finished task stands in when pings are off, so the waiting and the failure check below
    // need no special case.
    Task<void> ping = CompletedTask();
    if (testPing) {
        ping = SpawnTask(m_executor, TestPingLoopAsync(token), "[Control] test-ping loop");
    }

    // Whichever of reader and writer ends first ends the channel: a session never stays up deaf or mute. A peer
    // that stops reading ends it too.
    std::vector<Task<void>> channel;  // named: GCC 12 mishandles initializer lists inside co_await expressions
    channel.push_back(writer);
    channel.push_back(reader);
    channel.push_back(stall);
    // The ping loop is left out of this wait, so its end alone does not close the channel.
    co_await WhenAny(channel);
    std::optional<CancellationSource> source;
    {
        std::lock_guard lock(m_mutex);
        source = m_channel;
    }
    if (source) {
        source->Cancel();  // outside the lock: cancellation callbacks run inline
    }
    // Each loop is waited for without throwing, so that one failure does not leave others running
    // after the return.
    co_await SettleAsync(writer);
    co_await SettleAsync(reader);
    co_await SettleAsync(stall);
    co_await SettleAsync(ping);
    // With the writer gone no room will be made again, so the texts still waiting are cancelled
    // and later ones are dropped.
    CancelWaiting();

    // The ping task comes last, so its fault is reported only when none of the other three has
    // one.
    channel.push_back(ping);
    co_return FirstFailure(channel);
}

}  // namespace brevantix

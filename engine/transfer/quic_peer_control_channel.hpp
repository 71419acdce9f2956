#pragma once
// PeerControlChannel: the control channel of one peer session. It owns the queue of texts for the peer (first in
// first out, bounded in bytes: queueing waits for room), the writer loop that drains it one frame at a time, the
// reader loop that hands every received text to the session one at a time in arrival order, and the table of test
// pings. A peer that reads nothing while texts wait for room for ControlQueueLimits::StallTimeout ends the channel
// with a failure.
//
// Thread safety: every public member may be called from any thread. m_mutex guards the channel source and the
// ping table, m_queueMutex the queue's accounting and its waiting texts. Nothing is called back while either is
// held.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/channel.hpp"
#include "engine/core/async/task.hpp"
#include "engine/transfer/control_frame.hpp"
#include "engine/transfer/control_queue_limits.hpp"

namespace brevantix::quic {
class QuicStream;
}

namespace brevantix {

class PeerControlChannel {
public:
    using StreamSource = std::function<std::shared_ptr<quic::QuicStream>()>;
    using TokenSource = std::function<CancellationToken()>;
    // Whether the session is being ended by this side (stopped, left or disposed).
    using EndingTest = std::function<bool()>;
    // Handles one received text; the reader reads the next text once it completes.
    using Delivery = std::function<boost::asio::awaitable<void>(std::string)>;
    // The decompressed limit of a received frame, chosen from its first bytes (ControlFrameLimits::KindLimit).
    using KindLimit = std::function<std::size_t(std::string_view head)>;
    // Handles a received frame that went beyond its kind's limit, given its first bytes; the text is dropped.
    using OversizeDelivery = std::function<boost::asio::awaitable<void>(std::string head)>;

    // `stream` gives the current control stream, `lifetime` the session's lifetime token. A read or write that
    // fails on the transport while `endingLocally` holds (or the channel's token is cancelled) ends the channel as a
    // cancellation, not as a failure.
    // `kindLimit` and `oversize` may be empty: every frame then has the default limits.
    PeerControlChannel(boost::asio::any_io_executor executor, StreamSource stream, TokenSource lifetime,
                       EndingTest endingLocally, Delivery deliver, KindLimit kindLimit = {},
                       OversizeDelivery oversize = {});
    PeerControlChannel(const PeerControlChannel&) = delete;
    PeerControlChannel& operator=(const PeerControlChannel&) = delete;

    ~PeerControlChannel();

    // Completes once the text is queued: at once while the queue has room, otherwise when the writer has made
    // room for it (texts are queued in call order). Canceled, queueing nothing, when the lifetime token already is
    // or the channel ends while the text waits. After the channel ended a text is dropped at once.
    Task<void> Queue(std::string message);
    // The next queued text, taken off the queue; none when it is empty.
    std::optional<std::string> TryTakeQueued();

    void SetQueueLimits(ControlQueueLimits limits);

    // The channel's token, linked to the lifetime token when first asked for; cancelled once the reader or the
    // writer has ended, so that everything bound to the channel stops with it.
    CancellationToken Token();

    // Runs the writer, the reader and, with `testPing`, the test-ping loop. Whichever of reader and writer ends
    // first ends the channel. Completes when all have ended, with the first fault (failing that, the first
    // cancellation) of the three; null when they all ended cleanly.
    boost::asio::awaitable<std::exception_ptr> RunAsync(bool testPing);

    // Takes the send time of test ping `sequence` (monotonic nanoseconds); false when none is recorded.
    bool TryTakePing(std::int32_t sequence, std::int64_t& sentAtNanoseconds);

private:
    boost::asio::awaitable<void> SendAsync(std::string utf8);
    boost::asio::awaitable<std::optional<ControlFrame>> ReadAsync();
    boost::asio::awaitable<void> WriterLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> ReaderLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> TestPingLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> StallWatchLoopAsync(CancellationToken token);
    // Gives back the room of `bytes` written or taken, and queues the waiting texts that now fit.
    void Release(std::size_t bytes);
    void CancelWaiting();
    bool FitsLocked(std::size_t size) const;
    bool IsEndingLocally(const CancellationToken& channel) const;
    // `failure`, or a cancellation when the channel is being ended by this side.
    std::exception_ptr AsLocalEnd(std::exception_ptr failure, const CancellationToken& channel) const;
    std::shared_ptr<quic::QuicStream> RequireStream() const;

    boost::asio::any_io_executor m_executor;
    StreamSource m_stream;
    TokenSource m_lifetime;
    EndingTest m_endingLocally;
    Delivery m_deliver;
    KindLimit m_kindLimit;
    OversizeDelivery m_oversize;
    Channel<std::string> m_outgoing;  // texts admitted within the limit

    struct WaitingText {
        std::string Text;
        TaskCompletionSource<void> Queued;
    };
    std::mutex m_queueMutex;
    ControlQueueLimits m_limits;
    std::size_t m_queuedBytes = 0;  // admitted and not yet written
    std::deque<WaitingText> m_waiting;
    std::uint64_t m_progress = 0;   // chunks written or texts taken, for the stall watch
    bool m_ended = false;
    Channel<bool> m_stallWake;      // one item each time texts start waiting

    std::mutex m_mutex;
    std::optional<CancellationSource> m_channel;
    std::map<std::int32_t, std::int64_t> m_pings;  // sequence -> monotonic send time in nanoseconds
};

}  // namespace brevantix

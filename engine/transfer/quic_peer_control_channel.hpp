#pragma once
// PeerControlChannel: the control channel of one peer session. It owns the queue of texts for the peer (unbounded,
// first in first out), the writer loop that drains it one frame at a time, the reader loop that hands every
// received text to the session one at a time in arrival order, and the table of test pings.
//
// Thread safety: every public member may be called from any thread. m_mutex guards the channel source and the
// ping table; the queue is thread-safe on its own. Nothing is called back while m_mutex is held.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/channel.hpp"
#include "engine/core/async/task.hpp"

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

    // `stream` gives the current control stream, `lifetime` the session's lifetime token. A read or write that
    // fails on the transport while `endingLocally` holds (or the channel's token is cancelled) ends the channel as a
    // cancellation, not as a failure.
    PeerControlChannel(boost::asio::any_io_executor executor, StreamSource stream, TokenSource lifetime,
                       EndingTest endingLocally, Delivery deliver);
    PeerControlChannel(const PeerControlChannel&) = delete;
    PeerControlChannel& operator=(const PeerControlChannel&) = delete;

    // Completes once the text is queued (at once); canceled, queueing nothing, when the lifetime token is.
    Task<void> Queue(std::string message);
    // The next queued text, taken off the queue; none when it is empty.
    std::optional<std::string> TryTakeQueued() { return m_outgoing.TryRead(); }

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
    boost::asio::awaitable<std::optional<std::string>> ReadAsync();
    boost::asio::awaitable<void> WriterLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> ReaderLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> TestPingLoopAsync(CancellationToken token);
    bool IsEndingLocally(const CancellationToken& channel) const;
    // `failure`, or a cancellation when the channel is being ended by this side.
    std::exception_ptr AsLocalEnd(std::exception_ptr failure, const CancellationToken& channel) const;
    std::shared_ptr<quic::QuicStream> RequireStream() const;

    boost::asio::any_io_executor m_executor;
    StreamSource m_stream;
    TokenSource m_lifetime;
    EndingTest m_endingLocally;
    Delivery m_deliver;
    Channel<std::string> m_outgoing;

    std::mutex m_mutex;
    std::optional<CancellationSource> m_channel;
    std::map<std::int32_t, std::int64_t> m_pings;  // sequence -> monotonic send time in nanoseconds
};

}  // namespace brevantix

/*
 * Sends and receives text over a local socket as lines ended by a line feed. WriteAsync keeps no
 * state, while ReadAsync drains a buffer that its reader keeps between calls, so bytes that
 * arrived together with one line are still there for the next.
 */
#include "app/services/ipc/ipc_frame.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "engine/core/async/cancellable.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {

namespace asio = boost::asio;

asio::awaitable<void> IpcFrame::WriteAsync(LocalSocket& socket, std::string_view text, CancellationToken token) {
    // This copy must outlive the write, because async_write only refers to the buffer it is given.
    std::string frame;
    frame.reserve(text.size() + 1);
    frame.append(text);
    frame.push_back('\n');
    // A stream socket has nothing to flush: the write completes when the kernel holds every byte.
    co_await RunCancellableAsync(asio::async_write(socket, asio::buffer(frame), asio::deferred), std::move(token));
}

asio::awaitable<std::string> IpcFrameReader::ReadAsync(CancellationToken token) {
    token.ThrowIfCancellationRequested();
    std::string frame;
    for (;;) {
        if (m_start == m_end) {
            std::size_t count = 0;
            try {
                count = co_await RunCancellableAsync(
                    m_socket.async_read_some(asio::buffer(m_buffer), asio::deferred), token);
            } catch (const boost::system::system_error& e) {
                // End of stream leaves count at 0 and is reported below as a frame cut short, even
                // when it falls between two frames.
                if (e.code() != asio::error::eof) {
                    throw;
                }
            }
            m_start = 0;
            m_end = count;
            if (count == 0) {
                throw IOException(IpcFrame::EndedEarlyMessage);
            }
        }
        const char* begin = m_buffer.data() + m_start;
        const char* end = m_buffer.data() + m_end;
        const char* lineFeed = std::find(begin, end, '\n');
        const auto chunk = static_cast<std::size_t>(lineFeed - begin);
        // Checked before appending, so the frame stays within the limit even if no line feed ever
        // comes.
        if (frame.size() + chunk > IpcFrame::MaxTextBytes) {
            throw IOException(IpcFrame::TooLargeMessage);
        }
        frame.append(begin, chunk);
        if (lineFeed == end) {
            m_start = m_end;
            continue;
        }
        // Steps over the line feed: with "ab\ncd" buffered from 0, chunk is 2 and the next call
        // starts at 3, on "cd".
        m_start += chunk + 1;
        if (!frame.empty() && frame.back() == '\r') {
            frame.pop_back();
        }
        co_return IsValidUtf8(frame) ? frame : DecodeUtf8Lenient(frame);
    }
}

}  // namespace brevantix

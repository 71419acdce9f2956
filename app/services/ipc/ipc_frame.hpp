#pragma once
// Frames of the local pipes between instances: one line of UTF-8 text ended by a line feed, at most MaxTextBytes
// before the terminator (a carriage return before the line feed counts and is dropped on reading).
//
// Only the sources of the local pipes include this header (it brings in Asio's local sockets).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/core/async/cancellation.hpp"

namespace brevantix {

using LocalSocket = boost::asio::local::stream_protocol::socket;

class IpcFrame {
public:
    static constexpr std::size_t MaxTextBytes = 262'144;
    static constexpr const char* EndedEarlyMessage = "IPC frame ended before its terminator.";
    static constexpr const char* TooLargeMessage = "IPC frame exceeds the maximum size.";

    // Writes `text` and a line feed in one write. The text is not inspected: a line feed inside it makes two frames.
    static boost::asio::awaitable<void> WriteAsync(LocalSocket& socket, std::string_view text,
                                                   CancellationToken token = {});
};

// Reads the frames of one connection's incoming direction, one after another. Bytes after a terminator stay
// buffered for the next frame, so one reader serves the whole connection. Not thread-safe: one read at a time.
// After an error (IOException with one of the messages above, a socket error or a cancellation) the position is
// lost and the connection should be dropped.
class IpcFrameReader {
public:
    static constexpr std::size_t BufferBytes = 4096;

    explicit IpcFrameReader(LocalSocket& socket) : m_socket(socket) {}

    // The next frame's text; invalid UTF-8 is replaced by U+FFFD.
    boost::asio::awaitable<std::string> ReadAsync(CancellationToken token = {});

private:
    LocalSocket& m_socket;
    std::array<char, BufferBytes> m_buffer{};
    std::size_t m_start = 0;
    std::size_t m_end = 0;
};

}  // namespace brevantix

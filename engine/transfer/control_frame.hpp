#pragma once
// The control frame: a 4-byte big-endian payload length whose top bit must be 0, then one complete Brotli stream
// (quality 1, window 22) of the message's UTF-8 text. A length of 0 is the empty text.
//
// Frames from the peer are bounded: a compressed length above MaxCompressedLength or a decompressed size above
// MaxDecompressedLength is refused as invalid data, and the payload is read and decoded in small chunks, so a
// hostile length or a Brotli bomb never makes this side allocate more than the limits. A reader may also choose a
// smaller limit for each frame from its first bytes (its kind); a frame over that limit is skipped whole: the rest
// of its payload is read and not decoded.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// How many decoded bytes a frame's kind is chosen from (fewer when the text is shorter).
inline constexpr std::size_t kControlKindProbeBytes = 32;

struct ControlFrameLimits {
    std::uint32_t MaxCompressedLength = 64u * 1024 * 1024;
    std::size_t MaxDecompressedLength = 256u * 1024 * 1024;
};

// The decompressed limit of one frame, chosen from its first decoded bytes. A limit above
// ControlFrameLimits::MaxDecompressedLength counts as that.
using ControlKindLimit = std::function<std::size_t(std::string_view head)>;

// One frame read with a kind limit. When `Oversize`, the frame's text went beyond the limit its kind was given:
// `Text` holds no more than its first bytes, and the rest was not decoded.
struct ControlFrame {
    std::string Text;
    bool Oversize = false;
};

// Reads up to buffer.size() bytes as soon as any are there; 0 at the end of the stream.
using ControlByteReader = std::function<boost::asio::awaitable<std::size_t>(std::span<std::uint8_t>)>;

// Encodes one message: header and payload, ready to be written at once.
std::vector<std::uint8_t> EncodeControlFrame(std::string_view utf8);

// Reads the next frame and returns its decompressed bytes, or std::nullopt when the stream ended cleanly before a
// new frame (fewer than 4 header bytes). Throws IOException "Invalid message size." when the top bit of the length
// is set (before reading any payload), InvalidDataException for an oversize frame or a payload that is not one
// complete Brotli stream, and EndOfStreamException when the stream ends inside the payload.
boost::asio::awaitable<std::optional<std::string>> ReadControlFrameAsync(ControlByteReader read,
                                                                          ControlFrameLimits limits = {});
// The same, with `kindLimit` applied: a frame over the limit of its kind is read to its end and returned as
// oversize instead of failing. While its kind is not known, the decoder's own memory is bounded to what the
// frame's window needs.
boost::asio::awaitable<std::optional<ControlFrame>> ReadControlFrameByKindAsync(ControlByteReader read,
                                                                                 ControlFrameLimits limits,
                                                                                 ControlKindLimit kindLimit);

// ControlPayloadDecoder decodes one frame's Brotli payload fed in fragments, refusing output beyond the limit.
// Not thread-safe: one frame, one reader.
class ControlPayloadDecoder {
public:
    explicit ControlPayloadDecoder(std::size_t maxDecompressedLength, ControlKindLimit kindLimit = {});
    ~ControlPayloadDecoder();
    ControlPayloadDecoder(const ControlPayloadDecoder&) = delete;
    ControlPayloadDecoder& operator=(const ControlPayloadDecoder&) = delete;

    // Decodes the fragment; throws InvalidDataException on corrupt input, bytes after the end of the stream, or
    // output beyond the limit. Once the output went beyond its kind's limit, fragments are ignored.
    void Feed(std::span<const std::uint8_t> fragment);
    // True once the output went beyond the limit of its kind; the decoder is released then.
    bool Oversize() const;
    // Ends the payload: throws InvalidDataException when the Brotli stream is not complete. Returns the text (of
    // an oversize frame, its first bytes).
    std::string Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The log label of a control text: "<empty>" for a blank text, otherwise its first 100 characters up to (not
// including) the first ':'.
std::string ExtractControlCommand(std::string_view message);

}  // namespace brevantix

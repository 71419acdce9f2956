#include "engine/transfer/control_frame.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix {

namespace {

constexpr int kBrotliQuality = 1;
constexpr int kBrotliWindowBits = 22;
// kChunkSize: the unit in which payloads are read and decoded; bounds every buffer not sized by the limits.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

std::vector<std::uint8_t> EncodeControlFrame(std::string_view utf8) {
    std::size_t bound = BrotliEncoderMaxCompressedSize(utf8.size());
    if (bound == 0) {  // the input is too large for the encoder's size arithmetic
        throw ArgumentException("The control message is too large to encode.");
    }
    std::vector<std::uint8_t> frame(4 + bound);
    std::size_t length = bound;
    if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, utf8.size(),
                               reinterpret_cast<const std::uint8_t*>(utf8.data()), &length, frame.data() + 4)) {
        throw InvalidOperationException("Brotli compression of a control message failed.");
    }
    if (length > 0x7FFF'FFFFu) {
        throw ArgumentException("The control message is too large to encode.");
    }
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame.resize(4 + length);
    return frame;
}

struct ControlPayloadDecoder::State {
    BrotliDecoderState* Decoder = nullptr;
    std::size_t Limit = 0;
    bool Done = false;
    std::string Output;

    ~State() { BrotliDecoderDestroyInstance(Decoder); }
};

ControlPayloadDecoder::ControlPayloadDecoder(std::size_t maxDecompressedLength) : m_state(std::make_unique<State>()) {
    m_state->Decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!m_state->Decoder) {
        throw std::bad_alloc();
    }
    m_state->Limit = maxDecompressedLength;
}

ControlPayloadDecoder::~ControlPayloadDecoder() = default;

void ControlPayloadDecoder::Feed(std::span<const std::uint8_t> fragment) {
    State& s = *m_state;
    std::size_t availableIn = fragment.size();
    const std::uint8_t* nextIn = fragment.data();
    std::array<std::uint8_t, kChunkSize> out;
    while (availableIn > 0 || !s.Done) {
        if (s.Done) {
            throw InvalidDataException("Invalid control message payload: data after the end of the Brotli stream.");
        }
        std::size_t availableOut = out.size();
        std::uint8_t* nextOut = out.data();
        const auto result =
            BrotliDecoderDecompressStream(s.Decoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        const std::size_t produced = out.size() - availableOut;
        if (produced > s.Limit - s.Output.size()) {
            throw InvalidDataException("Control message exceeds the size limit.");
        }
        s.Output.append(reinterpret_cast<const char*>(out.data()), produced);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS: s.Done = true; break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
            default:
                throw InvalidDataException(std::string("Invalid control message payload: ") +
                                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s.Decoder)));
        }
    }
}

std::string ControlPayloadDecoder::Finish() {
    if (!m_state->Done) {
        throw InvalidDataException("Invalid control message payload: the Brotli stream is incomplete.");
    }
    return std::move(m_state->Output);
}

boost::asio::awaitable<std::optional<std::string>> ReadControlFrameAsync(ControlByteReader read,
                                                                          ControlFrameLimits limits) {
    std::array<std::uint8_t, 4> header{};
    std::size_t have = 0;
    while (have < header.size()) {
        const std::size_t n = co_await read(std::span(header).subspan(have));
        if (n == 0) {
            co_return std::nullopt;  // the peer closed the control stream (between frames, or inside a header)
        }
        have += n;
    }
    if ((header[0] & 0x80) != 0) {
        throw IOException("Invalid message size.");
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length == 0) {
        co_return std::string();
    }
    if (length > limits.MaxCompressedLength) {
        throw InvalidDataException("Control message exceeds the size limit.");
    }
    ControlPayloadDecoder decoder(limits.MaxDecompressedLength);
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(length, kChunkSize));
    std::uint32_t remaining = length;
    while (remaining > 0) {
        const auto want = std::min<std::size_t>(remaining, chunk.size());
        const std::size_t n = co_await read(std::span(chunk).first(want));
        if (n == 0) {
            throw EndOfStreamException("The control stream ended inside a message.");
        }
        decoder.Feed(std::span(chunk).first(n));
        remaining -= static_cast<std::uint32_t>(n);
    }
    co_return decoder.Finish();
}

std::string ExtractControlCommand(std::string_view message) {
    if (IsBlank(message)) {
        return "<empty>";
    }
    const std::string prefix = TruncateUtf16(message, 100);
    const auto colon = prefix.find(':');
    return colon == std::string::npos ? prefix : prefix.substr(0, colon);
}

}  // namespace brevantix

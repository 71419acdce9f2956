/*
 * Encodes and reads control messages framed as a four-byte big-endian length followed by a Brotli
 * stream. The reader takes the header, checks the length, then feeds the payload piece by piece to
 * ControlPayloadDecoder and collects the text with Finish. Two limits apply to the decoded size:
 * passing the general one throws, while passing the lower one chosen from the message's first
 * bytes marks the frame oversize. An oversize frame is still read to its end, so the stream stands
 * at the next header and stays usable.
 */
#include "engine/transfer/control_frame.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix {

namespace {

// Brotli qualities run from 0 to 11; 1 is near the fast end, trading size for speed.
constexpr int kBrotliQuality = 1;
// The base-2 logarithm of the window size, so about 4 MiB. Raising it also raises the memory that
// a decoder needs, which kDecoderBudget has to cover.
constexpr int kBrotliWindowBits = 22;
// kChunkSize: the unit in which payloads are read and decoded; bounds every buffer not sized by the limits.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

std::vector<std::uint8_t> EncodeControlFrame(std::string_view utf8) {
    std::size_t bound = BrotliEncoderMaxCompressedSize(utf8.size());
    if (bound == 0) {  // the input is too large for the encoder's size arithmetic
        throw ArgumentException("The control message is too large to encode.");
    }
    // The payload is compressed straight into its place behind four bytes kept for the length, so
    // it need not be moved afterwards.
    std::vector<std::uint8_t> frame(4 + bound);
    // Used both ways: the encoder reads the room available from it and writes back the compressed
    // size.
    std::size_t length = bound;
    if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, utf8.size(),
                               reinterpret_cast<const std::uint8_t*>(utf8.data()), &length, frame.data() + 4)) {
        throw InvalidOperationException("Brotli compression of a control message failed.");
    }
    // The top bit of the length must stay clear, because ReadControlFrameByKindAsync refuses a
    // header that has it set.
    if (length > 0x7FFF'FFFFu) {
        throw ArgumentException("The control message is too large to encode.");
    }
    // Most significant byte first: a length of 300, or 0x12C, is written as 00 00 01 2C.
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame.resize(4 + length);
    return frame;
}

namespace {

// The decoder's own memory (its window and tables) when frames are read with a kind limit: what a window of
// kBrotliWindowBits needs, so that a stream declaring a larger window fails instead of growing.
constexpr std::size_t kDecoderBudget = 8u * 1024 * 1024;

// Allocator for one Brotli decoder, with Used as the sum of the sizes it holds at the moment. The
// decoder keeps a pointer to this object, so it must neither move nor go away before the decoder
// does.
struct DecoderBudget {
    std::size_t Used = 0;

    static void* Allocate(void* opaque, std::size_t size) {
        auto& budget = *static_cast<DecoderBudget*>(opaque);
        // Used never exceeds the budget, so the subtraction can't wrap, whereas adding size to
        // Used could. With 6 MiB in use, a request for 3 MiB is more than the 2 MiB left and
        // fails.
        if (size > kDecoderBudget - budget.Used) {
            return nullptr;  // the decoder reports an allocation failure, read as invalid data
        }
        // One extra unit in front of the block records its size, so that Free knows how much to
        // give back. A whole max_align_t is used to keep the address handed out suitably aligned.
        auto* block = static_cast<std::max_align_t*>(std::malloc(sizeof(std::max_align_t) + size));
        if (!block) {
            return nullptr;
        }
        budget.Used += size;
        *reinterpret_cast<std::size_t*>(block) = size;
        return block + 1;
    }
    static void Free(void* opaque, void* address) {
        if (!address) {
            return;
        }
        // Steps back from the address the decoder knows to the start of the malloc block, where
        // the size is stored.
        auto* block = static_cast<std::max_align_t*>(address) - 1;
        static_cast<DecoderBudget*>(opaque)->Used -= *reinterpret_cast<std::size_t*>(block);
        std::free(block);
    }
};

}  // namespace

struct ControlPayloadDecoder::State {
    DecoderBudget Budget;  // outlives Decoder: declared first
    // Null once a frame has gone oversize; destroying a null decoder does nothing.
    BrotliDecoderState* Decoder = nullptr;
    std::size_t Limit = 0;
    bool Done = false;
    std::string Output;
    ControlKindLimit KindLimit;  // cleared once asked
    std::optional<std::size_t> SoftLimit;                     // the kind's limit, when below Limit
    bool Oversize = false;

    ~State() { BrotliDecoderDestroyInstance(Decoder); }

    // Asks the kind limit once the kind is known; true when the output went beyond it.
    bool OverKindLimit() {
        // Waits until enough text is there to tell the kind, or until the stream has ended, so
        // that messages shorter than the probe are judged too.
        if (KindLimit && (Output.size() >= kControlKindProbeBytes || Done)) {
            const std::size_t limit = KindLimit(std::string_view(Output).substr(0, kControlKindProbeBytes));
            KindLimit = nullptr;
            // A kind limit at or above Limit is dropped, since Feed throws at Limit anyway.
            if (limit < Limit) {
                SoftLimit = limit;
            }
        }
        // Output of exactly the limit still passes.
        return SoftLimit && Output.size() > *SoftLimit;
    }
};

// The choice of allocator tests kindLimit, so the function may be moved into the state only after
// that.
ControlPayloadDecoder::ControlPayloadDecoder(std::size_t maxDecompressedLength, ControlKindLimit kindLimit)
    : m_state(std::make_unique<State>()) {
    // Frames whose kind may bound them also bound the decoder; the others keep the library's allocator.
    m_state->Decoder = kindLimit ? BrotliDecoderCreateInstance(&DecoderBudget::Allocate, &DecoderBudget::Free,
                                                               &m_state->Budget)
                                 : BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!m_state->Decoder) {
        throw std::bad_alloc();
    }
    m_state->Limit = maxDecompressedLength;
    m_state->KindLimit = std::move(kindLimit);
}

bool ControlPayloadDecoder::Oversize() const { return m_state->Oversize; }

ControlPayloadDecoder::~ControlPayloadDecoder() = default;

// Takes the payload in pieces of any size and decodes as far as each one allows. The loop ends
// when the decoder asks for more input, when the stream is complete with nothing left over, or
// when the frame goes oversize.
void ControlPayloadDecoder::Feed(std::span<const std::uint8_t> fragment) {
    State& s = *m_state;
    if (s.Oversize) {
        return;
    }
    std::size_t availableIn = fragment.size();
    const std::uint8_t* nextIn = fragment.data();
    std::array<std::uint8_t, kChunkSize> out;
    // Running out of input is not enough to stop: the decoder may still hold output that did not
    // fit into the buffer.
    while (availableIn > 0 || !s.Done) {
        if (s.Done) {
            throw InvalidDataException("Invalid control message payload: data after the end of the Brotli stream.");
        }
        std::size_t availableOut = out.size();
        std::uint8_t* nextOut = out.data();
        const auto result =
            BrotliDecoderDecompressStream(s.Decoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        const std::size_t produced = out.size() - availableOut;
        // Checked before appending, so Output never grows past Limit and the subtraction can't
        // wrap. With a limit of 100 and 90 bytes held, 11 more bytes throw.
        if (produced > s.Limit - s.Output.size()) {
            throw InvalidDataException("Control message exceeds the size limit.");
        }
        s.Output.append(reinterpret_cast<const char*>(out.data()), produced);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            s.Done = true;
        }
        // Comes after Done is set, so that a short message that ends in this round is also asked
        // about.
        if (s.OverKindLimit()) {
            // Nothing more of this frame is decoded: the decoder and all but the first bytes go now.
            s.Oversize = true;
            // The kept beginning, at most 65536 bytes, is what Finish returns for an oversize
            // frame.
            s.Output.resize(std::min(s.Output.size(), kChunkSize));
            s.Output.shrink_to_fit();
            BrotliDecoderDestroyInstance(s.Decoder);
            // Cleared so that the State destructor does not destroy the decoder again.
            s.Decoder = nullptr;
            return;
        }
        switch (result) {
            // Goes back to the loop test: with no input left the loop ends, and with bytes left
            // the check at its top throws.
            case BROTLI_DECODER_RESULT_SUCCESS: break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
            default:
                throw InvalidDataException(std::string("Invalid control message payload: ") +
                                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s.Decoder)));
        }
    }
}

// An oversize frame is allowed through although its stream was never decoded to the end. The text
// is moved out, so call this once, after the last Feed.
std::string ControlPayloadDecoder::Finish() {
    if (!m_state->Done && !m_state->Oversize) {
        throw InvalidDataException("Invalid control message payload: the Brotli stream is incomplete.");
    }
    return std::move(m_state->Output);
}

// The parameters are taken by value because the coroutine suspends, and references to the caller's
// objects could dangle by the time it resumes.
boost::asio::awaitable<std::optional<ControlFrame>> ReadControlFrameByKindAsync(ControlByteReader read,
                                                                                 ControlFrameLimits limits,
                                                                                 ControlKindLimit kindLimit) {
    std::array<std::uint8_t, 4> header{};
    std::size_t have = 0;
    // One read may return fewer bytes than asked for, so the header is gathered until all four are
    // there.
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
    // A frame of length zero is an empty message and skips the decoder, which would call an empty
    // payload incomplete.
    if (length == 0) {
        co_return ControlFrame{};
    }
    // Refuses the announced length before any of the payload is read or decoded.
    if (length > limits.MaxCompressedLength) {
        throw InvalidDataException("Control message exceeds the size limit.");
    }
    ControlPayloadDecoder decoder(limits.MaxDecompressedLength, std::move(kindLimit));
    // The buffer is sized by the smaller of length and chunk, so a large announced length does not
    // lead to a large allocation: 10 bytes take 10, 1 MiB takes 65536.
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(length, kChunkSize));
    std::uint32_t remaining = length;
    while (remaining > 0) {
        // Never asks for more than this frame has left; otherwise the start of the next header
        // would be swallowed.
        const auto want = std::min<std::size_t>(remaining, chunk.size());
        const std::size_t n = co_await read(std::span(chunk).first(want));
        if (n == 0) {
            throw EndOfStreamException("The control stream ended inside a message.");
        }
        decoder.Feed(std::span(chunk).first(n));  // ignored once the frame is oversize: the rest is only read
        remaining -= static_cast<std::uint32_t>(n);
    }
    const bool oversize = decoder.Oversize();
    co_return ControlFrame{decoder.Finish(), oversize};
}

boost::asio::awaitable<std::optional<std::string>> ReadControlFrameAsync(ControlByteReader read,
                                                                          ControlFrameLimits limits) {
    // With an empty kind limit no frame is marked oversize, so the text returned is the complete
    // message.
    std::optional<ControlFrame> frame = co_await ReadControlFrameByKindAsync(std::move(read), limits, {});
    if (!frame) {
        co_return std::nullopt;
    }
    co_return std::move(frame->Text);
}

// Gives the part before the first colon, so "PING:abc" yields "PING".
std::string ExtractControlCommand(std::string_view message) {
    if (IsBlank(message)) {
        return "<empty>";
    }
    // Cutting first bounds the result: a message with no colon within the cut comes back as the
    // cut text, not in full.
    const std::string prefix = TruncateUtf16(message, 100);
    const auto colon = prefix.find(':');
    return colon == std::string::npos ? prefix : prefix.substr(0, colon);
}

}  // namespace brevantix

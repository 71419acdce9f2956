#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/transfer/control_frame.hpp"

namespace brevantix {
namespace {

// An in-memory control stream that hands out at most `Chunk` bytes per read and counts what was read.
struct MemoryStream {
    std::vector<std::uint8_t> Bytes;
    size_t Position = 0;
    size_t Chunk = 1 << 20;

    ControlByteReader Reader() {
        return [this](std::span<std::uint8_t> buffer) -> boost::asio::awaitable<size_t> {
            const size_t n = std::min({buffer.size(), Bytes.size() - Position, Chunk});
            std::memcpy(buffer.data(), Bytes.data() + Position, n);
            Position += n;
            co_return n;
        };
    }
    void Append(const std::vector<std::uint8_t>& more) { Bytes.insert(Bytes.end(), more.begin(), more.end()); }
};

std::optional<std::string> ReadFrame(MemoryStream& stream, ControlFrameLimits limits = {}) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, ReadControlFrameAsync(stream.Reader(), limits), boost::asio::use_future);
    context.run();
    return future.get();
}

std::vector<std::uint8_t> Header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A complete Brotli stream of `size` zero bytes, produced without holding the input in memory.
std::vector<std::uint8_t> CompressZeros(size_t size) {
    BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 1);
    BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22);
    std::vector<std::uint8_t> zeros(1 << 16);
    std::vector<std::uint8_t> out;
    size_t left = size;
    for (;;) {
        size_t availableIn = std::min(left, zeros.size());
        const std::uint8_t* nextIn = zeros.data();
        const auto op = availableIn == left ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        left -= availableIn;
        do {
            std::uint8_t buffer[4096];
            size_t availableOut = sizeof buffer;
            std::uint8_t* nextOut = buffer;
            BrotliEncoderCompressStream(encoder, op, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - availableOut));
        } while (availableIn > 0 || BrotliEncoderHasMoreOutput(encoder));
        if (op == BROTLI_OPERATION_FINISH && BrotliEncoderIsFinished(encoder)) {
            break;
        }
    }
    BrotliEncoderDestroyInstance(encoder);
    return out;
}

TEST(ControlFrameTest, FramesRoundTripInOrderWhateverTheReadSizes) {
    const std::string texts[] = {"", "PAUSE", "BATCH_OFFER:{\"x\":\"\u00e9\u6f22\"}|id|det", std::string(300'000, 'q')};
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
        MemoryStream stream;
        stream.Chunk = chunk;
        for (const auto& text : texts) {
            stream.Append(EncodeControlFrame(text));
        }
        for (const auto& text : texts) {
            EXPECT_EQ(ReadFrame(stream), text) << "chunk " << chunk;
        }
        EXPECT_EQ(ReadFrame(stream), std::nullopt);  // clean end between frames
    }
}

TEST(ControlFrameTest, EncodingIsOneFinishedBrotliStreamWithBigEndianLength) {
    const auto frame = EncodeControlFrame("");
    ASSERT_GT(frame.size(), 4u);  // even the empty text has a payload
    const std::uint32_t length = (frame[0] << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
    EXPECT_EQ(length, frame.size() - 4);
    const auto big = EncodeControlFrame(std::string(100'000, 'a'));
    EXPECT_EQ(((big[0] << 24) | (big[1] << 16) | (big[2] << 8) | big[3]), static_cast<int>(big.size() - 4));
}

TEST(ControlFrameTest, HeaderAndPayloadRefusals) {
    // Top bit set: refused before any payload byte is read.
    for (const std::uint8_t first : {0x80, 0x9F, 0xFF}) {
        MemoryStream stream;
        stream.Bytes = {first, 0, 0, 0, 1, 2, 3};
        try {
            ReadFrame(stream);
            ADD_FAILURE() << "accepted first byte " << int(first);
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Invalid message size.");
        }
        EXPECT_EQ(stream.Position, 4u);
    }
    // A length beyond the compressed limit is refused before reading or allocating the payload.
    {
        MemoryStream stream;
        stream.Append(Header(0x7FFF'FFFF));
        EXPECT_THROW(ReadFrame(stream), InvalidDataException);
        EXPECT_EQ(stream.Position, 4u);
        MemoryStream limit;
        limit.Append(Header(64u * 1024 * 1024 + 1));
        EXPECT_THROW(ReadFrame(limit), InvalidDataException);
    }
    // Length 0 is the empty text.
    {
        MemoryStream stream;
        stream.Append(Header(0));
        EXPECT_EQ(ReadFrame(stream), "");
    }
    // The stream ends inside the header: a clean end. Inside the payload: end of stream.
    {
        MemoryStream stream;
        stream.Bytes = {0, 0};
        EXPECT_EQ(ReadFrame(stream), std::nullopt);
        auto frame = EncodeControlFrame("truncated frame text");
        frame.pop_back();
        MemoryStream truncated;
        truncated.Append(frame);
        EXPECT_THROW(ReadFrame(truncated), EndOfStreamException);
    }
    // A payload that is not Brotli, a Brotli stream cut short, and bytes after the end of the stream.
    {
        MemoryStream garbage;
        garbage.Append(Header(5));
        garbage.Append({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_THROW(ReadFrame(garbage), InvalidDataException);

        auto frame = EncodeControlFrame(std::string(10'000, 'z') + "tail");
        const std::uint32_t length = static_cast<std::uint32_t>(frame.size() - 4 - 2);
        MemoryStream cut;
        cut.Append(Header(length));
        cut.Append(std::vector<std::uint8_t>(frame.begin() + 4, frame.end() - 2));
        EXPECT_THROW(ReadFrame(cut), InvalidDataException);

        auto padded = EncodeControlFrame("PAUSE");
        padded.push_back(0);
        const auto header = Header(static_cast<std::uint32_t>(padded.size() - 4));
        std::copy(header.begin(), header.end(), padded.begin());
        MemoryStream trailing;
        trailing.Append(padded);
        EXPECT_THROW(ReadFrame(trailing), InvalidDataException);
    }
}

TEST(ControlFrameTest, BrotliBombStopsAtTheDecompressedLimit) {
    // 64 MiB of zeros compress to a few kilobytes; with a 1 MiB limit the decoder must stop at the limit.
    const auto payload = CompressZeros(64u * 1024 * 1024);
    ASSERT_LT(payload.size(), 200'000u);
    MemoryStream stream;
    stream.Append(Header(static_cast<std::uint32_t>(payload.size())));
    stream.Append(payload);
    EXPECT_THROW(ReadFrame(stream, ControlFrameLimits{64u * 1024 * 1024, 1024 * 1024}), InvalidDataException);

    // Exactly at the limit is accepted.
    const auto exact = CompressZeros(1024 * 1024);
    MemoryStream atLimit;
    atLimit.Append(Header(static_cast<std::uint32_t>(exact.size())));
    atLimit.Append(exact);
    EXPECT_EQ(ReadFrame(atLimit, ControlFrameLimits{64u * 1024 * 1024, 1024 * 1024})->size(), 1024u * 1024);
}

std::optional<ControlFrame> ReadFrameByKind(MemoryStream& stream, ControlKindLimit kindLimit,
                                           ControlFrameLimits limits = {}) {
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, ReadControlFrameByKindAsync(stream.Reader(), limits, kindLimit),
                                        boost::asio::use_future);
    context.run();
    return future.get();
}

// A frame whose text is `head` and then `fill` zero bytes.
std::vector<std::uint8_t> FrameOf(const std::string& head, size_t fill) {
    return EncodeControlFrame(head + std::string(fill, '\0'));
}

TEST(ControlFrameTest, KindLimitsSkipAnOversizeFrameAndReadTheNextOne) {
    const auto limitByKind = [](std::string_view head) -> size_t {
        return head.starts_with("SMALL:") ? 1024 : SIZE_MAX;
    };
    struct Case {
        std::string Head;
        size_t Fill;
        bool Oversize;
    } cases[] = {
        {"SMALL:", 1000, false},           // within its kind's limit
        {"SMALL:", 2000, true},            // beyond it: skipped, only its first bytes kept
        {"SMALL:", 8 << 20, true},         // far beyond, in many reads
        {"LARGE:", 2000, false},           // other kinds keep the default limits
        {"SMA", 0, false},                 // shorter than the probe: its kind is chosen from all of it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Head + " " + std::to_string(c.Fill));
        MemoryStream stream;
        stream.Chunk = 4096;
        stream.Append(FrameOf(c.Head, c.Fill));
        stream.Append(EncodeControlFrame("NEXT"));
        const auto frame = ReadFrameByKind(stream, limitByKind);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Oversize, c.Oversize);
        EXPECT_TRUE(frame->Text.starts_with(c.Head));
        if (c.Oversize) {
            EXPECT_LE(frame->Text.size(), 64u * 1024);
        } else {
            EXPECT_EQ(frame->Text.size(), c.Head.size() + c.Fill);
        }
        const auto next = ReadFrameByKind(stream, limitByKind);  // the stream stays in step
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Text, "NEXT");
    }
    // The decompressed limit still holds for the kinds that keep it: a frame over it is refused.
    MemoryStream stream;
    stream.Append(FrameOf("LARGE:", 4096));
    EXPECT_THROW(ReadFrameByKind(stream, limitByKind, ControlFrameLimits{64u * 1024 * 1024, 1024}),
                 InvalidDataException);
}

TEST(ControlFrameTest, DefaultLimits) {
    EXPECT_EQ(ControlFrameLimits{}.MaxCompressedLength, 64u * 1024 * 1024);
    EXPECT_EQ(ControlFrameLimits{}.MaxDecompressedLength, 256u * 1024 * 1024);
}

TEST(ControlFrameTest, ExtractControlCommand) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "<empty>"},
        {" \t\n", "<empty>"},
        {"PAUSE", "PAUSE"},
        {"BATCH_OFFER:" + std::string(200, 'x'), "BATCH_OFFER"},
        {std::string(150, 'a'), std::string(100, 'a')},
        {std::string(99, 'a') + "b:c", std::string(99, 'a') + "b"},
        {std::string(100, 'a') + ":", std::string(100, 'a')},
        {":x", ""},
    };
    for (const auto& [text, label] : rows) {
        EXPECT_EQ(ExtractControlCommand(text), label) << text;
    }
}

}  // namespace
}  // namespace brevantix

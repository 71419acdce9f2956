// Control frames from a peer: a byte stream cut into fragments of varying size, read frame by frame under small
// limits. Every frame returned stays within the limit and survives encode -> decode unchanged; every refusal is
// one of the documented kinds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/transfer/control_frame.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace brevantix;

constexpr ControlFrameLimits kLimits{.MaxCompressedLength = 64 * 1024, .MaxDecompressedLength = 256 * 1024};

// Serves the input in fragments whose sizes come from `sizes` (1..256 bytes each).
struct FragmentStream {
    FragmentStream(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t> sizes)
        : Data(data), Size(size), Sizes(std::move(sizes)) {}

    const std::uint8_t* Data;
    std::size_t Size;
    std::size_t Pos = 0;
    std::vector<std::uint8_t> Sizes;
    std::size_t Next = 0;

    ControlByteReader Reader() {
        return [this](std::span<std::uint8_t> buffer) -> boost::asio::awaitable<std::size_t> {
            const std::size_t fragment = Sizes.empty() ? buffer.size() : std::size_t{Sizes[Next++ % Sizes.size()]} + 1;
            const std::size_t n = std::min({fragment, buffer.size(), Size - Pos});
            if (n > 0) std::memcpy(buffer.data(), Data + Pos, n);
            Pos += n;
            co_return n;
        };
    }
};

// Reads frames until the stream ends; returns the texts, and whether the stream ended cleanly.
std::vector<std::string> ReadAll(boost::asio::io_context& io, FragmentStream& stream, bool& clean) {
    std::vector<std::string> texts;
    clean = false;
    for (;;) {
        auto future = boost::asio::co_spawn(io, ReadControlFrameAsync(stream.Reader(), kLimits), boost::asio::use_future);
        io.restart();
        io.run();
        std::optional<std::string> text;
        try {
            text = future.get();
        } catch (const IOException&) {  // EndOfStreamException and "Invalid message size."
            return texts;
        } catch (const InvalidDataException&) {
            return texts;
        }
        if (!text) {
            clean = true;
            return texts;
        }
        FUZZ_CHECK(text->size() <= kLimits.MaxDecompressedLength);
        texts.push_back(std::move(*text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // First byte: how many fragment sizes follow (0: read as much as asked).
    if (size == 0) return 0;
    const std::size_t sizeCount = std::min<std::size_t>(data[0] % 8, size - 1);
    FragmentStream stream(data + 1 + sizeCount, size - 1 - sizeCount,
                       std::vector<std::uint8_t>(data + 1, data + 1 + sizeCount));

    boost::asio::io_context io;
    bool clean = false;
    const auto texts = ReadAll(io, stream, clean);
    FUZZ_CHECK(stream.Pos <= stream.Size);

    // Re-encoding what was read gives a stream that reads back to the same texts and ends cleanly.
    std::vector<std::uint8_t> encoded;
    for (const auto& text : texts) {
        const auto frame = EncodeControlFrame(text);
        encoded.insert(encoded.end(), frame.begin(), frame.end());
    }
    FragmentStream again(encoded.data(), encoded.size(), stream.Sizes);
    bool againClean = false;
    FUZZ_CHECK(ReadAll(io, again, againClean) == texts);
    FUZZ_CHECK(againClean);

    // The decoder fed the payload whole and in small fragments agrees with itself.
    if (size > 1) {
        std::optional<std::string> whole;
        std::optional<std::string> fragmented;
        try {
            ControlPayloadDecoder decoder(kLimits.MaxDecompressedLength);
            decoder.Feed(std::span(data + 1, size - 1));
            whole = decoder.Finish();
        } catch (const InvalidDataException&) {
        }
        try {
            ControlPayloadDecoder decoder(kLimits.MaxDecompressedLength);
            for (std::size_t pos = 1; pos < size; pos += 7) {
                decoder.Feed(std::span(data + pos, std::min<std::size_t>(7, size - pos)));
            }
            fragmented = decoder.Finish();
        } catch (const InvalidDataException&) {
        }
        FUZZ_CHECK(whole == fragmented);
        if (whole) FUZZ_CHECK(whole->size() <= kLimits.MaxDecompressedLength);
    }
    (void)ExtractControlCommand(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

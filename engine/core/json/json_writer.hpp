#pragma once
// The one JSON writer of the engine. Hashes and signatures are computed over its output, so its bytes are
// fixed: compact (no white space), members in the order they are written, and this escaping for names and
// string values alike: printable ASCII is written as is except " & ' + < > ` and the backslash;
// backspace, form feed, line feed, carriage return, tab and the backslash use their short escapes;
// everything else (those punctuation marks, other control characters, U+007F and every non-ASCII character)
// becomes \uXXXX with upper-case hex per UTF-16 code unit, surrogate pairs as two escapes.
// Not thread-safe; one writer per document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

inline constexpr int kJsonMaxDepth = 64;
inline constexpr std::size_t kJsonMaxStringUtf16Length = 166'666'666;

// Appends the quoted, escaped form of a UTF-8 text. Throws ArgumentException for ill-formed UTF-8 or a text
// longer than kJsonMaxStringUtf16Length UTF-16 units.
void AppendJsonString(std::string& out, std::string_view utf8);
std::string EncodeJsonString(std::string_view utf8);

// Shortest text that reads back to the same double: "100", "0.1", "1E+20", "1E-05", "-0".
// Throws ArgumentException for infinities and NaN.
std::string FormatJsonDouble(double value);

class JsonWriter {
public:
    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();

    // Escapes the name; the next value written belongs to it.
    void WritePropertyName(std::string_view name);
    // A name already in its written form: quoted and escaped, without the colon (see EncodeJsonString).
    void WriteEncodedPropertyName(std::string_view encoded);

    void WriteString(std::string_view utf8);
    // Writes formatted date-times as they are: their "+" offset sign is not escaped, unlike in texts.
    // The caller guarantees printable ASCII without quotation marks or backslashes.
    void WriteFormattedString(std::string_view ascii);
    void WriteNull();
    void WriteBool(bool value);
    void WriteInt64(std::int64_t value);
    void WriteUInt64(std::uint64_t value);
    void WriteDouble(double value);

    const std::string& Text() const { return m_out; }
    std::string Take() { return std::move(m_out); }

private:
    void BeforeValue();
    void Open(char c);
    void Close(char c);

    std::string m_out;
    // m_hasItems[d]: the container at depth d already holds an element (a comma comes before the next).
    std::vector<bool> m_hasItems;
    bool m_afterName = false;
};

}  // namespace brevantix

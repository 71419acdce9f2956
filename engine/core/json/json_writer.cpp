#include "engine/core/json/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendUnitEscape(std::string& out, unsigned unit) {
    out += "\\u";
    out.push_back(kUpperHex[(unit >> 12) & 0xF]);
    out.push_back(kUpperHex[(unit >> 8) & 0xF]);
    out.push_back(kUpperHex[(unit >> 4) & 0xF]);
    out.push_back(kUpperHex[unit & 0xF]);
}

// Printable ASCII except the characters that are always escaped.
constexpr std::array<bool, 256> kWrittenAsIs = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c <= 0x7E; ++c) table[c] = true;
    for (unsigned char c : std::string_view("\"&'+<>`\\")) table[c] = false;
    return table;
}();

bool WrittenAsIs(unsigned char c) {
    return kWrittenAsIs[c];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (WrittenAsIs(b)) {
            std::size_t end = i + 1;
            while (end < s.size() && WrittenAsIs(static_cast<unsigned char>(s[end]))) ++end;
            out.append(s.data() + i, end - i);
            units += end - i;
            i = end;
            continue;
        }
        switch (b) {
            case '\b':
                out += "\\b";
                ++i;
                ++units;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                ++units;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                ++units;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                ++units;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                ++units;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                ++units;
                continue;
            default:
                break;
        }
        char32_t cp = 0;
        bool valid = false;
        const std::size_t n = DecodeUtf8At(s, i, cp, valid);
        if (!valid) {
            throw ArgumentException("Cannot write text with an invalid UTF-8 byte sequence at offset " +
                                    std::to_string(i) + " as JSON.");
        }
        i += n;
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            AppendUnitEscape(out, 0xD800 + (v >> 10));
            AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
            units += 2;
        } else {
            AppendUnitEscape(out, cp);
            ++units;
        }
    }
    if (units > kJsonMaxStringUtf16Length) {
        throw ArgumentException("A JSON text value is longer than " + std::to_string(kJsonMaxStringUtf16Length) +
                                " characters.");
    }
    out.push_back('"');
}

std::string EncodeJsonString(std::string_view utf8) {
    std::string out;
    AppendJsonString(out, utf8);
    return out;
}

std::string FormatJsonDouble(double value) {
    if (!std::isfinite(value)) {
        throw ArgumentException("Infinities and NaN cannot be written as JSON numbers.");
    }
    if (value == 0) {
        return std::signbit(value) ? "-0" : "0";
    }
    // Shortest round-trip digits in scientific form: "-d.dddde[+-]x".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // Decimal point position relative to the digits (value = 0.d1d2... * 10^pointPos).
    const int pointPos = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // The general format switches to scientific notation past max(digits, 15) integer digits or below 1e-5.
    const int maxDigits = count > 15 ? count : 15;
    std::string out = negative ? "-" : "";
    if (pointPos > maxDigits || pointPos < -3) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "E-" : "E+";
        const int a = exponent < 0 ? -exponent : exponent;
        if (a < 10) {
            out += '0';
        }
        out += std::to_string(a);
        return out;
    }
    if (pointPos <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointPos), '0');
        out += digits;
    } else if (pointPos >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(pointPos - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(pointPos));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(pointPos));
    }
    return out;
}

void JsonWriter::BeforeValue() {
    if (m_afterName) {
        m_afterName = false;
        return;
    }
    if (!m_hasItems.empty()) {
        if (m_hasItems.back()) {
            m_out.push_back(',');
        }
        m_hasItems.back() = true;
    }
}

void JsonWriter::Open(char c) {
    if (m_hasItems.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
        throw InvalidOperationException("JSON output nests deeper than " + std::to_string(kJsonMaxDepth) + " levels.");
    }
    BeforeValue();
    m_out.push_back(c);
    m_hasItems.push_back(false);
}

void JsonWriter::Close(char c) {
    if (m_hasItems.empty() || m_afterName) {
        throw InvalidOperationException("Unbalanced JSON output.");
    }
    m_hasItems.pop_back();
    m_out.push_back(c);
}

void JsonWriter::StartObject() {
    Open('{');
}
void JsonWriter::EndObject() {
    Close('}');
}
void JsonWriter::StartArray() {
    Open('[');
}
void JsonWriter::EndArray() {
    Close(']');
}

void JsonWriter::WritePropertyName(std::string_view name) {
    BeforeValue();
    AppendJsonString(m_out, name);
    m_out.push_back(':');
    m_afterName = true;
}

void JsonWriter::WriteEncodedPropertyName(std::string_view encoded) {
    BeforeValue();
    m_out += encoded;
    m_out.push_back(':');
    m_afterName = true;
}

void JsonWriter::WriteString(std::string_view utf8) {
    BeforeValue();
    AppendJsonString(m_out, utf8);
}

void JsonWriter::WriteFormattedString(std::string_view ascii) {
    BeforeValue();
    m_out.push_back('"');
    m_out += ascii;
    m_out.push_back('"');
}

void JsonWriter::WriteNull() {
    BeforeValue();
    m_out += "null";
}

void JsonWriter::WriteBool(bool value) {
    BeforeValue();
    m_out += value ? "true" : "false";
}

void JsonWriter::WriteInt64(std::int64_t value) {
    BeforeValue();
    char buf[24];
    m_out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void JsonWriter::WriteUInt64(std::uint64_t value) {
    BeforeValue();
    char buf[24];
    m_out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void JsonWriter::WriteDouble(double value) {
    const std::string text = FormatJsonDouble(value);  // may throw; leave the output untouched then
    BeforeValue();
    m_out += text;
}

}  // namespace brevantix

/*
 * Turns JSON text into a JsonValue tree and reads scalars out of that tree, checking kind and
 * range as it goes. ParseJsonDocument first scans the raw text, then picks a plain parse or one
 * with a callback according to what the scan found. The scalar readers work on the finished tree
 * and hand every refusal to JsonReadContext::Fail, which adds the current path to the message.
 * That path lives in the context and is kept right by nested Scope objects, so a Scope has to be
 * open before the value under it is read.
 */
#include "engine/core/json/json_reader.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/guid.hpp"
#include "engine/core/json/json_writer.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

namespace {

// What the parse needs to know of the text before it starts. The parser reads the token "-0" as the integer 0; a
// double read from it must keep its sign, as the writer wrote it. `NegativeZero` holds, for each number token in
// document order, whether it is exactly "-0"; it is empty when there is none. `TooDeep` says whether a container
// opens inside `kJsonMaxDepth` others.
struct TextScan {
    // Entry k belongs to the k-th number token: "[1,-0,2]" gives false, true, false.
    std::vector<bool> NegativeZero;
    bool TooDeep = false;
};

// A single pass that does not validate: malformed text gets through without an error here, and the
// parser refuses it afterwards. Text inside strings is skipped, so brackets and digits there
// affect neither the depth nor the number count.
TextScan ScanJsonText(std::string_view text) {
    TextScan scan;
    bool any = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // The character after a backslash is stepped over, so an escaped quote does not
                // end the string. A backslash at the very end pushes i past the size, which is why
                // the loops compare with < and not with !=.
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                       text[i] == 'E' || (text[i] >= '0' && text[i] <= '9'))) {
                ++i;
            }
            // The whole token must match: "-0.0" and "-0e1" do not count, because the parser
            // already reads those as doubles and keeps their sign.
            const bool negativeZero = text.substr(start, i - start) == "-0";
            any = any || negativeZero;
            scan.NegativeZero.push_back(negativeZero);
        } else {
            if (c == '[' || c == '{') {
                scan.TooDeep = scan.TooDeep || depth >= kJsonMaxDepth;
                ++depth;
            } else if ((c == ']' || c == '}') && depth > 0) {
                // The depth > 0 test keeps stray closing brackets in malformed text from driving
                // the depth negative.
                --depth;
            }
            ++i;
        }
    }
    // An empty vector is the signal that lets ParseJsonDocument take the path without a callback.
    if (!any) scan.NegativeZero.clear();
    return scan;
}

}  // namespace

JsonValue ParseJsonDocument(std::string_view text) {
    const TextScan scan = ScanJsonText(text);
    const std::vector<bool>& negativeZero = scan.NegativeZero;
    std::size_t number = 0;
    // The callback sees the depth of the container that is being opened (0 for the outermost).
    const JsonValue::parser_callback_t limitDepth = [&](int depth, JsonValue::parse_event_t event,
                                                        JsonValue& parsed) {
        // With a limit of 64, the 64th nested container opens at depth 63 and passes, while the
        // 65th opens at depth 64 and is refused.
        if ((event == JsonValue::parse_event_t::object_start || event == JsonValue::parse_event_t::array_start) &&
            depth >= kJsonMaxDepth) {
            throw JsonException("The JSON input nests deeper than the maximum depth of " +
                                std::to_string(kJsonMaxDepth) + ".");
        }
        // The counter must advance once per number, in the order the scan saw them. Strings,
        // booleans and nulls raise the same value event, so is_number has to filter them out or
        // later flags would land on the wrong numbers.
        if (!negativeZero.empty() && event == JsonValue::parse_event_t::value && parsed.is_number()) {
            if (number < negativeZero.size() && negativeZero[number]) {
                parsed = -0.0;
            }
            ++number;
        }
        // Returning false would drop the element from the result.
        return true;
    };
    try {
        // The parser's callback path looks through a container's elements each time one of them ends, which makes
        // large arrays quadratic; it is taken only when the text needs what the callback does.
        if (negativeZero.empty() && !scan.TooDeep) {
            return JsonValue::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                    /*ignore_comments=*/false);
        }
        return JsonValue::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
    } catch (const JsonValue::exception& e) {
        throw JsonException(std::string("The input is not valid JSON: ") + e.what());
    }
}

bool JsonReadContext::NameMatches(std::string_view input, std::string_view declared) const {
    return m_caseInsensitive ? EqualsOrdinalIgnoreCase(input, declared) : input == declared;
}

void JsonReadContext::Fail(const std::string& what) const {
    throw JsonException(what + " Path: " + m_path + ".");
}

// The length is taken before anything is appended, so the destructor can cut the path back to it.
// Reading member "files" turns "$" into "$.files", and index 2 inside it gives "$.files[2]".
JsonReadContext::Scope::Scope(JsonReadContext& ctx, std::string_view member) : m_ctx(ctx), m_length(ctx.m_path.size()) {
    ctx.m_path += '.';
    ctx.m_path += member;
}

JsonReadContext::Scope::Scope(JsonReadContext& ctx, std::size_t index) : m_ctx(ctx), m_length(ctx.m_path.size()) {
    ctx.m_path += '[' + std::to_string(index) + ']';
}

// Truncation is correct only when scopes end in reverse order of creation, as nested locals do. It
// also runs while an exception unwinds, by which time Fail has already copied the path into its
// message.
JsonReadContext::Scope::~Scope() {
    m_ctx.m_path.resize(m_length);
}

const char* DescribeJsonKind(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::null:
            return "null";
        case JsonValue::value_t::object:
            return "an object";
        case JsonValue::value_t::array:
            return "an array";
        case JsonValue::value_t::string:
            return "a string";
        case JsonValue::value_t::boolean:
            return "a boolean";
        case JsonValue::value_t::number_integer:
        case JsonValue::value_t::number_unsigned:
            return "an integer";
        case JsonValue::value_t::number_float:
            return "a number with a fraction or exponent";
        default:
            return "an unsupported value";
    }
}

namespace {

[[noreturn]] void WrongKind(const JsonValue& v, const JsonReadContext& ctx, const char* expected) {
    ctx.Fail(std::string("Expected ") + expected + ", found " + DescribeJsonKind(v) + ".");
}

}  // namespace

bool ReadJsonBool(const JsonValue& v, const JsonReadContext& ctx) {
    if (!v.is_boolean()) {
        WrongKind(v, ctx, "true or false");
    }
    return v.get<bool>();
}

// Expects min <= 0 <= max: the unsigned branch compares with max alone, after casting it to
// unsigned.
std::int64_t ReadJsonInteger(const JsonValue& v, const JsonReadContext& ctx, std::int64_t min, std::int64_t max,
                             const char* typeName) {
    // Must come before the is_number_integer test, which is also true for unsigned values. The
    // parser stores non-negative integers as unsigned, so 18446744073709551615 would otherwise be
    // converted to -1 and could pass the range check. For a 32-bit target, 3000000000 exceeds
    // 2147483647 and fails here.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) {
            ctx.Fail("The integer " + std::to_string(u) + " is out of range for " + typeName + ".");
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < min || i > max) {
            ctx.Fail("The integer " + std::to_string(i) + " is out of range for " + typeName + ".");
        }
        return i;
    }
    if (v.is_number_float()) {
        // The token "-0" is kept as a negative zero double (see ParseJsonDocument); as an integer it is 0.
        if (const double d = v.get<double>(); d == 0.0 && std::signbit(d) && 0 >= min && 0 <= max) {
            return 0;
        }
        // 5.0, 5e0 and integers too large for 64 bits all land here.
        ctx.Fail(std::string("Expected an integer for ") + typeName +
                 ", found a number with a fraction, an exponent or out of range.");
    }
    WrongKind(v, ctx, "an integer");
}

std::int32_t ReadJsonInt32(const JsonValue& v, const JsonReadContext& ctx) {
    return static_cast<std::int32_t>(ReadJsonInteger(v, ctx, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max(), "a 32-bit integer"));
}

std::int64_t ReadJsonInt64(const JsonValue& v, const JsonReadContext& ctx) {
    return ReadJsonInteger(v, ctx, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           "a 64-bit integer");
}

// Integers are accepted too, and those beyond 53 bits are rounded: 9007199254740993 reads as
// 9007199254740992.
double ReadJsonDouble(const JsonValue& v, const JsonReadContext& ctx) {
    if (!v.is_number()) {
        WrongKind(v, ctx, "a number");
    }
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
        ctx.Fail("The number is out of range for a double.");
    }
    return d;
}

std::string ReadJsonString(const JsonValue& v, const JsonReadContext& ctx) {
    if (!v.is_string()) {
        WrongKind(v, ctx, "a string");
    }
    return v.get<std::string>();  // the parser has already refused ill-formed UTF-8
}

// Null or a non-string fails in ReadJsonString with a wrong-kind message, so the GUID message
// below concerns the text alone. The two date readers are built the same way.
Guid ReadJsonGuid(const JsonValue& v, const JsonReadContext& ctx) {
    const std::string s = ReadJsonString(v, ctx);
    const auto g = Guid::TryParseExact(s, 'D');
    if (!g) {
        ctx.Fail("The text is not a GUID in the 36-character form.");
    }
    return *g;
}

DateTime ReadJsonDateTime(const JsonValue& v, const JsonReadContext& ctx) {
    const auto t = ParseIsoDateTime(ReadJsonString(v, ctx));
    if (!t) {
        ctx.Fail("The text is not an ISO 8601 date-time.");
    }
    return *t;
}

DateTimeOffset ReadJsonDateTimeOffset(const JsonValue& v, const JsonReadContext& ctx) {
    const auto t = ParseIsoDateTimeOffset(ReadJsonString(v, ctx));
    if (!t) {
        ctx.Fail("The text is not an ISO 8601 date-time.");
    }
    return *t;
}

}  // namespace brevantix

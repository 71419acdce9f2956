#pragma once
// Reading helpers over nlohmann::ordered_json under the engine's JSON rules: strict JSON only (no comments,
// no trailing commas, nothing after the value, UTF-8 strings), nesting at most 64 levels, integers without
// fraction or exponent and within the target width, JSON numbers only (a number inside a string is
// refused). Failures are JsonException (an InvalidDataException) naming the path, e.g. "$.files[2].length".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"

namespace brevantix {

class Guid;
struct DateTime;
struct DateTimeOffset;

using JsonValue = nlohmann::ordered_json;

class JsonException : public InvalidDataException {
public:
    using InvalidDataException::InvalidDataException;
};

// Parses a whole document. Throws JsonException for invalid JSON, comments, trailing commas, text after
// the value, empty input, invalid UTF-8 and nesting deeper than kJsonMaxDepth.
JsonValue ParseJsonDocument(std::string_view text);

// The state of one read: the member-name rule of the context and the path of the value being read.
class JsonReadContext {
public:
    explicit JsonReadContext(bool caseInsensitiveNames = true) : m_caseInsensitive(caseInsensitiveNames) {}

    bool CaseInsensitiveNames() const { return m_caseInsensitive; }
    const std::string& Path() const { return m_path; }

    // Whether a member name in the input matches a declared JSON name under the context's rule.
    bool NameMatches(std::string_view input, std::string_view declared) const;

    [[noreturn]] void Fail(const std::string& what) const;

    // Appends ".name" or "[index]" to the path for the lifetime of the scope.
    class Scope {
    public:
        Scope(JsonReadContext& ctx, std::string_view member);
        Scope(JsonReadContext& ctx, std::size_t index);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        JsonReadContext& m_ctx;
        std::size_t m_length;
    };

private:
    bool m_caseInsensitive;
    std::string m_path = "$";
};

// Value readers. Each refuses null and values of the wrong JSON kind with a JsonException.
bool ReadJsonBool(const JsonValue& v, const JsonReadContext& ctx);
std::int32_t ReadJsonInt32(const JsonValue& v, const JsonReadContext& ctx);
std::int64_t ReadJsonInt64(const JsonValue& v, const JsonReadContext& ctx);
// Any integer of the given signed width (min..max inclusive).
std::int64_t ReadJsonInteger(const JsonValue& v, const JsonReadContext& ctx, std::int64_t min, std::int64_t max,
                             const char* typeName);
double ReadJsonDouble(const JsonValue& v, const JsonReadContext& ctx);
std::string ReadJsonString(const JsonValue& v, const JsonReadContext& ctx);
// Only the 36-character hyphenated form, hex digits of either case.
Guid ReadJsonGuid(const JsonValue& v, const JsonReadContext& ctx);
DateTime ReadJsonDateTime(const JsonValue& v, const JsonReadContext& ctx);
DateTimeOffset ReadJsonDateTimeOffset(const JsonValue& v, const JsonReadContext& ctx);

// Human-readable JSON kind of a value for messages ("a string", "null", ...).
const char* DescribeJsonKind(const JsonValue& v);

}  // namespace brevantix

#pragma once
// Tables of documents that a record type must read or refuse through the core JSON context.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix::hubtest {

struct ReadCase {
    const char* Name;
    std::string Json;
    bool Readable;
};

template <class T>
void ExpectReadCases(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        if (c.Readable) {
            EXPECT_NO_THROW((void)CoreJsonContext::Default().Deserialize<T>(c.Json)) << c.Name;
        } else {
            EXPECT_THROW((void)CoreJsonContext::Default().Deserialize<T>(c.Json), JsonException) << c.Name;
        }
    }
}

template <class T>
std::string Write(const T& value) {
    return CoreJsonContext::Default().Serialize(value);
}

// The time an ISO 8601 text names, with its offset.
inline DateTimeOffset At(std::string_view text) {
    const auto t = ParseIsoDateTimeOffset(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(DateTimeOffset{});
}

template <class T>
T Read(const std::string& json) {
    auto value = CoreJsonContext::Default().Deserialize<T>(json);
    EXPECT_TRUE(value.has_value()) << json;
    return value.value_or(T{});
}

}  // namespace brevantix::hubtest

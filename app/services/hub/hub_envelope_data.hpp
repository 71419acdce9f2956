#pragma once
// Reading the data of a hub signaling envelope for the hub services: a readable record, the JSON null (none),
// or unreadable data, which is logged as the warning "<tag> Failed to parse <type>." and reported apart.
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/errors.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/net/hub_signaling_envelope.hpp"

namespace brevantix::hub_envelope {

// The envelope's type word for a log line: bounded, since it comes from the service.
inline std::string TypeForLog(const HubSignalingEnvelope& envelope) {
    return TruncateUtf16(envelope.Type.value_or(""), 64);
}

template <class T>
struct ReadResult {
    bool Readable = false;
    std::optional<T> Value;  // none for the JSON null
};

template <class T>
ReadResult<T> Read(const HubSignalingEnvelope& envelope, std::string_view tag) {
    try {
        return {true, CoreJsonContext::Default().Deserialize<T>(envelope.Data.value_or(""))};
    } catch (const std::exception& e) {
        spdlog::warn("{} Failed to parse {}.\n{}", tag, TypeForLog(envelope), DescribeException(e));
        return {false, std::nullopt};
    }
}

}  // namespace brevantix::hub_envelope

/*
 * Turns diagnostics states and stop reasons into their names, and the diagnostics control message
 * into wire text and back. Writing and reading share one prefix constant and the same default JSON
 * context, so what one produces the other parses, as long as the text stays within the reader's
 * length limit.
 */
#include "engine/net/connection_diagnostics.hpp"

#include "engine/core/text/utf.hpp"

namespace brevantix {

std::string_view EnumName(ConnectionDiagnosticsState state) {
    switch (state) {
        case ConnectionDiagnosticsState::Idle:
            return "Idle";
        case ConnectionDiagnosticsState::Requesting:
            return "Requesting";
        case ConnectionDiagnosticsState::Running:
            return "Running";
        case ConnectionDiagnosticsState::Ready:
            return "Ready";
        case ConnectionDiagnosticsState::Cancelled:
            return "Cancelled";
        case ConnectionDiagnosticsState::Failed:
            return "Failed";
    }
    // Reached only for a number without an enumerator, such as a state cast from 9; the name is
    // then empty.
    return {};
}

std::string_view EnumName(ConnectionDiagnosticsStopReason reason) {
    switch (reason) {
        case ConnectionDiagnosticsStopReason::None:
            return "None";
        case ConnectionDiagnosticsStopReason::Busy:
            return "Busy";
        case ConnectionDiagnosticsStopReason::Cancelled:
            return "Cancelled";
        case ConnectionDiagnosticsStopReason::TimedOut:
            return "TimedOut";
        case ConnectionDiagnosticsStopReason::Unsupported:
            return "Unsupported";
        case ConnectionDiagnosticsStopReason::Error:
            return "Error";
    }
    return {};
}

std::string FormatDiagnosticsMessage(const ConnectionDiagnosticsMessage& message) {
    std::string text(kDiagnosticsMessagePrefix);
    text += CoreJsonContext::Default().Serialize(message);
    return text;
}

// The limit includes the prefix: 16384 units less its 12 leave 16372 for the JSON. The byte bound
// is 49152; a UTF-16 unit needs at most three UTF-8 bytes, so it drops no text that the exact
// count would accept.
std::optional<ConnectionDiagnosticsMessage> ReadDiagnosticsMessage(std::string_view text) {
    // Cheap bound first: a UTF-16 unit takes at least one UTF-8 byte.
    if (text.size() > kMaxDiagnosticsMessageLength * 3 || Utf16Length(text) > kMaxDiagnosticsMessageLength ||
        !text.starts_with(kDiagnosticsMessagePrefix)) {
        return std::nullopt;
    }
    return CoreJsonContext::Default().Deserialize<ConnectionDiagnosticsMessage>(
        text.substr(kDiagnosticsMessagePrefix.size()));
}

}  // namespace brevantix

/*
 * Builds each fixed expression as a static local of its accessor, so the first call pays for the
 * compilation, and a pattern that failed to compile would throw from that call instead of at
 * program start.
 */
#include "engine/core/text/text_patterns.hpp"

namespace brevantix {

// Function-local statics: compiled once, thread-safe initialisation, immutable afterwards.

const TextPattern& TextPatterns::Urls() {
    static const TextPattern pattern(R"(\b(?:https?|wss?)://[^\s<>"']+)", PatternOptions::IgnoreCase);
    return pattern;
}

const TextPattern& TextPatterns::Secrets() {
    // In "Authorization: Bearer abc" the optional scheme group consumes "Bearer ", so the last run
    // takes "abc". Without that group the match would end at the scheme word and leave "abc"
    // outside.
    static const TextPattern pattern(
        R"(\b(authorization|bearer|server_code|session_token|resume_token|access_token|refresh_token|client_secret|password|api_key|token)\s*[:=]?\s*(?:(?:bearer|basic)\s+)?[^\s,;]+)",
        PatternOptions::IgnoreCase);
    return pattern;
}

const TextPattern& TextPatterns::CssComments() {
    static const TextPattern pattern(R"(/\*.*?\*/)", PatternOptions::Singleline);
    return pattern;
}

const TextPattern& TextPatterns::CssUrls() {
    static const TextPattern pattern(R"(url\s*\(([^)]*)\))", PatternOptions::IgnoreCase | PatternOptions::CultureInvariant);
    return pattern;
}

const TextPattern& TextPatterns::LegacyMetrics() {
    // "·" is U+00B7 MIDDLE DOT.
    static const TextPattern pattern(
        R"(^[ \t]*(?<bytes>[0-9., \u00a0\u202f]+) bytes · (?<seconds>[0-9.,]+) seconds(?: · (?<speed>[0-9., \u00a0\u202f]+) bytes/s average)?[ \t]*\r?$)",
        PatternOptions::Multiline | PatternOptions::CultureInvariant);
    return pattern;
}

}  // namespace brevantix

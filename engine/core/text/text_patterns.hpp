#pragma once
// The program's fixed regular expressions, each compiled on first use and shared for the life of the process.
#include "engine/core/text/text_pattern.hpp"

namespace brevantix {

class TextPatterns {
public:
    TextPatterns() = delete;

    // Web and WebSocket addresses: http, https, ws or wss, "://", then everything up to white space, < > " or '.
    static const TextPattern& Urls();
    // A credential pair; group 1 is the keyword as written. Replaced by "$1 [redacted]" it keeps only the keyword.
    static const TextPattern& Secrets();
    // A CSS comment, "/*" to the first "*/", across lines.
    static const TextPattern& CssComments();
    // A CSS url(...) reference; group 1 is the text between the parentheses, untrimmed.
    static const TextPattern& CssUrls();
    // An activity detail line in the older layout "<bytes> bytes · <seconds> seconds[ · <speed> bytes/s average]";
    // named groups "bytes", "seconds" and "speed".
    static const TextPattern& LegacyMetrics();
};

}  // namespace brevantix

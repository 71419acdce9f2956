#include "engine/connect/signaling_text.hpp"
#include "engine/core/text/white_space.hpp"

#include <cctype>

namespace brevantix::signaling_text {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string EscapeDataString(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string BuildQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string query;
    for (const auto& [key, value] : pairs) {
        if (IsBlank(value)) continue;
        if (!query.empty()) query += '&';
        query += key;
        query += '=';
        query += EscapeDataString(value);
    }
    return query;
}

std::string MaskUrl(std::string_view url) {
    size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, question + 1));
    std::string_view query = url.substr(question + 1);
    bool first = true;
    while (true) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        size_t eq = pair.find('=');
        const std::string_view key = eq == std::string_view::npos ? std::string_view() : pair.substr(0, eq);
        if (eq != std::string_view::npos &&
            (EqualsIgnoreCase(key, "token") || EqualsIgnoreCase(key, "code") || EqualsIgnoreCase(key, "hardware_hash") ||
             EqualsIgnoreCase(key, "public_key"))) {
            out += pair.substr(0, eq + 1);
            out += "***";
        } else if (eq != std::string_view::npos && EqualsIgnoreCase(pair.substr(0, eq), "room_id")) {
            out += pair.substr(0, eq + 1);
            out += ShortenCode(pair.substr(eq + 1));
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string ShortenCode(std::string_view code) {
    return std::string(code.substr(0, 2)) + "\u2026";
}

std::string MaskJsonMembers(std::string_view text, std::initializer_list<std::string_view> names) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        // A string: read it whole (escapes included) and copy it.
        size_t start = i++;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        size_t end = std::min(i + 1, text.size());
        std::string_view literal = text.substr(start, end - start);
        out += literal;
        i = end;
        std::string_view key = literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string_view{};
        bool secret = false;
        for (auto name : names) secret = secret || EqualsIgnoreCase(key, name);
        if (!secret) continue;
        // A member name we mask: copy the separator, then replace a string value.
        size_t j = i;
        while (j < text.size() && IsJsonSpace(text[j])) ++j;
        if (j >= text.size() || text[j] != ':') continue;
        ++j;
        while (j < text.size() && IsJsonSpace(text[j])) ++j;
        if (j >= text.size() || text[j] != '"') continue;
        out += text.substr(i, j - i);
        size_t k = j + 1;
        while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
        out += "\"***\"";
        i = std::min(k + 1, text.size());
    }
    return out;
}

}  // namespace brevantix::signaling_text

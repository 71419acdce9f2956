/*
 * Checks and rewrites relative paths for the hub model and builds byte keys for its sets.
 * NormalizeRelativePath runs its checks in a fixed order, each with its own refusal text, and
 * leaves control characters to HasControlCharacter at the end. The AppendKey overloads add a fixed
 * number of bytes per value, so parts appended in the same order need no separator.
 */
#include "engine/hub/hub_model_text.hpp"

#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_exceptions.hpp"

namespace brevantix::hub_model {

std::string NormalizeRelativePath(std::optional<std::string_view> path, const RelativePathTexts& texts) {
    if (IsBlank(path)) throw HubValidationException(std::string(texts.Required));
    std::string normalized(*path);
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    const auto first = normalized.find_first_not_of('/');
    if (first == std::string::npos) throw HubValidationException(std::string(texts.Traversal));
    normalized = normalized.substr(first, normalized.find_last_not_of('/') - first + 1);
    // "\docs\a\" arrives here as "docs/a": segments start at 0 and 5, then start becomes 7, past
    // the size of 6, and the loop ends. An inner "//" shows up as an empty segment.
    for (std::size_t start = 0; start <= normalized.size();) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string::npos) end = normalized.size();
        const std::string_view segment = std::string_view(normalized).substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            throw HubValidationException(std::string(texts.Traversal));
        }
        start = end + 1;
    }
    if (HasControlCharacter(normalized)) throw HubValidationException(std::string(texts.ControlCharacters));
    return normalized;
}

bool HasControlCharacter(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (const auto byte = static_cast<unsigned char>(utf8[pos]); byte < 0x80) {
            if (byte <= 0x1F || byte == 0x7F) return true;
            ++pos;
            continue;
        }
        char32_t c = 0;
        bool valid = false;
        // U+0080-U+009F take two bytes in UTF-8 (U+0085 is C2 85), so they are found only after
        // decoding.
        pos += DecodeUtf8At(utf8, pos, c, valid);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

bool IsLinkedRealFolder(const HubVirtualNode& node) {
    return node.Kind == HubNodeKind::Folder && !IsBlank(node.SourcePath);
}

void AppendKey(std::string& key, const Guid& id) {
    const auto& bytes = id.TextOrderBytes();
    key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void AppendKey(std::string& key, const std::optional<Guid>& id) {
    // The leading byte keeps an absent id apart from a present but empty one.
    key += id ? '\1' : '\0';
    AppendKey(key, id.value_or(Guid()));
}

void AppendKey(std::string& key, std::int32_t number) {
    // Low byte first: 258 appends 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) key += static_cast<char>((static_cast<std::uint32_t>(number) >> shift) & 0xFF);
}

}  // namespace brevantix::hub_model

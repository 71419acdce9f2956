#pragma once
// The Markdown parser pipeline: cmark-gfm with its table and tasklist extensions, our emphasis extras
// (~sub~, ~~strike~~, ^sup^, ++ins++, ==mark==) and the emoji pass over text nodes. No bare-URL autolinks.
#include <memory>
#include <optional>
#include <string_view>

struct cmark_node;

namespace brevantix {

// The delimiter-based inline kinds of the emphasis extras.
enum class EmphasisExtra { Subscript, Strikethrough, Superscript, Inserted, Marked };

struct CmarkNodeDeleter {
    void operator()(cmark_node* node) const noexcept;
};
using CmarkDocument = std::unique_ptr<cmark_node, CmarkNodeDeleter>;

class MarkdownParser {
public:
    // The document tree of `markdown` (invalid UTF-8 replaced), with adjacent text nodes merged and emoji
    // shortcodes and smileys replaced. Throws std::bad_alloc when the parser cannot allocate.
    static CmarkDocument Parse(std::string_view markdown);

    // The extra kind of an inline node, or none for every other node.
    static std::optional<EmphasisExtra> ExtraOf(cmark_node* node) noexcept;
};

}  // namespace brevantix

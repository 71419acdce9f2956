#pragma once
// The Markdown block model: a Markdown text turned into the blocks the viewer draws (text blocks, lists, code boxes,
// quotes, tables, rules), testable without a display. Text blocks carry sanitised rich text: every text is
// escaped, only the renderer's own tags appear (b i u s sub sup br a, spans for font, size and colour), href only
// for http, https and mailto, never an image, and raw HTML from the input never passes.
// Bounds for texts from peers: more than MaxTextBytes is not parsed and shows raw; nesting deeper than
// MaxNestingDepth (blocks and, separately, inlines) shows as plain text; at most MaxBlocks blocks are drawn (table
// positions included), the rest of each container showing as one plain-text block; a table draws at most
// MaxTableColumns columns and MaxTablePositions positions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cmark_node;

namespace brevantix {

// One link of a text block: its address and the span of its text (UTF-16 units, end exclusive).
struct LinkHit {
    std::string Target;
    int Start = 0;
    int End = 0;
    bool operator==(const LinkHit&) const = default;
};

// The plain text of one heading or paragraph, in layout order, with its links.
class ParagraphText {
public:
    void Append(std::string_view utf8);
    void AddLink(LinkHit link) { m_links.push_back(std::move(link)); }
    const std::string& Text() const { return m_text; }
    int Length() const { return m_length; }  // UTF-16 units
    const std::vector<LinkHit>& Links() const { return m_links; }

private:
    std::string m_text;
    int m_length = 0;
    std::vector<LinkHit> m_links;
};

struct BlockMargin {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool operator==(const BlockMargin&) const = default;
};

enum class MarkdownBlockKind {
    Heading,    // Html, Text, FontSize, FontWeight, Margin
    Paragraph,  // Html, Text, FontSize, Margin
    Code,       // Text (plain, monospace), Margin
    List,       // Children: ListItem blocks; Margin
    ListItem,   // Marker, Children
    Quote,      // Children; Margin
    Table,      // Columns; Children: TableCell blocks row by row, Columns per row; Margin
    TableCell,  // Children (empty for a missing cell)
    Rule,       // Margin
    Raw,        // Text shown as plain text: the fallback and over-deep content
};

struct MarkdownBlock {
    MarkdownBlockKind Kind = MarkdownBlockKind::Paragraph;
    std::string Html;
    ParagraphText Text;
    int FontSize = 13;
    int FontWeight = 400;
    BlockMargin Margin;
    std::string Marker;
    int Columns = 0;
    std::vector<MarkdownBlock> Children;
};

// Colours the rich text names (links, code spans); anything but "#rrggbb" or "#aarrggbb" falls back.
struct MarkdownStyle {
    std::string AccentColor = "#3B82F6";
    std::string CodeBackground = "#27272D";
};

class MarkdownRenderer {
public:
    using Style = MarkdownStyle;

    static constexpr std::size_t MaxTextBytes = 256 * 1024;
    static constexpr int MaxNestingDepth = 32;
    static constexpr int MaxTableColumns = 64;
    static constexpr int MaxTablePositions = 500;
    static constexpr int MaxBlocks = 1000;

    explicit MarkdownRenderer(Style style = {});

    // The blocks of a text: none for a blank text; one Raw block for a text over MaxTextBytes; the blocks made
    // so far and then one Raw block of the whole text when parsing or rendering fails. Never throws. One Render
    // at a time per renderer.
    std::vector<MarkdownBlock> Render(std::string_view markdown) const;

    // Dispatches each block of `container` into `panel`. `depth` counts the enclosing blocks.
    void RenderBlocks(cmark_node* container, std::vector<MarkdownBlock>& panel, int depth) const;
    void RenderBlock(cmark_node* block, std::vector<MarkdownBlock>& panel, int depth) const;
    MarkdownBlock CreateHeading(cmark_node* heading) const;
    std::optional<MarkdownBlock> CreateParagraph(cmark_node* paragraph, std::string_view taskMarker = {}) const;
    MarkdownBlock CreateList(cmark_node* list, int depth) const;
    MarkdownBlock CreateListItem(cmark_node* item, std::string marker, bool tight, int depth) const;
    static MarkdownBlock CreateCodeBlock(cmark_node* code);
    MarkdownBlock CreateQuote(cmark_node* quote, int depth) const;
    static MarkdownBlock CreateRule();
    std::optional<MarkdownBlock> CreateTable(cmark_node* table) const;

    // Whether one line of an HTML block is a line break: "<br>", "<br/>" or "<br />", any case, trimmed.
    static bool IsHtmlBreak(std::string_view line);

    // Renders the inlines of `container` as rich text into `html` and as plain text into `text`. `depth` counts
    // the enclosing inlines.
    void RenderInlines(cmark_node* container, std::string& html, ParagraphText& text, int depth,
                       bool inLink = false) const;
    // A literal: "[ ] " and "[x] " / "[X] " at its start become "☐ " and "☑ ".
    static void AppendLiteral(std::string_view literal, std::string& html, ParagraphText& text);
    // An emphasis (native or extra) around its inner inlines; nested emphasis nests its style.
    void RenderEmphasisChain(cmark_node* emphasis, std::string& html, ParagraphText& text, int depth,
                             bool inLink = false) const;

    // The address as a link target when it is an absolute http, https or mailto address; otherwise none.
    static std::optional<std::string> TryCreateLink(std::string_view address);

    // Text escaped for rich text and for a double-quoted attribute.
    static std::string EscapeHtml(std::string_view text);

private:
    void RenderInline(cmark_node* node, std::string& html, ParagraphText& text, int depth, bool inLink) const;
    void RenderLink(cmark_node* link, std::string& html, ParagraphText& text, int depth, bool inLink) const;
    void RenderHtmlBlock(cmark_node* block, std::vector<MarkdownBlock>& panel, int depth) const;

    // Counts a block against MaxBlocks; false when none is left.
    bool TakeBlock() const;

    Style m_style;
    mutable int m_blocksLeft = MaxBlocks;
};

}  // namespace brevantix

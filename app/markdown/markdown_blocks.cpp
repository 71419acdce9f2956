/*
 * Turns markdown text into a tree of MarkdownBlock values ready for layout. Render parses the text
 * with cmark, RenderBlocks and RenderBlock walk the block nodes, and RenderInlines fills a
 * paragraph's Html for drawing and its Text for plain content and link ranges, both in step. One
 * budget, m_blocksLeft, is reset by Render and shared by the whole walk, while a depth argument
 * grows with nesting. Blocks met past either limit are collapsed into plain text.
 */
#include "app/markdown/markdown_blocks.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "app/markdown/markdown_parser.hpp"
#include "app/services/shell/browser_launcher.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// Both markers end in the space before the item text. They go into Html unescaped, so they must
// not contain HTML special characters.
constexpr std::string_view kDoneMarker = "☑ ";
constexpr std::string_view kOpenMarker = "☐ ";

// Nodes without a literal give a null pointer, from which a string_view must not be built. The
// view points into the node and is valid only while its document lives.
std::string_view Literal(cmark_node* node) {
    const char* literal = cmark_node_get_literal(node);
    return literal != nullptr ? std::string_view(literal) : std::string_view();
}

std::string_view TypeName(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// Accepts '#' with six or eight hex digits. The renderer writes its colours unescaped into a style
// attribute, so this check also keeps quotes and semicolons out of the markup.
bool IsColour(std::string_view value) {
    if ((value.size() != 7 && value.size() != 9) || value[0] != '#') return false;
    return std::all_of(value.begin() + 1, value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes no end for b and would read past a
    // shorter one. Bytes outside A to Z must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The plain text of a subtree, collected without recursion: the fallback for content nested too deep.
std::string CollectPlainText(cmark_node* root) {
    std::string out;
    cmark_iter* iter = cmark_iter_new(root);
    // The iterator visits root and its descendants, not its siblings. Leaves have an ENTER event
    // only, while paragraphs and headings add their line feed on EXIT, after their content: a
    // paragraph "a", soft break, "b" followed by a paragraph "c" gives "a b\nc" once the last feed
    // is trimmed.
    for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
        cmark_node* node = cmark_iter_get_node(iter);
        const cmark_node_type type = cmark_node_get_type(node);
        if (event == CMARK_EVENT_ENTER) {
            if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK) {
                out += Literal(node);
            } else if (type == CMARK_NODE_SOFTBREAK) {
                out += ' ';
            } else if (type == CMARK_NODE_LINEBREAK) {
                out += '\n';
            }
        } else if (event == CMARK_EVENT_EXIT && (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING)) {
            out += '\n';
        }
    }
    cmark_iter_free(iter);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The plain text of `first` and its following siblings, one per line.
std::string CollectPlainTextFrom(cmark_node* first) {
    std::string out;
    for (cmark_node* node = first; node != nullptr; node = cmark_node_next(node)) {
        std::string text = CollectPlainText(node);
        // Nodes without visible text, such as a thematic break, are skipped so that they leave no
        // empty line.
        if (IsBlank(text)) continue;
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

// Fills Text and leaves Html empty, so raw content never passes as markup.
MarkdownBlock RawBlock(std::string text) {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Raw;
    block.Text.Append(text);
    return block;
}

// Pictographs and the joiners inside emoji sequences: drawn with the colour emoji font, as the text font may hold
// plain outlines of some of them.
bool IsEmojiCodePoint(char32_t c, bool inRun) {
    // These code points count only after an emoji has opened a run. A zero-width joiner inside
    // ordinary text therefore stays with that text.
    if (inRun && (c == 0xFE0F || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || c == 0x20E3)) return true;
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x2300 && c <= 0x23FF) || c == 0x2139 || c == 0x203C || c == 0x2049;
}

// Escaped text, with runs of emoji in a span of the colour emoji font.
void AppendTextHtml(std::string& html, std::string_view text) {
    // plainStart marks the first byte not yet written to html. For "a😀b" the run covers bytes 1 to
    // 5: "a" is escaped, the four emoji bytes go into the span, and "b" is written after the loop.
    std::size_t plainStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        bool valid = false;
        std::size_t length = DecodeUtf8At(text, pos, c, valid);
        if (!valid || !IsEmojiCodePoint(c, false)) {
            pos += length;
            continue;
        }
        const std::size_t runStart = pos;
        while (pos < text.size() && valid && IsEmojiCodePoint(c, true)) {
            pos += length;
            // Decodes the next code point for the loop condition; at the end of the text the old
            // values stay, and the position test ends the loop.
            if (pos < text.size()) length = DecodeUtf8At(text, pos, c, valid);
        }
        html += MarkdownRenderer::EscapeHtml(text.substr(plainStart, runStart - plainStart));
        html += "<span style=\"font-family:'Noto Color Emoji'\">";
        // The run needs no escaping, as the accepted ranges contain no HTML special character.
        html += text.substr(runStart, pos - runStart);
        html += "</span>";
        plainStart = pos;
    }
    html += MarkdownRenderer::EscapeHtml(text.substr(plainStart));
}

// Close must end the tags of Open in reverse order, since the content is written between the two.
struct EmphasisStyle {
    const char* Open;
    const char* Close;
};

}  // namespace

void ParagraphText::Append(std::string_view utf8) {
    m_text += utf8;
    // Counted in UTF-16 units, as Qt counts text positions: "a😀" is five bytes but adds 3. Link
    // ranges are taken from this length.
    m_length += static_cast<int>(Utf16Length(utf8));
}

// Each colour is checked by itself, so one bad value does not discard the other.
MarkdownRenderer::MarkdownRenderer(Style style) : m_style(std::move(style)) {
    const Style defaults;
    if (!IsColour(m_style.AccentColor)) m_style.AccentColor = defaults.AccentColor;
    if (!IsColour(m_style.CodeBackground)) m_style.CodeBackground = defaults.CodeBackground;
}

std::vector<MarkdownBlock> MarkdownRenderer::Render(std::string_view markdown) const {
    std::vector<MarkdownBlock> panel;
    if (IsBlank(markdown)) return panel;
    if (markdown.size() > MaxTextBytes) {
        // Shown raw, and only its first MaxTextBytes (cut before a continuation byte): a text of
        // megabytes would freeze the window while it is laid out.
        std::size_t cut = MaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(markdown[cut]) & 0xC0) == 0x80) --cut;
        // If a two-byte character straddles the limit, the byte at the limit is its continuation
        // byte; the cut moves back by one and the whole character is dropped.
        panel.push_back(RawBlock(DecodeUtf8Lenient(markdown.substr(0, cut)) + "\u2026"));
        return panel;
    }
    // The const render methods all draw on this member, so one renderer can serve only one Render
    // call at a time.
    m_blocksLeft = MaxBlocks;
    try {
        const CmarkDocument document = MarkdownParser::Parse(markdown);
        RenderBlocks(document.get(), panel, 0);
    } catch (const std::exception&) {
        panel.push_back(RawBlock(DecodeUtf8Lenient(markdown)));
    }
    return panel;
}

void MarkdownRenderer::RenderBlocks(cmark_node* container, std::vector<MarkdownBlock>& panel, int depth) const {
    for (cmark_node* child = cmark_node_first_child(container); child != nullptr; child = cmark_node_next(child)) {
        if (m_blocksLeft <= 0) {
            // With the budget spent, this child and all its later siblings become a single raw
            // block rather than one each, which bounds the number of blocks.
            std::string rest = CollectPlainTextFrom(child);
            if (!IsBlank(rest)) panel.push_back(RawBlock(std::move(rest)));
            return;
        }
        RenderBlock(child, panel, depth);
    }
}

bool MarkdownRenderer::TakeBlock() const {
    // The budget can be below zero after a table, hence the test for zero or less.
    if (m_blocksLeft <= 0) return false;
    --m_blocksLeft;
    return true;
}

void MarkdownRenderer::RenderBlock(cmark_node* block, std::vector<MarkdownBlock>& panel, int depth) const {
    // Depth is tested first, so a block that is nested too deep does not use up the budget. A
    // block without text, such as a rule, then disappears.
    if (depth >= MaxNestingDepth || !TakeBlock()) {
        std::string text = CollectPlainText(block);
        if (!IsBlank(text)) panel.push_back(RawBlock(std::move(text)));
        return;
    }
    switch (cmark_node_get_type(block)) {
        case CMARK_NODE_HEADING:
            panel.push_back(CreateHeading(block));
            return;
        case CMARK_NODE_PARAGRAPH:
            if (auto paragraph = CreateParagraph(block)) panel.push_back(std::move(*paragraph));
            return;
        case CMARK_NODE_LIST:
            panel.push_back(CreateList(block, depth + 1));
            return;
        case CMARK_NODE_CODE_BLOCK:
            panel.push_back(CreateCodeBlock(block));
            return;
        case CMARK_NODE_BLOCK_QUOTE:
            panel.push_back(CreateQuote(block, depth + 1));
            return;
        case CMARK_NODE_THEMATIC_BREAK:
            panel.push_back(CreateRule());
            return;
        case CMARK_NODE_HTML_BLOCK:
            // Unlike the other cases this adds no block of its own; whatever it finds goes
            // directly into the same panel.
            RenderHtmlBlock(block, panel, depth + 1);
            return;
        default:
            break;
    }
    // Table nodes come from a cmark extension whose type value is set at run time, so it cannot be
    // a case label and is matched by name. Other unhandled types draw nothing.
    if (TypeName(block) == "table") {
        if (auto table = CreateTable(block)) panel.push_back(std::move(*table));
    }
}

MarkdownBlock MarkdownRenderer::CreateHeading(cmark_node* heading) const {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Heading;
    switch (cmark_node_get_heading_level(heading)) {
        case 1:
            block.FontSize = 22;
            break;
        case 2:
            block.FontSize = 19;
            break;
        case 3:
            block.FontSize = 17;
            break;
        // Levels 4 to 6 share the smallest size.
        default:
            block.FontSize = 15;
            break;
    }
    block.FontWeight = 700;
    block.Margin = {0, 8, 0, 4};
    RenderInlines(heading, block.Html, block.Text, 0);
    return block;
}

std::optional<MarkdownBlock> MarkdownRenderer::CreateParagraph(cmark_node* paragraph,
                                                               std::string_view taskMarker) const {
    // Also used for table cells, as it needs nothing but inline children. A leading "<svg" in any
    // letter case, after white space, suppresses the whole paragraph.
    cmark_node* first = cmark_node_first_child(paragraph);
    if (first != nullptr && cmark_node_get_type(first) == CMARK_NODE_TEXT) {
        const std::string_view start = TrimWhiteSpace(Literal(first));
        if (start.size() >= 4 && EqualsAsciiIgnoreCase(start.substr(0, 4), "<svg")) return std::nullopt;
    }
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Paragraph;
    block.Margin = {0, 0, 0, 8};
    if (!taskMarker.empty()) {
        block.Html += taskMarker;
        block.Text.Append(taskMarker);
    }
    RenderInlines(paragraph, block.Html, block.Text, 0);
    // Tested after the marker was added: a task item with no text keeps its box, while a plain
    // paragraph that yields no text gives no block.
    if (IsBlank(block.Text.Text())) return std::nullopt;
    return block;
}

MarkdownBlock MarkdownRenderer::CreateList(cmark_node* list, int depth) const {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::List;
    block.Margin = {0, 0, 0, 8};
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(list) != 0;
    // Only the start number is read and the rest are counted on: a list starting at 3 shows "3.",
    // "4.", "5.".
    long long number = ordered ? cmark_node_get_list_start(list) : 0;
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item)) {
        std::string marker = ordered ? std::to_string(number++) + "." : std::string("•");
        // The first item that no longer fits takes all later ones with it as plain text under its
        // own marker, so the content stays and the loop ends.
        if (!TakeBlock()) {
            MarkdownBlock rest;
            rest.Kind = MarkdownBlockKind::ListItem;
            rest.Marker = std::move(marker);
            rest.Children.push_back(RawBlock(CollectPlainTextFrom(item)));
            block.Children.push_back(std::move(rest));
            break;
        }
        // RenderBlock has already added one level for the list and this adds one for the item, so
        // a list inside a list item lies two levels deeper than the outer list.
        block.Children.push_back(CreateListItem(item, std::move(marker), tight, depth + 1));
    }
    return block;
}

MarkdownBlock MarkdownRenderer::CreateListItem(cmark_node* item, std::string marker, bool tight, int depth) const {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::ListItem;
    block.Marker = std::move(marker);
    std::string_view taskMarker;
    if (TypeName(item) == "tasklist") {
        taskMarker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? kDoneMarker : kOpenMarker;
    }
    for (cmark_node* child = cmark_node_first_child(item); child != nullptr; child = cmark_node_next(child)) {
        if (m_blocksLeft <= 0) {
            std::string rest = CollectPlainTextFrom(child);
            if (!IsBlank(rest)) block.Children.push_back(RawBlock(std::move(rest)));
            break;
        }
        // Index of the first block this child will add; the margin loop below starts here and
        // leaves earlier children alone.
        const std::size_t before = block.Children.size();
        // The box belongs in front of the first child. A paragraph takes it into its own text, and
        // any other block gets a separate paragraph before it. Past the depth limit RenderBlock
        // makes raw text, which cannot take the marker.
        if (!taskMarker.empty() && depth < MaxNestingDepth) {
            if (cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
                if (auto paragraph = CreateParagraph(child, taskMarker))
                    block.Children.push_back(std::move(*paragraph));
            } else {
                MarkdownBlock markerOnly;
                markerOnly.Kind = MarkdownBlockKind::Paragraph;
                markerOnly.Html = taskMarker;
                markerOnly.Text.Append(taskMarker);
                block.Children.push_back(std::move(markerOnly));
                RenderBlock(child, block.Children, depth);
            }
            // Cleared so that later children of the item do not repeat the box.
            taskMarker = {};
        } else {
            RenderBlock(child, block.Children, depth);
        }
        // Items of a tight list stand without gaps, so the bottom margin of 8 that CreateParagraph
        // sets is removed.
        if (tight && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
            for (std::size_t i = before; i < block.Children.size(); ++i) {
                if (block.Children[i].Kind == MarkdownBlockKind::Paragraph) block.Children[i].Margin = {};
            }
        }
    }
    // The marker is still unused when the item has no children, lies too deep, or met a spent
    // budget at its first child. It is then added as a paragraph of its own.
    if (!taskMarker.empty()) {
        MarkdownBlock markerOnly;
        markerOnly.Kind = MarkdownBlockKind::Paragraph;
        markerOnly.Html = taskMarker;
        markerOnly.Text.Append(taskMarker);
        if (!tight) markerOnly.Margin = {0, 0, 0, 8};
        block.Children.push_back(std::move(markerOnly));
    }
    return block;
}

MarkdownBlock MarkdownRenderer::CreateCodeBlock(cmark_node* code) {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Code;
    block.FontSize = 12;
    block.Margin = {0, 0, 0, 8};
    // cmark keeps the line feed that ends the last code line; without the trimming below, an empty
    // line would show under the code. Indentation and leading empty lines stay.
    std::string_view text = Literal(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    block.Text.Append(text);
    return block;
}

MarkdownBlock MarkdownRenderer::CreateQuote(cmark_node* quote, int depth) const {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Quote;
    block.Margin = {0, 0, 0, 8};
    // The content draws on the same block budget, and the depth passed in already counts the
    // quote.
    RenderBlocks(quote, block.Children, depth);
    return block;
}

MarkdownBlock MarkdownRenderer::CreateRule() {
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Rule;
    block.Margin = {0, 4, 0, 8};
    return block;
}

std::optional<MarkdownBlock> MarkdownRenderer::CreateTable(cmark_node* table) const {
    std::vector<std::vector<cmark_node*>> rows;
    std::size_t longest = 0;
    for (cmark_node* row = cmark_node_first_child(table); row != nullptr; row = cmark_node_next(row)) {
        const std::string_view rowType = TypeName(row);
        if (rowType != "table_header" && rowType != "table_row") continue;
        std::vector<cmark_node*> cells;
        for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr; cell = cmark_node_next(cell)) {
            if (TypeName(cell) == "table_cell") cells.push_back(cell);
        }
        // The longest row is kept as well, because the column count must cover both it and the
        // count declared by the table.
        longest = std::max(longest, cells.size());
        rows.push_back(std::move(cells));
    }
    const std::size_t defined = cmark_gfm_extensions_get_table_columns(table);
    const int columns = static_cast<int>(std::min<std::size_t>(std::max(defined, longest), MaxTableColumns));
    if (rows.empty() || columns == 0) return std::nullopt;
    // The first row is drawn even if the budget is smaller than one row. With 4 columns, 10 blocks
    // left and a higher table limit, 10 / 4 gives 2 rows and leaves 2 blocks; with 2 left, one row
    // is drawn and the budget falls to -2.
    const int positions = std::max(columns, std::min(MaxTablePositions, m_blocksLeft));
    const std::size_t drawnRows = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(positions / columns));
    m_blocksLeft -= static_cast<int>(drawnRows) * columns;
    MarkdownBlock block;
    block.Kind = MarkdownBlockKind::Table;
    block.Columns = columns;
    block.Margin = {0, 0, 0, 8};
    for (std::size_t r = 0; r < drawnRows; ++r) {
        // Short rows are padded with empty cells and cells past the column limit are left out.
        // Children therefore holds exactly drawnRows * columns entries, and cell (r, c) is at r *
        // columns + c.
        for (int c = 0; c < columns; ++c) {
            MarkdownBlock position;
            position.Kind = MarkdownBlockKind::TableCell;
            if (static_cast<std::size_t>(c) < rows[r].size()) {
                if (auto paragraph = CreateParagraph(rows[r][static_cast<std::size_t>(c)])) {
                    position.Children.push_back(std::move(*paragraph));
                }
            }
            block.Children.push_back(std::move(position));
        }
    }
    return block;
}

// Matches a line that holds one break and nothing else; a break with attributes does not count.
bool MarkdownRenderer::IsHtmlBreak(std::string_view line) {
    const std::string_view trimmed = TrimWhiteSpace(line);
    return EqualsAsciiIgnoreCase(trimmed, "<br>") || EqualsAsciiIgnoreCase(trimmed, "<br/>") ||
           EqualsAsciiIgnoreCase(trimmed, "<br />");
}

// HTML is not drawn, with one exception: when break lines open the block, cmark has taken the
// markdown lines after them into it, and these are rendered. "<br>\n**hi**" thus shows a bold
// "hi".
void MarkdownRenderer::RenderHtmlBlock(cmark_node* block, std::vector<MarkdownBlock>& panel, int depth) const {
    std::vector<std::string_view> lines;
    std::string_view rest = Literal(block);
    while (true) {
        const auto feed = rest.find('\n');
        // At the last line feed is npos, and substr then takes all that is left. The views point
        // into the node's literal, which outlives this call.
        lines.push_back(rest.substr(0, feed));
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    std::size_t breaks = 0;
    while (breaks < lines.size() && IsHtmlBreak(lines[breaks])) ++breaks;
    // Without a leading break the block is dropped, and with breaks alone nothing remains to
    // parse.
    if (breaks == 0 || breaks == lines.size()) return;
    std::string remaining;
    for (std::size_t i = breaks; i < lines.size(); ++i) {
        if (i > breaks) remaining += '\n';
        remaining += lines[i];
    }
    // Parsing again can yield another HTML block, but each round has removed at least one line and
    // depth has grown, so the recursion ends. The blocks copy their text, so this document may be
    // released on return.
    const CmarkDocument document = MarkdownParser::Parse(remaining);
    RenderBlocks(document.get(), panel, depth);
}

void MarkdownRenderer::RenderInlines(cmark_node* container, std::string& html, ParagraphText& text, int depth,
                                     bool inLink) const {
    for (cmark_node* child = cmark_node_first_child(container); child != nullptr; child = cmark_node_next(child)) {
        RenderInline(child, html, text, depth, inLink);
    }
}

void MarkdownRenderer::RenderInline(cmark_node* node, std::string& html, ParagraphText& text, int depth,
                                    bool inLink) const {
    // Bounds the recursion through nested emphasis, links and images. The text is kept and only
    // its formatting is lost.
    if (depth >= MaxNestingDepth) {
        const std::string plain = CollectPlainText(node);
        AppendTextHtml(html, plain);
        text.Append(plain);
        return;
    }
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
            AppendLiteral(Literal(node), html, text);
            return;
        case CMARK_NODE_CODE: {
            const std::string_view code = Literal(node);
            // Code has its own branch, as pre-wrap must keep its runs of spaces; it also gets
            // neither task boxes nor emoji spans.
            html += "<span style=\"font-family:monospace;font-size:12px;white-space:pre-wrap;background-color:" +
                    m_style.CodeBackground + "\">" + EscapeHtml(code) + "</span>";
            text.Append(code);
            return;
        }
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG:
            RenderEmphasisChain(node, html, text, depth, inLink);
            return;
        case CMARK_NODE_IMAGE:
            // The children of an image are its alternative text, which is shown in its place.
            RenderInlines(node, html, text, depth + 1, inLink);
            return;
        case CMARK_NODE_LINK:
            RenderLink(node, html, text, depth, inLink);
            return;
        case CMARK_NODE_LINEBREAK:
            html += "<br>";
            text.Append("\n");
            return;
        case CMARK_NODE_SOFTBREAK:
            html += ' ';
            text.Append(" ");
            return;
        default:
            break;
    }
    // Extra emphasis is recognised by the parser's own mark on the node. Anything else, such as
    // inline HTML, adds nothing.
    if (MarkdownParser::ExtraOf(node)) RenderEmphasisChain(node, html, text, depth, inLink);
}

void MarkdownRenderer::AppendLiteral(std::string_view literal, std::string& html, ParagraphText& text) {
    if (literal.size() >= 4) {
        std::string_view marker;
        // Draws a box wherever a text node starts with these four bytes, also outside lists: "[x]
        // done" becomes "☑ done" in both outputs.
        if (literal.starts_with("[ ] ")) {
            marker = kOpenMarker;
        } else if (literal.starts_with("[x] ") || literal.starts_with("[X] ")) {
            marker = kDoneMarker;
        }
        if (!marker.empty()) {
            html += marker;
            text.Append(marker);
            literal.remove_prefix(4);
        }
    }
    if (literal.empty()) return;
    AppendTextHtml(html, literal);
    text.Append(literal);
}

void MarkdownRenderer::RenderEmphasisChain(cmark_node* emphasis, std::string& html, ParagraphText& text, int depth,
                                           bool inLink) const {
    // If no case below applies, the empty strings remain and the content is written without tags.
    EmphasisStyle style{"", ""};
    const cmark_node_type type = cmark_node_get_type(emphasis);
    if (type == CMARK_NODE_EMPH) {
        style = {"<i>", "</i>"};
    } else if (type == CMARK_NODE_STRONG) {
        style = {"<b>", "</b>"};
    } else if (const auto extra = MarkdownParser::ExtraOf(emphasis)) {
        switch (*extra) {
            // Qt draws sub- and superscripts at two thirds of their size: 15 px shows as 10 px.
            case EmphasisExtra::Subscript:
                style = {"<sub><span style=\"font-size:15px\">", "</span></sub>"};
                break;
            case EmphasisExtra::Strikethrough:
                style = {"<s>", "</s>"};
                break;
            case EmphasisExtra::Superscript:
                style = {"<sup><span style=\"font-size:15px\">", "</span></sup>"};
                break;
            case EmphasisExtra::Inserted:
                style = {"<u>", "</u>"};
                break;
            case EmphasisExtra::Marked:
                // Qt reads eight hex digits with alpha first, so 48 makes the yellow about 28 %
                // opaque.
                style = {"<span style=\"background-color:#48FACC15\">", "</span>"};
                break;
        }
    }
    html += style.Open;
    RenderInlines(emphasis, html, text, depth + 1, inLink);
    html += style.Close;
}

void MarkdownRenderer::RenderLink(cmark_node* link, std::string& html, ParagraphText& text, int depth,
                                  bool inLink) const {
    const char* url = cmark_node_get_url(link);
    // HTML does not allow an anchor within an anchor, so a link nested in another one gets no
    // target.
    const std::optional<std::string> target = inLink ? std::nullopt : TryCreateLink(url != nullptr ? url : "");
    const std::string span = "<span style=\"color:" + m_style.AccentColor + ";text-decoration:underline\">";
    if (target) html += "<a href=\"" + EscapeHtml(*target) + "\">";
    html += span;
    // The range is half-open and measured on the plain text: in "see [docs](...)" the link runs
    // from 4 to 8.
    const int start = text.Length();
    RenderInlines(link, html, text, depth + 1, true);
    const int end = text.Length();
    html += "</span>";
    if (target) {
        html += "</a>";
        // The list holds the address as it is, while the href above holds it escaped.
        text.AddLink({*target, start, end});
    }
}

std::optional<std::string> MarkdownRenderer::TryCreateLink(std::string_view address) {
    // A null result means that no problem was found; the address is then used unchanged.
    if (OpenableLinkProblem(address) != nullptr) return std::nullopt;
    return std::string(address);
}

std::string MarkdownRenderer::EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Working byte by byte is correct for UTF-8, as no multi-byte sequence contains an ASCII byte.
    // Both kinds of quotes are replaced because the result is also used inside attribute values.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace brevantix

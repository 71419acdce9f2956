// The Markdown block model: block dispatch, text styles, lists, tables, HTML lines, links, sanitising and bounds.
#include "app/markdown/markdown_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/markdown/markdown_emoji.hpp"

namespace brevantix::markdown_blocks_test {
namespace {

using Kind = MarkdownBlockKind;

// Builds a new renderer with the default style for each call, so no state passes from one case to
// the next.
std::vector<MarkdownBlock> Render(const std::string& markdown) {
    return MarkdownRenderer().Render(markdown);
}

// Lists the top level only. A list with two items therefore compares as one List, and nested
// blocks have to be checked through Children.
std::vector<Kind> Kinds(const std::vector<MarkdownBlock>& blocks) {
    std::vector<Kind> kinds;
    for (const auto& block : blocks) kinds.push_back(block.Kind);
    return kinds;
}

// The one paragraph or heading a text renders to.
MarkdownBlock Single(const std::string& markdown) {
    auto blocks = Render(markdown);
    // A wrong count is reported without ending the test, so the next line must still return
    // something: an empty result gives a default block instead of a front() on an empty vector.
    EXPECT_EQ(blocks.size(), 1u) << markdown;
    return blocks.empty() ? MarkdownBlock{} : blocks.front();
}

// Every tag of the rich text is one of the renderer's own, and every href is http, https or mailto.
void ExpectOnlyOwnTags(const std::string& html, const std::string& input) {
    // Closing tags are listed with their slash, because the name read below is whatever follows
    // the '<'.
    static const std::vector<std::string> allowed = {"b",    "/b",  "i",    "/i", "u", "/u", "s",    "/s",   "sub",
                                                     "/sub", "sup", "/sup", "br", "a", "/a", "span", "/span"};
    // Text has its own '<' written as &lt;, so each raw '<' found here has to open a tag.
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        // The name ends at a space, at '>' or at the end of the string: "<a href=..." gives "a"
        // and "</b>" gives "/b".
        std::size_t end = at + 1;
        while (end < html.size() && html[end] != ' ' && html[end] != '>') ++end;
        const std::string name = html.substr(at + 1, end - at - 1);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end())
            << "tag <" << name << "> from " << input << " in " << html;
        if (name == "a") {
            // The rest begins at the space after the name, so href must be the first attribute and
            // its scheme must be in lower case.
            const std::string rest = html.substr(end);
            EXPECT_TRUE(rest.starts_with(" href=\"http://") || rest.starts_with(" href=\"https://") ||
                        rest.starts_with(" href=\"mailto:"))
                << html;
        }
        // A closing span arrives here as "/span" and needs no attribute; only the opening one must
        // carry a style.
        if (name == "span") {
            EXPECT_TRUE(html.substr(end).starts_with(" style=\"")) << html;
        }
    }
}

// Walks depth first, parent before children, and appends to one string. Table cells, list items
// and quotes keep their text in child blocks, so reading the top level alone would miss it.
void CollectHtml(const std::vector<MarkdownBlock>& blocks, std::string& out) {
    for (const auto& block : blocks) {
        out += block.Html;
        CollectHtml(block.Children, out);
    }
}

TEST(MarkdownBlocks, DispatchesEachBlockKind) {
    struct Case {
        const char* Markdown;
        std::vector<Kind> Expected;
    };
    // A link reference definition and a raw HTML block yield no block at all, hence the two empty
    // lists. In the last case "***" stands alone on its line and is a rule, not emphasis.
    const Case cases[] = {
        {"# Title", {Kind::Heading}},
        {"Some text", {Kind::Paragraph}},
        {"- one\n- two", {Kind::List}},
        {"1. one", {Kind::List}},
        {"```\ncode\n```", {Kind::Code}},
        {"    indented code", {Kind::Code}},
        {"> quoted", {Kind::Quote}},
        {"| a | b |\n|---|---|\n| 1 | 2 |", {Kind::Table}},
        {"---", {Kind::Rule}},
        {"[ref]: https://example.com", {}},
        {"<div>raw</div>", {}},
        {"# Title\n\nText\n\n***\n\n> q", {Kind::Heading, Kind::Paragraph, Kind::Rule, Kind::Quote}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kinds(Render(c.Markdown)), c.Expected) << c.Markdown;
    }
}

TEST(MarkdownBlocks, BlankTextsShowNothing) {
    // The last text has a line with a tab, which would start an indented code box if anything
    // followed it. Whitespace alone must not produce an empty box.
    for (const char* text : {"", " ", "\n\t  \n"}) {
        EXPECT_TRUE(Render(text).empty()) << '"' << text << '"';
    }
}

TEST(MarkdownBlocks, HeadingSizesByLevel) {
    // Indexed by level - 1. Levels 4 to 6 share the size 15, which is still above the 13 of a
    // paragraph.
    const int sizes[] = {22, 19, 17, 15, 15, 15};
    for (int level = 1; level <= 6; ++level) {
        // Builds "# Heading" up to "###### Heading". The space after the signs is part of the
        // syntax; without it the line would be a paragraph.
        const auto heading = Single(std::string(static_cast<std::size_t>(level), '#') + " Heading");
        EXPECT_EQ(heading.Kind, Kind::Heading);
        EXPECT_EQ(heading.FontSize, sizes[level - 1]) << "level " << level;
        EXPECT_EQ(heading.FontWeight, 700);
        EXPECT_EQ(heading.Margin, (BlockMargin{0, 8, 0, 4}));
        EXPECT_EQ(heading.Text.Text(), "Heading");
    }
    const auto paragraph = Single("Text");
    EXPECT_EQ(paragraph.FontSize, 13);
    EXPECT_EQ(paragraph.Margin, (BlockMargin{0, 0, 0, 8}));
}

TEST(MarkdownBlocks, ListMarkersAndTightness) {
    struct Case {
        const char* Markdown;
        std::vector<std::string> Markers;
        bool Tight;
    };
    // Numbers go on from the one the list starts with, including 0, and both bullet signs show as
    // "•". The blank line between the items of the third case makes that list loose.
    const Case cases[] = {
        {"3. three\n4. four\n5. five", {"3.", "4.", "5."}, true},
        {"- a\n- b", {"•", "•"}, true},
        {"* a\n\n* b", {"•", "•"}, false},
        {"0. zero\n1. one", {"0.", "1."}, true},
    };
    for (const auto& c : cases) {
        const auto list = Single(c.Markdown);
        // Ends the test on a wrong kind, since the loop below reads the children as list items.
        ASSERT_EQ(list.Kind, Kind::List) << c.Markdown;
        std::vector<std::string> markers;
        for (const auto& item : list.Children) {
            EXPECT_EQ(item.Kind, Kind::ListItem);
            markers.push_back(item.Marker);
            ASSERT_EQ(item.Children.size(), 1u);
            // Tightness shows only in the margin of the paragraph inside the item: the default
            // margin in a tight list, the usual paragraph margin in a loose one.
            EXPECT_EQ(item.Children[0].Margin, (c.Tight ? BlockMargin{} : BlockMargin{0, 0, 0, 8})) << c.Markdown;
        }
        EXPECT_EQ(markers, c.Markers) << c.Markdown;
    }
}

TEST(MarkdownBlocks, TaskMarkersFromTaskListsAndLiterals) {
    // The box sign becomes part of the item's text while the item keeps its ordinary "•" marker,
    // so a view that draws both shows the two side by side.
    const auto list = Single("- [x] done\n- [ ] open\n- [X] also done");
    ASSERT_EQ(list.Children.size(), 3u);
    EXPECT_EQ(list.Children[0].Children.at(0).Text.Text(), "☑ done");
    EXPECT_EQ(list.Children[1].Children.at(0).Text.Text(), "☐ open");
    EXPECT_EQ(list.Children[2].Children.at(0).Text.Text(), "☑ also done");
    EXPECT_EQ(list.Children[0].Marker, "•");

    struct Case {
        const char* Markdown;
        const char* Text;
    };
    // Outside a list the brackets turn into a box only at the start of the text and only with more
    // text after them. "[x]" alone and "a [x] b" therefore stay as typed.
    const Case literals[] = {
        {"[x] shipped", "☑ shipped"}, {"[X] shipped", "☑ shipped"}, {"[ ] pending", "☐ pending"}, {"[x]", "[x]"},
        {"a [x] b", "a [x] b"},
    };
    for (const auto& c : literals) {
        EXPECT_EQ(Single(c.Markdown).Text.Text(), c.Text) << c.Markdown;
    }
}

TEST(MarkdownBlocks, EmphasisStyles) {
    struct Case {
        const char* Markdown;
        const char* Html;
    };
    // The number of signs decides the style: "~2~" is a subscript and "~~gone~~" a strike-through,
    // while "***both***" puts the italic tag outside the bold one. Html is compared as a whole
    // string, so tag order and attribute spelling count too.
    const Case cases[] = {
        {"*it*", "<i>it</i>"},
        {"_it_", "<i>it</i>"},
        {"**bold**", "<b>bold</b>"},
        {"__bold__", "<b>bold</b>"},
        {"***both***", "<i><b>both</b></i>"},
        {"~~gone~~", "<s>gone</s>"},
        {"H~2~O", "H<sub><span style=\"font-size:15px\">2</span></sub>O"},
        {"x^2^", "x<sup><span style=\"font-size:15px\">2</span></sup>"},
        {"++added++", "<u>added</u>"},
        {"==marked==", "<span style=\"background-color:#48FACC15\">marked</span>"},
        // Nested chains keep each style to its own text.
        {"*a **b** c*", "<i>a <b>b</b> c</i>"},
        {"~~a ^b^ c~~", "<s>a <sup><span style=\"font-size:15px\">b</span></sup> c</s>"},
        {"**==a ++b++==**", "<b><span style=\"background-color:#48FACC15\">a <u>b</u></span></b>"},
        // Single plus and equal signs and lone tildes stay text.
        {"a+b+c", "a+b+c"},
        {"x = y", "x = y"},
        {"~/folder and ~user", "~/folder and ~user"},
        {"~~a~", "~~a~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Single(c.Markdown).Html, c.Html) << c.Markdown;
    }
}

TEST(MarkdownBlocks, CodeSpansAndCodeBoxes) {
    // Marks inside backticks are plain characters. Text keeps them as typed, for measuring and
    // copying positions, and Html holds the escaped form, so "<b>" here must not become a bold
    // tag.
    const auto paragraph = Single("run `a <b> && c`");
    EXPECT_EQ(paragraph.Text.Text(), "run a <b> && c");
    EXPECT_EQ(paragraph.Html,
              "run <span style=\"font-family:monospace;font-size:12px;white-space:pre-wrap;background-color:#27272D\">"
              "a &lt;b&gt; &amp;&amp; c</span>");

    struct Case {
        const char* Markdown;
        const char* Code;
    };
    const Case boxes[] = {
        {"```\nline 1\n  line 2\n\n\n```", "line 1\n  line 2"},
        {"```cpp\nint x = 1 < 2;\n```", "int x = 1 < 2;"},
        {"    indented\n    more", "indented\nmore"},
    };
    for (const auto& c : boxes) {
        const auto box = Single(c.Markdown);
        EXPECT_EQ(box.Kind, Kind::Code);
        EXPECT_EQ(box.FontSize, 12);
        // A code box carries its content in Text alone; a view that read Html for it would draw
        // nothing.
        EXPECT_TRUE(box.Html.empty());
        EXPECT_EQ(box.Text.Text(), c.Code) << c.Markdown;
    }
}

TEST(MarkdownBlocks, TableDrawsEveryPositionAndNoHeaderStyle) {
    // The second row has two cells and the third has one, although the header sets three columns.
    const auto table = Single("| Name | Size | Kind |\n|:--|--:|:-:|\n| a.txt | 1 KB |\n| **b** |");
    ASSERT_EQ(table.Kind, Kind::Table);
    EXPECT_EQ(table.Columns, 3);
    // Three columns by three rows, the header included. Short rows are filled up with empty
    // positions, so a cell is found at row * Columns + column.
    ASSERT_EQ(table.Children.size(), 9u);
    std::vector<std::string> texts;
    for (const auto& position : table.Children) {
        EXPECT_EQ(position.Kind, Kind::TableCell);
        // A filled-up position has no child block, so Children[0] may be read only after this
        // check.
        texts.push_back(position.Children.empty() ? "" : position.Children[0].Text.Text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Name", "Size", "Kind", "a.txt", "1 KB", "", "b", "", ""}));
    EXPECT_EQ(table.Children[0].Children[0].Html, "Name");  // the header is not set apart
    // Index 6 is row 2, column 0: 2 * 3 + 0.
    EXPECT_EQ(table.Children[6].Children[0].Html, "<b>b</b>");
}

TEST(MarkdownBlocks, TablePositionsAreCapped) {
    std::string wide = "|";
    std::string rule = "|";
    // The header and the delimiter row grow together, because a table is recognised only when both
    // have the same number of cells.
    for (int i = 0; i < 80; ++i) {
        wide += " c |";
        rule += "---|";
    }
    const auto wideTable = Single(wide + "\n" + rule);
    EXPECT_EQ(wideTable.Columns, MarkdownRenderer::MaxTableColumns);
    // With no body rows the positions are just the header's, so the capped column count is also
    // the position count.
    EXPECT_EQ(wideTable.Children.size(), static_cast<std::size_t>(MarkdownRenderer::MaxTableColumns));

    std::string tall = "| a | b |\n|---|---|\n";
    // 1500 body rows and the header make 3002 positions of two columns, enough to pass the limit.
    for (int i = 0; i < 1500; ++i) tall += "| x | y |\n";
    const auto tallTable = Single(tall);
    EXPECT_LE(tallTable.Children.size(), static_cast<std::size_t>(MarkdownRenderer::MaxTablePositions));
    // The cut falls between rows: the table may end up to one row of two cells short of the limit,
    // and the even count below shows that no row was left half filled.
    EXPECT_GE(tallTable.Children.size(), static_cast<std::size_t>(MarkdownRenderer::MaxTablePositions - 2));
    EXPECT_EQ(tallTable.Children.size() % 2, 0u);
}

// Counts blocks at every depth, because nested blocks use up the budget as well as top-level ones.
std::size_t CountBlocks(const std::vector<MarkdownBlock>& blocks) {
    std::size_t count = blocks.size();
    for (const auto& block : blocks) count += CountBlocks(block.Children);
    return count;
}

TEST(MarkdownBlocks, BlocksBeyondTheBudgetShowAsPlainText) {
    std::string paragraphs;
    for (int i = 1; i <= 5'000; ++i) paragraphs += "Paragraph **" + std::to_string(i) + "**\n\n";
    const auto blocks = Render(paragraphs);
    // The budget's worth of ordinary blocks and one more that holds all the remaining text. Ending
    // the test here keeps the index below within range.
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(MarkdownRenderer::MaxBlocks) + 1);
    EXPECT_EQ(blocks[MarkdownRenderer::MaxBlocks - 1].Text.Text(), "Paragraph 1000");
    EXPECT_EQ(blocks.back().Kind, Kind::Raw);
    // The remaining text loses its marks and blank lines: "**1001**" shows as "1001", with one
    // paragraph per line.
    EXPECT_TRUE(blocks.back().Text.Text().starts_with("Paragraph 1001\nParagraph 1002\n"));
    EXPECT_TRUE(blocks.back().Text.Text().ends_with("Paragraph 5000"));

    std::string items = "# Items\n\n";
    // Each item holds a paragraph and a quote with its own paragraph, so 3000 items are far more
    // blocks than the budget allows, although the top level has just a heading and a list.
    for (int i = 1; i <= 3'000; ++i) items += "- item " + std::to_string(i) + "\n  > quoted\n";
    const auto list = Render(items);
    // The count may pass the budget by up to four blocks, which leaves room for closing the output
    // with an item and its Raw child.
    EXPECT_LE(CountBlocks(list), static_cast<std::size_t>(MarkdownRenderer::MaxBlocks) + 4);
    // The budget runs out inside the list, so the rest is found in the list's last item and not in
    // a block after the list. The quote sign is gone from that text too.
    const MarkdownBlock& last = list.back().Children.back();
    EXPECT_EQ(last.Kind, Kind::ListItem);
    ASSERT_EQ(last.Children.size(), 1u);
    EXPECT_EQ(last.Children[0].Kind, Kind::Raw);
    EXPECT_TRUE(last.Children[0].Text.Text().ends_with("item 3000\nquoted"));
}

TEST(MarkdownBlocks, HtmlLineBreaks) {
    struct Case {
        const char* Markdown;
        std::vector<Kind> Expected;
    };
    // A line with only "<br>" would open an HTML block that runs to the next blank line and takes
    // the Markdown below it along. Break lines at the start are therefore dropped first. After
    // "<div>" the block is already open, so "text" goes with it.
    const Case cases[] = {
        {"<br>", {}},
        {"<br>\n<BR/>\n<br />", {}},
        {"<br>\n**Approved** by the hook", {Kind::Paragraph}},
        {"<br/>\n<br>\n# Title\n- item", {Kind::Heading, Kind::List}},
        {"<div>\n<br>\ntext", {}},
        {"<svg width=\"10\" height=\"10\"", {}},
        {"  <SVG", {}},
        {"<span></span><em></em>", {}},
        {"<script>alert(1)</script>", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kinds(Render(c.Markdown)), c.Expected) << c.Markdown;
    }
    // The kind alone would not show that the bold mark was still read as Markdown after the
    // dropped line.
    EXPECT_EQ(Render("<br>\n**Approved**")[0].Html, "<b>Approved</b>");

    // The whole line must be the tag. Letter case and spaces or tabs around it do not matter.
    for (const char* line : {"<br>", "<BR>", " <br/> ", "<br />", "\t<Br />\t"}) {
        EXPECT_TRUE(MarkdownRenderer::IsHtmlBreak(line)) << line;
    }
    // Inside the tag a single space is accepted, and only before the slash: "<br />" is a break,
    // "<br >" and "<br  />" are not.
    for (const char* line : {"", "<br", "<br >", "<br>x", "<hr>", "<br  />", "br"}) {
        EXPECT_FALSE(MarkdownRenderer::IsHtmlBreak(line)) << line;
    }
}

TEST(MarkdownBlocks, LinksGiveHitsOnlyForOpenableAddresses) {
    struct Case {
        const char* Markdown;
        const char* Text;
        std::vector<LinkHit> Links;
    };
    // A hit is the address, the start and the end, with the end not included: "the site" begins
    // after the four characters of "see " and is eight long, so it spans 4 to 12. An e-mail
    // address in angle brackets gets "mailto:" in its target but not in its text.
    const Case cases[] = {
        {"see [the site](https://example.com/a?b=1) now", "see the site now", {{"https://example.com/a?b=1", 4, 12}}},
        {"[plain](http://example.com)", "plain", {{"http://example.com", 0, 5}}},
        {"[write](mailto:team@example.com)", "write", {{"mailto:team@example.com", 0, 5}}},
        {"<https://auto.example/x>", "https://auto.example/x", {{"https://auto.example/x", 0, 22}}},
        {"<team@example.com>", "team@example.com", {{"mailto:team@example.com", 0, 16}}},
        // Offsets count UTF-16 units: the emoji takes two.
        {"😀 é [ü](https://x.example) [**b**](https://y.example)",
         "😀 é ü b",
         {{"https://x.example", 5, 6}, {"https://y.example", 7, 8}}},
        {"[run](javascript:alert(1))", "run", {}},
        {"[page](/relative/page)", "page", {}},
        {"[file](ftp://example.com/f)", "file", {}},
        {"[local](file:///etc/passwd)", "local", {}},
        {"[no host](https://)", "no host", {}},
        // Bare addresses stay text.
        {"visit https://example.com or www.example.com", "visit https://example.com or www.example.com", {}},
        // An image shows its description, without a link.
        {"![diagram](https://example.com/d.png)", "diagram", {}},
    };
    for (const auto& c : cases) {
        const auto block = Single(c.Markdown);
        EXPECT_EQ(block.Text.Text(), c.Text) << c.Markdown;
        EXPECT_EQ(block.Text.Links(), c.Links) << c.Markdown;
        // Hits and anchors must agree: an anchor without a hit would look clickable and do
        // nothing, and a hit without an anchor would be the reverse.
        const bool anchored = block.Html.find("<a href=") != std::string::npos;
        EXPECT_EQ(anchored, !c.Links.empty()) << block.Html;
    }
    // An invalid link looks like a link.
    EXPECT_EQ(Single("[page](/relative)").Html, "<span style=\"color:#3B82F6;text-decoration:underline\">page</span>");
    // The styled span is the same as above; only the anchor around it tells an openable link from
    // an invalid one.
    EXPECT_EQ(Single("[x](https://h.example)").Html,
              "<a href=\"https://h.example\"><span style=\"color:#3B82F6;text-decoration:underline\">x</span></a>");

    // The scheme is matched in any letter case, but the address comes back just as it was written.
    for (const char* address : {"http://a.example", "HTTPS://A.example/p", "mailto:x@y.example"}) {
        EXPECT_EQ(MarkdownRenderer::TryCreateLink(address), std::string(address));
    }
    for (const char* address : {"", "a.example", "//a.example", "mailto:", "http:/a", "https://a b", "data:text/html,x",
                                "javascript:void(0)", "vbscript:x", "file:///tmp/x"}) {
        EXPECT_EQ(MarkdownRenderer::TryCreateLink(address), std::nullopt) << address;
    }
}

TEST(MarkdownBlocks, EscapesTextAndAddresses) {
    // The backslash keeps "<b>" as text instead of inline HTML, and that text then has to be
    // escaped for the rich text.
    EXPECT_EQ(Single("\\<b>bold\\</b> & \"quoted\" 'single'").Html,
              "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; &#39;single&#39;");
    // Entities are decoded before the text is escaped, so "&amp;" comes out once and not as
    // "&amp;amp;".
    EXPECT_EQ(Single("Tom &amp; Jerry &lt;b&gt;").Html, "Tom &amp; Jerry &lt;b&gt;");
    const auto link = Single("[a \\<b\\> & \"c\"](https://h.example/?q=\"x\"&y=<z>)");
    EXPECT_EQ(link.Html,
              "<a href=\"https://h.example/?q=&quot;x&quot;&amp;y=&lt;z&gt;\"><span style=\"color:#3B82F6;"
              "text-decoration:underline\">a &lt;b&gt; &amp; &quot;c&quot;</span></a>");
    // Escaping belongs to the href only. The hit keeps the plain address, since it is handed on as
    // an address and not read as HTML.
    EXPECT_EQ(link.Text.Links().at(0).Target, "https://h.example/?q=\"x\"&y=<z>");
}

TEST(MarkdownBlocks, RawHtmlAndImagesNeverPass) {
    // Places raw tags and foreign schemes in paragraphs, table cells, quotes, list items, link
    // addresses and beside the renderer's own marks, as each of these takes another way through
    // the renderer.
    const char* hostile[] = {
        "a <img src=\"file:///etc/passwd\"> b",
        "<img src=x onerror=alert(1)>",
        "![x](file:///home/u/secret.png)",
        "[a](https://x.example \"title\" ) <a href=\"javascript:x\">y</a>",
        "<b onclick=\"x\">t</b> <span style=\"x\">s</span>",
        "<style>p{}</style>\n\ntext <iframe src=\"https://e.example\"></iframe>",
        "| <img src=x> | **b** |\n|---|---|\n| <script>s</script> | `<img>` |",
        "> <table><tr><td>t</td></tr></table>\n> *q* [l](https://l.example)",
        "- [ ] <img src=y>\n- ==<u>x</u>== ~~<s>~~",
        "<https://a.example/\"onmouseover=\"x>",
        "[x](https://a.example/\"><img src=y>)",
    };
    for (const char* input : hostile) {
        std::string html;
        CollectHtml(Render(input), html);
        ExpectOnlyOwnTags(html, input);
        // Looks for the raw form only. "&lt;img" may well appear, as from the code span in the
        // table case.
        EXPECT_EQ(html.find("<img"), std::string::npos) << input;
    }
}

TEST(MarkdownBlocks, EmojiShortcodesAndSmileys) {
    struct Case {
        const char* Markdown;
        const char* Text;
    };
    // A smiley counts only when it stands apart from other characters, so "3:)" and "a:)b" stay.
    // Unknown names, code spans and addresses in angle brackets are left as typed.
    const Case cases[] = {
        {":rocket: launched :tada:", "🚀 launched 🎉"},
        {":+1: and :-1:", "👍 and 👎"},
        {":smile::smile:", "😄😄"},
        {":not_an_emoji: stays", ":not_an_emoji: stays"},
        {"Thanks :) see you ;-) <3", "Thanks 🙂 see you 😉 ❤️"},
        {"time 10:30, ratio 3:)", "time 10:30, ratio 3:)"},
        {"a:)b", "a:)b"},
        {"`:smile:` in code", ":smile: in code"},
        {"<https://a.example/:smile:>", "https://a.example/:smile:"},
        {"**:warning:** careful", "⚠️ careful"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Single(c.Markdown).Text.Text(), c.Text) << c.Markdown;
    }
    // Emoji draw with the colour emoji font.
    EXPECT_EQ(Single("go :rocket::tada: & 👍🏽 ok").Html,
              "go <span style=\"font-family:'Noto Color Emoji'\">🚀🎉</span> &amp; "
              "<span style=\"font-family:'Noto Color Emoji'\">👍🏽</span> ok");
    // Takes the name without its colons, in exact letter case.
    EXPECT_EQ(EmojiForShortcode("heart"), "❤️");
    EXPECT_EQ(EmojiForShortcode("Heart"), std::nullopt);
}

// Depth of the chain of first children of one kind.
int ChainDepth(const MarkdownBlock& block, Kind kind) {
    // The given block counts as well: Quote, Quote, Raw gives 2 for Quote, and a block of another
    // kind gives 0.
    int depth = 0;
    const MarkdownBlock* current = &block;
    while (current->Kind == kind) {
        ++depth;
        // A block without children ends the chain here, before front() would be called on an empty
        // vector.
        if (current->Children.empty()) break;
        current = &current->Children.front();
    }
    return depth;
}

TEST(MarkdownBlocks, DeepNestingEndsAsPlainText) {
    // Ten thousand quote levels on one line. Levels past the limit must not become blocks, since
    // code that walks the tree by recursion, like CollectHtml above, uses stack for each one.
    const auto quotes = Render(std::string(10'000, '>') + " deep");
    ASSERT_EQ(quotes.size(), 1u);
    EXPECT_LE(ChainDepth(quotes[0], Kind::Quote), MarkdownRenderer::MaxNestingDepth);
    const MarkdownBlock* innermost = &quotes[0];
    while (!innermost->Children.empty()) innermost = &innermost->Children.front();
    // What lies below the last permitted level becomes one Raw block, with the remaining quote
    // signs removed.
    EXPECT_EQ(innermost->Kind, Kind::Raw);
    EXPECT_EQ(innermost->Text.Text(), "deep");

    std::string lists;
    // Repeated "- " on one line opens a list inside a list 5000 times. Only one top-level block
    // may come of it.
    for (int i = 0; i < 5'000; ++i) lists += "- ";
    EXPECT_EQ(Render(lists + "item").size(), 1u);

    std::string emphasis;
    // Opens 3000 emphasis runs and closes them again after the word, which nests inline styles
    // instead of blocks. The word in the middle must survive.
    for (int i = 0; i < 3'000; ++i) emphasis += "*a ";
    emphasis += "core";
    for (int i = 0; i < 3'000; ++i) emphasis += " a*";
    const auto paragraph = Single(emphasis);
    EXPECT_NE(paragraph.Text.Text().find("core"), std::string::npos);
    std::string links;
    // Links and images wrapped in each other, the image closing before the link around it. The
    // outcome is left open apart from not being empty; the point is that rendering comes to an
    // end.
    for (int i = 0; i < 3'000; ++i) links += "[![";
    links += "x";
    for (int i = 0; i < 3'000; ++i) links += "](https://a.example)](https://b.example)";
    EXPECT_FALSE(Render(links).empty());
}

TEST(MarkdownBlocks, OversizedTextShowsRaw) {
    // A text of exactly the limit is still read as Markdown; the bound is inclusive.
    const std::string limit(MarkdownRenderer::MaxTextBytes, 'a');
    EXPECT_EQ(Single(limit).Kind, Kind::Paragraph);
    // The title and the blank line add nine bytes to a body that fills the limit by itself.
    const std::string over = "# Title\n\n" + std::string(MarkdownRenderer::MaxTextBytes, 'b');
    const auto raw = Single(over);
    EXPECT_EQ(raw.Kind, Kind::Raw);
    // Nothing is parsed any more, so "# Title" keeps its sign. The ellipsis is added after the cut
    // and is not counted in the limit.
    EXPECT_EQ(raw.Text.Text(), over.substr(0, MarkdownRenderer::MaxTextBytes) + "\u2026") << "shown up to the bound";
    EXPECT_TRUE(raw.Html.empty());
    // The cut never splits a character.
    const std::string wide = std::string(MarkdownRenderer::MaxTextBytes - 1, 'c') + "\u00e9" + "tail";
    // The "é" takes two bytes and starts at the last permitted one, so only half of it would fit.
    // It is left out whole, and the text before the ellipsis is one byte shorter than the limit.
    EXPECT_EQ(Single(wide).Text.Text(), std::string(MarkdownRenderer::MaxTextBytes - 1, 'c') + "\u2026");
}

TEST(MarkdownBlocks, InvalidUtf8AndColoursAreCleaned) {
    // 0xC3 announces a second byte, but a space follows, and 0xFF never occurs in UTF-8. Each
    // becomes one U+FFFD, written as EF BF BD below, and the space after it is kept.
    const auto block = Single("caf\xC3 \xFF ok");
    EXPECT_EQ(block.Text.Text(), "caf\xEF\xBF\xBD \xEF\xBF\xBD ok");
    MarkdownRenderer::Style style;
    // Colours end up inside a style attribute, so a value that is not a plain colour is replaced
    // by the default #3B82F6, while "#112233" is used as given.
    style.AccentColor = "red;background:url(x)";
    style.CodeBackground = "#112233";
    const auto styled = MarkdownRenderer(style).Render("[a](https://a.example) `c`");
    EXPECT_NE(styled[0].Html.find("color:#3B82F6;"), std::string::npos);
    EXPECT_NE(styled[0].Html.find("background-color:#112233"), std::string::npos);
}

}  // namespace
}  // namespace brevantix::markdown_blocks_test

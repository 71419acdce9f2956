/*
 * Builds a cmark-gfm tree for a Markdown text and adds five emphasis kinds of its own to the
 * syntax. Parse attaches the process-wide extensions from SharedPipeline to a new parser, and
 * while inlines are read cmark calls back into MatchExtra for a run of delimiters and into
 * InsertExtra for a pair of them. After parsing, text nodes are merged and then go through the
 * emoji replacement. The node types registered in the pipeline link a tree node back to its entry
 * in kExtraKinds, which is how ExtraOf answers.
 */
#include "app/markdown/markdown_parser.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "app/markdown/markdown_emoji.hpp"

namespace brevantix {

namespace {

// One inline node type per extra, registered with the extension.
struct ExtraKind {
    // Delimiter and Length together identify an extra; "~" appears with lengths 1 and 2.
    unsigned char Delimiter;
    int Length;
    EmphasisExtra Extra;
    const char* Name;
};
// The position of an entry is also its index in Pipeline::Types. A new delimiter character must be
// added here, in the test at the top of MatchExtra and in the special characters of
// CreateExtrasExtension.
constexpr std::array<ExtraKind, 5> kExtraKinds{{
    {'~', 1, EmphasisExtra::Subscript, "subscript"},
    {'~', 2, EmphasisExtra::Strikethrough, "strikethrough"},
    {'^', 1, EmphasisExtra::Superscript, "superscript"},
    {'+', 2, EmphasisExtra::Inserted, "inserted"},
    {'=', 2, EmphasisExtra::Marked, "marked"},
}};

// Types[i] is the node type registered for kExtraKinds[i]. Table and Tasklist are null if cmark
// does not find them, and Parse then goes on without them.
struct Pipeline {
    cmark_syntax_extension* Table = nullptr;
    cmark_syntax_extension* Tasklist = nullptr;
    cmark_syntax_extension* Extras = nullptr;
    std::array<cmark_node_type, kExtraKinds.size()> Types{};
};

Pipeline& SharedPipeline();

const ExtraKind* KindFor(unsigned char delimiter, int length) {
    for (const ExtraKind& kind : kExtraKinds) {
        if (kind.Delimiter == delimiter && kind.Length == length) return &kind;
    }
    return nullptr;
}

// Gives -1 for node types that are not extras, which its callers use as the test for "one of
// ours".
int IndexOfType(cmark_node_type type) {
    const auto& types = SharedPipeline().Types;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == type) return static_cast<int>(i);
    }
    return -1;
}

// A run of one delimiter character becomes a text node; a run of a length some extra uses is pushed as a delimiter.
cmark_node* MatchExtra(cmark_syntax_extension*, cmark_parser* parser, cmark_node*, unsigned char character,
                       cmark_inline_parser* inlineParser) {
    // Null tells cmark that this extension does not handle the character.
    if (character != '~' && character != '^' && character != '+' && character != '=') return nullptr;
    int leftFlanking = 0;
    int rightFlanking = 0;
    int punctBefore = 0;
    int punctAfter = 0;
    constexpr int kMaxRun = 100;
    // The scan also moves the parser past the run, so the characters must be returned in a node or
    // they would be lost from the text.
    const int delims = cmark_inline_parser_scan_delimiters(inlineParser, kMaxRun, character, &leftFlanking,
                                                           &rightFlanking, &punctBefore, &punctAfter);
    const std::string run(static_cast<std::size_t>(delims), static_cast<char>(character));
    cmark_node* text = cmark_node_new_with_mem(CMARK_NODE_TEXT, cmark_get_default_mem_allocator());
    (void)parser;
    cmark_node_set_literal(text, run.c_str());
    // A run with white space on both sides, as in "a ~ b", flanks nothing and stays text; so does
    // "~~~", since no extra has length 3.
    if ((leftFlanking || rightFlanking) && KindFor(character, delims) != nullptr) {
        cmark_inline_parser_push_delimiter(inlineParser, character, leftFlanking, rightFlanking, text);
    }
    return text;
}

// A matching opener and closer of equal length wrap the nodes between them in the extra's node.
delimiter* InsertExtra(cmark_syntax_extension* self, cmark_parser*, cmark_inline_parser* inlineParser,
                       delimiter* opener, delimiter* closer) {
    // Saved first, because the closer is removed from the delimiter list below.
    delimiter* next = closer->next;
    // The lengths come from the literals and must be read before the opener's node changes type,
    // which discards its literal.
    const int openerLength = static_cast<int>(std::strlen(cmark_node_get_literal(opener->inl_text)));
    const int closerLength = static_cast<int>(std::strlen(cmark_node_get_literal(closer->inl_text)));
    const ExtraKind* kind = KindFor(opener->delim_char, openerLength);
    // In "~a~~" the lengths 1 and 2 differ: both runs stay in the tree as text, and cmark goes on
    // with the delimiter after the closer.
    if (kind == nullptr || openerLength != closerLength) return next;
    const auto index = static_cast<std::size_t>(kind - kExtraKinds.data());
    // The opener's text node itself becomes the wrapper, so it already stands at the right place
    // in the tree.
    cmark_node* wrapper = opener->inl_text;
    if (!cmark_node_set_type(wrapper, SharedPipeline().Types[index])) return next;
    // Must come before the children are appended: cmark asks the node's extension, through
    // ExtraCanContain, whether a child is allowed.
    cmark_node_set_syntax_extension(wrapper, self);
    for (cmark_node* node = cmark_node_next(wrapper); node != nullptr && node != closer->inl_text;) {
        // Read before the move, since appending unlinks the node from its old siblings.
        cmark_node* following = cmark_node_next(node);
        cmark_node_append_child(wrapper, node);
        node = following;
    }
    cmark_node_free(closer->inl_text);
    // Walks back from the closer, so unmatched delimiters inside the pair go too and their runs
    // remain as text: in "~~a ^b~~" the "^" is kept inside the strikethrough.
    for (delimiter* d = closer; d != nullptr && d != opener;) {
        delimiter* previous = d->previous;
        cmark_inline_parser_remove_delimiter(inlineParser, d);
        d = previous;
    }
    cmark_inline_parser_remove_delimiter(inlineParser, opener);
    return next;
}

const char* ExtraTypeString(cmark_syntax_extension*, cmark_node* node) {
    const int index = IndexOfType(cmark_node_get_type(node));
    return index < 0 ? "<unknown>" : kExtraKinds[static_cast<std::size_t>(index)].Name;
}

// Extras accept inline children only, other extras among them, which allows nesting.
int ExtraCanContain(cmark_syntax_extension*, cmark_node* node, cmark_node_type child) {
    return IndexOfType(cmark_node_get_type(node)) >= 0 && (child & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE;
}

// Takes the pipeline as a parameter because it runs inside the initialiser of SharedPipeline's
// static, where calling SharedPipeline again would re-enter the unfinished initialisation.
cmark_syntax_extension* CreateExtrasExtension(Pipeline& pipeline) {
    cmark_syntax_extension* extension = cmark_syntax_extension_new("emphasis_extras");
    cmark_syntax_extension_set_get_type_string_func(extension, ExtraTypeString);
    cmark_syntax_extension_set_can_contain_func(extension, ExtraCanContain);
    cmark_syntax_extension_set_match_inline_func(extension, MatchExtra);
    cmark_syntax_extension_set_inline_from_delim_func(extension, InsertExtra);
    for (std::size_t i = 0; i < kExtraKinds.size(); ++i) {
        // Every call registers a further inline type with cmark for the whole process, so this
        // must run once.
        pipeline.Types[i] = cmark_syntax_extension_add_node(1);
    }
    cmark_mem* mem = cmark_get_default_mem_allocator();
    cmark_llist* specials = nullptr;
    for (const char c : {'~', '^', '+', '='}) {
        // The list stores the character itself as the pointer value, not an address.
        specials = cmark_llist_append(mem, specials, reinterpret_cast<void*>(static_cast<std::uintptr_t>(c)));
    }
    cmark_syntax_extension_set_special_inline_chars(extension, specials);
    cmark_syntax_extension_set_emphasis(extension, 1);
    return extension;
}

// Built once for the process; the extensions are never freed.
Pipeline& SharedPipeline() {
    // The function-local static makes the first use thread-safe: concurrent callers wait until the
    // pipeline is built.
    static Pipeline pipeline = [] {
        Pipeline built;
        cmark_gfm_core_extensions_ensure_registered();
        built.Table = cmark_find_syntax_extension("table");
        built.Tasklist = cmark_find_syntax_extension("tasklist");
        built.Extras = CreateExtrasExtension(built);
        return built;
    }();
    return pipeline;
}

// An autolink's text is its address: left as typed.
bool InsideAutolink(cmark_node* text) {
    cmark_node* parent = cmark_node_parent(text);
    if (parent == nullptr || cmark_node_get_type(parent) != CMARK_NODE_LINK) return false;
    const char* url = cmark_node_get_url(parent);
    const std::string_view address = url != nullptr ? url : "";
    const std::string_view literal = cmark_node_get_literal(text);
    // A suffix test rather than equality, because an e-mail autolink has "mailto:" in its address
    // but not in its text. Without this exception ":100:" inside an address would show as an
    // emoji.
    return !literal.empty() && address.ends_with(literal);
}

void ReplaceEmojiInTextNodes(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
        cmark_node* node = cmark_iter_get_node(iter);
        // Code spans and code blocks have node types of their own, so shortcodes in them are left
        // alone.
        if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_TEXT || InsideAutolink(node)) {
            continue;
        }
        const char* literal = cmark_node_get_literal(node);
        if (literal == nullptr) continue;
        const std::string replaced = ReplaceEmoji(literal);
        // Only the literal changes and no node is added or removed, so the running iterator stays
        // valid.
        if (replaced != literal) cmark_node_set_literal(node, replaced.c_str());
    }
    cmark_iter_free(iter);
}

}  // namespace

// Frees the node with its whole subtree, so a CmarkDocument must hold the root only.
void CmarkNodeDeleter::operator()(cmark_node* node) const noexcept {
    cmark_node_free(node);
}

CmarkDocument MarkdownParser::Parse(std::string_view markdown) {
    Pipeline& pipeline = SharedPipeline();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
    if (parser == nullptr) throw std::bad_alloc();
    // Extensions must be attached before the text is fed, since they take part in parsing it.
    for (cmark_syntax_extension* extension : {pipeline.Table, pipeline.Extras, pipeline.Tasklist}) {
        if (extension != nullptr) cmark_parser_attach_syntax_extension(parser, extension);
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    // The tree is independent of the parser, which can be freed right after.
    CmarkDocument document(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    if (!document) throw std::bad_alloc();
    // Must come before the emoji pass: characters such as "_", "+" and "<" split the text, so
    // ":+1:" arrives as several nodes and would not be recognised.
    cmark_consolidate_text_nodes(document.get());
    ReplaceEmojiInTextNodes(document.get());
    return document;
}

// Works for any node type; a first call before any Parse builds the pipeline.
std::optional<EmphasisExtra> MarkdownParser::ExtraOf(cmark_node* node) noexcept {
    const int index = IndexOfType(cmark_node_get_type(node));
    if (index < 0) return std::nullopt;
    return kExtraKinds[static_cast<std::size_t>(index)].Extra;
}

}  // namespace brevantix

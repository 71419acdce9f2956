/*
 * Turns the bytes of a PNG, JPEG or SVG logo into a square PNG thumbnail on a transparent
 * background. Render chooses the path by signature: accepted raster formats go through the image
 * reader once their header size has passed, and bytes without a known raster signature are parsed
 * as SVG. The SVG path checks the XML tree, removes or refuses what it does not accept and writes
 * the tree back to text, and that text is what gets drawn. A failure leaves as an exception, so
 * callers must be ready to catch.
 */
#include "app/desktop/branding/workspace_logo_renderer.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/text_patterns.hpp"

namespace brevantix {

namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<unsigned char, 3> kJpegSignature{0xFF, 0xD8, 0xFF};
constexpr std::array<std::string_view, 3> kDataUriPrefixes{"data:image/png;base64", "data:image/jpeg;base64",
                                                           "data:image/jpg;base64"};

[[noreturn]] void Refuse(const char* message) {
    throw InvalidDataException(message);
}

template <std::size_t N>
bool StartsWith(std::string_view bytes, const std::array<unsigned char, N>& signature) {
    // The size test comes first because std::equal reads N bytes without checking. The cast is
    // needed where char is signed: 0x89 would otherwise compare as a negative number.
    return bytes.size() >= N && std::equal(signature.begin(), signature.end(), bytes.begin(),
                                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

// None sends the bytes on to the SVG parser, while Other is refused in Render without an attempt
// to decode.
enum class RasterKind { None, Png, Jpeg, Other };

// The raster format of the bytes by their signature. Other: a raster format that is not accepted.
RasterKind DetectRaster(std::string_view bytes) {
    if (StartsWith(bytes, kPngSignature)) return RasterKind::Png;
    if (StartsWith(bytes, kJpegSignature)) return RasterKind::Jpeg;
    const auto at = [&](std::size_t offset, std::string_view text) {
        return bytes.size() >= offset + text.size() && bytes.substr(offset, text.size()) == text;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes: "\0\0\1\0"sv is four bytes long, while the plain literal
    // would become an empty view and match everything. The offsets skip size fields, as in RIFF,
    // where "WEBP" follows four size bytes.
    const bool other = at(0, "GIF87a") || at(0, "GIF89a") ||                           // GIF
                       (at(0, "RIFF") && at(8, "WEBP")) ||                              // WebP
                       at(0, "BM") ||                                                   // BMP
                       at(0, "\0\0\1\0"sv) || at(0, "\0\0\2\0"sv) ||                    // ICO, CUR
                       at(0, "II*\0"sv) || at(0, "MM\0*"sv) ||                          // TIFF
                       at(4, "ftyp") ||                                                 // HEIF, AVIF
                       at(0, "\0\0\0\x0cjP  "sv) || at(0, "\xff\x0a"sv) ||              // JPEG 2000, JPEG XL
                       at(0, "\0\0\0\x0cJXL "sv) || at(0, "qoif") || at(0, "8BPS");      // JPEG XL, QOI, PSD
    return other ? RasterKind::Other : RasterKind::None;
}

// The casts to unsigned char matter, as std::tolower is undefined for negative values other than
// EOF.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           }) != text.end();
}

std::string_view TrimWhiteSpace(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

QRectF ToQRect(const WorkspaceLogoRect& rect) {
    return QRectF(rect.Left, rect.Top, rect.Width, rect.Height);
}

// ---- XML ----

struct XmlString {
    // Owned by this object, so a view from View() must not outlive it.
    xmlChar* Text = nullptr;
    ~XmlString() { xmlFree(Text); }
    std::string_view View() const {
        return Text ? std::string_view(reinterpret_cast<const char*>(Text)) : std::string_view();
    }
};

struct DocumentDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextDeleter {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

std::string_view Name(const xmlChar* name) {
    return name ? std::string_view(reinterpret_cast<const char*>(name)) : std::string_view();
}

// No resolver: nothing outside the bytes is ever read.
xmlParserInputPtr ResolveNothing(void*, const xmlChar*, const xmlChar*) {
    return nullptr;
}

std::unique_ptr<xmlDoc, DocumentDeleter> ParseWithoutDtd(std::string_view bytes) {
    static std::once_flag init;
    // libxml2 wants its global set-up done before several threads parse; call_once gives that.
    std::call_once(init, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, ContextDeleter> context(xmlNewParserCtxt());
    if (!context) throw InvalidOperationException("The XML reader could not be created.");
    // The document type declaration is read over but never acted on: no DTD node, no entity, no attribute
    // default from it, and no outside subset or entity is resolved.
    xmlSAXHandler* sax = context->sax;
    sax->internalSubset = nullptr;
    sax->externalSubset = nullptr;
    sax->entityDecl = nullptr;
    sax->unparsedEntityDecl = nullptr;
    sax->attributeDecl = nullptr;
    sax->elementDecl = nullptr;
    sax->notationDecl = nullptr;
    sax->resolveEntity = &ResolveNothing;
    // The parser takes an int length, so a larger size must not reach the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) Refuse("The workspace logo is not an SVG document.");
    // NONET forbids network access, and the other two flags silence printed messages. Recovery is
    // not requested, so a malformed document yields null instead of a partial tree.
    xmlDoc* doc = xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        // libxml2 ends its messages with a newline, which is trimmed before the text goes into the
        // exception.
        std::string message = error && error->message ? error->message : "The XML document is not well-formed.";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        throw InvalidDataException(message);
    }
    return std::unique_ptr<xmlDoc, DocumentDeleter>(doc);
}

// Since entity declarations are not kept, a reference can remain in the tree as an unresolved
// node; this makes it an error. It walks the siblings from `first` on, not their children.
void RejectEntityReferences(xmlNode* first) {
    for (xmlNode* node = first; node; node = node->next) {
        if (node->type == XML_ENTITY_REF_NODE || node->type == XML_ENTITY_NODE) {
            throw InvalidDataException("Reference to undeclared entity '" + std::string(Name(node->name)) + "'.");
        }
    }
}

void CheckElement(xmlDoc* doc, xmlNode* element) {
    const std::string_view name = Name(element->name);
    if (name == "script" || name == "foreignObject") Refuse("Active content is not supported in workspace logos.");
    for (xmlAttr* attribute = element->properties; attribute;) {
        // Read ahead because xmlRemoveProp frees the attribute.
        xmlAttr* next = attribute->next;
        // An xml:base would change what relative references resolve against, so it is dropped
        // rather than refused.
        if (attribute->ns && Name(attribute->ns->href) == Name(XML_XML_NAMESPACE) && Name(attribute->name) == "base") {
            xmlRemoveProp(attribute);
        } else {
            RejectEntityReferences(attribute->children);
            XmlString value{xmlNodeListGetString(doc, attribute->children, 1)};
            const std::string_view local = Name(attribute->name);
            // The local name omits a declared prefix, so xlink:href is treated like href. The
            // element does not matter: a plain link to a web page is refused, and so is an empty
            // value.
            if (local == "href" || local == "src") WorkspaceLogoRenderer::ValidateReference(value.View());
            // Runs on every remaining attribute, not just style, because presentation attributes
            // such as fill can hold url(...) too.
            WorkspaceLogoRenderer::ValidateCss(value.View());
        }
        attribute = next;
    }
    if (name == "style") {
        // Joins the text and CDATA pieces below the element, so the CSS is checked as one string.
        XmlString text{xmlNodeGetContent(element)};
        WorkspaceLogoRenderer::ValidateCss(text.View());
    }
}

// Checks the elements under `parent` in document order and drops processing instructions.
void CleanChildren(xmlDoc* doc, xmlNode* parent) {
    for (xmlNode* node = parent->children; node;) {
        // Read ahead because the node may be freed below.
        xmlNode* next = node->next;
        switch (node->type) {
            case XML_PI_NODE:
                // xmlFreeNode does not detach the node, so unlinking comes first; otherwise the
                // tree would keep a dangling pointer.
                xmlUnlinkNode(node);
                xmlFreeNode(node);
                break;
            case XML_ENTITY_REF_NODE:
            case XML_ENTITY_NODE:
                RejectEntityReferences(node);
                break;
            case XML_ELEMENT_NODE:
                CheckElement(doc, node);
                // Recursion goes as deep as the elements nest. The parser's own depth limit bounds
                // this, as XML_PARSE_HUGE is not set.
                CleanChildren(doc, node);
                break;
            default:
                break;
        }
        node = next;
    }
}

}  // namespace

// Scales the longer side to kThumbnailSize and centres the shorter one. For 200 by 100 the width
// fills the thumbnail, the height is half of it, and a quarter stays free above and below. Smaller
// images are enlarged. The longer side must be above zero, which both callers ensure, or the
// division fails.
WorkspaceLogoRect WorkspaceLogoRenderer::Fit(double width, double height) {
    const double scale = kThumbnailSize / std::max(width, height);
    const double w = width * scale;
    const double h = height * scale;
    return WorkspaceLogoRect{(kThumbnailSize - w) / 2, (kThumbnailSize - h) / 2, w, h};
}

void WorkspaceLogoRenderer::ValidateReference(std::string_view text) {
    text = TrimWhiteSpace(text);
    // A fragment such as "#gradient" points into the same document.
    if (text.starts_with('#')) return;
    const auto comma = text.find(',');
    // The whole text before the comma must equal a prefix, ignoring case. "data:image/PNG;base64"
    // passes; an extra parameter or image/svg+xml does not, so an SVG cannot be nested this way.
    const bool inlineImage =
        comma != std::string_view::npos && comma > 0 &&
        std::any_of(kDataUriPrefixes.begin(), kDataUriPrefixes.end(),
                    [&](std::string_view prefix) { return EqualsIgnoringCase(text.substr(0, comma), prefix); });
    if (inlineImage) {
        const auto bytes = Base64DecodeForgiving(text.substr(comma + 1));
        if (!bytes) throw FormatException("The inline image of the workspace logo is not valid Base64.");
        const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The decoded bytes decide, not the declared type: data labelled as PNG that starts with
        // neither signature falls through to the refusal.
        if (StartsWith(decoded, kPngSignature) || StartsWith(decoded, kJpegSignature)) return;
    }
    Refuse("External SVG resources are not supported in workspace logos.");
}

void WorkspaceLogoRenderer::ValidateCss(std::string_view text) {
    // Comments go first, so that a keyword interrupted by one is joined again before the searches
    // below.
    const std::string css = TextPatterns::CssComments().Replace(text, "");
    // Any backslash is refused because CSS escapes can spell a keyword differently: a CSS parser
    // reads "@\69mport" as "@import".
    if (css.find('\\') != std::string::npos || ContainsIgnoringCase(css, "@import") ||
        ContainsIgnoringCase(css, "@font-face")) {
        Refuse("External SVG styles and fonts are not supported.");
    }
    for (const auto& match : TextPatterns::CssUrls().Matches(css)) {
        // Quotes are stripped so that url("#a") is checked as #a, which passes.
        std::string_view reference = TrimWhiteSpace(match[1].Value);
        while (!reference.empty() && (reference.front() == '"' || reference.front() == '\'')) reference.remove_prefix(1);
        while (!reference.empty() && (reference.back() == '"' || reference.back() == '\'')) reference.remove_suffix(1);
        ValidateReference(reference);
    }
}

std::string WorkspaceLogoRenderer::ReadIsolatedSvg(std::string_view bytes) {
    const auto doc = ParseWithoutDtd(bytes);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // Compares the local name alone, so a prefixed root such as svg:svg is accepted as well.
    if (!root || Name(root->name) != "svg") Refuse("The workspace logo is not an SVG document.");
    // Whatever DTD node the reader may still have made goes too.
    if (xmlDtd* dtd = xmlGetIntSubset(doc.get())) {
        xmlUnlinkNode(reinterpret_cast<xmlNode*>(dtd));
        xmlFreeDtd(dtd);
    }
    // Processing instructions beside the root, such as an xml-stylesheet line, are out of reach of
    // CleanChildren, which starts below the root.
    for (xmlNode* node = doc->children; node;) {
        xmlNode* next = node->next;
        if (node->type == XML_PI_NODE) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        }
        node = next;
    }
    // CleanChildren checks what lies below its argument, so the root needs its own call.
    CheckElement(doc.get(), root);
    CleanChildren(doc.get(), root);
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &text, &size);
    if (!text) throw InvalidOperationException("The SVG workspace logo could not be written back.");
    // Takes over the libxml2 buffer, which is then freed after the copy below, even if that copy
    // throws.
    XmlString owned{text};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string WorkspaceLogoRenderer::Render(const std::string& bytes) {
    const RasterKind raster = DetectRaster(bytes);
    QImage surface(kThumbnailSize, kThumbnailSize, QImage::Format_ARGB32_Premultiplied);
    if (surface.isNull()) Refuse("Cannot create a workspace logo thumbnail.");
    // A new QImage has uninitialised pixels, and the drawing may leave bands uncovered.
    surface.fill(Qt::transparent);

    if (raster != RasterKind::None) {
        if (raster == RasterKind::Other) Refuse("Unsupported workspace logo format.");
        // Wraps the bytes without copying; `bytes` outlives the reader, so this holds.
        QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, raster == RasterKind::Png ? "png" : "jpeg");
        const QSize size = reader.size();  // from the header, before any decoding
        if (!size.isValid()) Refuse("Cannot decode the workspace logo.");
        // Held in 64 bits so the product below cannot overflow: 100000 by 100000 gives
        // 10000000000, beyond a 32-bit int.
        const std::int64_t width = size.width();
        const std::int64_t height = size.height();
        if (width < 1 || height < 1 || width * height > kMaxPixels) Refuse("Workspace logo dimensions are too large.");
        const double scale = std::min(1.0, double(kThumbnailSize) / double(std::max(width, height)));
        // A PNG is decoded at full size and shrunk when painted. The lower bound of 1 is for thin
        // images: a height of 1 at a scale below 0.5 rounds to 0, which would make an empty size.
        if (raster == RasterKind::Jpeg && scale < 1.0) {
            // The decoder scales while it decodes; never above the image's own size.
            reader.setScaledSize(QSize(std::max(1, int(std::lround(double(width) * scale))),
                                       std::max(1, int(std::lround(double(height) * scale)))));
        }
        const QImage image = reader.read();
        if (image.isNull()) Refuse("Cannot decode the workspace logo.");
        // Scoped to this branch so that painting has ended before the surface is saved.
        QPainter painter(&surface);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        // Fit gets the decoded size, which for a JPEG may already be the reduced one.
        painter.drawImage(ToQRect(Fit(image.width(), image.height())), image);
    } else {
        const std::string clean = ReadIsolatedSvg(bytes);
        QSvgRenderer renderer;
        if (!renderer.load(QByteArray(clean.data(), static_cast<qsizetype>(clean.size()))) || !renderer.isValid()) {
            Refuse("Cannot decode the SVG workspace logo.");
        }
        QRectF bounds = renderer.viewBoxF();
        // Without a usable view box the document's default size stands in for it.
        if (bounds.isEmpty()) bounds = QRectF(QPointF(0, 0), QSizeF(renderer.defaultSize()));
        // Keeps zero, infinite and NaN sizes away from the division in Fit.
        if (!std::isfinite(bounds.width()) || !std::isfinite(bounds.height()) || bounds.width() <= 0 ||
            bounds.height() <= 0) {
            Refuse("Invalid SVG workspace logo dimensions.");
        }
        QPainter painter(&surface);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        renderer.render(&painter, ToQRect(Fit(bounds.width(), bounds.height())));
    }

    QByteArray png;
    QBuffer output(&png);
    output.open(QIODevice::WriteOnly);
    if (!surface.save(&output, "PNG")) Refuse("Cannot create a workspace logo thumbnail.");
    // Built with an explicit length, as PNG data contains zero bytes.
    return std::string(png.constData(), static_cast<std::size_t>(png.size()));
}

}  // namespace brevantix

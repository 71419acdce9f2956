#pragma once
// Turns a downloaded workspace logo (untrusted bytes) into one 128x128 PNG thumbnail with a transparent
// background. Rasters must be PNG or JPEG (told from their bytes) of at most 32,000,000 pixels; anything else that
// is not a raster is read as SVG and isolated first: nothing in it may reach outside the document (no scripts, no
// foreign objects, no outside references, styles or fonts, no entities), and the SVG renderer only ever sees the
// re-serialised, checked document.
//
// Every refusal is an InvalidDataException (a FormatException for Base64 that does not decode); XML that is not
// well-formed fails with the XML reader's message.
// Thread-safety: stateless; callable from any thread, several at once (it uses QImage and QPainter only).
#include <cstdint>
#include <string>
#include <string_view>

namespace brevantix {

// Where a drawing goes in the thumbnail, in pixels.
struct WorkspaceLogoRect {
    double Left = 0;
    double Top = 0;
    double Width = 0;
    double Height = 0;

    bool operator==(const WorkspaceLogoRect&) const = default;
};

class WorkspaceLogoRenderer {
public:
    static constexpr int kThumbnailSize = 128;
    static constexpr std::int64_t kMaxPixels = 32'000'000;

    WorkspaceLogoRenderer() = delete;

    // PNG bytes of the thumbnail.
    static std::string Render(const std::string& bytes);
    // The rectangle of width x height scaled so that its longer side spans the thumbnail, centred in it.
    static WorkspaceLogoRect Fit(double width, double height);
    // The SVG document re-serialised after its checks and clean-up: the document type declaration skipped (no
    // entity is defined), nothing fetched, processing instructions and xml:base removed.
    static std::string ReadIsolatedSvg(std::string_view bytes);
    // CSS (an attribute value or a style element's text) without comments must have no backslash, @import or
    // @font-face, and every url() must pass ValidateReference.
    static void ValidateCss(std::string_view text);
    // A "#fragment" of the same document, or an inline PNG or JPEG data URI; anything else is refused.
    static void ValidateReference(std::string_view text);
};

}  // namespace brevantix

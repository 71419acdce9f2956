/*
 * Tests the logo renderer, which turns raster or SVG bytes into a 128x128 PNG or refuses them with
 * a message, and the registry that shares decoded images. Accepted images are rendered, decoded
 * again and checked by size and pixel; refused ones go through RenderError, which makes the
 * exception text a value to compare. The SVG rules are also tested directly through
 * ReadIsolatedSvg and ValidateReference. Registry tests take and drop leases and watch the
 * reference count under each image's SHA-256 key.
 */
#include "app/desktop/branding/workspace_logo_renderer.hpp"

#include <gtest/gtest.h>

#include <QThread>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/branding/workspace_logo_images.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "tests/app/desktop/branding/logo_fixtures.hpp"

namespace brevantix {
namespace {

using logotest::Decode;

class WorkspaceLogoRendererTest : public ::testing::Test {
protected:
    // WorkspaceLogoImagesTest inherits this, so the Qt application is also ensured before its
    // tests.
    static void SetUpTestSuite() { logotest::EnsureGuiApplication(); }
};

// The message of the InvalidDataException that Render throws, or none when it renders.
std::optional<std::string> RenderError(const std::string& bytes) {
    // Only InvalidDataException becomes a value. Any other type escapes and fails the test, so
    // each comparison checks the kind of error as well as its text.
    try {
        WorkspaceLogoRenderer::Render(bytes);
        return std::nullopt;
    } catch (const InvalidDataException& e) {
        return std::string(e.what());
    }
}

// 0 is fully transparent and 255 opaque. The point must lie inside the image.
int Alpha(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

// The longer side becomes 128 and the other follows in proportion. 4000x3000 gives 128x96 with
// (128 - 96) / 2 = 16 rows above; 10x20 gives 64x128 with 32 columns at the left; 64x64 is scaled
// up to the full square.
TEST_F(WorkspaceLogoRendererTest, FitScalesTheLongerSideToTheFullThumbnailAndCentres) {
    EXPECT_EQ(WorkspaceLogoRenderer::Fit(4000, 3000), (WorkspaceLogoRect{0, 16, 128, 96}));
    EXPECT_EQ(WorkspaceLogoRenderer::Fit(64, 64), (WorkspaceLogoRect{0, 0, 128, 128}));
    EXPECT_EQ(WorkspaceLogoRenderer::Fit(10, 20), (WorkspaceLogoRect{32, 0, 64, 128}));
}

// 4000x3000 fits as rows 16 to 111, so rows 15 and 112 are the nearest transparent ones. A JPEG
// has no alpha channel, so this transparency can only come from the thumbnail around the picture.
TEST_F(WorkspaceLogoRendererTest, LargeJpegBecomesACentredBandWithTransparentRowsAboveAndBelow) {
    const QImage thumbnail = Decode(WorkspaceLogoRenderer::Render(logotest::MakeJpeg(4000, 3000)));
    ASSERT_EQ(thumbnail.size(), QSize(128, 128));
    for (int x : {0, 64, 127}) {
        EXPECT_EQ(Alpha(thumbnail, x, 0), 0);
        EXPECT_EQ(Alpha(thumbnail, x, 15), 0) << x;
        EXPECT_EQ(Alpha(thumbnail, x, 16), 255) << x;
        EXPECT_EQ(Alpha(thumbnail, x, 111), 255) << x;
        EXPECT_EQ(Alpha(thumbnail, x, 112), 0) << x;
        EXPECT_EQ(Alpha(thumbnail, x, 127), 0);
    }
    // JPEG is lossy, so the blue is compared with some margin instead of exactly.
    EXPECT_GT(qBlue(thumbnail.pixel(64, 64)), 200);
}

TEST_F(WorkspaceLogoRendererTest, SmallPngIsEnlargedToFillTheThumbnail) {
    const QImage thumbnail = Decode(WorkspaceLogoRenderer::Render(logotest::MakePng(64, 64, Qt::red)));
    ASSERT_EQ(thumbnail.size(), QSize(128, 128));
    // Four corners and the centre: opaque corners show that the enlarged square leaves no margin
    // on any side.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {127, 0}, {0, 127}, {127, 127}, {64, 64}}) {
        EXPECT_EQ(Alpha(thumbnail, x, y), 255) << x << "," << y;
        EXPECT_EQ(qRed(thumbnail.pixel(x, y)), 255);
    }
}

// Covers formats that are not supported, sizes over the limit (10000 x 5000 is 50 million pixels)
// and supported formats with broken content. Strings with raw signature bytes are given an
// explicit length, which must be kept in step with the text.
TEST_F(WorkspaceLogoRendererTest, RefusedRastersNameTheirReason) {
    std::string truncatedPng = logotest::MakePng(32, 32);
    // The PNG signature and header chunk take the first 33 bytes, so at 40 the size can still be
    // read and the failure comes from the missing image data.
    truncatedPng.resize(40);
    const struct {
        const char* Name;
        std::string Bytes;
        const char* Error;
    } rows[] = {
        {"gif", logotest::Gif(), "Unsupported workspace logo format."},
        {"webp", logotest::WebP(), "Unsupported workspace logo format."},
        {"bmp", logotest::Encode(logotest::Filled(4, 4, Qt::green), "BMP"), "Unsupported workspace logo format."},
        {"10000x5000 png", logotest::PngHeaderOnly(10000, 5000), "Workspace logo dimensions are too large."},
        {"zero-width png", logotest::PngHeaderOnly(0, 10), "Cannot decode the workspace logo."},
        {"png signature and garbage", std::string("\x89PNG\r\n\x1a\nnot a png at all", 24),
         "Cannot decode the workspace logo."},
        {"truncated png", truncatedPng, "Cannot decode the workspace logo."},
        {"jpeg signature and garbage", std::string("\xff\xd8\xff\xe0garbage", 11), "Cannot decode the workspace logo."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RenderError(row.Bytes), std::optional<std::string>(row.Error)) << row.Name;
    }
}

TEST_F(WorkspaceLogoRendererTest, RastersAtTheLimitAreSizeCheckedBeforeDecoding) {
    // 8000 x 4000 is exactly 32 MP: accepted by the size check, refused only because the body is empty.
    EXPECT_EQ(RenderError(logotest::PngHeaderOnly(8000, 4000)), "Cannot decode the workspace logo.");
    // 8000 x 4001 is 32,008,000 pixels, one row over the limit. The message names the size
    // although the body is just as empty, so the size is checked first.
    EXPECT_EQ(RenderError(logotest::PngHeaderOnly(8000, 4001)), "Workspace logo dimensions are too large.");
}

// The root is left open for Svg to close. It declares the xlink prefix because some documents
// below use xlink:href, and its 10x20 size decides where the rendered band lies.
const std::string kSvgOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                             R"(width="10" height="20">)";

// The body goes in as it is, without escaping, so a test can pass any markup.
std::string Svg(const std::string& body) {
    return kSvgOpen + body + "</svg>";
}

// The prefix holds the type and the base64 marker. The bytes are encoded whatever the prefix says.
std::string DataUri(const std::string& prefix, const std::string& bytes) {
    return prefix + "," + Base64Encode(bytes);
}

// Script and foreignObject are refused at any depth, and href, xlink:href and src must not lead
// out of the document. In styles, @import is refused even with a local target, @font-face in any
// case, and a backslash because CSS would read u\72l as url. A URL inside a CSS comment does not
// count, so that row is accepted.
TEST_F(WorkspaceLogoRendererTest, SvgDocumentsAreIsolatedBeforeRendering) {
    const std::string png = DataUri("data:image/png;base64", logotest::MakePng(2, 2));
    // The embedded document holds only a plain rectangle, so the refusal is due to the inline type
    // and not to what is in it.
    const std::string svgInSvg = DataUri("data:image/svg+xml;base64", Svg("<rect width='1' height='1'/>"));
    // Fully expanded, lol3 would be 5 x 6 x 6 = 180 copies of lol. The expected error says lol3 is
    // not defined: the declarations have no effect, so nothing is expanded.
    const std::string billionLaughs =
        R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY lol "lol"><!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;">)"
        R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;"><!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;">]>)" +
        Svg("<text>&lol3;</text>");
    // The whole text is compared, so a row shows which rule refused the document and not merely
    // that one did.
    const char* active = "Active content is not supported in workspace logos.";
    const char* external = "External SVG resources are not supported in workspace logos.";
    const char* styles = "External SVG styles and fonts are not supported.";
    const struct {
        const char* Name;
        std::string Document;
        std::optional<std::string> Error;  // none: accepted
    } rows[] = {
        {"plain shapes", Svg("<rect width='10' height='20' fill='red'/>"), std::nullopt},
        {"script", Svg("<script>alert(1)</script>"), active},
        {"nested script", Svg("<g><g><script/></g></g>"), active},
        {"foreignObject", Svg("<foreignObject><p xmlns='http://www.w3.org/1999/xhtml'>x</p></foreignObject>"), active},
        {"image with https href", Svg("<image href='https://example.com/a.png' width='1' height='1'/>"), external},
        {"image with xlink:href file", Svg("<image xlink:href='file:///etc/hostname'/>"), external},
        {"relative src", Svg("<image src='logo.png'/>"), external},
        {"use of another document", Svg("<use href='other.svg#a'/>"), external},
        {"image with inline png", Svg("<image href='" + png + "' width='10' height='20'/>"), std::nullopt},
        {"image with inline svg", Svg("<image href='" + svgInSvg + "'/>"), external},
        {"style element with @import", Svg("<style>@import url(#a);</style>"), styles},
        {"style element with @font-face", Svg("<style>@FONT-FACE { font-family: x }</style>"), styles},
        {"style element with a remote font url", Svg("<style>text { src: url('https://fonts.example/f.woff') }</style>"),
         external},
        {"style attribute with a backslash", Svg("<rect style='fill: u\\72l(x)'/>"), styles},
        {"fill url of a local gradient",
         Svg("<defs><linearGradient id='g'><stop offset='0' stop-color='red'/></linearGradient></defs>"
             "<rect width='10' height='20' fill='url(#g)'/>"),
         std::nullopt},
        {"commented-out remote url", Svg("<rect width='10' height='20' fill=\"/* url(https://x) */ url( '#g' )\"/>"),
         std::nullopt},
        {"billion laughs through internal entities", billionLaughs, "Entity 'lol3' not defined"},
        {"external entity",
         R"(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/hostname">]>)" + Svg("<text>&x;</text>"),
         "Entity 'x' not defined"},
        {"root html with an svg inside", "<html><body>" + Svg("") + "</body></html>",
         "The workspace logo is not an SVG document."},
        {"zero bounds", R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"><rect/></svg>)",
         "Invalid SVG workspace logo dimensions."},
        {"not well-formed", "<svg><g></svg>", "Premature end of data in tag svg line 1"},
    };
    for (const auto& row : rows) {
        // An accepted document yields no message, which equals the empty optional in its row. The
        // texts on entities and the premature end are the XML parser's wording and may change with
        // the parser.
        EXPECT_EQ(RenderError(row.Document), row.Error) << row.Name;
    }
}

// 10x20 fits as columns 32 to 95 over the full height. The points at 30, 34 and 97 stay two
// columns away from the edges, so smoothing there cannot disturb the check.
TEST_F(WorkspaceLogoRendererTest, SvgRendersFittedIntoTheThumbnail) {
    const QImage thumbnail = Decode(WorkspaceLogoRenderer::Render(Svg("<rect width='10' height='20' fill='red'/>")));
    ASSERT_EQ(thumbnail.size(), QSize(128, 128));
    EXPECT_EQ(Alpha(thumbnail, 30, 64), 0);
    EXPECT_EQ(Alpha(thumbnail, 97, 64), 0);
    EXPECT_EQ(Alpha(thumbnail, 34, 64), 255);
    EXPECT_EQ(qRed(thumbnail.pixel(64, 64)), 255);
    EXPECT_EQ(Alpha(thumbnail, 64, 0), 255);
    EXPECT_EQ(Alpha(thumbnail, 64, 127), 255);
}

TEST_F(WorkspaceLogoRendererTest, IsolatedSvgKeepsNoDeclarationsInstructionsOrBase) {
    // The raw strings use the delimiter x because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    const std::string clean = WorkspaceLogoRenderer::ReadIsolatedSvg(
        R"x(<?xml version="1.0"?><?xml-stylesheet href="https://example.com/s.css"?>)x"
        R"x(<!DOCTYPE svg [<!ENTITY unused "x"><!ATTLIST rect fill CDATA "url(https://example.com/f)">]>)x"
        R"x(<svg xmlns="http://www.w3.org/2000/svg" xml:base="https://example.com/"><?pi inside?><rect/></svg>)x");
    for (const char* gone : {"DOCTYPE", "ENTITY", "ATTLIST", "xml-stylesheet", "<?pi", "xml:base", "example.com"}) {
        EXPECT_EQ(clean.find(gone), std::string::npos) << gone << " in " << clean;
    }
    // The ATTLIST above gives rect a default fill with a remote URL. The bare element shows that
    // the default was not written into the result.
    EXPECT_NE(clean.find("<rect/>"), std::string::npos) << clean;
}

// Inline data must be marked base64, be declared as PNG or JPEG in any letter case, and begin with
// the signature of one of the two. Seven bytes are one short of the PNG signature, while three are
// enough for JPEG. Blanks around a fragment are ignored, and an empty reference is refused.
TEST_F(WorkspaceLogoRendererTest, ReferencesAreLocalFragmentsOrInlinePngAndJpegOnly) {
    const std::string pngBase64 = Base64Encode(logotest::MakePng(1, 1));
    const struct {
        std::string Reference;
        bool Accepted;
    } rows[] = {
        {"#logo", true},
        {"  #logo  ", true},
        {"data:image/png;base64," + pngBase64, true},
        {"DATA:IMAGE/JPG;BASE64," + Base64Encode(std::string("\xff\xd8\xff", 3)), true},
        {"data:image/jpeg;base64," + pngBase64, true},  // the declared type need not match
        {"data:image/png;base64," + Base64Encode(std::string("\x89PNG\r\n\x1a", 7)), false},  // 7 bytes
        {"data:image/png;base64," + Base64Encode(logotest::Gif()), false},
        {"data:image/gif;base64," + Base64Encode(logotest::Gif()), false},
        {"data:image/png," + pngBase64, false},
        {",", false},
        {"", false},
        {"https://example.com/a.png", false},
        {"http://example.com/a.png", false},
        {"file:///etc/hostname", false},
        {"a.png", false},
        {"//example.com/a.png", false},
    };
    for (const auto& row : rows) {
        // Stays true unless the refusal is thrown. Another exception type is not caught here and
        // fails the test.
        bool accepted = true;
        try {
            WorkspaceLogoRenderer::ValidateReference(row.Reference);
        } catch (const InvalidDataException& e) {
            accepted = false;
            EXPECT_STREQ(e.what(), "External SVG resources are not supported in workspace logos.");
        }
        EXPECT_EQ(accepted, row.Accepted) << row.Reference;
    }
    // Kept out of the table because broken base64 after an accepted prefix raises FormatException,
    // which the loop does not catch.
    EXPECT_THROW(WorkspaceLogoRenderer::ValidateReference("data:image/png;base64,!!not base64!!"), FormatException);
}

TEST_F(WorkspaceLogoRendererTest, RendersConcurrentlyFromWorkerThreads) {
    const std::string jpeg = logotest::MakeJpeg(300, 200);
    const std::string svg = Svg("<circle cx='5' cy='10' r='4' fill='green'/>");
    std::vector<std::future<std::string>> renders;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the tasks run. The two
        // documents are captured by reference and live until the futures are read below. Odd
        // numbers render the JPEG and even ones the SVG, so both paths overlap.
        renders.push_back(std::async(std::launch::async, [&, i] { return WorkspaceLogoRenderer::Render(i % 2 ? jpeg : svg); }));
    }
    // get waits for its render and throws again whatever the worker threw, so a failure on a
    // thread reaches the test.
    for (auto& render : renders) EXPECT_EQ(Decode(render.get()).size(), QSize(128, 128));
}

// ---- the image registry ----

class WorkspaceLogoImagesTest : public WorkspaceLogoRendererTest {};

TEST_F(WorkspaceLogoImagesTest, LeasesShareOneImageAndCountReferences) {
    WorkspaceLogoImages images;
    const std::string png = logotest::MakePng(128, 128, Qt::red);
    // The registry's key is the lowercase hex SHA-256 of the encoded bytes, so equal bytes lead to
    // the same entry.
    const std::string key = Sha256LowerHex(png);
    auto first = images.Acquire(png);
    auto second = images.Acquire(png);
    EXPECT_EQ(images.Count(), 1u);
    EXPECT_EQ(images.ReferenceCount(key), 2);
    // Equal cache keys mean that both leases refer to the same QImage data and the PNG was not
    // decoded into a second copy.
    EXPECT_EQ(first.Image().cacheKey(), second.Image().cacheKey());
    EXPECT_EQ(first.Key(), key);

    first.Dispose();
    first.Dispose();  // once only
    EXPECT_EQ(images.ReferenceCount(key), 1);
    {
        // Moving hands the reference on without counting it twice: the count stays at 1, and the
        // end of the scope takes it to 0.
        auto moved = std::move(second);
        EXPECT_EQ(images.ReferenceCount(key), 1);
    }
    // 0 means still held without a lease; an image that is no longer held reports -1, as the next
    // test shows.
    EXPECT_EQ(images.ReferenceCount(key), 0);
    EXPECT_EQ(images.Count(), 1u);  // kept for reuse while the registry has room
}

TEST_F(WorkspaceLogoImagesTest, UnreferencedImagesBeyondSixteenGoLeastRecentlyUsedFirst) {
    WorkspaceLogoImages images;
    std::vector<std::string> pngs;
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        // Red values from 0 to 190 make twenty different files and so twenty different keys.
        pngs.push_back(logotest::MakePng(8, 8, QColor(i * 10, 0, 0)));
        keys.push_back(Sha256LowerHex(pngs.back()));
    }
    // Held to the end of the test, so image 0 must never be dropped, however old it gets.
    auto held = images.Acquire(pngs[0]);
    for (int i = 1; i <= 16; ++i) images.Acquire(pngs[i]);  // each lease ends at once
    EXPECT_EQ(images.Count(), 16u);
    EXPECT_EQ(images.ReferenceCount(keys[1]), -1);  // the least recently used unreferenced one went
    EXPECT_EQ(images.ReferenceCount(keys[0]), 1);   // the oldest, but referenced

    images.Acquire(pngs[2]);  // used again: no longer the least recent
    images.Acquire(pngs[17]);
    // Taking image 2 again made image 3 the oldest without a lease, so 3 had to make room for 17.
    EXPECT_EQ(images.ReferenceCount(keys[2]), 0);
    EXPECT_EQ(images.ReferenceCount(keys[3]), -1);
    EXPECT_EQ(images.Count(), 16u);

    // With every image referenced, nothing can go.
    std::vector<WorkspaceLogoImages::Lease> leases;
    // Image 0 now has two references, from held and from its lease here. The limit of sixteen
    // drops only unreferenced images, so the count may rise to 20.
    for (const auto& png : pngs) leases.push_back(images.Acquire(png));
    EXPECT_EQ(images.Count(), 20u);
    leases.clear();
    // Ending the leases makes the surplus removable at once, without another Acquire. The held
    // image 0 counts among the sixteen that stay.
    EXPECT_EQ(images.Count(), 16u);
}

TEST_F(WorkspaceLogoImagesTest, RefusesOtherThreadsAndUndecodableBytes) {
    WorkspaceLogoImages images;
    const std::string png = logotest::MakePng(4, 4);
    // The registry was made on the test's thread, and Acquire is called from another. The
    // exception is kept in the future and comes out at get.
    auto offThread = std::async(std::launch::async, [&] { images.Acquire(png); });
    EXPECT_THROW(offThread.get(), InvalidOperationException);
    EXPECT_EQ(images.Count(), 0u);
    EXPECT_THROW(images.Acquire("not a png"), InvalidDataException);
    // A failed decode must leave no entry behind that a later Acquire could find.
    EXPECT_EQ(images.Count(), 0u);
}

}  // namespace
}  // namespace brevantix

// Tracing: layer order, contour counts on small drawings, and the SVG drawn
// back by a real renderer against the flat raster it came from — the same
// colours almost everywhere, and no background showing through between two
// other colours (the seams that side-by-side tracing leaves).
#ifdef VESK_HAVE_TRACE

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "pipeline.h"
#include "tool_error.h"
#include "tool_support.h"
#include "trace.h"
#include "vector_file.h"

namespace {

using vesk_tool::Image;
using vesk_tool::Tracing;
using vesk_tool::TraceSettings;

// Colours are plain 24-bit values with a zero top byte, so image words read back from a renderer
// are masked with 0xFFFFFF before they are compared with these.
constexpr std::uint32_t white = 0xFFFFFF, black = 0x000000, red = 0xE02020, blue = 0x2040C0;

// Fills the image with the ground colour, then calls the painter once per pixel, row by row, and
// stores only what differs. Pixel (x, y) sits at y * w + x. Alpha is not set here; a test that
// needs transparent pixels assigns it afterwards.
Image drawing(int w, int h, std::uint32_t ground, const std::function<std::uint32_t(int, int)>& paint) {
    Image image;
    image.width = w;
    image.height = h;
    image.words.resize(static_cast<std::size_t>(w) * h, ground);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = paint(x, y);
            if (c != ground) image.words[static_cast<std::size_t>(y) * w + x] = c;
        }
    return image;
}

// The box is half open: x0 and y0 are inside, x1 and y1 are not. Bounds 10 to 30 therefore cover
// 20 pixels, and two boxes sharing a bound share no pixel.
bool inBox(int x, int y, int x0, int y0, int x1, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Renders SVG text at the image's size with rsvg-convert.
Image render(const tt::Scratch& scratch, const std::string& svg, int w, int h, bool crispEdges = true) {
    // Each call overwrites the same two files, so a test may render many times, but both names
    // stay in the scratch directory and the command test has to list them.
    const std::string in = scratch.path("render.svg"), out = scratch.path("render.png");
    // Without anti-aliasing every pixel takes the colour of one layer, so
    // a blend of two colours cannot pass for a third.
    std::string crisp = svg;
    // Only the first "<svg " is replaced, five characters with the space included. If the text has
    // no such tag, find returns npos and replace throws, which fails the test.
    if (crispEdges) crisp.replace(crisp.find("<svg "), 5, "<svg shape-rendering=\"crispEdges\" ");
    tt::writeText(in, crisp);
    const std::string command = std::string(VESK_RSVG_CONVERT) + " -w " + std::to_string(w) + " -h " +
                                std::to_string(h) + " -o '" + out + "' '" + in + "'";
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns an image.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return tt::decode(out);
}

// Snaps a rendered colour to the closest of the given ones by squared RGB distance. The list must
// not be empty, since the result of min_element is dereferenced; on a tie the earlier colour wins.
std::uint32_t nearest(std::uint32_t rgb, const std::vector<std::uint32_t>& colors) {
    auto distance = [&](std::uint32_t c) {
        // The channels become int before subtracting so that a difference may be negative. The
        // largest sum, 3 * 255 * 255 = 195075, fits an int easily.
        const int dr = int(rgb >> 16 & 255) - int(c >> 16 & 255), dg = int(rgb >> 8 & 255) - int(c >> 8 & 255),
                  db = int(rgb & 255) - int(c & 255);
        return dr * dr + dg * dg + db * db;
    };
    return *std::min_element(colors.begin(), colors.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return distance(a) < distance(b); });
}

struct Fidelity {
    double same = 0;   // share of pixels drawn in their raster colour
    double seams = 0;  // share of inner pixels of another colour drawn as background
};

// Compares two images of equal size pixel by pixel. The tracing supplies the colours to snap to,
// and its bottom layer supplies the background, so the layer order decides what counts as a seam.
Fidelity compare(const Image& flat, const Image& drawn, const Tracing& tracing) {
    std::vector<std::uint32_t> colors;
    for (const auto& layer : tracing.layers) colors.push_back(layer.color);
    const std::uint32_t background = colors.front();
    std::size_t same = 0, seams = 0;
    for (int y = 0; y < flat.height; ++y)
        for (int x = 0; x < flat.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * flat.width + x;
            // Only the drawn pixel is snapped. The raster's own colour is taken as it is, so a
            // colour that has no layer can never count as the same.
            const std::uint32_t want = flat.words[i] & 0xFFFFFF, got = nearest(drawn.words[i] & 0xFFFFFF, colors);
            same += want == got;
            // A seam is background between two other colours: pixels next to
            // the background in the raster may go either way as the curve
            // rounds a corner, and so may those on the image border.
            const bool inner = x > 0 && y > 0 && x + 1 < flat.width && y + 1 < flat.height;
            auto ground = [&](std::size_t j) { return (flat.words[j] & 0xFFFFFF) == background; };
            // The test of inner must come first: on the border, i - 1 or i + flat.width would name
            // a pixel of another row or one outside the image. Diagonal neighbours are not looked
            // at.
            const bool nearGround = inner && (ground(i - 1) || ground(i + 1) || ground(i - flat.width) ||
                                              ground(i + flat.width));
            seams += inner && !nearGround && want != background && got == background;
        }
    // Both counts are divided by all pixels, border and background included, so the limits in the
    // tests are shares of the whole image.
    const double n = static_cast<double>(flat.pixelCount());
    return {same / n, seams / n};
}

struct Case {
    const char* name;
    Image image;
    std::size_t layers;
    // An empty list means the counts are not checked, which is different from {0}, a layer checked
    // to have no contour.
    std::vector<std::size_t> contours;  // per layer, bottom first; the rectangle has none
};

// The order matters: the DXF test takes the nested holes by index 2, so a new drawing belongs at
// the end.
std::vector<Case> drawings() {
    std::vector<Case> cases;
    cases.push_back({"one colour", drawing(40, 30, blue, [](int, int) { return blue; }), 1, {0}});
    cases.push_back({"two colours",
                     drawing(50, 40, white, [](int x, int y) { return inBox(x, y, 10, 10, 30, 30) ? black : white; }),
                     2, {0, 1}});
    // A ring with an island in its hole: the black stack holds the island
    // too (it is stacked above), so it has three contours.
    cases.push_back({"nested holes", drawing(60, 60, white, [](int x, int y) {
                         // The island, 26 to 34, lies wholly inside the ring's hole, 20 to 40.
                         // Black's three contours are thus the ring's outer edge, the hole's edge
                         // and the island's edge.
                         if (inBox(x, y, 26, 26, 34, 34)) return red;
                         if (inBox(x, y, 10, 10, 50, 50) && !inBox(x, y, 20, 20, 40, 40)) return black;
                         return white;
                     }),
                     3, {0, 3, 1}});
    cases.push_back({"one-pixel lines", drawing(60, 40, white, [](int x, int y) {
                         // The horizontal line ends at x = 44 and the vertical one stands at x =
                         // 52, so they never touch and give two contours.
                         if (y == 10 && x >= 5 && x < 45) return black;
                         if (x == 52 && y >= 5 && y < 35) return black;
                         return white;
                     }),
                     2, {0, 2}});
    cases.push_back({"checkerboard", drawing(64, 64, white, [](int x, int y) {
                         // Eight by eight cells make 32 of each colour, 2048 pixels apiece. Cells
                         // of one colour meet only at corners, where they may be joined or kept
                         // apart, so no contour count is given.
                         return ((x / 8) + (y / 8)) % 2 ? red : white;
                     }),
                     2, {}});
    return cases;
}

TEST(Trace, LayerOrderIsBackgroundThenLargestFirst) {
    // Blue covers the most pixels, but white holds the border.
    const Image image = drawing(40, 40, white, [](int x, int y) {
        if (inBox(x, y, 2, 2, 38, 38) && !inBox(x, y, 30, 30, 36, 36)) return blue;
        if (inBox(x, y, 30, 30, 36, 36)) return red;
        return white;
    });
    // Blue has 36 * 36 - 36 = 1260 pixels, white 304 and red 36. By size alone blue would come
    // first; white leads because it holds the border, and the rest follow by size.
    EXPECT_EQ(vesk_tool::layerColors(image), (std::vector<std::uint32_t>{white, blue, red}));

    Image transparent = image;  // transparent pixels are in no layer
    // Alpha holds one byte per pixel, 255 for opaque. Clearing it over the whole red box leaves
    // red without a visible pixel, so its layer has to vanish.
    transparent.alpha.assign(image.pixelCount(), 255);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (inBox(x, y, 30, 30, 36, 36)) transparent.alpha[static_cast<std::size_t>(y) * 40 + x] = 0;
    EXPECT_EQ(vesk_tool::layerColors(transparent), (std::vector<std::uint32_t>{white, blue}));

    // Every pixel gets its own value from 0 to 399, and 400 colours are more than the 256 that
    // tracing accepts.
    Image photo = drawing(20, 20, 0, [](int x, int y) { return static_cast<std::uint32_t>(y * 20 + x); });
    EXPECT_THROW(vesk_tool::layerColors(photo), vesk_tool::ToolError);
}

TEST(Trace, DrawingsRenderBackWithoutSeams) {
    tt::Scratch scratch;
    for (const Case& c : drawings()) {
        SCOPED_TRACE(c.name);
        const Tracing tracing = vesk_tool::traceImage(c.image, TraceSettings{});
        // This must stop the test on a mismatch, because the loop below indexes the layers by the
        // expected counts.
        ASSERT_EQ(tracing.layers.size(), c.layers);
        for (std::size_t k = 0; k < c.contours.size(); ++k)
            EXPECT_EQ(tracing.layers[k].contours.size(), c.contours[k]) << "layer " << k;
        EXPECT_TRUE(tracing.layers[0].rectangle);
        const std::string svg = vesk_tool::formatSvg(tracing);
        // The bottom layer is the single rectangle and each layer above it is one path, however
        // many separate shapes it has: the checkerboard's squares still share one path.
        EXPECT_EQ(count(svg, "<rect "), 1u);
        EXPECT_EQ(count(svg, "<path "), c.layers - 1);
        EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(c.image.width) + " " +
                           std::to_string(c.image.height) + "\""),
                  std::string::npos);
        const Fidelity f = compare(c.image, render(scratch, svg, c.image.width, c.image.height), tracing);
        // On the 60 by 60 drawing, 3600 pixels, these limits let at most 108 pixels differ and at
        // most 3 be seams.
        EXPECT_GE(f.same, 0.97);
        EXPECT_LT(f.seams, 0.001);
        std::printf("%s: %.4f same, %.5f seams\n", c.name, f.same, f.seams);
    }
}

// Runs the tool's default steps in their order, each changing the image in place. The photo has to
// be flattened first, as tracing refuses an image with too many colours.
Image flatPhoto(const std::string& name) {
    Image image = tt::decode(tt::photo(name));
    for (const std::string& word : vesk_tool::defaultSteps()) vesk_tool::applyStep(image, vesk_tool::parseStep(word));
    return image;
}

TEST(Trace, FlatPhotoRendersBackWithoutSeams) {
    tt::Scratch scratch;
    const Image flat = flatPhoto("coffee.png");
    const Tracing tracing = vesk_tool::traceImage(flat, TraceSettings{});
    EXPECT_EQ(tracing.layers.size(), tt::colorsOf(flat).size());
    const Fidelity f = compare(flat, render(scratch, vesk_tool::formatSvg(tracing), flat.width, flat.height), tracing);
    EXPECT_GE(f.same, 0.97);
    EXPECT_LT(f.seams, 0.001);

    // Each colour traced from its own pixels, side by side, leaves the seams
    // that stacking avoids; the comparison must see them.
    Tracing sideBySide = tracing;
    // Starts at 1 to keep the background layer as it was, so any gap between the other layers
    // shows the background colour.
    for (std::size_t k = 1; k < tracing.layers.size(); ++k) {
        Image own = flat;
        // Everything is made transparent except the pixels of one colour. Transparent pixels
        // belong to no layer, so the trace holds that colour alone, as layer 0.
        own.alpha.assign(flat.pixelCount(), 0);
        for (std::size_t i = 0; i < flat.pixelCount(); ++i)
            if ((flat.words[i] & 0xFFFFFF) == tracing.layers[k].color) own.alpha[i] = 255;
        sideBySide.layers[k] = vesk_tool::traceImage(own, TraceSettings{}).layers.at(0);
    }
    const Fidelity apart =
        compare(flat, render(scratch, vesk_tool::formatSvg(sideBySide), flat.width, flat.height), tracing);
    // The same limit the stacked drawing has to stay below: if this fails, the seam measure has
    // gone blind and the check above proves nothing.
    EXPECT_GT(apart.seams, 0.001);
    std::printf("stacked %.4f same %.5f seams; side by side %.4f same %.5f seams\n", f.same, f.seams, apart.same, apart.seams);
}

TEST(Trace, CutoutLayersDoNotOverlapAndCoverTheImage) {
    tt::Scratch scratch;
    const Image flat = flatPhoto("coffee.png");
    TraceSettings settings;
    settings.cutout = true;
    const Tracing tracing = vesk_tool::traceImage(flat, settings);
    // Drawn one at a time with anti-aliasing, the layers' coverages add up
    // to one pixel where they meet exactly; more is overlap, less a gap.
    std::vector<int> coverage(flat.pixelCount(), 0);
    for (const auto& layer : tracing.layers) {
        EXPECT_FALSE(layer.rectangle);
        Tracing single = tracing;
        // The copy keeps the image size and swaps only the layers, so each one is drawn at its
        // place in the full picture.
        single.layers = {layer};
        const Image drawn = render(scratch, vesk_tool::formatSvg(single), flat.width, flat.height, false);
        ASSERT_EQ(drawn.alpha.size(), flat.pixelCount());
        // Where two layers share an edge pixel, their alphas should complement each other, say 102
        // + 153 = 255. The sums are kept as int because they can pass 255.
        for (std::size_t i = 0; i < coverage.size(); ++i) coverage[i] += drawn.alpha[i];
    }
    const double n = static_cast<double>(flat.pixelCount());
    auto share = [&](auto test) { return static_cast<double>(std::count_if(coverage.begin(), coverage.end(), test)) / n; };
    // Integer arithmetic puts the limits at 280 and 229: a sum of 281 or more is overlap, 228 or
    // less is bare. The tenth either way leaves room for rounding in the renderer.
    const double overlap = share([](int c) { return c > 255 * 11 / 10; });
    const double bare = share([](int c) { return c < 255 * 9 / 10; });
    std::printf("cutout: %.5f overlap, %.5f bare\n", overlap, bare);
    EXPECT_LT(overlap, 0.001);
    EXPECT_LT(bare, 0.001);
    // All layers together still draw the raster.
    const Fidelity f = compare(flat, render(scratch, vesk_tool::formatSvg(tracing), flat.width, flat.height), tracing);
    EXPECT_GE(f.same, 0.97);
}

TEST(Trace, ResultDoesNotDependOnThreads) {
    const Image flat = flatPhoto("chelsea.png");
    TraceSettings one, many;
    one.threads = 1;
    many.threads = 8;
    // Comparing the formatted text checks layer order, contours and coordinates as written, all at
    // once.
    EXPECT_EQ(vesk_tool::formatSvg(vesk_tool::traceImage(flat, one)),
              vesk_tool::formatSvg(vesk_tool::traceImage(flat, many)));
}

TEST(Trace, DxfHasALayerPerColorAndClosedPolylinesInside) {
    const Case c = drawings()[2];  // nested holes
    const Tracing tracing = vesk_tool::traceImage(c.image, TraceSettings{});
    const std::string dxf = vesk_tool::formatDxf(tracing, vesk_tool::defaultDxfTolerance);
    std::istringstream in(dxf);
    std::vector<std::pair<int, std::string>> groups;
    // DXF is read as pairs of lines, a numeric group code and then its value. Both reads must
    // succeed, so an unpaired last line is not stored.
    for (std::string code, value; std::getline(in, code) && std::getline(in, value);)
        groups.emplace_back(std::stoi(code), value);
    std::map<std::string, int> polylines;
    std::size_t layers = 0;
    std::string entity;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& [code, value] = groups[i];
        // Code 0 starts a new entity, and the groups after it belong to that entity until the next
        // code 0. This has to run before the checks below, which depend on the current entity.
        if (code == 0) entity = value;
        if (code == 0 && value == "LAYER") ++layers;
        // Code 8 names the layer. Vertices may carry it too, but by then the entity is VERTEX, so
        // each polyline is counted once.
        if (entity == "POLYLINE" && code == 8) ++polylines[value];
        if (entity == "POLYLINE" && code == 70) {
            EXPECT_EQ(value, "1");  // closed
        }
        if (entity == "VERTEX" && (code == 10 || code == 20)) {
            const double v = std::stod(value);
            EXPECT_GE(v, 0.0);
            // The drawing is 60 by 60, so one limit serves both x (code 10) and y (code 20).
            EXPECT_LE(v, 60.0);
        }
    }
    EXPECT_EQ(groups.back(), std::make_pair(0, std::string("EOF")));
    EXPECT_EQ(layers, 3u);
    // Layer names carry the stacking index and the hex colour. The background has no contours in
    // the tracing, but its rectangle is written here as one closed polyline, hence 1, 3, 1.
    EXPECT_EQ(polylines, (std::map<std::string, int>{
                             {"vesk_0_FFFFFF", 1}, {"vesk_1_000000", 3}, {"vesk_2_E02020", 1}}));
}

TEST(Trace, Command) {
    tt::Scratch scratch;
    std::filesystem::copy_file(tt::photo("coffee.png"), scratch.path("coffee.png"));
    tt::writeText(scratch.path("text.png"), "not an image\n");

    const tt::Outcome svg = tt::vesk(scratch, {"trace", "coffee.png", "coffee.svg"});
    ASSERT_EQ(svg.status, 0) << svg.err;
    const auto svgBytes = tt::readBytes(scratch.path("coffee.svg"));
    const Image drawn = render(scratch, std::string(svgBytes.begin(), svgBytes.end()), 600, 400);
    EXPECT_EQ(drawn.width, 600);
    const tt::Outcome dxf = tt::vesk(scratch, {"trace", "coffee.png", "coffee.dxf", "reduce:4", "--cutout"});
    ASSERT_EQ(dxf.status, 0) << dxf.err;
    const auto bytes = tt::readBytes(scratch.path("coffee.dxf"));
    EXPECT_EQ(std::string(bytes.end() - 6, bytes.end()), "0\nEOF\n");
    // The leading newline makes the code line exactly "0", so LAYER under another group code is
    // not counted. The step reduce:4 leaves four colours and so four layers.
    EXPECT_EQ(count(std::string(bytes.begin(), bytes.end()), "\n0\nLAYER\n"), 4u);

    // "-" is standard output, in SVG unless --format says otherwise.
    const tt::Outcome piped = tt::vesk(scratch, {"trace", "coffee.png", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Standard output must hold the same bytes as the file, so nothing else, such as a progress
    // message, may be printed there.
    EXPECT_EQ(piped.out, std::string(svgBytes.begin(), svgBytes.end()));
    const tt::Outcome pipedDxf = tt::vesk(scratch, {"trace", "--format", "dxf", "coffee.png", "-"});
    EXPECT_EQ(pipedDxf.out.substr(pipedDxf.out.size() - 6), "0\nEOF\n");

    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 goes with an input image that cannot be traced, status 2 with a command line that
    // is wrong in itself.
    const Refusal refusals[] = {
        {{"trace", "--flat", "coffee.png", "out.svg"}, 1, "coffee.png: the image has more than 256 colours"},
        {{"trace", "text.png", "out.svg"}, 1, "text.png:"},
        {{"trace", "coffee.png", "out.pdf"}, 2, "'out.pdf': the output of trace is an .svg or .dxf file"},
        {{"trace", "--stack", "--cutout", "coffee.png", "out.svg"}, 2, "--stack and --cutout"},
        {{"trace", "--flat", "coffee.png", "out.svg", "reduce:4"}, 2, "--flat traces the image as it is"},
        {{"trace", "--alphamax", "2", "coffee.png", "out.svg"}, 2, "--alphamax must be a number"},
    };
    for (const Refusal& r : refusals) {
        const tt::Outcome run = tt::vesk(scratch, r.args);
        EXPECT_EQ(run.status, r.status) << r.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        // Exactly one newline means the refusal is a single line, with no usage text after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // The exact set also shows that no refused run left an out.svg or out.pdf behind, and that "-"
    // did not create a file of that name.
    EXPECT_EQ(scratch.files(), (std::set<std::string>{"coffee.png", "coffee.svg", "coffee.dxf", "text.png",
                                                      "render.svg", "render.png"}));
}

}  // namespace

#endif  // VESK_HAVE_TRACE

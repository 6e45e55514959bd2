// Writing a tracing as SVG or DXF. SVG coordinates are kept to a tenth of a
// pixel and written relative to the previous point, each one taken from the
// rounded absolute position, so no rounding error builds up along a path.
// DXF has no curves, so each Bézier is split until its control points lie
// within the tolerance of the chord.
#include "vector_file.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace vesk_tool {
namespace {

// Only a dot after the last slash counts, so "out.d/trace" has no extension while
// "out.d/Trace.SVG" gives "svg". A path ending in a dot also yields an empty string.
std::string extensionOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast to unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string hexColor(std::uint32_t color) {
    // Exactly '#', six digits and the terminator; the mask below keeps the number to six digits,
    // so nothing is cut off.
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(color & 0xFFFFFFu));
    return text;
}

std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

long long tenths(double v) { return std::llround(v * 10.0); }

// A number of tenths as the shortest decimal: 15 -> "1.5", -5 -> "-.5".
void appendTenths(std::string& out, long long t) {
    // A space is written only where two numbers would run together. A minus sign separates by
    // itself, and after a command letter nothing is needed: 15 then 5 gives "1.5 .5", 15 then -5
    // gives "1.5-.5".
    if (t >= 0 && !out.empty()) {
        const char last = out.back();
        if (std::isdigit(static_cast<unsigned char>(last)) || last == '.') out += ' ';
    }
    if (t < 0) out += '-';
    const unsigned long long a = static_cast<unsigned long long>(t < 0 ? -t : t);
    const unsigned long long whole = a / 10, frac = a % 10;
    // The whole part is dropped only when a fraction follows, so 5 gives ".5" and 20 gives "2",
    // but 0 still gives "0" rather than nothing.
    if (whole != 0 || frac == 0) out += std::to_string(whole);
    if (frac != 0) {
        out += '.';
        out += static_cast<char>('0' + frac);
    }
}

// The last point reached, in whole tenths, exactly as a reader adding up the written offsets will
// find it.
struct Cursor {
    long long x = 0, y = 0;
};

// In a relative SVG curve both control points and the end are measured from the segment's start.
// So control points pass move = false, and the cursor advances only at the end point.
void appendRelative(std::string& out, Cursor& at, const Point& p, bool move) {
    // Rounding comes before the subtraction. For x = 0.04, 0.08, 0.12 the tenths are 0, 1, 1 and
    // the offsets 0, 1, 0, which add up to 0.1; rounding each step of 0.04 instead would never
    // leave 0.
    const long long x = tenths(p.x), y = tenths(p.y);
    appendTenths(out, x - at.x);
    appendTenths(out, y - at.y);
    if (move) {
        at.x = x;
        at.y = y;
    }
}

// All contours of a layer go into one path, because the even-odd rule can cut holes only among
// contours of the same path. Each starts with an absolute M, so none depends on where the previous
// one ended. A 2 by 1 box becomes "M0 0l2 0 0 1-2 0 0-1z".
std::string pathData(const std::vector<Contour>& contours) {
    std::string d;
    for (const Contour& contour : contours) {
        Cursor at;
        d += 'M';
        appendTenths(d, tenths(contour.start.x));
        appendTenths(d, tenths(contour.start.y));
        at.x = tenths(contour.start.x);
        at.y = tenths(contour.start.y);
        // Matches neither 'c' nor 'l', so the first segment always writes its letter. Without it,
        // numbers after M would be read as absolute line points. Later segments of the same kind
        // omit the letter.
        char command = 'M';
        for (const Segment& s : contour.segments) {
            const char wanted = s.curve ? 'c' : 'l';
            if (command != wanted) d += wanted;
            command = wanted;
            if (s.curve) {
                appendRelative(d, at, s.c1, false);
                appendRelative(d, at, s.c2, false);
            }
            appendRelative(d, at, s.end, true);
        }
        d += 'z';
    }
    return d;
}

// The AutoCAD colour index nearest to a colour, among the primaries and greys
// every DXF reader knows; the exact colour is in the layer's name.
int nearestColorIndex(std::uint32_t color) {
    struct Index {
        int index, r, g, b;
    };
    static constexpr Index table[] = {
        {1, 255, 0, 0},     {2, 255, 255, 0},   {3, 0, 255, 0},     {4, 0, 255, 255},
        {5, 0, 0, 255},     {6, 255, 0, 255},   {7, 255, 255, 255}, {8, 128, 128, 128},
        {9, 192, 192, 192}, {250, 51, 51, 51},  {251, 91, 91, 91},  {252, 132, 132, 132},
        {253, 173, 173, 173}, {254, 214, 214, 214}};
    // The shift binds tighter than the mask, so each channel is moved down first and then cut to
    // eight bits.
    const int r = static_cast<int>(color >> 16 & 0xFF), g = static_cast<int>(color >> 8 & 0xFF),
              b = static_cast<int>(color & 0xFF);
    int best = 7;
    // Negative means nothing compared yet: the first entry is always taken, and the starting value
    // of best never survives the loop.
    long bestDistance = -1;
    for (const Index& e : table) {
        const long d = long(r - e.r) * (r - e.r) + long(g - e.g) * (g - e.g) + long(b - e.b) * (b - e.b);
        // On a tie the earlier entry stays: grey 0x828282 is equally far from 8 (128) and 252
        // (132) and gets 8. Black has no entry of its own and lands on 250, the darkest grey.
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = e.index;
        }
    }
    return best;
}

// DXF is a flat run of pairs, a code line and then a value line. A line break inside a value would
// shift every pair after it.
void group(std::string& out, int code, const std::string& value) {
    out += std::to_string(code);
    out += '\n';
    out += value;
    out += '\n';
}

std::string coordinate(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The index keeps names distinct, and substr drops the '#': layer 0 in orange is "vesk_0_FF8000".
// The layer table and the entities must both take their names from here to match.
std::string layerName(std::size_t index, std::uint32_t color) {
    return "vesk_" + std::to_string(index) + "_" + hexColor(color).substr(1);
}

}  // namespace

// Matches lower case only, and leaves format untouched when it returns false.
bool vectorFormatFromName(const std::string& name, VectorFormat& format) {
    if (name == "svg") format = VectorFormat::Svg;
    else if (name == "dxf") format = VectorFormat::Dxf;
    else return false;
    return true;
}

bool vectorFormatFromPath(const std::string& path, VectorFormat& format) {
    return vectorFormatFromName(extensionOf(path), format);
}

std::string formatSvg(const Tracing& tracing) {
    const std::string w = std::to_string(tracing.width), h = std::to_string(tracing.height);
    const TraceSettings& s = tracing.settings;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w +
                      "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
    svg += "<metadata>\n<vesk:trace xmlns:vesk=\"urn:x-vesk:trace\" tracer=\"" +
           tracerVersion() + "\" turdsize=\"" + std::to_string(s.turdsize) + "\" alphamax=\"" +
           decimal(s.alphamax) + "\" opttolerance=\"" + decimal(s.opttolerance) + "\" layers=\"" +
           (s.cutout ? "cutout" : "stack") + "\">\n";
    // Every layer is listed here, even one that ends up with no shape below.
    for (const Layer& layer : tracing.layers)
        svg += "<vesk:color hex=\"" + hexColor(layer.color) + "\" pixels=\"" +
               std::to_string(layer.pixels) + "\"/>\n";
    svg += "</vesk:trace>\n</metadata>\n";
    // SVG paints in document order, so bottom first must be kept. A layer without contours is
    // skipped but still uses up its number, so ids keep matching the layer order.
    for (std::size_t k = 0; k < tracing.layers.size(); ++k) {
        const Layer& layer = tracing.layers[k];
        const std::string id = "layer" + std::to_string(k);
        if (layer.rectangle) {
            svg += "<rect id=\"" + id + "\" width=\"" + w + "\" height=\"" + h + "\" fill=\"" +
                   hexColor(layer.color) + "\"/>\n";
        } else if (!layer.contours.empty()) {
            svg += "<path id=\"" + id + "\" fill=\"" + hexColor(layer.color) +
                   "\" fill-rule=\"evenodd\" d=\"" + pathData(layer.contours) + "\"/>\n";
        }
    }
    svg += "</svg>\n";
    return svg;
}

std::string formatDxf(const Tracing& tracing, double tolerance) {
    std::string dxf;
    group(dxf, 999, "vesk trace, " + tracerVersion() + "; curves as polylines within " +
                        decimal(tolerance) + " px; " +
                        (tracing.settings.cutout ? "cutout" : "stacked") + " layers, bottom first");
    group(dxf, 0, "SECTION");
    group(dxf, 2, "HEADER");
    group(dxf, 9, "$ACADVER");
    group(dxf, 1, "AC1009");
    group(dxf, 9, "$EXTMIN");
    group(dxf, 10, "0.0");
    group(dxf, 20, "0.0");
    group(dxf, 9, "$EXTMAX");
    group(dxf, 10, coordinate(tracing.width));
    group(dxf, 20, coordinate(tracing.height));
    group(dxf, 0, "ENDSEC");

    group(dxf, 0, "SECTION");
    group(dxf, 2, "TABLES");
    // The line type table precedes the layer table, whose entries refer to CONTINUOUS by name.
    group(dxf, 0, "TABLE");
    group(dxf, 2, "LTYPE");
    group(dxf, 70, "1");
    group(dxf, 0, "LTYPE");
    group(dxf, 2, "CONTINUOUS");
    group(dxf, 70, "0");
    group(dxf, 3, "Solid line");
    group(dxf, 72, "65");
    group(dxf, 73, "0");
    group(dxf, 40, "0.0");
    group(dxf, 0, "ENDTAB");
    group(dxf, 0, "TABLE");
    group(dxf, 2, "LAYER");
    group(dxf, 70, std::to_string(tracing.layers.size()));
    for (std::size_t k = 0; k < tracing.layers.size(); ++k) {
        group(dxf, 0, "LAYER");
        group(dxf, 2, layerName(k, tracing.layers[k].color));
        group(dxf, 70, "0");
        group(dxf, 62, std::to_string(nearestColorIndex(tracing.layers[k].color)));
        group(dxf, 6, "CONTINUOUS");
    }
    group(dxf, 0, "ENDTAB");
    group(dxf, 0, "ENDSEC");

    group(dxf, 0, "SECTION");
    group(dxf, 2, "ENTITIES");
    const double height = tracing.height;
    for (std::size_t k = 0; k < tracing.layers.size(); ++k) {
        const Layer& layer = tracing.layers[k];
        const std::string name = layerName(k, layer.color);
        std::vector<Contour> contours = layer.contours;
        // A rectangle layer from traceImage carries no contours, so its outline is built here. It
        // returns to the start like any traced contour, and polygonOf then drops the repeated
        // point, leaving four vertices.
        if (layer.rectangle) {
            const double w = tracing.width, h = tracing.height;
            contours = {{{0, 0},
                         {{false, {}, {}, {w, 0}}, {false, {}, {}, {w, h}}, {false, {}, {}, {0, h}},
                          {false, {}, {}, {0, 0}}}}};
        }
        for (const Contour& contour : contours) {
            group(dxf, 0, "POLYLINE");
            group(dxf, 8, name);
            group(dxf, 66, "1");
            group(dxf, 10, "0.0");
            group(dxf, 20, "0.0");
            group(dxf, 30, "0.0");
            // polygonOf does not repeat the start point, so without this flag the last edge would
            // be missing.
            group(dxf, 70, "1");  // closed
            for (const Point& p : polygonOf(contour, tolerance)) {
                group(dxf, 0, "VERTEX");
                group(dxf, 8, name);
                group(dxf, 10, coordinate(p.x));
                // Image y runs down and DXF y runs up: in an image 100 high, y = 30 is written as
                // 70. This keeps the drawing within the extents given in the header.
                group(dxf, 20, coordinate(height - p.y));
                group(dxf, 30, "0.0");
            }
            // Ends the vertex list that the 66 flag announced.
            group(dxf, 0, "SEQEND");
            group(dxf, 8, name);
        }
    }
    group(dxf, 0, "ENDSEC");
    group(dxf, 0, "EOF");
    return dxf;
}

}  // namespace vesk_tool

// Tracing a flat-colour image into vector layers with potrace. Layers are
// stacked: the background at the bottom, then the other colours from the
// largest area to the smallest. Each layer is traced from its own pixels
// together with those of every layer above it, so a lower layer runs on
// beneath the upper ones and no gap can open between neighbours. Cutout
// layers are exact polygon differences of the same stacks, so that no two
// overlap and together they leave no gap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace vesk_tool {

// Defaults are potrace's own, so users who know it meet the same values.
constexpr int defaultTurdsize = 2;
constexpr double defaultAlphamax = 1.0;
constexpr double defaultOpttolerance = 0.2;
// A flat image has few colours; more than this is a photo given with --flat.
constexpr std::size_t maxTraceColors = 256;

struct TraceSettings {
    int turdsize = defaultTurdsize;        // speckles of at most this area are dropped
    double alphamax = defaultAlphamax;     // corner threshold: 0 polygons, 1.334 no corners
    double opttolerance = defaultOpttolerance;  // curve joining; 0 keeps every curve
    bool cutout = false;                   // layers that do not overlap
    unsigned threads = 0;                  // layers traced at once; 0 = one per core
    std::int64_t background = -1;          // 0xRRGGBB for the bottom layer, when present
};

struct Point {
    double x = 0, y = 0;
};

// A segment from the current point: a straight line to `end`, or a cubic
// Bézier curve through the control points c1, c2 to `end`.
struct Segment {
    bool curve = false;
    Point c1, c2, end;
};

// A closed contour; holes are contours too (the even-odd rule fills them).
struct Contour {
    Point start;
    std::vector<Segment> segments;
};

struct Layer {
    std::uint32_t color = 0;   // 0xRRGGBB
    std::size_t pixels = 0;    // pixels of this colour in the image
    bool rectangle = false;    // the whole image: drawn as one rectangle
    std::vector<Contour> contours;
};

struct Tracing {
    std::int32_t width = 0;
    std::int32_t height = 0;
    TraceSettings settings;
    std::vector<Layer> layers;  // bottom first
};

// The layer order of a flat image: the background colour (`background` when
// the image has it, else the one most common along the border) first, then
// the others by falling pixel count. Pixels with alpha below 128 belong to
// no layer. Throws ToolError when the image has more than maxTraceColors
// colours.
std::vector<std::uint32_t> layerColors(const Image& flat, std::int64_t background = -1);

// Traces every layer of a flat image. Throws ToolError.
Tracing traceImage(const Image& flat, const TraceSettings& settings);

// The corners of a contour, its curves split into straight pieces whose
// control points lie within `tolerance` of the chord (the closing point is
// not repeated).
std::vector<Point> polygonOf(const Contour& contour, double tolerance);

// The version of the potrace library in use.
std::string tracerVersion();

}  // namespace vesk_tool

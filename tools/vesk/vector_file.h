// Vector files of a tracing: SVG for drawing programs and the web, DXF for
// cutting plotters, embroidery and laser software.
#pragma once

#include <string>

#include "trace.h"

namespace vesk_tool {

enum class VectorFormat { Svg, Dxf };

// "svg" or "dxf"; false for anything else.
bool vectorFormatFromName(const std::string& name, VectorFormat& format);
// From a file name's extension (.svg, .dxf); false when unknown.
bool vectorFormatFromPath(const std::string& path, VectorFormat& format);

// Straight segments of a DXF polyline stay within this distance (in pixels)
// of the traced curve unless the caller asks otherwise.
constexpr double defaultDxfTolerance = 0.1;

// An SVG whose viewBox is the image, one element per layer in stacking order,
// the tracer's settings and the colours in its metadata.
std::string formatSvg(const Tracing& tracing);

// An ASCII DXF (R12): one layer per colour, named after its place and colour,
// each contour a closed polyline; y grows upwards as DXF readers expect.
std::string formatDxf(const Tracing& tracing, double tolerance);

}  // namespace vesk_tool

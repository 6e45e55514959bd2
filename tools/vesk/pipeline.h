// The operations of the tool as steps on an image in memory. A command is a
// pipeline of one step, so `vesk run` and the single commands share every
// line that touches pixels and give the same result.
#pragma once

#include <string>
#include <vector>

#include "image_file.h"
#include "vesk.h"

namespace vesk_tool {

// Defaults chosen on ordinary photos (the example photo among them): eight
// flat colours, the library's own merge threshold, small specks removed,
// moderate smoothing of detailed areas.
constexpr int defaultColors = 8;
constexpr int defaultThreshold = 110;
constexpr int defaultSpotFactor = 5;
constexpr int defaultColorThreshold = 10;
constexpr int defaultGradientFloor = 100;

enum class Operation { Reduce, Replace, Despeckle, Smooth };

struct Step {
    Operation operation = Operation::Reduce;
    int first = 0;   // colours, spot factor or gradient floor
    int second = 0;  // colour threshold of despeckle
    std::vector<PaletteEntry> palette;  // replace
    std::string text;                   // as the user wrote it
};

// True when the word names a step ("reduce", "smooth:100", ...), whether or
// not its values are valid; lets `run` tell steps from file names.
bool looksLikeStep(const std::string& word);

// Parses "reduce[:N]", "despeckle[:F[,D]]", "smooth[:G]", "replace:FILE"
// (the palette file is read here, once). Throws UsageError or ToolError.
Step parseStep(const std::string& word);

// The steps, as "name:VALUES" forms, for the help text.
std::vector<std::string> availableSteps();

// The steps of `run` when none are given: the usual preparation for tracing,
// smooth:100 reduce:8 despeckle:5,10.
std::vector<std::string> defaultSteps();

// Runs one step on the image with up to `threads` threads (0: one per
// core); throws ToolError (without a file name). Every thread count gives
// the same pixels.
void applyStep(Image& image, const Step& step, int threads = 1);

// The image's palette from palette generation, background first.
std::vector<PaletteEntry> generatePalette(const Image& image, int threshold, int threads = 1);

// Checks that folding through the palette can happen as its roles ask.
void checkPaletteRoles(const std::vector<PaletteEntry>& palette, const std::string& origin);

}  // namespace vesk_tool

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

// How reduce and palette choose colours: the fine method (exactly the count
// asked, small accents kept) or the classic palette generation, whose
// clusters must pass a population share at a merge threshold.
enum class Method { Fine, Classic };

// "fine" or "classic"; false for anything else.
bool methodFromName(const std::string& name, Method& method);

// One operation with its values; each operation reads only its own fields,
// which start at the defaults.
struct Step {
    Operation operation = Operation::Reduce;
    // reduce
    int colors = defaultColors;
    Method method = Method::Fine;
    int threshold = defaultThreshold;  // the classic method's merge threshold
    // despeckle
    int spotFactor = defaultSpotFactor;
    int colorThreshold = defaultColorThreshold;  // -1: off
    // smooth
    int gradientFloor = defaultGradientFloor;
    // replace
    std::string paletteFile;
    std::vector<VeskPaletteEntry> palette;  // read from paletteFile, or given
    std::string text;  // as the user wrote it
};

// True when the word names a step ("reduce", "smooth:100", ...), whether or
// not its values are valid; lets `run` tell steps from file names.
bool looksLikeStep(const std::string& word);

// True for NAME:VALUES with a name of letters, known or not: in `run`, such
// an argument that is no existing file is a (mistyped) step, never an output.
bool hasStepForm(const std::string& word);

// "unknown step 'blur:3' (did you mean ...); the steps are ..."
std::string unknownStepMessage(const std::string& word);

// Parses "reduce[:N[,fine|,classic[,T]]]", "despeckle[:F[,D]]", "smooth[:G]",
// "replace:FILE" (the palette file is read here, once). Throws UsageError or
// ToolError.
Step parseStep(const std::string& word);

// The steps, as "name:VALUES" forms, for the help text.
std::vector<std::string> availableSteps();

// The steps of `run` when none are given: the usual preparation for tracing,
// smooth:100 reduce:8 despeckle:5,10.
std::vector<std::string> defaultSteps();

// Runs one step on the image on up to `threads` threads (every count gives
// the same pixels); throws ToolError (without a file name). When
// colours is given it follows the palette of the image: the entries a
// reduce or replace step maps onto, nothing after smoothing (which makes
// new colours), unchanged by despeckle (which makes none). When a reduce
// delivers fewer colours than asked, *note (if given) says so and why.
void applyStep(Image& image, const Step& step, std::vector<VeskPaletteEntry>* colors = nullptr,
               std::string* note = nullptr, int threads = 1);

// applyStep without its two passes that clear the mark bytes: for a caller
// whose words have mark bytes 0 (as every step leaves them) and that reads
// only the colours afterwards, the marks then being what the library left
// (the role of each pixel's entry after replace or a classic reduce; none
// after a fine reduce, which also reads no marks).
void applyStepLeavingMarks(Image& image, const Step& step, std::vector<VeskPaletteEntry>* colors = nullptr,
                           std::string* note = nullptr, int threads = 1);

// True when a step after the last palette step would make new colours, so
// the result has no palette to write; also true when there is no palette
// step at all.
bool endsWithoutPalette(const std::vector<Step>& steps);

// The palette of an image that the steps left flat: the entries of known
// whose colour occurs, in their order, each colour once, then any colour
// not in known (role normal). Throws ToolError above 256 colours.
std::vector<VeskPaletteEntry> paletteOfResult(const Image& image, const std::vector<VeskPaletteEntry>& known);

// The number of distinct colours, counted up to limit (stops there), on up
// to `threads` threads.
std::size_t countColorsUpTo(const Image& image, std::size_t limit, int threads = 1);

// The image's palette from palette generation, background first; fully
// transparent pixels take no part in it.
std::vector<VeskPaletteEntry> generatePalette(const Image& image, int threshold, int threads = 1);

// The palette that reduce maps onto for count colours: the fine method's
// count entries, or the first count of palette generation at threshold.
// When it has fewer entries than count, *note (if given) says why. The fine
// method starts from counts when given (the image's Image::fineCounts, used
// up by the call).
std::vector<VeskPaletteEntry> reductionPalette(const Image& image, Method method, int count, int threshold,
                                           std::string* note = nullptr, int threads = 1,
                                           vesk::FineCounts* counts = nullptr);

// Checks that folding through the palette can happen as its roles ask.
void checkPaletteRoles(const std::vector<VeskPaletteEntry>& palette, const std::string& origin);

}  // namespace vesk_tool

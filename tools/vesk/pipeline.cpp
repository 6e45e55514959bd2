// Steps of the pipeline: parsing "name:values" and running each operation
// through the library's raw-buffer operations with a thread count. Every step hands the library
// mark bytes of 0 and clears what the library leaves there, so a step's
// result never depends on what ran before it beyond the colours.
#include "pipeline.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "palette_file.h"
#include "tool_error.h"
#include "vesk.hpp"

namespace vesk_tool {
namespace {

struct StepInfo {
    const char* name;
    Operation operation;
    const char* form;  // with its values, for the help text
};

// In the order of the usual preparation; replace last.
const StepInfo knownSteps[] = {
    {"smooth", Operation::Smooth, "smooth:G"},
    {"reduce", Operation::Reduce, "reduce:N"},
    {"despeckle", Operation::Despeckle, "despeckle:F,D"},
    {"replace", Operation::Replace, "replace:FILE"},
};

bool parseWhole(const std::string& text, long low, long high, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

void clearMarks(Image& image) {
    for (auto& word : image.words) word &= 0x00FFFFFFu;
}

Pixel* pixelsOf(Image& image) { return reinterpret_cast<Pixel*>(image.words.data()); }

}  // namespace

bool looksLikeStep(const std::string& word) {
    const std::string name = word.substr(0, word.find(':'));
    return name == "reduce" || name == "despeckle" || name == "smooth" || name == "replace";
}

std::vector<std::string> availableSteps() {
    std::vector<std::string> forms;
    for (const StepInfo& info : knownSteps) forms.emplace_back(info.form);
    return forms;
}

std::vector<std::string> defaultSteps() {
    std::vector<std::string> steps;
    for (const StepInfo& info : knownSteps) {
        const std::string name = info.name;
        if (info.operation == Operation::Smooth)
            steps.push_back(name + ":" + std::to_string(defaultGradientFloor));
        if (info.operation == Operation::Reduce)
            steps.push_back(name + ":" + std::to_string(defaultColors));
        if (info.operation == Operation::Despeckle)
            steps.push_back(name + ":" + std::to_string(defaultSpotFactor) + "," +
                            std::to_string(defaultColorThreshold));
    }
    return steps;
}

Step parseStep(const std::string& word) {
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(0, colon);
    const bool hasValues = colon != std::string::npos;
    const std::string values = hasValues ? word.substr(colon + 1) : std::string();
    Step step;
    step.text = word;
    bool known = false;
    for (const StepInfo& info : knownSteps)
        if (name == info.name) {
            step.operation = info.operation;
            known = true;
        }
    if (!known) throw UsageError("unknown step '" + word + "'");
    auto bad = [&](const std::string& expected) {
        return UsageError("step '" + word + "': expected " + expected);
    };
    switch (step.operation) {
        case Operation::Reduce:
            step.first = defaultColors;
            if (hasValues && !parseWhole(values, 1, 256, step.first))
                throw bad("reduce:N with N from 1 to 256 colours");
            break;
        case Operation::Smooth:
            step.first = defaultGradientFloor;
            if (hasValues && !parseWhole(values, 0, 1000000, step.first))
                throw bad("smooth:G with a gradient floor G from 0 to 1000000");
            break;
        case Operation::Despeckle: {
            step.first = defaultSpotFactor;
            step.second = defaultColorThreshold;
            if (hasValues) {
                const std::size_t comma = values.find(',');
                const bool ok =
                    parseWhole(values.substr(0, comma), 0, 1000000, step.first) &&
                    (comma == std::string::npos ||
                     parseWhole(values.substr(comma + 1), -1, 441, step.second));
                if (!ok)
                    throw bad("despeckle:F or despeckle:F,D with a spot factor F from 0 to "
                              "1000000 and a colour threshold D from -1 (off) to 441");
            }
            break;
        }
        case Operation::Replace:
            if (values.empty()) throw bad("replace:FILE with a palette file");
            step.palette = readPaletteFile(values);
            checkPaletteRoles(step.palette, values);
            break;
    }
    return step;
}

void checkPaletteRoles(const std::vector<PaletteEntry>& palette, const std::string& origin) {
    int backgrounds = 0, toBackground = 0;
    for (const PaletteEntry& e : palette) {
        backgrounds += e.role == Background;
        toBackground += e.role == ToBackground;
    }
    // The library would map the colours and silently skip the folding.
    if (toBackground > 0 && backgrounds != 1)
        throw ToolError(origin + ": colours marked to-background need exactly one background " +
                        "colour, the palette has " + std::to_string(backgrounds));
}

std::vector<PaletteEntry> generatePalette(const Image& image, int threshold, int threads) {
    std::vector<PaletteEntry> palette(256);
    const auto* pixels = reinterpret_cast<const Pixel*>(image.words.data());
    const int count =
        vesk::palleteCreateBm(palette.data(), threshold, pixels, image.width, image.height, threads);
    if (count == 0)
        throw ToolError("palette generation found no dominant colour (or ran out of memory)");
    palette.resize(static_cast<std::size_t>(count));
    return palette;
}

void applyStep(Image& image, const Step& step, int threads) {
    clearMarks(image);
    std::uint8_t result = 0;
    switch (step.operation) {
        case Operation::Replace:
            result = vesk::colorReplaceFBm(pixelsOf(image), static_cast<std::int32_t>(image.pixelCount()),
                                           step.palette.data(),
                                           static_cast<std::int32_t>(step.palette.size()), threads);
            break;
        case Operation::Reduce: {
            const std::int32_t count = step.first;
            result = vesk::reduceColorsBm(pixelsOf(image), image.width, image.height, &count, threads);
            if (!result)
                throw ToolError("colour reduction failed: no dominant colour found, or out of memory");
            break;
        }
        case Operation::Despeckle:
            result = vesk::dellSmallSpotsBm(pixelsOf(image), image.width, image.height, step.first,
                                            step.second, threads);
            break;
        case Operation::Smooth:
            if (image.width < 5 || image.height < 5)
                throw ToolError("image of " + std::to_string(image.width) + " x " +
                                std::to_string(image.height) +
                                " pixels is too small to smooth (at least 5 x 5)");
            result = vesk::filterSEP2Bm(pixelsOf(image), image.width, image.height, 0, step.first, threads);
            break;
    }
    if (!result) throw ToolError("out of memory in step '" + step.text + "'");
    clearMarks(image);
}

}  // namespace vesk_tool

// The tool's steps, with its failures told apart. The tool reports a
// failure as one line, which is all a command line needs; Python needs to
// know whether memory ran out. Where the tool's line leaves that open (the
// classic palette finds no colour, or ran out of memory), the cause is found
// afterwards, on the failure path only.
#include "steps.h"

#include <new>

#include "tool_error.h"

namespace vesk_python {
namespace {

// Entry 0's role byte before palette generation. Generation that finds no
// colour common enough writes the role of entry 0 and nothing else; running
// out of memory writes nothing.
constexpr std::uint8_t untouchedRole = 0xEE;

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

[[noreturn]] void outOfMemory(const vesk_tool::Image& image, const std::string& where) {
    throw OutOfMemory("out of memory in " + where + " of an image of " + std::to_string(image.width) +
                      " x " + std::to_string(image.height) + " pixels");
}

// Why classic palette generation gave nothing for the image.
[[noreturn]] void noClassicPalette(const vesk_tool::Image& image, int threshold,
                                   const std::string& where) {
    std::vector<VeskPaletteEntry> palette(256, VeskPaletteEntry{0, 0, 0, 0});
    palette[0].role = untouchedRole;
    const int count = vesk_palleteCreateBm(palette.data(), threshold,
                                           reinterpret_cast<const VeskPixel*>(image.words.data()),
                                           image.width, image.height);
    if (count == 0 && palette[0].role == untouchedRole) outOfMemory(image, where);
    throw ImageError("no colour of the image is common enough for a classic palette (each "
                     "covers less than 0.0225 % of the pixels after merging at threshold " +
                     std::to_string(threshold) + "); method='fine' has no such limit");
}

// The tool's failure as the exception Python should see.
[[noreturn]] void translate(const vesk_tool::ToolError& e, const vesk_tool::Image& image,
                            bool classic, int threshold, const std::string& where) {
    const std::string what = e.what();
    if (what.find("no dominant colour") != std::string::npos && classic)
        noClassicPalette(image, threshold, where);
    if (startsWith(what, "out of memory") || what.find("failed: out of memory") != std::string::npos)
        outOfMemory(image, where);
    throw ImageError(what);
}

}  // namespace

void applySteps(vesk_tool::Image& image, const std::vector<vesk_tool::Step>& steps,
                std::vector<std::string>& notes, int threads, bool colorsOnly) {
    for (const vesk_tool::Step& step : steps) {
        const bool last = &step == &steps.back();
        std::string note;
        const bool classic =
            step.operation == vesk_tool::Operation::Reduce && step.method == vesk_tool::Method::Classic;
        try {
            if (colorsOnly && last)
                vesk_tool::applyStepLeavingMarks(image, step, nullptr, &note, threads);
            else
                vesk_tool::applyStep(image, step, nullptr, &note, threads);
        } catch (const vesk_tool::ToolError& e) {
            translate(e, image, classic, step.threshold, "step '" + step.text + "'");
        } catch (const std::bad_alloc&) {
            outOfMemory(image, "step '" + step.text + "'");
        }
        if (!note.empty()) notes.push_back(step.text + ": " + note);
    }
}

std::vector<VeskPaletteEntry> imagePalette(const vesk_tool::Image& image, vesk_tool::Method method,
                                       int colors, int threshold, std::string& note, int threads) {
    const bool classic = method == vesk_tool::Method::Classic;
    try {
        if (classic && colors == 0) return vesk_tool::generatePalette(image, threshold, threads);
        return vesk_tool::reductionPalette(image, method, colors, threshold, &note, threads);
    } catch (const vesk_tool::ToolError& e) {
        translate(e, image, classic, threshold, "palette generation");
    } catch (const std::bad_alloc&) {
        outOfMemory(image, "palette generation");
    }
}

}  // namespace vesk_python

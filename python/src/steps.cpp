// Steps through the raw-buffer exports, as tools/vesk/pipeline.cpp runs them:
// mark bytes 0 going in, cleared coming out, the same size rule for
// smoothing. Where an export's 0 can mean two things, the cause is found
// afterwards, on the failure path only.
#include "steps.h"

namespace vesk_python {
namespace {

// Entry 0's role byte before palette generation. Generation that finds no
// colour common enough writes the role of entry 0 and nothing else; running
// out of memory writes nothing.
constexpr std::uint8_t untouchedRole = 0xEE;

// Largest image the smoothing filter takes.
constexpr std::int64_t smoothMaxPixels = 536870911;

void clearMarks(std::uint32_t* words, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) words[i] &= 0x00FFFFFFu;
}

Pixel* pixelsOf(std::uint32_t* words) { return reinterpret_cast<Pixel*>(words); }

std::string sizeText(std::int32_t width, std::int32_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

[[noreturn]] void outOfMemory(const std::string& what, std::int32_t width, std::int32_t height) {
    throw OutOfMemory("out of memory in " + what + " of an image of " + sizeText(width, height));
}

// Palette generation into 256 entries; the count, or an exception.
int createPalette(std::vector<PaletteEntry>& palette, const std::uint32_t* words,
                  std::int32_t width, std::int32_t height, std::int32_t threshold) {
    palette.assign(256, PaletteEntry{0, 0, 0, 0});
    palette[0].role = untouchedRole;
    const int count = vesk_palleteCreateBm(palette.data(), threshold,
                                           reinterpret_cast<const Pixel*>(words), width, height);
    if (count > 0) return count;
    if (palette[0].role == untouchedRole) outOfMemory("palette generation", width, height);
    throw ImageError("no colour of the image is common enough for a palette (each of its "
                     "colours covers less than 0.0225 % of the pixels)");
}

}  // namespace

std::vector<PaletteEntry> generatePalette(const std::uint32_t* words, std::int32_t width,
                                          std::int32_t height, std::int32_t threshold) {
    std::vector<PaletteEntry> palette;
    const int count = createPalette(palette, words, width, height, threshold);
    palette.resize(static_cast<std::size_t>(count));
    return palette;
}

void applySteps(std::uint32_t* words, std::int32_t width, std::int32_t height,
                const std::vector<vesk_tool::Step>& steps) {
    using vesk_tool::Operation;
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    bool first = true;
    for (const vesk_tool::Step& step : steps) {
        // What a step leaves in the mark bytes never reaches the next.
        if (!first) clearMarks(words, count);
        first = false;
        switch (step.operation) {
            case Operation::Replace:
                if (!vesk_colorReplaceFBm(pixelsOf(words), static_cast<std::int32_t>(count),
                                          step.palette.data(),
                                          static_cast<std::int32_t>(step.palette.size())))
                    outOfMemory("step '" + step.text + "'", width, height);
                break;
            case Operation::Reduce: {
                const std::int32_t colors = step.first;
                if (!vesk_reduceColorsBm(pixelsOf(words), width, height, &colors)) {
                    // The image is unchanged; generation tells a palette that
                    // cannot be made from memory running out.
                    std::vector<PaletteEntry> palette;
                    createPalette(palette, words, width, height, vesk_tool::defaultThreshold);
                    outOfMemory("step '" + step.text + "'", width, height);
                }
                break;
            }
            case Operation::Despeckle:
                if (!vesk_dellSmallSpotsBm(pixelsOf(words), width, height, step.first, step.second))
                    outOfMemory("step '" + step.text + "'", width, height);
                break;
            case Operation::Smooth:
                if (width < 5 || height < 5)
                    throw ImageError("image of " + sizeText(width, height) +
                                     " is too small to smooth (at least 5 x 5)");
                if (count > smoothMaxPixels)
                    throw ImageError("image of " + sizeText(width, height) +
                                     " is too large to smooth (at most 536870911 pixels)");
                if (!vesk_filterSEP2Bm(pixelsOf(words), width, height, 0, step.first))
                    outOfMemory("step '" + step.text + "'", width, height);
                break;
        }
    }
}

}  // namespace vesk_python

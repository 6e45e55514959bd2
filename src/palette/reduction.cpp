// Colour reduction: palette generation at the threshold 110, then replacement
// of every pixel by the nearest of the palette's first m entries. m is
// lowered to the number of entries generated, so no unwritten entry is ever
// read, and nothing generated is a failure rather than a silent success.
#include "palette/builder.h"
#include "palette/palette.h"
#include "replace/replace.h"

namespace vesk {

namespace {
constexpr std::int32_t reductionThreshold = 110;
}  // namespace

int createPalette(CallerWord* palette, std::int32_t threshold, const CallerWord* pixels,
                  std::int32_t width, std::int32_t height, int threads) noexcept {
    PaletteBuilder builder(pixels, width, height);
    return builder.buildPalette(palette, threshold, true, threads);
}

bool reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height, std::int32_t m,
                  int threads) noexcept {
    const std::int32_t pixelCount = width * height;
    std::uint32_t palette[paletteCapacity] = {};
    const int generated = createPalette(palette, reductionThreshold, pixels, width, height, threads);
    if (generated == 0) return false;
    const std::int32_t used = m < generated ? m : generated;
    return replaceWithPalette(pixels, pixelCount, palette, used, threads);
}

}  // namespace vesk

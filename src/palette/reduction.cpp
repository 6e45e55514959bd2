// Colour reduction: palette generation at the threshold 110, then replacement
// of every pixel by the nearest of the palette's first m entries. m is
// lowered to the number of entries generated, so no unwritten entry is ever
// read, and nothing generated (m > 0) is a failure rather than a silent
// success.
#include "interface/frame.h"
#include "palette/builder.h"
#include "palette/palette.h"
#include "replace/replace.h"

namespace vesk {

namespace {
constexpr std::int32_t reductionThreshold = 110;
}  // namespace

int createPalette(CallerWord* palette, std::int32_t threshold, const CallerWord* pixels,
                  std::int32_t width, std::int32_t height, int threads) noexcept {
    std::int32_t pixelCount = 0;
    if (!pixels || !pixelCountOf(width, height, pixelCount)) return 0;
    PaletteBuilder builder(pixels, width, height);
    return builder.buildPalette(palette, threshold, true, threads);
}

std::uint8_t reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height,
                          const std::int32_t* count, int threads) noexcept {
    if (!pixels) return 1;
    // The palette is only read after m, so m is read first; generation is
    // skipped where its palette would not be used.
    const std::int32_t m = *count;
    if (m == 0) return 0;
    if (static_cast<std::int64_t>(width) * height <= 0) return static_cast<std::uint8_t>(m);
    if (m < 0) return 1;  // replacement has nothing to do for a count below 1
    std::int32_t pixelCount = 0;
    if (!pixelCountOf(width, height, pixelCount)) return 0;
    std::uint32_t palette[paletteCapacity] = {};
    const int generated = createPalette(palette, reductionThreshold, pixels, width, height, threads);
    if (generated == 0) return 0;
    const std::int32_t used = m < generated ? m : generated;
    return replaceWithPalette(pixels, pixelCount, palette, used, threads) ? 1 : 0;
}

}  // namespace vesk

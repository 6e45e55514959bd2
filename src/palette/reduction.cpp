// Colour reduction: palette generation at the threshold 110, then replacement
// of every pixel by the nearest of the palette's first m entries. m is
// lowered to the number of entries generated, so no unwritten entry is ever
// read, and nothing generated (m > 0) is a failure rather than a silent
// success.
#include <cstdint>

#include "palette/builder.h"
#include "palette/palette.h"
#include "replace/replace.h"

namespace vesk {

namespace {
// The reduction's own merge threshold (its callers choose only the count):
// colors less than 110 apart, about 27 levels of green, share an entry.
constexpr std::int32_t kReductionThreshold = 110;
}  // namespace

std::uint8_t reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height,
                          const std::int32_t* count, int threads) noexcept {
    if (!pixels) return 1;
    // The palette is only read after m, so m is read first; generation is
    // skipped where its palette would not be used.
    const std::int32_t m = *count;
    if (m == 0) return 0;
    if (static_cast<std::int64_t>(width) * height <= 0) return static_cast<std::uint8_t>(m);
    if (m < 0) return 1;  // replacement has nothing to do for a count below 1
    if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > INT32_MAX) return 0;
    const std::int32_t pixelCount = width * height;
    std::uint32_t palette[kPaletteCapacity] = {};
    const int generated = createPalette(palette, kReductionThreshold, pixels, width, height, threads);
    if (generated == 0) return 0;
    const std::int32_t used = m < generated ? m : generated;
    return replaceWithPalette(pixels, pixelCount, palette, used, threads) ? 1 : 0;
}

}  // namespace vesk

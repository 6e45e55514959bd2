// Colour reduction: palette generation at the threshold 110, then replacement
// of every pixel by the nearest of the palette's first m entries. m is
// lowered to the number of entries generated, so no unwritten entry is ever
// read, and nothing generated is a failure rather than a silent success.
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

bool reduceColors(CallerWord* pixels, std::int32_t width, std::int32_t height, std::int32_t m,
                  int threads) noexcept {
    const std::int32_t pixelCount = width * height;
    std::uint32_t palette[kPaletteCapacity] = {};
    const int generated = createPalette(palette, kReductionThreshold, pixels, width, height, threads);
    if (generated == 0) return false;
    const std::int32_t used = m < generated ? m : generated;
    return replaceWithPalette(pixels, pixelCount, palette, used, threads);
}

}  // namespace vesk

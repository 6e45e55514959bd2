// The palette-generation driver: the stages in their order with their
// thresholds, from the block samples to the written and reordered palette.
#include <cstdint>

#include "palette/builder.h"
#include "palette/palette.h"

namespace vesk {

int PaletteBuilder::buildPalette(CallerWord* palette, std::int32_t threshold, bool reorder,
                                 int threads) noexcept {
    if (!ready_) return 0;
    if (!sampleAndChainRows(chainThreshold(threshold), threads)) return 0;
    mergeVertically(chainThreshold(threshold));
    // The starts have served; freeing them before the heavy clusters'
    // references keeps the peak of textured photos, with many clusters, low.
    starts_.reset();
    rowHeads_.reset();
    if (!mergeHeavyClusters(threshold)) return 0;
    std::int32_t weights[kPaletteCapacity];
    const int count = emitPalette(palette, weights);
    if (reorder) orderPalette(palette, weights, count);
    palette[0] = colorBits(palette[0]) | kBackgroundRole;
    for (int i = 1; i < count; ++i) palette[i] = colorBits(palette[i]);  // Normal
    return count;
}

int createPalette(CallerWord* palette, std::int32_t threshold, const CallerWord* pixels,
                  std::int32_t width, std::int32_t height, int threads) noexcept {
    PaletteBuilder builder(pixels, width, height);
    return builder.buildPalette(palette, threshold, true, threads);
}

}  // namespace vesk

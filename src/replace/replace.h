// Palette colour replacement: every pixel onto a nearby palette entry through
// a 17^3 lattice of nearest entries and 16^3 cells of candidates, then the
// folding of ToBackground colours into the Background colour.
#pragma once

#include <cstdint>

#include "core/color.h"

namespace vesk {

// Maps pixelCount words onto the palette in place and folds, on up to
// `threads` threads (a usableThreads count). True on success and for an
// empty palette; false (pixels unchanged) when memory runs out.
bool replaceWithPalette(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                        std::int32_t paletteCount, int threads) noexcept;

// The fold of foldToBackground, set up once and applied to any stretch of
// pixels: a pixel's fold depends on its own word alone.
struct BackgroundFold {
    static constexpr int kDistinctColorsHeld = 256;
    // False when there are ToBackground entries but not exactly one
    // Background entry; apply then changes nothing.
    bool prepare(const CallerWord* palette, std::int32_t paletteCount) noexcept;
    void apply(CallerWord* pixels, std::int32_t begin, std::int32_t end) const noexcept;

private:
    bool isFolded(std::uint32_t color) const noexcept;
    const CallerWord* palette = nullptr;
    std::int32_t paletteCount = 0;
    bool active = false;
    bool scanPalette = false;
    std::uint32_t background = 0;
    // The distinct ToBackground colours; a palette with more of them than
    // this room is scanned whole for every new pixel word instead.
    std::uint32_t folded[kDistinctColorsHeld];
    int foldedCount = 0;
};

// Gives every pixel whose colour is that of a ToBackground entry the colour of
// the one Background entry, keeping its mark byte. False, changing nothing,
// when there are ToBackground entries but not exactly one Background entry.
bool foldToBackground(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                      std::int32_t paletteCount) noexcept;

}  // namespace vesk

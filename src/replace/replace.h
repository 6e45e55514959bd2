// Palette colour replacement: every pixel onto a nearby palette entry through
// a 17^3 lattice of nearest entries and 16^3 cells of candidates, then the
// folding of ToBackground colours into the Background colour.
#pragma once

#include <cstdint>

#include "color/color.h"

namespace vesk {

// Maps pixelCount words onto the palette in place and folds. True on success
// and for an empty palette; false (pixels unchanged) when memory runs out.
bool replaceWithPalette(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                        std::int32_t paletteCount) noexcept;

// Gives every pixel whose colour is that of a ToBackground entry the colour of
// the one Background entry, keeping its mark byte. False, changing nothing,
// when there are ToBackground entries but not exactly one Background entry.
bool foldToBackground(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                      std::int32_t paletteCount) noexcept;

}  // namespace vesk

// Background folding by palette roles. Every ToBackground match copies the
// same Background colour, so which ToBackground entry matches first does not
// matter: the fold is a membership test of the pixel's colour.
#include "replace/replace.h"

#include "core/color.h"

namespace vesk {
namespace {

constexpr int kRoleBackground = 1;
constexpr int kRoleToBackground = 2;

}  // namespace

// Returns true with active false when there is nothing to fold, and false only when ToBackground
// entries exist without exactly one Background entry. The palette pointer is kept, so the palette
// must outlive the fold: isFolded may read it again.
bool BackgroundFold::prepare(const CallerWord* palette_, std::int32_t paletteCount_) noexcept {
    palette = palette_;
    paletteCount = paletteCount_;
    active = false;
    if (paletteCount <= 0) return true;
    int backgroundCount = 0;
    std::int32_t backgroundIndex = -1;
    bool anyToBackground = false;
    foldedCount = 0;
    scanPalette = false;
    for (std::int32_t j = 0; j < paletteCount; ++j) {
        const int role = markOf(palette[j]);
        if (role == kRoleBackground) {
            ++backgroundCount;
            backgroundIndex = j;
        } else if (role == kRoleToBackground) {
            anyToBackground = true;
            const Word c = colorBits(palette[j]);
            bool known = false;
            for (int k = 0; k < foldedCount && !known; ++k) known = folded[k] == c;
            // Repeated colours take one slot. Once a new colour finds the list full, the list is
            // incomplete and scanPalette makes isFolded ignore it.
            if (!known) {
                if (foldedCount < kDistinctColorsHeld)
                    folded[foldedCount++] = c;
                else
                    scanPalette = true;
            }
        }
    }
    if (!anyToBackground) return true;
    // Tested only after the return above, so a palette with no or several Background entries still
    // passes if nothing folds.
    if (backgroundCount != 1) return false;
    background = colorBits(palette[backgroundIndex]);
    active = true;
    return true;
}

bool BackgroundFold::isFolded(Word c) const noexcept {
    if (scanPalette) {
        for (std::int32_t j = 0; j < paletteCount; ++j)
            if (markOf(palette[j]) == kRoleToBackground && colorBits(palette[j]) == c) return true;
        return false;
    }
    for (int k = 0; k < foldedCount; ++k)
        if (folded[k] == c) return true;
    return false;
}

void BackgroundFold::apply(CallerWord* pixels, std::int32_t begin, std::int32_t end) const noexcept {
    if (!active || begin >= end) return;
    // Runs of equal words reuse the last answer. Seeding it from the first pixel needs a non-empty
    // range, hence the check above.
    Word lastInput = pixels[begin];
    bool lastFolds = isFolded(colorBits(lastInput));
    for (std::int32_t i = begin; i < end; ++i) {
        const Word w = pixels[i];
        if (w != lastInput) {
            lastInput = w;
            lastFolds = isFolded(colorBits(w));
        }
        // The pixel keeps its own top byte: 0x80445566 with background 0x112233 becomes
        // 0x80112233.
        if (lastFolds) pixels[i] = (w & 0xFF000000u) | background;
    }
}

bool foldToBackground(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                      std::int32_t paletteCount) noexcept {
    BackgroundFold fold;
    // A rejected palette leaves the pixels untouched.
    if (!fold.prepare(palette, paletteCount)) return false;
    fold.apply(pixels, 0, pixelCount);
    return true;
}

}  // namespace vesk

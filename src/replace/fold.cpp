// Background folding by palette roles. Every ToBackground match copies the
// same Background colour, so which ToBackground entry matches first does not
// matter: the fold is a membership test of the pixel's colour.
#include "replace/replace.h"

#include "color/color.h"

namespace vesk {
namespace {

constexpr int roleBackground = 1;
constexpr int roleToBackground = 2;
constexpr int distinctColoursHeld = 256;

}  // namespace

bool foldToBackground(CallerWord* pixels, std::int32_t pixelCount, const CallerWord* palette,
                      std::int32_t paletteCount) noexcept {
    if (paletteCount <= 0) return true;
    int backgroundCount = 0;
    std::int32_t backgroundIndex = -1;
    // The distinct ToBackground colours; a palette with more of them than
    // this room is scanned whole for every new pixel word instead.
    Word folded[distinctColoursHeld];
    int foldedCount = 0;
    bool anyToBackground = false;
    bool scanPalette = false;
    for (std::int32_t j = 0; j < paletteCount; ++j) {
        const int role = markOf(palette[j]);
        if (role == roleBackground) {
            ++backgroundCount;
            backgroundIndex = j;
        } else if (role == roleToBackground) {
            anyToBackground = true;
            const Word c = colorBits(palette[j]);
            bool known = false;
            for (int k = 0; k < foldedCount && !known; ++k) known = folded[k] == c;
            if (!known) {
                if (foldedCount < distinctColoursHeld)
                    folded[foldedCount++] = c;
                else
                    scanPalette = true;
            }
        }
    }
    if (!anyToBackground) return true;
    if (backgroundCount != 1) return false;
    if (pixelCount <= 0) return true;

    auto isFolded = [&](Word c) noexcept {
        if (scanPalette) {
            for (std::int32_t j = 0; j < paletteCount; ++j)
                if (markOf(palette[j]) == roleToBackground && colorBits(palette[j]) == c) return true;
            return false;
        }
        for (int k = 0; k < foldedCount; ++k)
            if (folded[k] == c) return true;
        return false;
    };

    const Word background = colorBits(palette[backgroundIndex]);
    Word lastInput = pixels[0];
    bool lastFolds = isFolded(colorBits(lastInput));
    for (std::int32_t i = 0; i < pixelCount; ++i) {
        const Word w = pixels[i];
        if (w != lastInput) {
            lastInput = w;
            lastFolds = isFolded(colorBits(w));
        }
        if (lastFolds) pixels[i] = (w & 0xFF000000u) | background;
    }
    return true;
}

}  // namespace vesk

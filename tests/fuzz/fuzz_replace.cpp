// Palette replacement on fuzzed palettes (every role byte, any count) and
// images. Every pixel must end as a whole palette entry, or folded: the
// Background colour with the mark byte of the entry it was mapped to. A
// failed allocation leaves the pixels as they were; the handle variant gives
// what its raw twin gives.
#include <unordered_set>

#include "fuzz_support.h"

using fz::Word;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const long failAt = fz::failurePoint(in);

    std::int32_t paletteCount = 0;
    switch (in.byte() % 8) {
        case 0: paletteCount = in.tuning({0, -1}); break;
        case 1: paletteCount = 1; break;
        default: paletteCount = 1 + in.below(300);
    }
    // A count beyond the entries behind the pointer breaks the caller's side;
    // keep the counts the palette really has.
    if (paletteCount > 300) paletteCount = 1 + paletteCount % 300;
    vt::Guarded<VeskPaletteEntry> palette(paletteCount > 0 ? static_cast<std::size_t>(paletteCount) : 0);
    std::vector<Word> paletteWords;
    for (std::size_t j = 0; j < palette.size(); ++j) {
        const std::uint8_t roleMode = in.byte();
        const Word role = roleMode < 0x80 ? roleMode % 3 : roleMode;
        paletteWords.push_back(fz::colorOf(in.word()) | role << 24);
    }
    palette.assign(reinterpret_cast<const VeskPaletteEntry*>(paletteWords.data()), paletteWords.size());

    std::int32_t width = 0, height = 0;
    in.dimensions(64, width, height);
    const std::size_t behind = fz::pixelsBehind(width, height);
    const std::int32_t pixelCount =
        behind ? static_cast<std::int32_t>(behind) : (width <= 0 ? width : height);

    std::vector<Word> alphabet = paletteWords;
    for (const Word c : in.alphabet(8)) alphabet.push_back(c);
    const std::vector<Word> original = in.image(behind, alphabet);
    vt::Guarded<VeskPixel> image(original);
    bool failed = false;
    const std::uint8_t result = fz::probed(failAt, failed, [&] {
        return vesk_colorReplaceFBm(image.data(), pixelCount, palette.data(), paletteCount);
    });
    FUZZ_CHECK(image.guardsIntact());
    FUZZ_CHECK(palette.guardsIntact());
    FUZZ_CHECK(palette.matches(paletteWords.data()));

    if (failed) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(image.matches(original.data()));
        return 0;
    }
    FUZZ_CHECK(result == 1);
    const Word* out = fz::words(image);
    if (pixelCount <= 0 || paletteCount <= 0) {
        FUZZ_CHECK(image.matches(original.data()));
        return 0;
    }

    // The words a pixel may end as.
    int backgrounds = 0;
    Word background = 0;
    std::unordered_set<Word> foldedColors;
    for (const Word e : paletteWords) {
        if (fz::markOf(e) == VESK_ROLE_BACKGROUND) ++backgrounds, background = fz::colorOf(e);
        if (fz::markOf(e) == VESK_ROLE_TO_BACKGROUND) foldedColors.insert(fz::colorOf(e));
    }
    const bool folds = backgrounds == 1 && !foldedColors.empty();
    std::unordered_set<Word> allowed;
    for (const Word e : paletteWords)
        allowed.insert(folds && foldedColors.count(fz::colorOf(e)) ? (e & 0xFF000000u) | background
                                                                    : e);
    for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(allowed.count(out[i]) == 1);

#ifndef _WIN32
    // The handle variant over the same image as width x height.
    std::vector<Word> viaHandle = original;
    {
        vt::TestBitmap bitmap(viaHandle.data(), width, height);
        fz::Probe probe(0);
        FUZZ_CHECK(vesk_colorReplaceF(bitmap.get(), palette.data(), paletteCount) == result);
    }
    for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(viaHandle[i] == out[i]);
#endif
    return 0;
}

// The fine method on fuzzed images, sizes and counts. The palette holds
// count distinct colours, or every distinct colour of an image with fewer;
// entry 0 is Background and the rest Normal; nothing past them is written
// and the image is only read. Reduction maps every pixel onto its nearest
// entry (squared Euclidean distance, the lowest index of equally near ones,
// found here by a plain loop), and reports the colours of its result. Refused inputs and
// failed allocations leave the image and the palette as they were.
#include <set>

#include "fuzz_support.h"

using fz::Word;

constexpr std::size_t room = 257;  // palette entries behind the pointer

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const fz::Opening o = fz::opening(in, 64);
    const std::int32_t count = in.tuning({2, 8, 16, 1, 255, 256, 257, 0, -4});
    const std::size_t behind = fz::pixelsBehind(o.width, o.height);
    const std::vector<Word> original = in.image(behind, in.alphabet(24));
    vt::Guarded<VeskPixel> image(original);
    const std::vector<Word> blank(room, fz::unwritten);
    vt::Guarded<VeskPaletteEntry> palette(blank);
    bool failed = false;
    const std::int32_t n = fz::probed(o.failAt, failed, [&] {
        return vesk_paletteFineBm(palette.data(), count, o.nullPixels ? nullptr : image.data(), o.width,
                                  o.height);
    });
    FUZZ_CHECK(image.guardsIntact() && palette.guardsIntact());
    FUZZ_CHECK(image.matches(original.data()));
    const bool refused = o.nullPixels || behind == 0 || count < 1 || count > 256;
    if (refused || failed) {
        FUZZ_CHECK(n == 0);
        FUZZ_CHECK(palette.matches(blank.data()));
        if (refused) return 0;
    } else {
        std::set<Word> distinct;
        for (Word w : original) distinct.insert(w & 0x00FFFFFFu);
        const std::size_t expected = distinct.size() < static_cast<std::size_t>(count)
                                         ? distinct.size() : static_cast<std::size_t>(count);
        FUZZ_CHECK(static_cast<std::size_t>(n) == expected);
        const Word* entries = reinterpret_cast<const Word*>(palette.data());
        std::set<Word> colors;
        for (std::int32_t i = 0; i < n; ++i) {
            FUZZ_CHECK(fz::markOf(entries[i]) == (i == 0 ? VESK_ROLE_BACKGROUND : VESK_ROLE_NORMAL));
            colors.insert(entries[i] & 0x00FFFFFFu);
        }
        FUZZ_CHECK(colors.size() == static_cast<std::size_t>(n));
        if (expected < static_cast<std::size_t>(count)) FUZZ_CHECK(colors == distinct);
        for (std::size_t i = static_cast<std::size_t>(n); i < room; ++i) FUZZ_CHECK(entries[i] == fz::unwritten);
    }

    // Reduction, against the palette and replacement.
    std::vector<Word> want = original;
    std::vector<Word> own(256, 0);
    std::int32_t made = 0;
    {
        fz::Probe probe(0);
        made = vesk_paletteFineBm(reinterpret_cast<VeskPaletteEntry*>(own.data()), count,
                                  reinterpret_cast<const VeskPixel*>(original.data()), o.width, o.height);
        FUZZ_CHECK(made > 0);
    }
    for (Word& w : want) {
        std::int32_t best = 0;
        int bestDistance = 1 << 30;
        for (std::int32_t e = 0; e < made; ++e) {
            int d = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const int c = static_cast<int>((w >> shift) & 0xFF) - static_cast<int>((own[static_cast<std::size_t>(e)] >> shift) & 0xFF);
                d += c * c;
            }
            if (d < bestDistance) bestDistance = d, best = e;
        }
        w = own[static_cast<std::size_t>(best)];  // fine palettes hold no ToBackground entry: no fold
    }
    std::set<Word> delivered;
    for (Word w : want) delivered.insert(w & 0x00FFFFFFu);
    failed = false;
    const std::int32_t result = fz::probed(o.failAt, failed, [&] {
        return vesk_reduceFineBm(image.data(), o.width, o.height, count);
    });
    FUZZ_CHECK(image.guardsIntact());
    if (failed) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(image.matches(original.data()));
        return 0;
    }
    FUZZ_CHECK(result == static_cast<std::int32_t>(delivered.size()));
    FUZZ_CHECK(image.matches(want.data()));
    return 0;
}

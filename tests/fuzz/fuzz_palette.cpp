// Palette generation and colour reduction on fuzzed images, sizes,
// thresholds and colour counts. A palette holds at most 255 entries, entry 0
// Background and the rest Normal, and nothing past them is written; the image
// is only read. Reduction equals generation at the threshold 110 followed by
// replacement with the first of its entries; refused inputs and failed
// allocations leave the image, the palette and the count as they were.
#include <algorithm>

#include "fuzz_support.h"

using fz::Word;

constexpr std::size_t room = 256;  // palette entries behind the pointer

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const fz::Opening o = fz::opening(in, 64);
    const std::int32_t threshold = in.tuning({110, 77, 2, 20, 300, 2295, 2296});
    const std::int32_t requested = in.tuning({2, 8, 16, 255, 256, 257, -255});
    // The handle variants cost a second run; check them on every fourth input.
    const bool viaHandles = (in.byte() & 3) == 0;
    const std::size_t behind = fz::pixelsBehind(o.width, o.height);
    const std::vector<Word> original = in.image(behind, in.alphabet(24));
    vt::Guarded<VeskPixel> image(original);
    const VeskPixel* pixels = o.nullPixels ? nullptr : image.data();
    const std::vector<Word> blank(room, fz::unwritten);

    // Generation.
    vt::Guarded<VeskPaletteEntry> palette(blank);
    bool failed = false;
    const std::uint8_t count = fz::probed(o.failAt, failed, [&] {
        return vesk_palleteCreateBm(palette.data(), threshold, pixels, o.width, o.height);
    });
    FUZZ_CHECK(image.guardsIntact() && palette.guardsIntact());
    FUZZ_CHECK(image.matches(original.data()));
    const Word* entries = reinterpret_cast<const Word*>(palette.data());
    if (o.nullPixels || behind == 0 || failed) {
        FUZZ_CHECK(count == 0);
        FUZZ_CHECK(palette.matches(blank.data()));
        if (!failed) return 0;
    } else {
        FUZZ_CHECK(count <= 255);
        if (count == 0) {
            FUZZ_CHECK(entries[0] == ((fz::unwritten & 0x00FFFFFFu) | Word{VESK_ROLE_BACKGROUND} << 24));
        } else {
            FUZZ_CHECK(fz::markOf(entries[0]) == VESK_ROLE_BACKGROUND);
            for (std::size_t i = 1; i < count; ++i) FUZZ_CHECK(fz::markOf(entries[i]) == VESK_ROLE_NORMAL);
        }
        for (std::size_t i = count ? count : 1; i < room; ++i) FUZZ_CHECK(entries[i] == fz::unwritten);
#ifndef _WIN32
        if (viaHandles) {
            vt::Guarded<VeskPaletteEntry> viaHandle(room);
            viaHandle.assign(reinterpret_cast<const VeskPaletteEntry*>(blank.data()), room);
            std::vector<Word> copy = original;
            {
                vt::TestBitmap bitmap(copy.data(), o.width, o.height);
                fz::Probe probe(0);
                FUZZ_CHECK(vesk_palleteCreate(viaHandle.data(), threshold, bitmap.get()) == count);
            }
            FUZZ_CHECK(viaHandle.matches(entries));
            FUZZ_CHECK(copy == original);
        }
#endif
    }

    // Reduction, against generation at 110 and replacement.
    std::vector<Word> want = original;
    std::uint8_t wantResult = 0;
    if (o.nullPixels) {
        wantResult = 1;
    } else if (requested == 0) {
        wantResult = 0;
    } else if (static_cast<std::int64_t>(o.width) * o.height <= 0) {
        wantResult = static_cast<std::uint8_t>(requested);
    } else if (requested < 0) {
        wantResult = 1;
    } else if (behind == 0) {
        wantResult = 0;  // both sizes negative: no image to reduce
    } else {
        std::vector<Word> own(room, 0);
        fz::Probe probe(0);
        const std::uint8_t generated = vesk_palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(own.data()),
                                                            110, reinterpret_cast<const VeskPixel*>(original.data()),
                                                            o.width, o.height);
        if (generated == 0) {
            wantResult = 0;
        } else {
            wantResult = vesk_colorReplaceFBm(reinterpret_cast<VeskPixel*>(want.data()),
                                              static_cast<std::int32_t>(behind),
                                              reinterpret_cast<const VeskPaletteEntry*>(own.data()),
                                              std::min<std::int32_t>(requested, generated));
        }
    }
    vt::Guarded<std::int32_t> m(1);
    m[0] = requested;
    failed = false;
    const std::uint8_t result = fz::probed(o.failAt, failed, [&] {
        return vesk_reduceColorsBm(o.nullPixels ? nullptr : image.data(), o.width, o.height, m.data());
    });
    FUZZ_CHECK(image.guardsIntact() && m.guardsIntact());
    FUZZ_CHECK(m[0] == requested);
    if (failed) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(image.matches(original.data()));
        return 0;
    }
    FUZZ_CHECK(result == wantResult);
    FUZZ_CHECK(image.matches(want.data()));
#ifndef _WIN32
    if (viaHandles && behind > 0 && !o.nullPixels) {
        std::vector<Word> copy = original;
        vt::TestBitmap bitmap(copy.data(), o.width, o.height);
        fz::Probe probe(0);
        FUZZ_CHECK(vesk_reduceColors(bitmap.get(), m.data()) == result);
        FUZZ_CHECK(copy == want);
    }
#endif
    return 0;
}

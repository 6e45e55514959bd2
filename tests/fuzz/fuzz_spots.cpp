// Spot removal on fuzzed images (few colours, so that regions form, or any
// words), sizes and tuning values. A success leaves every mark byte 0 and
// only colours the image had before; a refused size touches nothing; a
// failed allocation keeps the colours and clears the marks; the handle
// variant gives what its raw twin gives.
#include <unordered_set>

#include "fuzz_support.h"

using fz::Word;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const fz::Opening o = fz::opening(in, 96);
    const std::int32_t spotFactor = in.tuning({2, 10, 100, 1000});
    const std::int32_t colorThreshold = in.tuning({0, 20, 441, 442, -2});
    const std::size_t behind = fz::pixelsBehind(o.width, o.height);
    const std::vector<Word> original = in.image(behind, in.alphabet(6));
    vt::Guarded<VeskPixel> image(original);
    bool failed = false;
    const std::uint8_t result = fz::probed(o.failAt, failed, [&] {
        return vesk_dellSmallSpotsBm(o.nullPixels ? nullptr : image.data(), o.width, o.height, spotFactor,
                                     colorThreshold);
    });
    FUZZ_CHECK(image.guardsIntact());
    const Word* out = fz::words(image);
    if (o.nullPixels || behind == 0) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(!failed);
        FUZZ_CHECK(image.matches(original.data()));
        return 0;
    }
    if (failed) {
        FUZZ_CHECK(result == 0);
        for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(out[i] == fz::colorOf(original[i]));
        return 0;
    }
    FUZZ_CHECK(result == 1);
    std::unordered_set<Word> before;
    for (const Word w : original) before.insert(fz::colorOf(w));
    for (std::size_t i = 0; i < behind; ++i) {
        FUZZ_CHECK(fz::markOf(out[i]) == 0);
        FUZZ_CHECK(before.count(out[i]) == 1);
    }

#ifndef _WIN32
    std::vector<Word> viaHandle = original;
    {
        vt::TestBitmap bitmap(viaHandle.data(), o.width, o.height);
        fz::Probe probe(0);
        FUZZ_CHECK(vesk_dellSmallSpots(bitmap.get(), spotFactor, colorThreshold) == result);
    }
    for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(viaHandle[i] == out[i]);
#endif
    return 0;
}

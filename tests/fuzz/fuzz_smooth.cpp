// The smoothing filter on fuzzed images, sizes, gradient floors and reserved
// values. Sizes it refuses and failed allocations leave the pixels as they
// were; a success marks every pixel 0 or 1; the reserved argument changes
// nothing; the handle variant gives what its raw twin gives.
#include "fuzz_support.h"

using fz::Word;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    const long failAt = fz::failurePoint(in);
    std::int32_t width = 0, height = 0;
    in.dimensions(40, width, height);
    const std::int32_t gradientFloor = in.tuning({2, 16, 64, 255, 256});
    const std::int32_t reserved = in.int32();
    const std::int32_t otherReserved = in.int32() ^ 0x5A5A5A5A;
    const std::size_t behind = fz::pixelsBehind(width, height);
    const std::vector<Word> original = in.image(behind, in.alphabet(12));
    vt::Guarded<VeskPixel> image(original);
    bool failed = false;
    const std::uint8_t result = fz::probed(failAt, failed, [&] {
        return vesk_filterSEP2Bm(image.data(), width, height, reserved, gradientFloor);
    });
    FUZZ_CHECK(image.guardsIntact());
    const bool refused = width < 5 || height < 5;
    if (refused || failed) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(image.matches(original.data()));
        if (refused) FUZZ_CHECK(!failed);
        return 0;
    }
    FUZZ_CHECK(result == 1);
    const Word* out = fz::words(image);
    for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(fz::markOf(out[i]) <= 1);

    // Another reserved value, and the handle variant.
    vt::Guarded<VeskPixel> again(original);
    {
        fz::Probe probe(0);
        FUZZ_CHECK(vesk_filterSEP2Bm(again.data(), width, height, otherReserved, gradientFloor) == 1);
    }
    FUZZ_CHECK(again.guardsIntact());
    FUZZ_CHECK(again.matches(out));
#ifndef _WIN32
    std::vector<Word> viaHandle = original;
    {
        vt::TestBitmap bitmap(viaHandle.data(), width, height);
        fz::Probe probe(0);
        FUZZ_CHECK(vesk_filterSEP2(bitmap.get(), gradientFloor) == 1);
    }
    for (std::size_t i = 0; i < behind; ++i) FUZZ_CHECK(viaHandle[i] == out[i]);
#endif
    return 0;
}

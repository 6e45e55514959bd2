// Similarity test and erosion: a pixel close to its blurred colour is kept
// with that colour (Smooth), any other keeps its own colour (Detail); then
// the Smooth set is worn away around Detail pixels. The erosion visits the
// interior column by column, and a pixel turned before its own visit spreads
// nothing, so its result depends on that order and is not a plain dilation.
#include "smooth/stages.h"

namespace vesk {

Array<Word> buildSmoothMask(const Word* source, std::int32_t width, std::int32_t height,
                            const Word* blurred, std::int32_t threshold) noexcept {
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    Array<Word> work(n, false);
    if (!work) return work;
    Word* out = work.get();
    for (std::size_t i = 0; i < n; ++i) {
        const Word s = source[i];
        const Word b = blurred[i];
        const int dg = greenOf(s) - greenOf(b);
        const int dr = redOf(s) - redOf(b);
        const int db = blueOf(s) - blueOf(b);
        const int sum = (dg < 0 ? -dg : dg) + (dr < 0 ? -dr : dr) + (db < 0 ? -db : db);
        out[i] = sum < threshold ? colorBits(b) | static_cast<Word>(Smooth) << 24
                                 : colorBits(s);
    }
    return work;
}

void erodeSmoothMask(Word* work, std::int32_t width, std::int32_t height) noexcept {
    const std::ptrdiff_t w = width;
    auto setMark = [](Word& p, SmoothMark m) { p = colorBits(p) | static_cast<Word>(m) << 24; };
    for (std::int32_t x = 1; x <= width - 2; ++x)
        for (std::int32_t y = 1; y <= height - 2; ++y) {
            Word* p = work + y * w + x;
            if (smoothMarkOf(*p) != Detail) continue;
            for (std::ptrdiff_t d : {-w - 1, -w, -w + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1},
                                     w - 1, w, w + 1})
                setMark(p[d], Pending);
        }
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i)
        if (smoothMarkOf(work[i]) == Pending) setMark(work[i], Detail);
}

}  // namespace vesk

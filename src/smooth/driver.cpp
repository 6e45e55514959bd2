// The smoothing filter's driver: blur and compare each pixel with its blur,
// erode the smooth set, join flat pixels, then map gradients and rebuild the
// rest by region growing. Images of at least the window keep only bits of
// the marks between the erosion and the later stages, which make their work
// rows again piece by piece (streamed.cpp). Only the last stage writes the
// caller's pixels, each once, after the last memory it needs was had.
#include <cstring>

#include "core/parallel.h"
#include "smooth/smooth.h"
#include "smooth/stages.h"

namespace vesk {

bool smoothImage(CallerWord* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t gradientFloor, int threads) noexcept {
    if (width >= kBlurWindow && height >= kBlurWindow) {
        // Bits alone outlive the blur: the Detail marks, then the pixels the
        // erosion turns, from which the later stages make their rows again.
        const std::size_t words = detailBitWords(width, height);
        Array<DetailBits> turned(words, false);
        if (!turned) return false;
        {
            Array<DetailBits> detail(words, false);
            if (!detail || !blurAndMask(pixels, nullptr, width, height, 10, threads, detail.get())) return false;
            erosionBits(detail.get(), turned.get(), width, height, threads);
        }
        return smoothStreamed(pixels, width, height, turned.get(), gradientFloor, threads);
    }

    // Narrower or lower than the window: the blur copy becomes the work image
    // in place.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t w = static_cast<std::size_t>(width);
    const int bands = bandCount(threads, height, 65536 / width + 1);
    auto eachBand = [&](auto&& work) {
        forBands(bands, height, [&](std::int32_t first, std::int32_t end, int) noexcept {
            work(static_cast<std::size_t>(first) * w, static_cast<std::size_t>(end - first) * w);
            return true;
        });
    };
    Array<Word> work(n, false);
    if (!work) return false;
    eachBand([&](std::size_t at, std::size_t count) noexcept {
        std::memcpy(work.get() + at, pixels + at, count * sizeof(Word));
    });
    if (!boxBlur(work.get(), width, height, kBlurWindow, threads)) return false;
    eachBand([&](std::size_t at, std::size_t count) noexcept {
        buildSmoothMask(pixels + at, static_cast<std::int32_t>(count), 1, work.get() + at, 10);
    });
    if (!erodeSmoothMask(work.get(), width, height, threads)) return false;
    if (!joinFlatSquares(work.get(), width, height, threads)) return false;
    // The caller's pixels are written here alone, row by row as region
    // growing is done with them.
    return rebuildDetailMapped(work.get(), pixels, width, height, gradientFloor, threads, pixels);
}

}  // namespace vesk

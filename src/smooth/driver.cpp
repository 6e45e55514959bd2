// The smoothing filter's driver: blur a copy, build the work image from the
// similarity of each pixel to its blur, erode its smooth set, map gradients,
// then join flat pixels and rebuild the rest by region growing. Every stage
// that can fail runs before the caller's pixels are written, once, at the end.
#include <cstring>

#include "smooth/smooth.h"
#include "smooth/stages.h"

namespace vesk {

bool smoothImage(std::uint32_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t radius, std::int32_t gradientFloor, int threads) noexcept {
    // The gradient map refuses images below 5 in either direction; refusing
    // them here spares the blur whose result would be thrown away.
    if (width < 5 || height < 5) return false;
    if (static_cast<std::int64_t>(width) * height > INT32_MAX / 4) return false;
    if (radius < 0 || radius > (INT32_MAX - 1) / 2) return false;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    // The blur copy becomes the work image in place.
    Array<Word> work(n, false);
    if (!work) return false;
    std::memcpy(work.get(), pixels, n * sizeof(Word));
    if (!boxBlur(work.get(), width, height, 2 * radius + 1)) return false;
    buildSmoothMask(pixels, width, height, work.get(), 10);
    erodeSmoothMask(work.get(), width, height);
    const Array<std::int32_t> map = computeGradientMap(work.get(), width, height);
    if (!map) return false;
    joinFlatSquares(work.get(), width, height);
    rebuildDetail(work.get(), pixels, width, height, map.get(), radius, gradientFloor);
    std::memcpy(pixels, work.get(), n * sizeof(Word));
    return true;
}

}  // namespace vesk

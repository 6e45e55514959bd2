// Region growing, the filter's last stage: every Detail pixel becomes the
// mean of the caller's colors over the 4-connected region that grows from it
// through the low-gradient pixels of its 7 x 7 window (grow_kernel.h). Rows
// are independent; where the processor has AVX2 the kernel built for it in
// growing_avx2.cpp takes them.
#include "core/parallel.h"
#include "core/simd.h"
#include "smooth/grow_kernel.h"
#include "smooth/grow_wide.h"
#include "smooth/stages.h"

namespace vesk {

void rebuildDetailRows(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                       const Gradient* map, std::int32_t gradientFloor, std::int32_t first,
                       std::int32_t end) noexcept {
#ifdef VESK_AVX2
    if (hasAvx2()) {
        rebuildRowsWide(work, pixels, width, height, map, gradientFloor, first, end);
        return;
    }
#endif
#if defined(VESK_SSE2)
    rebuildRowsWith<Sse2Lanes>(work, pixels, width, height, map, gradientFloor, first, end);
#else
    struct NoLanes {};
    rebuildRowsWith<NoLanes>(work, pixels, width, height, map, gradientFloor, first, end);
#endif
}

void rebuildDetail(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                   const Gradient* map, std::int32_t gradientFloor, int threads) noexcept {
    // A rebuilt pixel reads the caller's pixels, the map and its own mark:
    // rows are independent.
    const int bands = bandCount(threads, height, 65536 / width + 1);
    forBands(bands, height, [&](std::int32_t first, std::int32_t end, int) noexcept {
        rebuildDetailRows(work, pixels, width, height, map, gradientFloor, first, end);
        return true;
    });
}

}  // namespace vesk

// The AVX2 builds of the blur (blur_avx2.cpp), the gradient map
// (gradient_avx2.cpp), the neighbour join (join_avx2.cpp) and region growing
// (growing_avx2.cpp), taken at run time where hasAvx2() says the processor
// has AVX2; the same integers as the baseline.
#pragma once

#include <cstdint>

#include "core/simd.h"
#include "smooth/stages.h"

namespace vesk {

#ifdef VESK_AVX2
void rebuildRowsWide(Word* firstRow, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                     const Gradient* map, std::int32_t gradientFloor, std::int32_t first,
                     std::int32_t end) noexcept;

void blurRowsWide(const CallerWord* source, Word* out, std::ptrdiff_t outStride, std::int32_t width,
                  std::int32_t height, std::int32_t threshold, Word* ring, std::int32_t first, std::int32_t end,
                  DetailBits* detail, std::int32_t& made) noexcept;

// Rows first to end - 1 of the neighbour join (join_kernel.h).
void joinRowsWide(Word* work, std::int32_t width, std::int32_t first, std::int32_t end, const Word* above,
                  const Word* below) noexcept;

// The gradient map's full span (gradient_kernel.h).
void fullSpanWide(const Word* const window[5], const Word* centre, std::int32_t* out) noexcept;
#endif

}  // namespace vesk

// The AVX2 build of region growing (growing_avx2.cpp), taken at run time
// where the processor has AVX2; the same integers as the baseline.
#pragma once

#include <cstdint>

#include "smooth/stages.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    defined(__SSE2__) && !defined(VESK_NO_WIDE)
#define VESK_WIDE_GROWING 1
#else
#define VESK_WIDE_GROWING 0
#endif

namespace vesk {

#if VESK_WIDE_GROWING
// True where the processor has AVX2 and POPCNT.
inline bool wideGrowingRuns() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

void rebuildRowsWide(Word* work, const CallerWord* pixels, std::int32_t width, std::int32_t height,
                     const Gradient* map, std::int32_t gradientFloor, std::int32_t first,
                     std::int32_t end) noexcept;
#endif

}  // namespace vesk

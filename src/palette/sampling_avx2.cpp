// Block sampling in sixteen AVX2 lanes, the kernel of sampling_lanes.h
// compiled for AVX2; sampling.cpp calls it where the processor has AVX2.
#include "core/lanes.h"
#include "palette/builder.h"

#ifdef VESK_AVX2
VESK_AVX2_BEGIN
#include "palette/sampling_lanes.h"

namespace vesk {

void sampleBlockRunAvx2(const CallerWord* origin, std::size_t stride, BlockSample* out,
                        std::int32_t runs) noexcept {
    std::int32_t i = 0;
    for (; i + 2 <= runs; i += 2)
        sampleLanes<Avx2Lanes, 2>(origin + static_cast<std::size_t>(i) * kAvx2Blocks * kBlockSide, stride,
                                  out + static_cast<std::size_t>(i) * kAvx2Blocks);
    if (i < runs)
        sampleLanes<Avx2Lanes, 1>(origin + static_cast<std::size_t>(i) * kAvx2Blocks * kBlockSide, stride,
                                  out + static_cast<std::size_t>(i) * kAvx2Blocks);
}

}  // namespace vesk
VESK_AVX2_END
#endif

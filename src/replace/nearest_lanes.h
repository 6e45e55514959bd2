// The nearest of a cell's eight candidates in vector lanes, one pixel per
// 128-bit half (one pixel with SSE2, two with AVX2). Included by replace.cpp
// for the baseline and, between VESK_AVX2_BEGIN and VESK_AVX2_END, by
// replace_avx2.cpp (see core/lanes.h).
#pragma once

#include "core/lane_kernels.h"
#include "core/lanes.h"
#include "replace/lattice.h"

namespace vesk {
namespace {

// The byte mask of the lanes that hold each half's least weighted distance
// from its pixel's channels to its cell's candidates; the lowest set bit of a
// half, halved, is its earliest nearest candidate, as the scalar search keeps
// the first minimum.
template <class V>
inline unsigned nearestMask(typename V::I red, typename V::I green, typename V::I blue,
                            typename V::I pixelRed, typename V::I pixelGreen,
                            typename V::I pixelBlue) noexcept {
    const typename V::I d = weightedDistance<V>(V::sub16(red, pixelRed), V::sub16(green, pixelGreen),
                                                V::sub16(blue, pixelBlue));
    typename V::I m = V::min16(d, V::template shuffle32<0x4E>(d));
    m = V::min16(m, V::template shuffle32<0xB1>(m));
    m = V::min16(m, V::template shuffle16<0xB1>(m));
    return V::byteMask(V::equal16(d, m));
}

}  // namespace
}  // namespace vesk

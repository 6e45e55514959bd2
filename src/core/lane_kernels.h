// Lane helpers that more than one kernel uses, written once over the vector
// operations of core/lanes.h. Like a kernel header, this takes the
// instruction set of the place where it is first included: the baseline file
// of a stage includes it plainly, the AVX2 file between VESK_AVX2_BEGIN and
// VESK_AVX2_END (through its kernel header), and the unnamed namespace keeps
// the two compiled forms apart.
#pragma once

#include "core/lanes.h"

namespace vesk {
namespace {

// weightedColorDistance per 16-bit lane from signed channel differences:
// 3|dr| + 4|dg| + 2|db|, at most 9000 for differences within +-1000.
template <class V>
inline typename V::I weightedDistance(typename V::I dr, typename V::I dg, typename V::I db) noexcept {
    const typename V::I r = V::abs16(dr), g = V::abs16(dg), b = V::abs16(db);
    return V::add16(V::add16(r, V::template shiftLeft16<1>(r)),
                    V::add16(V::template shiftLeft16<2>(g), V::template shiftLeft16<1>(b)));
}

}  // namespace
}  // namespace vesk

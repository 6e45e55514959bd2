// Every peer runs on one thread, like the library: OpenMP (used by the
// quantizer and the image suite) is limited here, the others by their own
// switches in their files.
#pragma once

#ifdef VESK_BENCH_OPENMP
#include <omp.h>
#endif

namespace bench {

inline void singleThreadedOpenMp() {
#ifdef VESK_BENCH_OPENMP
    omp_set_num_threads(1);
#endif
}

}  // namespace bench

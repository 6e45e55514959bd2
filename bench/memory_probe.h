// Working memory of one call, for the memory column of the comparison. The
// benchmark binary counts every heap block that the process holds (the
// library's and the peers' alike), so one probe around a call sees its peak.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>

namespace bench {

// False where the counting allocator is compiled out (sanitizer builds,
// C libraries other than glibc); the memory counters are then not reported.
bool memoryProbeAvailable();

// Bytes in use now, over the whole process.
long long heapBytesInUse();

// Peak heap use above the level at construction, for the probe's lifetime.
class PeakProbe {
public:
    PeakProbe();
    long long peakBytes() const;

private:
    long long base_;
};

// Runs call once under a probe and reports its peak working memory as the
// counter "B/px" (bytes per pixel of the image), before the timed loop.
template <class Call>
void reportWorkingMemory(benchmark::State& state, double pixels, Call&& call) {
    if (!memoryProbeAvailable()) return;
    long long peak = 0;
    {
        PeakProbe probe;
        call();
        peak = probe.peakBytes();
    }
    state.counters["B/px"] = static_cast<double>(peak) / pixels;
    state.counters["KiB"] = static_cast<double>(peak) / 1024.0;
}

}  // namespace bench

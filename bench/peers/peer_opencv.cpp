// Peer: OpenCV's edge-preserving filters and its connected-component
// labelling, on one thread. Images are converted to its 3-channel layout
// once outside the timing; outputs are allocated before the timed loop.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <cstdint>
#include <vector>

#include "../fixtures.h"
#include "../memory_probe.h"
#include "peer_threads.h"

namespace {

using bench::Photo;

// Both settings hold beyond this call, so each benchmark here applies them before it touches an
// image.
void oneThread() {
    cv::setNumThreads(1);
    bench::singleThreadedOpenMp();
}

// Writes the low byte first, which gives OpenCV's blue, green, red order, and drops the mark byte:
// 0x00FF8040 becomes 0x40, 0x80, 0xFF. Rows are addressed through ptr because a matrix may have
// its own row stride.
cv::Mat bgrOf(const Photo& p) {
    cv::Mat out(p.height, p.width, CV_8UC3);
    for (int y = 0; y < p.height; ++y) {
        std::uint8_t* row = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < p.width; ++x) {
            const std::uint32_t w = p.words[static_cast<std::size_t>(y) * p.width + x];
            row[3 * x + 0] = static_cast<std::uint8_t>(w);
            row[3 * x + 1] = static_cast<std::uint8_t>(w >> 8);
            row[3 * x + 2] = static_cast<std::uint8_t>(w >> 16);
        }
    }
    return out;
}

// The calls leave their source alone, so nothing is restored between iterations. The memory probe
// runs call once before the loop, so buffers that call allocates on first use and then keeps are
// counted there and not timed.
template <class Call>
void timeFilter(benchmark::State& state, const Photo& p, Call call) {
    bench::reportWorkingMemory(state, p.width * static_cast<double>(p.height), call);
    for (auto _ : state) {
        call();
        benchmark::ClobberMemory();
    }
    bench::setRate(state, p);
}

void bilateral(benchmark::State& state, const Photo& p, int diameter) {
    oneThread();
    const cv::Mat src = bgrOf(p);
    // With size and type already matching, the filter reuses this buffer, so the output counts
    // neither as working memory nor as time.
    cv::Mat dst(src.size(), src.type());
    timeFilter(state, p, [&] { cv::bilateralFilter(src, dst, diameter, 50, 50); });
}


// The recursive (domain transform) filter with its default sigmas.
void edgePreserving(benchmark::State& state, const Photo& p) {
    oneThread();
    const cv::Mat src = bgrOf(p);
    cv::Mat dst(src.size(), src.type());
    timeFilter(state, p, [&] { cv::edgePreservingFilter(src, dst, cv::RECURS_FILTER, 60, 0.4f); });
}

// Labelling of the 8-colour photo as a user of the peer would do it: a mask
// per colour, then 4-connected components with their statistics.
void labelPerColor(benchmark::State& state, const Photo& p) {
    oneThread();
    const cv::Mat src = bgrOf(p);
    const std::vector<std::uint32_t> colors = bench::distinctColors(p);
    cv::Mat mask(src.size(), CV_8UC1), labels(src.size(), CV_32S), stats, centroids;
    long long components = 0;
    timeFilter(state, p, [&] {
        // Reset per call, so the counter reports one run and not the sum over the probe and all
        // iterations.
        components = 0;
        for (std::uint32_t c : colors) {
            const cv::Scalar bgr(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
            // Equal lower and upper bounds select exact matches only; the scalar follows the
            // channel order that bgrOf writes.
            cv::inRange(src, bgr, bgr, mask);
            components += cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
        }
        benchmark::DoNotOptimize(components);
    });
    state.counters["colours"] = static_cast<double>(colors.size());
    state.counters["components"] = static_cast<double>(components);
}

// The initializer runs before main, so the benchmarks are registered by the time the library looks
// them up.
const bool registered = [] {
    const unsigned where = bench::kMosaic | bench::kScaled;
    bench::registerOn("Peer/CvBilateral7", where,
                      [](benchmark::State& state, const Photo& p) { bilateral(state, p, 7); });
    bench::registerOn("Peer/CvBilateral9", where,
                      [](benchmark::State& state, const Photo& p) { bilateral(state, p, 9); });
    bench::registerOn("Peer/CvEdgePreserving", where, edgePreserving);
    // The reduction happens inside the lambda, so it is made only when this benchmark runs, and
    // before any timing starts.
    bench::registerOn("Peer/CvLabelPerColour", where, [](benchmark::State& state, const Photo& p) {
        labelPerColor(state, bench::reducedPhoto(p));
    });
    bench::registerOn("Peer/CvLabelPerColourPeerReduced", bench::kMosaic,
                      [](benchmark::State& state, const Photo& p) {
                          const Photo* reduced = bench::peerReducedPhoto(p);
                          if (!reduced) {
                              state.SkipWithError("built without the peer quantizer");
                              return;
                          }
                          labelPerColor(state, *reduced);
                      });
    return true;
}();

}  // namespace

// Threads on one image: every operation of the C++ interface on the 16 MP
// mosaic of the large photos at 1 and at N threads, and the peers that use
// several threads (OpenCV's bilateral filter, the imagequant quantizer) at
// one thread and at all of theirs, in one run. Rounds go through every job
// in turn, so a change of machine load touches them all alike; the table
// gives the median of each job's rounds.
//
//   vesk_threads_bench [--threads N] [--rounds R]      (defaults 8 and 7)
#include <libimagequant.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../photos.h"
#include "vesk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a list of jobs, each an untimed preparation and a timed run, and then works through the
// whole list once per round. The vesk jobs that change pixels share one work buffer, which their
// preparation refills from the mosaic, so no job sees what another left behind. Jobs keep
// references to buffers that live in main, so those must stay in place until the last round is
// done. Each run adds one time to its job, and the report is made from these at the end.
struct Job {
    std::string name;
    std::function<void()> prepare;  // untimed: fresh input
    std::function<void()> run;      // timed
    std::vector<double> seconds;
};

// Takes a copy, so the caller's times keep their order. Needs at least one value: seven give index
// 3, the middle one, and four give index 2, the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The quantizer at speed 10 for 8 colours; with remap also the indexed image.
void quantize(const bench::Photo& p, const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& out,
              bool remap) {
    liq_attr* attr = liq_attr_create();
    liq_set_speed(attr, 10);
    liq_set_max_colors(attr, 8);
    liq_image* image = liq_image_create_rgba(attr, rgba.data(), p.width, p.height, 0);
    liq_result* result = nullptr;
    // remap comes last in the condition, so the quantizer does its full work in either case and
    // only the writing of indexes is left out. out needs one byte per pixel.
    if (image && liq_image_quantize(image, attr, &result) == LIQ_OK && remap) {
        liq_set_dithering_level(result, 0);
        liq_write_remapped_image(result, image, out.data(), out.size());
    }
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    int rounds = 7;
    // Reads the arguments in pairs of name and value; an unknown name is passed over with its
    // value, as is a single word left at the end.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    }
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const bench::Photo& mosaic = bench::mosaicPhoto();
    const std::int32_t w = mosaic.width, h = mosaic.height;
    std::vector<std::uint32_t> work(mosaic.words.size());
    // Copies into the existing storage, so the pointer taken from work below stays valid; work
    // must not be resized.
    auto fresh = [&] { std::copy(mosaic.words.begin(), mosaic.words.end(), work.begin()); };
    VeskPixel* pixels = reinterpret_cast<VeskPixel*>(work.data());
    const VeskPixel* source = reinterpret_cast<const VeskPixel*>(mosaic.words.data());
    std::vector<VeskPaletteEntry> palette(256);
    std::vector<VeskPaletteEntry> sixteen(16);
    {
        std::vector<VeskPaletteEntry> p(256);
        // Made once, outside the timings, so the mapping jobs use the same colours at every thread
        // count. The call needs room for 256 entries although only the first 16 are kept.
        vesk::palleteCreateBm(p.data(), 110, source, w, h, 1);
        std::copy(p.begin(), p.begin() + 16, sixteen.begin());
    }
    const std::int32_t colors = 8;
    const cv::Mat bgr = [&] {
        cv::Mat out(h, w, CV_8UC3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = mosaic.words[static_cast<std::size_t>(y) * w + x];
                // Going through ptr(y) respects the row step of the Mat. The word 0x112233 is
                // stored as 33, 22, 11, the blue-first order of OpenCV.
                std::uint8_t* px = out.ptr<std::uint8_t>(y) + 3 * x;
                px[0] = static_cast<std::uint8_t>(v);
                px[1] = static_cast<std::uint8_t>(v >> 8);
                px[2] = static_cast<std::uint8_t>(v >> 16);
            }
        return out;
    }();
    // Allocated in advance with the right size and type, so the filter can reuse it and the first
    // round pays for no allocation. It is separate from bgr because the bilateral filter does not
    // work in place.
    cv::Mat filtered(bgr.size(), bgr.type());
    const std::vector<std::uint8_t> rgba = bench::rgbaOf(mosaic);
    std::vector<std::uint8_t> indexed(mosaic.words.size());

    std::vector<Job> jobs;
    // For jobs that only read the mosaic and need no fresh input.
    auto nothing = [] {};
    // The jobs run after this loop has ended, so t is captured by value. If threads equals 1 or
    // all, the same jobs are listed and measured twice.
    for (const int t : {1, threads, all}) {
        const std::string at = " @" + std::to_string(t);
        jobs.push_back({"vesk smoothing" + at, fresh, [&, t] { vesk::filterSEP2Bm(pixels, w, h, 0, 100, t); }, {}});
        jobs.push_back({"vesk palette" + at, nothing,
                        [&, t] { vesk::palleteCreateBm(palette.data(), 110, source, w, h, t); }, {}});
        jobs.push_back({"vesk reduce 8" + at, fresh, [&, t] { vesk::reduceColorsBm(pixels, w, h, &colors, t); }, {}});
        jobs.push_back({"vesk map 16" + at, fresh, [&, t] { vesk::colorReplaceFBm(pixels, w * h, sixteen.data(), 16, t); }, {}});
        // Despeckling is timed on an image already reduced to flat colours. The reduction is
        // repeated before every run, because the last run changed the pixels, and it uses all
        // threads since it is not timed.
        jobs.push_back({"vesk despeckle 5,10 of reduce 8" + at,
                        [&] {
                            fresh();
                            vesk::reduceColorsBm(pixels, w, h, &colors, all);
                        },
                        [&, t] { vesk::dellSmallSpotsBm(pixels, w, h, 5, 10, t); }, {}});
    }
    // These thread counts are settings of the whole process rather than arguments, and jobs with
    // different counts alternate, so each preparation sets its own again before the clock starts.
    for (const int t : {1, all}) {
        const std::string at = " @" + std::to_string(t);
        jobs.push_back({"OpenCV bilateral d=7" + at, [t] { cv::setNumThreads(t); },
                        [&] { cv::bilateralFilter(bgr, filtered, 7, 50, 50); }, {}});
        jobs.push_back({"imagequant speed 10, 8 colours, remap" + at, [t] { omp_set_num_threads(t); },
                        [&] { quantize(mosaic, rgba, indexed, true); }, {}});
        jobs.push_back({"imagequant speed 10, 8 colours, palette" + at, [t] { omp_set_num_threads(t); },
                        [&] { quantize(mosaic, rgba, indexed, false); }, {}});
    }
    for (int r = 0; r < rounds; ++r)
        for (Job& job : jobs) {
            job.prepare();
            // Started after the preparation, so refilling the buffer or setting the thread count
            // is not part of the result.
            const auto start = Clock::now();
            job.run();
            job.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    std::printf("%d x %d mosaic, %d rounds, medians; %d hardware threads\n", w, h, rounds, all);
    // Speed is the mosaic's megapixels over the median: at 5120 x 3200, 16.384 MP in 0.1 s prints
    // as 100.0 ms and 163.8 MP/s.
    for (const Job& job : jobs)
        std::printf("%-46s %8.1f ms %8.1f MP/s\n", job.name.c_str(), 1e3 * median(job.seconds),
                    mosaic.megapixels() / median(job.seconds));
    return 0;
}

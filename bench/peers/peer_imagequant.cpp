// Peer: the imagequant quantizer, single-threaded and without dithering, on
// the same photos as the library. Its input is RGBA with opaque alpha,
// converted once outside the timing.
#include <benchmark/benchmark.h>
#include <libimagequant.h>

#include <cstdint>
#include <vector>

#include "../fixtures.h"
#include "../memory_probe.h"
#include "peer_threads.h"

namespace {

using bench::Photo;

// Quantizes to `colours` at `speed`; with remap, also writes the 8-bit
// indexed image. False when the quantizer reports an error.
bool quantize(const Photo& p, const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& out,
              int speed, int colors, bool remap) {
    liq_attr* attr = liq_attr_create();
    liq_set_speed(attr, speed);
    liq_set_max_colors(attr, colors);
    liq_image* image = liq_image_create_rgba(attr, rgba.data(), p.width, p.height, 0);
    liq_result* result = nullptr;
    bool ok = image && liq_image_quantize(image, attr, &result) == LIQ_OK;
    if (ok && remap) {
        liq_set_dithering_level(result, 0);
        ok = liq_write_remapped_image(result, image, out.data(), out.size()) == LIQ_OK;
    }
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
    return ok;
}

void runQuantize(benchmark::State& state, const Photo& p, int speed, bool remap) {
    bench::singleThreadedOpenMp();
    const std::vector<std::uint8_t> rgba = bench::rgbaOf(p);
    std::vector<std::uint8_t> out(p.words.size());
    bench::reportWorkingMemory(state, static_cast<double>(out.size()),
                               [&] { quantize(p, rgba, out, speed, 8, remap); });
    for (auto _ : state) {
        if (!quantize(p, rgba, out, speed, 8, remap)) {
            state.SkipWithError("quantizer failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    bench::setRate(state, p);
}


// Remap onto a fixed 16-entry palette (the one the library's replacement
// benchmark uses), made once from fixed colours; speed 10 remaps fastest.
void remap16(benchmark::State& state, const Photo& p) {
    bench::singleThreadedOpenMp();
    const std::vector<std::uint8_t> rgba = bench::rgbaOf(p);
    std::vector<std::uint8_t> out(p.words.size());
    const std::vector<VeskPaletteEntry> pal = bench::paletteFrom(p, 16);

    liq_attr* attr = liq_attr_create();
    liq_set_max_colors(attr, 16);
    liq_set_speed(attr, 10);
    liq_histogram* hist = liq_histogram_create(attr);
    std::vector<liq_histogram_entry> entries;
    for (const VeskPaletteEntry& e : pal) {
        const liq_color c{e.red, e.green, e.blue, 255};
        liq_histogram_add_fixed_color(hist, c, 0);
        entries.push_back({c, 1});
    }
    liq_histogram_add_colors(hist, attr, entries.data(), static_cast<int>(entries.size()), 0);
    liq_result* result = nullptr;
    if (liq_histogram_quantize(hist, attr, &result) != LIQ_OK) {
        state.SkipWithError("fixed palette refused");
    } else {
        liq_set_dithering_level(result, 0);
        // The image is wrapped once: the quantizer keeps its converted pixels
        // between remaps, the fastest way to call it (wrapping per call
        // costs it about 10 %).
        liq_image* image = liq_image_create_rgba(attr, rgba.data(), p.width, p.height, 0);
        auto remap = [&] {
            return image && liq_write_remapped_image(result, image, out.data(), out.size()) == LIQ_OK;
        };
        const liq_palette* used = liq_get_palette(result);
        if (used->count != 16) state.SkipWithError("palette is not the 16 fixed colours");
        bench::reportWorkingMemory(state, static_cast<double>(out.size()), remap);
        for (auto _ : state) {
            if (!remap()) {
                state.SkipWithError("remap failed");
                break;
            }
            benchmark::ClobberMemory();
        }
        if (image) liq_image_destroy(image);
        liq_result_destroy(result);
    }
    liq_histogram_destroy(hist);
    liq_attr_destroy(attr);
    bench::setRate(state, p);
}

const bool registered = [] {
    const unsigned where = bench::kMosaic | bench::kScaled;
    bench::registerOn("Peer/LiqReduce8Speed10", where,
                      [](benchmark::State& state, const Photo& p) { runQuantize(state, p, 10, true); });
    bench::registerOn("Peer/LiqReduce8Speed4", where,
                      [](benchmark::State& state, const Photo& p) { runQuantize(state, p, 4, true); });
    bench::registerOn("Peer/LiqQuantize8Speed10", where,
                      [](benchmark::State& state, const Photo& p) { runQuantize(state, p, 10, false); });
    bench::registerOn("Peer/LiqRemap16Speed10", where, remap16);
    return true;
}();

}  // namespace

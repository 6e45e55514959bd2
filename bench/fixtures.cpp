/*
 * Makes the derived inputs and the rate counters that the benchmarks share. Both 8-colour
 * reductions write to a copy or a new image, so the source photo stays as it was. Their results
 * are cached by the source's address and handed out by reference or pointer, which relies on that
 * photo staying at its address for the whole run. A failed reduction ends the process, so callers
 * never receive a half-made image.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#ifdef VESK_BENCH_LIQ
#include <libimagequant.h>
#endif

namespace bench {
namespace {

// Subject::image is a plain function pointer without parameters, so the index moves into the
// template argument and each instance is its own function.
template <int I>
const Photo& large() { return largePhoto(I); }
const Photo& scaledSmall() { return photo(benchPhotoName(), 1); }
const Photo& scaledLarge() { return photo(benchPhotoName(), 12); }

}  // namespace

const std::vector<Subject>& subjects() {
    // Built on the first call, so registration from another file's static initializer finds it
    // ready whatever the initialization order.
    static const std::vector<Subject> all = {
        {largePhotoName(0), kPhotos, large<0>}, {largePhotoName(1), kPhotos, large<1>},
        {largePhotoName(2), kPhotos, large<2>}, {largePhotoName(3), kPhotos, large<3>},
        {"mosaic", kMosaic, mosaicPhoto},       {"MP:1", kScaled, scaledSmall},
        {"MP:12", kScaled, scaledLarge},
    };
    return all;
}

void setRate(benchmark::State& state, const Photo& p) {
    // kIsRate divides by the elapsed time: 10 iterations on 12 megapixels give 120, and over 2 s
    // that is 60 MP/s. The leading double keeps width times height out of int arithmetic.
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
}

void timeMemcpy(benchmark::State& state, const Photo& p) {
    std::vector<std::uint32_t> out(p.words.size());
    for (auto _ : state) {
        std::memcpy(out.data(), p.words.data(), p.words.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRate(state, p);
}

// Takes the middle pixel of each of n equal strides: 1600 pixels and n = 16 give step 100 and
// indexes 50, 150, up to 1550. n must be above zero; duplicate colours are kept.
std::vector<VeskPaletteEntry> paletteFrom(const Photo& p, int n) {
    std::vector<VeskPaletteEntry> pal(static_cast<std::size_t>(n));
    const std::size_t step = p.words.size() / static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t w = p.words[step * static_cast<std::size_t>(i) + step / 2] & 0xFFFFFFu;
        std::memcpy(&pal[static_cast<std::size_t>(i)], &w, 4);
    }
    return pal;
}

const Photo& reducedPhoto(const Photo& source) {
    // std::map keeps its nodes in place, so references returned earlier survive later insertions.
    static std::map<const Photo*, Photo> cache;
    auto found = cache.find(&source);
    if (found != cache.end()) return found->second;
    Photo p = source;
    const std::int32_t count = 8;
    if (!vesk_reduceColorsBm(reinterpret_cast<VeskPixel*>(p.words.data()), p.width, p.height, &count)) {
        std::fprintf(stderr, "colour reduction failed\n");
        std::exit(1);
    }
    for (auto& w : p.words) w &= 0xFFFFFFu;
    return cache[&source] = std::move(p);
}

const Photo* peerReducedPhoto(const Photo& source) {
#ifdef VESK_BENCH_LIQ
    static std::map<const Photo*, Photo> cache;
    auto found = cache.find(&source);
    if (found != cache.end()) return &found->second;
    std::vector<std::uint8_t> rgba = rgbaOf(source);
    std::vector<std::uint8_t> indices(source.words.size());
    liq_attr* attr = liq_attr_create();
    liq_set_max_colors(attr, 8);
    liq_image* image = liq_image_create_rgba(attr, rgba.data(), source.width, source.height, 0);
    liq_result* result = nullptr;
    bool ok = image && liq_image_quantize(image, attr, &result) == LIQ_OK;
    if (ok) {
        liq_set_dithering_level(result, 0);
        ok = liq_write_remapped_image(result, image, indices.data(), indices.size()) == LIQ_OK;
    }
    Photo p;
    if (ok) {
        // The palette belongs to result, so its colours are copied into p before the destroy calls
        // below.
        const liq_palette* pal = liq_get_palette(result);
        p.width = source.width;
        p.height = source.height;
        p.words.resize(source.words.size());
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const liq_color c = pal->entries[indices[i]];
            p.words[i] = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
        }
    }
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
    if (!ok) {
        std::fprintf(stderr, "the peer's colour reduction failed\n");
        std::exit(1);
    }
    return &(cache[&source] = std::move(p));
#else
    (void)source;
    return nullptr;
#endif
}

const Photo& reducedPhoto(double megapixels) { return reducedPhoto(photo(benchPhotoName(), megapixels)); }

std::vector<std::uint32_t> distinctColors(const Photo& p) {
    std::vector<std::uint32_t> out;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t w : p.words)
        if (seen.insert(w & 0xFFFFFFu).second) out.push_back(w & 0xFFFFFFu);
    return out;
}

const Photo& benchPhoto(const benchmark::State& state) {
    return photo(benchPhotoName(), static_cast<double>(state.range(0)));
}

}  // namespace bench

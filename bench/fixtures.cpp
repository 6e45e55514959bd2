#include "fixtures.h"

#include <cstring>
#include <map>
#include <unordered_set>

namespace bench {

void setRate(benchmark::State& state, const Photo& p) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * p.width * p.height / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["MP"] = p.megapixels();
}

std::vector<PaletteEntry> paletteFrom(const Photo& p, int n) {
    std::vector<PaletteEntry> pal(static_cast<std::size_t>(n));
    const std::size_t step = p.words.size() / static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t w = p.words[step * static_cast<std::size_t>(i) + step / 2] & 0xFFFFFFu;
        std::memcpy(&pal[static_cast<std::size_t>(i)], &w, 4);
    }
    return pal;
}

const Photo& reducedPhoto(double megapixels) {
    static std::map<double, Photo> cache;
    auto found = cache.find(megapixels);
    if (found != cache.end()) return found->second;
    Photo p = photo(benchPhotoName(), megapixels);
    const std::int32_t count = 8;
    vesk_reduceColorsBm(reinterpret_cast<Pixel*>(p.words.data()), p.width, p.height, &count);
    for (auto& w : p.words) w &= 0xFFFFFFu;
    return cache[megapixels] = std::move(p);
}

std::vector<std::uint32_t> distinctColours(const Photo& p) {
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

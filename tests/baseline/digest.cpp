// Prints one digest per export over a fixed set of generated images. Built
// twice, against the library as it ships (whose AVX2 paths run where the
// processor has AVX2) and against a build with only the SSE2 baseline
// (VESK_NO_WIDE); equal output shows that both give the same bits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vesk.h"

namespace {

std::uint32_t state = 12345;
std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::uint64_t fold(const void* data, std::size_t bytes, std::uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Noise, flat tiles with slight noise, and smooth ramps: every path meets
// both runs of equal words and busy detail. Widths reach past the 16 and 8
// block batches and the 256-pixel strips, with remainders.
std::vector<std::uint32_t> image(int kind, int width, int height) {
    std::vector<std::uint32_t> img(static_cast<std::size_t>(width) * height);
    for (int i = 0; i < width * height; ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>(i % width), y = static_cast<std::uint32_t>(i / width);
        std::uint32_t c;
        if (kind == 0)
            c = next();
        else if (kind == 1)
            c = ((x / 7 + y / 5) % 4) * 0x3F2F1Fu + (next() & 0x070707u);
        else
            c = (x * 3 + y * 0x300u + (next() & 0x030303u)) & 0xFFFFFFu;
        img[static_cast<std::size_t>(i)] = (c & 0xFFFFFFu) | (next() & 0xFF000000u);
    }
    return img;
}

}  // namespace

int main() {
    std::uint64_t h[6];
    for (std::uint64_t& v : h) v = 1469598103934665603ull;
    for (int t = 0; t < 60; ++t) {
        const int width = 5 + static_cast<int>(next() % 700), height = 5 + static_cast<int>(next() % 60);
        const std::vector<std::uint32_t> img = image(t % 3, width, height);
        const std::size_t bytes = img.size() * 4;

        std::vector<std::uint32_t> a = img;
        const uint8_t fa = vesk_filterSEP2Bm(reinterpret_cast<VeskPixel*>(a.data()), width, height, 0,
                                             static_cast<int32_t>(next() % 400));
        h[0] = fold(&fa, 1, fold(a.data(), bytes, h[0]));

        std::vector<std::uint32_t> b = img;
        const int32_t colors = 1 + static_cast<int32_t>(next() % 16);
        const uint8_t rb = vesk_reduceColorsBm(reinterpret_cast<VeskPixel*>(b.data()), width, height, &colors);
        h[1] = fold(&rb, 1, fold(b.data(), bytes, h[1]));

        std::vector<std::uint32_t> c = img;
        const uint8_t sc = vesk_dellSmallSpotsBm(reinterpret_cast<VeskPixel*>(c.data()), width, height, 5, 10);
        h[2] = fold(&sc, 1, fold(c.data(), bytes, h[2]));

        VeskPaletteEntry palette[256];
        std::memset(palette, 0, sizeof palette);
        const int count = vesk_palleteCreateBm(palette, 110, reinterpret_cast<const VeskPixel*>(img.data()), width,
                                               height);
        h[3] = fold(palette, sizeof palette, fold(&count, sizeof count, h[3]));

        std::vector<std::uint32_t> d = img;
        const uint8_t rd = vesk_colorReplaceFBm(reinterpret_cast<VeskPixel*>(d.data()),
                                                static_cast<int32_t>(d.size()), palette, count);
        h[4] = fold(&rd, 1, fold(d.data(), bytes, h[4]));

        std::vector<std::uint32_t> f = img;
        const int32_t rf = vesk_reduceFineBm(reinterpret_cast<VeskPixel*>(f.data()), width, height, colors + 1);
        h[5] = fold(&rf, sizeof rf, fold(f.data(), bytes, h[5]));
    }
    const char* names[6] = {"vesk_filterSEP2Bm", "vesk_reduceColorsBm", "vesk_dellSmallSpotsBm",
                            "vesk_palleteCreateBm", "vesk_colorReplaceFBm", "vesk_reduceFineBm"};
    for (int i = 0; i < 6; ++i)
        std::printf("%s %016llx\n", names[i], static_cast<unsigned long long>(h[i]));
    return 0;
}

// The native side of the page's test: decodes an image with the tool's own
// reader, runs the page's steps through the native library on one thread,
// and prints the digests of the input and the result and the time of the
// work. Steps: smooth:G, reduce:N (classic), fine:N, despeckle:F,D, and
// replace:RRGGBB.R,RRGGBB.R,... (R the role: 0 normal, 1 background,
// 2 to-background). Not installed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_file.h"
#include "vesk.h"

namespace {

// FNV-1a over red, green, blue of every pixel, as the page computes it.
unsigned digest(const std::vector<std::uint32_t>& words) {
    std::uint32_t h = 0x811c9dc5u;
    for (std::uint32_t w : words)
        for (int shift : {16, 8, 0}) {
            h ^= (w >> shift) & 0xFFu;
            h *= 0x01000193u;
        }
    return h;
}

bool step(std::vector<std::uint32_t>& words, int width, int height, const std::string& word) {
    auto* pixels = reinterpret_cast<Pixel*>(words.data());
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(0, colon), values = colon == std::string::npos ? "" : word.substr(colon + 1);
    bool ok = false;
    if (name == "smooth") {
        ok = vesk_filterSEP2Bm(pixels, width, height, 0, std::atoi(values.c_str()));
    } else if (name == "reduce") {
        const std::int32_t count = std::atoi(values.c_str());
        ok = vesk_reduceColorsBm(pixels, width, height, &count);
    } else if (name == "fine") {
        ok = vesk_reduceFineBm(pixels, width, height, std::atoi(values.c_str())) > 0;
    } else if (name == "despeckle") {
        int factor = 0, threshold = 0;
        ok = std::sscanf(values.c_str(), "%d,%d", &factor, &threshold) == 2 &&
             vesk_dellSmallSpotsBm(pixels, width, height, factor, threshold);
    } else if (name == "replace") {
        std::vector<PaletteEntry> palette;
        for (std::size_t at = 0; at < values.size();) {
            unsigned rgb = 0, role = 0;
            if (std::sscanf(values.c_str() + at, "%6x.%u", &rgb, &role) != 2) return false;
            palette.push_back({static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                               static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(role)});
            const std::size_t comma = values.find(',', at);
            at = comma == std::string::npos ? values.size() : comma + 1;
        }
        ok = vesk_colorReplaceFBm(pixels, width * height, palette.data(), static_cast<std::int32_t>(palette.size()));
    }
    for (auto& w : words) w &= 0x00FFFFFFu;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vesk_web_native IMAGE [STEP...]\n");
        return 2;
    }
    try {
        vesk_tool::Image image = vesk_tool::readImage(argv[1], vesk_tool::defaultMaxPixels);
        const unsigned input = digest(image.words);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 2; i < argc; ++i)
            if (!step(image.words, image.width, image.height, argv[i])) {
                std::fprintf(stderr, "vesk_web_native: step '%s' failed\n", argv[i]);
                return 1;
            }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("{\"input\": \"%08x\", \"digest\": \"%08x\", \"ms\": %.2f, \"width\": %d, \"height\": %d}\n", input,
                    digest(image.words), ms, image.width, image.height);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk_web_native: %s\n", e.what());
        return 1;
    }
    return 0;
}

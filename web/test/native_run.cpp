// The native side of the page's test: the page's own entry (web/src/page.cpp)
// compiled natively, on an image read by the tool's reader. Prints the
// digests of the input and the result, the palette's roles, and the time of
// the work on one thread. Not installed.
//   vesk_web_native IMAGE "STEP STEP..." [ROLE,ROLE,...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_file.h"
#include "page.h"

namespace {

// FNV-1a over red, green, blue of every pixel (0 under alpha 0), as the
// page computes it.
unsigned digest(const std::vector<std::uint8_t>& rgba) {
    std::uint32_t h = 0x811c9dc5u;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c) {
            h ^= rgba[i + 3] ? rgba[i + c] : 0u;
            h *= 0x01000193u;
        }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vesk_web_native IMAGE \"STEP...\" [ROLE,ROLE,...]\n");
        return 2;
    }
    try {
        const vesk_tool::Image image = vesk_tool::readImage(argv[1], vesk_tool::defaultMaxPixels);
        std::vector<std::uint8_t> rgba(image.pixelCount() * 4);
        for (std::size_t i = 0; i < image.pixelCount(); ++i) {
            rgba[4 * i] = static_cast<std::uint8_t>(image.words[i] >> 16);
            rgba[4 * i + 1] = static_cast<std::uint8_t>(image.words[i] >> 8);
            rgba[4 * i + 2] = static_cast<std::uint8_t>(image.words[i]);
            rgba[4 * i + 3] = image.alpha.empty() ? 255 : image.alpha[i];
        }
        std::vector<std::uint8_t> roles;
        if (argc > 3)
            for (const char* p = argv[3]; *p; ++p)
                if (*p >= '0' && *p <= '2') roles.push_back(static_cast<std::uint8_t>(*p - '0'));
        const unsigned input = digest(rgba);
        VeskPaletteEntry palette[256];
        std::int32_t count = 0;
        char message[512];
        const auto start = std::chrono::steady_clock::now();
        const int ok = vesk_page_run(rgba.data(), image.width, image.height, argv[2],
                                     roles.empty() ? nullptr : roles.data(),
                                     static_cast<std::int32_t>(roles.size()), palette, &count, message,
                                     sizeof message);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            std::fprintf(stderr, "vesk_web_native: %s\n", message);
            return 1;
        }
        std::printf("{\"input\": \"%08x\", \"digest\": \"%08x\", \"ms\": %.2f, \"colors\": %d}\n", input,
                    digest(rgba), ms, count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk_web_native: %s\n", e.what());
        return 1;
    }
    return 0;
}

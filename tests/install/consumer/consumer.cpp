// A C++ program of the library's users: vesk.hpp from the installed headers
// alone (it must need nothing else), its thread counts giving the C
// exports' pixels.
#include <vesk.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    constexpr int W = 96, H = 64;
    std::vector<VeskPixel> pixels(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            VeskPixel& p = pixels[static_cast<std::size_t>(y) * W + x];
            p.red = static_cast<uint8_t>(x < W / 3 ? 30 : x < 2 * W / 3 ? 120 : 220);
            p.green = static_cast<uint8_t>((x * 7 + y * 13) % 11 + (y < H / 2 ? 40 : 180));
            p.blue = static_cast<uint8_t>((x * 3 + y * 5) % 7 + 90);
            p.mark = 0;
        }
    std::vector<VeskPixel> threaded = pixels;
    const int32_t count = 4;
    if (!vesk_reduceColorsBm(pixels.data(), W, H, &count) ||
        !vesk::reduceColorsBm(threaded.data(), W, H, &count, 3)) {
        std::fprintf(stderr, "consumer_cpp: reduction failed\n");
        return 1;
    }
    if (std::memcmp(pixels.data(), threaded.data(), pixels.size() * sizeof(VeskPixel)) != 0) {
        std::fprintf(stderr, "consumer_cpp: 3 threads differ from the C export\n");
        return 1;
    }
    std::puts("consumer_cpp: vesk::reduceColorsBm on 3 threads equals vesk_reduceColorsBm");
    return 0;
}

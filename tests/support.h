// Helpers shared by the test files: images as word vectors, palettes, the
// first differing pixel, allocation-failure sweeps and bitmaps for the handle
// exports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/color.h"
#include "core/memory.h"
#include "test_bitmap.h"
#include "vesk.h"

namespace vt {

using Word = std::uint32_t;

inline Word rgb(int r, int g, int b, int mark = 0) {
    return static_cast<Word>(b) | (static_cast<Word>(g) << 8) | (static_cast<Word>(r) << 16) |
           (static_cast<Word>(mark) << 24);
}

inline VeskPaletteEntry entry(int r, int g, int b, int role = VESK_ROLE_NORMAL) {
    return VeskPaletteEntry{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r),
                        static_cast<uint8_t>(role)};
}

inline Word wordOf(const VeskPaletteEntry& e) {
    Word w;
    std::memcpy(&w, &e, 4);
    return w;
}

inline bool samePalette(const std::vector<VeskPaletteEntry>& a, const std::vector<VeskPaletteEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (wordOf(a[i]) != wordOf(b[i])) return false;
    return true;
}

struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<Word> words;

    Image() = default;
    Image(std::int32_t w, std::int32_t h, Word fill = 0)
        : width(w), height(h), words(static_cast<std::size_t>(w) * h, fill) {}

    Word& at(int x, int y) { return words[static_cast<std::size_t>(y) * width + x]; }
    Word at(int x, int y) const { return words[static_cast<std::size_t>(y) * width + x]; }
    VeskPixel* pixels() { return reinterpret_cast<VeskPixel*>(words.data()); }
    std::int32_t count() const { return width * height; }
};

// A small deterministic generator (xorshift32): same images on every platform.
class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }

private:
    std::uint32_t state_;
};

// A photo-like test pattern: smooth gradients, a few shapes and some noise.
inline Image patternImage(int width, int height, std::uint32_t seed) {
    Image img(width, height);
    Random rnd(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int r = (x * 255) / (width > 1 ? width - 1 : 1);
            int g = (y * 255) / (height > 1 ? height - 1 : 1);
            int b = ((x + y) * 128) / (width + height);
            if ((x / 7 + y / 5) % 4 == 0) {
                r = 255 - r;
                b = 200;
            }
            r += rnd.below(9) - 4;
            g += rnd.below(9) - 4;
            r = r < 0 ? 0 : r > 255 ? 255 : r;
            g = g < 0 ? 0 : g > 255 ? 255 : g;
            img.at(x, y) = rgb(r, g, b, rnd.below(4));
        }
    return img;
}

// "" when equal, else where and how the first pixel differs.
inline std::string firstDifference(const Image& got, const Image& want) {
    if (got.width != want.width || got.height != want.height) return "sizes differ";
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (got.at(x, y) != want.at(x, y)) {
                std::ostringstream s;
                s << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got.at(x, y)
                  << ", want 0x" << want.at(x, y);
                return s.str();
            }
    return "";
}

// Runs call once to count its allocations, then once more for each N with
// the N-th allocation failing; check(N) asserts what must hold after that
// run. Also asserts that every run releases what it took. Returns the count.
inline long forEachAllocationFailure(const std::function<void()>& call,
                                     const std::function<void(long)>& check) {
    long total = 0;
    {
        vesk::AllocationProbe probe;
        call();
        total = probe.allocations();
        EXPECT_EQ(probe.live(), 0) << "the successful call leaked";
    }
    for (long n = 1; n <= total; ++n) {
        vesk::AllocationProbe probe(n);
        call();
        EXPECT_TRUE(probe.failed()) << "allocation " << n << " was never reached";
        EXPECT_EQ(probe.live(), 0) << "leak after failing allocation " << n;
        check(n);
    }
    return total;
}

// Images of the kinds spot removal meets: blobs of a few (sometimes near)
// colours with noise, stripes, and plain noise where nearly every pixel is a
// region of its own.
inline Image spotImage(Random& rnd, int width, int height) {
    // Draws are sequenced one by one (blue, green, red; y before x), so that
    // every compiler builds the same image whatever order it evaluates
    // arguments in.
    auto anyColor = [&] {
        const int b = rnd.below(256), g = rnd.below(256), r = rnd.below(256);
        return rgb(r, g, b);
    };
    const int kind = rnd.below(4);
    const int colors = 2 + rnd.below(5);
    std::vector<Word> palette;
    const Word base = anyColor();
    for (int i = 0; i < colors; ++i) {
        if (rnd.below(2)) {  // near the base colour: within typical thresholds
            auto near = [&](int v) { return std::clamp(v + rnd.below(25) - 12, 0, 255); };
            const int b = near(vesk::blueOf(base)), g = near(vesk::greenOf(base)),
                      r = near(vesk::redOf(base));
            palette.push_back(rgb(r, g, b));
        } else {
            palette.push_back(anyColor());
        }
    }
    Image img(width, height, palette[0]);
    if (kind == 3) {
        for (Word& w : img.words) w = rnd.below(3) ? palette[rnd.below(colors)] : anyColor();
    } else {
        const int shapes = 1 + rnd.below(12);
        for (int s = 0; s < shapes; ++s) {
            const int x0 = rnd.below(width), y0 = rnd.below(height);
            const int x1 = std::min(width, x0 + 1 + rnd.below(std::max(1, width / 2)));
            const int y1 = std::min(height, y0 + 1 + rnd.below(std::max(1, height / 2)));
            const Word c = palette[rnd.below(colors)];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    if (kind != 2 || (x + y) % 3 != 0) img.at(x, y) = c;
        }
        const int specks = rnd.below(width * height / 4 + 1);
        for (int s = 0; s < specks; ++s) {
            const Word c = palette[rnd.below(colors)];
            const int y = rnd.below(height), x = rnd.below(width);
            img.at(x, y) = c;
        }
    }
    for (Word& w : img.words) w |= static_cast<Word>(rnd.below(256)) << 24;
    return img;
}

}  // namespace vt

// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// sizes, tuning values, palettes and pixels, a check that stops the run with
// a message when an invariant breaks, and an allocation probe around every
// call, so that an input can also choose which allocation fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "fuzz_check.h"
#include "guarded.h"
#include "test_bitmap.h"
#include "core/memory.h"
#include "vesk.h"

namespace fz {

using Word = std::uint32_t;

// What a target puts where the call must write nothing, to see that it did not.
constexpr Word unwritten = 0xC3A5965Au;

inline Word colorOf(Word w) { return w & 0xFFFFFFu; }
inline int markOf(Word w) { return static_cast<int>(w >> 24); }

// The fuzzer's bytes, read front to back; zeros once they run out, so every
// input decodes to some complete case.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return w;
    }
    std::int32_t int32() { return static_cast<std::int32_t>(word()); }
    // 0 to n - 1 from two bytes; n >= 1.
    int below(int n) {
        const int v = byte() | (byte() << 8);
        return v % n;
    }
    std::size_t remaining() const { return size_ - at_; }

    // A pair of image sizes: mostly 1 to limit each, sometimes 0, negative or
    // extreme. Extremes only come with a partner of 0 or less, so a buffer of
    // width x height pixels always exists when both are positive.
    void dimensions(int limit, std::int32_t& width, std::int32_t& height) {
        width = dimension(limit);
        height = dimension(limit);
        if (width > 0 && height > 0) {
            width = 1 + (width - 1) % limit;
            height = 1 + (height - 1) % limit;
        }
    }

    // A tuning value: one of the interesting ones, a small one or any int32.
    std::int32_t tuning(std::initializer_list<std::int32_t> interesting) {
        const std::uint8_t mode = byte();
        switch (mode % 4) {
            case 0: {
                const std::int32_t common[] = {0, 1, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1,
                                               INT32_MAX - 1};
                const std::size_t n = sizeof common / sizeof common[0] + interesting.size();
                const std::size_t k = byte() % n;
                return k < interesting.size() ? interesting.begin()[k]
                                              : common[k - interesting.size()];
            }
            case 1:
                return static_cast<std::int8_t>(byte());
            case 2:
                return static_cast<std::int16_t>(byte() | (byte() << 8));
            default:
                return int32();
        }
    }

    // A pixel word: either one of the colours in alphabet (so that images have
    // areas of equal colour and colours of the palette) with a random mark
    // byte, or any word.
    Word pixel(const std::vector<Word>& alphabet) {
        const std::uint8_t mode = byte();
        if (!alphabet.empty() && mode < 0xC0)
            return colorOf(alphabet[mode % alphabet.size()]) |
                   (static_cast<Word>(mode & 3) << 24);
        return word();
    }

    // An alphabet of 1 to limit colours, some of them close to each other.
    std::vector<Word> alphabet(int limit) {
        std::vector<Word> colors;
        const int n = 1 + below(limit);
        for (int i = 0; i < n; ++i) {
            if (i > 0 && byte() < 0x40) {
                const Word near = colors[static_cast<std::size_t>(below(i))];
                colors.push_back(near ^ (byte() & 0x070707u));
            } else {
                colors.push_back(colorOf(word()));
            }
        }
        return colors;
    }

    // Fills count pixels from the input; once the input runs out the rest
    // repeat what was drawn, which keeps large images structured.
    // count pixel words, drawn as fill draws them.
    std::vector<Word> image(std::size_t count, const std::vector<Word>& alphabet) {
        std::vector<Word> words(count);
        fill(words.data(), count, alphabet);
        return words;
    }

    void fill(Word* pixels, std::size_t count, const std::vector<Word>& alphabet) {
        for (std::size_t i = 0; i < count; ++i) {
            if (remaining() == 0 && i > 0) {
                pixels[i] = pixels[(i * 7) / 13];
                continue;
            }
            pixels[i] = pixel(alphabet);
        }
    }

private:
    std::int32_t dimension(int limit) {
        const std::uint8_t mode = byte();
        switch (mode % 16) {
            case 0: return 0;
            case 1: return -1 - static_cast<std::int32_t>(byte() % 8);
            case 2: return INT32_MIN;
            case 3: return INT32_MAX;
            case 4: return 1;
            default: return 1 + (mode / 16) % limit + byte() % limit;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Pixel count of a width x height image the caller really has: the product
// when both are positive, else 0.
inline std::size_t pixelsBehind(std::int32_t width, std::int32_t height) {
    return width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 0;
}

inline Word* words(vt::Guarded<VeskPixel>& image) { return reinterpret_cast<Word*>(image.data()); }

// Which allocation of the call fails (0: none), then checks after the call
// that nothing stayed allocated.
class Probe {
public:
    explicit Probe(long failAt) : probe_(failAt) {}
    ~Probe() { FUZZ_CHECK(probe_.live() == 0); }
    bool failed() const { return probe_.failed(); }

private:
    vesk::AllocationProbe probe_;
};

// call() under a probe that makes allocation failAt fail (0: none); failed
// tells whether that failure happened.
template <class Call>
auto probed(long failAt, bool& failed, Call&& call) {
    Probe probe(failAt);
    const auto result = call();
    failed = probe.failed();
    return result;
}

// Mostly no failure; sometimes one of the first few allocations or any.
inline long failurePoint(Input& in) {
    const std::uint8_t mode = in.byte();
    if (mode < 0xE0) return 0;
    return 1 + (mode & 0x1F) + (mode == 0xFF ? in.below(1 << 14) : 0);
}

// What the image targets read first, in this order: the allocation to
// fail, whether the pixels are a null pointer, and the size (each side at
// most limit).
struct Opening {
    long failAt = 0;
    bool nullPixels = false;
    std::int32_t width = 0, height = 0;
};

inline Opening opening(Input& in, int limit) {
    Opening o;
    o.failAt = failurePoint(in);
    o.nullPixels = in.byte() == 0xFF;
    in.dimensions(limit, o.width, o.height);
    return o;
}

}  // namespace fz

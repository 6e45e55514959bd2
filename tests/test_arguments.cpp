// Bad arguments at the C interface: null pointers, sizes of 0 or less,
// negative and extreme counts and tuning values. Each case has its exact
// result, and the caller's buffers sit between guard zones (poisoned under
// AddressSanitizer), so any access outside them is caught.
#include <climits>

#include "guarded.h"
#include "support.h"

using vt::entry;
using vt::Guarded;
using vt::Image;
using vt::Word;

namespace {

// The caller's image inside guards, and a copy of what it held before.
struct GuardedImage {
    explicit GuardedImage(std::size_t count, std::uint32_t seed = 1) : pixels(count) {
        const Image img = vt::patternImage(static_cast<int>(count ? count : 1), 1, seed);
        before.assign(img.words.begin(), img.words.begin() + static_cast<std::ptrdiff_t>(count));
        pixels.assign(reinterpret_cast<const VeskPixel*>(before.data()), count);
    }
    bool untouched() const { return pixels.matches(before.data()) && pixels.guardsIntact(); }

    Guarded<VeskPixel> pixels;
    std::vector<Word> before;
};

const std::vector<VeskPaletteEntry> kPalette = {entry(0, 0, 0, VESK_ROLE_BACKGROUND), entry(255, 255, 255),
                                            entry(200, 30, 30, VESK_ROLE_TO_BACKGROUND), entry(30, 30, 200)};

}  // namespace

TEST(Arguments, ReplacementWithoutPixelsOrPaletteTouchesNothing) {
    // A null pointer with a positive count behind it is a failure (0) that
    // touches nothing; with nothing to map the call succeeds as before.
    struct Case {
        int32_t pixelCount;
        bool nullPixels;
        int32_t paletteCount;
        bool nullPalette;
        uint8_t result;
    } cases[] = {
        {0, false, 4, false, 1},         {-1, false, 4, false, 1},       {INT32_MIN, false, 4, false, 1},
        {0, true, 4, false, 1},          {-1, true, 4, false, 1},        {INT32_MIN, true, 4, false, 1},
        {16, false, 0, false, 1},        {16, false, -1, false, 1},      {16, false, INT32_MIN, false, 1},
        {16, false, 0, true, 1},         {16, false, INT32_MIN, true, 1}, {0, true, 0, true, 1},
        {INT32_MIN, true, INT32_MIN, true, 1}, {16, true, 0, false, 1},
        {16, true, 4, false, 0},         {16, false, 4, true, 0},        {0, false, 4, true, 0},
        {16, true, 4, true, 0},          {-1, true, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pixelCount " << c.pixelCount << (c.nullPixels ? " (null)" : "")
                                          << ", paletteCount " << c.paletteCount
                                          << (c.nullPalette ? " (null)" : ""));
        // Only a positive count has pixels behind it.
        GuardedImage image(c.pixelCount > 0 ? static_cast<std::size_t>(c.pixelCount) : 0);
        Guarded<VeskPaletteEntry> palette(c.paletteCount > 0 ? kPalette.size() : 0);
        palette.assign(kPalette.data(), palette.size());
        VeskPixel* pixels = c.nullPixels ? nullptr : image.pixels.data();
        const VeskPaletteEntry* entries = c.nullPalette ? nullptr : palette.data();
        EXPECT_EQ(vesk_colorReplaceFBm(pixels, c.pixelCount, entries, c.paletteCount), c.result);
        EXPECT_TRUE(image.untouched());
        EXPECT_TRUE(palette.guardsIntact());
#ifndef _WIN32
        // The handle has pixels: where the palette is empty or null, it too
        // leaves them alone.
        if (c.pixelCount > 0 && (c.paletteCount <= 0 || c.nullPalette)) {
            vt::TestBitmap bmp(image.pixels.data(), 4, 4);
            EXPECT_EQ(vesk_colorReplaceF(bmp.get(), entries, c.paletteCount),
                      c.paletteCount > 0 && c.nullPalette ? 0 : 1);
            EXPECT_TRUE(image.untouched());
        }
#endif
    }
}

namespace {

// A two-colour checkerboard: every pixel a region of its own, and no
// horizontal stretch for the jag pass to fill.
Image checkerboard(int width, int height) {
    Image img(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.at(x, y) = (x + y) % 2 ? vt::rgb(250, 250, 250, 3) : vt::rgb(10, 20, 30, 1);
    return img;
}

std::vector<Word> wordsIn(const Guarded<VeskPixel>& pixels) {
    std::vector<Word> words(pixels.size());
    if (!words.empty()) std::memcpy(words.data(), pixels.data(), words.size() * sizeof(Word));
    return words;
}

struct Size {
    int32_t width, height;
};

// Sizes of no image at all; nothing is behind the pointer.
const Size kNoImage[] = {{0, 0},          {0, 8},           {8, 0},
                         {-1, 8},         {8, -1},          {-8, -8},
                         {INT32_MIN, 8},  {8, INT32_MIN},   {INT32_MIN, INT32_MIN},
                         {INT32_MIN, -1}, {INT32_MAX, 0},   {-1, INT32_MAX}};

std::string sizeName(const Size& s) {
    return std::to_string(s.width) + " x " + std::to_string(s.height);
}

}  // namespace

TEST(Arguments, SpotRemovalWithoutPixelsOrSizeTouchesNothing) {
    for (const Size& s : kNoImage) {
        SCOPED_TRACE(sizeName(s));
        GuardedImage image(0);
        EXPECT_EQ(vesk_dellSmallSpotsBm(image.pixels.data(), s.width, s.height, 5, 10), 0);
        EXPECT_EQ(vesk_dellSmallSpotsBm(nullptr, s.width, s.height, 5, 10), 0);
        EXPECT_TRUE(image.untouched());
    }
    GuardedImage image(64);
    EXPECT_EQ(vesk_dellSmallSpotsBm(nullptr, 8, 8, 5, 10), 0);
    EXPECT_EQ(vesk_dellSmallSpotsBm(image.pixels.data(), INT32_MAX, INT32_MAX, 5, 10), 0);
    EXPECT_TRUE(image.untouched());
}

TEST(Arguments, SpotRemovalTuningExtremes) {
    // Either every pair of neighbours is joined (one colour remains), or none
    // of another colour is (the checkerboard stays); on a small image (size
    // unit 0) and on one above 4444 pixels (size unit 1).
    struct Case {
        int32_t spotFactor, colorThreshold;
        bool joinsAll;
    } cases[] = {
        {INT32_MAX, -1, true},       {INT32_MAX, INT32_MIN, true}, {0, INT32_MAX, true},
        {INT32_MIN, INT32_MAX, true}, {INT32_MIN, INT32_MIN, false}, {INT32_MIN, -1, false},
        {0, -1, false},               {-1, INT32_MIN, false},       {0, INT32_MIN, false},
    };
    for (const Size size : {Size{24, 24}, Size{72, 64}})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << sizeName(size) << ", spotFactor " << c.spotFactor
                                              << ", colorThreshold " << c.colorThreshold);
            const Image board = checkerboard(size.width, size.height);
            Guarded<VeskPixel> pixels(board.words.size());
            pixels.assign(reinterpret_cast<const VeskPixel*>(board.words.data()), board.words.size());
            ASSERT_EQ(vesk_dellSmallSpotsBm(pixels.data(), size.width, size.height, c.spotFactor,
                                            c.colorThreshold),
                      1);
            EXPECT_TRUE(pixels.guardsIntact());
            const std::vector<Word> out = wordsIn(pixels);
            const Word first = out[0];
            EXPECT_TRUE(first == (board.words[0] & 0xFFFFFFu) || first == (board.words[1] & 0xFFFFFFu));
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], c.joinsAll ? first : board.words[i] & 0xFFFFFFu) << "pixel " << i;
        }
}

TEST(Arguments, PaletteGenerationWithoutPixelsOrSizeTouchesNothing) {
    const std::vector<VeskPaletteEntry> blank(256, entry(1, 2, 3, 4));
    auto check = [&](const VeskPixel* pixels, int32_t width, int32_t height) {
        Guarded<VeskPaletteEntry> palette(256);
        palette.assign(blank.data(), 256);
        EXPECT_EQ(vesk_palleteCreateBm(palette.data(), 110, pixels, width, height), 0);
        EXPECT_TRUE(palette.matches(blank.data()) && palette.guardsIntact());
    };
    for (const Size& s : kNoImage) {
        SCOPED_TRACE(sizeName(s));
        GuardedImage image(0);
        check(image.pixels.data(), s.width, s.height);
        check(nullptr, s.width, s.height);
        EXPECT_TRUE(image.untouched());
    }
    GuardedImage image(64);
    check(nullptr, 8, 8);
    check(image.pixels.data(), INT32_MAX, INT32_MAX);
    EXPECT_TRUE(image.untouched());
}

TEST(Arguments, PaletteGenerationThresholdExtremes) {
    // INT32_MAX merges everything into one entry; INT32_MIN merges nothing,
    // not even equal colours, so every block is an entry, up to 255.
    Image square(8, 8, vt::rgb(255, 255, 255));
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) square.at(x, y) = vt::rgb(255, 0, 0);
    const Image photo = vt::patternImage(80, 80, 4);  // 400 blocks
    struct Case {
        const Image* image;
        int32_t threshold;
        int count;
    } cases[] = {{&square, INT32_MAX, 1}, {&square, INT32_MIN, 4}, {&photo, INT32_MAX, 1},
                 {&photo, INT32_MIN, 255}, {&photo, INT32_MIN + 1, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.image->width << " x " << c.image->height << ", T " << c.threshold);
        Guarded<VeskPixel> image(c.image->words.size());
        image.assign(reinterpret_cast<const VeskPixel*>(c.image->words.data()), c.image->words.size());
        Guarded<VeskPaletteEntry> palette(256);
        const std::vector<VeskPaletteEntry> blank(256, entry(1, 2, 3, 4));
        palette.assign(blank.data(), 256);
        ASSERT_EQ(vesk_palleteCreateBm(palette.data(), c.threshold, image.data(), c.image->width,
                                       c.image->height),
                  c.count);
        EXPECT_TRUE(palette.guardsIntact() && image.guardsIntact());
        EXPECT_TRUE(image.matches(c.image->words.data()));
        const std::vector<VeskPaletteEntry> out = palette.contents();
        EXPECT_EQ(out[0].role, VESK_ROLE_BACKGROUND);
        for (int i = 1; i < 256; ++i)
            EXPECT_EQ(vt::wordOf(out[i]), i < c.count ? vt::wordOf(out[i]) & 0xFFFFFFu : vt::wordOf(blank[i]))
                << "entry " << i;
    }
}

TEST(Arguments, ReductionCountsAndSizes) {
    // Without pixels nothing is read, the count included.
    EXPECT_EQ(vesk_reduceColorsBm(nullptr, 8, 8, nullptr), 1);
    EXPECT_EQ(vesk_reduceColorsBm(nullptr, INT32_MIN, 0, nullptr), 1);
    // Sizes without an image give the low byte of the count.
    struct Case {
        int32_t m;
        uint8_t result;
    } noImage[] = {{0, 0},           {1, 1},   {255, 255}, {256, 0}, {257, 1}, {-1, 255},
                   {INT32_MIN, 0}, {INT32_MAX, 255}, {INT32_MIN + 1, 1}};
    for (const Size& s : kNoImage) {
        if (static_cast<int64_t>(s.width) * s.height > 0) continue;  // both negative: see below
        for (const Case& c : noImage) {
            SCOPED_TRACE(::testing::Message() << sizeName(s) << ", m " << c.m);
            GuardedImage image(0);
            Guarded<int32_t> m(1);
            m[0] = c.m;
            EXPECT_EQ(vesk_reduceColorsBm(image.pixels.data(), s.width, s.height, m.data()), c.result);
            EXPECT_TRUE(image.untouched() && m.guardsIntact());
            EXPECT_EQ(m[0], c.m);
        }
    }
    // A positive product of two negative sizes is no image either.
    GuardedImage none(0);
    for (const int32_t m : {3, -3, INT32_MIN}) {
        EXPECT_EQ(vesk_reduceColorsBm(none.pixels.data(), -8, -8, &m), m < 0 ? 1 : 0) << m;
        EXPECT_EQ(vesk_reduceColorsBm(none.pixels.data(), INT32_MIN, INT32_MIN, &m), m < 0 ? 1 : 0) << m;
    }
    EXPECT_TRUE(none.untouched());

    // On an image: a negative count changes nothing; a count beyond the
    // palette uses all of it.
    const Image photo = vt::patternImage(40, 30, 6);
    std::vector<VeskPaletteEntry> palette(256);
    const int generated =
        vesk_palleteCreateBm(palette.data(), 110, reinterpret_cast<const VeskPixel*>(photo.words.data()), 40, 30);
    ASSERT_GT(generated, 1);
    Image all = photo;
    const int32_t generatedCount = generated;
    ASSERT_EQ(vesk_reduceColorsBm(all.pixels(), 40, 30, &generatedCount), 1);
    for (const int32_t m : {-1, INT32_MIN, INT32_MAX, generated + 1, 256}) {
        SCOPED_TRACE(::testing::Message() << "m " << m);
        GuardedImage image(photo.words.size());
        image.pixels.assign(reinterpret_cast<const VeskPixel*>(photo.words.data()), photo.words.size());
        image.before = photo.words;
        EXPECT_EQ(vesk_reduceColorsBm(image.pixels.data(), 40, 30, &m), 1);
        EXPECT_TRUE(image.pixels.guardsIntact());
        EXPECT_TRUE(image.pixels.matches(m < 0 ? photo.words.data() : all.words.data()));
    }
}

TEST(Arguments, SmoothingSizesAndTuningExtremes) {
    // Refused sizes, some with pixels behind them.
    const Size refused[] = {{1, 1}, {4, 100}, {100, 4}, {5, 4}, {4, 5}, {-5, -5}, {-5, 100}};
    for (const Size& s : refused) {
        SCOPED_TRACE(sizeName(s));
        const std::size_t behind = s.width > 0 && s.height > 0 ? static_cast<std::size_t>(s.width) * s.height : 0;
        GuardedImage image(behind);
        EXPECT_EQ(vesk_filterSEP2Bm(image.pixels.data(), s.width, s.height, 0, 16), 0);
        EXPECT_TRUE(image.untouched());
    }
    for (const Size& s : kNoImage) {
        SCOPED_TRACE(sizeName(s));
        GuardedImage image(0);
        EXPECT_EQ(vesk_filterSEP2Bm(image.pixels.data(), s.width, s.height, INT32_MIN, 16), 0);
        EXPECT_TRUE(image.untouched());
    }

    // A floor at or above the largest gradient, 10908, admits every window
    // pixel; a negative one acts like 0; reserved is never read.
    const Image photo = vt::patternImage(33, 27, 12);
    auto filtered = [&](int32_t reserved, int32_t floor) {
        Guarded<VeskPixel> image(photo.words.size());
        image.assign(reinterpret_cast<const VeskPixel*>(photo.words.data()), photo.words.size());
        EXPECT_EQ(vesk_filterSEP2Bm(image.data(), 33, 27, reserved, floor), 1);
        EXPECT_TRUE(image.guardsIntact());
        return wordsIn(image);
    };
    const std::vector<Word> top = filtered(0, 10908);
    const std::vector<Word> zero = filtered(0, 0);
    EXPECT_NE(top, zero);
    EXPECT_EQ(filtered(0, INT32_MAX), top);
    EXPECT_EQ(filtered(INT32_MAX, 10909), top);
    EXPECT_EQ(filtered(0, -1), zero);
    EXPECT_EQ(filtered(INT32_MIN, INT32_MIN), zero);
    for (const Word w : top) ASSERT_LE(w >> 24, 1u);
}

// The other null pointers an export can meet on a real image: each gives
// the export's failure result, and neither the image nor the palette is
// touched, through the raw-buffer and the handle variants alike.
TEST(Arguments, NullPointersOnARealImageFailAndTouchNothing) {
    const Image photo = vt::patternImage(16, 12, 9);
    const std::vector<VeskPaletteEntry> blank(256, entry(1, 2, 3, 4));
    GuardedImage image(photo.words.size());
    image.pixels.assign(reinterpret_cast<const VeskPixel*>(photo.words.data()), photo.words.size());
    image.before = photo.words;
    Guarded<VeskPaletteEntry> palette(256);
    palette.assign(blank.data(), 256);
    VeskPixel* pixels = image.pixels.data();
    EXPECT_EQ(vesk_palleteCreateBm(nullptr, 110, pixels, 16, 12), 0);
    EXPECT_EQ(vesk_palleteCreateBm(palette.data(), 110, nullptr, 16, 12), 0);
    EXPECT_EQ(vesk_reduceColorsBm(pixels, 16, 12, nullptr), 0);
    EXPECT_EQ(vesk_reduceColorsBm(pixels, 0, 12, nullptr), 0);
    EXPECT_EQ(vesk_filterSEP2Bm(nullptr, 16, 12, 0, 16), 0);
    EXPECT_EQ(vesk_dellSmallSpotsBm(nullptr, 16, 12, 5, 10), 0);
    EXPECT_EQ(vesk_colorReplaceFBm(nullptr, 192, kPalette.data(), 4), 0);
    EXPECT_EQ(vesk_colorReplaceFBm(pixels, 192, nullptr, 4), 0);
#ifndef _WIN32
    vt::TestBitmap bmp(pixels, 16, 12);
    EXPECT_EQ(vesk_palleteCreate(nullptr, 110, bmp.get()), 0);
    EXPECT_EQ(vesk_reduceColors(bmp.get(), nullptr), 0);
    EXPECT_EQ(vesk_colorReplaceF(bmp.get(), nullptr, 4), 0);
#endif
    EXPECT_TRUE(image.untouched());
    EXPECT_TRUE(palette.matches(blank.data()) && palette.guardsIntact());
}


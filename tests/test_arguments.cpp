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
        pixels.assign(reinterpret_cast<const Pixel*>(before.data()), count);
    }
    bool untouched() const { return pixels.matches(before.data()) && pixels.guardsIntact(); }

    Guarded<Pixel> pixels;
    std::vector<Word> before;
};

const std::vector<PaletteEntry> kPalette = {entry(0, 0, 0, Background), entry(255, 255, 255),
                                            entry(200, 30, 30, ToBackground), entry(30, 30, 200)};

}  // namespace

TEST(Arguments, ReplacementWithoutPixelsOrPaletteTouchesNothing) {
    struct Case {
        int32_t pixelCount;
        bool nullPixels;
        int32_t paletteCount;
        bool nullPalette;
    } cases[] = {
        {0, false, 4, false},         {-1, false, 4, false},       {INT32_MIN, false, 4, false},
        {0, true, 4, false},          {-1, true, 4, false},        {INT32_MIN, true, 4, false},
        {16, false, 0, false},        {16, false, -1, false},      {16, false, INT32_MIN, false},
        {16, false, 0, true},         {16, false, INT32_MIN, true}, {0, true, 0, true},
        {INT32_MIN, true, INT32_MIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pixelCount " << c.pixelCount << (c.nullPixels ? " (null)" : "")
                                          << ", paletteCount " << c.paletteCount
                                          << (c.nullPalette ? " (null)" : ""));
        // Only a positive count has pixels behind it.
        GuardedImage image(c.pixelCount > 0 ? static_cast<std::size_t>(c.pixelCount) : 0);
        Guarded<PaletteEntry> palette(c.paletteCount > 0 ? kPalette.size() : 0);
        palette.assign(kPalette.data(), palette.size());
        Pixel* pixels = c.nullPixels ? nullptr : image.pixels.data();
        const PaletteEntry* entries = c.nullPalette ? nullptr : palette.data();
        EXPECT_EQ(vesk_colorReplaceFBm(pixels, c.pixelCount, entries, c.paletteCount), 1);
        EXPECT_TRUE(image.untouched());
        EXPECT_TRUE(palette.guardsIntact());
#ifndef _WIN32
        if (c.pixelCount > 0) {
            vt::TestBitmap bmp(vesk::standin::createDibSection(image.pixels.data(), 4, 4));
            EXPECT_EQ(vesk_colorReplaceF(bmp.get(), entries, c.paletteCount), 1);
            EXPECT_TRUE(image.untouched());
        }
#endif
    }
}

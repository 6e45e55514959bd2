// The calling frame: bitmap handles against their raw-buffer twins, and the
// handles and sizes that must be refused without touching anything.
#include <climits>
#include <functional>

#include "guarded.h"
#include "support.h"

#ifndef _WIN32

using vt::entry;
using vt::Image;
using vt::TestBitmap;

namespace {

const std::vector<VeskPaletteEntry> kPalette = {entry(0, 0, 0, VESK_ROLE_BACKGROUND), entry(255, 255, 255),
                                            entry(200, 30, 30), entry(30, 200, 30, VESK_ROLE_TO_BACKGROUND),
                                            entry(30, 30, 200)};

}  // namespace

TEST(Frame, HandleVariantEqualsItsRawTwin) {
    Image viaHandle = vt::patternImage(37, 23, 42);
    Image viaBuffer = viaHandle;
    // The handle's result is read back out of viaHandle, so the bitmap has to work on that image's
    // own pixels. viaHandle is declared first and so outlives it.
    TestBitmap bmp = TestBitmap::dib(viaHandle);
    const uint8_t a = vesk_colorReplaceF(bmp.get(), kPalette.data(), 5);
    const uint8_t b = vesk_colorReplaceFBm(viaBuffer.pixels(), viaBuffer.count(), kPalette.data(), 5);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(vt::firstDifference(viaHandle, viaBuffer), "");
}

// Every handle export against every handle it must refuse: result 0, the
// image and the palette untouched (the palette inside guard zones). Stale
// and never-made handles are GDI's to refuse: the wine tier checks those.
TEST(Frame, RefusedHandlesTouchNothing) {
    Image img = vt::patternImage(16, 16, 1);
    const Image before = img;
    TestBitmap device = TestBitmap::device(16, 16);
    TestBitmap depth24 = TestBitmap::dib(img, 24);
    TestBitmap zeroWidth = TestBitmap::dibWithSize(img, 0, 16);
    TestBitmap negativeHeight = TestBitmap::dibWithSize(img, 16, -16);
    TestBitmap lowestHeight = TestBitmap::dibWithSize(img, 16, INT32_MIN);
    TestBitmap tooLarge = TestBitmap::dibWithSize(img, 65536, 65536);  // w*h beyond int32
    const struct {
        const char* name;
        VeskBitmap handle;
    } handles[] = {{"null", nullptr},
                   {"device-dependent", device.get()},
                   {"24-bit", depth24.get()},
                   {"zero width", zeroWidth.get()},
                   {"negative height", negativeHeight.get()},
                   {"height INT32_MIN", lowestHeight.get()},
                   {"width x height beyond int32", tooLarge.get()}};
    const int32_t count = 6;
    // Each call gets the handle and a palette to write into or read from.
    using Palette = VeskPaletteEntry*;
    const struct {
        const char* name;
        std::function<int32_t(VeskBitmap, Palette)> call;
    } exports[] = {
        {"vesk_colorReplaceF", [](VeskBitmap h, Palette) { return vesk_colorReplaceF(h, kPalette.data(), 5); }},
        {"vesk_palleteCreate", [](VeskBitmap h, Palette p) { return vesk_palleteCreate(p, 110, h); }},
        {"vesk_reduceColors, no count", [](VeskBitmap h, Palette) { return vesk_reduceColors(h, nullptr); }},
        {"vesk_reduceColors", [&](VeskBitmap h, Palette) { return vesk_reduceColors(h, &count); }},
        {"vesk_dellSmallSpots", [](VeskBitmap h, Palette) { return vesk_dellSmallSpots(h, 5, 10); }},
        {"vesk_filterSEP2", [](VeskBitmap h, Palette) { return vesk_filterSEP2(h, 16); }},
        {"vesk_paletteFine", [](VeskBitmap h, Palette p) { return vesk_paletteFine(p, 8, h); }},
        {"vesk_reduceFine", [](VeskBitmap h, Palette) { return vesk_reduceFine(h, 8); }},
    };
    const std::vector<VeskPaletteEntry> blank(256, entry(1, 2, 3, 4));
    for (const auto& h : handles)
        for (const auto& e : exports) {
            vt::Guarded<VeskPaletteEntry> palette(256);
            palette.assign(blank.data(), blank.size());
            SCOPED_TRACE(std::string(e.name) + ", " + h.name);
            EXPECT_EQ(e.call(h.handle, palette.data()), 0);
            EXPECT_TRUE(palette.matches(blank.data()) && palette.guardsIntact());
            EXPECT_EQ(vt::firstDifference(img, before), "");
        }
}

#endif

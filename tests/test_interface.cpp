// The calling frame: bitmap handles against their raw-buffer twins, and the
// handles and sizes that must be refused without touching anything.
#include "support.h"

#ifndef _WIN32

using vt::entry;
using vt::Image;
using vt::TestBitmap;

namespace {

// Checks that a call through a bitmap handle gives the same pixels and result as the call on a raw
// buffer, and that unusable handles return 0 and leave the pixels alone. Both tests pass this
// palette of five entries, in which one Background and one ToBackground entry put the fold of
// colours to work as well.
const std::vector<PaletteEntry> kPalette = {entry(0, 0, 0, Background), entry(255, 255, 255),
                                            entry(200, 30, 30), entry(30, 200, 30, ToBackground),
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

TEST(Frame, RefusedHandlesTouchNothing) {
    Image img = vt::patternImage(16, 16, 1);
    const Image before = img;
    TestBitmap device = TestBitmap::device(16, 16);
    TestBitmap depth24 = TestBitmap::dib(img, 24);
    TestBitmap zeroWidth = TestBitmap::dibWithSize(img, 0, 16);
    TestBitmap negativeHeight = TestBitmap::dibWithSize(img, 16, -16);
    TestBitmap tooLarge = TestBitmap::dibWithSize(img, 65536, 65536);  // w*h beyond int32
    TestBitmap deleted = TestBitmap::dib(img);
    // The handle's value is kept before the bitmap moves into a scope that ends at once, so stale
    // names a bitmap that is gone.
    const VeskBitmap stale = deleted.get();
    { TestBitmap gone = std::move(deleted); }

    struct Case {
        const char* name;
        VeskBitmap handle;
    } cases[] = {{"null", nullptr},
                 {"never created", reinterpret_cast<VeskBitmap>(static_cast<uintptr_t>(0xDEAD0000))},
                 {"deleted", stale},
                 {"device-dependent", device.get()},
                 {"24-bit", depth24.get()},
                 {"zero width", zeroWidth.get()},
                 {"negative height", negativeHeight.get()},
                 {"width x height beyond int32", tooLarge.get()}};
    // The image is compared after each call, so a failure names the handle that caused it.
    for (const Case& c : cases) {
        EXPECT_EQ(vesk_colorReplaceF(c.handle, kPalette.data(), 5), 0) << c.name;
        EXPECT_EQ(vt::firstDifference(img, before), "") << c.name;
    }
}

#endif

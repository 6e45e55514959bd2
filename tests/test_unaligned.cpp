// Pixel and PaletteEntry are byte structs, so a host may hand over buffers at
// any byte address. Every export on buffers 1, 2 and 3 bytes past a 4-byte
// boundary must give the bytes it gives on aligned ones; under the
// undefined-behaviour sanitizer any word access that assumes alignment stops
// the run.
#include <cstring>

#include "support.h"

using vt::entry;
using vt::Image;
using vt::Word;

namespace {

// A byte buffer holding count 4-byte elements starting offset bytes past an
// aligned address.
class Shifted {
public:
    Shifted(const void* data, std::size_t count, std::size_t offset)
        : storage_((count + 2) * 4), offset_(offset), bytes_(count * 4) {
        if (bytes_) std::memcpy(storage_.data() + base() + offset_, data, bytes_);
    }
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(storage_.data() + base() + offset_);
    }
    std::vector<Word> words() const {
        std::vector<Word> out(bytes_ / 4);
        if (bytes_) std::memcpy(out.data(), storage_.data() + base() + offset_, bytes_);
        return out;
    }

private:
    // The vector's storage is at least 8-byte aligned; start from the next
    // 4-byte boundary anyway, so that offset is the distance from one.
    std::size_t base() const { return (4 - reinterpret_cast<std::uintptr_t>(storage_.data()) % 4) % 4; }
    std::vector<unsigned char> storage_;
    std::size_t offset_;
    std::size_t bytes_;
};

struct Results {
    std::vector<Word> replaced, palette, reduced, despeckled, smoothed, finePalette, fineReduced;
    int paletteCount = 0, fineCount = 0, fineColors = 0;
    bool operator==(const Results& o) const {
        return replaced == o.replaced && palette == o.palette && reduced == o.reduced &&
               despeckled == o.despeckled && smoothed == o.smoothed && paletteCount == o.paletteCount &&
               finePalette == o.finePalette && fineReduced == o.fineReduced && fineCount == o.fineCount &&
               fineColors == o.fineColors;
    }
};

// Every Bm export, and every handle variant where the platform has its own
// handles, on the photo and palette placed offset bytes off alignment.
Results runAll(const Image& photo, const Image& flat, const std::vector<VeskPaletteEntry>& palette,
               std::size_t offset, bool handles) {
    const std::size_t n = photo.words.size();
    const int32_t w = photo.width, h = photo.height;
    Results r;
    {
        Shifted pixels(photo.words.data(), n, offset), entries(palette.data(), palette.size(), offset);
        EXPECT_EQ(vesk_colorReplaceFBm(pixels.as<VeskPixel>(), static_cast<int32_t>(n),
                                       entries.as<VeskPaletteEntry>(), static_cast<int32_t>(palette.size())),
                  1);
        r.replaced = pixels.words();
    }
    {
        Shifted pixels(photo.words.data(), n, offset);
        std::vector<VeskPaletteEntry> blank(256, entry(0, 0, 0));
        Shifted out(blank.data(), 256, offset);
        r.paletteCount = vesk_palleteCreateBm(out.as<VeskPaletteEntry>(), 110, pixels.as<VeskPixel>(), w, h);
        r.palette = out.words();
        EXPECT_EQ(pixels.words(), photo.words) << "generation only reads";
    }
    {
        Shifted pixels(photo.words.data(), n, offset);
        const int32_t eight = 8;  // an int32_t has its own alignment
        EXPECT_EQ(vesk_reduceColorsBm(pixels.as<VeskPixel>(), w, h, &eight), 1);
        r.reduced = pixels.words();
    }
    {
        Shifted pixels(flat.words.data(), n, offset);
        EXPECT_EQ(vesk_dellSmallSpotsBm(pixels.as<VeskPixel>(), w, h, 5, 10), 1);
        r.despeckled = pixels.words();
    }
    {
        Shifted pixels(photo.words.data(), n, offset);
        EXPECT_EQ(vesk_filterSEP2Bm(pixels.as<VeskPixel>(), w, h, 0, 100), 1);
        r.smoothed = pixels.words();
    }
    {
        Shifted pixels(photo.words.data(), n, offset);
        std::vector<VeskPaletteEntry> blank(256, entry(0, 0, 0));
        Shifted out(blank.data(), 256, offset);
        r.fineCount = vesk_paletteFineBm(out.as<VeskPaletteEntry>(), 12, pixels.as<VeskPixel>(), w, h);
        r.finePalette = out.words();
        r.fineColors = vesk_reduceFineBm(pixels.as<VeskPixel>(), w, h, 12);
        r.fineReduced = pixels.words();
    }
#ifndef _WIN32
    if (handles) {
        // The handle variants on the same shifted memory give the Bm results.
        Shifted pixels(photo.words.data(), n, offset), entries(palette.data(), palette.size(), offset);
        vt::TestBitmap bmp(pixels.as<VeskPixel>(), w, h);
        EXPECT_EQ(vesk_colorReplaceF(bmp.get(), entries.as<VeskPaletteEntry>(),
                                     static_cast<int32_t>(palette.size())),
                  1);
        EXPECT_EQ(pixels.words(), r.replaced);

        Shifted again(photo.words.data(), n, offset);
        vt::TestBitmap photoBmp(again.as<VeskPixel>(), w, h);
        std::vector<VeskPaletteEntry> blank(256, entry(0, 0, 0));
        Shifted out(blank.data(), 256, offset);
        EXPECT_EQ(vesk_palleteCreate(out.as<VeskPaletteEntry>(), 110, photoBmp.get()), r.paletteCount);
        EXPECT_EQ(out.words(), r.palette);
        const int32_t eight = 8;
        EXPECT_EQ(vesk_reduceColors(photoBmp.get(), &eight), 1);
        EXPECT_EQ(again.words(), r.reduced);

        Shifted flatPixels(flat.words.data(), n, offset);
        vt::TestBitmap flatBmp(flatPixels.as<VeskPixel>(), w, h);
        EXPECT_EQ(vesk_dellSmallSpots(flatBmp.get(), 5, 10), 1);
        EXPECT_EQ(flatPixels.words(), r.despeckled);

        Shifted smooth(photo.words.data(), n, offset);
        vt::TestBitmap smoothBmp(smooth.as<VeskPixel>(), w, h);
        EXPECT_EQ(vesk_filterSEP2(smoothBmp.get(), 100), 1);
        EXPECT_EQ(smooth.words(), r.smoothed);

        Shifted fine(photo.words.data(), n, offset);
        vt::TestBitmap fineBmp(fine.as<VeskPixel>(), w, h);
        Shifted fineOut(blank.data(), 256, offset);
        EXPECT_EQ(vesk_paletteFine(fineOut.as<VeskPaletteEntry>(), 12, fineBmp.get()), r.fineCount);
        EXPECT_EQ(fineOut.words(), r.finePalette);
        EXPECT_EQ(vesk_reduceFine(fineBmp.get(), 12), r.fineColors);
        EXPECT_EQ(fine.words(), r.fineReduced);
    }
#else
    (void)handles;
#endif
    return r;
}

}  // namespace

TEST(Unaligned, EveryExportOnByteOffsetBuffersGivesTheAlignedResult) {
    // Odd sizes, so rows end off every vector width; large enough for the
    // wide paths of every stage.
    const Image photo = vt::patternImage(67, 45, 21);
    Image flat = photo;
    const int32_t six = 6;
    ASSERT_EQ(vesk_reduceColorsBm(flat.pixels(), flat.width, flat.height, &six), 1);
    for (Word& w : flat.words) w &= 0xFFFFFFu;
    const std::vector<VeskPaletteEntry> palette = {entry(250, 250, 250, VESK_ROLE_BACKGROUND), entry(10, 10, 10),
                                               entry(200, 40, 40, VESK_ROLE_TO_BACKGROUND), entry(40, 40, 200),
                                               entry(40, 200, 40),               entry(128, 128, 0)};
    const Results aligned = runAll(photo, flat, palette, 0, false);
    ASSERT_GT(aligned.paletteCount, 1);
    ASSERT_EQ(aligned.fineCount, 12);
    ASSERT_NE(aligned.smoothed, photo.words);
    for (const std::size_t offset : {1u, 2u, 3u}) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset);
        EXPECT_TRUE(runAll(photo, flat, palette, offset, true) == aligned);
    }
}

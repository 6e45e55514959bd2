// Real photos through every operation of the C++ interface at several
// thread counts: the bands of the usual size must give the bits of one
// thread, on photos as on the generated images of the library's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_codecs.h"
#include "image_file.h"
#include "vesk.hpp"

namespace {

using Words = std::vector<std::uint32_t>;

VeskPixel* pixels(Words& w) { return reinterpret_cast<VeskPixel*>(w.data()); }

// Every operation's output words (and palette) for one thread count.
std::vector<Words> runAll(const vesk_tool::Image& photo, int threads) {
    const std::int32_t w = photo.width, h = photo.height;
    std::vector<Words> out;
    Words palette(256, 0);
    out.push_back({vesk::palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(palette.data()), 110,
                                         reinterpret_cast<const VeskPixel*>(photo.words.data()), w, h, threads)});
    out.push_back(palette);
    Words replaced = photo.words;
    vesk::colorReplaceFBm(pixels(replaced), w * h, reinterpret_cast<const VeskPaletteEntry*>(palette.data()), 16,
                          threads);
    out.push_back(replaced);
    Words reduced = photo.words;
    const std::int32_t colors = 8;
    vesk::reduceColorsBm(pixels(reduced), w, h, &colors, threads);
    out.push_back(reduced);
    vesk::dellSmallSpotsBm(pixels(reduced), w, h, 5, 10, threads);
    out.push_back(reduced);
    Words smoothed = photo.words;
    vesk::filterSEP2Bm(pixels(smoothed), w, h, 0, 100, threads);
    out.push_back(smoothed);
    return out;
}

}  // namespace

TEST(ThreadsOnPhotos, EveryThreadCountGivesTheBitsOfOne) {
    const std::string dir = VESK_PHOTO_DIR;
    for (const std::string name : {"coffee.png", "rocket.jpg", "large/EveningGlow.jpg", "large/Path.jpg"}) {
        const vesk_tool::Image photo = vesk_tool::readImage(dir + "/" + name, 1 << 28);
        const std::vector<Words> want = runAll(photo, 1);
        for (const int threads : {2, 3, 8, 15}) {
            const std::vector<Words> got = runAll(photo, threads);
            for (std::size_t k = 0; k < want.size(); ++k)
                EXPECT_TRUE(got[k] == want[k]) << name << ", output " << k << ", " << threads << " threads";
        }
    }
}

// The tool's banded colour count: exact, and stopping at its limit the same
// way, whatever the split; on a photo (millions of colours) and on the
// photo reduced to a few, where runs and early stops matter.
TEST(ThreadsOnPhotos, ColorCountIsExactAtEveryThreadCount) {
    vesk_tool::Image photo = vesk_tool::readImage(std::string(VESK_PHOTO_DIR) + "/large/Path.jpg", 1 << 28);
    vesk_tool::Image reduced = photo;
    const std::int32_t colors = 8;
    ASSERT_TRUE(vesk::reduceColorsBm(pixels(reduced.words), reduced.width, reduced.height, &colors, 1));
    for (vesk_tool::Image* image : {&photo, &reduced}) {
        Words sorted = image->words;
        for (auto& w : sorted) w &= 0x00FFFFFFu;  // the mark byte is no colour
        std::sort(sorted.begin(), sorted.end());
        const std::size_t exact =
            static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
        for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{256}, SIZE_MAX}) {
            const std::size_t want = limit == SIZE_MAX ? exact : std::min(exact, limit + 1);
            for (const int threads : {1, 2, 3, 8, 15})
                EXPECT_EQ(vesk_tool::countColors(*image, limit, threads), want)
                    << exact << " colours, limit " << limit << ", " << threads << " threads";
        }
    }
}

// EXIF orientation turns the image in bands of output rows, read in blocks:
// every orientation gives one thread's pixels at every count, on an image
// whose sides are no multiple of a block, and its inverse turn gives back
// every pixel (the words are all different).
TEST(ThreadsOnPhotos, OrientationIsTheSameAtEveryThreadCount) {
    vesk_tool::Image image;
    image.width = 1001;
    image.height = 777;
    for (std::uint32_t i = 0; i < 1001u * 777u; ++i) {
        image.words.push_back(i * 2654435761u & 0x00FFFFFFu);
        image.alpha.push_back(static_cast<std::uint8_t>(i * 40503u >> 7));
    }
    for (int orientation = 2; orientation <= 8; ++orientation) {
        vesk_tool::Image one = image;
        vesk_tool::orientImage(one, orientation, 1);
        ASSERT_EQ(one.width, orientation >= 5 ? 777 : 1001);
        for (const int threads : {2, 3, 15}) {
            vesk_tool::Image turned = image;
            vesk_tool::orientImage(turned, orientation, threads);
            EXPECT_TRUE(turned.width == one.width && turned.words == one.words && turned.alpha == one.alpha)
                << "orientation " << orientation << ", " << threads << " threads";
            const int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
            vesk_tool::orientImage(turned, inverse, threads);
            EXPECT_TRUE(turned.width == image.width && turned.words == image.words && turned.alpha == image.alpha)
                << "orientation " << orientation << " and back, " << threads << " threads";
        }
    }
}

// The smoothing filter begun band by band on a photo: bands of 100 rows
// from the top down on one thread and shuffled on four (each band's rows
// written just before it is added), against the filter on the whole photo.
TEST(ThreadsOnPhotos, SmoothingBegunInBandsIsTheFilters) {
    const vesk_tool::Image photo = vesk_tool::readImage(std::string(VESK_PHOTO_DIR) + "/large/Path.jpg", 1 << 28);
    const std::int32_t w = photo.width, h = photo.height;
    Words want = photo.words;
    ASSERT_EQ(vesk::filterSEP2Bm(pixels(want), w, h, 0, 100, 8), 1);
    std::vector<std::pair<std::int32_t, std::int32_t>> bands;
    for (std::int32_t y = 0; y < h; y += 100) bands.push_back({y, std::min(h, y + 100)});
    for (const int threads : {1, 4}) {
        if (threads > 1) std::reverse(bands.begin() + 3, bands.end() - 2);
        Words got(photo.words.size(), 0);
        vesk::SmoothRows* rows = vesk::smoothRowsCreate(w, h, 100, threads);
        ASSERT_NE(rows, nullptr);
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i = next++; i < bands.size(); i = next++) {
                const std::size_t from = static_cast<std::size_t>(bands[i].first) * static_cast<std::size_t>(w);
                const std::size_t to = static_cast<std::size_t>(bands[i].second) * static_cast<std::size_t>(w);
                std::copy(photo.words.begin() + static_cast<std::ptrdiff_t>(from),
                          photo.words.begin() + static_cast<std::ptrdiff_t>(to), got.begin() + static_cast<std::ptrdiff_t>(from));
                EXPECT_EQ(vesk::smoothRowsAdd(rows, pixels(got), bands[i].first, bands[i].second), 1);
            }
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (std::thread& t : pool) t.join();
        EXPECT_EQ(vesk::smoothRowsFinish(rows, pixels(got), w, h, 0, 100, 8), 1);
        vesk::smoothRowsRelease(rows);
        EXPECT_TRUE(got == want) << threads << " threads";
    }
}

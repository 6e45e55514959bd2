// The fine palette method: the count delivered, small accents, the palette
// conventions, its mapping against a plain nearest-entry loop, the tail
// polish on the pixels, the mask of the C++ entry, and bad arguments.
#include <algorithm>
#include <cmath>
#include <set>

#include "fine/fine.h"
#include "fine/stages.h"
#include "support.h"
#include "vesk.hpp"

namespace {

using vt::Image;
using vt::rgb;
using vt::Word;

// Checks the fine palette functions of vesk against slow loops that are easy to follow. euclidean
// measures a distance, nearestByLoop picks an entry by it, and foldByLoop then rewrites the mapped
// words, so the fold has to come after the mapping. countCases pairs images with the number of
// entries a palette must deliver, and the tests run the library on them and compare whole words,
// top byte included. Random images and palettes come from vt::Random objects seeded with
// constants. clampByte keeps a channel plus noise within 0 to 255.
int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Reads the three low bytes and leaves out the top one, so words that differ only in their top
// byte are at distance 0. Channel differences of 0, 3 and 4 give 5.
double euclidean(Word a, Word b) {
    double s = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        s += d * d;
    }
    return std::sqrt(s);
}

std::set<Word> colorsOf(const Image& img) {
    std::set<Word> s;
    for (Word w : img.words) s.insert(w & 0xFFFFFFu);
    return s;
}

// A green ground with texture (every channel +-25) and a 6 x 5 red patch:
// 30 of 30000 pixels, 0.1 %, far from every ground colour.
Image patchOnTexture() {
    Image img(200, 150);
    vt::Random rnd(5);
    // The ground stays within red 35 to 85, green 115 to 165 and blue 45 to 95. The patch colour
    // (230, 30, 40) is therefore at least 145, 85 and 5 away per channel, about 168 in all, which
    // leaves wide room for the limits of 10 and 60 in the small patch test.
    for (Word& w : img.words)
        w = rgb(clampByte(60 + rnd.below(51) - 25), clampByte(140 + rnd.below(51) - 25),
                clampByte(70 + rnd.below(51) - 25));
    for (int y = 70; y < 75; ++y)
        for (int x = 120; x < 126; ++x) img.at(x, y) = rgb(230, 30, 40);
    return img;
}

// A wider green ground (every channel +-40) with a shaded accent and a lone
// speck: an orange patch of 9 x 5 pixels (0.15 %) shading from dark to
// bright across its width, so that no one shade is heavy, and 20 grey
// pixels of one colour (0.07 %), heavier than any one shade but too few for
// an entry of their own.
Image shadedAccentOnTexture() {
    Image img(200, 150);
    vt::Random rnd(7);
    for (Word& w : img.words)
        w = rgb(clampByte(60 + rnd.below(81) - 40), clampByte(140 + rnd.below(81) - 40),
                clampByte(70 + rnd.below(81) - 40));
    for (int y = 20; y < 25; ++y)
        for (int x = 30; x < 39; ++x) {
            const int t = (x - 30) * 9;  // 0 to 72
            img.at(x, y) = rgb(160 + t, 80 + t * 8 / 10, 10 + t / 4);
        }
    for (int i = 0; i < 20; ++i) img.at(10 + 9 * i, 130) = rgb(200, 200, 200);
    return img;
}

// The oracle: every entry tried in order, the first of the nearest kept,
// then the fold of ToBackground colours into the one Background colour.
Word nearestByLoop(Word w, const VeskPaletteEntry* palette, int32_t count) {
    int32_t best = 0;
    double bestDistance = 1e9;
    for (int32_t e = 0; e < count; ++e) {
        const double d = euclidean(w, vt::wordOf(palette[e]));
        if (d < bestDistance) bestDistance = d, best = e;
    }
    return vt::wordOf(palette[best]);
}

void foldByLoop(std::vector<Word>& words, const VeskPaletteEntry* palette, int32_t count) {
    int backgrounds = 0;
    Word background = 0;
    bool anyTo = false;
    for (int32_t e = 0; e < count; ++e) {
        if (palette[e].role == VESK_ROLE_BACKGROUND) ++backgrounds, background = vt::wordOf(palette[e]) & 0xFFFFFFu;
        if (palette[e].role == VESK_ROLE_TO_BACKGROUND) anyTo = true;
    }
    if (!anyTo || backgrounds != 1) return;
    for (Word& w : words)
        for (int32_t e = 0; e < count; ++e)
            if (palette[e].role == VESK_ROLE_TO_BACKGROUND && (vt::wordOf(palette[e]) & 0xFFFFFFu) == (w & 0xFFFFFFu)) {
                w = (w & 0xFF000000u) | background;
                break;
            }
}

struct CountCase {
    const char* name;
    Image image;
    int32_t count;
    // The smaller of the count asked and the number of distinct colours in the image.
    int32_t expected;
};

std::vector<CountCase> countCases() {
    std::vector<CountCase> cases;
    Image two(40, 30, rgb(250, 250, 250));
    for (int y = 10; y < 20; ++y)
        for (int x = 5; x < 35; ++x) two.at(x, y) = rgb(10, 20, 200);
    cases.push_back({"two colours, 8 asked", two, 8, 2});
    Image ramp(256, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 256; ++x) ramp.at(x, y) = rgb(x, x, x, 7);
    for (int n : {2, 8, 32, 256}) cases.push_back({"grey ramp", ramp, n, n});
    Image noise(120, 90);
    vt::Random rnd(11);
    for (Word& w : noise.words) w = rnd.next();
    for (int n : {4, 16, 256}) cases.push_back({"noise", noise, n, n});
    // Faint noise: 216 colours within one 16-level cell.
    Image faint(100, 80);
    // Six levels in each of three channels make the 216 colours. The 8000 pixels give each about
    // 37 on average, so asking for 216 must deliver every one although they are hardly apart.
    for (Word& w : faint.words) w = rgb(100 + rnd.below(6), 100 + rnd.below(6), 100 + rnd.below(6));
    for (int n : {8, 64, 216}) cases.push_back({"faint noise", faint, n, n});
    for (int n : {8, 32}) cases.push_back({"patch on a textured ground", patchOnTexture(), n, n});
    Image five(50, 50);
    const Word palette5[] = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(1, 1, 1), rgb(128, 0, 0), rgb(0, 0, 129)};
    // i * 7 modulo 5 steps through all five colours, and i / 50 shifts the pattern by one per row,
    // so each colour covers 500 pixels. Black and (1, 1, 1) are near neighbours that must still
    // stay separate.
    for (int i = 0; i < 2500; ++i) five.words[static_cast<std::size_t>(i)] = palette5[(i * 7 + i / 50) % 5];
    cases.push_back({"five colours, 16 asked", five, 16, 5});
    cases.push_back({"one pixel", Image(1, 1, rgb(9, 8, 7)), 3, 1});
    return cases;
}

TEST(Fine, DeliversTheCountAskedAndReductionIsTheNearestEntryMapping) {
    for (const CountCase& c : countCases()) {
        SCOPED_TRACE(std::string(c.name) + ", count " + std::to_string(c.count));
        Image img = c.image;
        std::vector<VeskPaletteEntry> palette(257, vt::entry(1, 2, 3, 9));
        const int32_t n = vesk_paletteFineBm(palette.data(), c.count, img.pixels(), img.width, img.height);
        ASSERT_EQ(n, c.expected);
        EXPECT_EQ(img.words, c.image.words) << "the palette call wrote to the pixels";
        EXPECT_EQ(vt::wordOf(palette[static_cast<std::size_t>(n)]), vt::wordOf(vt::entry(1, 2, 3, 9)))
            << "an entry past the count was written";
        std::set<Word> entries;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(palette[static_cast<std::size_t>(i)].role, i == 0 ? VESK_ROLE_BACKGROUND : VESK_ROLE_NORMAL);
            entries.insert(vt::wordOf(palette[static_cast<std::size_t>(i)]) & 0xFFFFFFu);
        }
        EXPECT_EQ(entries.size(), static_cast<std::size_t>(n)) << "entries repeat a colour";
        if (c.expected < c.count) {
            EXPECT_EQ(entries, colorsOf(c.image));
        }

        Image replaced = c.image;
        for (Word& w : replaced.words) w = nearestByLoop(w, palette.data(), n);
        Image reduced = c.image;
        const int32_t delivered = vesk_reduceFineBm(reduced.pixels(), reduced.width, reduced.height, c.count);
        EXPECT_EQ(vt::firstDifference(reduced, replaced), "");
        EXPECT_EQ(delivered, c.expected);
        EXPECT_EQ(colorsOf(reduced).size(), static_cast<std::size_t>(c.expected));
    }
}

// The mapping against the plain loop on generated palettes of every size
// class (one entry, a few, many crowded into one colour cell, 256 spread
// out), with repeated colours, exact ties (pixels halfway between two
// entries) and the fold, on every thread count and off a word boundary.
TEST(Fine, MappingIsTheNearestEntryByAPlainLoop) {
    vt::Random rnd(29);
    for (int size : {1, 2, 3, 8, 17, 64, 200, 255, 256}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE("palette of " + std::to_string(size) + ", kind " + std::to_string(kind));
            std::vector<VeskPaletteEntry> palette;
            for (int e = 0; e < size; ++e) {
                const int spread = kind == 1 ? 20 : 256;  // kind 1: crowded near one colour
                const int base = kind == 1 ? 118 : 0;
                palette.push_back(vt::entry(base + rnd.below(spread), base + rnd.below(spread),
                                            base + rnd.below(spread), kind == 2 ? rnd.below(3) : VESK_ROLE_NORMAL));
                if (e > 0 && rnd.below(5) == 0) palette.back() = palette[static_cast<std::size_t>(rnd.below(e))];
            }
            if (kind == 2 && size > 1) {
                for (VeskPaletteEntry& p : palette)
                    if (p.role == VESK_ROLE_BACKGROUND) p.role = VESK_ROLE_NORMAL;
                palette[static_cast<std::size_t>(rnd.below(size))].role = VESK_ROLE_BACKGROUND;  // one: the fold applies
            }
            Image img(97, 61);
            for (Word& w : img.words) {
                const Word a = vt::wordOf(palette[static_cast<std::size_t>(rnd.below(size))]);
                const Word b = vt::wordOf(palette[static_cast<std::size_t>(rnd.below(size))]);
                switch (rnd.below(4)) {
                    case 0: w = rnd.next() & 0xFFFFFFu; break;
                    case 1: w = a & 0xFFFFFFu; break;
                    case 2:  // halfway, a tie where the sum is even
                        w = rgb((((a >> 16) & 0xFF) + ((b >> 16) & 0xFF)) / 2,
                                (((a >> 8) & 0xFF) + ((b >> 8) & 0xFF)) / 2, ((a & 0xFF) + (b & 0xFF)) / 2);
                        break;
                    default:
                        w = rgb(clampByte(static_cast<int>((a >> 16) & 0xFF) + rnd.below(21) - 10),
                                clampByte(static_cast<int>((a >> 8) & 0xFF) + rnd.below(21) - 10),
                                clampByte(static_cast<int>(a & 0xFF) + rnd.below(21) - 10), rnd.below(4));
                }
            }
            std::vector<Word> want = img.words;
            for (Word& w : want) w = nearestByLoop(w, palette.data(), size);
            foldByLoop(want, palette.data(), size);
            for (int threads : {1, 4}) {
                Image mapped = img;
                ASSERT_EQ(vesk::mapFineBm(mapped.pixels(), mapped.count(), palette.data(), size, threads), 1);
                ASSERT_EQ(mapped.words, want) << threads << " threads";
            }
            // Off a word boundary: the same.
            std::vector<unsigned char> bytes(img.words.size() * 4 + 1);
            std::memcpy(bytes.data() + 1, img.words.data(), img.words.size() * 4);
            ASSERT_EQ(vesk::mapFineBm(reinterpret_cast<VeskPixel*>(bytes.data() + 1), img.count(), palette.data(), size, 2), 1);
            ASSERT_EQ(std::memcmp(bytes.data() + 1, want.data(), want.size() * 4), 0);
        }
    }
    Image img(4, 4, rgb(1, 2, 3));
    const Image before = img;
    const std::vector<VeskPaletteEntry> one(257, vt::entry(9, 9, 9));
    EXPECT_EQ(vesk::mapFineBm(img.pixels(), img.count(), one.data(), 0, 1), 0);
    EXPECT_EQ(vesk::mapFineBm(img.pixels(), img.count(), one.data(), 257, 1), 0);
    EXPECT_EQ(vesk::mapFineBm(img.pixels(), img.count(), nullptr, 1, 1), 0);
    EXPECT_EQ(vesk::mapFineBm(nullptr, 16, one.data(), 1, 1), 0);
    EXPECT_EQ(img.words, before.words);
    EXPECT_EQ(vesk::mapFineBm(nullptr, 0, one.data(), 1, 1), 1);
}

TEST(Fine, SmallDistinctPatchGetsItsOwnEntry) {
    Image img = patchOnTexture();
    const int32_t delivered = vesk_reduceFineBm(img.pixels(), img.width, img.height, 8);
    ASSERT_EQ(delivered, 8);
    for (int y = 70; y < 75; ++y)
        for (int x = 120; x < 126; ++x) EXPECT_LT(euclidean(img.at(x, y), rgb(230, 30, 40)), 10.0);
    // ... and no ground pixel took it.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (x < 120 || x >= 126 || y < 70 || y >= 75) {
                ASSERT_GT(euclidean(img.at(x, y), rgb(230, 30, 40)), 60.0);
            }
    // A shaded accent is found by its densest spot, not by its heaviest
    // shade (a heavier lone speck does not hide it): its pixels keep an
    // orange within 60 of their own colour.
    Image shaded = shadedAccentOnTexture();
    const Image photo = shaded;
    ASSERT_EQ(vesk_reduceFineBm(shaded.pixels(), shaded.width, shaded.height, 8), 8);
    for (int y = 20; y < 25; ++y)
        for (int x = 30; x < 39; ++x) EXPECT_LT(euclidean(shaded.at(x, y), photo.at(x, y)), 60.0) << x << "," << y;
}

// The 99.9th percentile of the pixels' distance to their nearest entry, at
// the rank the quality benchmark takes.
double pixelTail(const Image& img, const Word* entries, int count) {
    std::vector<double> d;
    for (Word w : img.words) {
        double best = 1e9;
        for (int e = 0; e < count; ++e) best = std::min(best, euclidean(w, entries[e]));
        d.push_back(best);
    }
    const std::size_t k = static_cast<std::size_t>(std::ceil(0.999 * static_cast<double>(d.size()))) - 1;
    std::nth_element(d.begin(), d.begin() + static_cast<long>(k), d.end());
    return d[k];
}

TEST(Fine, TailPolishBringsInPureWhiteThatTheBinsHide) {
    // Four noisy areas (every channel +-20); one pixel in 25 of the light
    // one is pure white (1 % of the image). The bin of the white holds the
    // levels just below it too, so its mean sits short of the pixels; on the
    // pixels, a step of the light entry towards them lowers the tail.
    Image img(200, 100);
    vt::Random rnd(3);
    const int bases[4][3] = {{40, 40, 40}, {110, 100, 90}, {200, 190, 180}, {60, 120, 200}};
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const int* b = bases[x / 50];
            img.at(x, y) = rgb(clampByte(b[0] + rnd.below(41) - 20), clampByte(b[1] + rnd.below(41) - 20),
                               clampByte(b[2] + rnd.below(41) - 20));
            if (x / 50 == 2 && (x + 50 * y) % 25 == 0) img.at(x, y) = rgb(255, 255, 255);
        }
    vesk::Array<vesk::fine::Bin> bins;
    int32_t binCount = 0;
    ASSERT_TRUE(vesk::fine::collectBins(img.words.data(), img.width, img.height, nullptr, bins, binCount));
    auto binError = [&](const Word* entries) {
        double s = 0;
        for (int32_t i = 0; i < binCount; ++i) {
            double best = 1e18;
            for (int e = 0; e < 4; ++e) best = std::min(best, vesk::fine::squaredDistance(bins[i], entries[e]));
            s += bins[i].weight * best;
        }
        return s;
    };
    // The entries: each area's mean (the light one with its white).
    Word entries[4];
    for (int a = 0; a < 4; ++a) {
        double sums[3] = {0, 0, 0};
        int n = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 50 * a; x < 50 * a + 50; ++x, ++n)
                for (int c = 0; c < 3; ++c) sums[c] += (img.at(x, y) >> (16 - 8 * c)) & 0xFF;
        entries[a] = rgb(static_cast<int>(sums[0] / n + 0.5), static_cast<int>(sums[1] / n + 0.5),
                         static_cast<int>(sums[2] / n + 0.5));
    }
    const Word before[4] = {entries[0], entries[1], entries[2], entries[3]};
    const double tailBefore = pixelTail(img, entries, 4), errorBefore = binError(entries);
    ASSERT_TRUE(vesk::fine::polishTail(bins.get(), binCount, img.words.data(), img.width, img.height, 1, nullptr,
                                       entries, 4));
    EXPECT_LT(pixelTail(img, entries, 4), tailBefore - 1);
    EXPECT_LE(binError(entries), errorBefore * (1 + vesk::fine::kPolishPrice));
    // Only the light entry moved, and towards the white.
    for (int e : {0, 1, 3}) EXPECT_EQ(entries[e] & 0xFFFFFFu, before[e] & 0xFFFFFFu);
    EXPECT_LT(euclidean(entries[2], rgb(255, 255, 255)), euclidean(before[2], rgb(255, 255, 255)));
}

TEST(Fine, BackgroundFirstAndPrefixesCoverTheMainColors) {
    // Four large areas of far-apart colours, each with slight noise, framed
    // by the second of them: entry 0 is the frame's colour and the first four
    // entries lie one in each area.
    Image img(160, 120);
    const Word areas[] = {rgb(240, 240, 230), rgb(30, 60, 160), rgb(200, 40, 30), rgb(40, 150, 60)};
    vt::Random rnd(3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const bool frame = x < 8 || y < 8 || x >= 152 || y >= 112;
            const Word a = areas[frame ? 1 : (x < 60 ? 0 : x < 110 ? 2 : 3)];
            img.at(x, y) = rgb(clampByte(((a >> 16) & 0xFF) + rnd.below(11) - 5),
                               clampByte(((a >> 8) & 0xFF) + rnd.below(11) - 5),
                               clampByte((a & 0xFF) + rnd.below(11) - 5));
        }
    std::vector<VeskPaletteEntry> palette(256);
    ASSERT_EQ(vesk_paletteFineBm(palette.data(), 12, img.pixels(), img.width, img.height), 12);
    EXPECT_LT(euclidean(vt::wordOf(palette[0]), areas[1]), 12.0);
    std::set<int> hit;
    for (int i = 0; i < 4; ++i)
        for (int a = 0; a < 4; ++a)
            if (euclidean(vt::wordOf(palette[static_cast<std::size_t>(i)]), areas[a]) < 30.0) hit.insert(a);
    EXPECT_EQ(hit.size(), 4u);
}

TEST(Fine, MaskedPixelsDoNotChooseColors) {
    // Left half magenta, right half two greys; with the left half masked out
    // a two-entry palette holds the greys only.
    Image img(64, 32);
    std::vector<std::uint8_t> mask(img.words.size());
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            img.at(x, y) = x < 32 ? rgb(255, 0, 255) : (y < 16 ? rgb(40, 40, 40) : rgb(200, 200, 200));
            mask[static_cast<std::size_t>(y) * 64 + x] = x < 32 ? 0 : 255;
        }
    std::uint32_t palette[256] = {};
    vesk::FineOptions options;
    options.mask = mask.data();
    ASSERT_EQ(vesk::finePalette(palette, 2, img.words.data(), 64, 32, options), 2);
    const std::set<Word> got = {palette[0] & 0xFFFFFFu, palette[1] & 0xFFFFFFu};
    EXPECT_EQ(got, (std::set<Word>{rgb(40, 40, 40), rgb(200, 200, 200)}));
    // A mask that leaves out everything counts everything.
    std::fill(mask.begin(), mask.end(), 0);
    ASSERT_EQ(vesk::finePalette(palette, 3, img.words.data(), 64, 32, options), 3);
}

TEST(Fine, BadArgumentsChangeNothing) {
    Image img = vt::patternImage(20, 10, 4);
    const Image before = img;
    std::vector<VeskPaletteEntry> palette(257, vt::entry(1, 2, 3));
    const std::vector<VeskPaletteEntry> untouched = palette;
    struct Bad {
        const char* what;
        VeskPaletteEntry* palette;
        int32_t count;
        VeskPixel* pixels;
        int32_t width, height;
    } cases[] = {
        {"null palette", nullptr, 8, img.pixels(), 20, 10},
        {"null pixels", palette.data(), 8, nullptr, 20, 10},
        {"count 0", palette.data(), 0, img.pixels(), 20, 10},
        {"count -3", palette.data(), -3, img.pixels(), 20, 10},
        {"count 257", palette.data(), 257, img.pixels(), 20, 10},
        {"width 0", palette.data(), 8, img.pixels(), 0, 10},
        {"negative height", palette.data(), 8, img.pixels(), 20, -1},
        {"pixel count beyond int32", palette.data(), 8, img.pixels(), 65536, 65536},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(vesk_paletteFineBm(b.palette, b.count, b.pixels, b.width, b.height), 0);
        if (b.palette) {
            EXPECT_EQ(vesk_reduceFineBm(b.pixels, b.width, b.height, b.count), 0);
        }
        EXPECT_TRUE(vt::samePalette(palette, untouched));
        EXPECT_EQ(img.words, before.words);
    }
#ifndef _WIN32
    vt::TestBitmap bmp = vt::TestBitmap::dib(img);
    std::vector<VeskPaletteEntry> viaHandle(256), viaBuffer(256);
    Image copy = img;
    EXPECT_EQ(vesk_paletteFine(viaHandle.data(), 8, bmp.get()),
              vesk_paletteFineBm(viaBuffer.data(), 8, copy.pixels(), copy.width, copy.height));
    EXPECT_TRUE(vt::samePalette(viaHandle, viaBuffer));
#endif
}

}  // namespace

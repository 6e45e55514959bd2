// Running out of memory, at every allocation of every export: each call is
// run once to count its allocations, then once for each N with the N-th one
// failing. A failed call returns its failure result, leaves the caller's
// colours as they were (spot removal: with every mark byte 0), leaves the
// palette and the count untouched and releases everything it took.
#include <cstdio>

#include "core/parallel.h"
#include "support.h"
#include "vesk.hpp"

using vt::entry;
using vt::Image;
using vt::Word;

namespace {

enum class AfterFailure {
    Unchanged,             // every byte as before
    ColorsKeptMarksZero,  // colours as before, every mark byte 0
};

// What one call may touch besides its image: a palette (input or output),
// and the colour count of reduction.
struct Caller {
    Image image;
    std::vector<VeskPaletteEntry> palette;
    int32_t count = 0;
};

struct Sweep {
    const char* exportName;
    const char* input;
    Caller caller;
    std::function<uint8_t(Caller&)> call;
    uint8_t failureResult;
    AfterFailure after;
    long minimumPoints;     // the input must reach at least this many allocations
    int successAtLeast = 1;  // and succeed with at least this result
    bool exactPoints = false;    // exactly minimumPoints allocations
    bool changesImage = false;   // success must change the image (it reaches the writing)
};

Image withMarksCleared(Image img) {
    for (Word& w : img.words) w &= 0x00FFFFFFu;
    return img;
}

// Runs one sweep; returns the number of allocation points exercised.
long runSweep(const Sweep& s) {
    SCOPED_TRACE(std::string(s.exportName) + " on " + s.input);
    Caller success = s.caller;
    const uint8_t successResult = s.call(success);
    const Image afterFailure =
        s.after == AfterFailure::Unchanged ? s.caller.image : withMarksCleared(s.caller.image);
    Caller caller;
    std::vector<uint8_t> results;
    bool countingRunLikeSuccess = false;
    const long points = vt::forEachAllocationFailure(
        [&] {
            caller = s.caller;
            results.push_back(s.call(caller));
            if (results.size() == 1)
                countingRunLikeSuccess = results[0] == successResult &&
                                         caller.image.words == success.image.words &&
                                         vt::samePalette(caller.palette, success.palette);
        },
        [&](long n) {
            EXPECT_EQ(results.back(), s.failureResult) << "allocation " << n << " failed";
            EXPECT_EQ(vt::firstDifference(caller.image, afterFailure), "")
                << "allocation " << n << " failed";
            EXPECT_TRUE(vt::samePalette(caller.palette, s.caller.palette))
                << "palette touched when allocation " << n << " failed";
            EXPECT_EQ(caller.count, s.caller.count);
        });
    // Counting allocations must not change what the call does.
    EXPECT_TRUE(countingRunLikeSuccess);
    EXPECT_GE(successResult, s.successAtLeast) << "the input does not reach the end it is meant to";
    EXPECT_GE(points, s.minimumPoints);
    if (s.exactPoints) {
        EXPECT_EQ(points, s.minimumPoints);
    }
    if (s.changesImage) {
        EXPECT_NE(vt::firstDifference(success.image, afterFailure), "");
    }
    std::printf("[ faults   ] %-22s %-40s result %3d, %3ld allocation points\n", s.exportName,
                s.input, successResult, points);
    return points;
}

#ifndef _WIN32
// The same call through a stand-in bitmap handle over the caller's image.
template <class Call>
std::function<uint8_t(Caller&)> onHandle(Call call) {
    return [call](Caller& c) {
        vt::TestBitmap bmp = vt::TestBitmap::dib(c.image);
        return call(bmp.get(), c);
    };
}
#endif

// A palette of many colours with one Background entry and ToBackground
// entries, so that replacement also folds.
std::vector<VeskPaletteEntry> foldingPalette() {
    std::vector<VeskPaletteEntry> pal = {entry(250, 250, 250, VESK_ROLE_BACKGROUND)};
    vt::Random rnd(77);
    for (int i = 1; i < 40; ++i)
        pal.push_back(entry(rnd.below(256), rnd.below(256), rnd.below(256),
                            i % 5 == 0 ? VESK_ROLE_TO_BACKGROUND : VESK_ROLE_NORMAL));
    return pal;
}

std::vector<Sweep> replacementSweeps() {
    const Caller photo{vt::patternImage(64, 48, 5), foldingPalette(), 0};
    Caller plain{vt::patternImage(64, 48, 5), {}, 0};
    vt::Random rnd(99);
    for (int i = 0; i < 16; ++i)
        plain.palette.push_back(entry(rnd.below(256), rnd.below(256), rnd.below(256), 0));
    auto replace = [](Caller& c) {
        return vesk_colorReplaceFBm(c.image.pixels(), c.image.count(), c.palette.data(),
                                    static_cast<int32_t>(c.palette.size()));
    };
    std::vector<Sweep> sweeps = {
        {"vesk_colorReplaceFBm", "64x48 pattern, 40 entries with folding", photo, replace, 0,
         AfterFailure::Unchanged, 3},
        {"vesk_colorReplaceFBm", "64x48 pattern, 16 random entries", plain, replace, 0,
         AfterFailure::Unchanged, 3},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_colorReplaceF", "64x48 pattern, 40 entries with folding", photo,
                      onHandle([](VeskBitmap bmp, Caller& c) {
                          return vesk_colorReplaceF(bmp, c.palette.data(),
                                                    static_cast<int32_t>(c.palette.size()));
                      }),
                      0, AfterFailure::Unchanged, 3});
#endif
    return sweeps;
}

// Flat 12 x 12 squares in colours of a 6 x 6 x 6 grid, each at least 102
// apart: at the threshold 30 every square stays a cluster of its own.
Image manyClusterImage() {
    Image img(192, 144);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const int k = (x / 12 + 16 * (y / 12)) * 7 % 216;
            img.at(x, y) = vt::rgb(51 * (k % 6), 51 * (k / 6 % 6), 51 * (k / 36), k & 3);
        }
    return img;
}

std::vector<Sweep> paletteSweeps() {
    const std::vector<VeskPaletteEntry> blank(256, entry(0x5A, 0xA5, 0x3C, 0x96));
    const Caller clusters{manyClusterImage(), blank, 0};
    const Caller photo{vt::patternImage(64, 48, 9), blank, 0};
    Caller noise{Image(280, 256), blank, 0};
    vt::Random rnd(3);
    for (Word& w : noise.image.words) w = rnd.next();
    Caller noiseAndFlat{Image(400, 280, vt::rgb(30, 160, 90)),
                        std::vector<VeskPaletteEntry>(256, entry(0xA5, 0xA5, 0xA5, 0xA5)), 0};
    vt::Random noiseRnd(5);
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 300; ++x) noiseAndFlat.image.at(x, y) = noiseRnd.next();
    auto create = [](int32_t threshold) {
        return [threshold](Caller& c) {
            return vesk_palleteCreateBm(c.palette.data(), threshold, c.image.pixels(), c.image.width,
                                        c.image.height);
        };
    };
    std::vector<Sweep> sweeps = {
        {"vesk_palleteCreateBm", "192 flat squares, T 30", clusters, create(30), 0, AfterFailure::Unchanged, 5,
         192},
        {"vesk_palleteCreateBm", "64x48 pattern, T 110", photo, create(110), 0, AfterFailure::Unchanged, 5, 2},
        // a cluster for each of 4480 blocks: more nodes than one chunk holds
        {"vesk_palleteCreateBm", "280x256 noise, T 0", noise, create(0), 0, AfterFailure::Unchanged, 6},
        // more than one chunk of nodes at T 0; the flat colour survives
        {"vesk_palleteCreateBm", "400x280, noise beside flat, T 0", noiseAndFlat, create(0), 0,
         AfterFailure::Unchanged, 6},
        {"vesk_palleteCreateBm", "400x280, noise beside flat, T 110", noiseAndFlat, create(110), 0,
         AfterFailure::Unchanged, 5},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_palleteCreate", "192 flat squares, T 30", clusters,
                      onHandle([](VeskBitmap bmp, Caller& c) { return vesk_palleteCreate(c.palette.data(), 30, bmp); }),
                      0, AfterFailure::Unchanged, 5, 192});
#endif
    return sweeps;
}

std::vector<Sweep> reductionSweeps() {
    const Caller clusters{manyClusterImage(), {}, 64};
    const Caller photo{vt::patternImage(64, 48, 21), {}, 8};
    auto reduce = [](Caller& c) {
        return vesk_reduceColorsBm(c.image.pixels(), c.image.width, c.image.height, &c.count);
    };
    std::vector<Sweep> sweeps = {
        {"vesk_reduceColorsBm", "192 flat squares, 64 colours", clusters, reduce, 0, AfterFailure::Unchanged, 8},
        {"vesk_reduceColorsBm", "64x48 pattern, 8 colours", photo, reduce, 0, AfterFailure::Unchanged, 8},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_reduceColors", "64x48 pattern, 8 colours", photo,
                      onHandle([](VeskBitmap bmp, Caller& c) { return vesk_reduceColors(bmp, &c.count); }), 0,
                      AfterFailure::Unchanged, 8});
#endif
    return sweeps;
}

// Pixels drawn from four colours: thousands of small regions, many of them
// one pixel, with runs of every length; above 4444 pixels, so the size unit
// of the spot rule is not 0.
Image manyRegionImage() {
    Image img(96, 64);
    const Word colors[] = {vt::rgb(250, 250, 250), vt::rgb(20, 20, 20), vt::rgb(200, 40, 40),
                            vt::rgb(190, 50, 45)};
    vt::Random rnd(31);
    for (Word& w : img.words) w = colors[rnd.below(4)] | static_cast<Word>(rnd.below(256)) << 24;
    return img;
}

std::vector<Sweep> spotSweeps() {
    const Caller regions{manyRegionImage(), {}, 0};
    const Caller photo{vt::patternImage(80, 60, 13), {}, 0};
    vt::Random rnd(21);
    const Caller regionsOfSpots{vt::spotImage(rnd, 37, 29), {}, 0};
    auto dell = [](Caller& c) {
        return vesk_dellSmallSpotsBm(c.image.pixels(), c.image.width, c.image.height, 10, 20);
    };
    std::vector<Sweep> sweeps = {
        {"vesk_dellSmallSpotsBm", "96x64 four-colour noise", regions, dell, 0,
         AfterFailure::ColorsKeptMarksZero, 3},
        {"vesk_dellSmallSpotsBm", "80x60 pattern", photo, dell, 0, AfterFailure::ColorsKeptMarksZero, 3},
        // the pixel table, the region pools, the order
        {"vesk_dellSmallSpotsBm", "37x29 regions (spotImage), 5, 10", regionsOfSpots,
         [](Caller& c) { return vesk_dellSmallSpotsBm(c.image.pixels(), c.image.width, c.image.height, 5, 10); },
         0, AfterFailure::ColorsKeptMarksZero, 3, 1, false, true},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_dellSmallSpots", "96x64 four-colour noise", regions,
                      onHandle([](VeskBitmap bmp, Caller&) { return vesk_dellSmallSpots(bmp, 10, 20); }),
                      0, AfterFailure::ColorsKeptMarksZero, 3});
#endif
    return sweeps;
}

std::vector<Sweep> smoothingSweeps() {
    const Caller photo{vt::patternImage(48, 40, 17), {}, 0};
    const Caller wide{vt::patternImage(40, 30, 8), {}, 0};
    const Caller narrow{vt::patternImage(6, 30, 8), {}, 0};
    auto filter100 = [](Caller& c) {
        return vesk_filterSEP2Bm(c.image.pixels(), c.image.width, c.image.height, 0, 100);
    };
    std::vector<Sweep> sweeps = {
        {"vesk_filterSEP2Bm", "48x40 pattern, floor 16", photo,
         [](Caller& c) { return vesk_filterSEP2Bm(c.image.pixels(), c.image.width, c.image.height, 0, 16); },
         0, AfterFailure::Unchanged, 3},
        // the erosion's two bit planes, rows of means, the later stages' work
        // rows and map rows
        {"vesk_filterSEP2Bm", "40x30 pattern, floor 100", wide, filter100, 0, AfterFailure::Unchanged, 5, 1, true},
        // narrower than the window: blur copy (the later work image), three
        // planes, bits, map rows
        {"vesk_filterSEP2Bm", "6x30 pattern, floor 100", narrow, filter100, 0, AfterFailure::Unchanged, 6, 1, true},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_filterSEP2", "48x40 pattern, floor 16", photo,
                      onHandle([](VeskBitmap bmp, Caller&) { return vesk_filterSEP2(bmp, 16); }), 0,
                      AfterFailure::Unchanged, 3});
#endif
    return sweeps;
}

std::vector<Sweep> fineSweeps();

// The Bm sweeps again through the C++ interface on four threads, with bands
// as short as they can be: every allocation of the threaded paths fails once,
// on the caller's thread or in a worker.
std::vector<Sweep> threadedSweeps() {
    constexpr int threads = 4;
    std::vector<Sweep> sweeps;
    auto add = [&](Sweep s, std::function<uint8_t(Caller&)> call) {
        s.call = std::move(call);
        sweeps.push_back(std::move(s));
    };
    const Sweep replace = replacementSweeps()[0];
    add(replace, [](Caller& c) {
        return vesk::colorReplaceFBm(c.image.pixels(), c.image.count(), c.palette.data(),
                                     static_cast<int32_t>(c.palette.size()), threads);
    });
    const std::vector<Sweep> palettes = paletteSweeps();
    const int32_t thresholds[] = {30, 110, 0};
    for (int k = 0; k < 3; ++k)
        add(palettes[k], [t = thresholds[k]](Caller& c) {
            return vesk::palleteCreateBm(c.palette.data(), t, c.image.pixels(), c.image.width,
                                         c.image.height, threads);
        });
    for (int k = 0; k < 2; ++k)
        add(reductionSweeps()[k], [](Caller& c) {
            return vesk::reduceColorsBm(c.image.pixels(), c.image.width, c.image.height, &c.count, threads);
        });
    for (int k = 0; k < 2; ++k)
        add(spotSweeps()[k], [](Caller& c) {
            return vesk::dellSmallSpotsBm(c.image.pixels(), c.image.width, c.image.height, 10, 20, threads);
        });
    add(smoothingSweeps()[0], [](Caller& c) {
        return vesk::filterSEP2Bm(c.image.pixels(), c.image.width, c.image.height, 0, 16, threads);
    });
    add(fineSweeps()[0], [](Caller& c) {
        return static_cast<uint8_t>(
            vesk::paletteFineBm(c.palette.data(), 8, c.image.pixels(), c.image.width, c.image.height, threads));
    });
    return sweeps;
}

// The fine method: a photo-like pattern (6-bit bins) and a few colours
// (exact bins), palette and reduction; results are counts of at most 8.
std::vector<Sweep> fineSweeps() {
    const Caller photo{vt::patternImage(64, 48, 23), std::vector<VeskPaletteEntry>(256, entry(1, 2, 3)), 0};
    const Caller few{manyClusterImage(), std::vector<VeskPaletteEntry>(256, entry(1, 2, 3)), 0};
    auto palette = [](Caller& c) {
        return static_cast<uint8_t>(
            vesk_paletteFineBm(c.palette.data(), 8, c.image.pixels(), c.image.width, c.image.height));
    };
    auto reduce = [](Caller& c) {
        return static_cast<uint8_t>(vesk_reduceFineBm(c.image.pixels(), c.image.width, c.image.height, 8));
    };
    std::vector<Sweep> sweeps = {
        {"vesk_paletteFineBm", "64x48 pattern, 8 colours", photo, palette, 0, AfterFailure::Unchanged, 5, 8},
        {"vesk_paletteFineBm", "192 flat squares, 8 colours", few, palette, 0, AfterFailure::Unchanged, 5, 8},
        {"vesk_reduceFineBm", "64x48 pattern, 8 colours", photo, reduce, 0, AfterFailure::Unchanged, 6, 8},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_reduceFine", "64x48 pattern, 8 colours", photo,
                      onHandle([](VeskBitmap bmp, Caller&) { return static_cast<uint8_t>(vesk_reduceFine(bmp, 8)); }),
                      0, AfterFailure::Unchanged, 6, 8});
#endif
    return sweeps;
}

}  // namespace

TEST(Faults, ThreadedPaths) {
    const vesk::ShortBands shortBands;
    for (const Sweep& s : threadedSweeps()) {
        SCOPED_TRACE("on 4 threads");
        runSweep(s);
    }
}

TEST(Faults, FineMethod) {
    for (const Sweep& s : fineSweeps()) runSweep(s);
}

TEST(Faults, Replacement) {
    for (const Sweep& s : replacementSweeps()) runSweep(s);
}

TEST(Faults, PaletteGeneration) {
    for (const Sweep& s : paletteSweeps()) runSweep(s);
}

TEST(Faults, ColorReduction) {
    for (const Sweep& s : reductionSweeps()) runSweep(s);
}

TEST(Faults, SpotRemoval) {
    for (const Sweep& s : spotSweeps()) runSweep(s);
}

TEST(Faults, Smoothing) {
    for (const Sweep& s : smoothingSweeps()) runSweep(s);
}

// The smoothing filter begun band by band, on 4 threads with the shortest
// bands: all its memory is taken when it is created, so a failure there is
// a null object (and 0, with the pixels unchanged); nothing later fails.
TEST(Faults, SmoothingBegunInBands) {
    const vesk::ShortBands shortBands;
    const Image image = vt::patternImage(48, 150, 29);
    Image got;
    uint8_t result = 0;
    const long points = vt::forEachAllocationFailure(
        [&] {
            got = image;
            vesk::SmoothRows* rows = vesk::smoothRowsCreate(got.width, got.height, 100, 4);
            result = 0;
            if (!rows) return;
            for (const auto& [begin, end] : {std::pair{70, 150}, std::pair{0, 70}})
                vesk::smoothRowsAdd(rows, got.pixels(), begin, end);
            result = vesk::smoothRowsFinish(rows, got.pixels(), got.width, got.height, 0, 100, 4);
            vesk::smoothRowsRelease(rows);
        },
        [&](long n) {
            EXPECT_EQ(result, 0) << "allocation " << n << " failed";
            EXPECT_EQ(vt::firstDifference(got, image), "") << "allocation " << n << " failed";
        });
    EXPECT_GE(points, 8);
}

// Running out of memory, at every allocation of every export: each call is
// run once to count its allocations, then once for each N with the N-th one
// failing. A failed call returns its failure result, leaves the caller's
// colours as they were (spot removal: with every mark byte 0), leaves the
// palette and the count untouched and releases everything it took.
#include <cstdio>

#include "support.h"

using vt::entry;
using vt::Image;
using vt::Word;

namespace {

enum class AfterFailure {
    Unchanged,             // every byte as before
    ColoursKeptMarksZero,  // colours as before, every mark byte 0
};

// What one call may touch besides its image: a palette (input or output),
// and the colour count of reduction.
struct Caller {
    Image image;
    std::vector<PaletteEntry> palette;
    int32_t count = 0;
};

struct Sweep {
    const char* exportName;
    const char* input;
    Caller caller;
    std::function<uint8_t(Caller&)> call;
    uint8_t failureResult;
    AfterFailure after;
    long minimumPoints;  // the input must reach at least this many allocations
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
    EXPECT_NE(successResult, s.failureResult) << "the input does not reach a successful end";
    EXPECT_GE(points, s.minimumPoints);
    std::printf("[ faults   ] %-22s %-48s %6ld allocation points\n", s.exportName, s.input,
                points);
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
std::vector<PaletteEntry> foldingPalette() {
    std::vector<PaletteEntry> pal = {entry(250, 250, 250, Background)};
    vt::Random rnd(77);
    for (int i = 1; i < 40; ++i)
        pal.push_back(entry(rnd.below(256), rnd.below(256), rnd.below(256),
                            i % 5 == 0 ? ToBackground : Normal));
    return pal;
}

std::vector<Sweep> replacementSweeps() {
    const Caller photo{vt::patternImage(64, 48, 5), foldingPalette(), 0};
    std::vector<Sweep> sweeps = {
        {"vesk_colorReplaceFBm", "64x48 pattern, 40 entries with folding", photo,
         [](Caller& c) {
             return vesk_colorReplaceFBm(c.image.pixels(), c.image.count(), c.palette.data(),
                                         static_cast<int32_t>(c.palette.size()));
         },
         0, AfterFailure::Unchanged, 3},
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

// Pixels drawn from four colours: thousands of small regions, many of them
// one pixel, with runs of every length; above 4444 pixels, so the size unit
// of the spot rule is not 0.
Image manyRegionImage() {
    Image img(96, 64);
    const Word colours[] = {vt::rgb(250, 250, 250), vt::rgb(20, 20, 20), vt::rgb(200, 40, 40),
                            vt::rgb(190, 50, 45)};
    vt::Random rnd(31);
    for (Word& w : img.words) w = colours[rnd.below(4)] | static_cast<Word>(rnd.below(256)) << 24;
    return img;
}

std::vector<Sweep> spotSweeps() {
    const Caller regions{manyRegionImage(), {}, 0};
    const Caller photo{vt::patternImage(80, 60, 13), {}, 0};
    auto dell = [](Caller& c) {
        return vesk_dellSmallSpotsBm(c.image.pixels(), c.image.width, c.image.height, 10, 20);
    };
    std::vector<Sweep> sweeps = {
        {"vesk_dellSmallSpotsBm", "96x64 four-colour noise", regions, dell, 0,
         AfterFailure::ColoursKeptMarksZero, 3},
        {"vesk_dellSmallSpotsBm", "80x60 pattern", photo, dell, 0, AfterFailure::ColoursKeptMarksZero, 3},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_dellSmallSpots", "96x64 four-colour noise", regions,
                      onHandle([](VeskBitmap bmp, Caller&) { return vesk_dellSmallSpots(bmp, 10, 20); }),
                      0, AfterFailure::ColoursKeptMarksZero, 3});
#endif
    return sweeps;
}

std::vector<Sweep> smoothingSweeps() {
    const Caller photo{vt::patternImage(48, 40, 17), {}, 0};
    std::vector<Sweep> sweeps = {
        {"vesk_filterSEP2Bm", "48x40 pattern, floor 16", photo,
         [](Caller& c) { return vesk_filterSEP2Bm(c.image.pixels(), c.image.width, c.image.height, 0, 16); },
         0, AfterFailure::Unchanged, 3},
    };
#ifndef _WIN32
    sweeps.push_back({"vesk_filterSEP2", "48x40 pattern, floor 16", photo,
                      onHandle([](VeskBitmap bmp, Caller&) { return vesk_filterSEP2(bmp, 16); }), 0,
                      AfterFailure::Unchanged, 3});
#endif
    return sweeps;
}

}  // namespace

TEST(Faults, Replacement) {
    for (const Sweep& s : replacementSweeps()) runSweep(s);
}

TEST(Faults, SpotRemoval) {
    for (const Sweep& s : spotSweeps()) runSweep(s);
}

TEST(Faults, Smoothing) {
    for (const Sweep& s : smoothingSweeps()) runSweep(s);
}

// Calls on different threads at the same time: every thread runs every export
// on images of its own, all of them with one shared palette, and each result
// must equal the result of the same call made alone. Run in the
// ThreadSanitizer build, this also proves that calls share no data.
#include <algorithm>
#include <atomic>
#include <thread>

#include <memory>
#include <string>
#include <utility>

#include "core/parallel.h"
#include "fine/fine.h"
#include "fine/stages.h"
#include "support.h"
#include "vesk.hpp"

using vt::entry;
using vt::Image;
using vt::Word;

namespace {

// What one export call produced: its result, the pixels and any palette.
struct Outcome {
    uint8_t result = 0;
    std::vector<Word> pixels;
    std::vector<VeskPaletteEntry> palette;
    bool operator==(const Outcome& o) const {
        return result == o.result && pixels == o.pixels && vt::samePalette(palette, o.palette);
    }
};

struct Job {
    const char* exportName;
    std::function<Outcome(Image)> run;  // on its own copy of the image
};

// The palette that every thread reads at the same time.
const std::vector<VeskPaletteEntry>& sharedPalette() {
    static const std::vector<VeskPaletteEntry> palette = [] {
        std::vector<VeskPaletteEntry> p = {entry(240, 240, 240, VESK_ROLE_BACKGROUND)};
        vt::Random rnd(5);
        for (int i = 1; i < 24; ++i)
            p.push_back(entry(rnd.below(256), rnd.below(256), rnd.below(256), i % 7 == 0 ? VESK_ROLE_TO_BACKGROUND : VESK_ROLE_NORMAL));
        return p;
    }();
    return palette;
}

// A job whose output is its image and the call's result.
template <class Call>
Job imageJob(const char* name, Call call) {
    return {name, [call](Image img) {
                Outcome o;
                o.result = call(img);
                o.pixels = img.words;
                return o;
            }};
}

#ifndef _WIN32
// The same through a stand-in bitmap handle over the job's image.
template <class Call>
Job handleJob(const char* name, Call call) {
    return imageJob(name, [call](Image& img) {
        vt::TestBitmap bmp = vt::TestBitmap::dib(img);
        return call(bmp.get());
    });
}
#endif

std::vector<Job> jobs() {
    const VeskPaletteEntry* palette = sharedPalette().data();
    const int32_t n = static_cast<int32_t>(sharedPalette().size());
    static const int32_t colors = 6;
    const int32_t* m = &colors;  // also shared
    std::vector<Job> list = {
        imageJob("vesk_colorReplaceFBm",
                 [=](Image& img) { return vesk_colorReplaceFBm(img.pixels(), img.count(), palette, n); }),
        {"vesk_palleteCreateBm",
         [](Image img) {
             Outcome o;
             o.palette.assign(256, entry(0, 0, 0));
             o.result = vesk_palleteCreateBm(o.palette.data(), 60, img.pixels(), img.width, img.height);
             o.pixels = img.words;
             return o;
         }},
        imageJob("vesk_reduceColorsBm",
                 [m](Image& img) { return vesk_reduceColorsBm(img.pixels(), img.width, img.height, m); }),
        imageJob("vesk_dellSmallSpotsBm",
                 [](Image& img) { return vesk_dellSmallSpotsBm(img.pixels(), img.width, img.height, 8, 15); }),
        imageJob("vesk_filterSEP2Bm",
                 [](Image& img) { return vesk_filterSEP2Bm(img.pixels(), img.width, img.height, 0, 16); }),
    };
#ifndef _WIN32
    list.push_back(handleJob("vesk_colorReplaceF",
                             [=](VeskBitmap bmp) { return vesk_colorReplaceF(bmp, palette, n); }));
    list.push_back({"vesk_palleteCreate", [](Image img) {
                        Outcome o;
                        o.palette.assign(256, entry(0, 0, 0));
                        vt::TestBitmap bmp = vt::TestBitmap::dib(img);
                        o.result = vesk_palleteCreate(o.palette.data(), 60, bmp.get());
                        o.pixels = img.words;
                        return o;
                    }});
    list.push_back(handleJob("vesk_reduceColors", [m](VeskBitmap bmp) { return vesk_reduceColors(bmp, m); }));
    list.push_back(handleJob("vesk_dellSmallSpots", [](VeskBitmap bmp) { return vesk_dellSmallSpots(bmp, 8, 15); }));
    list.push_back(handleJob("vesk_filterSEP2", [](VeskBitmap bmp) { return vesk_filterSEP2(bmp, 16); }));
#endif
    return list;
}

}  // namespace

TEST(Threads, ConcurrentCallsGiveTheSingleThreadedResults) {
    constexpr int threadCount = 4;
    constexpr int rounds = 3;
    const std::vector<Job> all = jobs();
    std::vector<Image> images;
    for (int t = 0; t < threadCount; ++t) images.push_back(vt::patternImage(61 + 8 * t, 47 + 3 * t, 100 + t));

    // Alone first.
    std::vector<std::vector<Outcome>> want(threadCount);
    for (int t = 0; t < threadCount; ++t)
        for (const Job& job : all) {
            want[t].push_back(job.run(images[t]));
            EXPECT_NE(want[t].back().result, 0) << job.exportName << " does no work on image " << t;
        }

    std::vector<std::vector<int>> mismatches(threadCount, std::vector<int>(all.size(), 0));
    std::atomic<int> waiting{threadCount};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            // Start together, then each thread walks the exports from a
            // different place, so that different exports overlap too.
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                for (std::size_t k = 0; k < all.size(); ++k) {
                    const std::size_t j = (k + static_cast<std::size_t>(t)) % all.size();
                    if (!(all[j].run(images[t]) == want[t][j])) ++mismatches[t][j];
                }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < threadCount; ++t)
        for (std::size_t j = 0; j < all.size(); ++j)
            EXPECT_EQ(mismatches[t][j], 0) << all[j].exportName << " on thread " << t;
}

namespace {

// One call of the C++ interface on a copy of the image with a thread count.
using Threaded = std::function<Outcome(Image, int)>;

std::vector<std::pair<const char*, Threaded>> threadedOperations() {
    const VeskPaletteEntry* palette = sharedPalette().data();
    const int32_t n = static_cast<int32_t>(sharedPalette().size());
    auto onImage = [](auto call) {
        return [call](Image img, int threads) {
            Outcome o;
            o.result = call(img, threads);
            o.pixels = img.words;
            return o;
        };
    };
    auto create = [](int32_t threshold) {
        return [threshold](Image img, int threads) {
            Outcome o;
            o.palette.assign(256, entry(0, 0, 0));
            o.result = vesk::palleteCreateBm(o.palette.data(), threshold, img.pixels(), img.width,
                                             img.height, threads);
            o.pixels = img.words;
            return o;
        };
    };
    return {
        {"colorReplaceFBm", onImage([=](Image& img, int t) {
             return vesk::colorReplaceFBm(img.pixels(), img.count(), palette, n, t);
         })},
        {"palleteCreateBm T 60", create(60)},
        {"palleteCreateBm T 0", create(0)},
        {"reduceColorsBm 6", onImage([](Image& img, int t) {
             const int32_t colors = 6;
             return vesk::reduceColorsBm(img.pixels(), img.width, img.height, &colors, t);
         })},
        {"dellSmallSpotsBm 8 15", onImage([](Image& img, int t) {
             return vesk::dellSmallSpotsBm(img.pixels(), img.width, img.height, 8, 15, t);
         })},
        {"dellSmallSpotsBm 0 -1", onImage([](Image& img, int t) {
             return vesk::dellSmallSpotsBm(img.pixels(), img.width, img.height, 0, -1, t);
         })},
        {"filterSEP2Bm 16", onImage([](Image& img, int t) {
             return vesk::filterSEP2Bm(img.pixels(), img.width, img.height, 0, 16, t);
         })},
        {"filterSEP2Bm 200", onImage([](Image& img, int t) {
             return vesk::filterSEP2Bm(img.pixels(), img.width, img.height, 0, 200, t);
         })},
        {"fineReduce 8", onImage([](Image& img, int t) {
             vesk::FineOptions options;
             options.threads = t;
             return static_cast<uint8_t>(vesk::fineReduce(img.words.data(), img.width, img.height, 8, options));
         })},
    };
}

// Few colours in large and small areas, as spot removal meets them.
Image posterised(Image img) {
    for (Word& w : img.words) w &= 0xFFC0C0C0u;
    return img;
}

std::vector<std::pair<std::string, Image>> bandImages() {
    std::vector<std::pair<std::string, Image>> list;
    const int sizes[][2] = {{61, 47}, {1, 37}, {37, 1}, {1, 1}, {5, 5}, {5, 41}, {43, 6}, {7, 7},
                            {130, 9}, {9, 130}, {97, 83}};
    std::uint32_t seed = 40;
    for (const auto& s : sizes) {
        const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
        list.push_back({size + " pattern", vt::patternImage(s[0], s[1], ++seed)});
        list.push_back({size + " posterised", posterised(vt::patternImage(s[0], s[1], ++seed))});
    }
    Image flat(33, 29, vt::rgb(10, 200, 30, 2));
    list.push_back({"33x29 one colour", flat});
    return list;
}

}  // namespace

// The bands of a call must not show in its result: at every thread count,
// with bands as short as one row (smaller than any window of a stage) and
// with the usual ones, each operation gives the bits of the export, which
// runs on one thread.
TEST(Threads, EveryThreadCountGivesTheExportsBits) {
    const auto operations = threadedOperations();
    for (const auto& [name, image] : bandImages()) {
        for (const auto& [operation, run] : operations) {
            const Outcome want = run(image, 1);
            for (const bool oneRow : {true, false})
                for (const int threads : {2, 3, 8, 15}) {
                    std::unique_ptr<vesk::ShortBands> bands;
                    if (oneRow) bands = std::make_unique<vesk::ShortBands>();
                    EXPECT_TRUE(run(image, threads) == want)
                        << operation << " on " << name << ", " << threads << " threads"
                        << (oneRow ? ", one-row bands" : "");
                }
        }
    }
}

// The exports themselves stay on their caller's thread; a thread that cannot
// be started leaves its band to the caller, with the same result.
TEST(Threads, FailedThreadStartsChangeNothing) {
    const auto operations = threadedOperations();
    const Image image = vt::patternImage(71, 53, 7);
    for (const auto& [operation, run] : operations) {
        const Outcome want = run(image, 1);
        long starts = 0;
        {
            const vesk::ShortBands shortBands;
            const vesk::ThreadStartFault counting(0);
            EXPECT_TRUE(run(image, 8) == want) << operation;
            starts = counting.starts();
        }
        EXPECT_GT(starts, 0) << operation << " started no thread";
        for (long n = 1; n <= starts; ++n)
            for (const bool andLater : {false, true}) {
                const vesk::ShortBands shortBands;
                const vesk::ThreadStartFault fault(n, andLater);
                EXPECT_TRUE(run(image, 8) == want)
                    << operation << ", thread start " << n << (andLater ? " and later" : "") << " failed";
                EXPECT_TRUE(fault.failed());
            }
        // The C exports start no thread at all.
        const vesk::ShortBands shortBands;
        const vesk::ThreadStartFault none(0);
        run(image, 1);
        EXPECT_EQ(none.starts(), 0) << operation;
    }
}

// The fine palette's choice on several threads (histogram rows, the crew's
// cuts and assignments) at sizes where the bands are real, without short
// bands: images of photo-like colour (115 000 and 54 000 bins, several
// crew members' worth), one of odd size. Every thread count gives the
// export's palette, and the threaded calls did start threads.
Image colorful(int width, int height, std::uint32_t seed) {
    Image img = vt::patternImage(width, height, seed);
    vt::Random rnd(seed + 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Word w = img.at(x, y);
            const int b = static_cast<int>((w & 0xFF) + (x * 3 + y) % 61) + rnd.below(25) - 12;
            img.at(x, y) = (w & ~0xFFu) | static_cast<Word>(b < 0 ? 0 : b > 255 ? 255 : b);
        }
    return img;
}

TEST(Threads, FinePaletteIsTheExportsAtEveryThreadCount) {
    struct Case {
        const char* name;
        Image image;
        std::vector<int> counts;  // 4 and fewer take the tail moves too
    } cases[] = {{"640x480", colorful(640, 480, 3), {9}}, {"333x251", colorful(333, 251, 9), {4}}};
    for (auto& [name, image, counts] : cases)
        for (const int count : counts) {
            std::vector<VeskPaletteEntry> want(256);
            want.resize(static_cast<std::size_t>(
                vesk_paletteFineBm(want.data(), count, image.pixels(), image.width, image.height)));
            ASSERT_EQ(want.size(), static_cast<std::size_t>(count)) << name;
            for (const int threads : {1, 2, 3, 8, 15}) {
                const vesk::ThreadStartFault counting(0);
                std::vector<VeskPaletteEntry> got(256);
                got.resize(static_cast<std::size_t>(
                    vesk::paletteFineBm(got.data(), count, image.pixels(), image.width, image.height, threads)));
                EXPECT_TRUE(vt::samePalette(got, want)) << name << ", " << count << " colours, " << threads
                                                        << " threads";
                if (threads > 1) {
                    EXPECT_GT(counting.starts(), 0) << name << ", " << threads << " threads";
                }
            }
        }
}

namespace {

// Rows [0, height) cut at random places into bands, in a shuffled order.
std::vector<std::pair<std::int32_t, std::int32_t>> shuffledBands(std::int32_t height, int bands, std::uint32_t seed) {
    vt::Random rnd(seed);
    std::vector<std::int32_t> cuts = {0, height};
    for (int b = 1; b < bands; ++b) cuts.push_back(static_cast<std::int32_t>(rnd.below(static_cast<std::uint32_t>(height))));
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) out.push_back({cuts[i], cuts[i + 1]});
    for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[rnd.below(static_cast<std::uint32_t>(i))]);
    return out;
}

// The bands counted on `threads` threads at once, each taking the next.
void countBands(vesk::fine::RowCounts& counts, const Image& image,
                const std::vector<std::pair<std::int32_t, std::int32_t>>& bands, int threads) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < bands.size(); i = next++)
            EXPECT_TRUE(counts.add(image.words.data(), bands[i].first, bands[i].second));
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

}  // namespace

// Counts made band by band, out of order and on several threads at once
// (sampled rows of a large image too, and bands with no sampled row), give
// the bins collectBins counts from the whole image, bin for bin; an image
// short of a band, a band outside it, or one of exact colours gives none.
// The C++ entry on complete counts is paletteFineBm's palette.
TEST(Threads, FineCountsMadeInBandsAreTheImagesBins) {
    struct Case {
        const char* name;
        Image image;
        int bands;
    } cases[] = {{"2100x2050 (every 2nd row)", colorful(2100, 2050, 5), 40},
                 {"640x480", colorful(640, 480, 3), 7},
                 {"333x251 in one-row bands", colorful(333, 251, 9), 251}};
    for (auto& [name, image, bandCount] : cases) {
        SCOPED_TRACE(name);
        vesk::Array<vesk::fine::Bin> want;
        std::int32_t wantCount = 0;
        ASSERT_TRUE(vesk::fine::collectBins(image.words.data(), image.width, image.height, nullptr, want, wantCount, 4));
        const auto bands = shuffledBands(image.height, bandCount, 17);
        for (const int threads : {1, 6}) {
            vesk::fine::RowCounts counts;
            ASSERT_TRUE(counts.prepare(image.width, image.height));
            countBands(counts, image, bands, threads);
            vesk::Array<vesk::fine::Bin> got;
            std::int32_t gotCount = 0;
            ASSERT_TRUE(counts.bins(got, gotCount, 3)) << threads << " threads";
            ASSERT_EQ(gotCount, wantCount);
            for (std::int32_t i = 0; i < gotCount; ++i) {
                const vesk::fine::Bin &a = got[i], &b = want[i];
                ASSERT_TRUE(a.weight == b.weight && a.red == b.red && a.green == b.green && a.blue == b.blue &&
                            a.color == b.color)
                    << "bin " << i;
            }
        }
        vesk::fine::RowCounts shortOfOne, outside;
        ASSERT_TRUE(shortOfOne.prepare(image.width, image.height));
        ASSERT_TRUE(outside.prepare(image.width, image.height));
        countBands(shortOfOne, image, std::vector<std::pair<std::int32_t, std::int32_t>>(bands.begin() + 1, bands.end()), 2);
        countBands(outside, image, bands, 2);
        EXPECT_FALSE(outside.add(image.words.data(), image.height - 1, image.height + 1));
        vesk::Array<vesk::fine::Bin> none;
        std::int32_t noneCount = 0;
        EXPECT_FALSE(shortOfOne.bins(none, noneCount, 2));
        EXPECT_FALSE(outside.bins(none, noneCount, 2));

        std::vector<VeskPaletteEntry> plain(256), counted(256);
        plain.resize(static_cast<std::size_t>(vesk::paletteFineBm(plain.data(), 8, image.pixels(), image.width, image.height, 8)));
        vesk::FineCounts* made = vesk::fineCountsCreate(image.width, image.height);
        ASSERT_NE(made, nullptr);
        for (const auto& [begin, end] : bands) EXPECT_EQ(vesk::fineCountsAddRows(made, image.pixels(), begin, end), 1);
        counted.resize(static_cast<std::size_t>(
            vesk::paletteFineCountedBm(counted.data(), 8, made, image.pixels(), image.width, image.height, 8)));
        vesk::fineCountsRelease(made);
        EXPECT_TRUE(vt::samePalette(counted, plain));
    }
    // Few colours: the exact colours come from the pixels alone.
    Image few(300, 200, vt::rgb(10, 20, 30));
    for (int x = 0; x < 300; ++x) few.at(x, 100) = vt::rgb(x % 200, 40, 50);
    vesk::fine::RowCounts counts;
    ASSERT_TRUE(counts.prepare(few.width, few.height));
    countBands(counts, few, shuffledBands(few.height, 5, 3), 2);
    vesk::Array<vesk::fine::Bin> none;
    std::int32_t noneCount = 0;
    EXPECT_FALSE(counts.bins(none, noneCount, 2));
    EXPECT_FALSE(counts.prepare(0, 10));
}

namespace {

// The image's rows written into pixels and added band by band, the bands
// shared out among `threads` threads at once, each taking the next. Rows not
// yet added hold other colours, so a group begun before its rows were all
// there changes the result.
void addBands(vesk::SmoothRows* rows, Image& pixels, const Image& image,
              const std::vector<std::pair<std::int32_t, std::int32_t>>& bands, int threads) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < bands.size(); i = next++) {
            const auto [begin, end] = bands[i];
            const std::size_t w = static_cast<std::size_t>(image.width);
            std::copy(image.words.begin() + static_cast<std::ptrdiff_t>(begin * w),
                      image.words.begin() + static_cast<std::ptrdiff_t>(end * w),
                      pixels.words.begin() + static_cast<std::ptrdiff_t>(begin * w));
            EXPECT_EQ(vesk::smoothRowsAdd(rows, pixels.pixels(), begin, end), 1);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

}  // namespace

// The smoothing filter begun as bands arrive, in a shuffled order, on
// several threads at once, with bands of one row (below the blur's reach),
// of the whole image, and cut one row inside a 64-row group's reach on
// either side (added first, so that the group must wait for the row
// outside), at sizes that take either path of the filter or that it
// refuses: the result and pixels of filterSEP2Bm at every thread count.
TEST(Threads, SmoothingBegunInBandsIsTheFilters) {
    struct Case {
        const char* name;
        Image image;
        int bands;
        std::vector<std::pair<std::int32_t, std::int32_t>> cut = {};  // these bands in this order, when given
    } cases[] = {{"200x200 cut at the reach above", vt::patternImage(200, 200, 1), 0, {{62, 200}, {0, 62}}},
                 {"200x200 cut at the reach below", vt::patternImage(200, 200, 1), 0, {{60, 130}, {130, 200}, {0, 60}}},
                 {"200x66, a last group of 2 rows", vt::patternImage(200, 66, 2), 0, {{60, 66}, {0, 60}}},
                 {"640x480", colorful(640, 480, 3), 12},
                 {"97x203 in one-row bands", vt::patternImage(97, 203, 5), 203},
                 {"200x131", colorful(200, 131, 7), 5},
                 {"130x9", vt::patternImage(130, 9, 9), 4},
                 {"9x130", vt::patternImage(9, 130, 11), 30},
                 {"7x7", vt::patternImage(7, 7, 13), 3},
                 {"6x70 (below the window)", vt::patternImage(6, 70, 15), 6},
                 {"61x47 in one band", vt::patternImage(61, 47, 17), 1},
                 {"1x37 (refused)", vt::patternImage(1, 37, 19), 4}};
    for (auto& [name, image, bandCount, cut] : cases) {
        SCOPED_TRACE(name);
        Image want = image;
        const uint8_t result = vesk::filterSEP2Bm(want.pixels(), want.width, want.height, 0, 100, 1);
        for (const int threads : {1, 3, 8}) {
            const auto bands =
                cut.empty() ? shuffledBands(image.height, bandCount, 21 + static_cast<std::uint32_t>(threads)) : cut;
            Image got = image;
            for (Word& w : got.words) w ^= 0x00FFFFFFu;  // the rows before they arrive
            vesk::SmoothRows* rows = vesk::smoothRowsCreate(image.width, image.height, 100, threads);
            ASSERT_NE(rows, nullptr);
            addBands(rows, got, image, bands, threads);
            EXPECT_EQ(vesk::smoothRowsFinish(rows, got.pixels(), got.width, got.height, 0, 100, threads), result)
                << threads << " threads";
            vesk::smoothRowsRelease(rows);
            EXPECT_EQ(vt::firstDifference(got, want), "") << threads << " threads";
        }
    }
}

// What was begun belongs to one image: rows added from other pixels are
// refused, a finish on other pixels or at another size starts afresh, and a
// second finish smooths what the first left.
TEST(Threads, SmoothingBegunInBandsKeepsToItsImage) {
    const Image image = colorful(150, 140, 23);
    Image once = image;
    ASSERT_EQ(vesk::filterSEP2Bm(once.pixels(), once.width, once.height, 0, 100, 1), 1);
    Image twice = once;
    ASSERT_EQ(vesk::filterSEP2Bm(twice.pixels(), twice.width, twice.height, 0, 100, 1), 1);
    const Image other = vt::patternImage(150, 140, 3);

    Image a = image, b = other;
    vesk::SmoothRows* rows = vesk::smoothRowsCreate(150, 140, 100, 4);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(vesk::smoothRowsAdd(rows, b.pixels(), 0, 140), 1);
    EXPECT_EQ(vesk::smoothRowsAdd(rows, a.pixels(), 0, 140), 0);  // not b's pixels
    EXPECT_EQ(vesk::smoothRowsAdd(rows, b.pixels(), 130, 141), 0);
    EXPECT_EQ(vesk::smoothRowsAdd(rows, nullptr, 0, 1), 0);
    EXPECT_EQ(vesk::smoothRowsFinish(rows, a.pixels(), 150, 140, 0, 100, 4), 1);  // b's groups unused
    EXPECT_EQ(vt::firstDifference(a, once), "");
    EXPECT_EQ(vesk::smoothRowsFinish(rows, a.pixels(), 150, 140, 0, 100, 4), 1);
    EXPECT_EQ(vt::firstDifference(a, twice), "");
    vesk::smoothRowsRelease(rows);

    Image c = image;
    rows = vesk::smoothRowsCreate(150, 139, 100, 2);
    EXPECT_EQ(vesk::smoothRowsAdd(rows, c.pixels(), 0, 139), 1);
    EXPECT_EQ(vesk::smoothRowsFinish(rows, c.pixels(), 150, 140, 0, 100, 2), 1);  // another size
    EXPECT_EQ(vt::firstDifference(c, once), "");
    vesk::smoothRowsRelease(rows);
    Image d = image;
    EXPECT_EQ(vesk::smoothRowsFinish(nullptr, d.pixels(), 150, 140, 0, 100, 2), 1);
    EXPECT_EQ(vt::firstDifference(d, once), "");
    EXPECT_EQ(vesk::smoothRowsCreate(0, 5, 100, 1), nullptr);
    EXPECT_EQ(vesk::smoothRowsCreate(65536, 65536, 100, 1), nullptr);
}

// Bands that arrive from the top down are smoothed before the last one is
// there, on one thread or on three adding at once: once all but the last
// band are added, the top rows are already the filter's (rows shown final
// only where the erosion is decided in every column), and finish completes
// the rest.
TEST(Threads, SmoothingBegunInBandsSmoothsTheTopEarly) {
    for (const auto& [name, image] : {std::pair{"patterned", vt::patternImage(300, 1000, 31)},
                                      std::pair{"colourful", colorful(300, 1000, 33)}})
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " threads");
            Image want = image;
            ASSERT_EQ(vesk::filterSEP2Bm(want.pixels(), want.width, want.height, 0, 100, 1), 1);
            Image got = image;
            vesk::SmoothRows* rows = vesk::smoothRowsCreate(300, 1000, 100, threads);
            ASSERT_NE(rows, nullptr);
            std::vector<std::pair<std::int32_t, std::int32_t>> bands;
            for (std::int32_t y = 0; y < 900; y += 50) bands.push_back({y, y + 50});
            addBands(rows, got, image, bands, threads);
            std::int32_t done = 0;  // rows already the filter's
            while (done < 1000 &&
                   std::equal(got.words.begin() + done * 300, got.words.begin() + (done + 1) * 300, want.words.begin() + done * 300))
                ++done;
            EXPECT_GE(done, 300);
            EXPECT_NE(vt::firstDifference(got, want), "");  // the last band waits
            EXPECT_EQ(vesk::smoothRowsAdd(rows, got.pixels(), 900, 1000), 1);
            EXPECT_EQ(vesk::smoothRowsFinish(rows, got.pixels(), 300, 1000, 0, 100, 3), 1);
            vesk::smoothRowsRelease(rows);
            EXPECT_EQ(vt::firstDifference(got, want), "");
        }
}

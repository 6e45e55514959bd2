// Quality benchmark: every photo of the quality set at 4, 8, 16 and 32
// colours through vesk (fine and classic), libimagequant at speed 4 and 10
// and ImageMagick, none dithering, in one run. Per row: colours delivered,
// RMSE and the 99.9th percentile of the per-pixel error of the mapped image
// against the photo, and the time. Then the speed of the fine method against
// libimagequant speed 10 on the 5120 x 3200 mosaic of the large photos, one
// thread. Prints Markdown; exits 1 when a target is missed.
//
//   vesk_quality [--photos DIR] [--speed-only] [--quality-only] [--fine-only] [--repeat R] [--counts 4,8]
#include <libimagequant.h>

#include <Magick++.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "image_file.h"
#include "vesk.h"

namespace {

using Words = std::vector<std::uint32_t>;

// Loads eight photos into memory as words of 0xRRGGBB and lets each method turn one into a mapped
// image of the same layout, so that a single scorer can compare them all. The wrappers leave the
// photo they are given untouched, which lets it serve both as input and as reference for the next
// method. main keeps a running verdict, allMet, that the quality part and the speed part can only
// lower, and turns it into the exit code. The speed part builds its mosaic from the first four
// photos loaded, so the load order matters. Thread limits are set before the first timing.
struct Photo {
    std::string name;
    int width = 0, height = 0;
    Words words;
};

struct Score {
    int colors = 0;
    // rmse is per colour channel while p999 is a distance over all three channels, so the two are
    // on different scales. ms is not filled by score() but by the caller afterwards.
    double rmse = 0, p999 = 0, ms = 0;
};

// Reads the steady clock, which never jumps back, so only the difference of two calls has a
// meaning.
double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Needs at least one pixel and a mapped image with as many words as the photo. Byte 3 is ignored
// on both sides: the loop reads three bytes of the photo's word, and the mapped word is masked
// because vesk leaves its mark there.
Score score(const Words& photo, const Words& mapped) {
    Score s;
    std::vector<std::uint32_t> errors(photo.size());  // squared, exact
    double total = 0;
    std::set<std::uint32_t> seen;
    // No masked word can equal this value, so the first pixel is certain to enter the set.
    std::uint32_t previous = ~0u;
    for (std::size_t i = 0; i < photo.size(); ++i) {
        const std::uint32_t a = photo[i], b = mapped[i] & 0xFFFFFFu;
        // Mapped images have long runs of one colour; skipping repeats of the last pixel saves
        // most set lookups without changing the count.
        if (b != previous) seen.insert(b), previous = b;
        int e = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
            // At most 3 * 255 * 255 = 195075, so the sum fits an int and the stored value is
            // exact.
            e += d * d;
        }
        errors[i] = static_cast<std::uint32_t>(e);
        total += e;
    }
    s.colors = static_cast<int>(seen.size());
    // The 3 spreads the squared error over the channels: a single pixel that is off by (3, 4, 0)
    // has e = 25 and gives sqrt(25 / 3) = 2.89, while its p999 is sqrt(25) = 5.
    s.rmse = std::sqrt(total / (3.0 * static_cast<double>(photo.size())));
    // Nearest-rank percentile as a zero-based index: with 1500 pixels, 0.999 * 1500 = 1498.5 is
    // rounded up to rank 1499, index 1498, which leaves one error ranked above it.
    const std::size_t k = static_cast<std::size_t>(std::ceil(0.999 * static_cast<double>(errors.size()))) - 1;
    // Only the element at k has to be in its sorted place, so a partial ordering is enough. It
    // shuffles errors, which is fine because the sums are already taken.
    std::nth_element(errors.begin(), errors.begin() + static_cast<long>(k), errors.end());
    s.p999 = std::sqrt(static_cast<double>(errors[k]));
    return s;
}

// Shifts take the bytes out by value, so the R, G, B order does not depend on the machine's byte
// order. Alpha has to be 255, as the words carry 0 in byte 3.
std::vector<std::uint8_t> rgbaOf(const Photo& p) {
    std::vector<std::uint8_t> out(p.words.size() * 4);
    for (std::size_t i = 0; i < p.words.size(); ++i) {
        const std::uint32_t w = p.words[i];
        out[4 * i] = static_cast<std::uint8_t>(w >> 16);
        out[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(w);
        out[4 * i + 3] = 255;
    }
    return out;
}

// libimagequant at speed, no dithering; remap false stops after quantizing.
Words liq(const Photo& p, const std::vector<std::uint8_t>& rgba, int speed, int n, bool remap) {
    liq_attr* attr = liq_attr_create();
    liq_set_speed(attr, speed);
    liq_set_max_colors(attr, n);
    // The image refers to the caller's rgba buffer instead of copying it, so that buffer must stay
    // alive and unchanged until liq_image_destroy.
    liq_image* image = liq_image_create_rgba(attr, rgba.data(), p.width, p.height, 0);
    liq_result* result = nullptr;
    Words out;
    // remap is tested last on purpose: with false the quantizer still runs in full, which is the
    // work the palette-only timing measures, and the function returns an empty vector.
    if (image && liq_image_quantize(image, attr, &result) == LIQ_OK && remap) {
        liq_set_dithering_level(result, 0);
        std::vector<std::uint8_t> index(p.words.size());
        liq_write_remapped_image(result, image, index.data(), index.size());
        // Fetched after the remapping, because that step may still refine the palette; the indexes
        // belong to the refined colours.
        const liq_palette* pal = liq_get_palette(result);
        out.resize(p.words.size());
        for (std::size_t i = 0; i < index.size(); ++i) {
            const liq_color c = pal->entries[index[i]];
            out[i] = (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
        }
    }
    // Reached on success and failure alike; result and image are tested because either may not
    // have been made.
    if (result) liq_result_destroy(result);
    if (image) liq_image_destroy(image);
    liq_attr_destroy(attr);
    return out;
}

// Packs three bytes per pixel without row padding, lowest byte first: 0x112233 becomes 33, 22, 11.
// Leaving out byte 3 gives ImageMagick no alpha to misread.
std::vector<std::uint8_t> bgrOf(const Photo& p) {
    std::vector<std::uint8_t> out(p.words.size() * 3);
    for (std::size_t i = 0; i < p.words.size(); ++i) {
        out[3 * i] = static_cast<std::uint8_t>(p.words[i]);
        out[3 * i + 1] = static_cast<std::uint8_t>(p.words[i] >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(p.words[i] >> 16);
    }
    return out;
}

Words magick(const Photo& p, int n) {
    // Opaque: the words' byte 3 is 0, which would read as fully transparent.
    Magick::Image image(static_cast<size_t>(p.width), static_cast<size_t>(p.height), "BGR",
                        Magick::CharPixel, bgrOf(p).data());
    // Both settings have to precede quantize(), which reads them; dithering would otherwise
    // scatter pixels and raise the per-pixel error.
    image.quantizeColors(static_cast<size_t>(n));
    image.quantizeDither(false);
    image.quantize();
    Words out(p.words.size());
    // On a little-endian machine the bytes B, G, R, A land in out as 0xAARRGGBB, the order of the
    // photo's words.
    image.write(0, 0, static_cast<size_t>(p.width), static_cast<size_t>(p.height), "BGRA",
                Magick::CharPixel, out.data());  // byte 3 is dropped below
    for (auto& w : out) w &= 0xFFFFFFu;
    return out;
}

// The library maps in place, so it gets a copy and the photo stays usable as the reference. The
// copying counts towards the measured time.
Words fine(const Photo& p, int n) {
    Words out = p.words;
    vesk_reduceFineBm(reinterpret_cast<VeskPixel*>(out.data()), p.width, p.height, n);
    return out;
}

// The library lowers a count above the size of its generated palette, so this can deliver fewer
// than n colours; that shows in the colours column and is no target.
Words classic(const Photo& p, int n) {
    Words out = p.words;
    vesk_reduceColorsBm(reinterpret_cast<VeskPixel*>(out.data()), p.width, p.height, &n);
    return out;
}

Photo load(const std::string& path) {
    vesk_tool::Image image = vesk_tool::readImage(path, vesk_tool::defaultMaxPixels);
    Photo p;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
    // name.
    p.name = path.substr(path.rfind('/') + 1);
    p.width = image.width;
    p.height = image.height;
    p.words = std::move(image.words);
    return p;
}

// The 2 x 2 mosaic of the four large photos.
Photo mosaic(const std::vector<Photo>& tiles) {
    Photo m;
    m.name = "mosaic";
    m.width = 2 * tiles[0].width;
    m.height = 2 * tiles[0].height;
    m.words.resize(static_cast<std::size_t>(m.width) * m.height);
    // Tile t goes to column t % 2 and row t / 2, copied line by line because the mosaic's rows are
    // twice as long. With 2560 x 1600 tiles, tile 3 starts at word 1600 * 5120 + 2560 = 8194560.
    // The offsets use the size of tile 0, so all four must have the same size.
    for (int t = 0; t < 4; ++t)
        for (int y = 0; y < tiles[t].height; ++y)
            std::memcpy(&m.words[static_cast<std::size_t>(y + (t / 2) * tiles[0].height) * m.width +
                                 (t % 2) * tiles[0].width],
                        &tiles[t].words[static_cast<std::size_t>(y) * tiles[t].width],
                        sizeof(std::uint32_t) * tiles[t].width);
    return m;
}

// Takes the minimum, since other load on the machine can only add time. repeat must be at least 1,
// or the start value 1e300 comes back; main clamps it.
double bestMs(int repeat, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const double t0 = nowMs();
        work();
        best = std::min(best, nowMs() - t0);
    }
    return best;
}

}  // namespace

// Returns 0 when every target that was checked is met, 1 when one is missed and 2 for bad
// arguments. A part that is switched off checks nothing and so cannot fail the run.
int main(int argc, char** argv) {
    std::string dir = VESK_PHOTO_DIR;
    bool quality = true, speed = true, fineOnly = false;
    int repeat = 3;
    std::vector<int> counts = {4, 8, 16, 32};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails the i + 1 test, falls through to the last branch
        // and ends in the usage message.
        if (a == "--photos" && i + 1 < argc) dir = argv[++i];
        else if (a == "--speed-only") quality = false;
        else if (a == "--quality-only") speed = false;
        else if (a == "--fine-only") fineOnly = true, speed = false;  // while tuning: no peers
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--counts" && i + 1 < argc) {  // while tuning: some counts only
            counts.clear();
            // atoi stops at the comma and the inner loop then moves past it: "4,8" yields 4, skips
            // to "8", yields 8 and ends at the terminator.
            for (const char* c = argv[++i]; *c;) {
                counts.push_back(std::atoi(c));
                while (*c && *c != ',') ++c;
                if (*c) ++c;
            }
        }
        else {
            std::fprintf(stderr, "usage: vesk_quality [--photos DIR] [--speed-only] [--quality-only] [--fine-only] [--repeat R] [--counts 4,8]\n");
            return 2;
        }
    }
    Magick::InitializeMagick(*argv);
    // Both limits are needed for a one-thread comparison: this one governs OpenMP regions, the
    // next ImageMagick's own thread resource.
    omp_set_num_threads(1);
    Magick::ResourceLimits::thread(1);
    const char* large[] = {"EveningGlow.jpg", "OneStandsOut.jpg", "FallenLeaf.jpg", "Path.jpg"};
    const char* small[] = {"astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg"};
    std::vector<Photo> photos;
    for (const char* n : large) photos.push_back(load(dir + "/large/" + n));
    for (const char* n : small) photos.push_back(load(dir + "/" + n));
    bool allMet = true;

    if (quality) {
        std::printf("| photo | N | method | colours | RMSE | p99.9 | ms |\n|---|---:|---|---:|---:|---:|---:|\n");
        std::vector<std::string> summary;
        for (const Photo& p : photos) {
            const std::vector<std::uint8_t> rgba = rgbaOf(p);
            for (int n : counts) {
                struct Row {
                    const char* method;
                    std::function<Words()> run;
                    Score s;
                };
                // The order is fixed: the code below picks its scores by index, and resize(1)
                // relies on the fine method being first. The lambdas hold references to p, n and
                // rgba, so they must not outlive this iteration.
                std::vector<Row> rows = {
                    {"vesk fine", [&] { return fine(p, n); }, {}},
                    {"vesk classic", [&] { return classic(p, n); }, {}},
                    {"libimagequant speed 4", [&] { return liq(p, rgba, 4, n, true); }, {}},
                    {"libimagequant speed 10", [&] { return liq(p, rgba, 10, n, true); }, {}},
                    {"ImageMagick", [&] { return magick(p, n); }, {}},
                };
                if (fineOnly) rows.resize(1);
                for (Row& r : rows) {
                    Words out;
                    // The time covers the whole wrapper, including its copies and conversions;
                    // only the RGBA input for libimagequant is prepared outside it.
                    const double t0 = nowMs();
                    out = r.run();
                    const double ms = nowMs() - t0;
                    // score() returns a whole new Score with ms 0, so the time has to be stored
                    // after this assignment.
                    r.s = score(p.words, out);
                    r.s.ms = ms;
                    std::printf("| %s | %d | %s | %d | %.3f | %.2f | %.0f |\n", p.name.c_str(), n, r.method,
                                r.s.colors, r.s.rmse, r.s.p999, r.s.ms);
                }
                // The peers' rows do not exist here, so there is nothing to compare, and allMet
                // stays true.
                if (fineOnly) continue;
                const Score& f = rows[0].s;
                const Score& c = rows[1].s;
                const Score& q4 = rows[2].s;
                const Score& q10 = rows[3].s;
                const Score& im = rows[4].s;
                // The targets: libimagequant at speed 4 (its default) on both
                // measures, and the count asked.
                std::string verdict;
                // Adds a measure to the verdict only when it is worse than the peer's; a tie
                // passes. With got 6.3 and peer 6.0 the text is "RMSE +5.0 %".
                auto above = [&](const char* what, double got, double peer) {
                    if (got <= peer) return;
                    char t[64];
                    std::snprintf(t, sizeof t, "%s%s +%.1f %%", verdict.empty() ? "" : ", ", what,
                                  100.0 * (got / peer - 1));
                    verdict += t;
                };
                above("RMSE", f.rmse, q4.rmse);
                above("p99.9", f.p999, q4.p999);
                if (f.colors != n) verdict += std::string(verdict.empty() ? "" : ", ") + "count";
                allMet = allMet && verdict.empty();
                char line[512];
                // The temporary string built for a missed verdict lives until this call ends,
                // which is long enough for its c_str(). Rows are kept in summary so that the
                // second table follows the first instead of mixing with it.
                std::snprintf(line, sizeof line,
                              "| %s | %d | %d / %d / %d / %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f | %s |",
                              p.name.c_str(), n, f.colors, c.colors, q4.colors, im.colors, f.rmse, c.rmse,
                              q4.rmse, q10.rmse, im.rmse, f.p999, q4.p999, q10.p999,
                              verdict.empty() ? "met" : ("**" + verdict + "**").c_str());
                summary.push_back(line);
                std::fflush(stdout);
            }
        }
        std::printf("\n| photo | N | colours: fine / classic / liq 4 / IM | RMSE fine | classic | liq 4 | liq 10 | "
                    "IM | p99.9 fine | liq 4 | liq 10 | targets (fine against liq 4) |\n"
                    "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
        for (const auto& l : summary) std::printf("%s\n", l.c_str());
    }

    if (speed) {
        // The large photos were loaded first, so these are the four equal tiles mosaic() needs.
        std::vector<Photo> tiles(photos.begin(), photos.begin() + 4);
        const Photo m = mosaic(tiles);
        const std::vector<std::uint8_t> rgba = rgbaOf(m);
        VeskPaletteEntry palette[256];
        const double finePal = bestMs(repeat, [&] {
            vesk_paletteFineBm(palette, 8, reinterpret_cast<const VeskPixel*>(m.words.data()), m.width, m.height);
        });
        const double fineRed = bestMs(repeat, [&] { fine(m, 8); });
        // Passing false leaves out the remapping, to match vesk_paletteFineBm, which writes a
        // palette and no pixels.
        const double liqPal = bestMs(repeat, [&] { liq(m, rgba, 10, 8, false); });
        const double liqRed = bestMs(repeat, [&] { liq(m, rgba, 10, 8, true); });
        // The peer must take at least twice as long: 300 ms against 150 ms gives a ratio of 2.00
        // and passes.
        const bool palMet = liqPal >= 2 * finePal, redMet = liqRed >= 2 * fineRed;
        allMet = allMet && palMet && redMet;
        std::printf("\n| job (5120 x 3200 mosaic, 8 colours, one thread, best of %d) | vesk fine ms | "
                    "libimagequant speed 10 ms | ratio | target |\n|---|---:|---:|---:|---|\n",
                    repeat);
        std::printf("| palette only | %.0f | %.0f | %.2f | >= 2 %s |\n", finePal, liqPal, liqPal / finePal,
                    palMet ? "met" : "**missed**");
        std::printf("| whole reduction (palette and mapping) | %.0f | %.0f | %.2f | >= 2 %s |\n", fineRed,
                    liqRed, liqRed / fineRed, redMet ? "met" : "**missed**");
    }
    return allMet ? 0 : 1;
}

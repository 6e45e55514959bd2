// Steps of the pipeline: running each operation (steps.cpp reads them)
// through the library's raw-buffer operations with a thread count. Every step hands the library
// mark bytes of 0 and clears what the library leaves there, so a step's
// result never depends on what ran before it beyond the colours.
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "batch.h"
#include "core/parallel.h"

#include "palette_file.h"
#include "tool_error.h"
#include "vesk.hpp"

namespace vesk_tool {
namespace {

// Clears the mark bytes. The words may well be clear already (every reader
// and step leaves them so, and some library steps write none): each stretch
// that fits in the cache is read first and written only if it holds a mark,
// so that no page is written for nothing.
void clearMarks(Image& image, int threads) {
    const std::int32_t n = static_cast<std::int32_t>(image.pixelCount());
    std::uint32_t* words = image.words.data();
    vesk::forBands(vesk::bandCount(vesk::usableThreads(threads), n, std::int32_t{1} << 16), n,
                   [words](std::int32_t begin, std::int32_t end, int) noexcept {
                       constexpr std::int32_t stretch = 1 << 14;
                       for (std::int32_t from = begin; from < end; from += stretch) {
                           const std::int32_t to = end - from > stretch ? from + stretch : end;
                           std::uint32_t marks = 0;
                           for (std::int32_t i = from; i < to; ++i) marks |= words[i];
                           if (marks >> 24)
                               for (std::int32_t i = from; i < to; ++i) words[i] &= 0x00FFFFFFu;
                       }
                       return true;
                   });
}

VeskPixel* pixelsOf(Image& image) { return reinterpret_cast<VeskPixel*>(image.words.data()); }

}  // namespace

void checkPaletteRoles(const std::vector<VeskPaletteEntry>& palette, const std::string& origin) {
    int backgrounds = 0, toBackground = 0;
    for (const VeskPaletteEntry& e : palette) {
        backgrounds += e.role == VESK_ROLE_BACKGROUND;
        toBackground += e.role == VESK_ROLE_TO_BACKGROUND;
    }
    // The library would map the colours and silently skip the folding.
    if (toBackground > 0 && backgrounds != 1)
        throw ToolError(origin + ": colours marked to-background need exactly one background " +
                        "colour, the palette has " + std::to_string(backgrounds));
}

namespace {

std::string fewerNote(std::size_t got, int asked) {
    return std::to_string(got) + (got == 1 ? " colour" : " colours") + " of " + std::to_string(asked) +
           " asked: ";
}

bool hasTransparent(const Image& image) {
    for (const std::uint8_t a : image.alpha)
        if (a == 0) return true;
    return false;
}

// Maps every pixel onto the palette on up to `threads` threads; the
// library's bands give the result of one call on one thread.
bool replaceInBands(Image& image, const std::vector<VeskPaletteEntry>& palette, int threads) {
    return vesk::colorReplaceFBm(pixelsOf(image), static_cast<std::int32_t>(image.pixelCount()),
                                 palette.data(), static_cast<std::int32_t>(palette.size()), threads) != 0;
}

}  // namespace

namespace {

// Gives each fully transparent pixel of a row the colour of the nearest
// visible pixel (the left one on a tie); a row with none stays as it is.
void fillRow(std::uint32_t* words, const std::uint8_t* alpha, std::size_t n,
             std::vector<std::size_t>& distance) {
    distance.assign(n, SIZE_MAX);
    std::size_t seen = SIZE_MAX;
    for (std::size_t i = 0; i < n; ++i) {
        if (alpha[i] != 0) {
            seen = i;
        } else if (seen != SIZE_MAX) {
            distance[i] = i - seen;
            words[i] = words[seen];
        }
    }
    seen = SIZE_MAX;
    for (std::size_t i = n; i-- > 0;) {
        if (alpha[i] != 0) {
            seen = i;
        } else if (seen != SIZE_MAX && seen - i < distance[i]) {
            words[i] = words[seen];
        }
    }
}

}  // namespace

// Fully transparent pixels take no part in choosing colours: palettes are
// made from a copy without the rows and columns that have no visible pixel,
// in which each transparent pixel left takes the colour of the nearest
// visible pixel of its row. The copy keeps the image's layout, which block
// sampling and the border vote depend on, and the fill only repeats colours
// that are seen, next to where they are seen.
std::vector<std::uint32_t> visiblePixels(const Image& image, std::int32_t& width, std::int32_t& height) {
    const std::size_t w = static_cast<std::size_t>(image.width), h = static_cast<std::size_t>(image.height);
    std::vector<char> rowSeen(h, 0), columnSeen(w, 0);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            if (image.alpha[y * w + x] != 0) rowSeen[y] = columnSeen[x] = 1;
    std::vector<std::size_t> columns, distance;
    for (std::size_t x = 0; x < w; ++x)
        if (columnSeen[x]) columns.push_back(x);
    std::vector<std::uint32_t> out;
    std::vector<std::uint8_t> alpha(columns.size());
    for (std::size_t y = 0; y < h; ++y) {
        if (!rowSeen[y]) continue;
        const std::size_t start = out.size();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            out.push_back(image.words[y * w + columns[i]]);
            alpha[i] = image.alpha[y * w + columns[i]];
        }
        fillRow(out.data() + start, alpha.data(), columns.size(), distance);
    }
    width = static_cast<std::int32_t>(columns.size());
    height = columns.empty() ? 0 : static_cast<std::int32_t>(out.size() / columns.size());
    return out;
}

namespace {

// The pixels palettes are made from: the image itself, or, when it has
// transparent pixels, its visible copy (held in visible; width and height
// become the copy's).
const std::uint32_t* paletteSource(const Image& image, std::vector<std::uint32_t>& visible, std::int32_t& width,
                                   std::int32_t& height) {
    if (!hasTransparent(image)) return image.words.data();
    visible = visiblePixels(image, width, height);
    if (visible.empty()) throw ToolError("every pixel is fully transparent: there are no colours to choose");
    return visible.data();
}

}  // namespace

// Before filters, whose windows reach across: transparent pixels take the
// colours next to them, within rows as for palettes, and rows with nothing
// visible copy the nearest row that has something (the upper one on a tie).
void fillTransparent(Image& image) {
    if (!hasTransparent(image)) return;
    const std::size_t w = static_cast<std::size_t>(image.width), h = static_cast<std::size_t>(image.height);
    std::vector<char> rowSeen(h, 0);
    std::vector<std::size_t> distance;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* alpha = image.alpha.data() + y * w;
        rowSeen[y] = std::any_of(alpha, alpha + w, [](std::uint8_t a) { return a != 0; });
        if (rowSeen[y]) fillRow(image.words.data() + y * w, alpha, w, distance);
    }
    std::vector<std::uint8_t> rowAlpha(h);
    std::vector<std::uint32_t> rowIndex(h);
    for (std::size_t y = 0; y < h; ++y) {
        rowAlpha[y] = rowSeen[y] ? 255 : 0;
        rowIndex[y] = static_cast<std::uint32_t>(y);
    }
    fillRow(rowIndex.data(), rowAlpha.data(), h, distance);  // each row's source row
    for (std::size_t y = 0; y < h; ++y)
        if (rowIndex[y] != y)
            std::copy_n(image.words.begin() + static_cast<std::ptrdiff_t>(rowIndex[y] * w), w,
                        image.words.begin() + static_cast<std::ptrdiff_t>(y * w));
}

std::vector<VeskPaletteEntry> reductionPalette(const Image& image, Method method, int count, int threshold,
                                           std::string* note, int threads, vesk::FineCounts* counts) {
    if (method == Method::Classic) {
        std::vector<VeskPaletteEntry> palette;
        try {
            palette = generatePalette(image, threshold, threads);
        } catch (const ToolError& e) {
            throw ToolError(std::string("colour reduction failed: ") + e.what());
        }
        if (static_cast<std::size_t>(count) < palette.size()) palette.resize(static_cast<std::size_t>(count));
        else if (note && palette.size() < static_cast<std::size_t>(count))
            *note = fewerNote(palette.size(), count) + "the classic method keeps only colours that stand for at " +
                    "least 0.0225 % of the pixels after merging at threshold " + std::to_string(threshold) +
                    " (--method fine gives the count asked)";
        return palette;
    }
    // Transparent pixels stay out, as for palette generation.
    std::int32_t width = image.width, height = image.height;
    std::vector<std::uint32_t> visible;
    const std::uint32_t* source = paletteSource(image, visible, width, height);
    std::vector<VeskPaletteEntry> palette(256);
    // Counts of the whole image stand only for an opaque one.
    const std::int32_t n = vesk::paletteFineCountedBm(palette.data(), count, source == image.words.data() ? counts : nullptr,
                                                      reinterpret_cast<const VeskPixel*>(source), width, height, threads);
    if (n == 0) throw ToolError("colour reduction failed: out of memory");
    palette.resize(static_cast<std::size_t>(n));
    if (note && n < count) *note = fewerNote(palette.size(), count) + "the image has no more distinct colours";
    return palette;
}

std::vector<VeskPaletteEntry> generatePalette(const Image& image, int threshold, int threads) {
    std::vector<VeskPaletteEntry> palette(256);
    std::int32_t width = image.width, height = image.height;
    std::vector<std::uint32_t> visible;
    const std::uint32_t* source = paletteSource(image, visible, width, height);
    const int count = vesk::palleteCreateBm(palette.data(), threshold, reinterpret_cast<const VeskPixel*>(source),
                                            width, height, threads);
    if (count == 0)
        throw ToolError("palette generation found no dominant colour (or ran out of memory)");
    palette.resize(static_cast<std::size_t>(count));
    return palette;
}

void applyStep(Image& image, const Step& step, std::vector<VeskPaletteEntry>* colors, std::string* note,
               int threads) {
    // The fine reduction reads colours only and writes every word without a
    // mark (below); spot removal clears every mark itself before anything
    // else, and writes none: two passes over the image saved.
    const bool byColour = (step.operation == Operation::Reduce && step.method == Method::Fine) ||
                          step.operation == Operation::Despeckle;
    if (!byColour) clearMarks(image, threads);
    applyStepLeavingMarks(image, step, colors, note, threads);
    if (!byColour) clearMarks(image, threads);
}

void applyStepLeavingMarks(Image& image, const Step& step, std::vector<VeskPaletteEntry>* colors,
                           std::string* note, int threads) {
    // Counts made and smoothing begun as the image was read stand for its
    // words until they change.
    const std::shared_ptr<vesk::FineCounts> counts = std::move(image.fineCounts);
    image.fineCounts.reset();
    const std::shared_ptr<vesk::SmoothRows> smoothing = std::move(image.smoothing);
    image.smoothing.reset();
    if (colors) {
        // Reduction's palette is set where it is made, below.
        if (step.operation == Operation::Replace) {
            *colors = step.palette;
        } else if (step.operation == Operation::Smooth) {
            colors->clear();
        }
    }
    std::uint8_t result = 0;
    switch (step.operation) {
        case Operation::Replace:
            result = replaceInBands(image, step.palette, threads);
            break;
        case Operation::Reduce: {
            // The palette, then its mapping (the fine method's own, or the
            // exact replacement for classic): what vesk_reduceFineBm and (at
            // threshold 110) vesk_reduceColorsBm do, here in two steps so that
            // transparent pixels stay out of the palette, the mapping runs on
            // every core, and the palette is at hand to tell why colours are
            // missing.
            std::string why;
            const std::vector<VeskPaletteEntry> palette =
                reductionPalette(image, step.method, step.colors, step.threshold, &why, threads, counts.get());
            if (step.method == Method::Fine) {
                // A fine palette has no entry to fold into the background, so
                // its roles would only mark the pixels: mapped without them,
                // every word comes out with mark 0.
                std::vector<VeskPaletteEntry> colours = palette;
                for (VeskPaletteEntry& e : colours) e.role = VESK_ROLE_NORMAL;
                result = vesk::mapFineBm(pixelsOf(image), static_cast<std::int32_t>(image.pixelCount()),
                                         colours.data(), static_cast<std::int32_t>(colours.size()), threads);
            } else
                result = replaceInBands(image, palette, threads);
            if (colors) *colors = palette;
            if (result && note) {
                if (!why.empty()) {
                    *note = why;
                } else if (step.method == Method::Fine) {
                    // Counted up to one short of every entry, so that a
                    // reduction that delivered them all stops at the rows
                    // that show them, as the library's own count does.
                    const std::size_t got = countColors(image, palette.size() - 1, threads);
                    if (got < palette.size())
                        *note = fewerNote(got, step.colors) +
                                "some entries are the nearest entry of no pixel";
                }
            }
            break;
        }
        case Operation::Despeckle:
            fillTransparent(image);
            result = vesk::dellSmallSpotsBm(pixelsOf(image), image.width, image.height, step.spotFactor,
                                            step.colorThreshold, threads);
            break;
        case Operation::Smooth:
            if (image.width < 5 || image.height < 5)
                throw ToolError("image of " + std::to_string(image.width) + " x " +
                                std::to_string(image.height) +
                                " pixels is too small to smooth (at least 5 x 5)");
            {
                // Filled pixels are not those the smoothing was begun on.
                const bool filled = hasTransparent(image);
                fillTransparent(image);
                result = vesk::smoothRowsFinish(filled ? nullptr : smoothing.get(), pixelsOf(image), image.width,
                                                image.height, 0, step.gradientFloor, threads);
            }
            break;
    }
    if (!result) throw ToolError("out of memory in step '" + step.text + "'");
}

bool endsWithoutPalette(const std::vector<Step>& steps) {
    bool flat = false;
    for (const Step& step : steps) {
        if (step.operation == Operation::Reduce || step.operation == Operation::Replace) flat = true;
        if (step.operation == Operation::Smooth) flat = false;
    }
    return !flat;
}

namespace {

// One bit per 24-bit colour: 2 MiB, one pass, no hashing.
class ColorSet {
public:
    ColorSet() : bits_(std::size_t{1} << 18) {}
    bool insert(std::uint32_t color) {  // true when new
        std::uint64_t& word = bits_[(color & 0xFFFFFFu) >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (color & 63);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    }
    bool erase(std::uint32_t color) {  // true when it was there
        std::uint64_t& word = bits_[(color & 0xFFFFFFu) >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (color & 63);
        const bool present = (word & bit) != 0;
        word &= ~bit;
        return present;
    }
    const std::vector<std::uint64_t>& words() const { return bits_; }

private:
    std::vector<std::uint64_t> bits_;
};

}  // namespace

std::vector<VeskPaletteEntry> paletteOfResult(const Image& image, const std::vector<VeskPaletteEntry>& known) {
    ColorSet present;
    std::size_t count = 0;
    for (const std::uint32_t word : image.words) count += present.insert(word);
    if (count > 256)
        throw ToolError("the result has " + std::to_string(count) +
                        " colours, more than a palette holds (256)");
    std::vector<VeskPaletteEntry> palette;
    for (const VeskPaletteEntry& e : known) {
        const std::uint32_t color = static_cast<std::uint32_t>(e.red) << 16 |
                                     static_cast<std::uint32_t>(e.green) << 8 | e.blue;
        if (present.erase(color)) palette.push_back(e);
    }
    // Colours that no step named; none when the steps work as documented.
    const std::vector<std::uint64_t>& words = present.words();
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::uint64_t bits = words[w]; bits; bits &= bits - 1) {
            int bit = 0;
            while (!(bits >> bit & 1)) ++bit;
            const std::uint32_t color = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit));
            palette.push_back({static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 8),
                               static_cast<std::uint8_t>(color >> 16), VESK_ROLE_NORMAL});
        }
    return palette;
}

std::size_t countColorsUpTo(const Image& image, std::size_t limit, int threads) {
    const std::size_t count = countColors(image, limit, threads);
    return count > limit && limit > 0 ? limit : count;
}

}  // namespace vesk_tool

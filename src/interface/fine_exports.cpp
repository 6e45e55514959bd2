// Exports of the fine palette method and its reduction, and the C++ form of
// its mapping. Arguments are checked here; the stages get known-good ones.
#include <cstring>

#include "core/parallel.h"
#include "fine/fine.h"
#include "fine/stages.h"
#include "interface/frame.h"
#include "vesk.hpp"

using namespace vesk;

namespace {

// The fine stages read whole words; a buffer that the host placed off a
// 4-byte boundary (VeskPixel and VeskPaletteEntry are byte structs) is worked on in
// an aligned copy, and the result copied back only on success.
class AlignedWords {
public:
    // On a word-aligned address words_ points straight at the caller's memory, so whatever a stage
    // writes through get() lands there at once. Otherwise the pixels are copied: an address ending
    // in 2 leaves remainder 2 and takes the copy. The const is cast away so that one class serves
    // both the read-only and the rewriting exports.
    AlignedWords(const VeskPixel* pixels, std::int32_t count) noexcept {
        if (reinterpret_cast<std::uintptr_t>(pixels) % alignof(Word) == 0) {
            words_ = reinterpret_cast<Word*>(const_cast<VeskPixel*>(pixels));
        } else if (copy_.allocate(static_cast<std::size_t>(count), false)) {
            std::memcpy(copy_.get(), pixels, copy_.size() * sizeof(Word));
            words_ = copy_.get();
        }
    }
    // False when the copy could not be made.
    explicit operator bool() const noexcept { return words_ != nullptr; }
    // When a copy was made, this pointer dies with the object, so the stage must finish while the
    // object is still in scope.
    Word* get() const noexcept { return words_; }
    // The worked-on words into the caller's buffer (nothing to do in place).
    void writeBack(VeskPixel* pixels) const noexcept {
        if (copy_) std::memcpy(pixels, copy_.get(), copy_.size() * sizeof(Word));
    }

private:
    // Empty both for an aligned buffer and after a failed allocation; only words_ tells the two
    // apart.
    Array<Word> copy_;
    Word* words_ = nullptr;
};

// The upper bound also protects the fixed entries arrays below, which hold exactly kFineMaxEntries
// words.
bool validCount(std::int32_t count) noexcept { return count >= 1 && count <= kFineMaxEntries; }

// Returns the number of entries written, or 0 when an argument is refused or the image copy fails.
// Non-null counts select the counted stage; the thread count is passed on as given, so callers
// settle it first.
std::int32_t paletteFine(VeskPaletteEntry* palette, std::int32_t count, const VeskPixel* pixels,
                         std::int32_t width, std::int32_t height, int threads,
                         fine::RowCounts* counts = nullptr) noexcept {
    std::int32_t n = 0;
    if (!palette || !pixels || !validCount(count) || !pixelCountOf(width, height, n)) return 0;
    const AlignedWords image(pixels, n);
    if (!image) return 0;
    // The stage fills a local array because the caller's palette may lie at any byte address. Only
    // the entries reported as written are copied out: a result of 3 replaces three words, a result
    // of 0 leaves the palette untouched.
    Word entries[kFineMaxEntries];
    FineOptions options;
    options.threads = threads;
    const std::int32_t written = counts ? finePaletteCounted(entries, count, *counts, image.get(), width, height, options)
                                        : finePalette(entries, count, image.get(), width, height, options);
    if (written > 0) std::memcpy(palette, entries, static_cast<std::size_t>(written) * sizeof(Word));
    return written;
}

}  // namespace

namespace vesk {

int32_t paletteFineBm(VeskPaletteEntry* palette, int32_t count, const VeskPixel* pixels, int32_t width,
                      int32_t height, int threads) noexcept {
    return paletteFine(palette, count, pixels, width, height, usableThreads(threads));
}

// Keeps the size next to the counts so that paletteFineCountedBm can tell whether they belong to
// an image of that shape.
struct FineCounts {
    fine::RowCounts rows;
    std::int32_t width, height;
};

FineCounts* fineCountsCreate(int32_t width, int32_t height) noexcept {
    FineCounts* counts = createNode<FineCounts>();
    if (counts && !counts->rows.prepare(width, height)) {
        destroyNode(counts);
        return nullptr;
    }
    if (counts) counts->width = width, counts->height = height;
    return counts;
}

void fineCountsRelease(FineCounts* counts) noexcept { destroyNode(counts); }

// An address off the word boundary is passed on as null instead of being copied as AlignedWords
// would do.
uint8_t fineCountsAddRows(FineCounts* counts, const VeskPixel* pixels, int32_t begin, int32_t end) noexcept {
    if (!counts) return 0;
    const bool aligned = reinterpret_cast<std::uintptr_t>(pixels) % alignof(Word) == 0;
    return counts->rows.add(aligned ? reinterpret_cast<const Word*>(pixels) : nullptr, begin, end) ? 1 : 0;
}

int32_t paletteFineCountedBm(VeskPaletteEntry* palette, int32_t count, FineCounts* counts, const VeskPixel* pixels,
                             int32_t width, int32_t height, int threads) noexcept {
    // Both sides must match, not just the pixel count: counts made for 640 by 480 are not used for
    // 480 by 640. Without a match the palette is built from the pixels alone.
    const bool fits = counts && counts->width == width && counts->height == height;
    return paletteFine(palette, count, pixels, width, height, usableThreads(threads), fits ? &counts->rows : nullptr);
}

uint8_t mapFineBm(VeskPixel* pixels, int32_t pixelCount, const VeskPaletteEntry* palette,
                  int32_t paletteCount, int threads) noexcept {
    if (pixelCount < 0 || !palette || !validCount(paletteCount)) return 0;
    Word entries[kFineMaxEntries];
    // Copying first gives the stage aligned entries that stay unchanged while the pixels are
    // rewritten.
    std::memcpy(entries, palette, static_cast<std::size_t>(paletteCount) * sizeof(Word));
    // An empty image succeeds even with null pixels, but only after the palette has passed its
    // checks.
    if (pixelCount == 0) return 1;
    if (!pixels) return 0;
    const AlignedWords image(pixels, pixelCount);
    if (!image || !fineMap(image.get(), pixelCount, entries, paletteCount, usableThreads(threads)))
        return 0;
    image.writeBack(pixels);
    return 1;
}

}  // namespace vesk

extern "C" {

VESK_API int32_t VESK_CALL vesk_paletteFineBm(VeskPaletteEntry* palette, int32_t count,
                                              const VeskPixel* pixels, int32_t width, int32_t height) {
    return paletteFine(palette, count, pixels, width, height, 1);
}

VESK_API int32_t VESK_CALL vesk_paletteFine(VeskPaletteEntry* palette, int32_t count,
                                            VeskBitmap bitmap) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_paletteFineBm(palette, count, b.pixels, b.width, b.height) : 0;
}

VESK_API int32_t VESK_CALL vesk_reduceFineBm(VeskPixel* pixels, int32_t width, int32_t height,
                                             int32_t count) {
    std::int32_t n = 0;
    if (!pixels || !validCount(count) || !pixelCountOf(width, height, n)) return 0;
    const AlignedWords image(pixels, n);
    if (!image) return 0;
    const std::int32_t result = fineReduce(image.get(), width, height, count);
    // A result of 0 or less skips the copy back, so an unaligned caller buffer keeps its old
    // pixels.
    if (result > 0) image.writeBack(pixels);
    return result;
}

VESK_API int32_t VESK_CALL vesk_reduceFine(VeskBitmap bitmap, int32_t count) {
    const BitmapPixels b = getBitmapPixels(bitmap);
    return b ? vesk_reduceFineBm(b.pixels, b.width, b.height, count) : 0;
}

}  // extern "C"

// The fine palette method: a palette of exactly the count asked for, chosen
// so that the image mapped onto it by the method's own mapping stays close to
// the photo, small distinct accents included. Words are 0xMMRRGGBB.
#pragma once

#include <cstdint>

namespace vesk {

constexpr int kFineMaxEntries = 256;

struct FineOptions {
    // Per pixel (width * height bytes): 0 leaves the pixel out of choosing
    // colours (e.g. a fully transparent one), anything else counts it. Null:
    // every pixel counts; when the mask leaves out every pixel, all count.
    const std::uint8_t* mask = nullptr;
    // Threads of choosing the colours and of the mapping in fineReduce (a
    // usableThreads count); the same palette and pixels on any.
    int threads = 1;
};

// Writes count entries (1 to 256) into palette, fewer only when the image has
// fewer distinct colours: entry 0 the background by a vote of the border
// pixels (role Background), the others Normal, ordered so that the first m
// are a good m-colour palette. Returns the number written; 0 for a null
// pointer, a non-positive size, a count outside 1 to 256 or exhausted memory.
int finePalette(std::uint32_t* palette, std::int32_t count, const std::uint32_t* pixels,
                std::int32_t width, std::int32_t height, const FineOptions& options = {}) noexcept;

namespace fine {
class RowCounts;
}

// finePalette of the image, its colour counts taken from counts (made by
// fine::RowCounts as the rows arrived) when they hold every row of it: the
// same entries. Counts are used up by the call.
int finePaletteCounted(std::uint32_t* palette, std::int32_t count, fine::RowCounts& counts,
                       const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
                       const FineOptions& options = {}) noexcept;

// Maps pixelCount words in place, each onto the palette entry nearest to its
// colour by squared Euclidean distance (the lowest index of equally near
// entries), taking the entry's whole word (mark byte = role); then, as the
// replacement does, pixels of a ToBackground entry's colour take the colour
// of the one Background entry. Whole numbers only, the same on every thread
// count (up to `threads`, a usableThreads count). False, pixels unchanged,
// for a null pointer, a count outside 1 to 256 or exhausted memory.
bool fineMap(std::uint32_t* pixels, std::int32_t pixelCount, const std::uint32_t* palette,
             std::int32_t count, int threads = 1) noexcept;

// Maps the image in place onto finePalette's palette for count by fineMap. Returns the number of distinct
// colours in the result; 0, image unchanged, on the failures of finePalette.
int fineReduce(std::uint32_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t count, const FineOptions& options = {}) noexcept;

}  // namespace vesk

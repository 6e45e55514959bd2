// Small-spot removal as the exports run it: regions of one colour that are
// small or near in colour to a neighbour are absorbed into it, then one-pixel
// notches are filled. Pixels are 0xMMRRGGBB words, row after row.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/memory.h"

namespace vesk {

class Crew;

// Clears every mark byte, absorbs spots and runs smoothJags. width and height
// are positive with a product that fits in int32. False when memory runs out;
// the colours are then unchanged (the mark bytes stay 0).
bool removeSmallSpots(CallerWord* pixels, std::int32_t width, std::int32_t height,
                      std::int32_t spotFactor, std::int32_t colorThreshold, int threads) noexcept;

// One fill of the jag pass on threads, as a band logged it.
struct JagFill {
    std::int32_t pixel;
    std::uint32_t before;
    std::uint32_t after;
};

// The memory of the jag pass on several threads, taken before the colours
// change so that running out of it still leaves them as they were.
struct JagWork {
    int bands = 1;
    Array<std::uint32_t> halos;  // per band, the rows around its first row
    Array<std::uint32_t> row;
    Array<JagFill> fills;        // every band's log of fills
    Crew* crew = nullptr;        // while set, the bands' pass runs on it
    // The bands for an image and thread count, and their memory; false when
    // memory runs out (and then one band).
    bool take(std::int32_t width, std::int32_t height, int threads) noexcept;
};

// Fills a pixel that is the one exception at the end of a stretch in a 4 x 3
// block of one colour. One pass in reading order, in place; the same bits on
// any number of threads (work's bands; with its own memory, or on one thread
// where there is none).
void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, int threads = 1) noexcept;
void smoothJags(CallerWord* pixels, std::int32_t width, std::int32_t height, JagWork& work) noexcept;

}  // namespace vesk

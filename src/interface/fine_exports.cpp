// Exports of the fine palette method and its reduction.
#include <cstring>

#include "fine/fine.h"
#include "interface/frame.h"
#include "core/memory.h"
#include "core/parallel.h"
#include "vesk.hpp"

using namespace vesk;

namespace {

// The fine stages read whole words; a buffer that the host placed off a
// 4-byte boundary (Pixel and PaletteEntry are byte structs) is worked on in
// an aligned copy, and the result copied back only on success.
bool offBoundary(const void* p) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(std::uint32_t) != 0;
}

}  // namespace

namespace vesk {

uint8_t mapFineBm(Pixel* pixels, int32_t pixelCount, const PaletteEntry* palette, int32_t paletteCount,
                  int threads) noexcept {
    try {
        if (pixelCount < 0) return 0;
        Word entries[256];
        if (!palette || paletteCount < 1 || paletteCount > 256) return 0;
        std::memcpy(entries, palette, static_cast<std::size_t>(paletteCount) * sizeof(Word));
        if (pixelCount == 0) return 1;
        if (!pixels) return 0;
        if (!offBoundary(pixels))
            return fineMap(reinterpret_cast<std::uint32_t*>(pixels), pixelCount, entries, paletteCount,
                           usableThreads(threads))
                       ? 1
                       : 0;
        Array<Word> copy(static_cast<std::size_t>(pixelCount), false);
        if (!copy) return 0;
        std::memcpy(copy.get(), pixels, static_cast<std::size_t>(pixelCount) * sizeof(Word));
        if (!fineMap(copy.get(), pixelCount, entries, paletteCount, usableThreads(threads))) return 0;
        std::memcpy(pixels, copy.get(), static_cast<std::size_t>(pixelCount) * sizeof(Word));
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace vesk

extern "C" {

VESK_API int32_t VESK_CALL vesk_paletteFineBm(PaletteEntry* palette, int32_t count,
                                              const Pixel* pixels, int32_t width, int32_t height) {
    try {
        std::int32_t n = 0;
        if (!palette || !pixels || !pixelCountOf(width, height, n) || (!offBoundary(palette) && !offBoundary(pixels)))
            return finePalette(reinterpret_cast<std::uint32_t*>(palette), count,
                               reinterpret_cast<const std::uint32_t*>(pixels), width, height);
        Array<Word> copy(static_cast<std::size_t>(n), false);
        if (!copy) return 0;
        std::memcpy(copy.get(), pixels, static_cast<std::size_t>(n) * sizeof(Word));
        Word entries[256];
        const std::int32_t written = finePalette(entries, count, copy.get(), width, height);
        if (written > 0) std::memcpy(palette, entries, static_cast<std::size_t>(written) * sizeof(Word));
        return written;
    } catch (...) {
        return 0;
    }
}

VESK_API int32_t VESK_CALL vesk_paletteFine(PaletteEntry* palette, int32_t count,
                                            VeskBitmap bitmap) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_paletteFineBm(palette, count, pixels, width, height);
}

VESK_API int32_t VESK_CALL vesk_reduceFineBm(Pixel* pixels, int32_t width, int32_t height,
                                             int32_t count) {
    try {
        std::int32_t n = 0;
        if (!pixels || !pixelCountOf(width, height, n) || !offBoundary(pixels))
            return fineReduce(reinterpret_cast<std::uint32_t*>(pixels), width, height, count);
        Array<Word> copy(static_cast<std::size_t>(n), false);
        if (!copy) return 0;
        std::memcpy(copy.get(), pixels, static_cast<std::size_t>(n) * sizeof(Word));
        const std::int32_t result = fineReduce(copy.get(), width, height, count);
        if (result > 0) std::memcpy(pixels, copy.get(), static_cast<std::size_t>(n) * sizeof(Word));
        return result;
    } catch (...) {
        return 0;
    }
}

VESK_API int32_t VESK_CALL vesk_reduceFine(VeskBitmap bitmap, int32_t count) {
    Pixel* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    if (!getBitmapPixels(pixels, width, height, bitmap)) return 0;
    return vesk_reduceFineBm(pixels, width, height, count);
}

}  // extern "C"

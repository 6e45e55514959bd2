// Shared by the Linux and the Windows side of the cross-platform check: the
// exports as a host sees them (looked up by name at run time, so a family
// that is not built yet is simply absent), deterministic test images, and the
// digest run that both sides print for comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vesk.h"

namespace vt {

// The exports' types as a host declares them (checked against vesk.h).
typedef uint8_t(VESK_CALL* ColorReplaceFBmFn)(VeskPixel*, int32_t, const VeskPaletteEntry*, int32_t);
typedef uint8_t(VESK_CALL* ColorReplaceFFn)(VeskBitmap, const VeskPaletteEntry*, int32_t);
typedef uint8_t(VESK_CALL* PalleteCreateBmFn)(VeskPaletteEntry*, int32_t, const VeskPixel*, int32_t,
                                              int32_t);
typedef uint8_t(VESK_CALL* PalleteCreateFn)(VeskPaletteEntry*, int32_t, VeskBitmap);
typedef uint8_t(VESK_CALL* ReduceColorsBmFn)(VeskPixel*, int32_t, int32_t, const int32_t*);
typedef uint8_t(VESK_CALL* ReduceColorsFn)(VeskBitmap, const int32_t*);
typedef uint8_t(VESK_CALL* DellSmallSpotsBmFn)(VeskPixel*, int32_t, int32_t, int32_t, int32_t);
typedef uint8_t(VESK_CALL* DellSmallSpotsFn)(VeskBitmap, int32_t, int32_t);
typedef uint8_t(VESK_CALL* FilterSEP2BmFn)(VeskPixel*, int32_t, int32_t, int32_t, int32_t);
typedef uint8_t(VESK_CALL* FilterSEP2Fn)(VeskBitmap, int32_t);
typedef int32_t(VESK_CALL* PaletteFineFn)(VeskPaletteEntry*, int32_t, VeskBitmap);
typedef int32_t(VESK_CALL* PaletteFineBmFn)(VeskPaletteEntry*, int32_t, const VeskPixel*, int32_t, int32_t);
typedef int32_t(VESK_CALL* ReduceFineFn)(VeskBitmap, int32_t);
typedef int32_t(VESK_CALL* ReduceFineBmFn)(VeskPixel*, int32_t, int32_t, int32_t);

// Every export, null where the library does not have it.
struct Exports {
    ColorReplaceFFn colorReplaceF = nullptr;
    ColorReplaceFBmFn colorReplaceFBm = nullptr;
    PalleteCreateFn palleteCreate = nullptr;
    PalleteCreateBmFn palleteCreateBm = nullptr;
    ReduceColorsFn reduceColors = nullptr;
    ReduceColorsBmFn reduceColorsBm = nullptr;
    DellSmallSpotsFn dellSmallSpots = nullptr;
    DellSmallSpotsBmFn dellSmallSpotsBm = nullptr;
    FilterSEP2Fn filterSEP2 = nullptr;
    FilterSEP2BmFn filterSEP2Bm = nullptr;
    PaletteFineFn paletteFine = nullptr;
    PaletteFineBmFn paletteFineBm = nullptr;
    ReduceFineFn reduceFine = nullptr;
    ReduceFineBmFn reduceFineBm = nullptr;
};

// Finds an exported name in a loaded library; null when it is not there.
typedef void* (*Lookup)(void* library, const char* name);
Exports resolveExports(Lookup lookup, void* library);

// The names in header order, and whether each is present in e.
constexpr int exportNameCount = 14;
extern const char* const exportNames[exportNameCount];
bool isPresent(const Exports& e, int index);

// An image as 0xMMRRGGBB words, row 0 first.
struct Image {
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> words;
};

// Flat blocks of a few colours with single-pixel specks, a soft gradient band
// and mark bytes that are never 0: every operation has work to do on it.
Image blockPattern(int32_t width, int32_t height, uint32_t seed);

// The deterministic inputs of the digest run: generated patterns, then the
// photos listed in dataDir/inputs.txt (raw files, see readRaw).
std::vector<Image> digestInputs(const std::string& dataDir);

// A raw image file: "VESKRAW1", width and height as little-endian int32, the
// words little-endian. Both return false on any I/O or format error.
bool writeRaw(const std::string& path, const Image& image);
bool readRaw(const std::string& path, Image& image);

// FNV-1a over bytes, continued from h.
uint64_t fnv1a(const void* data, std::size_t size, uint64_t h = 0xcbf29ce484222325ull);

// Runs every present Bm export over every input with a fixed set of
// arguments and prints one line per call: input, export, arguments, result
// and a digest of everything the call wrote. Returns false on a bad input.
bool writeDigests(const Exports& e, const std::string& dataDir, std::FILE* out);

}  // namespace vt

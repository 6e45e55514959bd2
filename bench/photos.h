// Real photos for the benchmarks, scaled once per process to the sizes the
// benchmarks ask for and kept in memory (nothing generated goes to disk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Photo {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> words;  // 0x00RRGGBB, rows top to bottom
    double megapixels() const { return width * static_cast<double>(height) / 1e6; }
};

// name: a file of examples/photos; megapixels: target size (aspect kept).
// Upscaled bilinearly; the result is cached for the process.
const Photo& photo(const std::string& name, double megapixels);

// The photo the benchmarks use: coffee.png unless VESK_BENCH_PHOTO names
// another file of examples/photos.
std::string benchPhotoName();

// The large photos of examples/photos/large at their own size (2560 x 1600),
// index 0 to 3 in the order EveningGlow, OneStandsOut, FallenLeaf, Path, and
// their 5120 x 3200 mosaic, two by two in that order, row by row; decoded
// once per process.
constexpr int kLargePhotos = 4;
const char* largePhotoName(int index);
const Photo& largePhoto(int index);
const Photo& mosaicPhoto();

// Independent random colours (xorshift from seed) in the shape of the
// benchmark photo scaled to megapixels; cached like the photos.
const Photo& noisePhoto(double megapixels, std::uint32_t seed);

// A photo as the peers take it: R, G, B, A bytes per pixel, opaque.
std::vector<std::uint8_t> rgbaOf(const Photo& p);


}  // namespace bench

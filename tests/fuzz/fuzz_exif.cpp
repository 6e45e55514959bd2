// The tool's EXIF orientation reader on fuzzed bytes: any block gives an
// orientation from 1 to 8, and turning an image by it keeps its pixels
// (the same multiset of colours) and swaps the sides for 5 to 8.
#include <algorithm>

#include "image_codecs.h"
#include "tool_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int orientation = vesk_tool::exifOrientation(data, size);
    FUZZ_CHECK(orientation >= 1 && orientation <= 8);
    vesk_tool::Image image;
    image.width = 3;
    image.height = 2;
    image.words = {1, 2, 3, 4, 5, 6};
    image.alpha = {10, 20, 30, 40, 50, 60};
    vesk_tool::orientImage(image, orientation);
    FUZZ_CHECK(image.width == (orientation >= 5 ? 2 : 3));
    std::vector<std::uint32_t> sorted = image.words;
    std::sort(sorted.begin(), sorted.end());
    FUZZ_CHECK((sorted == std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    for (std::size_t i = 0; i < image.words.size(); ++i) FUZZ_CHECK(image.alpha[i] == image.words[i] * 10);
    return 0;
}

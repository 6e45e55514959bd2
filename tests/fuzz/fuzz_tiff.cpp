// The tool's TIFF decoder on fuzzed bytes, called directly so that every
// input reaches it: it refuses with the tool's error or gives a consistent
// image that every encoder of the tool gives back (tool_checks.h).
#include "image_codecs.h"
#include "tool_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vesk_tool::Image image;
    int orientation = 0;
    if (fz::decodes([&] { return vesk_tool::decodeTiff(data, size, fz::decoderMaxPixels, orientation); }, image)) {
        FUZZ_CHECK(orientation >= 1 && orientation <= 8);
        fz::checkImage(image);
    }
    return 0;
}

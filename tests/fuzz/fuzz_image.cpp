// The command-line tool's file decoding on fuzzed bytes, recognised by
// content as the tool does: images of every format it reads and palette
// files. The checks are those of tool_checks.h.
#include "tool_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks images or palettes, the rest is the file.
    if (data[0] & 1) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        std::vector<VeskPaletteEntry> entries;
        try {
            entries = vesk_tool::parsePalette(text, "input");
        } catch (const vesk_tool::ToolError& e) {
            FUZZ_CHECK(std::strlen(e.what()) > 0);
            return 0;
        }
        fz::checkPalette(entries);
        return 0;
    }
    vesk_tool::Image image;
    if (fz::decodes([&] { return vesk_tool::decodeImage(data + 1, size - 1, fz::maxPixels); }, image))
        fz::checkImage(image);
    return 0;
}

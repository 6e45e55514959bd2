// The tool's readers of Adobe palettes (.act, .ase, .aco) on fuzzed bytes;
// the first byte picks the reader. A palette read prints in every format
// and parses back (tool_checks.h); an .act written back reads the same.
#include "swatch_file.h"
#include "tool_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<VeskPaletteEntry> entries;
    try {
        switch (data[0] % 3) {
            case 0: entries = vesk_tool::parseAct(bytes, "input"); break;
            case 1: entries = vesk_tool::parseAse(bytes, "input"); break;
            default: entries = vesk_tool::parseAco(bytes, "input"); break;
        }
    } catch (const vesk_tool::ToolError& e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return 0;
    }
    fz::checkPalette(entries);
    if (data[0] % 3 == 0)
        FUZZ_CHECK(fz::samePalette(vesk_tool::parseAct(vesk_tool::formatAct(entries, "x"), "x"), entries));
    return 0;
}

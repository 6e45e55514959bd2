// Palette files: GIMP palettes (.gpl), JSON with roles, and hex lines with
// roles. Roles travel in every format (the GIMP colour name carries them),
// so a palette written by `vesk palette` reads back to the same entries and
// a hand-made one can mark colours to fold into the background.
#pragma once

#include <string>
#include <vector>

#include "vesk.h"

namespace vesk_tool {

enum class PaletteFormat { Gpl, Json, Hex };

// "gpl", "json" or "hex"; false for anything else.
bool paletteFormatFromName(const std::string& name, PaletteFormat& format);
// From a file name's extension (.gpl, .json, .hex, .txt); false when unknown.
bool paletteFormatFromPath(const std::string& path, PaletteFormat& format);

// "normal", "background", "to-background".
const char* roleName(std::uint8_t role);

std::string formatPalette(const std::vector<PaletteEntry>& entries, PaletteFormat format,
                          const std::string& name);

// Parses a palette in any of the formats, recognised by its content. Throws
// ToolError naming the line at fault; origin goes in front of the message.
std::vector<PaletteEntry> parsePalette(const std::string& text, const std::string& origin);

std::vector<PaletteEntry> readPaletteFile(const std::string& path);

}  // namespace vesk_tool

// Palette files: GIMP palettes (.gpl), JSON with roles, hex lines with
// roles, and Adobe's .act, .ase and .aco (swatch_file.h). Roles travel in every format (the GIMP colour name carries them),
// so a palette written by `vesk palette` reads back to the same entries and
// a hand-made one can mark colours to fold into the background.
#pragma once

#include <string>
#include <vector>

#include "vesk.h"

namespace vesk_tool {

enum class PaletteFormat { Gpl, Json, Hex, Act, Ase, Aco };

// "gpl", "json", "hex", "act", "ase" or "aco"; false for anything else.
bool paletteFormatFromName(const std::string& name, PaletteFormat& format);
// From a file name's extension (.gpl, .json, .hex, .txt, .act, .ase, .aco);
// false when unknown.
bool paletteFormatFromPath(const std::string& path, PaletteFormat& format);

// "normal", "background", "to-background".
const char* roleName(std::uint8_t role);

// The extension of a format, with its dot; and the names, for messages.
const char* paletteExtension(PaletteFormat format);
const char* knownPaletteFormats();

// The file's bytes; binary for the Adobe formats.
std::string formatPalette(const std::vector<VeskPaletteEntry>& entries, PaletteFormat format,
                          const std::string& name);

// Parses a palette in any of the formats, recognised by its content (a
// colour table, which has no signature, by its size and binary bytes). Throws
// ToolError naming the line at fault; origin goes in front of the message.
std::vector<VeskPaletteEntry> parsePalette(const std::string& text, const std::string& origin);

// Reads a palette file; an .act file is always taken as a colour table.
std::vector<VeskPaletteEntry> readPaletteFile(const std::string& path);

}  // namespace vesk_tool

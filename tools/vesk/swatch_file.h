// Adobe's binary palette files, for palette_file.h: colour tables (.act),
// swatch exchange (.ase) and colour swatches (.aco). Parsers throw ToolError
// naming origin and the problem.
#pragma once

#include <string>
#include <vector>

#include "palette_file.h"

namespace vesk_tool {

bool looksLikeAct(const std::string& bytes);  // 768 or 772 bytes that are not text
bool looksLikeAco(const std::string& bytes);  // a version 1 or 2 header

std::vector<VeskPaletteEntry> parseAct(const std::string& bytes, const std::string& origin);
std::vector<VeskPaletteEntry> parseAse(const std::string& bytes, const std::string& origin);
std::vector<VeskPaletteEntry> parseAco(const std::string& bytes, const std::string& origin);

std::string formatAct(const std::vector<VeskPaletteEntry>& entries, const std::string& origin);
std::string formatAse(const std::vector<VeskPaletteEntry>& entries);
std::string formatAco(const std::vector<VeskPaletteEntry>& entries);

}  // namespace vesk_tool

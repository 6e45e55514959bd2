// The work on an image in the tool's form (0x00RRGGBB words and an alpha
// plane): the tool's own steps and palettes (tools/vesk/pipeline.h), so a
// step means in Python exactly what it means to `vesk run`, alpha and fully
// transparent pixels included. Failures become the exceptions the module
// turns into Python's: ImageError (ValueError) when the image cannot take the
// step, OutOfMemory (MemoryError). The image is scratch: on failure the
// caller drops it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "image_file.h"
#include "pipeline.h"
#include "vesk.h"

namespace vesk_python {

struct ImageError : std::invalid_argument {
    explicit ImageError(const std::string& message) : std::invalid_argument(message) {}
};

struct OutOfMemory : std::runtime_error {
    explicit OutOfMemory(const std::string& message) : std::runtime_error(message) {}
};

// Runs the steps in order on up to threads threads (0: one per hardware
// thread); every count gives the same pixels. A reduce that delivers fewer
// colours than asked adds the tool's line saying why to notes. The words
// come with mark bytes 0; with colorsOnly (the caller reads bytes 0 to 2
// only) the last step leaves its marks instead of clearing them, which
// saves a reduction two passes over the image.
void applySteps(vesk_tool::Image& image, const std::vector<vesk_tool::Step>& steps,
                std::vector<std::string>& notes, int threads, bool colorsOnly = false);

// The palette `vesk palette` writes: classic with colors 0 gives every entry
// of palette generation at threshold; otherwise the palette that reduce maps
// onto for colors. note: why it has fewer entries than asked, if it has.
std::vector<VeskPaletteEntry> imagePalette(const vesk_tool::Image& image, vesk_tool::Method method,
                                       int colors, int threshold, std::string& note, int threads);

}  // namespace vesk_python

// The page's one entry into vesk: the tool's own steps on an image held as
// RGBA bytes, so the page makes exactly what `vesk run` makes. Built into
// the WebAssembly module and, for the page's test, into a native program.
#pragma once

#include <cstdint>

#include "vesk.h"

extern "C" {

// Runs the steps (tool words separated by spaces, e.g. "smooth:100
// reduce:8,fine despeckle:5,10") on width x height RGBA pixels in place;
// alpha is kept and fully transparent pixels take no part in choosing
// colours, as in the tool. When roleCount equals the number of colours the
// first reduce step maps onto, that step maps onto those colours with the
// given roles (0 normal, 1 background, 2 to-background). palette receives
// (room for 256) the colours of the last reduce step, in the library's
// layout with their roles, and *paletteCount their number (0 when no step
// reduced). Returns 1; on failure 0, with the pixels unchanged and a
// one-line reason in message (messageSize bytes, always terminated).
int32_t vesk_page_run(std::uint8_t* rgba, std::int32_t width, std::int32_t height, const char* steps,
                      const std::uint8_t* roles, std::int32_t roleCount, VeskPaletteEntry* palette,
                      std::int32_t* paletteCount, char* message, std::int32_t messageSize);

}

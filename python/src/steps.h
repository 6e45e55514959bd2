// The work on the library's words: the tool's steps, run through the
// library's raw-buffer exports exactly as the tool runs them, and palette
// generation. Failures are exceptions the module turns into Python's:
// ImageError (ValueError) when the image cannot take the step, OutOfMemory
// (MemoryError). The words are scratch: on failure the caller drops them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline.h"
#include "vesk.h"

namespace vesk_python {

struct ImageError : std::invalid_argument {
    explicit ImageError(const std::string& message) : std::invalid_argument(message) {}
};

struct OutOfMemory : std::runtime_error {
    explicit OutOfMemory(const std::string& message) : std::runtime_error(message) {}
};

// Runs the steps in order on width x height words whose mark bytes are 0;
// each step starts from mark bytes of 0, as in the tool. Only the colours
// of the result are meant to be read.
void applySteps(std::uint32_t* words, std::int32_t width, std::int32_t height,
                const std::vector<vesk_tool::Step>& steps);

// The image's palette of dominant colours at the threshold, background first.
std::vector<PaletteEntry> generatePalette(const std::uint32_t* words, std::int32_t width,
                                          std::int32_t height, std::int32_t threshold);

}  // namespace vesk_python

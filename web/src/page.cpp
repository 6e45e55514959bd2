// The page's steps are the tool's steps: the words are parsed by the tool's
// parser and run by its pipeline, so smoothing, both palette methods,
// transparency and despeckling behave on the page exactly as on the command
// line. The only thing of the page's own is that the user may change the
// roles of the reduction's colours.
#include "page.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline.h"
#include "tool_error.h"

namespace {

using vesk_tool::Image;

// Turns RGBA bytes into 0x00RRGGBB words, so the bytes 0x12, 0x34, 0x56 become 0x00123456. Alpha
// goes into its own array and never into the word's top byte.
Image imageOf(const std::uint8_t* rgba, std::int32_t width, std::int32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    image.words.resize(n);
    bool opaque = true;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = rgba + 4 * i;
        image.words[i] = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        opaque = opaque && p[3] == 255;
    }
    // An empty alpha array stands for a fully opaque image, so the array is filled only when at
    // least one pixel has alpha below 255.
    if (!opaque) {
        image.alpha.resize(n);
        for (std::size_t i = 0; i < n; ++i) image.alpha[i] = rgba[4 * i + 3];
    }
    return image;
}

// The fourth byte of each pixel is left alone, which is how the caller's alpha survives the run.
void copyBack(const Image& image, std::uint8_t* rgba) {
    for (std::size_t i = 0; i < image.words.size(); ++i) {
        std::uint8_t* p = rgba + 4 * i;
        p[0] = static_cast<std::uint8_t>(image.words[i] >> 16);
        p[1] = static_cast<std::uint8_t>(image.words[i] >> 8);
        p[2] = static_cast<std::uint8_t>(image.words[i]);
    }
}

// Cuts the text to fit and always terminates it: with size 8, "out of memory" becomes "out of "
// plus the terminator. A null buffer or a size below 1 writes nothing.
void say(char* message, std::int32_t size, const std::string& text) {
    if (!message || size <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

}  // namespace

extern "C" int32_t vesk_page_run(std::uint8_t* rgba, std::int32_t width, std::int32_t height, const char* steps,
                                 const std::uint8_t* roles, std::int32_t roleCount, VeskPaletteEntry* palette,
                                 std::int32_t* paletteCount, char* message, std::int32_t messageSize) {
    say(message, messageSize, "");
    if (paletteCount) *paletteCount = 0;
    // The product is taken in 64 bits so that it cannot wrap before the comparison: 46341 x 46341
    // is 2147488281, just over INT32_MAX, and is refused.
    if (!rgba || !steps || !palette || !paletteCount || width <= 0 || height <= 0 ||
        static_cast<long long>(width) * height > INT32_MAX) {
        say(message, messageSize, "no image");
        return 0;
    }
    try {
        std::vector<vesk_tool::Step> parsed;
        std::istringstream words(steps);
        // All words are parsed before the pixels are copied, so a word the parser throws on ends
        // the run before any step is applied.
        for (std::string word; words >> word;) parsed.push_back(vesk_tool::parseStep(word));
        Image image = imageOf(rgba, width, height);
        std::vector<VeskPaletteEntry> reduced;
        bool rolesGiven = false;
        for (const vesk_tool::Step& step : parsed) {
            if (step.operation == vesk_tool::Operation::Reduce && roles && !rolesGiven) {
                std::vector<VeskPaletteEntry> colors =
                    vesk_tool::reductionPalette(image, step.method, step.colors, step.threshold);
                // The palette comes from the image as the earlier steps left it. On a count
                // mismatch the step runs below as a plain reduce, and rolesGiven stays false, so a
                // later reduce step can still take the roles.
                if (static_cast<std::size_t>(roleCount) == colors.size()) {
                    rolesGiven = true;
                    for (std::size_t i = 0; i < colors.size(); ++i) colors[i].role = roles[i];
                    vesk_tool::Step replace;
                    replace.operation = vesk_tool::Operation::Replace;
                    replace.palette = colors;
                    replace.text = step.text;
                    vesk_tool::applyStep(image, replace);
                    reduced = colors;
                    continue;
                }
            }
            std::vector<VeskPaletteEntry> colors;
            vesk_tool::applyStep(image, step, &colors);
            if (step.operation == vesk_tool::Operation::Reduce) reduced = colors;
        }
        // The steps work on a copy, and the caller's pixels are written only once all have
        // succeeded; a throw skips this and leaves them unchanged.
        copyBack(image, rgba);
        std::copy(reduced.begin(), reduced.end(), palette);
        *paletteCount = static_cast<std::int32_t>(reduced.size());
        return 1;
    } catch (const vesk_tool::ToolError& e) {
        say(message, messageSize, e.what());
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one.
        say(message, messageSize, "out of memory");
    } catch (const std::exception& e) {
        say(message, messageSize, e.what());
    }
    return 0;
}

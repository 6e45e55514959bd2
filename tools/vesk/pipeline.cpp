// Steps of the pipeline: parsing "name:values" and running each operation
// through the library's raw-buffer exports. Every step hands the library
// mark bytes of 0 and clears what the library leaves there, so a step's
// result never depends on what ran before it beyond the colours.
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "options.h"
#include "palette_file.h"
#include "tool_error.h"

namespace vesk_tool {
namespace {

struct StepInfo {
    const char* name;
    Operation operation;
    const char* form;  // with its values, for the help text
};

// In the order of the usual preparation; replace last.
const StepInfo knownSteps[] = {
    {"smooth", Operation::Smooth, "smooth:G"},
    {"reduce", Operation::Reduce, "reduce:N"},
    {"despeckle", Operation::Despeckle, "despeckle:F,D"},
    {"replace", Operation::Replace, "replace:FILE"},
};

bool parseWhole(const std::string& text, long low, long high, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

void clearMarks(Image& image) {
    for (auto& word : image.words) word &= 0x00FFFFFFu;
}

Pixel* pixelsOf(Image& image) { return reinterpret_cast<Pixel*>(image.words.data()); }

}  // namespace

bool looksLikeStep(const std::string& word) {
    const std::string name = word.substr(0, word.find(':'));
    for (const StepInfo& info : knownSteps)
        if (name == info.name) return true;
    return false;
}

bool hasStepForm(const std::string& word) {
    const std::size_t colon = word.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!((word[i] >= 'a' && word[i] <= 'z') || (word[i] >= 'A' && word[i] <= 'Z') || word[i] == '-'))
            return false;
    return true;
}

std::string unknownStepMessage(const std::string& word) {
    std::vector<std::string> names;
    std::string forms;
    for (const StepInfo& info : knownSteps) {
        names.emplace_back(info.name);
        forms += std::string(forms.empty() ? "" : ", ") + info.form;
    }
    const std::string near = closestName(word.substr(0, word.find(':')), names);
    return "unknown step '" + word + "'" + (near.empty() ? "" : " (did you mean " + near + "?)") +
           "; the steps are " + forms;
}

std::vector<std::string> availableSteps() {
    std::vector<std::string> forms;
    for (const StepInfo& info : knownSteps) forms.emplace_back(info.form);
    return forms;
}

std::vector<std::string> defaultSteps() {
    std::vector<std::string> steps;
    for (const StepInfo& info : knownSteps) {
        const std::string name = info.name;
        if (info.operation == Operation::Smooth)
            steps.push_back(name + ":" + std::to_string(defaultGradientFloor));
        if (info.operation == Operation::Reduce)
            steps.push_back(name + ":" + std::to_string(defaultColors));
        if (info.operation == Operation::Despeckle)
            steps.push_back(name + ":" + std::to_string(defaultSpotFactor) + "," +
                            std::to_string(defaultColorThreshold));
    }
    return steps;
}

Step parseStep(const std::string& word) {
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(0, colon);
    const bool hasValues = colon != std::string::npos;
    const std::string values = hasValues ? word.substr(colon + 1) : std::string();
    Step step;
    step.text = word;
    bool known = false;
    for (const StepInfo& info : knownSteps)
        if (name == info.name) {
            step.operation = info.operation;
            known = true;
        }
    if (!known) throw UsageError(unknownStepMessage(word));
    auto bad = [&](const std::string& expected) {
        return UsageError("step '" + word + "': expected " + expected);
    };
    switch (step.operation) {
        case Operation::Reduce: {
            step.first = defaultColors;
            step.second = defaultThreshold;
            // N, then optionally the method, then a classic threshold.
            std::vector<std::string> parts;
            for (std::size_t at = 0; hasValues;) {
                const std::size_t comma = values.find(',', at);
                parts.push_back(values.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            const bool ok = !hasValues ||
                            (parts.size() <= 3 && parseWhole(parts[0], 1, 256, step.first) &&
                             (parts.size() < 2 || methodFromName(parts[1], step.method)) &&
                             (parts.size() < 3 ||
                              (step.method == Method::Classic && parseWhole(parts[2], 0, 1000000, step.second))));
            if (!ok)
                throw bad("reduce:N, reduce:N,fine or reduce:N,classic[,T] with N from 1 to 256 colours "
                          "and a merge threshold T from 0 to 1000000");
            break;
        }
        case Operation::Smooth:
            step.first = defaultGradientFloor;
            if (hasValues && !parseWhole(values, 0, 1000000, step.first))
                throw bad("smooth:G with a gradient floor G from 0 to 1000000");
            break;
        case Operation::Despeckle: {
            step.first = defaultSpotFactor;
            step.second = defaultColorThreshold;
            if (hasValues) {
                const std::size_t comma = values.find(',');
                const bool ok =
                    parseWhole(values.substr(0, comma), 0, 1000000, step.first) &&
                    (comma == std::string::npos ||
                     parseWhole(values.substr(comma + 1), -1, 441, step.second));
                if (!ok)
                    throw bad("despeckle:F or despeckle:F,D with a spot factor F from 0 to "
                              "1000000 and a colour threshold D from -1 (off) to 441");
            }
            break;
        }
        case Operation::Replace:
            if (values.empty()) throw bad("replace:FILE with a palette file");
            step.palette = readPaletteFile(values);
            checkPaletteRoles(step.palette, values);
            break;
    }
    return step;
}

void checkPaletteRoles(const std::vector<PaletteEntry>& palette, const std::string& origin) {
    int backgrounds = 0, toBackground = 0;
    for (const PaletteEntry& e : palette) {
        backgrounds += e.role == Background;
        toBackground += e.role == ToBackground;
    }
    // The library would map the colours and silently skip the folding.
    if (toBackground > 0 && backgrounds != 1)
        throw ToolError(origin + ": colours marked to-background need exactly one background " +
                        "colour, the palette has " + std::to_string(backgrounds));
}

bool methodFromName(const std::string& name, Method& method) {
    if (name == "fine") method = Method::Fine;
    else if (name == "classic") method = Method::Classic;
    else return false;
    return true;
}

namespace {

// Distinct colours of the image, counted up to limit + 1.
std::size_t distinctUpTo(const Image& image, std::size_t limit) {
    std::vector<bool> seen(std::size_t(1) << 24);
    std::size_t count = 0;
    std::uint32_t previous = ~0u;
    for (std::uint32_t w : image.words) {
        w &= 0x00FFFFFFu;
        if (w == previous || seen[w]) continue;
        previous = w;
        seen[w] = true;
        if (++count > limit) break;
    }
    return count;
}

std::string fewerNote(std::size_t got, int asked) {
    return std::to_string(got) + (got == 1 ? " colour" : " colours") + " of " + std::to_string(asked) +
           " asked: ";
}

}  // namespace

std::vector<PaletteEntry> reductionPalette(const Image& image, Method method, int count, int threshold,
                                           std::string* note) {
    const auto* pixels = reinterpret_cast<const Pixel*>(image.words.data());
    std::vector<PaletteEntry> palette(256);
    if (method == Method::Fine) {
        const std::int32_t n = vesk_paletteFineBm(palette.data(), count, pixels, image.width, image.height);
        if (n == 0) throw ToolError("colour reduction failed: out of memory");
        palette.resize(static_cast<std::size_t>(n));
        if (note && n < count) *note = fewerNote(palette.size(), count) + "the image has no more distinct colours";
        return palette;
    }
    palette = generatePalette(image, threshold);
    if (static_cast<std::size_t>(count) < palette.size()) palette.resize(static_cast<std::size_t>(count));
    else if (note && palette.size() < static_cast<std::size_t>(count))
        *note = fewerNote(palette.size(), count) + "the classic method keeps only colours that stand for at " +
                "least 0.0225 % of the pixels after merging at threshold " + std::to_string(threshold) +
                " (--method fine gives the count asked)";
    return palette;
}

std::vector<PaletteEntry> generatePalette(const Image& image, int threshold) {
    std::vector<PaletteEntry> palette(256);
    const auto* pixels = reinterpret_cast<const Pixel*>(image.words.data());
    const int count =
        vesk_palleteCreateBm(palette.data(), threshold, pixels, image.width, image.height);
    if (count == 0)
        throw ToolError("palette generation found no dominant colour (or ran out of memory)");
    palette.resize(static_cast<std::size_t>(count));
    return palette;
}

void applyStep(Image& image, const Step& step, std::vector<PaletteEntry>* colours, std::string* note) {
    if (colours) {
        // Reduction's palette is set where it is made, below.
        if (step.operation == Operation::Replace) {
            *colours = step.palette;
        } else if (step.operation == Operation::Smooth) {
            colours->clear();
        }
    }
    clearMarks(image);
    std::uint8_t result = 0;
    switch (step.operation) {
        case Operation::Replace:
            result = vesk_colorReplaceFBm(pixelsOf(image), static_cast<std::int32_t>(image.pixelCount()),
                                          step.palette.data(),
                                          static_cast<std::int32_t>(step.palette.size()));
            break;
        case Operation::Reduce: {
            // The palette, then the exact replacement: what vesk_reduceFineBm
            // and (at threshold 110) vesk_reduceColorsBm do, with the palette
            // at hand to tell why colours are missing.
            std::string why;
            const std::vector<PaletteEntry> palette =
                reductionPalette(image, step.method, step.first, step.second, &why);
            result = vesk_colorReplaceFBm(pixelsOf(image), static_cast<std::int32_t>(image.pixelCount()),
                                          palette.data(), static_cast<std::int32_t>(palette.size()));
            if (colours) *colours = palette;
            if (result && note) {
                if (!why.empty()) {
                    *note = why;
                } else if (step.method == Method::Fine) {
                    const std::size_t got = distinctUpTo(image, palette.size());
                    if (got < palette.size())
                        *note = fewerNote(got, step.first) +
                                "its colours lie too close together for the replacement to keep them apart";
                }
            }
            break;
        }
        case Operation::Despeckle:
            result = vesk_dellSmallSpotsBm(pixelsOf(image), image.width, image.height, step.first,
                                           step.second);
            break;
        case Operation::Smooth:
            if (image.width < 5 || image.height < 5)
                throw ToolError("image of " + std::to_string(image.width) + " x " +
                                std::to_string(image.height) +
                                " pixels is too small to smooth (at least 5 x 5)");
            result = vesk_filterSEP2Bm(pixelsOf(image), image.width, image.height, 0, step.first);
            break;
    }
    if (!result) throw ToolError("out of memory in step '" + step.text + "'");
    clearMarks(image);
}

bool endsWithoutPalette(const std::vector<Step>& steps) {
    bool flat = false;
    for (const Step& step : steps) {
        if (step.operation == Operation::Reduce || step.operation == Operation::Replace) flat = true;
        if (step.operation == Operation::Smooth) flat = false;
    }
    return !flat;
}

namespace {

// One bit per 24-bit colour: 2 MiB, one pass, no hashing.
class ColourSet {
public:
    ColourSet() : bits_(std::size_t{1} << 18) {}
    bool insert(std::uint32_t colour) {  // true when new
        std::uint64_t& word = bits_[(colour & 0xFFFFFFu) >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    }
    bool erase(std::uint32_t colour) {  // true when it was there
        std::uint64_t& word = bits_[(colour & 0xFFFFFFu) >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
        const bool present = (word & bit) != 0;
        word &= ~bit;
        return present;
    }
    const std::vector<std::uint64_t>& words() const { return bits_; }

private:
    std::vector<std::uint64_t> bits_;
};

}  // namespace

std::vector<PaletteEntry> paletteOfResult(const Image& image, const std::vector<PaletteEntry>& known) {
    ColourSet present;
    std::size_t count = 0;
    for (const std::uint32_t word : image.words) count += present.insert(word);
    if (count > 256)
        throw ToolError("the result has " + std::to_string(count) +
                        " colours, more than a palette holds (256)");
    std::vector<PaletteEntry> palette;
    for (const PaletteEntry& e : known) {
        const std::uint32_t colour = static_cast<std::uint32_t>(e.red) << 16 |
                                     static_cast<std::uint32_t>(e.green) << 8 | e.blue;
        if (present.erase(colour)) palette.push_back(e);
    }
    // Colours that no step named; none when the steps work as documented.
    const std::vector<std::uint64_t>& words = present.words();
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::uint64_t bits = words[w]; bits; bits &= bits - 1) {
            int bit = 0;
            while (!(bits >> bit & 1)) ++bit;
            const std::uint32_t colour = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(bit));
            palette.push_back({static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
                               static_cast<std::uint8_t>(colour >> 16), Normal});
        }
    return palette;
}

std::size_t countColorsUpTo(const Image& image, std::size_t limit) {
    ColourSet seen;
    std::size_t count = 0;
    for (const std::uint32_t word : image.words)
        if (seen.insert(word) && ++count >= limit) break;
    return count;
}

}  // namespace vesk_tool

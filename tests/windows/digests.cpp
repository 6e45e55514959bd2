// The digest run of the cross-platform check. It is compiled unchanged into
// the Linux program and the Windows one, so the two print the same lines
// exactly when the library computes the same bytes on both platforms.
#include "digests.h"

#include <cstring>
#include <fstream>
#include <type_traits>

namespace vt {

// The host-side types must be the header's own, calling convention included.
static_assert(std::is_same<ColorReplaceFBmFn, decltype(&vesk_colorReplaceFBm)>::value, "");
// These checks carry the type safety of the run-time lookup: bind casts a void pointer without any
// check, so a signature that drifts from vesk.h has to stop the build here.
static_assert(std::is_same<ColorReplaceFFn, decltype(&vesk_colorReplaceF)>::value, "");
static_assert(std::is_same<PalleteCreateBmFn, decltype(&vesk_palleteCreateBm)>::value, "");
static_assert(std::is_same<PalleteCreateFn, decltype(&vesk_palleteCreate)>::value, "");
static_assert(std::is_same<ReduceColorsBmFn, decltype(&vesk_reduceColorsBm)>::value, "");
static_assert(std::is_same<ReduceColorsFn, decltype(&vesk_reduceColors)>::value, "");
static_assert(std::is_same<DellSmallSpotsBmFn, decltype(&vesk_dellSmallSpotsBm)>::value, "");
static_assert(std::is_same<DellSmallSpotsFn, decltype(&vesk_dellSmallSpots)>::value, "");
static_assert(std::is_same<FilterSEP2BmFn, decltype(&vesk_filterSEP2Bm)>::value, "");
static_assert(std::is_same<FilterSEP2Fn, decltype(&vesk_filterSEP2)>::value, "");
static_assert(std::is_same<PaletteFineFn, decltype(&vesk_paletteFine)>::value, "");
static_assert(std::is_same<PaletteFineBmFn, decltype(&vesk_paletteFineBm)>::value, "");
static_assert(std::is_same<ReduceFineFn, decltype(&vesk_reduceFine)>::value, "");
static_assert(std::is_same<ReduceFineBmFn, decltype(&vesk_reduceFineBm)>::value, "");

// The position in this array is a shared index: resolveExports binds by it and isPresent switches
// on it. Inserting or moving a name means changing both in step, since nothing ties a string to
// its slot at compile time.
const char* const exportNames[exportNameCount] = {
    "vesk_colorReplaceF",  "vesk_colorReplaceFBm", "vesk_palleteCreate",  "vesk_palleteCreateBm",
    "vesk_reduceColors",   "vesk_reduceColorsBm",  "vesk_dellSmallSpots", "vesk_dellSmallSpotsBm",
    "vesk_filterSEP2",     "vesk_filterSEP2Bm",    "vesk_paletteFine",    "vesk_paletteFineBm",
    "vesk_reduceFine",     "vesk_reduceFineBm"};

namespace {

// Fn is deduced from the slot, so the cast takes the field's own type. A null from lookup becomes
// a null function pointer, which is how an absent export is recorded.
template <class Fn>
void bind(Fn& slot, Lookup lookup, void* library, const char* name) {
    slot = reinterpret_cast<Fn>(lookup(library, name));
}

// Advances the caller's state in place and returns the new value. A state of 0 would stay 0
// forever, so seeds must be non-zero; a non-zero state never reaches 0.
uint32_t nextRandom(uint32_t& state) {  // xorshift32: the same stream everywhere
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A stateless hash of three numbers: the same triple gives the same value, so blockPattern can
// work out a block's colour afresh at each pixel instead of keeping a table.
uint32_t mixed(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t s = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du ^ 0x27D4EB2Fu;
    // xorshift cannot leave 0, so that one value is replaced before the two scrambling steps.
    if (s == 0) s = 1;
    nextRandom(s);
    return nextRandom(s);
}

// Fills whole words, so the mark byte is random too and may be 0, unlike in blockPattern. The seed
// goes straight into nextRandom and must not be 0.
Image noiseImage(int32_t width, int32_t height, uint32_t seed) {
    Image image;
    image.name = "noise" + std::to_string(width) + "x" + std::to_string(height);
    image.width = width;
    image.height = height;
    image.words.resize(static_cast<std::size_t>(width) * height);
    uint32_t state = seed;
    for (auto& w : image.words) w = nextRandom(state);
    return image;
}

// Coarse colour steps with the mark bytes kept: a picture that already has
// regions, as spot removal usually gets after a reduction.
std::vector<uint32_t> posterized(const std::vector<uint32_t>& words) {
    std::vector<uint32_t> out(words);
    // Keeps the top two bits of each colour channel and sets 0x20, the middle of the step, leaving
    // four levels: 0x20, 0x60, 0xA0 and 0xE0. For example 0x7F becomes 0x40 | 0x20 = 0x60.
    for (auto& w : out) w = (w & 0xFFC0C0C0u) | 0x00202020u;
    return out;
}

std::string hex64(uint64_t v) {
    char text[17];
    // Filled from the last digit backwards, so the width is fixed and leading zeros stay: 0x1F
    // gives fourteen zeros and then 1f.
    for (int i = 15; i >= 0; --i) {
        text[i] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    }
    text[16] = '\0';
    return text;
}

// Hashes the call's result first and then the words. A result of 12 goes in as the single byte 0C,
// while 256 goes in as 00 01 00 00; a negative result cast to unsigned also takes four bytes.
uint64_t digestOf(uint32_t result, const std::vector<uint32_t>& words) {
    const unsigned char resultBytes[4] = {
        static_cast<unsigned char>(result), static_cast<unsigned char>(result >> 8),
        static_cast<unsigned char>(result >> 16), static_cast<unsigned char>(result >> 24)};
    // A one-byte result hashes as one byte, as it always has.
    uint64_t h = fnv1a(resultBytes, result > 0xFFu ? 4 : 1);
    // The bytes are taken by shifts, lowest first, so the digest does not depend on the byte order
    // of the host.
    for (uint32_t w : words) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                        static_cast<unsigned char>(w >> 16),
                                        static_cast<unsigned char>(w >> 24)};
        // Passing h back in makes this one hash over the joined bytes, so the order of the words
        // counts.
        h = fnv1a(bytes, 4, h);
    }
    return h;
}

// Fields are separated by single spaces, so args must not contain any; callers join several
// settings with commas. The result prints as unsigned, so -1 would show as 4294967295.
void printLine(std::FILE* out, const Image& in, const char* exportName, const std::string& args,
               uint32_t result, uint64_t digest) {
    std::fprintf(out, "%s %s %s -> %u %s\n", in.name.c_str(), exportName, args.c_str(),
                 static_cast<unsigned>(result), hex64(digest).c_str());
}

// A view into the vector's own storage: what an export writes lands in words. The pointer is good
// only until the vector is resized.
VeskPixel* pixelsOf(std::vector<uint32_t>& words) { return reinterpret_cast<VeskPixel*>(words.data()); }

// Roles 0, 1, 2 and one unknown role, so folding has work too.
const uint32_t replacePalette[] = {0x01F0F0F0u, 0x00101010u, 0x00C03020u, 0x02E0D0C0u,
                                   0x0020A040u, 0x023060C0u, 0x00808080u, 0x07FFD700u};

}  // namespace

// Each slot is looked up on its own, so one missing name leaves the others usable. The pointers
// lead into the library, which must stay loaded as long as the returned struct is used.
Exports resolveExports(Lookup lookup, void* library) {
    Exports e;
    bind(e.colorReplaceF, lookup, library, exportNames[0]);
    bind(e.colorReplaceFBm, lookup, library, exportNames[1]);
    bind(e.palleteCreate, lookup, library, exportNames[2]);
    bind(e.palleteCreateBm, lookup, library, exportNames[3]);
    bind(e.reduceColors, lookup, library, exportNames[4]);
    bind(e.reduceColorsBm, lookup, library, exportNames[5]);
    bind(e.dellSmallSpots, lookup, library, exportNames[6]);
    bind(e.dellSmallSpotsBm, lookup, library, exportNames[7]);
    bind(e.filterSEP2, lookup, library, exportNames[8]);
    bind(e.filterSEP2Bm, lookup, library, exportNames[9]);
    bind(e.paletteFine, lookup, library, exportNames[10]);
    bind(e.paletteFineBm, lookup, library, exportNames[11]);
    bind(e.reduceFine, lookup, library, exportNames[12]);
    bind(e.reduceFineBm, lookup, library, exportNames[13]);
    return e;
}

// The cases follow the order of exportNames; an index outside 0 to 13 counts as absent.
bool isPresent(const Exports& e, int index) {
    switch (index) {
        case 0: return e.colorReplaceF != nullptr;
        case 1: return e.colorReplaceFBm != nullptr;
        case 2: return e.palleteCreate != nullptr;
        case 3: return e.palleteCreateBm != nullptr;
        case 4: return e.reduceColors != nullptr;
        case 5: return e.reduceColorsBm != nullptr;
        case 6: return e.dellSmallSpots != nullptr;
        case 7: return e.dellSmallSpotsBm != nullptr;
        case 8: return e.filterSEP2 != nullptr;
        case 9: return e.filterSEP2Bm != nullptr;
        case 10: return e.paletteFine != nullptr;
        case 11: return e.paletteFineBm != nullptr;
        case 12: return e.reduceFine != nullptr;
        case 13: return e.reduceFineBm != nullptr;
        default: return false;
    }
}

Image blockPattern(int32_t width, int32_t height, uint32_t seed) {
    Image image;
    image.name = "blocks" + std::to_string(width) + "x" + std::to_string(height);
    image.width = width;
    image.height = height;
    image.words.resize(static_cast<std::size_t>(width) * height);
    uint32_t colors[6];
    // The top byte is cleared because the mark is OR-ed into it later.
    for (uint32_t i = 0; i < 6; ++i) colors[i] = mixed(seed, i, 77) & 0x00FFFFFFu;
    // The added 1 keeps seed 0 from starting the generator at 0, where it would stick.
    uint32_t state = seed * 2654435761u + 1;
    // Pixels draw from one random stream in row order. Changing the loop order or the number of
    // draws per pixel changes the pixels after it, and with them the digests.
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint32_t color;
            // For height 61 the band is rows 20 to 29. For height 1 both bounds are 0 and there is
            // no band.
            if (y >= height / 3 && y < height / 2) {  // a soft band: smoothing has gradients
                // Runs from 0 at the left edge to 255 at the right; at width 97, x = 48 gives 127.
                // The guard avoids dividing by zero for a one-pixel width.
                const uint32_t r = static_cast<uint32_t>(x * 255 / (width > 1 ? width - 1 : 1));
                // Scaled over the full height, not the band, so at height 61 green only runs from
                // 85 to 123.
                const uint32_t g = static_cast<uint32_t>(y * 255 / (height > 1 ? height - 1 : 1));
                color = r << 16 | g << 8 | ((r + g) / 2);
            } else {
                // Integer division gives blocks 7 wide and 5 high: x = 13, y = 9 falls in block
                // (1, 1). Neighbouring blocks can draw the same colour and merge.
                color = colors[mixed(seed, static_cast<uint32_t>(x / 7), static_cast<uint32_t>(y / 5)) % 6];
            }
            // One draw decides both the speck and the mark. A speck, about one pixel in 23, takes
            // a second draw for its colour and may also fall inside the band.
            const uint32_t r = nextRandom(state);
            if (r % 23 == 0) color = nextRandom(state) & 0x00FFFFFFu;  // a one-pixel speck
            // The remainder is 0 to 254, so the mark is 1 to 255.
            const uint32_t mark = 1 + (r >> 8) % 255;
            image.words[static_cast<std::size_t>(y) * width + x] = mark << 24 | color;
        }
    }
    return image;
}

std::vector<Image> digestInputs(const std::string& dataDir) {
    std::vector<Image> inputs;
    inputs.push_back(blockPattern(97, 61, 1));
    inputs.push_back(blockPattern(150, 90, 2));
    inputs.push_back(noiseImage(64, 48, 3));
    // Edge sizes: a single pixel, a single row, a single column and pictures only a few pixels
    // across. The 1x7 one has a one-row band and so uses the width guard in blockPattern.
    const int32_t small[][2] = {{1, 1}, {7, 1}, {1, 7}, {4, 4}, {5, 5}, {6, 9}};
    uint32_t seed = 10;
    for (const auto& size : small) inputs.push_back(blockPattern(size[0], size[1], seed++));
    // An index that cannot be opened yields no names, and the run then uses the generated inputs
    // alone. Names are split at white space, so a file name cannot contain a space.
    std::ifstream index(dataDir + "/inputs.txt");
    std::string name;
    while (index >> name) {
        Image photo;
        if (!readRaw(dataDir + "/" + name, photo)) {
            std::fprintf(stderr, "cannot read %s/%s\n", dataDir.c_str(), name.c_str());
            // An empty list is the failure signal writeDigests tests for. It cannot mean anything
            // else, as nine generated images are already in the list by now.
            inputs.clear();
            return inputs;
        }
        // The raw format holds no name and readRaw leaves the field alone; the file name labels
        // the output lines.
        photo.name = name;
        inputs.push_back(std::move(photo));
    }
    return inputs;
}

// The caller must supply exactly width * height words: the count is not stored, and readRaw
// refuses a file that is shorter or longer than its header says.
bool writeRaw(const std::string& path, const Image& image) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    unsigned char header[16] = {'V', 'E', 'S', 'K', 'R', 'A', 'W', '1'};
    for (int i = 0; i < 4; ++i) {
        // Width sits at offset 8 and height at 12, lowest byte first: a width of 97 is stored as
        // 61 00 00 00.
        header[8 + i] = static_cast<unsigned char>(static_cast<uint32_t>(image.width) >> (8 * i));
        header[12 + i] = static_cast<unsigned char>(static_cast<uint32_t>(image.height) >> (8 * i));
    }
    bool ok = std::fwrite(header, 1, 16, f) == 16;
    for (uint32_t w : image.words) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                                        static_cast<unsigned char>(w >> 16),
                                        static_cast<unsigned char>(w >> 24)};
        ok = ok && std::fwrite(bytes, 1, 4, f) == 4;
    }
    // fclose comes first so that the file is closed even after a failed write. Its result matters
    // because buffered data may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

// On failure the image may already have its new size and part of its words, so a caller must
// discard it.
bool readRaw(const std::string& path, Image& image) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char header[16];
    bool ok = std::fread(header, 1, 16, f) == 16 && std::memcmp(header, "VESKRAW1", 8) == 0;
    uint32_t size[2] = {0, 0};
    // The test of ok keeps a short or foreign header from being decoded.
    for (int i = 0; ok && i < 4; ++i) {
        size[0] |= static_cast<uint32_t>(header[8 + i]) << (8 * i);
        size[1] |= static_cast<uint32_t>(header[12 + i]) << (8 * i);
    }
    // Checked before the resize, so a damaged header cannot ask for a huge buffer. The limit also
    // keeps width * height at or below 268435456, which fits the int32_t pixelCount in
    // writeDigests.
    ok = ok && size[0] > 0 && size[1] > 0 && size[0] <= 16384 && size[1] <= 16384;
    if (ok) {
        image.width = static_cast<int32_t>(size[0]);
        image.height = static_cast<int32_t>(size[1]);
        image.words.resize(static_cast<std::size_t>(size[0]) * size[1]);
        for (auto& w : image.words) {
            unsigned char b[4];
            if (std::fread(b, 1, 4, f) != 4) {
                ok = false;
                break;
            }
            w = b[0] | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                static_cast<uint32_t>(b[3]) << 24;
        }
        // The file must end right after the last word; extra bytes make it invalid.
        ok = ok && std::fgetc(f) == EOF;
    }
    std::fclose(f);
    return ok;
}

// The XOR comes before the multiplication, which is what makes it the 1a variant. Overflow wraps
// modulo 2^64 by design, and size 0 returns h unchanged.
uint64_t fnv1a(const void* data, std::size_t size, uint64_t h) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Export lines come first and are printed even if the inputs then fail to load. Handle exports are
// only reported as present or absent; the calls below go to the Bm ones.
bool writeDigests(const Exports& e, const std::string& dataDir, std::FILE* out) {
    for (int i = 0; i < exportNameCount; ++i)
        std::fprintf(out, "export %s %s\n", exportNames[i], isPresent(e, i) ? "present" : "absent");
    const std::vector<Image> inputs = digestInputs(dataDir);
    if (inputs.empty()) return false;
    for (const Image& in : inputs) {
        // Fingerprints the input before any library call, so a difference in the test image itself
        // can be told from a difference in an export's result.
        std::fprintf(out, "input %s %dx%d %s\n", in.name.c_str(), static_cast<int>(in.width),
                     static_cast<int>(in.height), hex64(digestOf(0, in.words)).c_str());
        const int32_t pixelCount = in.width * in.height;
        if (e.colorReplaceFBm) {
            // The whole eight-entry palette, its first entry alone, and an empty one. Exports work
            // in place, so each call gets a fresh copy of the input.
            for (int32_t count : {8, 1, 0}) {
                std::vector<uint32_t> px(in.words);
                const uint8_t r = e.colorReplaceFBm(pixelsOf(px), pixelCount,
                                                    reinterpret_cast<const VeskPaletteEntry*>(replacePalette),
                                                    count);
                printLine(out, in, "vesk_colorReplaceFBm", "count=" + std::to_string(count), r,
                          digestOf(r, px));
            }
        }
        if (e.palleteCreateBm) {
            for (int32_t threshold : {110, 30, 250}) {
                // The known filler makes entries the call leaves untouched hash the same on each
                // run, and a write past the expected entries, within the 256, changes the digest.
                std::vector<uint32_t> palette(256, 0x5A5A5A5Au);
                std::vector<uint32_t> px(in.words);
                const uint8_t r = e.palleteCreateBm(reinterpret_cast<VeskPaletteEntry*>(palette.data()),
                                                    threshold, pixelsOf(px), in.width, in.height);
                // The pixels are only read: a change shows as a different digest.
                palette.insert(palette.end(), px.begin(), px.end());
                printLine(out, in, "vesk_palleteCreateBm", "threshold=" + std::to_string(threshold),
                          r, digestOf(r, palette));
            }
        }
        if (e.reduceColorsBm) {
            for (int32_t count : {0, 1, 6, 40, 256}) {
                std::vector<uint32_t> px(in.words);
                const uint8_t r = e.reduceColorsBm(pixelsOf(px), in.width, in.height, &count);
                printLine(out, in, "vesk_reduceColorsBm", "count=" + std::to_string(count), r,
                          digestOf(r, px));
            }
        }
        if (e.dellSmallSpotsBm) {
            // Posterized once and copied for each setting, so no call sees the output of the one
            // before.
            const std::vector<uint32_t> poster = posterized(in.words);
            const int32_t settings[][2] = {{1, 0}, {3, 40}, {12, 120}};
            for (const auto& s : settings) {
                std::vector<uint32_t> px(poster);
                const uint8_t r = e.dellSmallSpotsBm(pixelsOf(px), in.width, in.height, s[0], s[1]);
                printLine(out, in, "vesk_dellSmallSpotsBm",
                          "posterized,spotFactor=" + std::to_string(s[0]) +
                              ",colorThreshold=" + std::to_string(s[1]),
                          r, digestOf(r, px));
            }
        }
        if (e.filterSEP2Bm) {
            for (int32_t floor : {0, 12, 50}) {
                std::vector<uint32_t> px(in.words);
                // The fixed 0 does not appear in the printed arguments, so changing it would alter
                // digests under an unchanged label.
                const uint8_t r = e.filterSEP2Bm(pixelsOf(px), in.width, in.height, 0, floor);
                printLine(out, in, "vesk_filterSEP2Bm", "gradientFloor=" + std::to_string(floor), r,
                          digestOf(r, px));
            }
        }
        if (e.paletteFineBm) {
            for (int32_t count : {1, 2, 8, 32, 256}) {
                std::vector<uint32_t> palette(256, 0x5A5A5A5Au);
                std::vector<uint32_t> px(in.words);
                const int32_t r = e.paletteFineBm(reinterpret_cast<VeskPaletteEntry*>(palette.data()),
                                                  count, pixelsOf(px), in.width, in.height);
                // Appending the pixels after the 256 entries lets one digest cover both buffers.
                palette.insert(palette.end(), px.begin(), px.end());
                printLine(out, in, "vesk_paletteFineBm", "count=" + std::to_string(count),
                          static_cast<uint32_t>(r), digestOf(static_cast<uint32_t>(r), palette));
            }
        }
        if (e.reduceFineBm) {
            for (int32_t count : {2, 8, 32}) {
                std::vector<uint32_t> px(in.words);
                const int32_t r = e.reduceFineBm(pixelsOf(px), in.width, in.height, count);
                printLine(out, in, "vesk_reduceFineBm", "count=" + std::to_string(count),
                          static_cast<uint32_t>(r), digestOf(static_cast<uint32_t>(r), px));
            }
        }
    }
    // Flushing here lets a failure to write the buffered lines show up as false, too.
    return std::fflush(out) == 0;
}

}  // namespace vt

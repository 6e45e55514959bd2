// Image and palette files in memory: every PNG kind decodes to the library's
// layout with alpha apart, encoding reads back to the same pixels, and every
// palette format reads back to the entries it was written from.
#include <cmath>

#include "palette_file.h"
#include "tool_error.h"
#include "tool_support.h"

using vesk_tool::Image;

namespace {

// Checks image decoding, PNG encoding and palette text by round trips and tables of expected
// results. Image tests write or generate pixels, pass them through the library and compare colour
// words and the separate alpha plane with values worked out here. Palette tests parse literal
// text, or text just produced by formatPalette, and compare the entries in order, then check the
// messages of rejected input. Tables are walked under SCOPED_TRACE, so a failure names its case,
// and most checks are non-fatal so that later cases still run.
struct DecodeCase {
    const char* name;
    png_uint_32 format;
    std::vector<std::uint8_t> bytes;       // as libpng's simplified writer takes them
    std::vector<std::uint8_t> colormap;    // RGBA entries for the colour-mapped case
    std::vector<std::uint32_t> words;      // expected 0xRRGGBB
    std::vector<std::uint8_t> alpha;       // expected, empty when opaque
};

std::vector<std::uint8_t> bytes16(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint16_t v : values) {  // native order, as the simplified writer takes it
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        // Two bytes per sample, so on a little-endian machine 0x1234 is stored as 34 12. Reading
        // them through an unsigned byte pointer is allowed by the aliasing rules.
        out.insert(out.end(), p, p + 2);
    }
    return out;
}

// Rounds to the nearest 8-bit value instead of dropping the low byte: 255 / 257 is 0.99 and gives
// 1, where a shift would give 0. 128 / 257 is 0.498 and gives 0.
std::uint32_t to8(std::uint16_t v) { return static_cast<std::uint32_t>(std::lround(v * 255.0 / 65535.0)); }

TEST(ImageFiles, EveryPngKindDecodesToColorWordsWithAlphaApart) {
    // These sit at different distances from a rounding step: a is 18.13 and goes down to 18, b is
    // exactly 128, c is 254.502 and goes up to 255.
    const std::uint16_t a = 0x1234, b = 0x8080, c = 0xFF7F;
    // Each case describes four pixels. Transparent pixels must keep their stored colour: {1, 2, 3,
    // 0} expects 0x010203 with alpha 0. The 16-bit words are plainly scaled samples, so a decoder
    // that applied a gamma curve would fail here.
    const std::vector<DecodeCase> cases = {
        {"grey", PNG_FORMAT_GRAY, {0, 17, 200, 255}, {}, {0x000000, 0x111111, 0xC8C8C8, 0xFFFFFF}, {}},
        {"grey+alpha", PNG_FORMAT_GA, {10, 0, 20, 128, 30, 255, 40, 7}, {},
         {0x0A0A0A, 0x141414, 0x1E1E1E, 0x282828}, {0, 128, 255, 7}},
        {"rgb", PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 250, 251, 252}, {},
         {0x010203, 0x040506, 0x070809, 0xFAFBFC}, {}},
        {"rgba", PNG_FORMAT_RGBA, {1, 2, 3, 0, 4, 5, 6, 1, 7, 8, 9, 254, 10, 11, 12, 255}, {},
         {0x010203, 0x040506, 0x070809, 0x0A0B0C}, {0, 1, 254, 255}},
        {"rgb 16-bit", PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR,
         bytes16({0, 65535, a, b, c, 1, 255, 256, 32767, 65534, 128, 0}), {},
         {0x00FF00 | (to8(a) << 0) , (to8(b) << 16) | (to8(c) << 8) | to8(1),
          (to8(255) << 16) | (to8(256) << 8) | to8(32767), (to8(65534) << 16) | (to8(128) << 8)},
         {}},
        {"palette with transparency", PNG_FORMAT_RGBA_COLORMAP, {0, 1, 1, 2}, {200, 100, 50, 255, 9, 8, 7, 0, 1, 2, 3, 99},
         {0xC86432, 0x090807, 0x090807, 0x010203}, {255, 0, 0, 99}},
    };
    tt::Scratch scratch;
    for (const DecodeCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = scratch.path("fixture.png");
        // The colour map is counted in RGBA entries, so the 12 bytes of the palette case make 3;
        // the other cases pass null and 0.
        tt::writePng(path, 2, 2, k.format, k.bytes.data(), k.colormap.empty() ? nullptr : k.colormap.data(),
                     static_cast<int>(k.colormap.size() / 4));
        const Image image = tt::decode(path);
        EXPECT_EQ(image.width, 2);
        EXPECT_EQ(image.height, 2);
        EXPECT_EQ(image.words, k.words);
        EXPECT_EQ(image.alpha, k.alpha);
    }
}

TEST(ImageFiles, JpegDecodesToItsSize) {
    const Image image = tt::decode(tt::photo("rocket.jpg"));
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 427);
    EXPECT_TRUE(image.alpha.empty());
    // A fatal check, so a bad decode stops at the first wrong pixel instead of reporting up to
    // 273280 of them.
    for (std::uint32_t w : image.words) ASSERT_EQ(w >> 24, 0u) << "mark byte must reach the library as 0";
    // JPEG is lossy, so exact colours are not compared; the threshold still catches a blank or
    // nearly flat picture.
    EXPECT_GT(tt::colorsOf(image).size(), 1000u);
}

// Encoding picks a palette PNG of the smallest depth when it can; whatever
// it picks, decoding gives back the same colours and alpha.
TEST(ImageFiles, EncodedPngReadsBackUnchanged) {
    struct Case {
        const char* name;
        int colors;
        bool alpha;
        int colorType, bitDepth;  // expected in the IHDR
    };
    // Colour type 3 is palette, 2 is RGB and 6 is RGBA. The counts straddle the limits: 3 colours
    // no longer fit 1 bit, 16 just fill 4 bits, and 257 exceed the 256 entries a PNG palette can
    // hold.
    const Case cases[] = {
        {"two colours", 2, false, 3, 1},     {"three colours", 3, false, 3, 2},
        {"sixteen colours", 16, true, 3, 4}, {"256 colours", 256, false, 3, 8},
        {"257 colours", 257, false, 2, 8},   {"257 colours with alpha", 257, true, 6, 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Image image;
        image.width = 37;  // odd, so packed rows end mid-byte
        image.height = 29;
        // 7919 shares no factor with any of the colour counts, so the 1073 pixels reach every
        // index. The multiplier is odd, so distinct indices stay distinct after masking to 24
        // bits: index 256 gives 0x10F0300, cut to 0x0F0300.
        for (int i = 0; i < image.width * image.height; ++i)
            image.words.push_back(static_cast<std::uint32_t>((i * 7919) % k.colors) * 0x010F03u & 0xFFFFFFu);
        // Alpha follows from the colour index, so each colour has a single alpha and the
        // sixteen-colour case still needs only 16 palette entries.
        if (k.alpha)
            for (int i = 0; i < image.width * image.height; ++i)
                image.alpha.push_back(static_cast<std::uint8_t>((i * 7919) % k.colors | 1));  // none fully transparent
        const std::vector<std::uint8_t> png = vesk_tool::encodePng(image);
        // Must be fatal, because the next lines index the header: 8 signature bytes, 8 of chunk
        // length and type, then 8 of width and height put bit depth at 24 and colour type at 25.
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[24], k.bitDepth);
        EXPECT_EQ(png[25], k.colorType);
        const Image back = vesk_tool::decodeImage(png.data(), png.size(), vesk_tool::defaultMaxPixels);
        EXPECT_EQ(back.words, image.words);
        EXPECT_EQ(back.alpha, image.alpha);
        EXPECT_EQ(vesk_tool::countColors(back), tt::colorsOf(image).size());
    }
}

// --------------------------------------------------------------- palettes

VeskPaletteEntry rgbEntry(int r, int g, int b, std::uint8_t role = VESK_ROLE_NORMAL) {
    // The entry is filled blue first, although the parameters come in red, green, blue order. The
    // casts are needed because braces reject narrowing from int.
    return VeskPaletteEntry{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g),
                        static_cast<std::uint8_t>(r), role};
}

// Files as a person would write them, one per format, all meaning the same.
TEST(PaletteFiles, HandWrittenFilesInEachFormatGiveTheirEntries) {
    const std::vector<VeskPaletteEntry> expected = {rgbEntry(255, 255, 255, VESK_ROLE_BACKGROUND),
                                                rgbEntry(18, 52, 86), rgbEntry(171, 205, 239, VESK_ROLE_TO_BACKGROUND),
                                                rgbEntry(0, 0, 0)};
    // parsePalette is given no format, so it has to tell these apart by their content. The texts
    // vary what must be tolerated: CRLF, padding, missing '#', upper-case roles and an unknown
    // nested "note". A name that is not a role, such as "ink", leaves the entry normal.
    const std::pair<const char*, std::string> files[] = {
        {"gpl", "GIMP Palette\r\nName: mine\r\nColumns: 4\r\n#\r\n255 255 255\tBackground\r\n"
                " 18  52  86 ink\r\n171 205 239 to-background\r\n0 0 0\r\n"},
        {"json", "  {\"name\": \"x\", \"colors\": [{\"hex\": \"#FFFFFF\", \"role\": \"background\"},\n"
                 "\"#123456\", {\"rgb\": [171, 205, 239], \"role\": \"to-background\"},\n"
                 "{\"hex\": \"000000\", \"note\": [1, {\"a\": null}]}]}"},
        {"bare json array", "[{\"hex\":\"#ffffff\",\"role\":\"background\"},\"#123456\","
                            "{\"hex\":\"#abcdef\",\"role\":\"to-background\"},{\"rgb\":[0,0,0]}]"},
        {"hex", "# my palette\n#FFFFFF background\n\n  #123456   # ink\nabcdef TO-BACKGROUND\n#000000 normal\n"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vesk_tool::parsePalette(text, "p"), expected);
    }
}

TEST(PaletteFiles, EachFormatReadsBackWhatWasWritten) {
    // The colour 1, 2, 3 appears twice with different roles, so merging duplicates or reordering
    // entries would fail.
    std::vector<VeskPaletteEntry> entries = {rgbEntry(1, 2, 3, VESK_ROLE_BACKGROUND), rgbEntry(250, 128, 0),
                                         rgbEntry(0, 0, 0, VESK_ROLE_TO_BACKGROUND), rgbEntry(255, 255, 255),
                                         rgbEntry(1, 2, 3, VESK_ROLE_TO_BACKGROUND)};
    for (auto format : {vesk_tool::PaletteFormat::Gpl, vesk_tool::PaletteFormat::Json,
                        vesk_tool::PaletteFormat::Hex}) {
        SCOPED_TRACE(static_cast<int>(format));
        // The quotes in the name must be escaped in JSON, or the text would not parse again.
        const std::string text = vesk_tool::formatPalette(entries, format, "a \"quoted\" name");
        EXPECT_EQ(vesk_tool::parsePalette(text, "p"), entries) << text;
    }
}

TEST(PaletteFiles, MistakesAreReportedWithTheirLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"#FFFFFF\n#12345\n", "p:2: expected a colour like #RRGGBB"},
        {"#FFFFFF backdrop\n", "p:1: unknown role 'backdrop'"},
        {"#FFFFFF normal extra\n", "p:1: unexpected 'extra'"},
        {"GIMP Palette\n0 0 0\n256 0 0\n", "p:3: expected three values 0 to 255"},
        {"GIMP Palette\n1 2\n", "p:2: expected three values"},
        {"{\"colors\": [\n{\"hex\": \"#GG0000\"}]}", "p:2: \"hex\" must be a colour"},
        {"{\"colors\": [{\"rgb\": [1, 2, 3.5]}]}", "\"rgb\" must be three whole numbers"},
        {"{\"colors\": [{\"hex\": \"#000000\", \"role\": 2}]}", "\"role\" must be"},
        {"{\"colours\": 5}", "\"colors\" must be an array"},
        {"{\"palette\": []}", "no \"colors\" array"},
        {"[\"#000000\",\n\n]", "p:3: unexpected ']'"},
        {"{\"colors\": [\"#000000\"]", "expected '}'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            vesk_tool::parsePalette(text, "p");
            // Reached only when nothing was thrown, so wrongly accepted input fails the case
            // without ending the loop.
            ADD_FAILURE() << "accepted";
        } catch (const vesk_tool::ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

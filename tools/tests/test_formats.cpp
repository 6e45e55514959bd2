// The image formats against another program: files that ImageMagick writes
// (through its own coders and the format libraries) decode here to the
// pixels ImageMagick decodes from them, and files written here decode in
// ImageMagick to the pixels written. Also damaged files, EXIF orientation,
// standard input and output, output names, and transparent pixels.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "image_codecs.h"
#include "image_file.h"
#include "palette_file.h"
#include "pipeline.h"
#include "tool_error.h"
#include "tool_support.h"

using vesk_tool::Image;
using vesk_tool::ImageFormat;

namespace {

// ImageMagick's command, or empty when it is not installed (CI installs it).
std::string magick() {
    // Tries the two names in turn and returns the first that runs and names itself ImageMagick.
    // The output is searched as well as the status because another program may be called convert,
    // as on Windows, and would not take the arguments the tests pass.
    for (const char* name : {"magick", "convert"}) {
        tt::Scratch s;
        const tt::Outcome run = tt::runProgram(s, {name, "-version"});
        if (run.status == 0 && run.out.find("ImageMagick") != std::string::npos) return name;
    }
    return "";
}

// Declares m in the scope where it is used, so it stands once in a test body, before the first use
// of m. GTEST_SKIP returns from the enclosing function, which means the macro has to be in the
// TEST itself: in a helper it would leave only the helper and the test would run on with an empty
// command.
#define NEED_MAGICK(m)                                              \
    const std::string m = magick();                                 \
    if (m.empty()) GTEST_SKIP() << "ImageMagick is not installed"

// A 41 x 29 image of 12 colours in stripes and blocks; alpha 0, 128 and 255
// in bands when asked, or only 0 and 255 (as GIF holds it).
enum class Alpha { Opaque, Levels, OnOff };
// Builds the flat test image. Its alpha vector stays empty for Alpha::Opaque, which is how an
// Image says that it has no transparency; the other kinds give one alpha byte for each word, in
// the same row order.
Image fixture(Alpha alpha) {
    static const std::uint32_t colors[12] = {0xF4EEE4, 0x102030, 0xC8A27A, 0x00FF00, 0xFF0000, 0x0000FF,
                                              0x808080, 0xFFFFFF, 0x000000, 0x7F3F1F, 0x1F7F3F, 0x3F1F7F};
    Image image;
    image.width = 41;
    image.height = 29;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // The integer divisions make blocks 5 pixels wide and 4 high, and each row of blocks
            // starts three colours further on. At x = 12, y = 9 the index is 2 + 2 * 3 = 8, which
            // is black.
            image.words.push_back(colors[(x / 5 + y / 4 * 3) % 12]);
            // Rows 0 to 5 are invisible, rows 6 to 11 are half transparent and the remaining 17
            // are opaque.
            if (alpha == Alpha::Levels) image.alpha.push_back(y < 6 ? 0 : y < 12 ? 128 : 255);
            if (alpha == Alpha::OnOff) image.alpha.push_back(x < 7 ? 0 : 255);
        }
    return image;
}

// A smooth opaque photo-like gradient, for the lossy formats.
Image gradient(int width, int height) {
    // Red grows with x, green with y and blue along the diagonal. The divisor is the full width or
    // height, so a channel never reaches 255: at width 64 the last column has red 63 * 255 / 64 =
    // 251. The sizes used here keep the products well within an int.
    Image image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.words.push_back(static_cast<std::uint32_t>((x * 255 / width) << 16 | (y * 255 / height) << 8 |
                                                             ((x + y) * 127 / (width + height))));
    return image;
}

// Flattens an image to R, G, B, A bytes, the layout that ImageMagick's rgba: output has, so that
// the two can be compared byte by byte. A word holds red in bits 16 to 23, green in 8 to 15 and
// blue in 0 to 7.
std::vector<std::uint8_t> rgbaOf(const Image& image) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < image.words.size(); ++i) {
        const std::uint32_t w = image.words[i];
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
        // No alpha vector means opaque, so an image without one and an image whose alpha is 255
        // throughout give the same bytes. Tests that care about the difference look at image.alpha
        // themselves.
        out.push_back(image.alpha.empty() ? 255 : image.alpha[i]);
    }
    return out;
}

// Sources for ImageMagick go through the test support's PNG writer and not through
// vesk_tool::encodePng, so a mistake in that encoder cannot slip into the files that the decoders
// are tested with.
void writeFixturePng(const std::string& path, const Image& image) {
    const std::vector<std::uint8_t> rgba = rgbaOf(image);
    tt::writePng(path, image.width, image.height, PNG_FORMAT_RGBA, rgba.data());
}

// ImageMagick's decoding of a file as 8-bit RGBA rows.
std::vector<std::uint8_t> magickPixels(const tt::Scratch& s, const std::string& m, const std::string& file,
                                       const std::vector<std::string>& options = {}) {
    // The options follow the file name because ImageMagick applies operators such as -auto-orient
    // to images already read. The result is raw samples without a header, so it carries no width
    // or height; only its length can be checked against the expected image.
    std::vector<std::string> command = {m, file};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-depth", "8", "rgba:-"});
    const tt::Outcome run = tt::runProgram(s, command);
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. After
    // a failed run the test goes on with whatever was printed, and the size check in differences
    // then reports a mismatch if that is not a full image.
    EXPECT_EQ(run.status, 0) << run.err;
    return {run.out.begin(), run.out.end()};
}

// How many pixels differ: alpha must be equal, colours within the tolerance
// where anything can be seen.
std::size_t differences(const Image& image, const std::vector<std::uint8_t>& rgba, int tolerance) {
    // One more than the number of pixels, a result that no comparison can reach. It is above zero
    // even for an image without pixels, so data of the wrong length never passes as equal.
    if (rgba.size() != image.words.size() * 4) return image.words.size() + 1;
    const std::vector<std::uint8_t> mine = rgbaOf(image);
    std::size_t count = 0;
    for (std::size_t i = 0; i < image.words.size(); ++i) {
        const std::uint8_t* a = mine.data() + i * 4;
        const std::uint8_t* b = rgba.data() + i * 4;
        // The alpha bytes are compared first and exactly, whatever the tolerance. Colours are then
        // compared only while the pixel still counts as equal and is not fully transparent, as
        // encoders may change the colour under alpha 0. With tolerance 2, red 200 against 202 is
        // equal and 200 against 203 is not.
        bool same = a[3] == b[3];
        for (int c = 0; c < 3 && same && a[3] != 0; ++c) same = std::abs(a[c] - b[c]) <= tolerance;
        count += !same;
    }
    return count;
}

}  // namespace

TEST(Formats, FilesThatImageMagickWritesDecodeToItsPixels) {
    NEED_MAGICK(m);
    struct Case {
        // May start with a coder name and a colon, such as BMP3:, which makes ImageMagick write
        // that variant whatever the extension says. The part after the colon is the file that
        // appears on disk.
        const char* file;
        Alpha alpha;  // of the fixture the file is made from
        std::vector<std::string> options;
        // The largest difference of a colour channel that still counts as equal. It is zero where
        // both sides must recover the very same numbers, and 1 or 2 for most cases where lossy
        // decoding, colour conversion or a cut from 16 to 8 bits may round differently.
        int tolerance;
        bool photo = false;  // the gradient rather than the flat fixture
    };
    const Case cases[] = {
        {"lossless.webp", Alpha::Levels, {"-define", "webp:lossless=true", "-define", "webp:exact=true"}, 0},
        {"lossy.webp", Alpha::Opaque, {"-quality", "80"}, 2, true},
        {"plain.tif", Alpha::Levels, {}, 0},
        {"lzw.tif", Alpha::Opaque, {"-compress", "lzw"}, 0},
        {"deep.tif", Alpha::Levels, {"-depth", "16"}, 1},
        {"grey.tif", Alpha::Opaque, {"-colorspace", "gray"}, 0},
        {"palette.tif", Alpha::Opaque, {"-type", "palette"}, 0},
        {"tiled.tif", Alpha::Opaque, {"-define", "tiff:tile-geometry=16x16"}, 0},
        {"cmyk.tif", Alpha::Opaque, {"-colorspace", "cmyk"}, 2},
        {"rgba.bmp", Alpha::Levels, {}, 0},
        {"BMP3:rgb.bmp", Alpha::Opaque, {}, 0},
        {"BMP3:palette.bmp", Alpha::Opaque, {"-type", "palette"}, 0},
        {"BMP2:os2.bmp", Alpha::Opaque, {}, 0},
        {"flat.gif", Alpha::OnOff, {}, 0},
        {"interlaced.gif", Alpha::OnOff, {"-interlace", "GIF"}, 0},
        {"photo.jpg", Alpha::Opaque, {"-quality", "90"}, 1, true},
        {"grey.jpg", Alpha::Opaque, {"-colorspace", "gray"}, 1, true},
        {"cmyk.jpg", Alpha::Opaque, {"-colorspace", "cmyk"}, 2, true},
        {"deep.png", Alpha::Levels, {"-depth", "16"}, 0},
    };
    // The four source images are written once and shared by the cases, each of which only picks
    // one by name and adds its own options.
    tt::Scratch s;
    writeFixturePng(s.path("levels.png"), fixture(Alpha::Levels));
    writeFixturePng(s.path("opaque.png"), fixture(Alpha::Opaque));
    writeFixturePng(s.path("onoff.png"), fixture(Alpha::OnOff));
    writeFixturePng(s.path("photo.png"), gradient(64, 48));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        // The photo flag is looked at first, so for those cases alpha no longer selects the
        // source. It still has to be Opaque there, since the check at the end of the loop expects
        // a decoded image without alpha.
        const std::string source = k.photo ? "photo.png"
                                   : k.alpha == Alpha::Levels ? "levels.png"
                                   : k.alpha == Alpha::OnOff ? "onoff.png" : "opaque.png";
        std::vector<std::string> command = {m, source};
        command.insert(command.end(), k.options.begin(), k.options.end());
        command.push_back(k.file);
        const tt::Outcome made = tt::runProgram(s, command);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string file = k.file;
        // Drops the coder name: BMP3:rgb.bmp has its colon at 4 and becomes rgb.bmp. Without a
        // colon find returns npos, and npos + 1 wraps to 0, so the whole name is kept.
        file = file.substr(file.find(':') + 1);
        const Image image = tt::decode(s.path(file));
        // The reference is ImageMagick's reading of the file it has just written, not the fixture.
        // What a lossy format or a conversion to grey loses in writing is then lost on both sides,
        // and only the decoders are compared.
        const std::vector<std::uint8_t> theirs = magickPixels(s, m, file);
        EXPECT_EQ(differences(image, theirs, k.tolerance), 0u);
        // differences treats a missing alpha vector and one full of 255 alike, so this separately
        // requires that opaque files decode to an image with no alpha at all.
        if (k.alpha == Alpha::Opaque) {
            EXPECT_TRUE(image.alpha.empty());
        }
    }
}

TEST(Formats, FilesWrittenHereDecodeInImageMagickToThePixelsWritten) {
    NEED_MAGICK(m);
    struct Case {
        const char* name;
        ImageFormat format;
        // The first bytes of the file, compared up to the terminating zero of this string, so a
        // signature with a zero byte in it could only be given up to that byte. II* is the start
        // of a little-endian TIFF.
        const char* magic;
    };
    const Case cases[] = {{"x.png", ImageFormat::Png, "\x89PNG"},
                          {"x.webp", ImageFormat::WebP, "RIFF"},
                          {"x.tif", ImageFormat::Tiff, "II*"},
                          {"x.bmp", ImageFormat::Bmp, "BM"}};
    tt::Scratch s;
    // Few colours (palette PNG, 8-bit BMP), with alpha, and many colours.
    for (const int kind : {0, 1, 2})
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (kind == 0 ? " opaque" : kind == 1 ? " with alpha" : " photo"));
            // The 12 colours of the fixture fit a palette, the alpha levels need a format with an
            // alpha channel, and the gradient has too many colours for a palette, so each writer
            // goes through its different pixel layouts.
            const Image image = kind == 2 ? gradient(64, 48) : fixture(kind == 0 ? Alpha::Opaque : Alpha::Levels);
            const std::vector<std::uint8_t> bytes = vesk_tool::encodeImage(image, k.format);
            ASSERT_GT(bytes.size(), 4u);
            EXPECT_EQ(std::memcmp(bytes.data(), k.magic, std::strlen(k.magic)), 0);
            if (k.format == ImageFormat::Bmp) {
                // Offset 28 is the low byte of the bits per pixel: 14 bytes of file header, then
                // 14 into the info header. Few opaque colours give 8, alpha gives 32 and many
                // opaque colours give 24.
                EXPECT_EQ(bytes[28], kind == 0 ? 8 : kind == 1 ? 32 : 24);
            }
            tt::writeBytes(s.path(k.name), bytes);
            // Both comparisons have tolerance 0, so every writer, WebP included, must be lossless.
            // ImageMagick's reading shows that others understand the file, and the reading below
            // shows that this program's own decoder agrees with its encoder.
            EXPECT_EQ(differences(image, magickPixels(s, m, k.name), 0), 0u);
            const Image back = vesk_tool::decodeImage(bytes.data(), bytes.size(), vesk_tool::defaultMaxPixels);
            EXPECT_EQ(differences(back, rgbaOf(image), 0), 0u);
        }
}

// The PNG writer's pieces join into one stream that other readers take, on
// images large enough to need many of them, whose pieces compress into every
// kind of block (stored for noise, fixed codes for near-empty rows, codes of
// their own, several blocks a piece, rows longer than a piece: libpng reads
// those), and the bytes are the same at every thread count.
TEST(Formats, LargePngInPiecesIsOneOrdinaryStream) {
    NEED_MAGICK(m);
    tt::Scratch s;
    // A fixed seed gives the same noise in every run, so a failure can be repeated. The order of
    // the cases matters for this too, since they draw from the one generator.
    std::uint32_t seed = 12345;
    auto noise = [&] {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits. The
        // low bits of such a generator repeat after short periods, so the lowest eight are dropped
        // and the next 24 become a colour.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8 & 0xFFFFFFu;
    };
    struct Case {
        const char* name;
        Image image;
        // The colour type expected in the PNG header: 2 for RGB, 3 for a palette and 6 for RGB
        // with alpha. It makes sure that each image really takes the path it was built for.
        int colorType;
    };
    std::vector<Case> cases;
    cases.push_back({"RGB", gradient(1500, 1100), 2});
    cases.push_back({"indexed", gradient(1500, 1100), 3});
    // Keeping the top two bits of each channel leaves at most 4 * 4 * 4 = 64 colours, few enough
    // for a palette, where the gradient alone has far too many.
    for (auto& w : cases.back().image.words) w &= 0xC0C0C0;
    cases.push_back({"noise", gradient(700, 400), 2});
    for (auto& w : cases.back().image.words) w = noise();
    cases.push_back({"flat rows", gradient(300, 1200), 2});
    // i / 300 is the row, so each row has a single colour: row 5 is 0x050A0F. Neighbouring pixels
    // and rows differ by nothing or by a constant, which leaves almost nothing after filtering.
    // The multiplier is odd, so the 1200 rows have 1200 different colours and the image cannot
    // become a palette PNG.
    for (std::size_t i = 0; i < cases.back().image.words.size(); ++i)
        cases.back().image.words[i] = static_cast<std::uint32_t>(i / 300 * 0x010203u) & 0xFFFFFFu;
    cases.push_back({"wide rows", gradient(23000, 9), 2});
    // A row takes 23000 * 3 = 69000 bytes and the filter byte. Noise in every seventh pixel keeps
    // these long rows from compressing to almost nothing.
    for (std::size_t i = 0; i < cases.back().image.words.size(); i += 7) cases.back().image.words[i] = noise();
    cases.push_back({"RGBA", gradient(900, 700), 6});
    cases.back().image.alpha.resize(cases.back().image.words.size());
    // i / 900 is the row. Every third row is invisible; in the others alpha grows by 7 a row and
    // the cast wraps it at 256. Row 2 starts at 1800 * 7 / 900 = 14, and row 40 starts at 280,
    // which is stored as 24.
    for (std::size_t i = 0; i < cases.back().image.alpha.size(); ++i)
        cases.back().image.alpha[i] = static_cast<std::uint8_t>(i / 900 % 3 == 0 ? 0 : i * 7 / 900);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<std::uint8_t> png = vesk_tool::encodePng(k.image);
        // Byte 25 is the colour type in IHDR: 8 bytes of signature, 4 of length, 4 of chunk name,
        // 4 each of width and height, and 1 of bit depth come before it.
        EXPECT_EQ(png[25], k.colorType);
        for (const int threads : {1, 2, 3, 8, 15}) {
            std::vector<std::uint8_t> again;
            // The callback appends each piece in the order it is handed over, so pieces that came
            // out of order or were lost would make the result differ from encodePng's.
            vesk_tool::encodePngTo(
                k.image, [&](const std::uint8_t* data, std::size_t size) { again.insert(again.end(), data, data + size); },
                threads);
            // The vectors are compared inside EXPECT_TRUE so that a failure prints the thread
            // count and not the contents of two large files.
            EXPECT_TRUE(again == png) << threads << " threads";
        }
        tt::writeBytes(s.path("big.png"), png);
        if (k.image.width <= 16000) {  // ImageMagick's default policy refuses wider
            EXPECT_EQ(differences(k.image, magickPixels(s, m, "big.png"), 0), 0u);
        }
        // This reading has no width limit in its way, so the image of 23000 columns, which is left
        // out of the ImageMagick comparison, is still checked pixel by pixel here.
        const Image back = vesk_tool::decodeImage(png.data(), png.size(), vesk_tool::defaultMaxPixels);
        EXPECT_EQ(differences(back, rgbaOf(k.image), 0), 0u);
    }
}

// Deflate streams of every kind of block, as zlib and libdeflate make them
// (stored, fixed codes, codes of their own; one block or many), are made
// into streams that another can follow: joined, they inflate to both data.
TEST(Formats, DeflateStreamsOfEveryBlockKindJoinWithTheNext) {
    std::uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    std::vector<std::vector<std::uint8_t>> inputs(6);
    for (int i = 0; i < 100000; ++i) inputs[0].push_back(next());  // noise
    // Seven bytes in eight come from the repeating text, the eighth is noise on average, so
    // matches are plentiful but short. The index i % 8 stays within the eight letters and never
    // reaches the terminating zero.
    for (int i = 0; i < 100000; ++i)                                // short repeats
        inputs[1].push_back(next() % 8 ? static_cast<std::uint8_t>("abcabdab"[i % 8]) : next());
    inputs[2].assign(70000, 0);
    const char text[] = "A few words of text, of a size for fixed codes.";
    // sizeof counts the terminating zero, so that byte is part of the input too.
    inputs[3].assign(text, text + sizeof text);
    // One byte and no bytes at all are the smallest inputs: their streams hold little more than a
    // block header and an end code, yet must be joinable like the others.
    inputs[4] = {42};  // inputs[5] stays empty
    // Compresses in a single call. The negative window size asks zlib for raw deflate data without
    // its header and checksum, which is what can be joined. deflateBound sizes the output for the
    // worst case, since Z_FINISH gives Z_STREAM_END in one call only if everything fits.
    auto zlibRaw = [](const std::vector<std::uint8_t>& in, int level, int strategy, int memLevel) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy), Z_OK);
        std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
        // zlib declares next_in as a pointer to non-const data by default but does not write
        // through it, so the cast does not put the shared inputs at risk.
        z.next_in = const_cast<std::uint8_t*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    };
    // The same for libdeflate, which writes raw deflate data here. Its compress function returns 0
    // when the output does not fit; the bound rules that out, and the length check at the call
    // would catch an empty result.
    auto libdeflateRaw = [](const std::vector<std::uint8_t>& in, int level) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, in.size()));
        out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
        libdeflate_free_compressor(c);
        return out;
    };
    // The follower is the same for every combination: a short ordinary stream, made once, whose
    // last block is the one that must end the joined stream.
    const std::vector<std::uint8_t> second(inputs[1].begin(), inputs[1].begin() + 5000);
    const std::vector<std::uint8_t> tail = zlibRaw(second, 6, Z_DEFAULT_STRATEGY, 8);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        for (int maker = 0; maker < 8; ++maker) {
            SCOPED_TRACE("input " + std::to_string(i) + ", maker " + std::to_string(maker));
            const std::vector<std::uint8_t>& in = inputs[i];
            // Stored; fixed codes; many small blocks of any kind (memLevel 1
            // ends a block every 128 symbols); runs; libdeflate's levels.
            std::vector<std::uint8_t> stream =
                maker == 0 ? zlibRaw(in, 0, Z_DEFAULT_STRATEGY, 8)
                : maker == 1 ? zlibRaw(in, 6, Z_FIXED, 8)
                : maker == 2 ? zlibRaw(in, 6, Z_DEFAULT_STRATEGY, 1)
                : maker == 3 ? zlibRaw(in, 6, Z_HUFFMAN_ONLY, 1)
                : maker == 4 ? zlibRaw(in, 6, Z_RLE, 8)
                             : libdeflateRaw(in, maker == 5 ? 1 : maker == 6 ? 6 : 12);
            const std::size_t n = stream.size();
            ASSERT_GT(n, 0u);
            // joinableStream works in place and is told only the length n of the real data. The
            // five extra bytes are room for what it writes behind them; it returns the new length,
            // which must be above n, and the buffer is cut to that before the follower is
            // appended.
            stream.resize(n + 5);
            const std::size_t joined = vesk_tool::joinableStream(stream.data(), n);
            ASSERT_GT(joined, n);
            stream.resize(joined);
            stream.insert(stream.end(), tail.begin(), tail.end());
            // One byte more than both data together, so that a stream which inflates to too much
            // shows up as a longer result and is not simply stopped at the expected size.
            std::vector<std::uint8_t> out(in.size() + second.size() + 1);
            z_stream z{};
            ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
            z.next_in = stream.data();
            z.avail_in = static_cast<uInt>(stream.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // The two checks belong together. If the first stream still marked its last block as
            // final, inflate would also report Z_STREAM_END, but at the end of that stream and
            // with the follower unread. No input left over proves that the end came from the
            // follower.
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            EXPECT_EQ(z.avail_in, 0u);
            out.resize(z.total_out);
            inflateEnd(&z);
            std::vector<std::uint8_t> both = in;
            both.insert(both.end(), second.begin(), second.end());
            EXPECT_TRUE(out == both);
        }
}

// Large single-scan JPEGs are decoded in row bands, each band by a decoder
// that skips to it: every layout of samples, restart intervals, a size that
// ends mid-block, CMYK, and damaged files must give one decoder's pixels or
// its error at every thread count.
TEST(Formats, JpegInRowBandsDecodesAsOneDecoderAtEveryThreadCount) {
    NEED_MAGICK(m);
    tt::Scratch s;
    const std::string photo = tt::photo("large/EveningGlow.jpg");
    // The exclamation mark makes ImageMagick resize to exactly 1111 x 1013 without keeping the
    // proportions. With 4:2:0 sampling a unit covers 16 x 16 pixels, so the last column of units
    // holds only 7 columns of the image (1111 = 69 * 16 + 7) and the last row only 5 lines (1013 =
    // 63 * 16 + 5).
    const std::vector<std::vector<std::string>> variants = {
        {"-sampling-factor", "4:2:0"}, {"-sampling-factor", "4:2:2"}, {"-sampling-factor", "1x2"},
        {"-sampling-factor", "4:4:4", "-define", "jpeg:restart-interval=3"}, {"-colorspace", "Gray"},
        {"-colorspace", "CMYK"}, {"-resize", "1111x1013!", "-sampling-factor", "4:2:0"},
        {"-interlace", "JPEG"}};  // progressive: one decoder
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        std::vector<std::string> command = {m, photo};
        command.insert(command.end(), variants[i].begin(), variants[i].end());
        command.push_back(s.path("v.jpg"));
        ASSERT_EQ(tt::runProgram(s, command).status, 0);
        // Each variant overwrites v.jpg, so the bytes have to be read into memory before the next
        // one is made.
        files.push_back(tt::readBytes(s.path("v.jpg")));
    }
    // The damaged files are copies of the first variant: one loses its last third, one has 4096
    // bytes in its middle replaced by a fixed pattern, and one gets three stray bytes near its
    // end.
    std::vector<std::uint8_t> cut = files[0], garbled = files[0], trailing = files[0];
    cut.resize(cut.size() * 2 / 3);
    for (std::size_t i = garbled.size() / 2; i < garbled.size() / 2 + 4096; ++i)
        garbled[i] = static_cast<std::uint8_t>(i * 37 + 11);
    trailing.insert(trailing.end() - 2, {0x12, 0x34, 0x56});  // bytes before the EOI marker
    // The damaged files come after all the good ones, because the check below tells the two groups
    // apart by index: files below variants.size() must decode and the ones from there on must
    // fail.
    files.insert(files.end(), {cut, garbled, trailing});
    for (std::size_t f = 0; f < files.size(); ++f) {
        // Turns a decode into a comparable string: empty on success, the message on failure. When
        // decodeImage throws, the assignment does not happen and image keeps its default state, so
        // the comparison of pixels below also holds for files that fail. Other exceptions are not
        // caught and fail the test.
        auto decode = [&](int threads, Image& image) {
            try {
                image = vesk_tool::decodeImage(files[f].data(), files[f].size(), vesk_tool::defaultMaxPixels,
                                               true, threads);
                return std::string();
            } catch (const vesk_tool::ToolError& e) {
                return std::string(e.what());
            }
        };
        Image one;
        // One thread sets the reference, both pixels and message. The banded runs must repeat the
        // message word for word, so an error found in a later band may not be reported differently
        // from how a single decoder would put it.
        const std::string error = decode(1, one);
        EXPECT_EQ(error.empty(), f < variants.size()) << "file " << f << ": " << error;
        for (const int threads : {2, 3, 8, 15}) {
            Image banded;
            EXPECT_EQ(decode(threads, banded), error) << "file " << f << ", " << threads << " threads";
            EXPECT_TRUE(banded.width == one.width && banded.height == one.height && banded.words == one.words)
                << "file " << f << ", " << threads << " threads";
        }
    }
}

TEST(Formats, DamagedFilesAreRefusedWithOneLineAndNoOutput) {
    NEED_MAGICK(m);
    tt::Scratch s;
    writeFixturePng(s.path("levels.png"), fixture(Alpha::Levels));
    for (const char* file : {"good.webp", "good.tif", "good.gif", "good.bmp"})
        ASSERT_EQ(tt::runProgram(s, {m, "levels.png", file}).status, 0);
    auto bytes = [&](const char* file) { return tt::readBytes(s.path(file)); };
    auto half = [&](const char* file) {
        auto b = bytes(file);
        b.resize(b.size() / 2);
        return b;
    };
    // Overwrites bytes of a copy without making it longer, so the position and the length of the
    // patch must lie within the file.
    auto patched = [&](const char* file, std::size_t at, std::vector<std::uint8_t> with) {
        auto b = bytes(file);
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // The replacement bytes depend only on their position, so the damage is the same in every run
    // as long as ImageMagick writes the same file.
    auto garbled = [&](const char* file, std::size_t from) {
        auto b = bytes(file);
        for (std::size_t i = from; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
        return b;
    };
    // The header and colour table of a GIF, then its end.
    auto noImageGif = [](std::vector<std::uint8_t> b) {
        // Bit 7 of byte 10 says that a global colour table follows, and the low three bits give
        // its size: 3 bytes for each of 2^(N + 1) colours. For N = 3 that is 3 << 4 = 48 bytes, or
        // 16 colours. The 13 bytes before it are the signature and the screen descriptor, and 0x3B
        // is the GIF trailer.
        const std::size_t table = b[10] & 0x80 ? 3u << ((b[10] & 7) + 1) : 0;
        b.resize(13 + table);
        b.push_back(0x3B);
        return b;
    };
    // The patches hit single header fields, stored low byte first. In the TIFF, offset 4 is the
    // position of the first directory, set to 0x7FFFFFFF. In the BMP, 10 is the start of the
    // pixels, 14 the size of the info header, 18 the width, 28 the bits per pixel and 30 the
    // compression. The messages need only be part of what is printed.
    const struct {
        const char* name;
        std::vector<std::uint8_t> content;
        const char* message;
    } cases[] = {
        {"half.webp", half("good.webp"), "truncated WebP (the file ends early)"},
        {"garbled.webp", garbled("good.webp", 40), "corrupt WebP"},
        {"half.tif", half("good.tif"), "TIFF ("},
        {"directory.tif", patched("good.tif", 4, {0xFF, 0xFF, 0xFF, 0x7F}), "corrupt TIFF"},
        {"half.gif", half("good.gif"), "truncated GIF (the file ends early)"},
        {"garbled.gif", garbled("good.gif", bytes("good.gif").size() / 2), "corrupt GIF"},
        {"noimage.gif", noImageGif(bytes("good.gif")), "GIF without an image"},
        {"half.bmp", half("good.bmp"), "truncated BMP (the file ends early)"},
        {"bits.bmp", patched("good.bmp", 28, {7, 0}), "corrupt BMP (7 bits per pixel)"},
        {"rle.bmp", patched("good.bmp", 30, {1, 0, 0, 0}), "run-length compressed BMP images are not supported"},
        {"offset.bmp", patched("good.bmp", 10, {0xF0, 0xFF, 0xFF, 0x0F}), "truncated BMP"},
        {"header.bmp", patched("good.bmp", 14, {3, 0, 0, 0}), "corrupt BMP (unknown header)"},
        {"huge.bmp", patched("good.bmp", 18, {0xFF, 0xFF, 0xFF, 0x7F}), "above the limit"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        tt::writeBytes(s.path(k.name), k.content);
        const tt::Outcome run = tt::vesk(s, {"reduce", k.name, "out.png"});
        EXPECT_EQ(run.status, 1);
        // rfind with position 0 can match only at the start, so the line must begin with the
        // program's name and the file's.
        EXPECT_EQ(run.err.rfind(std::string("vesk: ") + k.name + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(k.message), std::string::npos) << run.err;
        // Exactly one newline: neither a second message nor the format library's own warnings may
        // reach the error output.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(tt::fs::exists(s.path("out.png")));
    }
}

namespace {

// An Exif block holding only the orientation, little- or big-endian.
std::vector<std::uint8_t> exifBlock(int orientation, bool little) {
    // The first 18 bytes are the TIFF header with the byte order and the directory offset 8, then
    // a directory of one entry: tag 0x0112, type 3 (a 16-bit number), count 1. The branches below
    // add the value and the end, for 26 bytes in all.
    std::vector<std::uint8_t> t = little ? std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                                                     0x12, 0x01, 3, 0, 1, 0, 0, 0}
                                         : std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                                                     0x01, 0x12, 0, 3, 0, 0, 0, 1};
    if (little) {
        // The value field has four bytes and a 16-bit value sits at its start, so the orientation
        // is the first byte in little-endian order and the second in big-endian. The last four
        // zeros say that no other directory follows.
        t.insert(t.end(), {static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0});
    } else {
        t.insert(t.end(), {0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0});
    }
    return t;
}

// Puts an eXIf chunk right after the IHDR of a PNG.
std::vector<std::uint8_t> withExifChunk(std::vector<std::uint8_t> png, const std::vector<std::uint8_t>& exif) {
    std::vector<std::uint8_t> chunk;
    const std::uint32_t n = static_cast<std::uint32_t>(exif.size());
    chunk = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n), 'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    // The checksum of a PNG chunk covers its name and data but not its length, hence the start at
    // byte 4. The length written above counts the data alone.
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
    chunk.insert(chunk.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                               static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    // 33 is the 8-byte signature plus the whole IHDR chunk: 4 of length, 4 of name, 13 of data and
    // 4 of checksum. IHDR must remain the first chunk.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// Puts an APP1 Exif segment right after the SOI of a JPEG.
std::vector<std::uint8_t> withExifSegment(std::vector<std::uint8_t> jpeg, const std::vector<std::uint8_t>& tiff) {
    std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // A JPEG segment length counts its own two bytes but not the marker in front of them. With the
    // 26 bytes of exifBlock the segment is 36 bytes long and the field says 34. The field has 16
    // bits, so this suits small blocks only.
    const std::size_t length = segment.size() - 2;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length);
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

}  // namespace

// Every orientation turns the image as ImageMagick's -auto-orient does, for
// PNG's eXIf chunk and a JPEG's Exif segment, in both byte orders, and for a
// TIFF's orientation tag.
TEST(Orientation, EveryOrientationTurnsAsImageMagickDoes) {
    NEED_MAGICK(m);
    tt::Scratch s;
    const Image image = fixture(Alpha::Levels);  // 41 x 29: a quarter turn shows
    const std::vector<std::uint8_t> png = vesk_tool::encodePng(image);
    writeFixturePng(s.path("photo.png"), gradient(40, 24));
    ASSERT_EQ(tt::runProgram(s, {m, "photo.png", "-quality", "95", "plain.jpg"}).status, 0);
    const std::vector<std::uint8_t> jpeg = tt::readBytes(s.path("plain.jpg"));
    for (int orientation = 1; orientation <= 8; ++orientation)
        for (const bool little : {true, false}) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + (little ? " II" : " MM"));
            const auto exif = exifBlock(orientation, little);
            tt::writeBytes(s.path("turned.png"), withExifChunk(png, exif));
            tt::writeBytes(s.path("turned.jpg"), withExifSegment(jpeg, exif));
            for (const char* file : {"turned.png", "turned.jpg"}) {
                SCOPED_TRACE(file);
                const Image turned = tt::decode(s.path(file));
                // Orientations 5 to 8 include a quarter turn and swap width and height; 1 to 4
                // only mirror or turn by half.
                const bool isPng = std::string(file) == "turned.png", quarter = orientation >= 5;
                const int width = isPng ? 41 : 40, height = isPng ? 29 : 24;
                EXPECT_EQ(turned.width, quarter ? height : width);
                EXPECT_EQ(turned.height, quarter ? width : height);
                // ImageMagick reads a JPEG's Exif orientation, not PNG's eXIf: the
                // PNG is turned as ImageMagick turns it when told the orientation.
                static const char* names[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                              "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
                const std::vector<std::string> turn =
                    isPng ? std::vector<std::string>{"-orient", names[orientation], "-auto-orient"}
                          : std::vector<std::string>{"-auto-orient"};
                EXPECT_EQ(differences(turned, magickPixels(s, m, file, turn), 1), 0u);
                // Reading with false as the last argument must leave the image as stored, so the
                // width stays 41 or 40 even where the orientation would swap the sides.
                const Image kept = vesk_tool::readImage(s.path(file), vesk_tool::defaultMaxPixels, false);
                EXPECT_EQ(kept.width, width);
            }
        }
    // A TIFF's orientation tag, as ImageMagick writes it, turns the same way.
    static const char* tagNames[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                     "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
    // With alpha (read row by row) and opaque (through libtiff's RGBA reader).
    for (const Alpha kind : {Alpha::Levels, Alpha::Opaque})
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(std::string("TIFF ") + tagNames[orientation] + (kind == Alpha::Opaque ? " opaque" : ""));
        writeFixturePng(s.path("flat.png"), fixture(kind));
        // -orient only records the orientation and leaves the pixels where they are. The stored
        // image is therefore still 41 wide, as the last check in this loop expects, and turning is
        // left to the reader.
        ASSERT_EQ(tt::runProgram(s, {m, "flat.png", "-orient", tagNames[orientation], "turned.tif"}).status, 0);
        const Image turned = tt::decode(s.path("turned.tif"));
        EXPECT_EQ(turned.width, orientation >= 5 ? 29 : 41);
        EXPECT_EQ(differences(turned, magickPixels(s, m, "turned.tif", {"-auto-orient"}), 0), 0u);
        EXPECT_EQ(vesk_tool::readImage(s.path("turned.tif"), vesk_tool::defaultMaxPixels, false).width, 41);
    }
    // --keep-orientation on the command line.
    tt::writeBytes(s.path("six.jpg"), withExifSegment(jpeg, exifBlock(6, true)));
    ASSERT_EQ(tt::vesk(s, {"reduce", "six.jpg", "turned.png"}).status, 0);
    ASSERT_EQ(tt::vesk(s, {"reduce", "--keep-orientation", "six.jpg", "kept.png"}).status, 0);
    EXPECT_EQ(tt::decode(s.path("turned.png")).width, 24);
    EXPECT_EQ(tt::decode(s.path("kept.png")).width, 40);
    // Damaged Exif is no orientation rather than an error.
    auto broken = exifBlock(6, true);
    // Byte 4 is the low byte of the directory offset, which becomes 240 in a block of 26 bytes.
    // The photo must then decode unturned, at its stored width of 40.
    broken[4] = 0xF0;  // the directory lies past the block
    tt::writeBytes(s.path("broken.jpg"), withExifSegment(jpeg, broken));
    EXPECT_EQ(tt::decode(s.path("broken.jpg")).width, 40);
}

TEST(Streams, DashIsStandardInputAndOutput) {
    tt::Scratch s;
    const std::string photo = tt::photo("rocket.jpg");
    ASSERT_EQ(tt::vesk(s, {"reduce", photo, "file.png"}).status, 0);
    // The third argument names the file that is fed to standard input. The piped result must equal
    // the one written to a file byte for byte, so neither end of the pipe may alter or add
    // anything.
    const tt::Outcome piped = tt::vesk(s, {"reduce", "-", "-"}, photo);
    ASSERT_EQ(piped.status, 0) << piped.err;
    const std::vector<std::uint8_t> file = tt::readBytes(s.path("file.png"));
    EXPECT_EQ(piped.out, std::string(file.begin(), file.end()));
    const tt::Outcome webp = tt::vesk(s, {"reduce", "-", "-", "--format", "webp"}, photo);
    ASSERT_EQ(webp.status, 0) << webp.err;
    // A WebP file starts with RIFF and a 4-byte size, so its own name stands at offset 8.
    EXPECT_EQ(webp.out.compare(8, 4, "WEBP"), 0);
    const std::vector<std::uint8_t> bytes(webp.out.begin(), webp.out.end());
    // The bytes of WebP and PNG cannot be compared, so the colours of the decoded images are. They
    // are equal only if the WebP written to the pipe is lossless.
    EXPECT_EQ(tt::colorsOf(vesk_tool::decodeImage(bytes.data(), bytes.size(), vesk_tool::defaultMaxPixels)),
              tt::colorsOf(tt::decode(s.path("file.png"))));
    // A palette to standard output, a bad image on standard input.
    const tt::Outcome palette = tt::vesk(s, {"palette", "-", "--colors", "3", "--format", "hex"}, photo);
    EXPECT_EQ(palette.status, 0);
    EXPECT_EQ(std::count(palette.out.begin(), palette.out.end(), '\n'), 3) << palette.out;
    tt::writeText(s.path("text"), "hello\n");
    const tt::Outcome bad = tt::vesk(s, {"reduce", "-", "-"}, s.path("text"));
    EXPECT_EQ(bad.status, 1);
    // Without a file name the message says standard input in its place. Nothing may have gone to
    // standard output by then, so a program reading the pipe gets no partial image.
    EXPECT_EQ(bad.err.rfind("vesk: standard input: not an image", 0), 0u) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

// Image data (and binary palettes) are not written to a terminal.
TEST(Streams, NoBinaryDataOnATerminal) {
    tt::Scratch s;
    // A pseudo-terminal stands in for a real one. O_NOCTTY keeps it from becoming the controlling
    // terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    // The other end can be opened only after both grantpt and unlockpt, so they come before the
    // name is handed to the program.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that later calls may overwrite, so the name is copied into a string
    // at once.
    const std::string terminal = ptsname(master);
    const std::string photo = tt::photo("rocket.jpg");
    const std::vector<std::vector<std::string>> refused = {
        {"reduce", photo, "-"}, {"palette", photo, "--format", "act"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        tt::Streams streams;
        // Only standard output goes to the terminal; the error output is still collected, and the
        // message is looked for there.
        streams.out = terminal;
        const tt::Outcome run = tt::finishProgram(s, tt::startProgram(s, tt::veskCommand(args), streams));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("standard output is a terminal"), std::string::npos) << run.err;
    }
    // The master end stays open until both programs have finished, because the terminal exists
    // only as long as it does.
    close(master);
}

TEST(OutputNames, TheExtensionPicksTheFormatAndUnknownOnesAreRefused) {
    tt::Scratch s;
    const std::string photo = tt::photo("rocket.jpg");
    const struct {
        const char* out;
        std::vector<std::string> extra;
        const char* magic;  // empty: refused
    } cases[] = {
        {"a.png", {}, "\x89PNG"},       {"a.WEBP", {}, "RIFF"}, {"a.tif", {}, "II*"},
        {"a.tiff", {}, "II*"},           {"a.bmp", {}, "BM"},
        {"forced.png", {"--format", "bmp"}, "BM"},
        {"a.jpg", {}, ""},               {"a.svg", {}, ""},     {"noextension", {}, ""},
        {"a.png", {"--format", "jpeg"}, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.out);
        std::vector<std::string> args = {"reduce", photo, k.out};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        std::error_code ignored;
        // a.png is written by the first case and must not exist after the last one, which is
        // refused. Removing the file first makes the check for existence speak of the current run
        // alone. A file that is not there is no error.
        tt::fs::remove(s.path(k.out), ignored);
        const tt::Outcome run = tt::vesk(s, args);
        // An empty magic marks a refused name: its first character is the terminating zero.
        // Refusals have status 2, unlike the status 1 of a damaged input file.
        if (*k.magic) {
            EXPECT_EQ(run.status, 0) << run.err;
            const auto bytes = tt::readBytes(s.path(k.out));
            ASSERT_GE(bytes.size(), 4u);
            EXPECT_EQ(std::memcmp(bytes.data(), k.magic, std::strlen(k.magic)), 0);
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(run.err.find("(known: .png, .webp, .tif, .tiff, .bmp; or give --format)") != std::string::npos ||
                        run.err.find("--format must be png, webp, tif (tiff) or bmp, not 'jpeg'") != std::string::npos)
                << run.err;
            EXPECT_FALSE(tt::fs::exists(s.path(k.out)));
        }
    }
    // A directory takes the --format's extension; writing PNG over a JPEG
    // input is no longer possible by naming it.
    ASSERT_EQ(tt::vesk(s, {"reduce", "--format", "tif", "-o", "dir/", photo}).status, 0);
    EXPECT_TRUE(tt::fs::exists(s.path("dir/rocket.tif")));
    // Works on a copy so that the shared test photo is never at stake. Even --force does not help,
    // as .jpg is no output format, and the copy must come through unchanged.
    tt::fs::copy_file(photo, s.path("photo.jpg"));
    EXPECT_EQ(tt::vesk(s, {"reduce", "--force", "photo.jpg", "photo.jpg"}).status, 2);
    EXPECT_EQ(tt::readBytes(s.path("photo.jpg")), tt::readBytes(photo));
}

// The case: the top half fully transparent red. It takes no part in
// the palette, in reduce or in any other command, and keeps its alpha.
TEST(Transparency, FullyTransparentPixelsChooseNoColor) {
    tt::Scratch s;
    const Image photo = tt::decode(tt::photo("coffee.png"));
    Image half = photo;
    half.alpha.assign(half.words.size(), 255);
    // The number of pixels in the top half. It has to be a whole number of rows, or the cut-out
    // image below would not be a rectangle; the assertion on top % width makes sure of it before
    // either file is written.
    const std::size_t top = half.words.size() / 2;
    for (std::size_t i = 0; i < top; ++i) {
        half.words[i] = 0xFF0000;
        half.alpha[i] = 0;
    }
    // The lower half as an image of its own, without alpha. It is the reference: whatever the
    // hidden red pixels influence would make the results for half.png and visible.png differ.
    Image visible = photo;
    visible.height = photo.height - static_cast<std::int32_t>(top / static_cast<std::size_t>(photo.width));
    visible.words.erase(visible.words.begin(), visible.words.begin() + static_cast<std::ptrdiff_t>(top));
    ASSERT_EQ(top % static_cast<std::size_t>(photo.width), 0u);
    tt::writeBytes(s.path("half.png"), vesk_tool::encodePng(half));
    tt::writeBytes(s.path("visible.png"), vesk_tool::encodePng(visible));

    // The palette is that of the visible half alone.
    const tt::Outcome withAlpha = tt::vesk(s, {"palette", "half.png", "--colors", "4", "--format", "hex"});
    const tt::Outcome alone = tt::vesk(s, {"palette", "visible.png", "--colors", "4", "--format", "hex"});
    ASSERT_EQ(withAlpha.status, 0) << withAlpha.err;
    EXPECT_EQ(withAlpha.out, alone.out);
    EXPECT_EQ(withAlpha.out.find("#FF0000"), std::string::npos) << withAlpha.out;

    // The output is named again for each command and must carry exactly the alpha of the input.
    // Red is searched from top onwards only, in the rows that can be seen, since the colour stored
    // under alpha 0 is of no account.
    for (const char* command : {"reduce", "smooth", "despeckle", "run"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(tt::vesk(s, {command, "half.png", "out.png"}).status, 0);
        const Image out = tt::decode(s.path("out.png"));
        EXPECT_EQ(out.alpha, half.alpha);
        std::set<std::uint32_t> seen;
        for (std::size_t i = top; i < out.words.size(); ++i) seen.insert(out.words[i]);
        EXPECT_EQ(seen.count(0xFF0000), 0u);
        if (std::string(command) == "reduce") {
            ASSERT_EQ(tt::vesk(s, {"reduce", "visible.png", "alone.png"}).status, 0);
            const Image reduced = tt::decode(s.path("alone.png"));
            // The reference has only the lower half, so its pixels are laid against the output
            // from index top on. Only reduce is held to equal pixels; the others are held to their
            // alpha and to the absence of red.
            EXPECT_TRUE(std::equal(reduced.words.begin(), reduced.words.end(), out.words.begin() + static_cast<std::ptrdiff_t>(top)));
        }
    }
}

// Feathered alpha (16 levels) after reduction to 8 colours: the colour and
// alpha pairs fit a palette once the invisible colours are one entry, so
// the PNG is indexed.
TEST(Transparency, ReducedImageWithFeatheredAlphaIsIndexed) {
    tt::Scratch s;
    Image image = tt::decode(tt::photo("coffee.png"));
    image.alpha.resize(image.words.size());
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // The distance to the nearest border, 0 on the outermost ring. Alpha is 16 times that:
            // 0 at the border, 80 at distance 5, 240 at 15 and 255 from 16 on. That makes 16
            // visible levels, so 8 colours give at most 8 * 16 = 128 pairs, and one entry for the
            // invisible pixels makes 129, within the 256 of a palette.
            const int edge = std::min({x, y, image.width - 1 - x, image.height - 1 - y});
            image.alpha[static_cast<std::size_t>(y * image.width + x)] = static_cast<std::uint8_t>(std::min(255, edge * 16));
        }
    tt::writeBytes(s.path("feathered.png"), vesk_tool::encodePng(image));
    ASSERT_EQ(tt::vesk(s, {"reduce", "--colors", "8", "feathered.png", "out.png"}).status, 0);
    const auto png = tt::readBytes(s.path("out.png"));
    EXPECT_EQ(png[25], 3) << "palette PNG";
    EXPECT_EQ(tt::decode(s.path("out.png")).alpha, image.alpha);
}

// ------------------------------------------------------ Adobe palettes

namespace {

// Builds binary data by chained calls, each appending to b and returning the object. Numbers go in
// with the high byte first, as the ASE and ACO files hold them.
struct Bytes {
    std::string b;
    Bytes& u16(unsigned v) {
        b += static_cast<char>(v >> 8);
        b += static_cast<char>(v & 0xFF);
        return *this;
    }
    Bytes& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    // Appends the bit pattern of the float as a 32-bit number. Copying the bytes is the permitted
    // way to get at it, where a pointer cast would break the aliasing rules.
    Bytes& f32(float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return u32(bits);
    }
    Bytes& text(const std::string& t) {  // length in units with the final zero, then UTF-16
        // Appends one 16-bit unit for each char, so it suits plain ASCII names. The cast to
        // unsigned char keeps a negative char from spreading its sign into the high byte. Callers
        // put the length in first, with u16 for ASE and u32 for ACO.
        for (const char c : t) u16(static_cast<unsigned char>(c));
        return u16(0);
    }
    Bytes& raw(const std::string& t) {
        b += t;
        return *this;
    }
};

// Builds one ASE colour block: type 1, the length of the body, then the body. The body is made
// first because its length precedes it. For Ink in CMYK that is 2 for the name length, 8 for the
// name and its zero, 4 for the model, 16 for the values and 2 for the colour type, so 32. The
// model must have four characters, hence the space in "RGB ".
std::string aseColor(const std::string& name, const std::string& model, std::vector<float> values) {
    Bytes body;
    body.u16(static_cast<unsigned>(name.size() + 1)).text(name).raw(model);
    for (const float v : values) body.f32(v);
    body.u16(2);
    return Bytes().u16(1).u32(static_cast<std::uint32_t>(body.b.size())).raw(body.b).b;
}

VeskPaletteEntry entry(int r, int g, int b, std::uint8_t role = VESK_ROLE_NORMAL) {
    // Takes red first but fills the struct blue first, in the order of its members; swapping them
    // would exchange red and blue in the expected values.
    return VeskPaletteEntry{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r), role};
}

}  // namespace

// Files laid out byte by byte as the formats describe them, each read to
// the colours and roles it holds.
TEST(SwatchFiles, AdobeLayoutsGiveTheirColorsAndRoles) {
    Bytes group;
    // The start of a group, with a body of 14 bytes: 2 for the name length and 2 for each of the
    // six units of vesk! with its zero. The header below counts five blocks, as the start and the
    // end of the group are blocks like the three colours.
    group.u16(0xC001).u32(2 + 2 * 6).u16(6).text("vesk!");
    const std::string ase = Bytes()
                                .raw("ASEF").u16(1).u16(0).u32(5)
                                .raw(group.b)
                                .raw(aseColor("Background", "RGB ", {1, 1, 1}))
                                .raw(aseColor("Ink", "CMYK", {0, 0, 0, 1}))
                                .raw(aseColor("to-background", "Gray", {0.5f}))
                                .raw(Bytes().u16(0xC002).u32(0).b)
                                .b;
    Bytes aco;  // version 1, then version 2 with names
    // Both versions hold the same two colours one after the other, yet two entries are expected
    // and not four. The roles come from the names in version 2. The length before a name counts
    // the final zero: 10 letters of background give 11.
    for (unsigned version : {1u, 2u}) {
        aco.u16(version).u16(2);
        aco.u16(0).u16(65535).u16(0).u16(0).u16(0);  // RGB: red
        if (version == 2) aco.u32(11).text("background");
        aco.u16(8).u16(10000).u16(0).u16(0).u16(0);  // grey: full ink
        if (version == 2) aco.u32(14).text("to-background");
    }
    // Version 1 has no names, so the role must come from the position: the first colour is
    // expected as the background.
    const std::string acoV1 = Bytes().u16(1).u16(1).u16(0).u16(0).u16(65535).u16(0).u16(0).b;
    // A colour table is 256 entries of 3 bytes, here zero except for the first entry and the red
    // of the second. With four more bytes that begin with a count of 2, only two colours are read;
    // without them all 256 are.
    std::string act(768, '\0');
    act[0] = '\x10', act[1] = '\x20', act[2] = '\x30', act[3] = '\xFF';
    const std::string act772 = act + Bytes().u16(2).u16(0xFFFF).b;
    const struct {
        const char* name;
        std::string bytes;
        std::vector<VeskPaletteEntry> expected;
    } cases[] = {
        {"swatches.ase", ase, {entry(255, 255, 255, VESK_ROLE_BACKGROUND), entry(0, 0, 0), entry(128, 128, 128, VESK_ROLE_TO_BACKGROUND)}},
        {"swatches.aco", aco.b, {entry(255, 0, 0, VESK_ROLE_BACKGROUND), entry(0, 0, 0, VESK_ROLE_TO_BACKGROUND)}},
        {"old.aco", acoV1, {entry(0, 255, 0, VESK_ROLE_BACKGROUND)}},
        {"table.act", act772, {entry(16, 32, 48, VESK_ROLE_BACKGROUND), entry(255, 0, 0)}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(vesk_tool::parsePalette(k.bytes, k.name), k.expected);
    }
    const std::vector<VeskPaletteEntry> all256 = vesk_tool::parsePalette(act, "plain.act");
    ASSERT_EQ(all256.size(), 256u);
    EXPECT_EQ(all256[0], entry(16, 32, 48, VESK_ROLE_BACKGROUND));
}

TEST(SwatchFiles, EachWritesWhatReadsBackAndTheActPutsTheBackgroundFirst) {
    // The background is deliberately not first, so that a format which keeps the order can be told
    // from one that moves it.
    const std::vector<VeskPaletteEntry> palette = {entry(18, 52, 86), entry(244, 238, 228, VESK_ROLE_BACKGROUND),
                                               entry(200, 162, 122, VESK_ROLE_TO_BACKGROUND)};
    for (const auto format : {vesk_tool::PaletteFormat::Ase, vesk_tool::PaletteFormat::Aco}) {
        const std::string bytes = vesk_tool::formatPalette(palette, format, "x");
        EXPECT_EQ(vesk_tool::parsePalette(bytes, "x"), palette);
    }
    const std::string act = vesk_tool::formatPalette(palette, vesk_tool::PaletteFormat::Act, "x");
    EXPECT_EQ(act.size(), 772u);
    // An ACT file has no place for roles. The background is written first and gets its role back
    // from that position, the other colours keep their order, and the third returns as a normal
    // entry.
    const std::vector<VeskPaletteEntry> back = {entry(244, 238, 228, VESK_ROLE_BACKGROUND), entry(18, 52, 86), entry(200, 162, 122)};
    EXPECT_EQ(vesk_tool::parsePalette(act, "x"), back);
    // Through the command: -o picks the format, replace reads it back.
    tt::Scratch s;
    const std::string coffee = tt::photo("coffee.png");
    for (const char* file : {"p.act", "p.ase", "p.aco"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(tt::vesk(s, {"palette", coffee, "--colors", "6", "-o", file}).status, 0);
        ASSERT_EQ(tt::vesk(s, {"replace", coffee, "out.png", "--palette", file}).status, 0);
        ASSERT_EQ(tt::vesk(s, {"reduce", coffee, "reduced.png", "--colors", "6"}).status, 0);
        // Replacing with the saved palette must give the same set of colours as reducing to 6
        // directly, so the file neither lost nor changed a colour that the image uses.
        EXPECT_EQ(tt::colorsOf(tt::decode(s.path("out.png"))), tt::colorsOf(tt::decode(s.path("reduced.png"))));
    }
}

TEST(SwatchFiles, DamagedFilesAreRefusedWithTheirProblem) {
    // A valid file with one colour block. The first case cuts its last three bytes: the colour
    // type and one byte of the last value.
    const std::string ase = Bytes().raw("ASEF").u16(1).u16(0).u32(1).raw(aseColor("x", "RGB ", {1, 0, 0})).b;
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {ase.substr(0, ase.size() - 3), "p: truncated ASE palette (the file ends early)"},
        {Bytes().raw("ASEF").u16(1).u16(0).u32(1).raw(aseColor("x", "LAB ", {50, 0, 0})).b, "Lab colours are not supported"},
        {Bytes().raw("ASEF").u16(2).u16(0).u32(0).b, "version 2 is not supported"},
        {Bytes().u16(1).u16(3).u16(0).u16(0).b, "p: truncated ACO palette"},
        {Bytes().u16(1).u16(1).u16(7).u16(0).u16(0).u16(0).u16(0).b, "Lab colours are not supported"},
        {std::string(768, '\x01') + Bytes().u16(0).u16(0xFFFF).b, "colour count 0 is not 1 to 256"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        // Accepting the data is a failure too, so a case passes only by a ToolError whose text
        // contains the message. The name p given to the parser appears in front where a case asks
        // for it.
        try {
            vesk_tool::parsePalette(k.bytes, "p");
            ADD_FAILURE() << "accepted";
        } catch (const vesk_tool::ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
}

// A JPEG decoded in bands counts the fine palette's colours as its bands
// finish, when asked: the tool's palette from those counts is the one from
// the pixels. One decoder, or an orientation to apply, makes no counts.
TEST(Formats, JpegBandsCountTheFinePaletteAsTheyDecode) {
    const std::vector<std::uint8_t> plain = tt::readBytes(tt::photo("large/FallenLeaf.jpg"));
    // The same compressed data with a quarter turn asked for, so the two files differ in nothing
    // but the orientation.
    const std::vector<std::uint8_t> turned = withExifSegment(plain, exifBlock(6, true));
    for (const int threads : {1, 3, 15})
        for (const bool orient : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (orient ? ", turned" : ""));
            const std::vector<std::uint8_t>& file = orient ? turned : plain;
            Image image =
                vesk_tool::decodeImage(file.data(), file.size(), vesk_tool::defaultMaxPixels, true, threads, true);
            EXPECT_EQ(image.fineCounts != nullptr, threads > 1 && !orient);
            // Takes the counts out of the image, so that both calls below get the same image and
            // differ only in the last argument. Where none were made the pointer is null, and both
            // palettes come from the pixels.
            const auto counts = std::move(image.fineCounts);
            const auto fromCounts =
                vesk_tool::reductionPalette(image, vesk_tool::Method::Fine, 8, 0, nullptr, threads, counts.get());
            const auto fromPixels = vesk_tool::reductionPalette(image, vesk_tool::Method::Fine, 8, 0, nullptr, threads);
            // The size is asserted first because the next line compares eight entries in memory.
            // That comparison covers their order and roles as well as the colours.
            ASSERT_EQ(fromCounts.size(), 8u);
            EXPECT_EQ(std::memcmp(fromCounts.data(), fromPixels.data(), 8 * sizeof(VeskPaletteEntry)), 0);
        }
}

// The real vesk binary on real files: every command on the example photo,
// folding through palette files, the pipeline against the separate
// commands, batches, and bad input that must fail cleanly and write nothing.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "palette_file.h"
#include "pipeline.h"
#include "tool_support.h"
#include "vesk.hpp"

using tt::Outcome;
using tt::Scratch;
using vesk_tool::Image;

namespace {

// Several tests rely on this photo being 600 x 400, which is 240000 pixels.
const std::string coffee = tt::photo("coffee.png");

// A hand-made palette for the coffee photo: cream background, black,
// brown, and a tan that is to vanish into the background.
const char* coffeePaletteHex =
    "#F4EEE4 background\n#000000\n#6B3A1E\n#C8A27A to-background\n";

// Demands silence as well as status 0. Runs that may rightly print a note, such as a reduction
// that yields fewer colours, check the status themselves.
void expectSuccess(const Outcome& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "quiet when not on a terminal";
}

// One line, naming the file and the problem.
void expectFailure(const Outcome& run, int status, const std::string& file, const std::string& problem) {
    // The file and the problem are both looked up as plain substrings anywhere in the error
    // output, so a caller can pass any two texts that must appear.
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(problem), std::string::npos) << run.err;
}

std::vector<VeskPaletteEntry> paletteOf(const std::string& hex) {
    return vesk_tool::parsePalette(hex, "palette");
}

// The library called directly on the decoded file: what the tool must
// produce, if it hands the pixels over and back correctly.
Image replacedInProcess(Image image, const std::vector<VeskPaletteEntry>& palette) {
    // The image comes in by value, so the caller's copy stays as decoded and can serve again. The
    // step goes through applyStep, without the command line or a PNG in between.
    vesk_tool::Step step;
    step.operation = vesk_tool::Operation::Replace;
    step.palette = palette;
    vesk_tool::applyStep(image, step);
    return image;
}

// An ASSERT leaves only this helper, not the test that called it. The sizes are compared first,
// and the loop stops at the first difference instead of reporting every pixel. Whole words are
// compared, so an expected image made by the library must have its mark bytes cleared before.
void expectSameImage(const Image& a, const Image& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(a.alpha, b.alpha);
    for (std::size_t i = 0; i < a.words.size(); ++i)
        ASSERT_EQ(a.words[i], b.words[i]) << "first difference at pixel " << i;
}

TEST(Replace, MapsThePhotoOntoThePaletteFile) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    // One run through files and one in process, from the same palette text: a difference would lie
    // in reading, handing over or writing the pixels.
    expectSuccess(tt::vesk(s, {"replace", coffee, s.path("out.png"), "--palette", s.path("p.hex")}));
    const Image out = tt::decode(s.path("out.png"));
    expectSameImage(out, replacedInProcess(tt::decode(coffee), paletteOf(coffeePaletteHex)));
    // Tan was folded away; the other three are all there.
    EXPECT_EQ(tt::colorsOf(out), (std::set<std::uint32_t>{0xF4EEE4, 0x000000, 0x6B3A1E}));
}

// Folding reached through each palette format: the result equals mapping
// with tan as an ordinary colour and then painting tan in the background.
TEST(Replace, FoldsToBackgroundThroughEveryPaletteFormat) {
    Scratch s;
    std::vector<VeskPaletteEntry> unfoldedPalette = paletteOf(coffeePaletteHex);
    // Entry 3 is the tan. As a normal colour it now keeps the pixels nearest to it, which shows
    // exactly those that folding must move.
    unfoldedPalette[3].role = VESK_ROLE_NORMAL;
    Image expected = replacedInProcess(tt::decode(coffee), unfoldedPalette);
    std::size_t tanPixels = 0;
    // Carries out the folding by hand and counts the pixels it moves; with none, the test would
    // pass without testing anything.
    for (auto& w : expected.words)
        if (w == 0xC8A27A) w = 0xF4EEE4, ++tanPixels;
    ASSERT_GT(tanPixels, 1000u) << "the fixture must exercise folding";

    // The same four colours in three notations: #6B3A1E is 107, 58, 30 and #C8A27A is 200, 162,
    // 122. All three must lead to the one expected image.
    const std::pair<const char*, std::string> files[] = {
        {"p.hex", coffeePaletteHex},
        {"p.json", "{\"colors\": [{\"hex\": \"#F4EEE4\", \"role\": \"background\"}, \"#000000\","
                   " {\"rgb\": [107, 58, 30]}, {\"hex\": \"#C8A27A\", \"role\": \"to-background\"}]}"},
        {"p.gpl", "GIMP Palette\nName: coffee\n244 238 228 background\n0 0 0 black\n107 58 30\n"
                  "200 162 122 to-background\n"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        tt::writeText(s.path(name), text);
        const std::string out = s.path(std::string(name) + ".png");
        expectSuccess(tt::vesk(s, {"replace", "-p", s.path(name), coffee, out}));
        expectSameImage(tt::decode(out), expected);
    }
}

TEST(Replace, RefusesPaletteWhoseFoldingCannotHappen) {
    Scratch s;
    // With two backgrounds there is no single colour for the red to fold into, so the palette is
    // refused.
    tt::writeText(s.path("two.hex"), "#FFFFFF background\n#000000 background\n#FF0000 to-background\n");
    tt::writeText(s.path("empty.hex"), "# nothing\n");
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("o.png"), "-p", s.path("two.hex")}), 1,
                  "two.hex", "exactly one background");
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("o.png"), "-p", s.path("empty.hex")}), 1,
                  "empty.hex", "no colours");
    // The directory holds only the two palettes, so a refused run has left neither an output nor a
    // temporary file.
    EXPECT_EQ(s.files(), (std::set<std::string>{"empty.hex", "two.hex"}));
}

// Alpha stays out of the colour work and comes back byte for byte, also
// from a palette PNG with transparency.
TEST(Replace, KeepsAlphaUnchanged) {
    Scratch s;
    const Image photo = tt::decode(coffee);
    std::vector<std::uint8_t> rgba;
    // Builds an RGBA copy of the photo with an alpha that varies from pixel to pixel. 13 is odd,
    // so i * 13 % 256 runs through all 256 values in every 256 pixels, among them 0 for full
    // transparency and 255 for full opacity.
    for (std::size_t i = 0; i < photo.words.size(); ++i) {
        const std::uint32_t w = photo.words[i];
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
                                 static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(i * 13 % 256)});
    }
    tt::writePng(s.path("in.png"), photo.width, photo.height, PNG_FORMAT_RGBA, rgba.data());
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    expectSuccess(tt::vesk(s, {"replace", s.path("in.png"), s.path("out.png"), "-p", s.path("p.hex")}));
    // The expected image starts from the written file and not from the photo, since this one
    // carries the alpha that the output must bring back.
    const Image in = tt::decode(s.path("in.png"));
    const Image out = tt::decode(s.path("out.png"));
    // Without this, two empty alpha planes would count as unchanged.
    ASSERT_FALSE(in.alpha.empty());
    EXPECT_EQ(out.alpha, in.alpha);
    Image expected = replacedInProcess(in, paletteOf(coffeePaletteHex));
    // Invisible colours are not kept: fully transparent pixels are written black.
    for (std::size_t i = 0; i < in.alpha.size(); ++i)
        if (in.alpha[i] == 0) expected.words[i] = 0;
    // Only the colour words are compared here, since the alpha has been checked above.
    EXPECT_EQ(out.words, expected.words);
}

// ------------------------------------------------------- the other commands

// Each method gives, bit for bit, its export on the decoded file: fine the
// count asked, classic vesk_reduceColorsBm (at its threshold 110) or its
// palette at another threshold mapped by replacement.
TEST(Reduce, EachMethodIsItsExportBitForBit) {
    Scratch s;
    const Image in = tt::decode(coffee);
    struct Case {
        std::vector<std::string> flags;
        int colors;
    };
    // An empty flag list stands for the tool's defaults and is treated as fine. The loop reads the
    // method at position 1 and the threshold at position 3, so new cases must keep that order.
    const Case cases[] = {
        {{}, 1}, {{}, 8}, {{"--method", "fine"}, 16}, {{"-m", "classic"}, 2},
        {{"--method", "classic"}, 8}, {{"--method", "classic", "--threshold", "60"}, 16},
    };
    int n = 0;
    for (const Case& c : cases) {
        const bool classic = !c.flags.empty() && c.flags[1] == "classic";
        const int threshold = c.flags.size() > 2 ? std::stoi(c.flags[3]) : 110;
        SCOPED_TRACE((classic ? "classic " : "fine ") + std::to_string(c.colors) + " T " + std::to_string(threshold));
        const std::string out = s.path("r" + std::to_string(n++) + ".png");
        std::vector<std::string> args = {"reduce", coffee, out, "--colors", std::to_string(c.colors)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Outcome run = tt::vesk(s, args);
        // Only the status is checked at this point; whether a note is allowed depends on the
        // colours counted below.
        EXPECT_EQ(run.status, 0) << run.err;
        const Image reduced = tt::decode(out);
        EXPECT_EQ(reduced.width, 600);
        EXPECT_EQ(reduced.height, 400);
        Image expected = in;
        VeskPixel* pixels = reinterpret_cast<VeskPixel*>(expected.words.data());
        // For the classic method this goes in as the count asked for, and the library may change
        // it; for fine it is replaced by the return value.
        std::int32_t delivered = c.colors;
        if (!classic) {
            delivered = vesk_reduceFineBm(pixels, in.width, in.height, c.colors);
            EXPECT_EQ(delivered, c.colors);
        } else if (threshold == 110) {
            ASSERT_EQ(vesk_reduceColorsBm(pixels, in.width, in.height, &delivered), 1);
        } else {
            std::vector<VeskPaletteEntry> palette(256);
            // Palette generation needs the untouched pixels, so it runs before the replacement
            // that overwrites them in place. The buffer has room for 256 entries.
            const int made = vesk_palleteCreateBm(palette.data(), threshold, pixels, in.width, in.height);
            ASSERT_GT(made, 0);
            // Taking the smaller number cuts the palette to its leading entries when more were
            // made than asked, and avoids unfilled entries when fewer were made.
            ASSERT_EQ(vesk_colorReplaceFBm(pixels, in.width * in.height, palette.data(), std::min(made, c.colors)), 1);
        }
        // The library leaves a value in the top byte of each word that a decoded PNG does not
        // have; it is cleared before the comparison.
        for (auto& w : expected.words) w &= 0xFFFFFF;
        expectSameImage(reduced, expected);
        // Quiet unless fewer colours came out than asked.
        const std::size_t colors = tt::colorsOf(reduced).size();
        EXPECT_LE(colors, static_cast<std::size_t>(c.colors));
        // Holds in both directions: a full count must be silent, and a smaller one must be
        // announced.
        EXPECT_EQ(run.err.empty(), colors == static_cast<std::size_t>(c.colors)) << run.err;
    }
}

// In process, the fine reduce step goes by colour alone and leaves every
// mark byte 0 (applyStep clears none for it), whatever marks it is given.
TEST(Reduce, FineStepReadsNoMarksAndLeavesNone) {
    Image marked = tt::decode(coffee);
    Image expected = marked;
    // The reference run gets pixels with clean marks. Its own marks are cleared afterwards, while
    // those of the other image are not, so the comparison also shows that the step left them 0.
    ASSERT_EQ(vesk_reduceFineBm(reinterpret_cast<VeskPixel*>(expected.words.data()), expected.width,
                                expected.height, 8),
              8);
    for (auto& w : expected.words) w &= 0xFFFFFF;
    std::uint32_t k = 0;
    // Because 37 is odd, k * 37 & 0xFF takes all 256 values in turn, so every possible mark
    // occurs.
    for (auto& w : marked.words) w |= (k++ * 37u & 0xFFu) << 24;
    vesk_tool::applyStep(marked, vesk_tool::parseStep("reduce:8"), nullptr, nullptr, 3);
    expectSameImage(marked, expected);
}

// Fewer colours than asked is no error, but one line says so and why.
TEST(Reduce, SaysWhenFewerColorsComeOut) {
    Scratch s;
    // The image has 600 pixels: 200 red ones (200, 20, 20), then 100 dark ones at 40, and 300
    // light ones at 250. That makes exactly three colours, whatever count is asked.
    std::vector<std::uint8_t> rgb(30 * 20 * 3, 250);
    for (std::size_t i = 0; i < 200 * 3; ++i) rgb[i] = i % 3 == 0 ? 200 : 20;  // a red band
    for (std::size_t i = 200 * 3; i < 300 * 3; ++i) rgb[i] = 40;            // and a dark one
    tt::writePng(s.path("three.png"), 30, 20, PNG_FORMAT_RGB, rgb.data());
    struct Case {
        std::vector<std::string> args;
        // Covers the note from reduce, from a pipeline step and from palette, and last the classic
        // method, which gives another reason for the shortfall.
        std::string says;
    } cases[] = {
        {{"reduce", s.path("three.png"), s.path("o1.png"), "--colors", "8"},
         "three.png: 3 colours of 8 asked: the image has no more distinct colours"},
        {{"run", s.path("three.png"), s.path("o2.png"), "reduce:5"}, "3 colours of 5 asked"},
        {{"palette", s.path("three.png"), "--colors", "6"}, "3 colours of 6 asked"},
        {{"reduce", tt::photo("large/Path.jpg"), s.path("o3.png"), "--method", "classic"},
         "Path.jpg: 2 colours of 8 asked: the classic method keeps only colours that stand for at least"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome run = tt::vesk(s, c.args);
        EXPECT_EQ(run.status, 0);
        // One line even though the run succeeded: the note stands alone, with no second message.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // The file written really has the three colours that the note speaks of.
    EXPECT_EQ(tt::colorsOf(tt::decode(s.path("o1.png"))).size(), 3u);
}

// The fine method delivers every colour asked for on the real photos, up to
// the largest palette (each has far more than 256 distinct colours).
TEST(Reduce, FineGivesTheCountAskedOnThePhotos) {
    Scratch s;
    for (const char* name : {"EveningGlow", "OneStandsOut", "FallenLeaf", "Path"})
        for (const int n : {64, 256}) {
            // Names photo and count, so a failure among the eight runs can be told apart.
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(n));
            const std::string out = s.path(std::string(name) + std::to_string(n) + ".png");
            const Outcome run = tt::vesk(s, {"reduce", tt::photo(std::string("large/") + name + ".jpg"), out,
                                             "--colors", std::to_string(n)});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            // Counts the colours in the decoded output, so a colour that is in the palette but
            // that no pixel uses would be missed here and fail the test.
            EXPECT_EQ(tt::colorsOf(tt::decode(out)).size(), static_cast<std::size_t>(n));
        }
}

// Each format read back gives the palette that the library makes; the
// palette of --colors N used with replace gives what reduce gives, for
// both methods.
TEST(Palette, EveryFormatReadsBackToTheLibrarysPalette) {
    Scratch s;
    const std::vector<VeskPaletteEntry> library = vesk_tool::generatePalette(tt::decode(coffee), 110);
    // At least eight entries are needed, so that asking classic for 8 colours further down really
    // cuts a longer palette.
    ASSERT_GE(library.size(), 8u);
    ASSERT_EQ(library[0].role, VESK_ROLE_BACKGROUND);
    const Image in = tt::decode(coffee);
    std::vector<VeskPaletteEntry> fine(256);
    // The buffer starts at 256 entries and is then shrunk to the number returned, so that it can
    // be compared as a whole with a parsed palette.
    fine.resize(static_cast<std::size_t>(vesk_paletteFineBm(
        fine.data(), 8, reinterpret_cast<const VeskPixel*>(in.words.data()), in.width, in.height)));
    ASSERT_EQ(fine.size(), 8u);
    // Each format is tried in two ways: chosen by the extension of the output file with the
    // classic palette, and by --format on standard output with the palette of the default method.
    for (const char* format : {"gpl", "json", "hex"}) {
        SCOPED_TRACE(format);
        const std::string file = s.path(std::string("p.") + format);
        expectSuccess(tt::vesk(s, {"palette", coffee, "--method", "classic", "-o", file}));  // format from the extension
        EXPECT_EQ(vesk_tool::readPaletteFile(file), library);
        const Outcome toStdout = tt::vesk(s, {"palette", coffee, "--format", format});
        expectSuccess(toStdout);
        // No count was given on the command line, so this also fixes the defaults as the fine
        // method with 8 colours.
        EXPECT_EQ(vesk_tool::parsePalette(toStdout.out, "stdout"), fine);
    }
    // Goes the long way for both methods, palette to a file and then mapping with it, and compares
    // with what reduce makes in one run. The tag keeps the files of the two methods apart.
    for (const char* method : {"fine", "classic"}) {
        SCOPED_TRACE(method);
        const std::string tag = method;
        expectSuccess(tt::vesk(s, {"palette", coffee, "-m", method, "--colors", "8", "-o", s.path(tag + ".hex")}));
        expectSuccess(tt::vesk(s, {"reduce", coffee, s.path(tag + "-reduced.png"), "-m", method, "--colors", "8"}));
        const Image reduced = tt::decode(s.path(tag + "-reduced.png"));
        if (tag == "classic") {
            // Classic maps by the exact replacement, which `vesk replace` is.
            expectSuccess(tt::vesk(s, {"replace", coffee, s.path(tag + "-replaced.png"), "-p", s.path(tag + ".hex")}));
            expectSameImage(tt::decode(s.path(tag + "-replaced.png")), reduced);
        } else {
            // Fine maps by its own nearest-entry mapping.
            const std::vector<VeskPaletteEntry> written = vesk_tool::readPaletteFile(s.path(tag + ".hex"));
            Image mapped = tt::decode(coffee);
            // The entries come from the palette file, so anything the file format lost would show
            // as a difference from the reduced image.
            ASSERT_EQ(vesk::mapFineBm(reinterpret_cast<VeskPixel*>(mapped.words.data()),
                                      static_cast<int32_t>(mapped.words.size()), written.data(),
                                      static_cast<int32_t>(written.size()), 1),
                      1);
            for (std::uint32_t& w : mapped.words) w &= 0x00FFFFFFu;
            expectSameImage(mapped, reduced);
        }
    }
}

TEST(Despeckle, KeepsSizeAndInventsNoColor) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    // Spot removal is meant for few colours: run it on a mapped photo.
    expectSuccess(tt::vesk(s, {"replace", coffee, s.path("flat.png"), "-p", s.path("p.hex")}));
    // Run without options; the library call below uses the tool's default constants, so the test
    // also ties the command to them.
    expectSuccess(tt::vesk(s, {"despeckle", s.path("flat.png"), s.path("out.png")}));
    const Image flat = tt::decode(s.path("flat.png"));
    const Image out = tt::decode(s.path("out.png"));
    Image expected = flat;
    ASSERT_EQ(vesk_dellSmallSpotsBm(reinterpret_cast<VeskPixel*>(expected.words.data()), flat.width,
                                    flat.height, vesk_tool::defaultSpotFactor,
                                    vesk_tool::defaultColorThreshold), 1);
    for (auto& w : expected.words) w &= 0xFFFFFF;
    expectSameImage(out, expected);
    const auto before = tt::colorsOf(flat), after = tt::colorsOf(out);
    // std::includes needs both ranges sorted, which the sets provide. It accepts colours that
    // vanish but not one that was absent before.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    EXPECT_NE(out.words, flat.words) << "the defaults must remove some specks of a mapped photo";
}

TEST(Smooth, MatchesTheLibraryAndRefusesTinyImages) {
    Scratch s;
    // A gradient floor of 40 differs from the 100 that the pipeline test shows to be the default,
    // so a flag that got lost would change the result.
    expectSuccess(tt::vesk(s, {"smooth", coffee, s.path("out.png"), "--gradient-floor", "40"}));
    Image expected = tt::decode(coffee);
    ASSERT_EQ(vesk_filterSEP2Bm(reinterpret_cast<VeskPixel*>(expected.words.data()), expected.width,
                                expected.height, 0, 40), 1);
    for (auto& w : expected.words) w &= 0xFFFFFF;
    expectSameImage(tt::decode(s.path("out.png")), expected);

    // A black image 4 wide and 9 high, one byte per pixel. The short side alone is enough for the
    // refusal.
    const std::uint8_t grey[4 * 9] = {};
    tt::writePng(s.path("tiny.png"), 4, 9, PNG_FORMAT_GRAY, grey);
    expectFailure(tt::vesk(s, {"smooth", s.path("tiny.png"), s.path("tiny-out.png")}), 1, "tiny.png",
                  "too small to smooth");
    EXPECT_FALSE(tt::fs::exists(s.path("tiny-out.png")));
}

// -------------------------------------------------------------- pipeline

// One process and no intermediate files give what the separate commands,
// each writing and reading a PNG, give.
// Runs the commands one after another, each reading the PNG the one before
// wrote; returns the last output.
std::string chain(const Scratch& s, const std::string& input,
                  const std::vector<std::vector<std::string>>& commands, const std::string& tag) {
    std::string current = input;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The names are the tag and the index of the command, such as case0-2.png for the third
        // one; the pipeline test later opens that file by name.
        const std::string next = s.path(tag + std::to_string(i) + ".png");
        std::vector<std::string> args = commands[i];
        // Input and output go in right after the command name: reduce --colors 8 becomes reduce IN
        // OUT --colors 8. The list works on a copy, so the caller's commands stay as they are.
        args.insert(args.begin() + 1, {current, next});
        expectSuccess(tt::vesk(s, args));
        current = next;
    }
    return current;
}

TEST(Run, PipelineEqualsTheSeparateCommands) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    struct Case {
        std::string input;
        std::vector<std::string> steps;
        std::vector<std::vector<std::string>> commands;
    };
    // In each case, steps and commands must describe the same work with the same values. The first
    // case has to remain the coffee photo with three commands, because the check of the defaults
    // after the loop uses its last output.
    const Case cases[] = {
        // The usual preparation for tracing, as the README shows it.
        {coffee,
         {"smooth:100", "reduce:8", "despeckle:5,10"},
         {{"smooth", "--gradient-floor", "100"},
          {"reduce", "--colors", "8"},
          {"despeckle", "--spot-factor", "5", "--color-threshold", "10"}}},
        // The classic method as a step and as a command.
        {coffee,
         {"reduce:6,classic,80", "despeckle:3"},
         {{"reduce", "--colors", "6", "--method", "classic", "--threshold", "80"}, {"despeckle", "--spot-factor", "3"}}},
        // A JPEG, a palette file, a despeckle value left to its default.
        {tt::photo("rocket.jpg"),
         {"smooth:30", "replace:" + s.path("p.hex"), "despeckle:2"},
         {{"smooth", "-g", "30"}, {"replace", "-p", s.path("p.hex")}, {"despeckle", "--spot-factor", "2"}}},
    };
    // Numbers the cases, so that their files do not overwrite each other in the shared directory.
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input);
        const std::string tag = "case" + std::to_string(n++) + "-";
        const std::string separate = chain(s, k.input, k.commands, tag);
        std::vector<std::string> run = {"run", k.input, s.path(tag + "piped.png")};
        run.insert(run.end(), k.steps.begin(), k.steps.end());
        expectSuccess(tt::vesk(s, run));
        expectSameImage(tt::decode(s.path(tag + "piped.png")), tt::decode(separate));
    }
    // The documented defaults: run without steps is that preparation, and so
    // are the single commands without flags.
    const std::string prepared = s.path("case0-2.png");
    // Compares the run without steps with the output of the explicit values in the first case; a
    // changed default in only one of the two places makes this fail.
    expectSuccess(tt::vesk(s, {"run", coffee, s.path("default-run.png")}));
    expectSameImage(tt::decode(s.path("default-run.png")), tt::decode(prepared));
    // The same three commands without a single flag, which ties the defaults of each command to
    // those of the pipeline.
    const std::string plain = chain(s, coffee, {{"smooth"}, {"reduce"}, {"despeckle"}}, "plain-");
    expectSameImage(tt::decode(plain), tt::decode(prepared));
}

// Every thread count gives the bytes of one thread, for the default steps
// and for the classic palette; the count is checked like any number.
TEST(Run, ThreadCountsGiveTheSameFile) {
    Scratch s;
    const std::string photo = tt::photo("large/EveningGlow.jpg");
    // The files made with one thread are the reference for the image and for the palette.
    expectSuccess(tt::vesk(s, {"run", photo, s.path("t1.png"), "--threads", "1"}));
    expectSuccess(tt::vesk(s, {"palette", photo, "--method", "classic", "-o", s.path("t1.gpl"), "--threads", "1"}));
    for (const std::string threads : {"3", "15"}) {
        SCOPED_TRACE(threads + " threads");
        expectSuccess(tt::vesk(s, {"run", photo, s.path("t" + threads + ".png"), "--threads", threads}));
        // Compares the files byte by byte and not just the pixels, so the encoding of the PNG must
        // not depend on the thread count either.
        EXPECT_EQ(tt::readBytes(s.path("t" + threads + ".png")), tt::readBytes(s.path("t1.png")));
        expectSuccess(tt::vesk(s, {"palette", photo, "--method", "classic", "-o", s.path("t" + threads + ".gpl"),
                                   "--threads", threads}));
        EXPECT_EQ(tt::readBytes(s.path("t" + threads + ".gpl")), tt::readBytes(s.path("t1.gpl")));
    }
    // Just below the range, just above it, and not a number. Each is a usage mistake with status
    // 2.
    for (const std::string bad : {"0", "65", "x"}) {
        const Outcome run = tt::vesk(s, {"reduce", photo, s.path("bad.png"), "--threads", bad});
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_NE(run.err.find("--threads must be a whole number from 1 to 64"), std::string::npos) << run.err;
    }
}

// ---------------------------------------------------------------- batches

TEST(Batch, ParallelJobsGiveTheSingleResultsAndOneBadInputSpoilsOnlyItself) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    tt::writeText(s.path("bad.png"), "not an image\n");
    // The bad file stands fourth of five, so with three jobs there are images before and after it
    // that must still be written.
    const std::vector<std::string> inputs = {coffee, tt::photo("rocket.jpg"), tt::photo("chelsea.png"),
                                             s.path("bad.png"), tt::photo("astronaut.png")};
    std::vector<std::string> args = {"replace", "-p", s.path("p.hex"), "-j", "3", "-v", "-o",
                                     s.path("out/")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    const Outcome batch = tt::vesk(s, args);
    // One failed input is enough for status 1, although the other four were written.
    EXPECT_EQ(batch.status, 1);
    // A summary per good image, one error line for the bad one, the closing line.
    EXPECT_NE(batch.err.find("rocket.jpg -> " + s.path("out/rocket.png") + ": 640 x 427, "),
              std::string::npos) << batch.err;
    // Four summaries, one error and the closing line make six.
    EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 6) << batch.err;
    EXPECT_NE(batch.err.find("vesk replace: 4 written, 1 failed, 0 skipped, "), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("bad.png: not an image of a known format"), std::string::npos) << batch.err;
    for (const std::string file : {"coffee.png", "rocket.jpg", "chelsea.png", "astronaut.png"}) {
        SCOPED_TRACE(file);
        // The batch names its outputs after the input without its extension: rocket.jpg becomes
        // out/rocket.png.
        const std::string stem = file.substr(0, file.find('.'));
        // single.png is written anew in each round; it is not the input, so no --force is needed.
        expectSuccess(tt::vesk(s, {"replace", "-p", s.path("p.hex"), tt::photo(file), s.path("single.png")}));
        expectSameImage(tt::decode(s.path("out/" + stem + ".png")), tt::decode(s.path("single.png")));
    }
    EXPECT_FALSE(tt::fs::exists(s.path("out/bad.png")));
}

TEST(Batch, RefusesOutputsThatCollide) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    // The copy differs from the photo only in its directory and extension, so both inputs lead to
    // out/coffee.png.
    tt::fs::copy_file(coffee, s.path("coffee.jpg"));
    const Outcome run = tt::vesk(s, {"replace", "-p", s.path("p.hex"), "-o", s.path("out"), coffee,
                                 s.path("coffee.jpg")});
    // Neither text is the usual pair of file and problem: the first is the message, the second the
    // output name in it. Status 2 marks this as a mistake in the command, and no input is
    // converted.
    expectFailure(run, 2, "would both be written to", "coffee.png");
    EXPECT_FALSE(tt::fs::exists(s.path("out/coffee.png")));
}

// ------------------------------------------------------------- bad input

struct BadInput {
    // Also the name of the file that is written, so the error line must contain it.
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A part of the expected message, searched for as it stands.
    std::string problem;
};

// Returns a copy whose frame header claims another size; the picture data stays the same. The
// search starts after the two bytes of the start marker and looks for FF C0 (baseline) or FF C2
// (progressive). Behind the marker come two length bytes and one for precision, so height is at +5
// and width at +7, high byte first: 30000 is stored as 75 30 in hex.
std::vector<std::uint8_t> withJpegSize(std::vector<std::uint8_t> jpeg, int width, int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    // Records a failure but does not stop, so the bytes are returned unchanged.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// Writes another size into the IHDR chunk. The signature takes 8 bytes, length and type 4 each, so
// width starts at 16 and height at 20, high byte first: 100000 becomes 00 01 86 A0. The data must
// hold at least the 33 bytes up to the end of that chunk.
std::vector<std::uint8_t> withPngSize(std::vector<std::uint8_t> png, std::uint32_t width,
                                      std::uint32_t height) {
    for (int k = 0; k < 4; ++k) {
        png[16 + k] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
        png[20 + k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
    }
    // The 17 bytes are 4 of type and 13 of data; the checksum is stored right behind them at 29.
    // Without the new value the file would count as corrupt and the size limit would not be
    // reached.
    const uLong crc = crc32(0, png.data() + 12, 17);  // chunk type and data of IHDR
    for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
    return png;
}

TEST(BadInput, FailsWithOneClearLineAndWritesNothing) {
    const std::vector<std::uint8_t> png = tt::readBytes(coffee);
    const std::vector<std::uint8_t> jpeg = tt::readBytes(tt::photo("rocket.jpg"));
    std::vector<std::uint8_t> badCrc = png;
    // IHDR ends at byte 33 and the next chunk's length takes 33 to 36, so byte 40 is the last
    // letter of its type. The stored checksum covers the type and no longer matches.
    badCrc[40] ^= 0x55;  // inside the first chunk after IHDR
    // Each file is broken in one way and has its own message. 100000 x 100000 is 10000000000, more
    // than 32 bits can hold, so the exact number in the message also tests the multiplication.
    const std::vector<BadInput> cases = {
        {"half.png", {png.begin(), png.begin() + static_cast<long>(png.size() / 2)}, "truncated PNG"},
        {"signature-only.png", {png.begin(), png.begin() + 8}, "truncated PNG"},
        {"text.png", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an image of a known format"},
        {"empty.png", {}, "empty file"},
        {"crc.png", badCrc, "corrupt PNG"},
        {"huge.jpg", withJpegSize(jpeg, 30000, 30000),
         "image of 30000 x 30000 = 900000000 pixels is above the limit of 268435456"},
        {"huge.png", withPngSize(png, 100000, 100000), "10000000000 pixels is above the limit"},
        {"half.jpg", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)}, "truncated JPEG"},
    };
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    for (const BadInput& k : cases) {
        SCOPED_TRACE(k.name);
        tt::writeBytes(s.path(k.name), k.bytes);
        expectFailure(tt::vesk(s, {"replace", s.path(k.name), s.path("out.png"), "-p", s.path("p.hex")}),
                      1, k.name, k.problem);
        // Checked in every round, so a stray output is blamed on the case that made it.
        EXPECT_FALSE(tt::fs::exists(s.path("out.png")));
    }
    std::set<std::string> expected = {"p.hex"};
    // The directory may hold the palette and the bad inputs themselves and nothing else.
    for (const BadInput& k : cases) expected.insert(k.name);
    EXPECT_EQ(s.files(), expected) << "no output and no temporary file left behind";
}

TEST(BadInput, MissingFilesUnwritableOutputsAndTheSizeLimit) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    // An ordinary file that is used below as if it were a directory.
    tt::writeText(s.path("plain"), "a file, not a directory\n");
    const std::string p = s.path("p.hex");
    expectFailure(tt::vesk(s, {"replace", s.path("missing.png"), s.path("o.png"), "-p", p}), 1,
                  "missing.png", "cannot open: No such file or directory");
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("no/such/dir/o.png"), "-p", p}), 1,
                  "no/such/dir/o.png", "cannot write: No such file or directory");
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("plain/o.png"), "-p", p}), 1, "plain/o.png",
                  "cannot write: Not a directory");
    // The photo has 600 x 400 = 240000 pixels: one less is refused here and the exact number
    // passes below, so the limit itself is still allowed.
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("o.png"), "-p", p, "--max-pixels", "239999"}), 1,
                  "coffee.png", "240000 pixels is above the limit of 239999");
    expectSuccess(tt::vesk(s, {"replace", coffee, s.path("o.png"), "-p", p, "--max-pixels", "240000"}));
    // o.png comes from the last run alone; the failed runs before it have left nothing.
    EXPECT_EQ(s.files(), (std::set<std::string>{"p.hex", "plain", "o.png"}));
}

// Writing over the input needs --force; then the input is replaced whole.
TEST(BadInput, OverwritingTheInputNeedsForce) {
    Scratch s;
    tt::writeText(s.path("p.hex"), coffeePaletteHex);
    // Works on a copy, so the fixture is not overwritten when --force is given.
    tt::fs::copy_file(coffee, s.path("in.png"));
    const auto original = tt::readBytes(s.path("in.png"));
    expectFailure(tt::vesk(s, {"replace", s.path("in.png"), s.path("in.png"), "-p", s.path("p.hex")}), 2,
                  "in.png", "use --force");
    // The refusal must come before anything is written: the bytes are the same as before.
    EXPECT_EQ(tt::readBytes(s.path("in.png")), original);
    expectSuccess(tt::vesk(s, {"replace", "-f", s.path("in.png"), s.path("in.png"), "-p", s.path("p.hex")}));
    // The expected image is made from the fixture, since in.png no longer holds the original
    // picture.
    expectSameImage(tt::decode(s.path("in.png")),
                    replacedInProcess(tt::decode(coffee), paletteOf(coffeePaletteHex)));
}

TEST(Usage, MistakesExitWithTwoAndSayWhatWasExpected) {
    Scratch s;
    // Each entry pairs a command line with a part of the message it must cause. The palette x is
    // not created by this test, and an unreadable file would give status 1, so these mistakes have
    // to be found before any file is opened.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"replace", coffee, "o.png"}, "--palette FILE is required"},
        {{"replace", coffee, "-p"}, "option '-p' needs a value"},
        {{"replace", "--bogus", coffee, "o.png", "-p", "x"}, "unknown option '--bogus'"},
        {{"replace", coffee, "-p", "x"}, "expected IN OUT"},
        {{"replace", coffee, "a.png", "b.png", "-p", "x"}, "several inputs need -o DIR"},
        {{"replace", coffee, "o.png", "-p", "x", "--jobs", "0"}, "--jobs must be a whole number from 1"},
        {{"replace", coffee, "o.png", "-p", "x", "--max-pixels", "1e9"}, "--max-pixels must be a whole number"},
        {{"run", coffee, "o.png", "replace"}, "replace:FILE"},
        {{"run", coffee, "o.png", "reduce:x"}, "step 'reduce:x'"},
        {{"reduce", coffee, "o.png", "--colors", "257"}, "--colors must be a whole number from 1 to 256"},
        {{"reduce", coffee, "o.png", "--method", "best"}, "--method must be fine or classic, not 'best'"},
        {{"reduce", coffee, "o.png", "--threshold", "80"}, "--threshold is the classic method's merge threshold"},
        {{"palette", coffee, "-t", "80"}, "add --method classic"},
        {{"run", coffee, "o.png", "reduce:8,best"}, "step 'reduce:8,best': expected reduce:N"},
        {{"run", coffee, "o.png", "reduce:8,fine,80"}, "step 'reduce:8,fine,80'"},
        {{"palette", coffee, "--format", "png"}, "--format must be gpl, json, hex, act, ase or aco"},
        {{"despeckle", coffee, "o.png", "--color-threshold", "-2"}, "from -1 to 441"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args[0] + " " + message);
        const Outcome run = tt::vesk(s, args);
        // Status 2 sets a wrong command line apart from the 1 given for files that cannot be
        // processed.
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
    // Help that was asked for is a success: it goes to standard output with status 0, and the
    // missing IN and OUT are no mistake.
    const Outcome help = tt::vesk(s, {"run", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vesk run IN OUT [STEP...]"), std::string::npos);
}

}  // namespace

// The command line as a user meets it: option forms, "--", and the message
// and exit status of every kind of mistake.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
// GCC 12 warns of a maybe-uninitialised std::function inside libstdc++'s
// regex compiler at -O2 with the sanitizers on: a known false positive there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <sstream>

#include "options.h"
#include "palette_file.h"
#include "pipeline.h"
#include "tool_error.h"
#include "tool_support.h"

using tt::Outcome;
using tt::Scratch;
using vesk_tool::Image;
using vesk_tool::Option;
using vesk_tool::ParsedArgs;

namespace {

const std::string coffee = tt::photo("coffee.png");

const std::vector<Option> someOptions = {
    {"output", 'o', "PATH", ""}, {"jobs", 'j', "N", ""}, {"colors", 'c', "N", ""},
    {"force", 'f', "", ""},      {"verbose", 'v', "", ""}, {"color-threshold", 0, "D", ""},
};

// Every spelling of an option gives the same parse.
TEST(Options, EverySpellingOfAValueOrFlag) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> values;
        std::set<std::string> flags;
        std::vector<std::string> positionals;
    };
    const Case cases[] = {
        {{"-j", "1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"-j1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"--jobs=1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"--jobs", "1", "a"}, {{"jobs", "1"}}, {}, {"a"}},
        {{"-oout/", "a"}, {{"output", "out/"}}, {}, {"a"}},
        {{"-o", "out/", "a"}, {{"output", "out/"}}, {}, {"a"}},
        {{"--output=", "a"}, {{"output", ""}}, {}, {"a"}},             // an empty value, said so
        {{"-fv", "a"}, {}, {"force", "verbose"}, {"a"}},                 // bundled flags
        {{"-fvj3", "a"}, {{"jobs", "3"}}, {"force", "verbose"}, {"a"}},  // flags, then a value
        {{"--color-threshold", "-1"}, {{"color-threshold", "-1"}}, {}, {}},  // a negative value
        {{"-c", "2", "--colors=5"}, {{"colors", "5"}}, {}, {}},          // the last one wins
        {{"-", "b"}, {}, {}, {"-", "b"}},                                // "-" is a file name
        {{"a", "--", "-x.png", "--force"}, {}, {}, {"a", "-x.png", "--force"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args));
        const ParsedArgs parsed = vesk_tool::parseArguments(k.args, someOptions);
        EXPECT_EQ(parsed.values, k.values);
        EXPECT_EQ(parsed.flags, k.flags);
        EXPECT_EQ(parsed.positionals, k.positionals);
    }
    const ParsedArgs dashes = vesk_tool::parseArguments({"a", "--", "b"}, someOptions);
    EXPECT_FALSE(dashes.literal(0));
    EXPECT_TRUE(dashes.literal(1));
}

TEST(Options, MistakesNameTheArgument) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--colours", "3"}, "unknown option '--colours'; did you mean --colors?"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-fx"}, "unknown option '-x' in '-fx'"},
        {{"-j"}, "option '-j' needs a value (N)"},
        {{"--jobs"}, "option '--jobs' needs a value (N)"},
        {{"-o", "--force"}, "option '-o' needs a value (PATH), not the option '--force'"},
        {{"--force=yes"}, "option --force takes no value, not 'yes'"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            vesk_tool::parseArguments(args, someOptions);
            ADD_FAILURE() << "accepted";
        } catch (const vesk_tool::UsageError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(vesk_tool::closestName("jbos", {"jobs", "colors"}), "jobs");
    EXPECT_EQ(vesk_tool::closestName("verb", {"verbose", "version"}), "verbose");  // a prefix
    EXPECT_EQ(vesk_tool::closestName("xyz", {"jobs", "colors"}), "");
}

// The real binary: each mistake is one line on standard error that names
// what was wrong, exit status 2, and nothing written.
TEST(Usage, EveryMistakeIsOneLineNamingTheArgumentWithStatusTwo) {
    Scratch s;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'; the commands are reduce, palette,"},
        {{"redcue"}, "(did you mean reduce?)"},
        {{"reduce"}, "expected IN OUT, got no file"},
        {{"reduce", coffee}, "got only '" + coffee + "'; name the output, or give -o PATH"},
        {{"reduce", coffee, "a.png", "b.png"}, "unexpected 'b.png' after IN OUT"},
        {{"palette", coffee, "p.gpl"}, "the palette goes to standard output or to -o FILE (vesk palette " +
                                           coffee + " -o p.gpl)"},
        {{"palette", coffee, "b.jpg"}, "the palette goes to standard output or to -o FILE (vesk palette " +
                                           coffee + " -o palette.gpl)"},
        {{"run", coffee, "o.png", "blur:3"}, "unknown step 'blur:3'; the steps are smooth:G, reduce:N, "
                                             "despeckle:F,D, replace:FILE"},
        {{"run", coffee, "o.png", "blur"}, "unknown step 'blur'; the steps are"},
        {{"run", coffee, "o.png", "smoth:3"}, "unknown step 'smoth:3' (did you mean smooth?)"},
        {{"run", "blur:3", coffee, "o.png"}, "unknown step 'blur:3'"},
        {{"reduce", coffee, "o.png", "--colours", "3"}, "did you mean --colors?"},
        {{"reduce", coffee, "o.png", "-j0"}, "--jobs must be a whole number from 1 to 256, not '0'"},
        {{"reduce", coffee, "o.png", "--colors=many"}, "--colors must be a whole number from 1 to 256, not 'many'"},
        {{"reduce", coffee, "-o"}, "option '-o' needs a value (PATH)"},
        {{"reduce", "-o", "--force", coffee}, "not the option '--force'"},
        {{"reduce", "-o", "out/"}, "-o out/ given, but no input file"},
        {{"smooth", coffee, "o.png", "--quiet=1"}, "option --quiet takes no value, not '1'"},
        {{"reduce", coffee, "-o", ""}, "-o needs a file or directory name, not ''"},
        {{"reduce", coffee, "o.png", "reduce:4"}, "'reduce:4' is a step of vesk run (vesk run IN OUT reduce:4); "
                                                  "vesk reduce takes its values as options"},
        {{"help", "frob"}, "unknown command 'frob'"},
        {{"-v", "reduce", coffee, "o.png"}, "'-v' before the command; options go after it"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Outcome run = tt::vesk(s, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// The forms that used to be refused or misread now do what they say.
TEST(Usage, AttachedValuesDirectoriesAndDashedFileNames) {
    Scratch s;
    tt::fs::copy_file(coffee, s.path("-dash.png"));
    // -j1, --colors=3 and "--" before a file name that starts with "-".
    Outcome run = tt::vesk(s, {"reduce", "-j1", "--colors=3", "--", "-dash.png", "-out.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("-out.png"))).size(), 3u);
    // -o out/ with one input makes the directory and names the output after
    // the input; "run" takes its steps before "--".
    run = tt::vesk(s, {"run", "reduce:2", "-o", "out/", "--", "-dash.png"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("out/-dash.png"))).size(), 2u);
    // After "--" a step's name is a file name.
    tt::fs::copy_file(coffee, s.path("reduce"));
    run = tt::vesk(s, {"run", "-c", "-o", "flat/", "--", "reduce"});
    EXPECT_EQ(run.status, 2) << "-c is no option of run";
    run = tt::vesk(s, {"run", "reduce:4", "-oflat/", "--", "reduce"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LE(tt::colorsOf(tt::decode(s.path("flat/reduce.png"))).size(), 4u);
}

// Palettes saved by Windows editors (CRLF) or old Mac ones (CR) read as
// the same entries, and a mistake is still reported on its own line.
TEST(PaletteLineEnds, CrlfAndCrReadLikeLf) {
    const std::vector<VeskPaletteEntry> entries = {{228, 238, 244, VESK_ROLE_BACKGROUND}, {0, 0, 0, VESK_ROLE_NORMAL},
                                               {122, 162, 200, VESK_ROLE_TO_BACKGROUND}};
    auto replaced = [](std::string text, const std::string& end) {
        std::string out;
        for (char c : text) out += c == '\n' ? end : std::string(1, c);
        return out;
    };
    for (auto format : {vesk_tool::PaletteFormat::Gpl, vesk_tool::PaletteFormat::Json,
                        vesk_tool::PaletteFormat::Hex}) {
        const std::string lf = vesk_tool::formatPalette(entries, format, "mine");
        ASSERT_NE(lf.find('\n'), std::string::npos);
        for (const char* end : {"\r\n", "\r"}) {
            SCOPED_TRACE(::testing::PrintToString(replaced(lf, end)));
            EXPECT_EQ(vesk_tool::parsePalette(replaced(lf, end), "p"), entries);
        }
    }
    for (const std::string text : {"#FFFFFF\r#000000\r#12345\r", "#FFFFFF\r\n\r\n#12345\r\n",
                                   "GIMP Palette\r0 0 0\r1 2\r"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        try {
            vesk_tool::parsePalette(text, "p");
            ADD_FAILURE() << "accepted";
        } catch (const vesk_tool::ToolError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, 4), "p:3:") << e.what();
        }
    }
    // Through the tool: a CR-only palette file maps like its LF twin.
    Scratch s;
    const std::string lf = vesk_tool::formatPalette(entries, vesk_tool::PaletteFormat::Hex, "mine");
    tt::writeText(s.path("lf.hex"), lf);
    tt::writeText(s.path("cr.hex"), replaced(lf, "\r"));
    for (const char* name : {"lf", "cr"}) {
        const Outcome run = tt::vesk(s, {"replace", coffee, s.path(std::string(name) + ".png"), "-p",
                                         s.path(std::string(name) + ".hex")});
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(tt::decode(s.path("cr.png")).words, tt::decode(s.path("lf.png")).words);
}

// ------------------------------------------------------- --palette-out

std::set<std::uint32_t> colorsOf(const std::vector<VeskPaletteEntry>& palette) {
    std::set<std::uint32_t> colors;
    for (const VeskPaletteEntry& e : palette)
        colors.insert(static_cast<std::uint32_t>(e.red) << 16 | e.green << 8 | e.blue);
    return colors;
}

// The README's quick start, run as written with the test build's binary:
// the palette holds exactly the colours of the flat image, background first.
TEST(PaletteOut, QuickStartWritesExactlyTheColorsOfTheFlatImage) {
    Scratch s;
    const std::string script = std::string(VESK_PHOTO_DIR) + "/../run.sh";
    const std::string command = "VESK='" + std::string(VESK_BINARY) + "' VESK_OUT='" + s.path("out") +
                                "' bash '" + script + "' > '" + s.capture("log") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << tt::readBytes(s.capture("log")).size();
    const auto flat = tt::decode(s.path("out/coffee-flat.png"));
    const auto palette = vesk_tool::readPaletteFile(s.path("out/coffee-palette.gpl"));
    EXPECT_EQ(colorsOf(palette), tt::colorsOf(flat));
    EXPECT_EQ(palette.size(), tt::colorsOf(flat).size()) << "each colour once";
    EXPECT_EQ(palette.front().role, VESK_ROLE_BACKGROUND);
    EXPECT_GE(palette.size(), 6u);
}

// Each command and format: the palette is the result's colours, in the order
// and with the roles of the palette that the image was mapped onto.
TEST(PaletteOut, IsThePaletteOfTheResultInTheFormatOfItsExtension) {
    Scratch s;
    // reduce: the entries of `vesk palette --colors N`, less any the image lost.
    for (const char* name : {"p.gpl", "p.json", "p.hex", "p.txt"}) {
        SCOPED_TRACE(name);
        const Outcome run = tt::vesk(s, {"reduce", coffee, "r.png", "-c", "6", "--palette-out", name});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto palette = vesk_tool::readPaletteFile(s.path(name));
        EXPECT_EQ(colorsOf(palette), tt::colorsOf(tt::decode(s.path("r.png"))));
        const auto expected = vesk_tool::reductionPalette(tt::decode(coffee), vesk_tool::Method::Fine, 6,
                                                          vesk_tool::defaultThreshold);
        EXPECT_EQ(palette, expected);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tt::readBytes(s.path("p.json")).data()), 1), "{");
    // replace: folded colours are gone, the roles of the file stay.
    tt::writeText(s.path("in.hex"), "#F4EEE4 background\n#000000\n#6B3A1E\n#C8A27A to-background\n");
    Outcome run = tt::vesk(s, {"run", coffee, "f.png", "replace:in.hex", "despeckle", "--palette-out=f.hex"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(vesk_tool::readPaletteFile(s.path("f.hex")),
              (std::vector<VeskPaletteEntry>{{0xE4, 0xEE, 0xF4, VESK_ROLE_BACKGROUND}, {0, 0, 0, VESK_ROLE_NORMAL},
                                         {0x1E, 0x3A, 0x6B, VESK_ROLE_NORMAL}}));
    // A batch: one palette per image, named after it.
    run = tt::vesk(s, {"run", "-o", "flat/", "--palette-out", "pal/", coffee, tt::photo("rocket.jpg")});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* stem : {"coffee", "rocket"}) {
        SCOPED_TRACE(stem);
        EXPECT_EQ(colorsOf(vesk_tool::readPaletteFile(s.path(std::string("pal/") + stem + ".gpl"))),
                  tt::colorsOf(tt::decode(s.path(std::string("flat/") + stem + ".png"))));
    }
    // The palette of a result with no colours of its own is refused up front.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"run", coffee, "o.png", "reduce", "smooth", "--palette-out", "p.gpl"},
         "--palette-out p.gpl: the result has no palette unless a reduce or replace step comes after "
         "the last smooth step"},
        {{"reduce", coffee, "o.png", "--palette-out", "p.png"},
         "--palette-out p.png: the extension picks the format: .gpl, .json, .hex, .txt, .act, .ase or .aco"},
        {{"reduce", coffee, "o.gpl", "--palette-out", "o.gpl"}, "is also the image output"},
        {{"reduce", "in.gpl", "o.png", "--palette-out", "in.gpl"}, "--palette-out in.gpl is an input"},
    };
    tt::fs::copy_file(coffee, s.path("in.gpl"));
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(message);
        const Outcome bad = tt::vesk(s, args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_NE(bad.err.find(message), std::string::npos) << bad.err;
        EXPECT_FALSE(tt::fs::exists(s.path("o.png")));
    }
}

// `vesk palette -o` writes text or swatch bytes: a name that is no palette
// file's (a photo given by mistake) is refused and left as it was, unless
// --format says the format outright.
TEST(PaletteOutput, OnlyPaletteNamesOrAnExplicitFormatAreWritten) {
    Scratch s;
    const auto photo = tt::readBytes(coffee);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string written;  // the start of the file afterwards ("" for none)
    };
    const std::string gimp = "GIMP Palette";
    const std::string png(reinterpret_cast<const char*>(photo.data()), 8);
    const Case cases[] = {
        {{"-o", "photo.jpg"}, 2, png},
        {{"-o", "photo.png"}, 2, png},
        {{"-o", "p.xyz"}, 2, ""},
        {{"-o", "noextension"}, 2, ""},
        {{"-o", "photo.png", "--format", "gpl"}, 0, gimp},
        {{"-o", "p.GPL"}, 0, gimp},
        {{"-o", "p.txt"}, 0, "#"},
        {{"-o", "p.json"}, 0, "{"},
        {{"-o", "p.ase"}, 0, "ASEF"},
        {{"-o", "p.aco"}, 0, std::string("\0\1", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::string target = s.path(c.args[1]);
        if (c.args[1].rfind("photo", 0) == 0) tt::writeBytes(target, photo);
        std::vector<std::string> args = {"palette", coffee};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = tt::vesk(s, args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 2) {
            EXPECT_NE(run.err.find(": not a palette file name; the extension picks the format: .gpl, .json, "
                                   ".hex, .txt, .act, .ase or .aco (or give --format)"),
                      std::string::npos)
                << run.err;
        }
        const auto bytes = tt::readBytes(target);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::min(bytes.size(), c.written.size())),
                  c.written);
        EXPECT_EQ(bytes.empty(), c.written.empty());
        tt::fs::remove(target);
    }
    // Standard output and an output that is no regular file take the default.
    Outcome run = tt::vesk(s, {"palette", coffee, "-o", "-"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(gimp, 0), 0u) << run.out;
    EXPECT_EQ(tt::vesk(s, {"palette", coffee, "-o", "/dev/null"}).status, 0);
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// A palette from standard input is named "stdin"; counts of one are singular.
TEST(PaletteOutput, StandardInputNameAndSingularCounts) {
    Scratch s;
    Outcome run = tt::vesk(s, {"palette", "-", "-c", "1", "-v"}, coffee);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nName: stdin\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("-: 1 colour, "), std::string::npos) << run.err;
    run = tt::vesk(s, {"reduce", coffee, "o.png", "-c", "1", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("600 x 400, 1 colour, "), std::string::npos) << run.err;
    run = tt::vesk(s, {"reduce", coffee, "o.png", "-c", "2", "-v", "--force"});
    EXPECT_NE(run.err.find("600 x 400, 2 colours, "), std::string::npos) << run.err;
}

// --------------------------------------------------- reports and warnings

TEST(Reporting, ClosingLineCountsWrittenFailedAndSkipped) {
    Scratch s;
    tt::writeText(s.path("bad.png"), "not an image\n");
    const Outcome run = tt::vesk(s, {"reduce", "-v", "-o", "out/", coffee, "bad.png", coffee,
                                     tt::photo("rocket.jpg")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("coffee.png: skipped, given twice"), std::string::npos) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("\nvesk reduce: 2 written, 1 failed, 1 skipped, "
                                                      "[0-9]+\\.[0-9][0-9] s\n$")))
        << run.err;
    EXPECT_EQ(s.files(), (std::set<std::string>{"bad.png", "out", "out/coffee.png", "out/rocket.png"}));
    // Not on a terminal and without --verbose: errors only.
    const Outcome plain = tt::vesk(s, {"reduce", "-o", "out/", coffee, "bad.png"});
    EXPECT_EQ(plain.err, "vesk: bad.png: not an image of a known format (PNG, JPEG, WebP, TIFF, BMP or GIF)\n");
}

TEST(Reporting, DespeckleOfAPhotoWarnsButStillWorks) {
    Scratch s;
    const std::string warning = "warning: despeckle expects few colours, the image has more than 256";
    Outcome run = tt::vesk(s, {"despeckle", coffee, "d.png"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("coffee.png: " + warning), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("reduce it first (in vesk run: a reduce:N step before despeckle)"),
              std::string::npos)
        << run.err;
    // The same advice in run, where despeckle comes without a reduce step.
    const Outcome step = tt::vesk(s, {"run", coffee, "d.png", "despeckle:5,10"});
    EXPECT_EQ(step.status, 0);
    EXPECT_NE(step.err.find("coffee.png: " + warning), std::string::npos) << step.err;
    EXPECT_TRUE(tt::fs::exists(s.path("d.png")));
    EXPECT_EQ(tt::vesk(s, {"despeckle", "-q", coffee, "d.png"}).err, "");
    // Few colours, or despeckle after reduce: no warning.
    ASSERT_EQ(tt::vesk(s, {"reduce", coffee, "r.png", "-c", "200"}).status, 0);
    EXPECT_EQ(tt::vesk(s, {"despeckle", "r.png", "d.png"}).err, "");
    EXPECT_EQ(tt::vesk(s, {"run", coffee, "d.png"}).err, "");
    // Smoothing after the reduction makes new colours: the second despeckle
    // warns, the first does not.
    const Outcome again =
        tt::vesk(s, {"run", coffee, "d.png", "reduce:8", "despeckle:5,10", "smooth:100", "despeckle:5,10"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    EXPECT_NE(again.err.find("coffee.png: " + warning), std::string::npos) << again.err;
}

// The bar on a terminal: while one long stage of a large image runs, the
// clock keeps moving and the bar says which image and stage it is; the
// closing line ends the run.
TEST(Reporting, ProgressOnATerminalNamesTheStageAndKeepsTime) {
    Scratch s;
    // A 1.3 MP piece of a real photo, unreduced: despeckle takes about a second.
    const Image large = tt::decode(tt::photo("large/Path.jpg"));
    const int w = 1400, h = 900;
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = large.words[static_cast<std::size_t>(y) * large.width + x];
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                   static_cast<std::uint8_t>(c)});
        }
    tt::writePng(s.path("piece.png"), w, h, PNG_FORMAT_RGB, rgb.data());

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    tt::Streams streams;
    streams.out = "/dev/null";
    streams.err = terminal;
    const pid_t pid = tt::startProgram(s, tt::veskCommand({"despeckle", "piece.png", "out.png"}), streams);
    ASSERT_GT(pid, 0);
    std::string screen;
    for (bool running = true; running;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
        }
        running = !tt::hasEnded(pid);
    }
    for (;;) {  // what is left after the exit
        pollfd p{master, POLLIN, 0};
        char buffer[4096];
        if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    ASSERT_EQ(tt::finishProgram(s, pid).status, 0) << screen;
    // Every redraw during the despeckle stage, and the clocks they showed.
    std::set<std::string> clocks;
    const std::regex redraw("\r\\S+ despeckle \\[[#.]*\\] 0/1 images  ([0-9.]+) s  piece\\.png: despeckle:5,10");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), redraw); it != std::sregex_iterator(); ++it)
        clocks.insert((*it)[1]);
    // Without the clock's own redraws the stage would be drawn once.
    EXPECT_GE(clocks.size(), 2u) << "the clock must move while one stage runs:\n" << screen;
    EXPECT_NE(screen.find("piece.png: reading"), std::string::npos) << screen;
    EXPECT_NE(screen.find("piece.png: writing"), std::string::npos) << screen;
    EXPECT_NE(screen.find("piece.png -> out.png: 1400 x 900, "), std::string::npos) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex("vesk despeckle: 1 written, 0 failed, 0 skipped, [0-9.]+ s\r?\n")))
        << screen;
}

// ------------------------------------------------------------ help texts

// Every command's help shows examples, and each example runs as written on
// files of the names it uses.
TEST(Help, EveryCommandHasExamplesThatRun) {
    Scratch s;
    for (const char* name : {"photo.jpg", "a.jpg", "b.jpg"})
        tt::fs::copy_file(tt::photo("rocket.jpg"), s.path(name));
    ASSERT_EQ(tt::vesk(s, {"reduce", "photo.jpg", "flat.png"}).status, 0);
    const Outcome overview = tt::vesk(s, {"--help"});
    ASSERT_EQ(overview.status, 0);
    const std::size_t listStart = overview.out.find("Commands:\n");
    ASSERT_NE(listStart, std::string::npos);
    const std::string list = overview.out.substr(listStart, overview.out.find("\n\n", listStart) - listStart);
    std::vector<std::string> commands;
    const std::regex commandLine("\n  ([a-z]+) +\\S");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), commandLine); it != std::sregex_iterator(); ++it)
        commands.push_back((*it)[1]);
    ASSERT_GE(commands.size(), 6u) << overview.out;
    // The overview's own example, which also makes the palette the others use.
    const std::size_t example = overview.out.find("\n  vesk ");
    ASSERT_NE(example, std::string::npos) << overview.out;
    std::istringstream firstWords(overview.out.substr(example + 8, overview.out.find('\n', example + 1) - example - 8));
    EXPECT_EQ(tt::vesk(s, {std::istream_iterator<std::string>(firstWords), {}}).status, 0);
    EXPECT_TRUE(tt::fs::exists(s.path("palette.gpl")));
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const Outcome help = tt::vesk(s, {command, "--help"});
        ASSERT_EQ(help.status, 0);
        const std::size_t examples = help.out.find("\nExample");
        ASSERT_NE(examples, std::string::npos) << help.out;
        std::istringstream lines(help.out.substr(examples + 1));
        std::string line;
        std::getline(lines, line);  // "Examples:"
        int ran = 0;
        while (std::getline(lines, line) && line.compare(0, 7, "  vesk ") == 0) {
            SCOPED_TRACE(line);
            std::istringstream words(line.substr(7));
            std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
            const Outcome run = tt::vesk(s, args);
            EXPECT_EQ(run.status, 0) << run.err;
            ++ran;
        }
        EXPECT_GE(ran, 1);
        // Every option says what it does, after its name and value.
        std::istringstream options(help.out.substr(help.out.find("\nOptions:\n") + 10));
        const std::regex described("  (-\\S, |    )--[a-z-]+( [A-Z]+)?  +\\S.*");
        int listed = 0;
        while (std::getline(options, line))
            if (line.compare(0, 3, "  -") == 0 || line.compare(0, 8, "      --") == 0) {
                EXPECT_TRUE(std::regex_match(line, described)) << line;
                ++listed;
            }
        EXPECT_GE(listed, 7);
    }
}

}  // namespace

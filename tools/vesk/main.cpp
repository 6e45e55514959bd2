// The vesk command: one subcommand per operation of the library plus `run`,
// a pipeline of several operations in one process. Every image command is a
// pipeline of steps over a list of jobs (input, output); the jobs run in
// parallel and each writes its output safely or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "batch.h"
#include "image_file.h"
#include "options.h"
#include "output_file.h"
#include "palette_file.h"
#include "pipeline.h"
#include "tool_error.h"
#include "version.h"
#ifdef VESK_HAVE_TRACE
#include "trace.h"
#include "vector_file.h"
#endif

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

using namespace vesk_tool;

namespace {

enum Exit { ExitOk = 0, ExitFailed = 1, ExitUsage = 2 };

struct Command {
    std::string name;
    std::string synopsis;     // after "vesk NAME "
    std::string description;  // one line for the overview
    std::string details;      // paragraph for --help
    std::vector<Option> options;
    bool writesImages = true;
};

// Figures in the help texts were measured with bench/option_effects.py on
// the four large example photos (2560 x 1600).
std::vector<Option> commonOptions(bool images) {
    std::vector<Option> o = {
        {"output", 'o', images ? "PATH" : "FILE",
         images ? "output file; a directory (or a name ending in /, made if missing) takes "
                  "several inputs, each named after its input: -o flat/ a.jpg gives flat/a.png"
                : "palette file (default: standard output); a directory takes several inputs, "
                  "each named after its input"},
        {"jobs", 'j', "N",
         "images processed at once (default: one per core); each holds its pixels and working "
         "memory, about 65 MB for a 4 MP photo in run, 250 MB in despeckle of a raw photo; -j1 "
         "uses the least"},
        {"threads", 0, "N",
         "threads for each image (default: the cores shared among the images at once, so a "
         "single image gets them all); the result is the same at every count"},
        {"force", 'f', "", "allow writing over an input file (the result replaces it whole)"},
        {"max-pixels", 0, "N",
         "refuse larger images from their header, before decoding (default 268435456, "
         "16384 x 16384)"},
        {"keep-orientation", 0, "", "leave images as stored, not turned as their EXIF orientation says"},
        {"quiet", 'q', "", "print errors only: no progress bar, summaries or warnings"},
        {"verbose", 'v', "",
         "print a line per image and the closing count even when not on a terminal"},
        {"help", 'h', "", "show this help"},
    };
    if (images)
        o.insert(o.begin() + 1, {"format", 0, "F",
                                 "output format: png, webp, tif or bmp (default: from OUT's extension; "
                                 "png for - and directories)"});
    return o;
}

std::string thresholdHelp() {
    return "classic merge threshold (default 110): the large example photos give 2-46 palette "
           "entries at 110, 2-17 at 200, 3-5 at 400; lower values split colours into clusters "
           "that may be too rare to count (at 0, one photo has none)";
}

Option paletteOutOption() {
    return {"palette-out", 0, "FILE",
            "also write the palette of the result: exactly the colours of the output image, each "
            "once, background first; .gpl, .json, .hex, .txt, .act, .ase or .aco picks the format (a directory, or "
            "several inputs: DIR/NAME.gpl per image)"};
}

std::vector<Command> commands() {
    std::vector<Command> list;
    list.push_back({"reduce", "IN OUT [--colors N] [--method fine|classic] [--threshold T]",
                    "reduce an image to N flat colours of its own",
                    "Chooses N colours for the image (background first) and maps every pixel onto\n"
                    "the nearest of them. The fine method (the default) gives exactly N colours\n"
                    "when the image has that many and keeps small distinct accents; the classic\n"
                    "method keeps only colours that stand for at least 0.0225 % of the pixels after\n"
                    "merging at the threshold T, so it often gives fewer. A line on standard error\n"
                    "says when fewer colours come out than were asked.\n"
                    "Examples:\n"
                    "  vesk reduce photo.jpg flat.png --colors 6\n"
                    "  vesk reduce -c 16 -o flat/ a.jpg b.jpg --palette-out flat/\n",
                    {{"colors", 'c', "N",
                      "number of colours, 1 to 256 (default 8); on the large example photos the "
                      "mean error per pixel (|dR|+|dG|+|dB|) is 45-89 at 2 colours, 17-41 at 8 "
                      "and 10-21 at 32 (fine); classic keeps only 2 on two of the four photos"},
                     {"method", 'm', "M", "fine (default) or classic"},
                     {"threshold", 't', "T", thresholdHelp()},
                     paletteOutOption()}});
    list.push_back({"palette", "IN [--colors N] [--method fine|classic] [--threshold T] [--format gpl|json|hex|act|ase|aco] [-o FILE]",
                    "write the colours of an image as a palette file",
                    "Writes the image's palette, background colour first (role background): the\n"
                    "colours that `vesk reduce --colors N` maps onto, for either method. The fine\n"
                    "method orders them so that the first entries are a good smaller palette; the\n"
                    "classic one puts the most distinct first and, without --colors, lists all it\n"
                    "keeps. Formats: GIMP palette (gpl, the default), JSON with roles, one\n"
                    "#RRGGBB per line with an optional role, or Adobe's .act (background first),\n"
                    ".ase and .aco (roles as colour names); with -o the file's extension (.gpl,\n"
                    ".json, .hex, .txt, .act, .ase, .aco) also picks it, and another extension\n"
                    "is refused unless --format is given.\n"
                    "Examples:\n"
                    "  vesk palette photo.jpg --colors 8 -o palette.gpl\n"
                    "  vesk palette photo.jpg --method classic --threshold 200 --format json\n",
                    {{"colors", 'c', "N", "number of colours, 1 to 256 (default 8; classic: all)"},
                     {"method", 'm', "M", "fine (default) or classic"},
                     {"threshold", 't', "T", thresholdHelp()},
                     {"format", 0, "F", "gpl, json, hex, act, ase or aco (default: from -o's extension, else gpl)"}},
                    false});
    list.push_back({"replace", "IN OUT --palette FILE", "map an image onto the colours of a palette file",
                    "Maps every pixel onto the nearest colour of the palette: a GIMP palette (.gpl),\n"
                    "JSON, hex lines (.hex, .txt) or Adobe's .act, .ase and .aco, recognised by\n"
                    "content. Colours with the role to-background are then painted in the colour\n"
                    "with the role background (exactly one is needed).\n"
                    "Example:\n"
                    "  vesk replace photo.jpg mapped.png --palette palette.gpl\n",
                    {{"palette", 'p', "FILE",
                      "the palette file (required); in a .gpl file the colour name background or "
                      "to-background gives the role"}}});
    list.push_back({"despeckle", "IN OUT [--spot-factor F] [--color-threshold D]",
                    "absorb small spots into their neighbours",
                    "Joins small or near-coloured areas to their nearest-coloured neighbour and\n"
                    "squares off one-pixel notches. Meant for images of few colours (after reduce);\n"
                    "on a photo it is slow and memory-hungry, and warns.\n"
                    "Example:\n"
                    "  vesk despeckle flat.png clean.png --spot-factor 10\n",
                    {{"spot-factor", 0, "F",
                      "how large a spot may be for its colour difference, 0 (off) to 1000000 "
                      "(default 5); the large example photos reduced to 8 colours have "
                      "29,000-630,000 areas, and 2 leaves 311-1,491 of them, 5 leaves 208-618, "
                      "20 leaves 70-149 (changing 3-48%, 5-52% and 9-57% of the pixels)"},
                     {"color-threshold", 0, "D",
                      "neighbours this close in colour (Euclidean RGB, 0 to 441) are joined "
                      "whatever their size; -1 turns it off (default 10, which joins almost "
                      "nothing in those 8-colour photos); 30 changes 0-47% of their pixels, 60 "
                      "changes 29-60%"}}});
    list.push_back({"smooth", "IN OUT [--gradient-floor G]", "edge-preserving smoothing",
                    "Flattens smooth areas and rebuilds detailed ones from averages of similar\n"
                    "neighbours, keeping edges sharp. Images need at least 5 x 5 pixels.\n"
                    "Example:\n"
                    "  vesk smooth photo.jpg smooth.png --gradient-floor 300\n",
                    {{"gradient-floor", 'g', "G",
                      "the least gradient a rebuilt area may grow through, 0 to 1000000 (default "
                      "100); its effect is small: against 0, the default changes 0.1-0.6% of the "
                      "pixels of the large example photos, 300 changes 1.5-14%, 1000 changes "
                      "5-46% and 100000 changes 6-52%, while smoothing itself changes 67-88%"}}});
    std::string steps, defaults;
    for (const std::string& form : availableSteps()) steps += "  " + form;
    for (const std::string& name : defaultSteps()) defaults += " " + name;
    list.push_back({"run", "IN OUT [STEP...]", "several steps in one process, no intermediate files",
                    "Runs the steps in order on each image, with the defaults of the single\n"
                    "commands for values left out. Steps:\n" + steps + "\n"
                    "Without steps:" + defaults + ", the usual preparation for tracing.\n"
                    "An argument that names a step is a step; write ./reduce, or put file names\n"
                    "after --, for a file of that name.\n"
                    "Examples:\n"
                    "  vesk run photo.jpg flat.png\n"
                    "  vesk run photo.jpg flat.png smooth:100 reduce:6 despeckle:10 --palette-out palette.gpl\n"
                    "  vesk run -o flat/ a.jpg b.jpg replace:palette.gpl\n",
                    {paletteOutOption()}});
#ifdef VESK_HAVE_TRACE
    list.push_back({"trace", "IN OUT.svg [STEP...] [--flat] [--cutout] [--format svg|dxf]",
                    "trace flat colours into an SVG or DXF file (one layer per colour)",
                    "Runs the steps of `vesk run` (without steps:" + defaults + "; none with\n"
                    "--flat for an image that is already flat), then traces every colour with\n"
                    "potrace. Layers are stacked bottom up: the background as a rectangle, then\n"
                    "the other colours from the largest area to the smallest, each traced with\n"
                    "the colours above it so that no gap opens between neighbours. With --cutout\n"
                    "the layers do not overlap, for plotters that cut every colour from its own\n"
                    "sheet. The format follows OUT's extension (.svg, .dxf) unless --format says.\n"
                    "Example:\n"
                    "  vesk trace photo.jpg photo.svg reduce:6 despeckle:10,10\n",
                    {{"flat", 0, "", "trace the image as it is, without steps"},
                     {"turdsize", 0, "N", "drop specks of at most N pixels (default 2)"},
                     {"alphamax", 0, "A",
                      "corner threshold: 0 gives polygons, 1.3334 no corners (default 1)"},
                     {"opttolerance", 0, "T",
                      "how far curves may be joined; 0 keeps every curve (default 0.2)"},
                     {"stack", 0, "", "layers stacked over each other (the default)"},
                     {"cutout", 0, "", "layers that do not overlap"},
                     {"format", 0, "F", "svg or dxf (default: from OUT's extension)"},
                     {"dxf-tolerance", 0, "D",
                      "DXF polylines stay within D pixels of the curves (default 0.1)"}}});
#endif
    return list;
}

// The command's options, then the common ones it does not define itself.
std::vector<Option> optionsOf(const Command& c) {
    std::vector<Option> all = c.options;
    for (const Option& o : commonOptions(c.writesImages))
        if (std::none_of(c.options.begin(), c.options.end(),
                         [&](const Option& own) { return own.longName == o.longName; }))
            all.push_back(o);
    return all;
}

std::string commandHelp(const Command& c) {
    const std::vector<Option> all = optionsOf(c);
    std::string text = "Usage: vesk " + c.name + " " + c.synopsis + "\n       vesk " + c.name +
                       " [OPTIONS] -o DIR IN..." + (c.name == "run" ? " [STEP...]" : "") + "\n\n" +
                       c.details + "\nOptions:\n" +
                       describeOptions(all);
    return text;
}

std::string overview() {
    std::string text = "vesk " VESK_VERSION ": turn colour photos into images of few flat colours\n\n"
                       "Usage: vesk COMMAND [OPTIONS] IN OUT\n"
                       "       vesk COMMAND [OPTIONS] -o DIR IN...   (several images in parallel)\n\n"
                       "Commands:\n";
    for (const Command& c : commands()) {
        std::string left = "  " + c.name;
        left.resize(14, ' ');
        text += left + c.description + "\n";
    }
    text += "\nImages: PNG, JPEG, WebP, TIFF, BMP or GIF in; PNG (the default), WebP, TIFF or BMP\n"
            "out; - is standard input or output.\n"
            "Options take values as -j4, -j 4, --jobs=4 or --jobs 4; flags bundle (-fv);\n"
            "after -- every argument is a file name (vesk reduce -- -photo.png out.png).\n"
            "Run 'vesk COMMAND --help' for the options of a command.\n\n"
            "Example (smoothed, 8 flat colours, specks removed, and the palette of the result):\n"
            "  vesk run photo.jpg flat.png --palette-out palette.gpl\n";
    return text;
}

std::string stemOf(const std::string& path) {
    if (path == "-") return "stdin";  // -o DIR -: DIR/stdin.png
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// The name inside a palette file: the input's, or "stdin" for "-".
std::string paletteName(const std::string& in) { return in == "-" ? "stdin" : stemOf(in); }

// "1 colour", "8 colours".
std::string counted(std::size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct Jobs {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // empty string: standard output
    std::vector<std::string> skipped;  // per input: why it is left out, empty when it runs
    std::string directory;             // to create before the first job, if any
    // --palette-out: one palette per input beside the image, or none.
    std::vector<std::string> paletteOutputs;
    PaletteFormat paletteFormat = PaletteFormat::Gpl;
    std::string paletteDirectory;
};

// Pairs every input with its output, refusing before any work what would
// collide or overwrite an input: an image or any other file the command
// reads (otherFiles, such as palettes).
Jobs planJobs(const std::vector<std::string>& positionals, const ParsedArgs& args,
              const std::string& extension, bool imageOutput, bool force,
              const std::vector<std::string>& otherFiles = {}) {
    Jobs jobs;
    for (const std::string& p : positionals)
        if (p.empty()) throw UsageError("an empty string is not a file name");
    auto output = args.values.find("output");
    if (output != args.values.end()) {
        const std::string& target = output->second;
        if (target.empty()) throw UsageError("-o needs a file or directory name, not ''");
        jobs.inputs = positionals;
        if (jobs.inputs.empty()) throw UsageError("-o " + target + " given, but no input file");
        const bool directory = target.back() == '/' || isDirectory(target) || jobs.inputs.size() > 1;
        if (directory) {
            if (!isDirectory(target)) jobs.directory = target;
            for (const std::string& in : jobs.inputs)
                jobs.outputs.push_back(joinPath(target, stemOf(in) + extension));
        } else {
            jobs.outputs.push_back(target);
        }
    } else if (imageOutput) {
        if (positionals.empty()) throw UsageError("expected IN OUT, got no file");
        if (positionals.size() == 1)
            throw UsageError("expected IN OUT, got only '" + positionals[0] +
                             "'; name the output, or give -o PATH");
        if (positionals.size() > 2)
            throw UsageError("unexpected '" + positionals[2] + "' after IN OUT ('" + positionals[0] +
                             "' '" + positionals[1] + "'); several inputs need -o DIR");
        jobs.inputs = {positionals[0]};
        jobs.outputs = {isDirectory(positionals[1])
                            ? joinPath(positionals[1], stemOf(positionals[0]) + extension)
                            : positionals[1]};
    } else {
        if (positionals.empty()) throw UsageError("expected IN, got no file");
        if (positionals.size() > 1) {
            // The second word may be a photo: suggest its name only when it
            // is a palette file's.
            PaletteFormat named;
            const std::string suggested =
                paletteFormatFromPath(positionals[1], named) ? positionals[1] : "palette.gpl";
            throw UsageError("unexpected '" + positionals[1] +
                             "' after IN: the palette goes to standard output or to -o FILE "
                             "(vesk palette " + positionals[0] + " -o " + suggested +
                             "); several inputs need -o DIR");
        }
        jobs.inputs = positionals;
        jobs.outputs = {""};
    }
    jobs.skipped.assign(jobs.inputs.size(), std::string());
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < jobs.outputs.size(); ++i) {
        const std::string& out = jobs.outputs[i];
        if (out.empty()) continue;
        auto earlier = seen.find(out);
        // The same file named twice (overlapping globs) is done once.
        if (earlier != seen.end() && (jobs.inputs[earlier->second] == jobs.inputs[i] ||
                                      sameFile(jobs.inputs[earlier->second], jobs.inputs[i]))) {
            const std::string& first = jobs.inputs[earlier->second];
            jobs.skipped[i] = "vesk: " + jobs.inputs[i] + ": skipped, " +
                              (first == jobs.inputs[i] ? std::string("given twice")
                                                       : "the same file as '" + first + "'");
            continue;
        }
        if (earlier != seen.end())
            throw UsageError("'" + jobs.inputs[earlier->second] + "' and '" + jobs.inputs[i] +
                             "' would both be written to '" + out + "'");
        seen[out] = i;
        for (std::size_t j = 0; j < jobs.inputs.size(); ++j) {
            if (!sameFile(out, jobs.inputs[j])) continue;
            if (j != i)
                throw UsageError("'" + out + "' is the output of '" + jobs.inputs[i] +
                                 "' and also an input");
            if (!force)
                throw UsageError("'" + out + "' is the input file; use --force to overwrite it");
        }
        for (const std::string& read : otherFiles)
            if (!force && sameFile(out, read))
                throw UsageError("'" + out + "' is also read by the command ('" + read +
                                 "'); use --force to overwrite it");
    }
    return jobs;
}

// --palette-out FILE for one image; --palette-out DIR (or a batch) names a
// .gpl per image after its input.
void planPaletteOutputs(Jobs& jobs, const ParsedArgs& args, const std::vector<Step>& steps,
                        const std::vector<std::string>& palettesRead, bool force) {
    auto option = args.values.find("palette-out");
    if (option == args.values.end()) return;
    const std::string& target = option->second;
    if (target.empty()) throw UsageError("--palette-out needs a file name, not ''");
    if (endsWithoutPalette(steps))
        throw UsageError("--palette-out " + target +
                         ": the result has no palette unless a reduce or replace step comes "
                         "after the last smooth step");
    const bool directory = target.back() == '/' || isDirectory(target) || jobs.inputs.size() > 1;
    if (directory) {
        if (!isDirectory(target)) jobs.paletteDirectory = target;
        for (const std::string& in : jobs.inputs)
            jobs.paletteOutputs.push_back(joinPath(target, stemOf(in) + ".gpl"));
    } else {
        if (!paletteFormatFromPath(target, jobs.paletteFormat))
            throw UsageError("--palette-out " + target +
                             ": the extension picks the format: .gpl, .json, .hex, .txt, .act, .ase or .aco");
        jobs.paletteOutputs.push_back(target);
    }
    for (std::size_t i = 0; i < jobs.paletteOutputs.size(); ++i) {
        const std::string& p = jobs.paletteOutputs[i];
        for (std::size_t j = 0; j < jobs.inputs.size(); ++j)
            if (p == jobs.outputs[j] || sameFile(p, jobs.outputs[j]))
                throw UsageError("--palette-out " + p + " is also the image output of '" + jobs.inputs[j] + "'");
            else if (sameFile(p, jobs.inputs[j]))
                throw UsageError("--palette-out " + p + " is an input");
        for (const std::string& read : palettesRead)
            if (!force && sameFile(p, read))
                throw UsageError("--palette-out " + p + " is also read by the command ('" + read +
                                 "'); use --force to overwrite it");
    }
}

void makeDirectory(const std::string& directory) {
    if (!directory.empty() && !isDirectory(directory) && mkdir(directory.c_str(), 0777) != 0)
        throw ToolError(directory + ": cannot create directory: " + std::strerror(errno));
}

// Binary data on a terminal is no use and can upset it; a pipe or a file
// is what "-" is for.
void refuseTerminalOutput(const Jobs& jobs) {
    for (const std::string& out : jobs.outputs) {
        if ((out == "-" || out.empty()) && isatty(STDOUT_FILENO))
            throw UsageError("standard output is a terminal: binary data is not written there; "
                             "redirect it (> file) or name an output file");
        if (out != "-" && !out.empty() && isTerminal(out))
            throw UsageError("'" + out + "' is a terminal: binary data is not written there; "
                             "name an output file");
    }
}

void createOutputDirectory(const Jobs& jobs) {
    makeDirectory(jobs.directory);
    makeDirectory(jobs.paletteDirectory);
}

struct Settings {
    int jobs = 1;
    int threads = 0;  // per image, as asked; 0: threadsPerImage decides
    std::int64_t maxPixels = defaultMaxPixels;
    bool orient = true;
    Reporting reporting;
};

// The format of an image output: --format, else the output's extension
// (an unknown one is a usage mistake, caught before any work), else PNG for
// standard output and other outputs that are no regular file.
ImageFormat outputFormat(const std::string& path, const ParsedArgs& args) {
    ImageFormat format = ImageFormat::Png;
    auto named = args.values.find("format");
    if (named != args.values.end()) {
        if (!imageFormatFromName(named->second, format))
            throw UsageError("--format must be " + std::string(knownImageFormats()) + ", not '" +
                             named->second + "'");
        return format;
    }
    const std::string extension = imageExtensionOf(path);
    // Standard output, /dev/null or a FIFO has no extension to go by.
    if (path == "-" || (extension.empty() && isSpecialFile(path))) return format;
    if (imageFormatFromName(extension, format)) return format;
    const std::string known = std::string("known: .png, .webp, .tif, .tiff, .bmp; or give --format");
    if (extension == "jpg" || extension == "jpeg")
        throw UsageError("'" + path + "': JPEG is not written, its lossy compression would blur " +
                         "the flat colours (" + known + ")");
    if (extension.empty())
        throw UsageError("'" + path + "' has no extension to tell the image format (" + known + ")");
    throw UsageError("'" + path + "': cannot write images as ." + extension + " (" + known + ")");
}

Settings commonSettings(const ParsedArgs& args) {
    Settings s;
    const unsigned cores = std::thread::hardware_concurrency();
    s.jobs = static_cast<int>(wholeOption(args, "jobs", std::clamp<long long>(cores, 1, maxPendingOutputs), 1, maxPendingOutputs));
    s.maxPixels = wholeOption(args, "max-pixels", defaultMaxPixels, 1, INT32_MAX);
    s.threads = static_cast<int>(wholeOption(args, "threads", 0, 1, 64));
    s.orient = !args.has("keep-orientation");
    s.reporting = reportingFor(args.has("quiet"), args.has("verbose"));
    return s;
}

// Threads for each image: as asked, or the cores shared among the images in
// flight, so one image gets every core and a large batch one core per image.
int threadsPerImage(const Settings& settings, std::size_t images) {
    if (settings.threads > 0) return settings.threads;
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    const long long inFlight = std::clamp<long long>(static_cast<long long>(images), 1, settings.jobs);
    return static_cast<int>(std::max(1LL, cores / inFlight));
}

std::string describeTime(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One image's work with its share of the progress units: work calls
// stage("smooth") as each stage begins, which also counts the stage before
// as done. A failure is reported on one line and skips only this image's
// remaining units.
template <class Work>
bool runOneImage(Progress& progress, std::size_t index, const std::string& in,
                 std::size_t unitsPerImage, Work&& work) {
    std::size_t units = 0;
    bool begun = false;
    const std::string name = baseName(in);
    auto stage = [&](const std::string& what) {
        const bool previousDone = begun && units < unitsPerImage;
        units += previousDone;
        begun = true;
        progress.stage(index, name + ": " + what, previousDone);
    };
    bool ok = false;
    try {
        work(stage);
        ok = true;
    } catch (const ToolError& e) {
        progress.error(std::string("vesk: ") + e.what());
    } catch (const std::bad_alloc&) {
        progress.error("vesk: " + in + ": out of memory");
    } catch (const std::exception& e) {
        progress.error("vesk: " + in + ": " + e.what());
    }
    for (; units < unitsPerImage; ++units) progress.advance();
    progress.finishImage(index, ok);
    return ok;
}

// Every image of a batch on the batch's threads: a skipped input is only
// reported, a failed one spoils only its own output, and a closing line
// ends the batch.
template <class Work>
int runJobs(const Jobs& jobs, const Settings& settings, Progress& progress, std::size_t unitsPerImage,
            Work&& work) {
    const std::size_t failures = runInParallel(jobs.inputs.size(), settings.jobs, [&](std::size_t i) {
        if (!jobs.skipped[i].empty()) {
            progress.skipImage(jobs.skipped[i]);
            return true;
        }
        return runOneImage(progress, i, jobs.inputs[i], unitsPerImage, [&](auto& stage) { work(i, stage); });
    });
    progress.closingLine();
    return failures ? ExitFailed : ExitOk;
}

// Where one output goes: a file written beside its target and put in place
// when complete, or standard output ("-", or no name), written in one piece
// under a lock so that parallel jobs do not interleave.
class Destination {
public:
    Destination(const std::string& path, std::mutex& stdoutLock) : lock_(stdoutLock) {
        if (!path.empty() && path != "-") file_ = std::make_unique<AtomicOutput>(path);
    }
    void write(const void* data, std::size_t size) {
        if (file_) {
            file_->write(data, size);
            return;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        pending_.insert(pending_.end(), bytes, bytes + size);
    }
    void commit() {
        if (file_) {
            file_->commit();
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (std::fwrite(pending_.data(), 1, pending_.size(), stdout) != pending_.size() || std::fflush(stdout) != 0)
            throw ToolError(std::string("standard output: cannot write: ") + std::strerror(errno));
    }

private:
    std::unique_ptr<AtomicOutput> file_;
    std::vector<std::uint8_t> pending_;
    std::mutex& lock_;
};

// The steps on one image, each announced to the progress display.
template <class Stage>
void runSteps(Image& image, const std::vector<Step>& steps, const std::string& in,
              const Settings& settings, Progress& progress, Stage& stage,
              std::vector<PaletteEntry>* colours, int threads) {
    for (const Step& step : steps) {
        stage(step.text);
        // Spot removal on a photo joins millions of one-pixel areas: slow
        // and memory-hungry, and rarely what was meant.
        if (step.operation == Operation::Despeckle && settings.reporting.warnings &&
            countColorsUpTo(image, 257, threads) > 256)
            progress.warning("vesk: " + in + ": warning: despeckle expects few colours, the image "
                             "has more than 256 (slow, much memory); reduce it first, or use "
                             "vesk run");
        std::string note;
        try {
            applyStep(image, step, colours, &note, threads);
        } catch (const ToolError& e) {
            throw ToolError(in + ": " + e.what());
        }
        if (!note.empty() && settings.reporting.warnings) progress.warning("vesk: " + in + ": " + note);
    }
}

// Bytes per pixel an image holds while its job runs: the colour words, the
// alpha plane and the encoded output (about 10), plus the most working
// memory of its steps (the library's documented peaks: smoothing 8, spot
// removal up to 64 on a photo, reduction 2).
std::uint64_t bytesPerPixel(const std::vector<Step>& steps) {
    std::uint64_t most = 0;
    for (const Step& step : steps) {
        const std::uint64_t cost = step.operation == Operation::Despeckle ? 64
                                   : step.operation == Operation::Smooth  ? 8
                                                                          : 4;
        most = std::max(most, cost);
    }
    return 10 + most;
}

// What a job does once the header gives the size: refuses what its output
// format cannot hold (before the work, not after it), then waits for its
// share of the batch's memory.
auto admitImage(MemoryBudget& budget, MemoryBudget::Share& share, std::uint64_t perPixel,
                const std::string& in, const ImageFormat* output) {
    return [&budget, &share, perPixel, &in, output](std::uint64_t width, std::uint64_t height) {
        if (output && (width > largestSide(*output) || height > largestSide(*output)))
            throw ToolError(in + ": image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is too large to write as " + (imageExtension(*output) + 1) +
                            " (at most " + std::to_string(largestSide(*output)) + " per side)");
        share = budget.take(width * height * perPixel);
    };
}

// Units of the bar per image: reading, each step, writing.
std::size_t unitsOf(const Jobs& jobs, std::size_t perImage) {
    std::size_t running = 0;
    for (const std::string& why : jobs.skipped) running += why.empty();
    return running * perImage;
}

int runImageJobs(const std::string& label, const Jobs& jobs, const Settings& settings,
                 const std::vector<Step>& steps, const std::vector<ImageFormat>& formats) {
    std::mutex stdoutLock;
    const std::size_t perImage = steps.size() + 2;
    Progress progress(settings.reporting, unitsOf(jobs, perImage), jobs.inputs.size(), label);
    MemoryBudget budget(defaultMemoryBudget());
    const std::uint64_t perPixel = bytesPerPixel(steps);
    return runJobs(jobs, settings, progress, perImage, [&](std::size_t i, auto& stage) {
        const std::string& in = jobs.inputs[i];
        const std::string& outPath = jobs.outputs[i];
        const bool wantPalette = !jobs.paletteOutputs.empty();
        const double start = nowSeconds();
        stage("reading");
        Destination out(outPath, stdoutLock);
        std::unique_ptr<AtomicOutput> paletteOut;
        if (wantPalette) paletteOut = std::make_unique<AtomicOutput>(jobs.paletteOutputs[i]);
        MemoryBudget::Share share;
        Image image = readImage(in, settings.maxPixels, settings.orient,
                                admitImage(budget, share, perPixel, in, &formats[i]));
        std::vector<PaletteEntry> colours;
        runSteps(image, steps, in, settings, progress, stage, wantPalette ? &colours : nullptr,
                 threadsPerImage(settings, jobs.inputs.size()));
        stage("writing");
        std::vector<std::uint8_t> bytes;
        try {
            bytes = encodeImage(image, formats[i]);
        } catch (const ToolError& e) {
            throw ToolError(outPath + ": " + e.what());
        }
        out.write(bytes.data(), bytes.size());
        std::size_t paletteSize = 0;
        if (paletteOut) {
            std::vector<PaletteEntry> palette;
            try {
                palette = paletteOfResult(image, colours);
            } catch (const ToolError& e) {
                throw ToolError(in + ": " + e.what());
            }
            paletteSize = palette.size();
            const std::string text = formatPalette(palette, jobs.paletteFormat, paletteName(in));
            paletteOut->write(text.data(), text.size());
        }
        out.commit();
        if (paletteOut) paletteOut->commit();
        if (settings.reporting.summaries)  // counting colours costs a pass
            progress.summary(in + " -> " + outPath + ": " + std::to_string(image.width) +
                             " x " + std::to_string(image.height) + ", " +
                             counted(paletteOut ? paletteSize
                                                   : countColors(image, SIZE_MAX, threadsPerImage(settings, jobs.inputs.size())),
                                     "colour") + ", " +
                             (paletteOut ? "palette " + jobs.paletteOutputs[i] + ", " : std::string()) +
                             describeTime(nowSeconds() - start));
    });
}

int runPaletteJobs(const Jobs& jobs, const Settings& settings, Method method, int threshold,
                   long long keep, PaletteFormat format) {
    Progress progress(settings.reporting, unitsOf(jobs, 3), jobs.inputs.size(), "vesk palette");
    std::mutex stdoutLock;
    MemoryBudget budget(defaultMemoryBudget());
    return runJobs(jobs, settings, progress, 3, [&](std::size_t i, auto& stage) {
        const std::string& in = jobs.inputs[i];
        const std::string& outPath = jobs.outputs[i];
        const double start = nowSeconds();
        stage("reading");
        Destination out(outPath, stdoutLock);
        MemoryBudget::Share share;
        const Image image =
            readImage(in, settings.maxPixels, settings.orient, admitImage(budget, share, 10, in, nullptr));
        stage("palette");
        std::vector<PaletteEntry> palette;
        std::string note;
        try {
            if (method == Method::Classic && keep == 0)
                palette = generatePalette(image, threshold, threadsPerImage(settings, jobs.inputs.size()));
            else
                palette = reductionPalette(image, method, keep > 0 ? static_cast<int>(keep) : defaultColors,
                                           threshold, &note, threadsPerImage(settings, jobs.inputs.size()));
        } catch (const ToolError& e) {
            throw ToolError(in + ": " + e.what());
        }
        if (!note.empty() && settings.reporting.warnings)
            progress.warning("vesk: " + in + ": " + note);
        stage("writing");
        const std::string text = formatPalette(palette, format, paletteName(in));
        out.write(text.data(), text.size());
        out.commit();
        progress.summary(in + (outPath.empty() ? "" : " -> " + outPath) + ": " +
                         counted(palette.size(), "colour") + ", " + describeTime(nowSeconds() - start));
    });
}

#ifdef VESK_HAVE_TRACE
struct TraceJob {
    TraceSettings settings;
    VectorFormat format = VectorFormat::Svg;
    double dxfTolerance = defaultDxfTolerance;
};

TraceJob traceSettings(const ParsedArgs& args, const std::vector<std::string>& files,
                       const Settings& settings) {
    TraceJob job;
    job.settings.turdsize = static_cast<int>(wholeOption(args, "turdsize", defaultTurdsize, 0, 1000000));
    job.settings.alphamax = decimalOption(args, "alphamax", defaultAlphamax, 0, 1.3334);
    job.settings.opttolerance = decimalOption(args, "opttolerance", defaultOpttolerance, 0, 1000);
    job.dxfTolerance = decimalOption(args, "dxf-tolerance", defaultDxfTolerance, 0.001, 100);
    if (args.has("stack") && args.has("cutout")) throw UsageError("--stack and --cutout exclude each other");
    job.settings.cutout = args.has("cutout");
    // Layers of one image are traced side by side on the cores that the
    // other images in flight leave it.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t images = files.size() > 1 && !args.has("output") ? 1 : std::max<std::size_t>(1, files.size());
    const unsigned inFlight = static_cast<unsigned>(std::min<std::size_t>(images, static_cast<std::size_t>(std::max(1, settings.jobs))));
    job.settings.threads = std::max(1u, cores / inFlight);
    auto named = args.values.find("format");
    if (named != args.values.end()) {
        if (!vectorFormatFromName(named->second, job.format))
            throw UsageError("--format must be svg or dxf, not '" + named->second + "'");
        return job;
    }
    std::string target;
    auto output = args.values.find("output");
    if (output != args.values.end())
        target = files.size() == 1 && !output->second.empty() && !isDirectory(output->second) &&
                         output->second.back() != '/'
                     ? output->second
                     : "";
    else if (files.size() == 2 && !isDirectory(files[1]))
        target = files[1];
    // Standard output and devices take SVG, as they take PNG for images.
    if (!target.empty() && target != "-" && !isSpecialFile(target) && !vectorFormatFromPath(target, job.format))
        throw UsageError("'" + target + "': the output of trace is an .svg or .dxf file (or say --format svg|dxf)");
    return job;
}

int runTraceJobs(const Jobs& jobs, const Settings& settings, const std::vector<Step>& steps,
                 const TraceJob& trace) {
    const std::size_t perImage = steps.size() + 3;
    Progress progress(settings.reporting, unitsOf(jobs, perImage), jobs.inputs.size(), "vesk trace");
    std::mutex stdoutLock;
    MemoryBudget budget(defaultMemoryBudget());
    const std::uint64_t perPixel = bytesPerPixel(steps) + 16;  // the tracer's own tables
    return runJobs(jobs, settings, progress, perImage, [&](std::size_t i, auto& stage) {
        const std::string& in = jobs.inputs[i];
        const std::string& outPath = jobs.outputs[i];
        const double start = nowSeconds();
        stage("reading");
        Destination out(outPath, stdoutLock);
        MemoryBudget::Share share;
        Image image =
            readImage(in, settings.maxPixels, settings.orient, admitImage(budget, share, perPixel, in, nullptr));
        runSteps(image, steps, in, settings, progress, stage, nullptr, threadsPerImage(settings, jobs.inputs.size()));
        stage("tracing");
        Tracing tracing;
        try {
            tracing = traceImage(image, trace.settings);
        } catch (const ToolError& e) {
            throw ToolError(in + ": " + e.what());
        }
        stage("writing");
        const std::string text =
            trace.format == VectorFormat::Svg ? formatSvg(tracing) : formatDxf(tracing, trace.dxfTolerance);
        out.write(text.data(), text.size());
        out.commit();
        progress.summary(in + " -> " + outPath + ": " + std::to_string(image.width) + " x " +
                         std::to_string(image.height) + ", " + counted(tracing.layers.size(), "layer") + ", " +
                         std::to_string(text.size() / 1024) + " KiB, " + describeTime(nowSeconds() - start));
    });
}
#endif

// --method fine|classic; --threshold belongs to classic.
Method methodOption(const ParsedArgs& args) {
    Method method = Method::Fine;
    auto named = args.values.find("method");
    if (named != args.values.end() && !methodFromName(named->second, method))
        throw UsageError("--method must be fine or classic, not '" + named->second + "'");
    if (method == Method::Fine && args.has("threshold"))
        throw UsageError("--threshold is the classic method's merge threshold; add --method classic");
    return method;
}

int runCommand(const Command& command, const std::vector<std::string>& rawArgs) {
    const std::vector<Option> known = optionsOf(command);
    const ParsedArgs args = parseArguments(rawArgs, known);
    if (args.has("help")) {
        std::fputs(commandHelp(command).c_str(), stdout);
        return ExitOk;
    }
    const Settings settings = commonSettings(args);
    const bool force = args.has("force");
    const std::string label = "vesk " + command.name;

    if (command.name == "palette") {
        const Method method = methodOption(args);
        const int threshold = static_cast<int>(wholeOption(args, "threshold", defaultThreshold, 0, 1000000));
        const long long keep = wholeOption(args, "colors", 0, 1, 256);
        PaletteFormat format = PaletteFormat::Gpl;
        auto named = args.values.find("format");
        auto output = args.values.find("output");
        if (named != args.values.end()) {
            if (!paletteFormatFromName(named->second, format))
                throw UsageError("--format must be " + std::string(knownPaletteFormats()) + ", not '" +
                                 named->second + "'");
        } else if (output != args.values.end() && args.positionals.size() == 1 &&
                   !output->second.empty() && output->second != "-" && output->second.back() != '/' &&
                   !isDirectory(output->second) && !paletteFormatFromPath(output->second, format) &&
                   !(imageExtensionOf(output->second).empty() && isSpecialFile(output->second))) {
            // -o photo.jpg is a slip that would put text over a photo.
            throw UsageError("-o " + output->second +
                             ": not a palette file name; the extension picks the format: "
                             ".gpl, .json, .hex, .txt, .act, .ase or .aco (or give --format)");
        }
        const char* extension = paletteExtension(format);
        const Jobs jobs = planJobs(args.positionals, args, extension, false, force);
        const bool binary = format == PaletteFormat::Act || format == PaletteFormat::Ase ||
                            format == PaletteFormat::Aco;
        if (binary) refuseTerminalOutput(jobs);
        createOutputDirectory(jobs);
        return runPaletteJobs(jobs, settings, method, threshold, keep, format);
    }

    // Usage first, then the files that steps read, then the output directory.
    std::vector<std::string> words;
    std::vector<std::string> files;
    const bool tracing = command.name == "trace";
    if (command.name == "run" || tracing) {
        // A step-like word that is no file is a mistyped step, not an output
        // to create; after "--" every argument is a file.
        for (std::size_t i = 0; i < args.positionals.size(); ++i) {
            const std::string& p = args.positionals[i];
            const bool step = !args.literal(i) && (looksLikeStep(p) || (hasStepForm(p) && !pathExists(p)));
            (step ? words : files).push_back(p);
        }
        // "vesk run a.jpg b.png blur": a third word that is no file is a step
        // misspelt, not a second input.
        if (files.size() > 2 && !args.has("output"))
            for (std::size_t i = 2; i < files.size(); ++i)
                if (files[i].find_first_of("./") == std::string::npos && !pathExists(files[i]))
                    throw UsageError(unknownStepMessage(files[i]));
        if (tracing && args.has("flat") && !words.empty())
            throw UsageError("--flat traces the image as it is, but steps were given ('" + words[0] + "')");
        if (words.empty() && !(tracing && args.has("flat"))) words = defaultSteps();
    } else {
        files = args.positionals;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!args.literal(i) && looksLikeStep(files[i]) && !pathExists(files[i]))
                throw UsageError("'" + files[i] + "' is a step of vesk run (vesk run IN OUT " + files[i] +
                                 "); vesk " + command.name + " takes its values as options");
        std::string word = command.name;
        if (command.name == "reduce") {
            word += ":" + std::to_string(wholeOption(args, "colors", defaultColors, 1, 256));
            if (methodOption(args) == Method::Classic)
                word += ",classic," + std::to_string(wholeOption(args, "threshold", defaultThreshold, 0, 1000000));
        } else if (command.name == "replace") {
            auto palette = args.values.find("palette");
            if (palette == args.values.end()) throw UsageError("--palette FILE is required");
            word += ":" + palette->second;
        } else if (command.name == "despeckle") {
            word += ":" + std::to_string(wholeOption(args, "spot-factor", defaultSpotFactor, 0, 1000000)) +
                    "," + std::to_string(wholeOption(args, "color-threshold", defaultColorThreshold, -1, 441));
        } else if (command.name == "smooth") {
            word += ":" + std::to_string(wholeOption(args, "gradient-floor", defaultGradientFloor, 0, 1000000));
        }
        words.push_back(word);
    }
    std::vector<std::string> palettes;
    for (const std::string& w : words)
        if (w.compare(0, 8, "replace:") == 0 && w.size() > 8) palettes.push_back(w.substr(8));
#ifdef VESK_HAVE_TRACE
    if (tracing) {
        TraceJob trace = traceSettings(args, files, settings);
        const Jobs jobs = planJobs(files, args, trace.format == VectorFormat::Svg ? ".svg" : ".dxf", true, force,
                                   palettes);
        std::vector<Step> steps;
        for (const std::string& w : words) steps.push_back(parseStep(w));
        for (const Step& step : steps)  // the background of a palette the user gave stays at the bottom
            for (const PaletteEntry& e : step.palette)
                if (e.role == Background) trace.settings.background = e.red << 16 | e.green << 8 | e.blue;
        createOutputDirectory(jobs);
        return runTraceJobs(jobs, settings, steps, trace);
    }
#endif
    const std::string extension = imageExtension(outputFormat("-", args));
    Jobs jobs = planJobs(files, args, extension, true, force, palettes);
    std::vector<Step> steps;
    for (const std::string& w : words) steps.push_back(parseStep(w));
    planPaletteOutputs(jobs, args, steps, palettes, force);
    std::vector<ImageFormat> formats;
    for (const std::string& out : jobs.outputs) formats.push_back(outputFormat(out, args));
    refuseTerminalOutput(jobs);
    createOutputDirectory(jobs);
    return runImageJobs(label, jobs, settings, steps, formats);
}

}  // namespace

int main(int argc, char** argv) {
    prepareOutputs();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(overview().c_str(), stderr);
        return ExitUsage;
    }
    std::string name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        if (args.size() > 1 && name == "help") {
            name = args[1];
            args = {"--help"};
        } else {
            std::fputs(overview().c_str(), stdout);
            return ExitOk;
        }
    } else {
        args.erase(args.begin());
    }
    if (name.size() > 1 && name[0] == '-' && name != "--version") {
        std::fprintf(stderr, "vesk: '%s' before the command; options go after it "
                             "(vesk COMMAND [OPTIONS] IN OUT, see 'vesk --help')\n", name.c_str());
        return ExitUsage;
    }
    if (name == "--version" || name == "version") {
        std::fputs(versionText().c_str(), stdout);
        return ExitOk;
    }
    for (const Command& command : commands()) {
        if (command.name != name) continue;
        try {
            return runCommand(command, args);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "vesk %s: %s (see 'vesk %s --help')\n", name.c_str(), e.what(),
                         name.c_str());
            return ExitUsage;
        } catch (const ToolError& e) {
            std::fprintf(stderr, "vesk: %s\n", e.what());
            return ExitFailed;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "vesk: out of memory\n");
            return ExitFailed;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vesk: %s\n", e.what());
            return ExitFailed;
        }
    }
    std::vector<std::string> names;
    std::string list;
    for (const Command& command : commands()) {
        names.push_back(command.name);
        list += (list.empty() ? "" : ", ") + command.name;
    }
    const std::string near = closestName(name, names);
    std::fprintf(stderr, "vesk: unknown command '%s'%s; the commands are %s (see 'vesk --help')\n",
                 name.c_str(), near.empty() ? "" : (" (did you mean " + near + "?)").c_str(), list.c_str());
    return ExitUsage;
}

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
#include "steps.h"
#include "tool_error.h"
#include "version.h"
#ifdef VESK_HAVE_TRACE
#include "trace.h"
#include "vector_file.h"
#endif

#ifndef VESK_VERSION
// Must stay a string literal: overview() joins it to its neighbours by literal concatenation, so a
// number or a bare word from the build would not compile there.
#define VESK_VERSION "unknown"
#endif

using namespace vesk_tool;

namespace {

// The exit status tells a script what to do next: 2 means the command line was refused (or no
// command was given), 1 that the command ran into an error or at least one image of the batch
// failed, 0 that neither happened. UsageError leads to 2; ToolError and the other exceptions lead
// to 1.
enum Exit { ExitOk = 0, ExitFailed = 1, ExitUsage = 2 };

// The options every image or palette command takes, with their ranges.
const Option imageOutputOption = {
    "output", 'o', "PATH",
    "output file; a directory (or a name ending in /, made if missing) takes several inputs, each named "
    "after its input: -o flat/ a.jpg gives flat/a.png"};
const Option paletteOutputOption = {
    "output", 'o', "FILE",
    "palette file (default: standard output); a directory takes several inputs, each named after its "
    "input"};
const Option imageFormatOption = {
    "format", 0, "F",
    "output format: png, webp, tif or bmp (default: from OUT's extension; png for - and directories)"};
// The fallback 0 lies outside the range 1 to maxPendingOutputs, so it never stands for a request:
// commonSettings asks args.has() first and takes the core count when the option is absent.
const Option jobsOption = {
    "jobs", 'j', "N",
    "images processed at once (default: one per core); each holds its pixels and working memory, about "
    "65 MB for a 4 MP photo in run, 250 MB in despeckle of a raw photo; -j1 uses the least",
    whole(1, maxPendingOutputs, 0)};
// 0 means not given, and threadsPerImage then shares the cores out. A value of 1 or more is used
// as it is for each image, so --jobs 4 --threads 8 can have 32 threads at work.
const Option threadsOption = {
    "threads", 0, "N",
    "threads for each image (default: the cores shared among the images at once, so a single image gets "
    "them all); the result is the same at every count",
    whole(1, 64, 0)};
const Option forceOption = {"force", 'f', "", "allow writing over an input file (the result replaces it whole)"};
// The upper bound INT32_MAX keeps a pixel count within 31 bits. Even at 74 bytes per pixel (the
// highest figure bytesPerPixel returns) such an image needs about 159 GB, far below what the
// 64-bit product in admitImage can hold.
const Option maxPixelsOption = {
    "max-pixels", 0, "N",
    "refuse larger images from their header, before decoding (default {default}, 16384 x 16384)",
    whole(1, INT32_MAX, defaultMaxPixels)};
const Option keepOrientationOption = {
    "keep-orientation", 0, "", "leave images as stored, not turned as their EXIF orientation says"};
const Option quietOption = {"quiet", 'q', "", "print errors only: no progress bar, summaries or warnings"};
const Option verboseOption = {
    "verbose", 'v', "", "print a line per image and the closing count even when not on a terminal"};
const Option helpOption = {"help", 'h', "", "show this help"};
const Option paletteOutOption = {
    "palette-out", 0, "FILE",
    "also write the palette of the result: exactly the colours of the output image, each once, background "
    "first; .gpl, .json, .hex, .txt, .act, .ase or .aco picks the format (a directory, or several inputs: "
    "DIR/NAME.gpl per image)"};
// Has the same long name as imageFormatOption. The palette command lists this one as its own, and
// optionsOf leaves out a common option whose long name the command already has, so one --format is
// parsed.
const Option paletteFormatOption = {
    "format", 0, "F", "gpl, json, hex, act, ase or aco (default: from -o's extension, else gpl)"};

// vesk palette without --colors: the fine method's default count, all the
// classic method keeps.
Option paletteColorsOption() {
    // Works on a copy, so reduce keeps its own help and default. The fallback 0 marks "not given",
    // which runPaletteJobs must tell apart from a number: with the classic method 0 means the
    // whole palette, with the fine one defaultColors.
    Option o = colorsOption;
    o.help = "number of colours, {low} to {high} (default " + std::to_string(defaultColors) + "; classic: all)";
    o.range.fallback = 0;
    return o;
}

#ifdef VESK_HAVE_TRACE
const Option flatOption = {"flat", 0, "", "trace the image as it is, without steps"};
const Option turdsizeOption = {
    "turdsize", 0, "N", "drop specks of at most N pixels (default {default})", whole(0, 1000000, defaultTurdsize)};
const Option alphamaxOption = {
    "alphamax", 0, "A", "corner threshold: 0 gives polygons, {high} no corners (default {default})",
    decimal(0, 1.3334, defaultAlphamax)};
const Option opttoleranceOption = {
    "opttolerance", 0, "T", "how far curves may be joined; 0 keeps every curve (default {default})",
    decimal(0, 1000, defaultOpttolerance)};
// Changes nothing when given alone, since stacking is what happens without --cutout. It is parsed
// so that it can be said outright, and traceSettings refuses it together with --cutout.
const Option stackOption = {"stack", 0, "", "layers stacked over each other (the default)"};
const Option cutoutOption = {"cutout", 0, "", "layers that do not overlap"};
// Takes the place of the image --format for trace, by the long-name rule in optionsOf; its values
// are therefore svg and dxf, not png or webp.
const Option vectorFormatOption = {"format", 0, "F", "svg or dxf (default: from OUT's extension)"};
const Option dxfToleranceOption = {
    "dxf-tolerance", 0, "D", "DXF polylines stay within D pixels of the curves (default {default})",
    decimal(0.001, 100, defaultDxfTolerance)};
#endif

// Names an output after its input: the directory goes, then the last extension. "shots/a.b.jpg"
// gives "a.b". Two inputs from different directories can share a stem; planJobs finds that when
// their outputs collide.
std::string stemOf(const std::string& path) {
    if (path == "-") return "stdin";  // -o DIR -: DIR/stdin.png
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    // A dot at position 0 begins a hidden file's name and not an extension, so ".photo" stays
    // ".photo" and does not become an empty name.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// The name inside a palette file: the input's, or "stdin" for "-".
std::string paletteName(const std::string& in) { return in == "-" ? "stdin" : stemOf(in); }

// "1 colour", "8 colours".
std::string counted(std::size_t n, const std::string& noun) {
    // Zero takes the plural as well: 0 gives "0 colours". The plural is a plain "s", so a noun
    // with another plural does not fit.
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// stat follows symbolic links, so a link to nothing counts as missing. Any failure of stat, such
// as a directory that may not be searched, gives false too; callers use the answer only to tell a
// mistyped step from a file.
bool pathExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Adds a slash only where the directory has none: "flat" and "flat/" both give "flat/a.png". One
// spelling per output matters because planJobs finds collisions by comparing the strings.
std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The plan of a batch, settled before any image is read. inputs, outputs and skipped run in
// parallel: index i is the same job in each. paletteOutputs is either empty or has one entry per
// input too. A skipped input keeps its place, so the indices stay valid.
struct Jobs {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // empty string: standard output
    std::vector<std::string> skipped;  // per input: why it is left out, empty when it runs
    std::string directory;             // to create before the first job, if any
    // --palette-out: one palette per input beside the image, or none.
    std::vector<std::string> paletteOutputs;
    // Stays Gpl when the palettes go to a directory, where the names end in .gpl; for a single
    // file planPaletteOutputs sets it from the extension.
    PaletteFormat paletteFormat = PaletteFormat::Gpl;
    std::string paletteDirectory;
};

// Pairs every input with its output, refusing before any work what would
// collide or overwrite an input: an image or any other file the command
// reads (otherFiles, such as palettes).
Jobs planJobs(const std::vector<std::string>& positionals, const ParsedArgs& args,
              const std::string& extension, bool imageOutput, bool force,
              const std::vector<std::string>& otherFiles = {}) {
    // Three forms of command line end in the same pairs: -o with one or more inputs, IN OUT for
    // images, and IN alone for palettes, which go to standard output. The checks below then run
    // over the pairs, whatever form they came from.
    Jobs jobs;
    for (const std::string& p : positionals)
        if (p.empty()) throw UsageError("an empty string is not a file name");
    auto output = args.values.find("output");
    if (output != args.values.end()) {
        const std::string& target = output->second;
        if (target.empty()) throw UsageError("-o needs a file or directory name, not ''");
        jobs.inputs = positionals;
        if (jobs.inputs.empty()) throw UsageError("-o " + target + " given, but no input file");
        // Three things make the target a directory: a trailing slash, a directory already there,
        // or more than one input. So "-o flat a.jpg" writes a file named flat if none of them
        // holds, while "-o flat a.jpg b.jpg" gives flat/a.png and flat/b.png.
        const bool directory = target.back() == '/' || isDirectory(target) || jobs.inputs.size() > 1;
        if (directory) {
            // Only noted here. The directory is made by createOutputDirectory after the remaining
            // checks, so a refused command line leaves no empty directory behind.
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
        // Without -o only a directory that exists takes the named-after-its-input form: "a.jpg
        // flat" gives flat/a.png when flat is there. Otherwise the word is the output file's own
        // name.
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
        // The empty name stands for standard output here, as "-" does elsewhere. The collision
        // checks pass over it, and the summary of runPaletteJobs leaves out the arrow.
        jobs.outputs = {""};
    }
    jobs.skipped.assign(jobs.inputs.size(), std::string());
    // Maps each output to the index of the first input that claims it. A repeated output is then
    // either the same picture given twice, which is skipped, or two pictures fighting for one
    // name: "x/a.jpg" and "y/a.jpg" with -o flat/ both want flat/a.png, which is refused.
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < jobs.outputs.size(); ++i) {
        const std::string& out = jobs.outputs[i];
        if (out.empty()) continue;
        auto earlier = seen.find(out);
        // The same file named twice (overlapping globs) is done once.
        if (earlier != seen.end() && (jobs.inputs[earlier->second] == jobs.inputs[i] ||
                                      sameFile(jobs.inputs[earlier->second], jobs.inputs[i]))) {
            const std::string& first = jobs.inputs[earlier->second];
            // The reason is a whole message line, since runJobs hands it to the progress display
            // as it is. A non-empty string is also what marks the job as skipped, for runJobs and
            // for unitsOf.
            jobs.skipped[i] = "vesk: " + jobs.inputs[i] + ": skipped, " +
                              (first == jobs.inputs[i] ? std::string("given twice")
                                                       : "the same file as '" + first + "'");
            continue;
        }
        if (earlier != seen.end())
            throw UsageError("'" + jobs.inputs[earlier->second] + "' and '" + jobs.inputs[i] +
                             "' would both be written to '" + out + "'");
        // Reached only by the first input of an output name, as the two cases above have left the
        // loop by then; the map therefore keeps the earliest index for the messages.
        seen[out] = i;
        for (std::size_t j = 0; j < jobs.inputs.size(); ++j) {
            if (!sameFile(out, jobs.inputs[j])) continue;
            // Refused even with --force: the jobs run in parallel, so the other job could find its
            // input already replaced by this result. --force covers just the case below, where a
            // job has read its own input before it puts the output in place.
            if (j != i)
                throw UsageError("'" + out + "' is the output of '" + jobs.inputs[i] +
                                 "' and also an input");
            if (!force)
                throw UsageError("'" + out + "' is the input file; use --force to overwrite it");
        }
        // Overwriting a palette the command reads is possible with --force, because runImages and
        // runTraceCommand load the palettes into the steps before the first job starts.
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
    // Without --palette-out the list stays empty, and that emptiness is what runImageJobs tests to
    // decide whether to collect and write palettes at all.
    auto option = args.values.find(paletteOutOption.longName);
    if (option == args.values.end()) return;
    const std::string& target = option->second;
    if (target.empty()) throw UsageError("--palette-out needs a file name, not ''");
    // Needs the parsed steps, which is why runImages calls this after readSteps. The question is
    // put once for the whole batch, before any image is decoded.
    if (endsWithoutPalette(steps))
        throw UsageError("--palette-out " + target +
                         ": the result has no palette unless a reduce or replace step comes "
                         "after the last smooth step");
    // The same directory rule as in planJobs. With several inputs the image outputs lie in one
    // directory and planJobs has refused equal names with different inputs, so the stems differ
    // and the .gpl names made from them cannot collide either.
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
        // Each palette is held against the files of all jobs, not just its own. The plain string
        // comparison finds a clash between two outputs that do not exist yet; sameFile is for one
        // file under two spellings. Neither clash is lifted by --force.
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
    // Asks again whether the directory exists, since the image and palette directories may be the
    // same new one: with -o flat/ --palette-out flat/ the first call makes it and the second finds
    // it. mkdir makes one level, so a missing parent is an error.
    if (!directory.empty() && !isDirectory(directory) && mkdir(directory.c_str(), 0777) != 0)
        throw ToolError(directory + ": cannot create directory: " + std::strerror(errno));
}

// Binary data on a terminal is no use and can upset it; a pipe or a file
// is what "-" is for.
void refuseTerminalOutput(const Jobs& jobs) {
    for (const std::string& out : jobs.outputs) {
        // Both spellings of standard output count, "-" and the empty name of the palette command.
        // The second test is for a terminal named by path, such as /dev/tty.
        if ((out == "-" || out.empty()) && isatty(STDOUT_FILENO))
            throw UsageError("standard output is a terminal: binary data is not written there; "
                             "redirect it (> file) or name an output file");
        if (out != "-" && !out.empty() && isTerminal(out))
            throw UsageError("'" + out + "' is a terminal: binary data is not written there; "
                             "name an output file");
    }
}

// Called last among the preparations, when nothing is left that could refuse the command line.
// Either name may be empty, which makeDirectory takes as nothing to do.
void createOutputDirectory(const Jobs& jobs) {
    makeDirectory(jobs.directory);
    makeDirectory(jobs.paletteDirectory);
}

// What the common options say, the same for each image of the batch. Filled once by commonSettings
// and only read by the jobs, so the threads share it without a lock.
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
    // Png is the answer where nothing says otherwise. runImages relies on that when it asks for
    // "-" to learn the extension for outputs in a directory: without --format that is .png, with
    // --format webp it is .webp.
    ImageFormat format = ImageFormat::Png;
    auto named = args.values.find("format");
    // --format wins over the extension: OUT.png with --format bmp is written as BMP under the name
    // OUT.png.
    if (named != args.values.end()) {
        if (!imageFormatFromName(named->second, format))
            throw UsageError("--format must be " + std::string(knownImageFormats()) + ", not '" +
                             named->second + "'");
        return format;
    }
    // The order of the tests matters from here: special files pass first, then known extensions,
    // and what is left is refused with a message that fits the case, JPEG, no extension or an
    // unknown one.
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
    // The standard lets hardware_concurrency return 0 when the number is not known; the clamp
    // below turns that into one job.
    const unsigned cores = std::thread::hardware_concurrency();
    // The result is at least 1 in both branches. threadsPerImage depends on it, since it uses jobs
    // as the upper end of a clamp whose lower end is 1, and std::clamp is undefined when the ends
    // are the wrong way round.
    s.jobs = static_cast<int>(args.has(jobsOption.longName)
                                  ? wholeOption(args, jobsOption)
                                  : std::clamp<long long>(cores, 1, maxPendingOutputs));
    s.maxPixels = wholeOption(args, maxPixelsOption);
    s.threads = static_cast<int>(wholeOption(args, threadsOption));
    s.orient = !args.has(keepOrientationOption.longName);
    s.reporting = reportingFor(args.has(quietOption.longName), args.has(verboseOption.longName));
    return s;
}

// Threads for each image: as asked, or the cores shared among the images in
// flight, so one image gets every core and a large batch one core per image.
int threadsPerImage(const Settings& settings, std::size_t images) {
    // With 8 cores and 8 jobs, one image gets 8 threads, three images get 8 / 3 = 2 each and
    // twenty images 8 / 8 = 1 each. With -j2 the twenty images get 4 each, as only two are in
    // flight.
    if (settings.threads > 0) return settings.threads;
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    const long long inFlight = std::clamp<long long>(static_cast<long long>(images), 1, settings.jobs);
    // Without the floor of 1, more images in flight than cores would give 0, which the decoder and
    // the encoder read as "every core" and not as few.
    return static_cast<int>(std::max(1LL, cores / inFlight));
}

std::string describeTime(double seconds) {
    char text[32];
    // Two decimals: 1.234 seconds gives "1.23 s". snprintf cuts a text that does not fit the array
    // instead of writing past it.
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Unlike stemOf it keeps the extension: it labels the progress display, where a.jpg and a.png must
// be told apart.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs work; a ToolError from it gets the file's name in front, which the
// steps and codecs leave to the job that knows it.
template <class Work>
auto naming(const std::string& file, Work&& work) -> decltype(work()) {
    // The return type is that of work, so the wrapper serves calls that return a palette as well
    // as calls that return nothing. Other exceptions, such as std::bad_alloc, go through
    // untouched; runOneImage puts the file's name in front of those.
    try {
        return work();
    } catch (const ToolError& e) {
        throw ToolError(file + ": " + e.what());
    }
}

// One image's work with its share of the progress units: work calls
// stage("smooth") as each stage begins, which also counts the stage before
// as done. A failure is reported on one line and skips only this image's
// remaining units.
template <class Work>
bool runOneImage(Progress& progress, std::size_t index, const std::string& in,
                 std::size_t unitsPerImage, Work&& work) {
    // Units reported as done so far for this image. Success or failure, exactly unitsPerImage are
    // reported in the end, or the bar would stop short of its total or run past it.
    std::size_t units = 0;
    bool begun = false;
    const std::string name = baseName(in);
    auto stage = [&](const std::string& what) {
        // The first stage has none before it to count as done. With four units, the calls for
        // reading, two steps and writing count 0, 1, 1 and 1 units; the fourth is added by the
        // closing loop once writing is over.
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
        // A ToolError carries its file name already, put there by naming, by the reader or by the
        // output; the two handlers below have to add it. No exception leaves this function for the
        // batch's threads, save one thrown while reporting.
        progress.error(std::string("vesk: ") + e.what());
    } catch (const std::bad_alloc&) {
        progress.error("vesk: " + in + ": out of memory");
    } catch (const std::exception& e) {
        progress.error("vesk: " + in + ": " + e.what());
    }
    // On success this adds the last stage. After a failure in the second of four stages one unit
    // has been counted, and three are added here.
    for (; units < unitsPerImage; ++units) progress.advance();
    progress.finishImage(index, ok);
    return ok;
}

// One job as its work sees it: the batch's index, its input and output, and
// when it began (its reading announced).
struct Job {
    // The references point into the Jobs lists, which runJobs holds by reference for the whole
    // batch; a Job must not outlive them.
    std::size_t index;
    const std::string& in;
    const std::string& outPath;
    double start;
};

// Every image of a batch on the batch's threads: a skipped input is only
// reported, a failed one spoils only its own output, and a closing line
// ends the batch.
template <class Work>
int runJobs(const Jobs& jobs, const Settings& settings, Progress& progress, std::size_t unitsPerImage,
            Work&& work) {
    // Counts the images whose work returned false. One failure among many is enough for
    // ExitFailed, while the outputs of the others are kept.
    const std::size_t failures = runInParallel(jobs.inputs.size(), settings.jobs, [&](std::size_t i) {
        // Returns true as a finished image does, so an input given twice does not turn the exit
        // status into a failure.
        if (!jobs.skipped[i].empty()) {
            progress.skipImage(jobs.skipped[i]);
            return true;
        }
        return runOneImage(progress, i, jobs.inputs[i], unitsPerImage, [&](auto& stage) {
            // The clock starts before reading, so the time in the summary includes any wait for
            // the memory budget.
            const Job job{i, jobs.inputs[i], jobs.outputs[i], nowSeconds()};
            stage("reading");
            work(job, stage);
        });
    });
    progress.closingLine();
    return failures ? ExitFailed : ExitOk;
}

// Where one output goes: a file written beside its target and put in place
// when complete, or standard output ("-", or no name), written in one piece
// under a lock so that parallel jobs do not interleave.
class Destination {
public:
    // The mutex is kept by reference and must outlive the object; the run functions declare one
    // per batch, outside the jobs. For a file the AtomicOutput is created here, before the image
    // is read, so a target it refuses costs no decoding.
    Destination(const std::string& path, std::mutex& stdoutLock) : lock_(stdoutLock) {
        if (!path.empty() && path != "-") file_ = std::make_unique<AtomicOutput>(path);
    }
    void write(const void* data, std::size_t size) {
        if (file_) {
            file_->write(data, size);
            return;
        }
        // Held back in memory until commit, so a job that fails halfway has put nothing on
        // standard output. The price is that the whole encoded result stays in memory.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        pending_.insert(pending_.end(), bytes, bytes + size);
    }
    void commit() {
        if (file_) {
            file_->commit();
            return;
        }
        // The lock is held over the whole write, so the outputs follow one another whole, in the
        // order the jobs finish. The flush is inside the test because buffered bytes may fail only
        // when they reach the system, a full disk for instance.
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
              std::vector<VeskPaletteEntry>* colors, int threads) {
    // Whether an earlier step left at most 256 colours: a reduction maps every
    // pixel onto its palette (at most 256 entries), so does a replacement
    // onto that many, spot removal only hands regions colours they already
    // have, and smoothing makes new ones. Then the count below is known.
    bool fewColors = false;
    // Steps work on the image in place, each on the result of the one before. colors, when given,
    // is handed to each step in turn so that the palette can be worked out after the last; it is
    // null when no palette was asked for.
    for (const Step& step : steps) {
        stage(step.text);
        // Spot removal on a photo joins millions of one-pixel areas: slow
        // and memory-hungry, and rarely what was meant.
        if (step.operation == Operation::Despeckle && settings.reporting.warnings && !fewColors &&
            countColorsUpTo(image, 257, threads) > 256)
            progress.warning("vesk: " + in + ": warning: despeckle expects few colours, the image "
                             "has more than 256 (slow, much memory); reduce it first (in vesk "
                             "run: a reduce:N step before despeckle)");
        // A remark from the step that is no failure, such as fewer colours than asked for. Fresh
        // for each step, so that one step's remark is not repeated under the next.
        std::string note;
        naming(in, [&] { applyStep(image, step, colors, &note, threads); });
        if (!note.empty() && settings.reporting.warnings) progress.warning("vesk: " + in + ": " + note);
        if (step.operation == Operation::Reduce)
            fewColors = true;
        else if (step.operation == Operation::Replace)
            fewColors = !step.palette.empty() && step.palette.size() <= 256;
        else if (step.operation == Operation::Smooth)
            fewColors = false;
    }
}

// Bytes per pixel an image holds while its job runs: the colour words, the
// alpha plane and the encoded output (about 10), plus the most working
// memory of its steps (the library's documented peaks: smoothing 8, spot
// removal up to 64 on a photo, reduction 2).
std::uint64_t bytesPerPixel(const std::vector<Step>& steps) {
    // The most costly step counts, not the sum, because the steps run one after another. smooth,
    // reduce and despeckle need 10 + 64 = 74 bytes per pixel; smooth and reduce alone 10 + 8 = 18;
    // no step at all 10.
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
    // Called by readImage with the size of the image. budget, share and in are captured by
    // reference, so they must live until the read is over; perPixel and the output pointer are
    // copied.
    return [&budget, &share, perPixel, &in, output](std::uint64_t width, std::uint64_t height) {
        // output is null for palette and trace, whose results have no largest side. The + 1 in the
        // message steps over the dot of the extension: ".png" is shown as "png".
        if (output && (width > largestSide(*output) || height > largestSide(*output)))
            throw ToolError(in + ": image of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is too large to write as " + (imageExtension(*output) + 1) +
                            " (at most " + std::to_string(largestSide(*output)) + " per side)");
        // May wait until other jobs give memory back. An image of 4000 x 3000 with 14 bytes per
        // pixel asks for 168,000,000 bytes. The share is stored in the caller's variable and so
        // lasts as long as the job's image does, not just for the read.
        share = budget.take(width * height * perPixel);
    };
}

// A job's image, read once its share of the batch's memory is free (held
// in share); output, if given, is the format its size must fit.
// countFine: the first work on it is the fine palette; smoothFloor (0 or
// more): it is the smoothing filter with this floor (see decodeImage).
Image readJobImage(const Job& job, const Settings& settings, MemoryBudget& budget, MemoryBudget::Share& share,
                   std::uint64_t perPixel, int threads, const ImageFormat* output = nullptr, bool countFine = false,
                   int smoothFloor = -1) {
    return readImage(job.in, settings.maxPixels, settings.orient,
                     admitImage(budget, share, perPixel, job.in, output), threads, countFine, smoothFloor);
}

// Units of the bar per image: reading, each step, writing.
std::size_t unitsOf(const Jobs& jobs, std::size_t perImage) {
    // Skipped inputs report no units, so counting them would leave the bar unfinished: three
    // inputs with one skipped and four units each give 8, not 12.
    std::size_t running = 0;
    for (const std::string& why : jobs.skipped) running += why.empty();
    return running * perImage;
}

int runImageJobs(const std::string& label, const Jobs& jobs, const Settings& settings,
                 const std::vector<Step>& steps, const std::vector<ImageFormat>& formats) {
    std::mutex stdoutLock;
    // One unit per step plus reading and writing. The number has to match the stages the work
    // announces: a stage added below without a change here would not be counted.
    const std::size_t perImage = steps.size() + 2;
    Progress progress(settings.reporting, unitsOf(jobs, perImage), jobs.inputs.size(), label);
    // One budget for the whole batch; the jobs draw their shares from it and wait on each other
    // there.
    MemoryBudget budget(defaultMemoryBudget());
    const std::uint64_t perPixel = bytesPerPixel(steps);
    return runJobs(jobs, settings, progress, perImage, [&](const Job& job, auto& stage) {
        const std::size_t i = job.index;
        const std::string& in = job.in;
        const std::string& outPath = job.outPath;
        const bool wantPalette = !jobs.paletteOutputs.empty();
        Destination out(outPath, stdoutLock);
        std::unique_ptr<AtomicOutput> paletteOut;
        if (wantPalette) paletteOut = std::make_unique<AtomicOutput>(jobs.paletteOutputs[i]);
        // Declared before the image and therefore destroyed after it: the memory is given back to
        // the budget once the pixels are gone, not while they are still held.
        MemoryBudget::Share share;
        // Only the first step can use work begun during decoding, since it belongs to the words as
        // they were decoded and any earlier step would have changed them. At most one of the two
        // is asked for: a first step is a reduction or a smoothing, and -1 means no smoothing.
        const bool fineFirst = !steps.empty() && steps.front().operation == Operation::Reduce &&
                               steps.front().method == Method::Fine;
        const int smoothFloor =
            !steps.empty() && steps.front().operation == Operation::Smooth ? steps.front().gradientFloor : -1;
        Image image = readJobImage(job, settings, budget, share, perPixel,
                                   threadsPerImage(settings, jobs.inputs.size()), &formats[i], fineFirst, smoothFloor);
        std::vector<VeskPaletteEntry> colors;
        runSteps(image, steps, in, settings, progress, stage, wantPalette ? &colors : nullptr,
                 threadsPerImage(settings, jobs.inputs.size()));
        stage("writing");
        // Written as the encoder makes its pieces: a failed write names the
        // file already, a failed encoding is named here.
        struct WriteFailed {
            // Not derived from ToolError, so the second handler below does not catch it: a failed
            // write comes out of the encoder with its message unchanged instead of getting the
            // path in front a second time.
            ToolError error;
        };
        try {
            encodeImageTo(image, formats[i], [&](const std::uint8_t* data, std::size_t size) {
                try {
                    out.write(data, size);
                } catch (const ToolError& e) {
                    throw WriteFailed{e};
                }
            }, threadsPerImage(settings, jobs.inputs.size()));
        } catch (const WriteFailed& failed) {
            throw failed.error;
        } catch (const ToolError& e) {
            throw ToolError(outPath + ": " + e.what());
        }
        std::size_t paletteSize = 0;
        if (paletteOut) {
            // Taken from the final image together with what the steps left in colors, so the file
            // lists colours of the result and not merely those that were asked for.
            const std::vector<VeskPaletteEntry> palette = naming(in, [&] { return paletteOfResult(image, colors); });
            paletteSize = palette.size();
            const std::string text = formatPalette(palette, jobs.paletteFormat, paletteName(in));
            paletteOut->write(text.data(), text.size());
        }
        // Both files are complete before either is put in place, so a failure in encoding or in
        // the palette leaves neither. The image goes first: if its commit fails, no palette
        // appears without its image.
        out.commit();
        if (paletteOut) paletteOut->commit();
        // The palette, when there is one, already has the number of colours, so the extra pass
        // over the pixels is made only without it.
        if (settings.reporting.summaries)  // counting colours costs a pass
            progress.summary(in + " -> " + outPath + ": " + std::to_string(image.width) +
                             " x " + std::to_string(image.height) + ", " +
                             counted(paletteOut ? paletteSize
                                                   : countColors(image, SIZE_MAX, threadsPerImage(settings, jobs.inputs.size())),
                                     "colour") + ", " +
                             (paletteOut ? "palette " + jobs.paletteOutputs[i] + ", " : std::string()) +
                             describeTime(nowSeconds() - job.start));
    });
}

int runPaletteJobs(const Jobs& jobs, const Settings& settings, Method method, int threshold,
                   long long keep, PaletteFormat format) {
    // Three units, for the stages reading, palette and writing.
    Progress progress(settings.reporting, unitsOf(jobs, 3), jobs.inputs.size(), "vesk palette");
    std::mutex stdoutLock;
    MemoryBudget budget(defaultMemoryBudget());
    return runJobs(jobs, settings, progress, 3, [&](const Job& job, auto& stage) {
        const std::string& in = job.in;
        const std::string& outPath = job.outPath;
        Destination out(outPath, stdoutLock);
        MemoryBudget::Share share;
        // 10 bytes per pixel is the base figure of bytesPerPixel, as no step runs here. The null
        // pointer says there is no image format to check the size against. Colour counts are asked
        // for during decoding only for the fine method, which is the one that uses them.
        Image image = readJobImage(job, settings, budget, share, 10, threadsPerImage(settings, jobs.inputs.size()),
                                   nullptr, method == Method::Fine);
        // Null for the classic method, and also when the decoder made none; reductionPalette is
        // given the pointer either way. This variable keeps the counts alive until the palette is
        // done.
        const std::shared_ptr<vesk::FineCounts> counts = std::move(image.fineCounts);
        stage("palette");
        std::string note;
        const int threads = threadsPerImage(settings, jobs.inputs.size());
        const std::vector<VeskPaletteEntry> palette = naming(in, [&] {
            // keep is 0 when --colors was not given: the classic method then returns its whole
            // palette, and the fine one goes on below with defaultColors. With --colors 8 both
            // methods go through reductionPalette.
            if (method == Method::Classic && keep == 0) return generatePalette(image, threshold, threads);
            return reductionPalette(image, method, keep > 0 ? static_cast<int>(keep) : defaultColors, threshold,
                                    &note, threads, counts.get());
        });
        if (!note.empty() && settings.reporting.warnings)
            progress.warning("vesk: " + in + ": " + note);
        stage("writing");
        const std::string text = formatPalette(palette, format, paletteName(in));
        out.write(text.data(), text.size());
        out.commit();
        // No test for summaries here, unlike runImageJobs: the number of colours is the size of
        // the palette and costs nothing to find.
        progress.summary(in + (outPath.empty() ? "" : " -> " + outPath) + ": " +
                         counted(palette.size(), "colour") + ", " + describeTime(nowSeconds() - job.start));
    });
}

#ifdef VESK_HAVE_TRACE
// The tracer's settings together with the choice of output format. One object serves all images of
// the batch and is read-only once the jobs run.
struct TraceJob {
    TraceSettings settings;
    VectorFormat format = VectorFormat::Svg;
    double dxfTolerance = defaultDxfTolerance;
};

TraceJob traceSettings(const ParsedArgs& args, const std::vector<std::string>& files,
                       const Settings& settings) {
    TraceJob job;
    job.settings.turdsize = static_cast<int>(wholeOption(args, turdsizeOption));
    job.settings.alphamax = decimalOption(args, alphamaxOption);
    job.settings.opttolerance = decimalOption(args, opttoleranceOption);
    job.dxfTolerance = decimalOption(args, dxfToleranceOption);
    if (args.has(stackOption.longName) && args.has(cutoutOption.longName)) throw UsageError("--stack and --cutout exclude each other");
    job.settings.cutout = args.has(cutoutOption.longName);
    // Layers of one image are traced side by side on the cores that the
    // other images in flight leave it.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Two or more files without -o are the IN OUT form and so one image; with -o each file is an
    // input. "vesk trace a.jpg a.svg" counts 1, "vesk trace -o out/ a.jpg b.jpg" counts 2.
    const std::size_t images = files.size() > 1 && !args.has("output") ? 1 : std::max<std::size_t>(1, files.size());
    const unsigned inFlight = static_cast<unsigned>(std::min<std::size_t>(images, static_cast<std::size_t>(std::max(1, settings.jobs))));
    // Rounded down, but never below 1: with 8 cores, three images and at least three jobs, each
    // image gets 8 / 3 = 2 threads for its layers.
    job.settings.threads = std::max(1u, cores / inFlight);
    auto named = args.values.find("format");
    if (named != args.values.end()) {
        // The name sets job.format, and the function returns at once, so the extension of the
        // output is not looked at: --format dxf with out.svg writes DXF.
        if (!vectorFormatFromName(named->second, job.format))
            throw UsageError("--format must be svg or dxf, not '" + named->second + "'");
        return job;
    }
    // Stays empty when the output is a directory or cannot be told yet. The format is then Svg,
    // and planJobs names the files or complains about the arguments.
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
    // Reading, tracing and writing are the three stages besides the steps.
    const std::size_t perImage = steps.size() + 3;
    Progress progress(settings.reporting, unitsOf(jobs, perImage), jobs.inputs.size(), "vesk trace");
    std::mutex stdoutLock;
    MemoryBudget budget(defaultMemoryBudget());
    // The tracer's 16 bytes come on top of the steps' figure: with --flat 10 + 16 = 26 per pixel,
    // with a despeckle step 74 + 16 = 90.
    const std::uint64_t perPixel = bytesPerPixel(steps) + 16;  // the tracer's own tables
    return runJobs(jobs, settings, progress, perImage, [&](const Job& job, auto& stage) {
        const std::string& in = job.in;
        const std::string& outPath = job.outPath;
        Destination out(outPath, stdoutLock);
        MemoryBudget::Share share;
        Image image =
            readJobImage(job, settings, budget, share, perPixel, threadsPerImage(settings, jobs.inputs.size()));
        // No palette is collected, hence the null pointer: trace has no --palette-out.
        runSteps(image, steps, in, settings, progress, stage, nullptr, threadsPerImage(settings, jobs.inputs.size()));
        stage("tracing");
        // Tracing builds the layers in memory and the text is made from them whole, so both are
        // finished before the first byte is handed to the output.
        const Tracing tracing = naming(in, [&] { return traceImage(image, trace.settings); });
        stage("writing");
        const std::string text =
            trace.format == VectorFormat::Svg ? formatSvg(tracing) : formatDxf(tracing, trace.dxfTolerance);
        out.write(text.data(), text.size());
        out.commit();
        progress.summary(in + " -> " + outPath + ": " + std::to_string(image.width) + " x " +
                         std::to_string(image.height) + ", " + counted(tracing.layers.size(), "layer") + ", " +
                         std::to_string(text.size() / 1024) + " KiB, " + describeTime(nowSeconds() - job.start));
    });
}
#endif

// What an image command works through: its files, and its steps, either
// built from options (the single commands) or as words (run, trace), which
// are read only once the files are known to be right.
struct StepPlan {
    // singleStep fills steps and stepWords fills words; the two methods below go through both
    // lists, so runImages need not know which kind of command it serves.
    std::vector<std::string> files;
    std::vector<Step> steps;
    std::vector<std::string> words;

    // The palette files the steps read, which no output may overwrite.
    std::vector<std::string> palettes() const {
        std::vector<std::string> read;
        for (const Step& step : steps)
            if (!step.paletteFile.empty()) read.push_back(step.paletteFile);
        for (const std::string& word : words)
            if (!paletteFileOf(word).empty()) read.push_back(paletteFileOf(word));
        return read;
    }

    // Reads the palette files and parses the words, so it can throw for a bad file or a mistyped
    // value. Works on a copy, and the plan itself stays as it was given.
    std::vector<Step> readSteps() const {
        std::vector<Step> all = steps;
        for (Step& step : all) readStepPalette(step);
        for (const std::string& word : words) all.push_back(parseStep(word));
        return all;
    }
};

// The one step of reduce, replace, despeckle or smooth, from its options.
StepPlan singleStep(const std::string& command, Operation operation, const ParsedArgs& args) {
    // A step word among the files, as in "vesk reduce a.jpg b.png smooth", is caught here with a
    // hint towards vesk run. An existing file of that name is taken as a file, and so is whatever
    // follows "--".
    StepPlan plan;
    plan.files = args.positionals;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (!args.literal(i) && looksLikeStep(plan.files[i]) && !pathExists(plan.files[i]))
            throw UsageError("'" + plan.files[i] + "' is a step of vesk run (vesk run IN OUT " + plan.files[i] +
                             "); vesk " + command + " takes its values as options");
    plan.steps.push_back(stepFromOptions(operation, args));
    return plan;
}

// The steps of run and trace among the file names: a step-like word that
// is no file is a mistyped step, not an output to create; after "--"
// every argument is a file.
StepPlan stepWords(const ParsedArgs& args) {
    StepPlan plan;
    for (std::size_t i = 0; i < args.positionals.size(); ++i) {
        const std::string& p = args.positionals[i];
        // A word that looks like a step is one even if a file has that name, which is why the help
        // advises ./reduce. A word that merely has the form of a step is one only when no such
        // file exists.
        const bool step = !args.literal(i) && (looksLikeStep(p) || (hasStepForm(p) && !pathExists(p)));
        (step ? plan.words : plan.files).push_back(p);
    }
    // "vesk run a.jpg b.png blur": a third word that is no file is a step
    // misspelt, not a second input.
    if (plan.files.size() > 2 && !args.has("output"))
        for (std::size_t i = 2; i < plan.files.size(); ++i)
            if (plan.files[i].find_first_of("./") == std::string::npos && !pathExists(plan.files[i]))
                throw UsageError(unknownStepMessage(plan.files[i]));
    // Only trace lists the option --flat; for run this is false, and a command line without steps
    // gets the default ones.
    const bool flat = args.has("flat");
    if (flat && !plan.words.empty())
        throw UsageError("--flat traces the image as it is, but steps were given ('" + plan.words[0] + "')");
    if (plan.words.empty() && !flat) plan.words = defaultSteps();
    return plan;
}

// The order of the calls is the point. The file names are checked before the palettes are read,
// the palette outputs after the steps are known, and the directories are made last, so a mistake
// in the command line changes nothing on disk.
int runImages(const std::string& label, const ParsedArgs& args, const Settings& settings, const StepPlan& plan) {
    const bool force = args.has(forceOption.longName);
    // "-" has no extension, so this gives the format of --format or else PNG. It also refuses an
    // unknown --format before anything else is looked at.
    const std::string extension = imageExtension(outputFormat("-", args));
    const std::vector<std::string> palettes = plan.palettes();
    Jobs jobs = planJobs(plan.files, args, extension, true, force, palettes);
    // From here on the palettes are in memory, so an output that replaces one of their files under
    // --force cannot change what the steps do.
    const std::vector<Step> steps = plan.readSteps();
    planPaletteOutputs(jobs, args, steps, palettes, force);
    std::vector<ImageFormat> formats;
    // One format per output, at the output's index, worked out before the first job: an extension
    // that cannot be written stops the batch as a usage mistake and not in the middle of it.
    for (const std::string& out : jobs.outputs) formats.push_back(outputFormat(out, args));
    refuseTerminalOutput(jobs);
    createOutputDirectory(jobs);
    return runImageJobs(label, jobs, settings, steps, formats);
}

// Declared ahead because Command holds a pointer to a function that takes a Command; the functions
// below need no more than the reference.
struct Command;

// What each command does with its parsed options.
int runStepCommand(const Command& command, const ParsedArgs& args, const Settings& settings);

int runStepsCommand(const Command&, const ParsedArgs& args, const Settings& settings) {
    return runImages("vesk run", args, settings, stepWords(args));
}

int runPaletteCommand(const Command&, const ParsedArgs& args, const Settings& settings) {
    const Method method = methodFromOptions(args);
    const int threshold = static_cast<int>(wholeOption(args, thresholdOption));
    // Passes the changed copy of the option, so that 0 comes back when --colors is absent.
    const long long keep = wholeOption(args, paletteColorsOption());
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
    // Names the outputs in a directory. With several inputs and no --format the format is still
    // Gpl here, since the extension of -o is looked at only for a single input.
    const char* extension = paletteExtension(format);
    const Jobs jobs = planJobs(args.positionals, args, extension, false, args.has(forceOption.longName));
    const bool binary = format == PaletteFormat::Act || format == PaletteFormat::Ase ||
                        format == PaletteFormat::Aco;
    // gpl, json and hex are text and may be shown on a terminal, which is what "vesk palette
    // photo.jpg" does.
    if (binary) refuseTerminalOutput(jobs);
    createOutputDirectory(jobs);
    return runPaletteJobs(jobs, settings, method, threshold, keep, format);
}

#ifdef VESK_HAVE_TRACE
int runTraceCommand(const Command&, const ParsedArgs& args, const Settings& settings) {
    const StepPlan plan = stepWords(args);
    // A copy that is not const, as the background can only be filled in below, once readSteps has
    // loaded the palettes.
    TraceJob trace = traceSettings(args, plan.files, settings);
    const Jobs jobs = planJobs(plan.files, args, trace.format == VectorFormat::Svg ? ".svg" : ".dxf", true,
                               args.has(forceOption.longName), plan.palettes());
    const std::vector<Step> steps = plan.readSteps();
    // The colour is packed as 0xRRGGBB: 255, 128, 0 gives 0xFF8000. If several steps bring a
    // background, the last one stays, as each overwrites the one before.
    for (const Step& step : steps)  // the background of a palette the user gave stays at the bottom
        for (const VeskPaletteEntry& e : step.palette)
            if (e.role == VESK_ROLE_BACKGROUND) trace.settings.background = e.red << 16 | e.green << 8 | e.blue;
    // No test for a terminal before this, unlike the image commands: SVG and DXF are written as
    // text.
    createOutputDirectory(jobs);
    return runTraceJobs(jobs, settings, steps, trace);
}
#endif

// A command of the tool: its help, its options (the common ones are added
// to them) and what it runs.
struct Command {
    // Also the word main compares with the first argument, and the source of the names it suggests
    // for a mistyped one.
    std::string name;
    std::string synopsis;     // after "vesk NAME "
    std::string batchSynopsis;  // after "vesk NAME [OPTIONS] -o DIR "
    std::string description;  // one line for the overview
    std::string details;      // paragraph for --help
    std::vector<Option> options;
    int (*run)(const Command&, const ParsedArgs&, const Settings&);
    // Picks the common options in optionsOf: true gives the image -o and the image --format, false
    // the -o of a palette file.
    bool writesImages = true;
    Operation operation = Operation::Reduce;  // of a single-step command
};

int runStepCommand(const Command& command, const ParsedArgs& args, const Settings& settings) {
    // The bridge from the table to the work: operation says which step the options describe, so
    // one function serves reduce, replace, despeckle and smooth.
    return runImages("vesk " + command.name, args, settings, singleStep(command.name, command.operation, args));
}

// A command of one step: its options are the step's values.
Command stepCommand(Operation operation, std::string name, std::string synopsis, std::string description,
                    std::string details, std::vector<Option> more = {}) {
    // The step's own options come first and the extra ones after them; optionsOf adds the common
    // ones behind both, and the help lists them in the order it is given.
    std::vector<Option> options = stepOptions(operation);
    options.insert(options.end(), more.begin(), more.end());
    return {std::move(name), std::move(synopsis), "IN...",          std::move(description), std::move(details),
            std::move(options), runStepCommand, true, operation};
}

std::vector<Command> commands() {
    // Built anew at each call, since the help texts of run and trace include lists made at run
    // time. The order here is the order in the overview.
    std::vector<Command> list;
    list.push_back(stepCommand(Operation::Reduce, "reduce", "IN OUT [--colors N] [--method fine|classic] [--threshold T]",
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
                    {paletteOutOption}));
    list.push_back({"palette", "IN [--colors N] [--method fine|classic] [--threshold T] [--format gpl|json|hex|act|ase|aco] [-o FILE]",
                    "IN...",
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
                    {paletteColorsOption(), methodOption, thresholdOption, paletteFormatOption},
                    runPaletteCommand, false});
    list.push_back(stepCommand(Operation::Replace, "replace", "IN OUT --palette FILE", "map an image onto the colours of a palette file",
                    "Maps every pixel onto the nearest colour of the palette: a GIMP palette (.gpl),\n"
                    "JSON, hex lines (.hex, .txt) or Adobe's .act, .ase and .aco, recognised by\n"
                    "content. Colours with the role to-background are then painted in the colour\n"
                    "with the role background (exactly one is needed).\n"
                    "Example:\n"
                    "  vesk replace photo.jpg mapped.png --palette palette.gpl\n"));
    list.push_back(stepCommand(Operation::Despeckle, "despeckle", "IN OUT [--spot-factor F] [--color-threshold D]",
                    "absorb small spots into their neighbours",
                    "Joins small or near-coloured areas to their nearest-coloured neighbour and\n"
                    "squares off one-pixel notches. Meant for images of few colours (after reduce);\n"
                    "on a photo it is slow and memory-hungry, and warns.\n"
                    "Example:\n"
                    "  vesk despeckle flat.png clean.png --spot-factor 10\n"));
    list.push_back(stepCommand(Operation::Smooth, "smooth", "IN OUT [--gradient-floor G]", "edge-preserving smoothing",
                    "Flattens smooth areas and rebuilds detailed ones from averages of similar\n"
                    "neighbours, keeping edges sharp. Images need at least 5 x 5 pixels.\n"
                    "Example:\n"
                    "  vesk smooth photo.jpg smooth.png --gradient-floor 300\n"));
    // Collected from the parser's own lists, so the help of run and trace follows when a step or a
    // default changes.
    std::string steps, defaults;
    for (const std::string& form : availableSteps()) steps += "  " + form;
    for (const std::string& name : defaultSteps()) defaults += " " + name;
    list.push_back({"run", "IN OUT [STEP...]", "IN... [STEP...]", "several steps in one process, no intermediate files",
                    "Runs the steps in order on each image, with the defaults of the single\n"
                    "commands for values left out. Steps:\n" + steps + "\n"
                    "Without steps:" + defaults + ", the usual preparation for tracing.\n"
                    "An argument that names a step is a step; write ./reduce, or put file names\n"
                    "after --, for a file of that name.\n"
                    "Examples:\n"
                    "  vesk run photo.jpg flat.png\n"
                    "  vesk run photo.jpg flat.png smooth:100 reduce:6 despeckle:10 --palette-out palette.gpl\n"
                    "  vesk run -o flat/ a.jpg b.jpg replace:palette.gpl\n",
                    {paletteOutOption}, runStepsCommand});
#ifdef VESK_HAVE_TRACE
    list.push_back({"trace", "IN OUT.svg [STEP...] [--flat] [--cutout] [--format svg|dxf]", "IN...",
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
                    {flatOption, turdsizeOption, alphamaxOption, opttoleranceOption, stackOption, cutoutOption,
                     vectorFormatOption, dxfToleranceOption},
                    runTraceCommand});
#endif
    return list;
}

// The command's options, then the common ones it does not define itself.
std::vector<Option> optionsOf(const Command& c) {
    // A command's own option takes the place of a common one with the same long name: palette and
    // trace bring their own --format. Without the test below the parser would get two options of
    // one name.
    std::vector<Option> common = {c.writesImages ? imageOutputOption : paletteOutputOption};
    if (c.writesImages) common.push_back(imageFormatOption);
    common.insert(common.end(), {jobsOption, threadsOption, forceOption, maxPixelsOption, keepOrientationOption,
                                 quietOption, verboseOption, helpOption});
    std::vector<Option> all = c.options;
    for (const Option& o : common)
        if (std::none_of(c.options.begin(), c.options.end(),
                         [&](const Option& own) { return own.longName == o.longName; }))
            all.push_back(o);
    return all;
}

std::string commandHelp(const Command& c) {
    return "Usage: vesk " + c.name + " " + c.synopsis + "\n       vesk " + c.name + " [OPTIONS] -o DIR " +
           c.batchSynopsis + "\n\n" + c.details + "\nOptions:\n" + describeOptions(optionsOf(c));
}

std::string overview() {
    std::string text = "vesk " VESK_VERSION ": turn colour photos into images of few flat colours\n\n"
                       "Usage: vesk COMMAND [OPTIONS] IN OUT\n"
                       "       vesk COMMAND [OPTIONS] -o DIR IN...   (several images in parallel)\n\n"
                       "Commands:\n";
    // Two spaces and the name are filled up to column 14: "  despeckle" has 11 characters and gets
    // three more. resize also cuts, so a name of more than 12 characters would lose its end.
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

int runCommand(const Command& command, const std::vector<std::string>& rawArgs) {
    // Parsed against this command's options alone, so an option of another command is a mistake
    // here. Help is answered before commonSettings reads the values, and no file is touched for
    // it.
    const ParsedArgs args = parseArguments(rawArgs, optionsOf(command));
    if (args.has(helpOption.longName)) {
        std::fputs(commandHelp(command).c_str(), stdout);
        return ExitOk;
    }
    return command.run(command, args, commonSettings(args));
}

}  // namespace

int main(int argc, char** argv) {
    // These three set up the process as a whole and come before anything else, while no batch
    // thread runs and no output is open.
    keepFreedMemory();
    reuseThreadStacks();
    prepareOutputs();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Without arguments the text goes to standard error with status 2, so a script that forgot
        // the command notices; when help is asked for, the same text goes to standard output with
        // status 0.
        std::fputs(overview().c_str(), stderr);
        return ExitUsage;
    }
    std::string name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        // "vesk help reduce" is turned into "vesk reduce --help" and goes on through the search
        // below, so a mistyped name gets the usual suggestion. "vesk --help reduce" shows the
        // overview.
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
    // A lone "-" is let through and ends as an unknown command; --version is the one dashed word
    // that is handled further down.
    if (name.size() > 1 && name[0] == '-' && name != "--version") {
        std::fprintf(stderr, "vesk: '%s' before the command; options go after it "
                             "(vesk COMMAND [OPTIONS] IN OUT, see 'vesk --help')\n", name.c_str());
        return ExitUsage;
    }
    if (name == "--version" || name == "version") {
        std::fputs(versionText().c_str(), stdout);
        return ExitOk;
    }
    // The temporary list lives until the loop ends, so the reference stays valid while the command
    // runs. Failures of single images are reported inside the batch; what arrives at the handlers
    // here is mostly trouble found while planning.
    for (const Command& command : commands()) {
        if (command.name != name) continue;
        try {
            return runCommand(command, args);
        } catch (const UsageError& e) {
            // Only usage mistakes point to the command's help; a file that cannot be read would
            // not be explained by it.
            std::fprintf(stderr, "vesk %s: %s (see 'vesk %s --help')\n", name.c_str(), e.what(),
                         name.c_str());
            return ExitUsage;
        } catch (const ToolError& e) {
            std::fprintf(stderr, "vesk: %s\n", e.what());
            return ExitFailed;
        } catch (const std::bad_alloc&) {
            // Stands before the handler for std::exception, its base class, which would otherwise
            // take it and print the library's own text.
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
    // Empty when no name is close enough, and the message then leaves out the suggestion; the list
    // of commands is printed in both cases.
    const std::string near = closestName(name, names);
    std::fprintf(stderr, "vesk: unknown command '%s'%s; the commands are %s (see 'vesk --help')\n",
                 name.c_str(), near.empty() ? "" : (" (did you mean " + near + "?)").c_str(), list.c_str());
    return ExitUsage;
}

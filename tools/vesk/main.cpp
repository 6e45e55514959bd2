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

std::vector<Option> commonOptions(bool images) {
    std::vector<Option> o = {
        {"output", 'o', images ? "PATH" : "FILE",
         images ? "output file, or a directory for several inputs"
                : "palette file (default: standard output), or a directory for several inputs"},
        {"jobs", 'j', "N", "images processed at once (default: number of cores)"},
        {"threads", 't', "N", "threads per image (default: the cores shared among the images at once)"},
        {"force", 'f', "", "allow writing over an input file"},
        {"max-pixels", 0, "N", "refuse larger images before decoding (default 268435456)"},
        {"quiet", 'q', "", "print errors only"},
        {"verbose", 'v', "", "print a summary per image even when not on a terminal"},
        {"help", 'h', "", "show this help"},
    };
    return o;
}

std::vector<Command> commands() {
    std::vector<Command> list;
    list.push_back({"reduce", "IN OUT [--colors N]", "reduce an image to N flat colours of its own",
                    "Finds the image's dominant colours (background first, then the most distinct\n"
                    "ones) and maps every pixel onto the first N of them.\n",
                    {{"colors", 'c', "N", "number of colours, 1 to 256 (default 8)"}}});
    list.push_back({"palette", "IN [--threshold T] [--colors N] [--format gpl|json|hex] [-o FILE]",
                    "write the dominant colours of an image as a palette file",
                    "Writes the image's palette, background colour first (role background), then\n"
                    "the others from the most distinct to the least. The first N entries are the\n"
                    "colours that `vesk reduce --colors N` uses. Formats: GIMP palette (gpl, the\n"
                    "default), JSON with roles, or one #RRGGBB per line with an optional role;\n"
                    "with -o the file's extension (.gpl, .json, .hex, .txt) also picks it.\n",
                    {{"threshold", 't', "T", "merge threshold: larger merges more colours (default 110)"},
                     {"colors", 'c', "N", "keep only the first N entries (default: all)"},
                     {"format", 0, "F", "gpl, json or hex"}},
                    false});
    list.push_back({"replace", "IN OUT --palette FILE", "map an image onto the colours of a palette file",
                    "Maps every pixel onto the nearest colour of the palette (.gpl, JSON or hex\n"
                    "lines, recognised by content). Colours with the role to-background are then\n"
                    "painted in the colour with the role background (exactly one is needed).\n",
                    {{"palette", 'p', "FILE", "the palette file (required)"}}});
    list.push_back({"despeckle", "IN OUT [--spot-factor F] [--color-threshold D]",
                    "absorb small spots into their neighbours",
                    "Joins small or near-coloured areas to their nearest-coloured neighbour and\n"
                    "squares off one-pixel notches. Meant for images of few colours (after reduce).\n",
                    {{"spot-factor", 0, "F",
                      "how large (by size times colour distance) a spot may be (default 5)"},
                     {"color-threshold", 0, "D",
                      "neighbours this close in colour (0 to 441) are always joined; -1 turns it "
                      "off (default 10)"}}});
    list.push_back({"smooth", "IN OUT [--gradient-floor G]", "edge-preserving smoothing",
                    "Flattens smooth areas and rebuilds detailed ones from averages of similar\n"
                    "neighbours, keeping edges sharp. Images need at least 5 x 5 pixels.\n",
                    {{"gradient-floor", 'g', "G",
                      "higher smooths detailed areas more, 0 to 1000000 (default 100)"}}});
    std::string steps, defaults;
    for (const std::string& form : availableSteps()) steps += "  " + form;
    for (const std::string& name : defaultSteps()) defaults += " " + name;
    list.push_back({"run", "IN OUT [STEP...]", "several steps in one process, no intermediate files",
                    "Runs the steps in order on each image, with the defaults of the single\n"
                    "commands for values left out. Steps:\n" + steps + "\n"
                    "Without steps:" + defaults + ", the usual preparation for tracing.\n"
                    "An argument that names a step is a step; write ./reduce for a file.\n",
                    {}});
    return list;
}

std::string commandHelp(const Command& c) {
    std::vector<Option> all = c.options;
    for (const Option& o : commonOptions(c.writesImages)) all.push_back(o);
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
    text += "\nImages: PNG (8 or 16 bit, grey, RGB, alpha, palette) or JPEG in, PNG out.\n"
            "Run 'vesk COMMAND --help' for the options of a command.\n";
    return text;
}

std::string stemOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct Jobs {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // empty string: standard output
    std::string directory;             // to create before the first job, if any
};

// Pairs every input with its output, refusing before any work what would
// collide or overwrite an input.
Jobs planJobs(const std::vector<std::string>& positionals, const ParsedArgs& args,
              const std::string& extension, bool imageOutput, bool force) {
    Jobs jobs;
    auto output = args.values.find("output");
    if (output != args.values.end()) {
        const std::string& target = output->second;
        jobs.inputs = positionals;
        if (jobs.inputs.empty()) throw UsageError("no input file");
        const bool directory = target.back() == '/' || isDirectory(target) || jobs.inputs.size() > 1;
        if (directory) {
            if (!isDirectory(target)) jobs.directory = target;
            for (const std::string& in : jobs.inputs)
                jobs.outputs.push_back(joinPath(target, stemOf(in) + extension));
        } else {
            jobs.outputs.push_back(target);
        }
    } else if (imageOutput) {
        if (positionals.size() != 2)
            throw UsageError(positionals.size() < 2 ? "expected IN OUT"
                                                    : "several inputs need -o DIR");
        jobs.inputs = {positionals[0]};
        jobs.outputs = {isDirectory(positionals[1])
                            ? joinPath(positionals[1], stemOf(positionals[0]) + extension)
                            : positionals[1]};
    } else {
        if (positionals.size() != 1)
            throw UsageError(positionals.empty() ? "no input file" : "several inputs need -o DIR");
        jobs.inputs = positionals;
        jobs.outputs = {""};
    }
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < jobs.outputs.size(); ++i) {
        const std::string& out = jobs.outputs[i];
        if (out.empty()) continue;
        auto earlier = seen.find(out);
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
    }
    return jobs;
}

void createOutputDirectory(const Jobs& jobs) {
    if (!jobs.directory.empty() && mkdir(jobs.directory.c_str(), 0777) != 0)
        throw ToolError(jobs.directory + ": cannot create directory: " + std::strerror(errno));
}

struct Settings {
    int jobs = 1;
    int threads = 1;  // per image
    std::int64_t maxPixels = defaultMaxPixels;
    Reporting reporting;
};

Settings commonSettings(const ParsedArgs& args) {
    Settings s;
    const unsigned cores = std::thread::hardware_concurrency();
    s.jobs = static_cast<int>(wholeOption(args, "jobs", std::clamp<long long>(cores, 1, maxPendingOutputs), 1, maxPendingOutputs));
    s.maxPixels = wholeOption(args, "max-pixels", defaultMaxPixels, 1, INT32_MAX);
    s.threads = static_cast<int>(wholeOption(args, "threads", 0, 1, 64));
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

// One image's work with its share of the progress units. A failure is
// reported on one line and skips only this image's remaining units.
template <class Work>
bool runOneImage(Progress& progress, const std::string& in, std::size_t unitsPerImage,
                 Work&& work) {
    std::size_t units = 0;
    auto advance = [&] {
        ++units;
        progress.advance();
    };
    bool ok = false;
    try {
        work(advance);
        ok = true;
    } catch (const ToolError& e) {
        progress.error(std::string("vesk: ") + e.what());
    } catch (const std::bad_alloc&) {
        progress.error("vesk: " + in + ": out of memory");
    }
    while (!ok && units < unitsPerImage) advance();
    progress.finishImage();
    return ok;
}

int runImageJobs(const std::string& label, const Jobs& jobs, const Settings& settings,
                 const std::vector<Step>& steps) {
    Progress progress(settings.reporting, jobs.inputs.size() * (steps.size() + 2), jobs.inputs.size(),
                      label);
    const int threads = threadsPerImage(settings, jobs.inputs.size());
    const std::size_t failures = runInParallel(jobs.inputs.size(), settings.jobs, [&](std::size_t i) {
        const std::string& in = jobs.inputs[i];
        const std::string& outPath = jobs.outputs[i];
        const double start = nowSeconds();
        return runOneImage(progress, in, steps.size() + 2, [&](auto& advance) {
            AtomicOutput out(outPath);
            Image image = readImage(in, settings.maxPixels);
            advance();
            for (const Step& step : steps) {
                try {
                    applyStep(image, step, threads);
                } catch (const ToolError& e) {
                    throw ToolError(in + ": " + e.what());
                }
                advance();
            }
            const std::vector<std::uint8_t> png = encodePng(image);
            out.write(png.data(), png.size());
            out.commit();
            advance();
            if (settings.reporting.summaries)  // counting colours costs a pass
                progress.summary(in + " -> " + outPath + ": " + std::to_string(image.width) +
                                 " x " + std::to_string(image.height) + ", " +
                                 std::to_string(countColors(image)) + " colours, " +
                                 describeTime(nowSeconds() - start));
        });
    });
    return failures ? ExitFailed : ExitOk;
}

int runPaletteJobs(const Jobs& jobs, const Settings& settings, int threshold, long long keep,
                   PaletteFormat format) {
    Progress progress(settings.reporting, jobs.inputs.size() * 2, jobs.inputs.size(), "vesk palette");
    const int threads = threadsPerImage(settings, jobs.inputs.size());
    std::mutex stdoutMutex;
    const std::size_t failures = runInParallel(jobs.inputs.size(), settings.jobs, [&](std::size_t i) {
        const std::string& in = jobs.inputs[i];
        const std::string& outPath = jobs.outputs[i];
        const double start = nowSeconds();
        return runOneImage(progress, in, 2, [&](auto& advance) {
            std::unique_ptr<AtomicOutput> out;
            if (!outPath.empty()) out = std::make_unique<AtomicOutput>(outPath);
            const Image image = readImage(in, settings.maxPixels);
            advance();
            std::vector<PaletteEntry> palette;
            try {
                palette = generatePalette(image, threshold, threads);
            } catch (const ToolError& e) {
                throw ToolError(in + ": " + e.what());
            }
            if (keep > 0 && static_cast<std::size_t>(keep) < palette.size())
                palette.resize(static_cast<std::size_t>(keep));
            const std::string text = formatPalette(palette, format, stemOf(in));
            if (out) {
                out->write(text.data(), text.size());
                out->commit();
            } else {
                std::lock_guard<std::mutex> lock(stdoutMutex);
                std::fwrite(text.data(), 1, text.size(), stdout);
                if (std::fflush(stdout) != 0)
                    throw ToolError(std::string("standard output: cannot write: ") + std::strerror(errno));
            }
            advance();
            progress.summary(in + (outPath.empty() ? "" : " -> " + outPath) + ": " +
                             std::to_string(palette.size()) + " colours, " +
                             describeTime(nowSeconds() - start));
        });
    });
    return failures ? ExitFailed : ExitOk;
}

int runCommand(const Command& command, const std::vector<std::string>& rawArgs) {
    std::vector<Option> known = command.options;
    for (const Option& o : commonOptions(command.writesImages)) known.push_back(o);
    const ParsedArgs args = parseArguments(rawArgs, known);
    if (args.has("help")) {
        std::fputs(commandHelp(command).c_str(), stdout);
        return ExitOk;
    }
    const Settings settings = commonSettings(args);
    const bool force = args.has("force");
    const std::string label = "vesk " + command.name;

    if (command.name == "palette") {
        const int threshold = static_cast<int>(wholeOption(args, "threshold", defaultThreshold, 0, 1000000));
        const long long keep = wholeOption(args, "colors", 0, 1, 256);
        PaletteFormat format = PaletteFormat::Gpl;
        auto named = args.values.find("format");
        auto output = args.values.find("output");
        if (named != args.values.end()) {
            if (!paletteFormatFromName(named->second, format))
                throw UsageError("--format must be gpl, json or hex, not '" + named->second + "'");
        } else if (output != args.values.end() && args.positionals.size() == 1 &&
                   !isDirectory(output->second)) {
            paletteFormatFromPath(output->second, format);
        }
        const char* extension = format == PaletteFormat::Gpl ? ".gpl"
                                : format == PaletteFormat::Json ? ".json" : ".hex";
        const Jobs jobs = planJobs(args.positionals, args, extension, false, force);
        createOutputDirectory(jobs);
        return runPaletteJobs(jobs, settings, threshold, keep, format);
    }

    // Usage first, then the files that steps read, then the output directory.
    std::vector<std::string> words;
    std::vector<std::string> files;
    if (command.name == "run") {
        for (const std::string& p : args.positionals)
            (looksLikeStep(p) ? words : files).push_back(p);
        if (words.empty()) words = defaultSteps();
    } else {
        files = args.positionals;
        std::string word = command.name;
        if (command.name == "reduce") {
            word += ":" + std::to_string(wholeOption(args, "colors", defaultColors, 1, 256));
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
    const Jobs jobs = planJobs(files, args, ".png", true, force);
    std::vector<Step> steps;
    for (const std::string& w : words) steps.push_back(parseStep(w));
    createOutputDirectory(jobs);
    return runImageJobs(label, jobs, settings, steps);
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
    if (name == "--version" || name == "version") {
        std::puts("vesk " VESK_VERSION);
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
        }
    }
    std::fprintf(stderr, "vesk: unknown command '%s' (see 'vesk --help')\n", name.c_str());
    return ExitUsage;
}

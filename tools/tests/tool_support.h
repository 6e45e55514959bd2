// Helpers for the tool's tests: a scratch directory per test, running the
// real vesk binary, and writing PNG fixtures of every kind the tool reads.
#pragma once

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_file.h"
#include "vesk.h"

extern char** environ;

// Palette entries compare and print by colour and role (global, for lookup).
inline bool operator==(const VeskPaletteEntry& x, const VeskPaletteEntry& y) {
    return x.red == y.red && x.green == y.green && x.blue == y.blue && x.role == y.role;
}
inline std::ostream& operator<<(std::ostream& os, const VeskPaletteEntry& e) {
    return os << "(" << int(e.red) << "," << int(e.green) << "," << int(e.blue) << " role "
              << int(e.role) << ")";
}

namespace tt {

namespace fs = std::filesystem;

inline std::string photo(const std::string& name) { return std::string(VESK_PHOTO_DIR) + "/" + name; }

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory for one test: work/ holds the files the tool sees, the
// captured output of the tool lives beside it.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        fs::create_directory(root_ / "work");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string path(const std::string& name) const { return (root_ / "work" / name).string(); }
    std::string capture(const std::string& name) const { return (root_ / name).string(); }
    // Names of the files in work/, sorted.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "work"))
            names.insert(fs::relative(entry.path(), root_ / "work").string());
        return names;
    }

private:
    fs::path root_;
};

struct Outcome {
    int status = -1;  // exit status, 128 + the signal for a killed program
    std::string out;
    std::string err;
    long peakKib = 0;  // peak resident memory; see measured()
};

// Where a started program's standard streams go: paths opened in the
// child (a file, a FIFO, a terminal, /dev/null). An empty out or err is
// captured into the Outcome.
struct Streams {
    std::string in = "/dev/null";
    std::string out;
    std::string err;
};

// Starts a program (argv[0] a path, or a name looked up in PATH) in work/;
// returns its pid, 0 when it could not start.
inline pid_t startProgram(const Scratch& scratch, const std::vector<std::string>& command,
                          const Streams& streams = {}) {
    std::vector<std::string> all = command;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The capture files start empty, so a redirected stream reads as empty.
    const std::string outPath = scratch.capture("stdout"), errPath = scratch.capture("stderr");
    writeBytes(outPath, {});
    writeBytes(errPath, {});
    constexpr int output = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.path("").c_str());
    posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (streams.out.empty() ? outPath : streams.out).c_str(), output, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (streams.err.empty() ? errPath : streams.err).c_str(), output, 0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Whether a started program has ended; it stays to be finished.
inline bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// A command run so that its Outcome's peakKib is the program's own peak:
// without it, Linux counts the test process's peak in too (peak_of.cpp).
// Signals then reach peak_of, not the program.
inline std::vector<std::string> measured(const Scratch& scratch, const std::vector<std::string>& command) {
    std::vector<std::string> all = {VESK_PEAK_OF, scratch.capture("peak")};
    all.insert(all.end(), command.begin(), command.end());
    return all;
}

// Waits for a started program: its status, peak memory and captured output.
inline Outcome finishProgram(const Scratch& scratch, pid_t pid) {
    Outcome run;
    if (pid > 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.peakKib = usage.ru_maxrss;
    }
    const std::string peak = scratch.capture("peak");
    if (fs::exists(peak)) {
        const auto figure = readBytes(peak);
        run.peakKib = std::stol(std::string(figure.begin(), figure.end()));
        fs::remove(peak);
    }
    auto bytes = readBytes(scratch.capture("stdout"));
    run.out.assign(bytes.begin(), bytes.end());
    bytes = readBytes(scratch.capture("stderr"));
    run.err.assign(bytes.begin(), bytes.end());
    return run;
}

// Runs a program in work/ with standard input from a file (empty by
// default), standard output and error captured.
inline Outcome runProgram(const Scratch& scratch, const std::vector<std::string>& command,
                          const std::string& input = "/dev/null") {
    Streams streams;
    streams.in = input;
    return finishProgram(scratch, startProgram(scratch, command, streams));
}

// The vesk binary with the arguments, as a command for the above.
inline std::vector<std::string> veskCommand(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VESK_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Runs the vesk binary in work/ with the arguments, standard input empty
// unless a file is given, standard output and error captured.
inline Outcome vesk(const Scratch& scratch, const std::vector<std::string>& args,
                    const std::string& input = "/dev/null") {
    return runProgram(scratch, veskCommand(args), input);
}

inline vesk_tool::Image decode(const std::string& path) {
    return vesk_tool::readImage(path, vesk_tool::defaultMaxPixels);
}

// Writes a PNG through libpng's simplified interface; format is one of its
// PNG_FORMAT_* values, colormap used for the colour-mapped formats.
inline void writePng(const std::string& path, int width, int height, png_uint_32 format,
                     const void* pixels, const void* colormap = nullptr, int colormapEntries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap)) << image.message;
}

// The distinct colours of an image (0xRRGGBB).
inline std::set<std::uint32_t> colorsOf(const vesk_tool::Image& image) {
    return {image.words.begin(), image.words.end()};
}

}  // namespace tt

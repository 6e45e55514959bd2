// Hostile paths and files: outputs that are devices, FIFOs or links, files
// the command reads, modes and owners, odd names, SIGKILL and process limits.
// Run as root where it matters (CI runs as root): mknod and chown need it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <zlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "batch.h"
#include "output_file.h"
#include "palette_file.h"
#include "tool_error.h"
#include "tool_support.h"

using tt::Outcome;
using tt::Scratch;

namespace {

const std::string coffee = tt::photo("coffee.png");
const char* paletteHex = "#F4EEE4 background\n#000000\n#6B3A1E\n#C8A27A to-background\n";

bool isRoot() { return geteuid() == 0; }

// Names in work/ as they are (Scratch::files resolves symlinks).
std::set<std::string> namesIn(const Scratch& s) {
    std::set<std::string> names;
    for (const auto& entry : tt::fs::directory_iterator(s.path("")))
        names.insert(entry.path().filename().string());
    return names;
}

mode_t typeOf(const std::string& path, bool follow = false) {
    struct stat st {};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
    return st.st_mode & S_IFMT;
}

bool isPng(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() > 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
}

// One line, naming the file and the problem.
void expectFailure(const Outcome& run, int status, const std::string& file, const std::string& problem) {
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(problem), std::string::npos) << run.err;
}

// Reads a FIFO until the writer is done, without ever blocking on a writer
// that does not come.
std::vector<std::uint8_t> drainFifo(const std::string& path, const std::atomic<bool>& writerDone) {
    std::vector<std::uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);  // never waits for a writer
    if (fd < 0) return bytes;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
            continue;
        }
        if (writerDone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
    return bytes;
}

TEST(Outputs, DevicesFifosAndLinksToThemAreWrittenIntoNeverReplaced) {
    Scratch s;
    const std::string expected = s.path("expected.png");
    ASSERT_EQ(tt::vesk(s, {"reduce", coffee, expected}).status, 0);

    // A symlink to the system's /dev/null, and (as root) a node of our own.
    ASSERT_EQ(symlink("/dev/null", s.path("to-null.png").c_str()), 0);
    EXPECT_EQ(tt::vesk(s, {"reduce", coffee, s.path("to-null.png")}).status, 0);
    EXPECT_EQ(typeOf(s.path("to-null.png")), S_IFLNK);
    EXPECT_EQ(typeOf("/dev/null"), S_IFCHR);
    // Without an extension such an output takes PNG, as standard output does.
    ASSERT_EQ(symlink("/dev/null", s.path("to-null").c_str()), 0);
    EXPECT_EQ(tt::vesk(s, {"reduce", coffee, "/dev/null"}).status, 0);
    EXPECT_EQ(tt::vesk(s, {"reduce", coffee, s.path("to-null")}).status, 0);
    expectFailure(tt::vesk(s, {"reduce", coffee, s.path("new-file")}), 2, "new-file", "has no extension");
    // A terminal named as the output gets no binary data, with or without --format.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    expectFailure(tt::vesk(s, {"reduce", coffee, terminal}), 2, terminal, "is a terminal");
    expectFailure(tt::vesk(s, {"reduce", coffee, terminal, "--format", "png"}), 2, terminal, "is a terminal");
    close(master);
    if (isRoot()) {
        ASSERT_EQ(mknod(s.path("mynull.png").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        EXPECT_EQ(tt::vesk(s, {"reduce", coffee, s.path("mynull.png")}).status, 0);
        EXPECT_EQ(typeOf(s.path("mynull.png")), S_IFCHR);
        // A block device is never a place for an image: refused, left alone.
        ASSERT_EQ(mknod(s.path("disk.png").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
        expectFailure(tt::vesk(s, {"reduce", coffee, s.path("disk.png")}), 1, "disk.png", "not a regular file");
        EXPECT_EQ(typeOf(s.path("disk.png")), S_IFBLK);
    }

    // A FIFO gets the PNG and stays a FIFO.
    for (const char* name : {"pipe.png", "pipe"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(mkfifo(s.path(name).c_str(), 0644), 0);
        std::atomic<bool> done{false};
        std::vector<std::uint8_t> received;
        std::thread reader([&] { received = drainFifo(s.path(name), done); });
        const Outcome run = tt::vesk(s, {"reduce", coffee, s.path(name)});
        done = true;
        reader.join();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(typeOf(s.path(name)), S_IFIFO);
        EXPECT_EQ(received, tt::readBytes(expected));
    }

    // A symlink to a regular file: the file is replaced, the link stays.
    tt::writeText(s.path("real.png"), "old");
    ASSERT_EQ(symlink("real.png", s.path("link.png").c_str()), 0);
    EXPECT_EQ(tt::vesk(s, {"reduce", coffee, s.path("link.png")}).status, 0);
    EXPECT_EQ(typeOf(s.path("link.png")), S_IFLNK);
    EXPECT_EQ(tt::readBytes(s.path("real.png")), tt::readBytes(expected));

    std::set<std::string> files = {"expected.png", "to-null.png", "to-null", "pipe.png", "pipe", "real.png",
                                   "link.png"};
    if (isRoot()) files.insert({"mynull.png", "disk.png"});
    EXPECT_EQ(namesIn(s), files) << "no temporary file left";
}

TEST(Outputs, ReplacingAFileKeepsItsModeAndOwner) {
    Scratch s;
    struct Case {
        const char* name;
        mode_t mode;
    } cases[] = {{"private.png", 0600}, {"shared.png", 0664}, {"odd.png", 0640}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = s.path(k.name);
        tt::writeText(path, "old contents");
        ASSERT_EQ(chmod(path.c_str(), k.mode), 0);
        if (isRoot()) {
            ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        }
        ASSERT_EQ(tt::vesk(s, {"reduce", coffee, path}).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, k.mode);
        if (isRoot()) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_TRUE(isPng(tt::readBytes(path)));
    }
}

// Every file the command reads is an input: a palette too.
TEST(Outputs, FilesTheCommandReadsAreProtectedLikeInputs) {
    Scratch s;
    const std::string palette = s.path("pal.hex");
    tt::writeText(palette, paletteHex);
    const std::vector<std::vector<std::string>> commands = {
        {"replace", coffee, palette, "--palette", palette},
        {"replace", coffee, s.path("./pal.hex"), "-p", palette},
        {"run", coffee, palette, "reduce:4", "replace:" + palette},
        {"run", coffee, s.path("o.png"), "replace:" + palette, "--palette-out", palette},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        expectFailure(tt::vesk(s, args), 2, "pal.hex", "use --force");
        EXPECT_EQ(tt::readBytes(palette), std::vector<std::uint8_t>(paletteHex, paletteHex + std::strlen(paletteHex)));
    }
    EXPECT_EQ(s.files(), std::set<std::string>{"pal.hex"});
}

TEST(Outputs, EmptyPathsAreRefused) {
    Scratch s;
    const std::vector<std::vector<std::string>> commands = {
        {"reduce", coffee, ""},          {"reduce", coffee, "-o", ""}, {"palette", coffee, "-o", ""},
        {"reduce", "", "o.png"},         {"run", coffee, "", "reduce:4"},
        {"replace", coffee, "o.png", "-p", ""},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(::testing::Message() << args[0] << " with " << args.size() << " arguments");
        const Outcome run = tt::vesk(s, args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// The temporary name never grows with the target's: a name of the longest
// length the file system takes is written like any other, with an unnamed
// temporary and with the named fallback.
TEST(Outputs, NamesUpToTheFileSystemLimitAreWritten) {
    Scratch s;
    for (const std::size_t length : {243u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".png";
        const Outcome run = tt::vesk(s, {"reduce", coffee, s.path(name)});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(isPng(tt::readBytes(s.path(name))));
        for (const auto kind : {vesk_tool::AtomicOutput::Temporary::Unnamed, vesk_tool::AtomicOutput::Temporary::Named}) {
            vesk_tool::AtomicOutput out(s.path(name), kind);
            out.write("x", 1);
            out.commit();
            EXPECT_EQ(tt::readBytes(s.path(name)), std::vector<std::uint8_t>{'x'});
        }
        std::error_code ignored;
        tt::fs::remove(s.path(name), ignored);
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// The named fallback is a short hidden name, gone after a failure.
TEST(Outputs, TheNamedFallbackLeavesNothingOnFailure) {
    Scratch s;
    {
        vesk_tool::AtomicOutput out(s.path("o.png"), vesk_tool::AtomicOutput::Temporary::Named);
        EXPECT_EQ(tt::fs::path(out.temporaryPath()).filename().string().size(), 12u);
        out.write("partial", 7);
    }
    EXPECT_EQ(s.files(), std::set<std::string>{});
}

// Killed while writing: the unnamed temporary vanishes with the process.
TEST(Outputs, SigkillLeavesNoTemporaryFile) {
    Scratch s;
    tt::fs::copy_file(tt::photo("large/Path.jpg"), s.path("in.jpg"));
    const pid_t pid = tt::startProgram(s, tt::veskCommand({"run", s.path("in.jpg"), s.path("out.png")}));
    ASSERT_GT(pid, 0);
    // Wait until the output is open in the work directory, then kill.
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool open = false;
    for (int i = 0; i < 2000 && !open; ++i) {
        std::error_code e;
        for (const auto& fd : tt::fs::directory_iterator(fdDir, e)) {
            const std::string target = tt::fs::read_symlink(fd.path(), e).string();
            open = open || (target.rfind(s.path(""), 0) == 0 && target.find("in.jpg") == std::string::npos);
        }
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(open) << "the output was never opened";
    kill(pid, SIGKILL);
    ASSERT_EQ(tt::finishProgram(s, pid).status, 128 + SIGKILL) << "finished before the kill";
    EXPECT_EQ(s.files(), std::set<std::string>{"in.jpg"});
}

TEST(BadPaths, ADirectoryAsPaletteIsOneLine) {
    Scratch s;
    tt::fs::create_directory(s.path("dir"));
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("o.png"), "--palette", s.path("dir")}), 1,
                  s.path("dir") + ": cannot read", "Is a directory");
    expectFailure(tt::vesk(s, {"run", coffee, s.path("o.png"), "replace:" + s.path("dir")}), 1,
                  s.path("dir") + ": cannot read", "Is a directory");
    EXPECT_EQ(s.files(), std::set<std::string>{"dir"});
}

// Without threads to spare (a process limit), the batch still runs, on the
// threads it has; nothing aborts and nothing is left behind.
TEST(BadPaths, AProcessLimitOnThreadsStillFinishesTheBatch) {
    Scratch s;
    // As root the limit does not bind: run the child as nobody, in a
    // directory it may write to.
    chmod(s.path("").c_str(), 0777);
    chmod(tt::fs::path(s.path("")).parent_path().parent_path().string().c_str(), 0755);
    std::vector<std::string> all = {VESK_BINARY, "reduce", "-j", "4", "-o", s.path("out"),
                                    coffee, tt::photo("chelsea.png"), tt::photo("rocket.jpg")};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errPath = s.capture("stderr");
    // LeakSanitizer's exit check needs a thread of its own.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
    std::vector<char*> envp = {asanOptions.data()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(err, 2);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(120);
        const rlimit one = {1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(121);
        execve(argv[0], argv.data(), envp.data());
        _exit(errno == EACCES ? 123 : 122);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto err = tt::readBytes(errPath);
    ASSERT_TRUE(WIFEXITED(status)) << std::string(err.begin(), err.end());
    // A build inside a private directory (mktemp -d makes them 0700) is out
    // of the unprivileged user's reach: nothing here can be learned there.
    if (WEXITSTATUS(status) == 123) GTEST_SKIP() << "the tool is not reachable by an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(err.begin(), err.end());
    EXPECT_EQ(s.files(), (std::set<std::string>{"out", "out/coffee.png", "out/chelsea.png", "out/rocket.png"}));
}

}  // namespace

// ------------------------------------------------------------ palette files

namespace {

std::vector<VeskPaletteEntry> parse(const std::string& text) { return vesk_tool::parsePalette(text, "p"); }

std::string errorOf(const std::string& text) {
    try {
        parse(text);
    } catch (const vesk_tool::ToolError& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(PaletteInput, AByteOrderMarkIsAcceptedInEveryFormat) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string files[] = {
        "GIMP Palette\nName: x\n255 255 255 background\n18 52 86\n",
        "#FFFFFF background\n#123456\n",
        "{\"colors\": [{\"hex\": \"#FFFFFF\", \"role\": \"background\"}, \"#123456\"]}",
        "[\"#FFFFFF\", \"#123456\"]",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        const std::vector<VeskPaletteEntry> plain = parse(text);
        ASSERT_EQ(plain.size(), 2u);
        EXPECT_EQ(parse(mark + text), plain);
    }
    // Only at the very start: elsewhere it is a mistake like any other.
    EXPECT_NE(errorOf("#FFFFFF\n" + mark + "#123456\n"), "accepted");
}

// Limits apply while parsing, before a tree of the whole file is built.
TEST(PaletteInput, JsonLimitsApplyWhileParsing) {
    std::string many = "[";
    for (int i = 0; i < 65537; ++i) many += i ? ",0" : "0";
    many += "]";
    EXPECT_NE(errorOf(many).find("more than 65536 colours"), std::string::npos) << errorOf(many);
    std::string nested = "[";
    for (int i = 0; i < 60000; ++i) nested += i ? ",[0,0,0,0,0,0,0,0,0,0]" : "[0,0,0,0,0,0,0,0,0,0]";
    nested += "]";
    EXPECT_NE(errorOf(nested).find("JSON values"), std::string::npos) << errorOf(nested);
    // 65,536 colours are still fine.
    std::string full = "[";
    for (int i = 0; i < 65536; ++i) full += i ? ",\"#010203\"" : "\"#010203\"";
    full += "]";
    EXPECT_EQ(parse(full).size(), 65536u);
}

TEST(PaletteInput, EndlessOrHugePaletteFilesAreRefusedAtTheirCap) {
    Scratch s;
    const Outcome zero = tt::vesk(s, {"replace", coffee, s.path("o.png"), "--palette", "/dev/zero"});
    expectFailure(zero, 1, "/dev/zero", "palette file larger than 67108864 bytes");
    // A sparse file reports its size: refused without reading.
    {
        std::ofstream big(s.path("big.hex"));
        big << "#000000\n";
    }
    ASSERT_EQ(truncate(s.path("big.hex").c_str(), off_t{1} << 32), 0);
    expectFailure(tt::vesk(s, {"replace", coffee, s.path("o.png"), "-p", s.path("big.hex")}), 1, "big.hex",
                  "larger than");
    EXPECT_EQ(s.files(), std::set<std::string>{"big.hex"});
}

// ------------------------------------------------------------ image files

namespace {

std::vector<std::uint8_t> pngChunk(const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));  // a null buffer restarts it
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    return out;
}

// An RGB PNG declaring width x height over the compressed data of its first
// rows only, with padding bytes in an ancillary chunk after the data.
std::vector<std::uint8_t> pngBomb(std::uint32_t width, std::uint32_t height, std::size_t padding) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    for (const std::uint32_t v : {width, height})
        for (int k = 3; k >= 0; --k) ihdr.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    const std::vector<std::uint8_t> raw(4 * (1 + std::size_t{width} * 3), 0);
    std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);
    for (const auto& c : {pngChunk("IHDR", ihdr), pngChunk("IDAT", packed),
                          padding ? pngChunk("pADd", std::vector<std::uint8_t>(padding, 7)) : std::vector<std::uint8_t>{},
                          pngChunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    return png;
}

std::vector<std::uint8_t> withoutEnd(std::vector<std::uint8_t> jpeg) {
    jpeg.resize(jpeg.size() - 2);  // FF D9
    return jpeg;
}

#if defined(__SANITIZE_ADDRESS__)
#define VESK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VESK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_TEST_TSAN 1
#endif
#endif

// A memory budget in KiB as the tool should keep it. AddressSanitizer adds
// shadow memory and keeps freed blocks in quarantine, so a tool built with it
// is held to twice the budget; ThreadSanitizer's shadow and history of every
// access take several times the memory touched, so four times.
constexpr long budgetKib(long kib) {
#if defined(VESK_TEST_ASAN)
    return 2 * kib;
#elif defined(VESK_TEST_TSAN)
    return 4 * kib;
#else
    return kib;
#endif
}

// Runs vesk and returns its own peak resident memory in KiB.
long peakKib(const Scratch& s, const std::vector<std::string>& args, int& status) {
    const tt::Outcome run = tt::runProgram(s, tt::measured(s, tt::veskCommand(args)));
    status = run.status;
    return run.peakKib;
}

}  // namespace

// Corrupt JPEG data is an error naming the file; a file that lacks only its
// final EOI marker has all its data and decodes to the full file's pixels.
TEST(ImageInput, JpegWarningsAreErrorsAndAMissingEndMarkerIsNot) {
    Scratch s;
    const std::vector<std::uint8_t> baseline = tt::readBytes(tt::photo("rocket.jpg"));
    ASSERT_EQ(std::system(("jpegtran -progressive '" + tt::photo("rocket.jpg") + "' > '" +
                           s.path("progressive.jpg") + "'").c_str()), 0);
    const std::vector<std::uint8_t> progressive = tt::readBytes(s.path("progressive.jpg"));
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    std::vector<std::uint8_t> cutWithEnd(baseline.begin(), baseline.begin() + static_cast<long>(baseline.size() / 2));
    cutWithEnd.insert(cutWithEnd.end(), {0xFF, 0xD9});

    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* same;     // decodes like this file, or
        const char* problem;  // fails with this
    } cases[] = {
        {"no-end.jpg", withoutEnd(baseline), "rocket.jpg", nullptr},
        {"progressive-no-end.jpg", withoutEnd(progressive), "progressive.jpg", nullptr},
        {"cut.jpg", cutWithEnd, nullptr, "corrupt JPEG (Corrupt JPEG data: premature end of data segment)"},
        {"half.jpg", {baseline.begin(), baseline.begin() + static_cast<long>(baseline.size() / 2)}, nullptr,
         "truncated JPEG"},
        {"last-scan-missing.jpg", {progressive.begin(), progressive.begin() + static_cast<long>(lastScan)}, nullptr,
         "truncated JPEG"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        tt::writeBytes(s.path(k.name), k.bytes);
        const Outcome run = tt::vesk(s, {"reduce", s.path(k.name), s.path("out.png")});
        if (k.same) {
            EXPECT_EQ(run.status, 0) << run.err;
            const std::string full = std::string(k.same) == "rocket.jpg" ? tt::photo("rocket.jpg") : s.path(k.same);
            ASSERT_EQ(tt::vesk(s, {"reduce", full, s.path("full.png")}).status, 0);
            EXPECT_EQ(tt::readBytes(s.path("out.png")), tt::readBytes(s.path("full.png")));
        } else {
            expectFailure(run, 1, k.name, k.problem);
        }
        std::error_code ignored;
        tt::fs::remove(s.path("out.png"), ignored);
    }
}

// What a file claims costs nothing until its data is there: a frame header
// of 65500 x 4000 over a small scan, PNGs of 16384 x 16384 over a few rows,
// endless and sparse files.
TEST(ImageInput, MemoryAndTimeFollowTheFileNotItsClaims) {
    Scratch s;
    std::vector<std::uint8_t> jpeg = tt::readBytes(tt::photo("rocket.jpg"));
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = 4000 >> 8, jpeg[i + 6] = 4000 & 0xFF, jpeg[i + 7] = 65500 >> 8, jpeg[i + 8] = 65500 & 0xFF;
            break;
        }
    tt::writeBytes(s.path("claims.jpg"), jpeg);
    tt::writeBytes(s.path("bomb.png"), pngBomb(16384, 16384, 0));
    tt::writeBytes(s.path("padded-bomb.png"), pngBomb(16384, 16384, 1100000));
    tt::writeBytes(s.path("sparse.png"), pngBomb(1000, 1000, 0));
    ASSERT_EQ(truncate(s.path("sparse.png").c_str(), off_t{1} << 33), 0);
    tt::writeBytes(s.path("claims-huge.png"), pngBomb(100000, 100000, 0));
    ASSERT_EQ(truncate(s.path("claims-huge.png").c_str(), off_t{1} << 33), 0);
    const struct {
        const char* input;
        const char* problem;
    } cases[] = {
        {"claims.jpg", "corrupt JPEG (Corrupt JPEG data: premature end of data segment)"},
        {"bomb.png", "cannot hold the 16384 x 16384 image its header declares"},
        {"padded-bomb.png", "corrupt PNG (Not enough image data)"},
        {"sparse.png", "PNG file larger than"},
        {"claims-huge.png", "10000000000 pixels is above the limit"},
        {"/dev/zero", "not an image of a known format"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        const std::string in = k.input[0] == '/' ? k.input : s.path(k.input);
        int status = 0;
        const auto began = std::chrono::steady_clock::now();
        const long kib = peakKib(s, {"reduce", in, s.path("out.png")}, status);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const auto err = tt::readBytes(s.capture("stderr"));
        const std::string message(err.begin(), err.end());
        EXPECT_EQ(status, 1);
        EXPECT_NE(message.find(k.problem), std::string::npos) << message;
        EXPECT_LT(kib, budgetKib(256 * 1024)) << "peak resident KiB";
        EXPECT_LT(seconds, 5.0);
    }
    // Eight at once stay far below what they declare (8 GiB of pixels).
    std::vector<std::string> batch = {"reduce", "-j", "8", "-o", s.path("out")};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "padded-" + std::to_string(i) + ".png";
        tt::fs::copy_file(s.path("padded-bomb.png"), s.path(name));
        batch.push_back(s.path(name));
    }
    int status = 0;
    EXPECT_LT(peakKib(s, batch, status), budgetKib(1536 * 1024)) << "peak resident KiB of the batch";
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(tt::fs::exists(s.path("out.png")));
}

// A stream states nothing of its length: a PNG or JPEG whose header does not
// parse is refused from its first bytes, and one of a format whose size is
// not in its first bytes is read no further than an image of --max-pixels
// can hold. The writer offers 64 MiB and counts what the tool takes.
TEST(ImageInput, AStreamWithAnUnparsableHeaderIsRefusedFromItsFirstBytes) {
    Scratch s;
    std::vector<std::uint8_t> zeroWidth = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const std::vector<std::uint8_t> ihdr = pngChunk("IHDR", {0, 0, 0, 0, 0, 0, 0, 9, 8, 2, 0, 0, 0});
    zeroWidth.insert(zeroWidth.end(), ihdr.begin(), ihdr.end());
    std::vector<std::uint8_t> metadata = {0xFF, 0xE1, 0xFF, 0xFF};  // an APP1 segment of 65,535 bytes
    metadata.resize(2 + 65535, 0);
    const std::vector<std::uint8_t> zeros(1u << 16, 0);
    constexpr std::size_t offered = std::size_t{64} << 20;
    const struct {
        const char* name;
        std::vector<std::uint8_t> start;
        const std::vector<std::uint8_t>& repeated;  // up to what is offered
        std::vector<std::string> options;
        const char* problem;
        std::size_t mostRead;
    } cases[] = {
        {"PNG signature", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, zeros, {}, "corrupt PNG", 1u << 20},
        {"PNG of width 0", zeroWidth, zeros, {}, "corrupt PNG (Invalid IHDR data)", 1u << 20},
        {"JPEG signature", {0xFF, 0xD8, 0xFF}, zeros, {}, "corrupt JPEG (its header does not parse)", 1u << 20},
        {"JPEG of metadata only", {0xFF, 0xD8}, metadata, {}, "no JPEG image header in the first 16 MiB",
         18u << 20},
        {"TIFF", {'I', 'I', '*', 0}, zeros, {"--max-pixels", "1000"}, "TIFF file larger than 16793216 bytes",
         18u << 20},
    };
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args = {"reduce", "-", s.path("out.png")};
        args.insert(args.end(), k.options.begin(), k.options.end());
        std::size_t written = 0;
        std::thread writer([&] {
            // The tool's refusal closes the pipe: a write then fails (EPIPE)
            // instead of signalling this process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) return;
            auto put = [&](const std::vector<std::uint8_t>& data) {
                for (std::size_t at = 0; at < data.size();) {
                    const ssize_t n = write(fd, data.data() + at, data.size() - at);
                    if (n <= 0) return false;
                    at += static_cast<std::size_t>(n);
                    written += static_cast<std::size_t>(n);
                }
                return true;
            };
            for (bool open = put(k.start); open && written < offered;) open = put(k.repeated);
            close(fd);
        });
        // The writer runs first: the child opens the FIFO before it starts.
        tt::Streams streams;
        streams.in = fifo;
        const pid_t pid = tt::startProgram(s, tt::measured(s, tt::veskCommand(args)), streams);
        if (pid <= 0) close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // release the writer
        const Outcome run = tt::finishProgram(s, pid);
        writer.join();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("vesk: standard input: " + std::string(k.problem)), std::string::npos) << run.err;
        EXPECT_LT(written, k.mostRead) << "bytes the tool took";
        EXPECT_LT(run.peakKib, budgetKib(64 * 1024)) << "peak resident KiB";
    }
    EXPECT_FALSE(tt::fs::exists(s.path("out.png")));
}

// Sizes that an output format cannot hold are refused before the work; a
// PNG more than a million pixels wide is written like any other.
TEST(ImageInput, WhatCannotBeWrittenIsRefusedFirstAndWideImagesAreWritten) {
    Scratch s;
    std::vector<std::uint8_t> row(3 * 1000001u, 0x80);
    row.insert(row.begin(), 0);  // filter byte
    std::vector<std::uint8_t> wideRows = row;
    wideRows.insert(wideRows.end(), row.begin(), row.end());
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(wideRows.size())));
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packedSize, wideRows.data(), static_cast<uLong>(wideRows.size()), 9);
    packed.resize(packedSize);
    const std::vector<std::uint8_t> ihdr = {0x00, 0x0F, 0x42, 0x41, 0, 0, 0, 2, 8, 2, 0, 0, 0};  // 1000001 x 2
    for (const auto& c : {pngChunk("IHDR", ihdr), pngChunk("IDAT", packed), pngChunk("IEND", {})})
        png.insert(png.end(), c.begin(), c.end());
    tt::writeBytes(s.path("wide.png"), png);
    const Outcome webp = tt::vesk(s, {"smooth", s.path("wide.png"), s.path("wide.webp")});
    expectFailure(webp, 1, "wide.png", "1000001 x 2 pixels is too large to write as webp (at most 16383 per side)");
    EXPECT_FALSE(tt::fs::exists(s.path("wide.webp")));
    tt::writeText(s.path("p.hex"), paletteHex);
    const Outcome written = tt::vesk(s, {"replace", s.path("wide.png"), s.path("out.png"), "-p", s.path("p.hex")});
    ASSERT_EQ(written.status, 0) << written.err;
    const vesk_tool::Image out = tt::decode(s.path("out.png"));
    EXPECT_EQ(out.width, 1000001);
    EXPECT_EQ(out.height, 2);
}

// Jobs wait while others hold the budget; one larger than it all runs alone.
TEST(MemoryBudget, SharesWaitForRoomAndALargeOneRunsAlone) {
    vesk_tool::MemoryBudget budget(100);
    std::atomic<int> stage{0};
    auto first = budget.take(60);
    std::thread second([&] {
        auto share = budget.take(60);  // waits for the first
        stage = 2;
        auto more = budget.take(40);  // fits beside it
        stage = 3;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage.load(), 0) << "took more than the budget";
    stage = 1;
    first.release();
    second.join();
    EXPECT_EQ(stage.load(), 3);
    auto huge = budget.take(1000);  // alone: allowed
    std::atomic<bool> taken{false};
    std::thread small([&] {
        auto share = budget.take(1);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load());
    huge = vesk_tool::MemoryBudget::Share();
    small.join();
    EXPECT_TRUE(taken.load());
    EXPECT_GT(vesk_tool::defaultMemoryBudget(), std::uint64_t{1} << 28);
}

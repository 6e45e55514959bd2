// Hostile paths and files: outputs that are devices, FIFOs or links, files
// the command reads, modes and owners, odd names, SIGKILL and process limits.
// Run as root where it matters (CI runs as root): mknod and chown need it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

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
    ASSERT_EQ(mkfifo(s.path("pipe.png").c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = drainFifo(s.path("pipe.png"), done); });
    const Outcome run = tt::vesk(s, {"reduce", coffee, s.path("pipe.png")});
    done = true;
    reader.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(typeOf(s.path("pipe.png")), S_IFIFO);
    EXPECT_EQ(received, tt::readBytes(expected));

    // A symlink to a regular file: the file is replaced, the link stays.
    tt::writeText(s.path("real.png"), "old");
    ASSERT_EQ(symlink("real.png", s.path("link.png").c_str()), 0);
    EXPECT_EQ(tt::vesk(s, {"reduce", coffee, s.path("link.png")}).status, 0);
    EXPECT_EQ(typeOf(s.path("link.png")), S_IFLNK);
    EXPECT_EQ(tt::readBytes(s.path("real.png")), tt::readBytes(expected));

    std::set<std::string> files = {"expected.png", "to-null.png", "pipe.png", "real.png", "link.png"};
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
    std::vector<std::string> all = {VESK_BINARY, "run", s.path("in.jpg"), s.path("out.png")};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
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
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "finished before the kill";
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
        _exit(122);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto err = tt::readBytes(errPath);
    ASSERT_TRUE(WIFEXITED(status)) << std::string(err.begin(), err.end());
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(err.begin(), err.end());
    EXPECT_EQ(s.files(), (std::set<std::string>{"out", "out/coffee.png", "out/chelsea.png", "out/rocket.png"}));
}

}  // namespace

// ------------------------------------------------------------ palette files

namespace {

std::vector<PaletteEntry> parse(const std::string& text) { return vesk_tool::parsePalette(text, "p"); }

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
        const std::vector<PaletteEntry> plain = parse(text);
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

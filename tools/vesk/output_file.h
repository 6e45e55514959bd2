// Safe output. A regular file (new, existing, or reached through a symlink)
// is written as an unnamed file in its directory where the file system has
// them (O_TMPFILE), else under a short hidden temporary name, and put in
// place only when complete, so a failure, a signal or even SIGKILL never
// leaves a half-written or clobbered file. An existing output that is no
// regular file (/dev/null, a terminal, a FIFO) is written into directly and
// never replaced; a block device or a socket is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_tool {

class AtomicOutput {
public:
    enum class Temporary { Unnamed, Named };  // Named: skip O_TMPFILE (the fallback)

    // Opens the output now, so that an unwritable target fails before any
    // work is done. Throws ToolError naming the target.
    explicit AtomicOutput(std::string target, Temporary kind = Temporary::Unnamed);
    ~AtomicOutput();  // drops the temporary file unless committed
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void write(const void* data, std::size_t size);
    // Closes the file and puts it in place of the target.
    void commit();

    // The temporary's path while it has one (empty when unnamed or direct).
    const std::string& temporaryPath() const { return temporary_; }

private:
    void openTemporary(const std::string& dir, Temporary kind);
    void linkIntoPlace();
    std::string target_;     // as the user gave it, for messages
    std::string finalPath_;  // where the file goes: the target, or its symlink's file
    std::string directory_;  // of finalPath_, ending in '/' or empty
    std::string temporary_;  // named temporary, if any
    int fd_ = -1;
    int slot_ = -1;         // in the table that the signal handler cleans up
    bool direct_ = false;   // written straight into a device or FIFO
    bool unnamed_ = false;  // O_TMPFILE, linked in at commit
    bool committed_ = false;
};

// At most this many outputs are written at once (the limit of --jobs).
constexpr int maxPendingOutputs = 256;

// Call once before any thread starts: notes the mode for new files (0666
// less the umask; reading the umask briefly changes it) and makes SIGINT,
// SIGTERM and SIGHUP remove the temporary files of unfinished outputs.
void prepareOutputs();

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);
bool isDirectory(const std::string& path);
// True for an existing output that is written into, not replaced
// (/dev/null, /dev/stdout, a FIFO): neither a regular file nor a directory.
bool isSpecialFile(const std::string& path);
// True for a path that names a terminal (/dev/tty, /dev/stdout on one).
bool isTerminal(const std::string& path);

}  // namespace vesk_tool

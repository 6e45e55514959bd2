// Safe output: a file is written beside its target under a temporary name
// and renamed into place only when complete, so a failure or an interrupted
// run never leaves a half-written or clobbered file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_tool {

class AtomicOutput {
public:
    // Creates the temporary file now, so that an unwritable target fails
    // before any work is done. Throws ToolError naming the target.
    explicit AtomicOutput(std::string target);
    ~AtomicOutput();  // removes the temporary file unless committed
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void write(const void* data, std::size_t size);
    // Closes the file and renames it over the target.
    void commit();

private:
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;  // in the table that the signal handler cleans up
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

}  // namespace vesk_tool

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
    bool committed_ = false;
};

// The file mode new files get (0666 less the umask); call once before any
// thread starts, since reading the umask briefly changes it.
void rememberFileMode();

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);
bool isDirectory(const std::string& path);

}  // namespace vesk_tool

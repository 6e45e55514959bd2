// Temporary file beside the target plus rename(2): the rename is atomic
// within one file system, which "beside the target" guarantees.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace vesk_tool {
namespace {

mode_t fileMode = 0644;

// Temporary files in progress, for the signal handler: fixed slots, since
// a handler may neither allocate nor take locks. A slot is free (0),
// claimed while its path is copied in (1), or holds a path to remove (2).
struct PendingSlot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
PendingSlot pending[maxPendingOutputs];

int registerPending(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < maxPendingOutputs; ++i) {
        int expected = 0;
        if (!pending[i].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(pending[i].path, path.c_str(), path.size() + 1);
        pending[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void releasePending(int slot) {
    if (slot >= 0) pending[slot].state.store(0, std::memory_order_release);
}

extern "C" void removePendingAndDie(int signal) {
    for (PendingSlot& slot : pending)
        if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string failure(const std::string& target, int error) {
    return target + ": cannot write: " + std::strerror(error);
}

}  // namespace

void prepareOutputs() {
    const mode_t mask = umask(022);
    umask(mask);
    fileMode = 0666 & ~mask;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, removePendingAndDie);
}

AtomicOutput::AtomicOutput(std::string target) : target_(std::move(target)) {
    const std::size_t slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty()) throw ToolError(target_ + ": cannot write: not a file name");
    std::string pattern = dir + "." + base + ".vesk-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw ToolError(failure(target_, errno));
    temporary_ = pattern;
    slot_ = registerPending(temporary_);
    fchmod(fd_, fileMode);
}

AtomicOutput::~AtomicOutput() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
    releasePending(slot_);
}

void AtomicOutput::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ToolError(failure(target_, errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void AtomicOutput::commit() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw ToolError(failure(target_, errno));
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        throw ToolError(error == EISDIR ? target_ + ": cannot write: it is a directory"
                                        : failure(target_, error));
    }
    committed_ = true;
    releasePending(slot_);
    slot_ = -1;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isDirectory(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace vesk_tool

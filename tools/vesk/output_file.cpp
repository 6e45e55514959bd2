// The output goes in beside its file: an O_TMPFILE file linked in with
// linkat(2), or a named temporary renamed into place; both are atomic within
// one file system, which "beside the file" guarantees. A file that exists is
// replaced keeping its permission bits and, where allowed, its owner.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tool_error.h"

namespace vesk_tool {
namespace {

mode_t fileMode = 0644;

// Named temporary files in progress, for the signal handler: fixed slots,
// since a handler may neither allocate nor take locks. A slot is free (0),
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

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A short hidden name for the moment between link and rename (callers retry
// when it exists). Short and independent of the target's name, so that any
// name that fits the file system has a temporary that fits too.
std::string temporaryName(const std::string& dir, unsigned attempt, const void* salt) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t x = static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(getpid()) << 32) ^
                      reinterpret_cast<std::uintptr_t>(salt) ^ (std::uint64_t{attempt} * 0x9E3779B97F4A7C15u);
    std::string name = dir + ".vesk-";
    for (int i = 0; i < 6; ++i) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9u;
        x ^= x >> 29;
        name += letters[x % 62];
    }
    return name;
}

// A hard link to the open file at path; 0 or the errno.
int linkOpenFile(int fd, const std::string& path) {
    // With CAP_DAC_READ_SEARCH (root) the descriptor itself can be linked;
    // otherwise through its /proc entry.
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

}  // namespace

void prepareOutputs() {
    const mode_t mask = umask(022);
    umask(mask);
    fileMode = 0666 & ~mask;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, removePendingAndDie);
}

AtomicOutput::AtomicOutput(std::string target, Temporary kind) : target_(std::move(target)) {
    if (target_.empty()) throw ToolError("cannot write to an empty path");
    finalPath_ = target_;
    struct stat st {};
    bool exists = false;
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw ToolError(target_ + ": cannot write: it is a directory");
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            // A device or FIFO is the destination itself: never replaced.
            fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd_ < 0) throw ToolError(failure(target_, errno));
            direct_ = true;
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw ToolError(target_ + ": cannot write: not a regular file, character device or FIFO");
        exists = true;
        struct stat link {};
        if (lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            // The file the link names is replaced; the link stays.
            std::unique_ptr<char, void (*)(void*)> real(realpath(target_.c_str(), nullptr), std::free);
            if (!real) throw ToolError(failure(target_, errno));
            finalPath_ = real.get();
        }
    } else if (errno != ENOENT) {
        throw ToolError(failure(target_, errno));
    } else {
        struct stat link {};
        if (lstat(target_.c_str(), &link) == 0)
            throw ToolError(target_ + ": cannot write: a symbolic link to a missing file");
    }
    directory_ = directoryOf(finalPath_);
    openTemporary(directory_, kind);
    if (exists) {
        // Only root may give the file another owner; otherwise it becomes ours.
        const int ownerKept = fchown(fd_, st.st_uid, st.st_gid);
        (void)ownerKept;
        // The permission bits stay; set-id bits have no business on an image.
        fchmod(fd_, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    } else {
        fchmod(fd_, fileMode);
    }
}

void AtomicOutput::openTemporary(const std::string& dir, Temporary kind) {
    const std::string where = dir.empty() ? std::string(".") : dir;
#ifdef O_TMPFILE
    if (kind == Temporary::Unnamed) {
        fd_ = open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
        // Only a file system (or kernel) without unnamed files falls back.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw ToolError(failure(target_, errno));
    }
#else
    (void)kind;
#endif
    std::string pattern = dir + ".vesk-XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw ToolError(failure(target_, errno));
    temporary_ = pattern;
    slot_ = registerPending(temporary_);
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

void AtomicOutput::linkIntoPlace() {
    // Straight to the target when it is new; over an existing one through a
    // short-lived name and rename(2), since a link never replaces a file.
    int error = linkOpenFile(fd_, finalPath_);
    if (error == 0) return;
    if (error != EEXIST) throw ToolError(failure(target_, error));
    for (unsigned attempt = 0;; ++attempt) {
        temporary_ = temporaryName(directory_, attempt, this);
        error = linkOpenFile(fd_, temporary_);
        if (error == 0) break;
        temporary_.clear();
        if (error != EEXIST || attempt == 100) throw ToolError(failure(target_, error));
    }
    slot_ = registerPending(temporary_);
    if (std::rename(temporary_.c_str(), finalPath_.c_str()) != 0) throw ToolError(failure(target_, errno));
}

void AtomicOutput::commit() {
    if (unnamed_) linkIntoPlace();
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && !direct_) throw ToolError(failure(target_, errno));
    if (!direct_ && !unnamed_ && std::rename(temporary_.c_str(), finalPath_.c_str()) != 0)
        throw ToolError(failure(target_, errno));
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

bool isSpecialFile(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 && !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode);
}

bool isTerminal(const std::string& path) {
    struct stat s {};
    if (stat(path.c_str(), &s) != 0 || !S_ISCHR(s.st_mode)) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

}  // namespace vesk_tool

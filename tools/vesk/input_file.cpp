// Bounded reading with read(2): the buffer grows with what arrives, never
// ahead of it, and a read stops at the caller's cap.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_error.h"

namespace vesk_tool {

InputFile::InputFile(std::string path) : path_(std::move(path)) {
    if (path_ == "-") {
        path_ = "standard input";
        fd_ = STDIN_FILENO;
        owned_ = false;
    } else {
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw ToolError(path_ + ": cannot open: " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (owned_) close(fd_);
            fd_ = -1;
            throw ToolError(path_ + ": cannot read: " + std::strerror(EISDIR));
        }
        if (S_ISREG(st.st_mode)) reportedSize_ = static_cast<std::uint64_t>(st.st_size);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0 && owned_) close(fd_);
}

const FileBytes& InputFile::fill(std::size_t count) {
    while (!ended_ && bytes_.size() < count) {
        const std::size_t held = bytes_.size();
        // Grow by what is wanted, at most 64 KiB at a time beyond a small
        // start, so the buffer follows the data.
        const std::size_t step = count - held < (std::size_t{1} << 16) ? count - held : std::size_t{1} << 16;
        bytes_.resize(held + step);
        const ssize_t n = ::read(fd_, bytes_.data() + held, step);
        if (n < 0) {
            bytes_.resize(held);
            if (errno == EINTR) continue;
            throw ToolError(path_ + ": cannot read: " + std::strerror(errno));
        }
        bytes_.resize(held + static_cast<std::size_t>(n));
        if (n == 0) ended_ = true;
    }
    return bytes_;
}

const FileBytes& InputFile::readAll(std::size_t limit, const std::string& what) {
    // A regular file's size is known: take the room at once, and refuse a
    // file that is too large without reading it.
    if (reportedSize_ > limit)
        throw ToolError(path_ + ": " + what + " larger than " + std::to_string(limit) + " bytes");
    if (reportedSize_ > bytes_.size()) {
        // The size it reports, in one read where the file allows: the cap
        // holds it, and a file that grows meanwhile is read on below.
        bytes_.reserve(static_cast<std::size_t>(reportedSize_) + 1);
        std::size_t held = bytes_.size();
        bytes_.resize(static_cast<std::size_t>(reportedSize_));
        while (held < bytes_.size()) {
            const ssize_t n = ::read(fd_, bytes_.data() + held, bytes_.size() - held);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                bytes_.resize(held);
                throw ToolError(path_ + ": cannot read: " + std::strerror(errno));
            }
            if (n == 0) {
                ended_ = true;
                break;
            }
            held += static_cast<std::size_t>(n);
        }
        bytes_.resize(held);
        // Its end is told by a read into a small buffer of its own: growing
        // the held bytes for it would copy them all.
        while (!ended_) {
            std::uint8_t probe[4096];
            const ssize_t n = ::read(fd_, probe, sizeof probe);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ToolError(path_ + ": cannot read: " + std::strerror(errno));
            if (n == 0) ended_ = true;
            bytes_.insert(bytes_.end(), probe, probe + n);
            break;
        }
    }
    while (!ended_) {
        if (bytes_.size() > limit)
            throw ToolError(path_ + ": " + what + " larger than " + std::to_string(limit) + " bytes");
        const std::size_t room = limit + 1 - bytes_.size();
        const std::size_t chunk = std::size_t{1} << 20;
        fill(bytes_.size() + (room < chunk ? room : chunk));
    }
    if (bytes_.size() > limit)
        throw ToolError(path_ + ": " + what + " larger than " + std::to_string(limit) + " bytes");
    return bytes_;
}

}  // namespace vesk_tool

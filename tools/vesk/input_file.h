// Reading input files with a bound: a file is read only as far as its kind
// and size allow, so /dev/zero, a huge file or an endless FIFO costs no more
// memory than the largest real file of that kind. Decoders read a header
// first (fill), decide from it how much the whole file may hold, then read
// the rest under that cap (readAll).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vesk_tool {

// Bytes that growing the buffer leaves unset: read(2) writes them next, so
// a large file's pages are touched once, by the copy, not first by zeroing.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() noexcept = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using FileBytes = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

class InputFile {
public:
    // Opens the file, or standard input for "-" (then named "standard
    // input"); a directory or an unopenable path throws ToolError naming it.
    explicit InputFile(std::string path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads until at least count bytes are held or the file ends; returns
    // what is held.
    const FileBytes& fill(std::size_t count);
    // Reads the rest of the file. A file longer than limit bytes throws
    // ToolError "<path>: <what> larger than <limit> bytes" after reading at
    // most limit + 1 of them.
    const FileBytes& readAll(std::size_t limit, const std::string& what);

    const FileBytes& bytes() const { return bytes_; }
    bool ended() const { return ended_; }
    const std::string& path() const { return path_; }
    // The size the file system reports for a regular file, else 0.
    std::uint64_t reportedSize() const { return reportedSize_; }

private:
    std::string path_;
    int fd_ = -1;
    bool owned_ = true;
    bool ended_ = false;
    std::uint64_t reportedSize_ = 0;
    FileBytes bytes_;
};

// A palette file is text of at most this many bytes (65,536 colours of a
// generously commented JSON file).
constexpr std::size_t maxPaletteFileBytes = 64u << 20;

}  // namespace vesk_tool

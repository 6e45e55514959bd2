// Caller's buffers with guard zones on both sides: the zones hold a pattern
// that must survive the call, and under AddressSanitizer they are poisoned,
// so that any read or write outside the caller's memory stops the run at the
// faulting access. Used by the bad-argument tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_TEST_ASAN 1
#endif
#ifdef VESK_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vt {

template <class T>
class Guarded {
public:
    // count elements (0 allowed: the pointer then points at the back guard,
    // so that any access through it is outside the caller's memory).
    explicit Guarded(std::size_t count) : count_(count), storage_(guardBytes * 2 + count * sizeof(T)) {
        std::memset(storage_.data(), fillByte, guardBytes);
        std::memset(storage_.data() + guardBytes + count * sizeof(T), fillByte, guardBytes);
        poison(true);
    }
    // As many elements as words, holding them (T is a 4-byte pixel or entry).
    explicit Guarded(const std::vector<std::uint32_t>& words) : Guarded(words.size()) {
        static_assert(sizeof(T) == sizeof(std::uint32_t), "one word per element");
        if (!words.empty()) std::memcpy(data(), words.data(), words.size() * sizeof(T));
    }
    ~Guarded() { poison(false); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T* data() { return reinterpret_cast<T*>(storage_.data() + guardBytes); }
    const T* data() const { return reinterpret_cast<const T*>(storage_.data() + guardBytes); }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) { return data()[i]; }

    void assign(const T* values, std::size_t n) {
        if (n) std::memcpy(data(), values, n * sizeof(T));
    }
    std::vector<T> contents() const { return std::vector<T>(data(), data() + count_); }
    // True when the count elements equal those at values.
    bool matches(const void* values) const {
        return count_ == 0 || std::memcmp(data(), values, count_ * sizeof(T)) == 0;
    }

    // True when neither guard zone was written.
    bool guardsIntact() const {
        poison(false);
        bool intact = true;
        const unsigned char* back = storage_.data() + guardBytes + count_ * sizeof(T);
        for (std::size_t i = 0; i < guardBytes; ++i)
            intact = intact && storage_[i] == fillByte && back[i] == fillByte;
        poison(true);
        return intact;
    }

private:
    static constexpr std::size_t guardBytes = 64;
    static constexpr unsigned char fillByte = 0xA5;

    void poison(bool on) const {
#ifdef VESK_TEST_ASAN
        const unsigned char* front = storage_.data();
        const unsigned char* back = front + guardBytes + count_ * sizeof(T);
        if (on) {
            ASAN_POISON_MEMORY_REGION(front, guardBytes);
            ASAN_POISON_MEMORY_REGION(back, guardBytes);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(front, guardBytes);
            ASAN_UNPOISON_MEMORY_REGION(back, guardBytes);
        }
#else
        (void)on;
#endif
    }

    std::size_t count_;
    std::vector<unsigned char> storage_;
};

}  // namespace vt

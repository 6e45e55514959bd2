// Working memory of a call. Every table, node and buffer the library takes
// comes through here, so that running out of memory is a null pointer (never
// an exception) and a test build can make any chosen allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef VESK_FAULT_INJECTION
#include <atomic>
#endif
#include <new>
#include <type_traits>
#include <utility>

namespace vesk {

// Every block starts on this boundary on every platform, so tables of SSE
// lanes load aligned (32-bit Windows malloc gives only 8 bytes).
constexpr std::size_t kAllocationAlignment = 16;

// Raw bytes, zero-filled when asked; null when memory runs out or when the
// size overflows. Never throws.
void* allocateBytes(std::size_t bytes, bool zeroed) noexcept;
void releaseBytes(void* memory) noexcept;

// count elements of a trivially copyable T; null on failure or overflow.
template <class T>
T* allocateArray(std::size_t count, bool zeroed = true) noexcept {
    static_assert(std::is_trivially_copyable<T>::value, "plain data only");
    static_assert(alignof(T) <= kAllocationAlignment, "over-aligned type");
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(allocateBytes(count * sizeof(T), zeroed));
}

// One heap node constructed in place; null on failure.
template <class T, class... Args>
T* createNode(Args&&... args) noexcept {
    static_assert(alignof(T) <= kAllocationAlignment, "over-aligned type");
    void* memory = allocateBytes(sizeof(T), false);
    if (!memory) return nullptr;
    return new (memory) T(std::forward<Args>(args)...);
}

template <class T>
void destroyNode(T* node) noexcept {
    if (!node) return;
    node->~T();
    releaseBytes(node);
}

// width * height when both are positive and the product fits in int32, the
// largest image any call indexes.
inline bool pixelCountOf(std::int32_t width, std::int32_t height, std::int32_t& count) noexcept {
    if (width <= 0 || height <= 0) return false;
    const std::int64_t n = static_cast<std::int64_t>(width) * height;
    if (n > INT32_MAX) return false;
    count = static_cast<std::int32_t>(n);
    return true;
}

// Owner of one array from allocateArray; frees it on every way out.
template <class T>
class Array {
public:
    Array() noexcept = default;
    explicit Array(std::size_t count, bool zeroed = true) noexcept
        : data_(allocateArray<T>(count, zeroed)), size_(data_ ? count : 0) {}
    ~Array() { releaseBytes(data_); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Array& operator=(Array&& other) noexcept {
        if (this != &other) {
            releaseBytes(data_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    // Replaces the contents by a fresh array; false when memory runs out.
    bool allocate(std::size_t count, bool zeroed = true) noexcept {
        reset();
        data_ = allocateArray<T>(count, zeroed);
        size_ = data_ ? count : 0;
        return data_ != nullptr;
    }
    void reset() noexcept {
        releaseBytes(data_);
        data_ = nullptr;
        size_ = 0;
    }

    explicit operator bool() const noexcept { return data_ != nullptr; }
    T* get() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

#ifdef VESK_FAULT_INJECTION
// Test builds only: while a probe lives on a thread, it counts that thread's
// allocations, and those of the worker threads its calls start, and makes
// the failAt-th one (counting from 1) return null.
class AllocationProbe {
public:
    explicit AllocationProbe(long failAt = 0) noexcept;
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    long allocations() const noexcept { return allocations_; }  // attempts seen
    long live() const noexcept { return live_; }                // not yet released
    bool failed() const noexcept { return failed_; }            // the failure happened

    // The probe of the calling thread, or null.
    static AllocationProbe* current() noexcept;

private:
    friend void* allocateBytes(std::size_t, bool) noexcept;
    friend void releaseBytes(void*) noexcept;
    friend class AdoptedProbe;
    long failAt_;
    std::atomic<long> allocations_{0};
    std::atomic<long> live_{0};
    std::atomic<bool> failed_{false};
    AllocationProbe* outer_;
};

// Makes a worker thread count into the probe of the thread that started it.
class AdoptedProbe {
public:
    explicit AdoptedProbe(AllocationProbe* probe) noexcept;
    ~AdoptedProbe();
    AdoptedProbe(const AdoptedProbe&) = delete;
    AdoptedProbe& operator=(const AdoptedProbe&) = delete;

private:
    AllocationProbe* outer_;
};
#endif

}  // namespace vesk

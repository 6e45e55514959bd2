// The counting allocator: malloc and its relatives forward to the C library's
// own entry points and keep a running total and a peak of the usable sizes.
// Atomics, because a peer may allocate from helper threads.
#include "memory_probe.h"

#include <atomic>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VESK_BENCH_NO_PROBE 1
#endif
#endif
#else
#define VESK_BENCH_NO_PROBE 1
#endif

namespace {
// Constant-initialized, so the counts are valid even for allocations made while other static
// initializers run.
std::atomic<long long> inUse{0};
std::atomic<long long> peak{0};
}  // namespace

#ifndef VESK_BENCH_NO_PROBE
#include <malloc.h>

#include <cerrno>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
inline void added(void* p) noexcept {
    if (!p) return;
    const long long size = static_cast<long long>(malloc_usable_size(p));
    const long long now = inUse.fetch_add(size, std::memory_order_relaxed) + size;
    long long seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
inline void removed(void* p) noexcept {
    if (p) inUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    added(p);
    return p;
}
void free(void* p) {
    // The usable size must be read while the block is still allocated.
    removed(p);
    __libc_free(p);
}
void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    added(p);
    return p;
}
void* realloc(void* old, size_t n) {
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    // A failed realloc leaves the old block allocated, so its size stays counted; with n == 0 the
    // C library frees it and returns null. Growing a block of usable size 24 to 104 subtracts 24,
    // then adds 104.
    if (p || n == 0) inUse.fetch_sub(before, std::memory_order_relaxed);
    added(p);
    return p;
}
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    added(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    // Alignment 24 is refused: 24 & 23 is 16, so it is no power of two. On errors out is left
    // untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }
// Rounds up to whole 4096-byte pages: 5000 becomes 8192.
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~static_cast<size_t>(4095)); }
}
#endif

namespace bench {

bool memoryProbeAvailable() {
#ifdef VESK_BENCH_NO_PROBE
    return false;
#else
    return true;
#endif
}

long long heapBytesInUse() { return inUse.load(std::memory_order_relaxed); }

// Sets the shared peak back to the current level, so probes must not overlap: a second one would
// discard the peak the first is measuring.
PeakProbe::PeakProbe() : base_(inUse.load(std::memory_order_relaxed)) {
    peak.store(base_, std::memory_order_relaxed);
}

long long PeakProbe::peakBytes() const { return peak.load(std::memory_order_relaxed) - base_; }

}  // namespace bench

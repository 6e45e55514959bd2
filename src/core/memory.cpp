// The one place where the library asks the system for memory.
#include "core/memory.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace vesk {

#ifdef VESK_FAULT_INJECTION
namespace {
// Test-only switch; the shipped library is built without it.
thread_local AllocationProbe* activeProbe = nullptr;
}  // namespace

// Probes nest: each keeps the one it displaces on this thread and its destructor puts that back,
// so they must end in reverse order.
AllocationProbe::AllocationProbe(long failAt) noexcept : failAt_(failAt), outer_(activeProbe) {
    activeProbe = this;
}

AllocationProbe::~AllocationProbe() { activeProbe = outer_; }

AllocationProbe* AllocationProbe::current() noexcept { return activeProbe; }

// A null probe is accepted and leaves this thread's allocations uncounted.
AdoptedProbe::AdoptedProbe(AllocationProbe* probe) noexcept : outer_(activeProbe) {
    activeProbe = probe;
}

AdoptedProbe::~AdoptedProbe() { activeProbe = outer_; }
#endif

void* allocateBytes(std::size_t bytes, bool zeroed) noexcept {
    // malloc(0) may return null, which callers would take for exhausted memory.
    if (bytes == 0) bytes = 1;
#ifdef VESK_FAULT_INJECTION
    if (AllocationProbe* probe = activeProbe) {
        // fetch_add gives the old count: with failAt 3, the third attempt reads 2 and fails. The
        // default 0 matches no attempt.
        if (probe->allocations_.fetch_add(1) + 1 == probe->failAt_) {
            probe->failed_ = true;
            return nullptr;
        }
    }
#endif
#ifdef _WIN32
    void* memory = _aligned_malloc(bytes, kAllocationAlignment);
    if (memory && zeroed) std::memset(memory, 0, bytes);
#else
    void* memory = nullptr;
    if constexpr (alignof(std::max_align_t) >= kAllocationAlignment) {
        memory = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    } else {  // WebAssembly's malloc aligns to 8 only
        // Failure comes back as the return code, and the pointer may then be unspecified.
        if (posix_memalign(&memory, kAllocationAlignment, bytes) != 0) memory = nullptr;
        if (memory && zeroed) std::memset(memory, 0, bytes);
    }
#endif
#ifdef VESK_FAULT_INJECTION
    if (memory && activeProbe) ++activeProbe->live_;
#endif
    return memory;
}

void releaseBytes(void* memory) noexcept {
    if (!memory) return;
#ifdef VESK_FAULT_INJECTION
    // live() balances only if a block is taken and released under the same probe.
    if (activeProbe) --activeProbe->live_;
#endif
#ifdef _WIN32
    // Blocks from _aligned_malloc must not go to free.
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

}  // namespace vesk

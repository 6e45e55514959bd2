// Which vector instructions the library uses, decided here once for every
// compiler, and the bit helpers the vector kernels share.
//
// VESK_SSE2   the baseline has SSE2: every x86-64 build, and 32-bit x86 built
//             with SSE2 (which the library needs anyway for IEEE doubles).
// VESK_AVX2   AVX2 forms are compiled beside the baseline, between
//             VESK_AVX2_BEGIN and VESK_AVX2_END, and picked at run time when
//             hasAvx2() says the processor has them. VESK_NO_WIDE leaves them
//             out (the baseline build that the digest test compares with).
//
// GCC takes the AVX2 target through its push_options pragma. Clang ignores
// that pragma, so it gets the same target from its attribute pragma, which
// also reaches the lambdas inside the kernels. MSVC compiles AVX2
// intrinsics in any function and needs no marking.
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define VESK_SSE2 1
#include <emmintrin.h>
#endif

#if defined(VESK_SSE2) && !defined(VESK_NO_WIDE) && \
    (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86))
#if defined(__clang__)
#define VESK_AVX2 1
#define VESK_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define VESK_AVX2_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define VESK_AVX2 1
#define VESK_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define VESK_AVX2_END _Pragma("GCC pop_options")
#elif defined(_MSC_VER)
#define VESK_AVX2 1
#define VESK_AVX2_BEGIN
#define VESK_AVX2_END
#endif
#endif

#ifdef VESK_AVX2
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#endif

namespace vesk {

// A hint that the line holding p will be read soon; nothing where the
// compiler has no way to say it.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#elif defined(VESK_SSE2)
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    (void)p;
#endif
}

#ifdef VESK_AVX2
// True when the processor and the system (which must save the wide
// registers) both support AVX2. Asked once per process: the answer cannot
// change while it runs.
inline bool hasAvx2() noexcept {
    static const bool has = [] {
#if defined(__GNUC__)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
#else
        int info[4];
        __cpuid(info, 0);
        if (info[0] < 7) return false;
        __cpuid(info, 1);
        const bool osSaves = (info[2] & (1 << 27)) != 0, avx = (info[2] & (1 << 28)) != 0;
        if (!osSaves || !avx || (_xgetbv(0) & 6) != 6) return false;
        __cpuidex(info, 7, 0);
        return (info[1] & (1 << 5)) != 0;
#endif
    }();
    return has;
}
#endif

// Index of the lowest set bit; mask must not be 0.
inline int lowestBit(std::uint64_t mask) noexcept {
#if defined(__GNUC__)
    return __builtin_ctzll(mask);
#else
    int k = 0;
    while (!(mask & 1u)) mask >>= 1, ++k;
    return k;
#endif
}

inline int lowestBit(std::uint32_t mask) noexcept {
#if defined(__GNUC__)
    return __builtin_ctz(mask);  // one instruction on 32-bit x86 too
#else
    return lowestBit(static_cast<std::uint64_t>(mask));
#endif
}

// Set bits, counted in parallel: without a population-count instruction in
// the baseline the builtin becomes a library call, and this is as fast.
inline int bitCount(std::uint32_t mask) noexcept {
    mask -= (mask >> 1) & 0x55555555u;
    mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((mask * 0x01010101u) >> 24);
}

inline int bitCount(std::uint64_t mask) noexcept {
    mask -= (mask >> 1) & 0x5555555555555555u;
    mask = (mask & 0x3333333333333333u) + ((mask >> 2) & 0x3333333333333333u);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((mask * 0x0101010101010101u) >> 56);
}

}  // namespace vesk

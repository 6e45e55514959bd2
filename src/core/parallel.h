// Row bands on several threads for one call. A stage hands over a range of
// rows (or pixels) and a function that works on any part of it; the range is
// cut into contiguous bands, the caller's thread takes the first and one
// thread per further band is started for this call alone and joined before
// the call returns. Stages give this only work whose result cannot depend on
// where the cuts fall, so every thread count gives the same bits.
#pragma once

#include <cstdint>
#include <type_traits>

namespace vesk {

// Most threads a call uses, whatever it asks for.
constexpr int kMaxThreads = 64;

// The number of threads a call asks for, as used: 0 is one per hardware
// thread, anything below 1 is 1, more than kMaxThreads is kMaxThreads. Always 1
// where the standard library has no threads (the Windows DLL's runtime).
int usableThreads(int requested) noexcept;

// Where band `band` of `bands` starts in [0, count): the bands differ in
// length by at most one, longer ones first.
inline std::int32_t bandStart(std::int32_t count, int bands, int band) noexcept {
    const std::int64_t n = count;
    return static_cast<std::int32_t>(n * band / bands);
}

#ifdef VESK_FAULT_INJECTION
// Test builds only: while a switch lives on the calling thread, bands may be
// as short as one item, so small images are cut as often as they can be.
class ShortBands {
public:
    ShortBands() noexcept;
    ~ShortBands();
    ShortBands(const ShortBands&) = delete;
    ShortBands& operator=(const ShortBands&) = delete;
    static bool active() noexcept;

private:
    ShortBands* outer_;
};
#endif

// The number of bands for count items on `threads` threads when no band
// should be shorter than `grain` items (at least 1).
inline int bandCount(int threads, std::int32_t count, std::int32_t grain) noexcept {
#ifdef VESK_FAULT_INJECTION
    if (ShortBands::active()) grain = 1;
#endif
    if (grain < 1) grain = 1;
    const std::int64_t most = count / grain;
    if (most <= 1) return 1;
    return most < threads ? static_cast<int>(most) : threads;
}

// Runs work(context, begin, end, band) for the `bands` bands of [0, count),
// band 0 on the calling thread. Returns true when every band returned true.
// A thread that cannot be started (no memory, no resources) leaves its band
// to the calling thread, so a failed start changes nothing but the time.
// In test builds the caller's allocation probe follows the work onto every
// thread.
bool runBands(int bands, std::int32_t count, void* context,
              bool (*work)(void* context, std::int32_t begin, std::int32_t end, int band) noexcept) noexcept;

// The same for any callable bool(std::int32_t begin, std::int32_t end, int band)
// that throws nothing.
template <class Work>
bool forBands(int bands, std::int32_t count, Work&& work) noexcept {
    using W = typename std::remove_reference<Work>::type;
    return runBands(bands, count, const_cast<void*>(static_cast<const void*>(&work)),
                    [](void* c, std::int32_t begin, std::int32_t end, int band) noexcept -> bool {
                        return (*static_cast<W*>(c))(begin, end, band);
                    });
}

// For work whose bands wait on one another: runs work(context, begin, end,
// band) for all bands at the same time, band 0 on the calling thread, and
// returns true. When not every thread can be started (or the library has no
// threads), no band runs at all and the result is false, so the caller can
// take its one-thread way.
bool runBandsTogether(int bands, std::int32_t count, void* context,
                      void (*work)(void* context, std::int32_t begin, std::int32_t end, int band) noexcept) noexcept;

template <class Work>
bool forBandsTogether(int bands, std::int32_t count, Work&& work) noexcept {
    using W = typename std::remove_reference<Work>::type;
    return runBandsTogether(bands, count, const_cast<void*>(static_cast<const void*>(&work)),
                            [](void* c, std::int32_t begin, std::int32_t end, int band) noexcept {
                                (*static_cast<W*>(c))(begin, end, band);
                            });
}

// Lets other threads run while a band waits for its neighbours.
void yieldWhileWaiting() noexcept;

#ifdef VESK_FAULT_INJECTION
// Test builds only: while a switch lives on the calling thread, the
// failAt-th thread start of the calls it makes (counting from 1) fails as if
// the system had no thread to give, and every later one too when `andLater`.
class ThreadStartFault {
public:
    explicit ThreadStartFault(long failAt, bool andLater = false) noexcept;
    ~ThreadStartFault();
    ThreadStartFault(const ThreadStartFault&) = delete;
    ThreadStartFault& operator=(const ThreadStartFault&) = delete;

    long starts() const noexcept { return starts_; }  // attempts seen
    bool failed() const noexcept { return failed_; }

    // Counts one start; true when it is to fail.
    bool failsNow() noexcept;

private:
    long failAt_;
    bool andLater_;
    long starts_ = 0;
    bool failed_ = false;
    ThreadStartFault* outer_;
};
#endif

}  // namespace vesk

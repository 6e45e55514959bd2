// The band runner. Threads are started for one call and joined before it
// returns: nothing is started at load time and nothing outlives a call.
#include "core/parallel.h"

#include <atomic>

#include "core/memory.h"

// libstdc++ built with the win32 thread model (the Windows DLL's compiler)
// has no std::thread; there every call runs on its caller's thread, which is
// all the DLL's exports ever ask for.
#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS)
#define VESK_HAVE_THREADS 1
#include <thread>
#endif

namespace vesk {

#ifdef VESK_FAULT_INJECTION
namespace {
thread_local ThreadStartFault* activeStartFault = nullptr;
thread_local ShortBands* activeShortBands = nullptr;
}  // namespace

ShortBands::ShortBands() noexcept : outer_(activeShortBands) { activeShortBands = this; }
ShortBands::~ShortBands() { activeShortBands = outer_; }
bool ShortBands::active() noexcept { return activeShortBands != nullptr; }

ThreadStartFault::ThreadStartFault(long failAt, bool andLater) noexcept
    : failAt_(failAt), andLater_(andLater), outer_(activeStartFault) {
    activeStartFault = this;
}

ThreadStartFault::~ThreadStartFault() { activeStartFault = outer_; }

bool ThreadStartFault::failsNow() noexcept {
    ++starts_;
    const bool fails = starts_ == failAt_ || (andLater_ && failAt_ > 0 && starts_ > failAt_);
    if (fails) failed_ = true;
    return fails;
}
#endif

#ifdef VESK_HAVE_THREADS
namespace {

// Starts body on a thread of its own; false, with nothing started, when the
// system has no thread to give (or a test build refuses this start). In test
// builds the thread counts its allocations into the caller's probe.
template <class Body>
bool startThread(std::thread& thread, const Body& body) noexcept {
#ifdef VESK_FAULT_INJECTION
    if (activeStartFault && activeStartFault->failsNow()) return false;
    AllocationProbe* probe = AllocationProbe::current();
#endif
    try {
        thread = std::thread([=] {
#ifdef VESK_FAULT_INJECTION
            const AdoptedProbe adopted(probe);
#endif
            body();
        });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace
#endif

int usableThreads(int requested) noexcept {
#ifdef VESK_HAVE_THREADS
    if (requested == 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        requested = hardware == 0 ? 1 : static_cast<int>(hardware < kMaxThreads ? hardware : kMaxThreads);
    }
    if (requested < 1) return 1;
    return requested < kMaxThreads ? requested : kMaxThreads;
#else
    (void)requested;
    return 1;
#endif
}

bool runBands(int bands, std::int32_t count, void* context,
              bool (*work)(void*, std::int32_t, std::int32_t, int) noexcept) noexcept {
    if (bands > kMaxThreads) bands = kMaxThreads;
    if (bands <= 1 || count <= 1) return work(context, 0, count, 0);
#ifdef VESK_HAVE_THREADS
    // Each started band writes only its own result slot.
    bool results[kMaxThreads];
    bool started[kMaxThreads];
    std::thread threads[kMaxThreads];
    for (int b = 1; b < bands; ++b) {
        results[b] = false;
        const std::int32_t begin = bandStart(count, bands, b);
        const std::int32_t end = bandStart(count, bands, b + 1);
        // A band without a thread runs below, on this thread.
        started[b] = startThread(threads[b], [=, &results] { results[b] = work(context, begin, end, b); });
    }
    bool ok = work(context, 0, bandStart(count, bands, 1), 0);
    for (int b = 1; b < bands; ++b)
        if (!started[b]) results[b] = work(context, bandStart(count, bands, b), bandStart(count, bands, b + 1), b);
    for (int b = 1; b < bands; ++b) {
        if (started[b]) threads[b].join();
        ok = ok && results[b];
    }
    return ok;
#else
    bool ok = true;
    for (int b = 0; b < bands; ++b)
        ok = work(context, bandStart(count, bands, b), bandStart(count, bands, b + 1), b) && ok;
    return ok;
#endif
}

bool runBandsTogether(int bands, std::int32_t count, void* context,
                      void (*work)(void*, std::int32_t, std::int32_t, int) noexcept) noexcept {
    if (bands <= 1) {
        work(context, 0, count, 0);
        return true;
    }
    if (bands > kMaxThreads) return false;
#ifdef VESK_HAVE_THREADS
    // Started bands wait at the gate until every start has succeeded, and
    // leave without working if one has not.
    enum : int { waiting, go, abandon };
    std::atomic<int> gate{waiting};
    std::thread threads[kMaxThreads];
    int started = 1;
    for (int b = 1; b < bands; ++b) {
        const std::int32_t begin = bandStart(count, bands, b);
        const std::int32_t end = bandStart(count, bands, b + 1);
        const bool running = startThread(threads[b], [=, &gate] {
            int state;
            while ((state = gate.load(std::memory_order_acquire)) == waiting) yieldWhileWaiting();
            if (state == go) work(context, begin, end, b);
        });
        if (!running) break;
        ++started;
    }
    const bool all = started == bands;
    gate.store(all ? go : abandon, std::memory_order_release);
    if (all) work(context, 0, bandStart(count, bands, 1), 0);
    for (int b = 1; b < started; ++b) threads[b].join();
    return all;
#else
    (void)count;
    (void)context;
    return false;
#endif
}

void yieldWhileWaiting() noexcept {
#ifdef VESK_HAVE_THREADS
    std::this_thread::yield();
#endif
}

}  // namespace vesk

// A crew: threads kept for one palette choice, so that its many short
// passes over the bins (a refinement makes some hundred) pay for no thread
// start each. A pass is cut into chunks that whichever member is running
// claims, the caller's thread too, so a member that the system keeps waiting
// holds up no more than the chunk it took. What a chunk does depends on its
// number alone, never on the member that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/parallel.h"

namespace vesk {
namespace fine {

// Bins a member takes at least: below, a pass is quicker on one thread.
constexpr std::int32_t kCrewGrain = 8192;

class Crew {
public:
    explicit Crew(int members) noexcept : members_(members) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    int members() const noexcept { return members_; }

    // Runs work(chunk) for every chunk of [0, chunks), chunks below 2^16,
    // this thread among the members; returns when every chunk is done.
    template <class Work>
    void run(int chunks, Work&& work) noexcept {
        using W = typename std::remove_reference<Work>::type;
        // Read by a member only after it claimed a chunk of this pass; not
        // written again before every claim of the pass has been finished.
        context_ = const_cast<void*>(static_cast<const void*>(&work));
        call_ = [](void* c, int chunk) noexcept { (*static_cast<W*>(c))(chunk); };
        finished_.store(0, std::memory_order_relaxed);
        const std::uint32_t pass = ++pass_;
        state_.store(std::uint64_t(pass) << 32 | std::uint64_t(chunks) << 16, std::memory_order_release);
        std::uint32_t chunk;
        while (claim(pass, chunk)) finishClaim(chunk);
        // Every chunk is claimed; wait for the members' ones.
        while (finished_.load(std::memory_order_acquire) != static_cast<std::uint32_t>(chunks)) yieldWhileWaiting();
    }

    // A member's part: the chunks it can claim, pass after pass, until finish.
    void serve() noexcept {
        std::uint32_t seen = 0;
        for (;;) {
            const std::uint32_t pass = static_cast<std::uint32_t>(state_.load(std::memory_order_acquire) >> 32);
            if (pass == seen) {
                yieldWhileWaiting();
                continue;
            }
            seen = pass;
            if (quit_.load(std::memory_order_acquire)) return;
            std::uint32_t chunk;
            while (claim(pass, chunk)) finishClaim(chunk);
        }
    }

    // Lets the members leave; the caller's last call.
    void finish() noexcept {
        quit_.store(true, std::memory_order_release);
        state_.store(std::uint64_t(++pass_) << 32, std::memory_order_release);
    }

private:
    // The next chunk of the pass while it has chunks left. The pass and its
    // chunk count are in the word claimed, so a claim on a pass gone by
    // fails, and the work of a pass is stored before any claim can see it.
    bool claim(std::uint32_t pass, std::uint32_t& chunk) noexcept {
        std::uint64_t v = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint32_t next = static_cast<std::uint32_t>(v & 0xFFFF);
            if ((v >> 32) != pass || next >= ((v >> 16) & 0xFFFF)) return false;
            if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                chunk = next;
                return true;
            }
        }
    }

    void finishClaim(std::uint32_t chunk) noexcept {
        call_(context_, static_cast<int>(chunk));
        finished_.fetch_add(1, std::memory_order_release);
    }

    int members_;
    std::uint32_t pass_ = 0;  // the caller's alone
    void* context_ = nullptr;
    void (*call_)(void*, int) noexcept = nullptr;
    std::atomic<std::uint64_t> state_{0};  // pass << 32 | chunks << 16 | next chunk
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<bool> quit_{false};
};

// Runs body(crew) with a crew of `members` threads on this call's own
// threads, or body(nullptr) on this thread alone when there is to be one
// member or not every thread can be started: the result is body's either
// way, so it must not depend on the crew.
template <class Body>
bool withCrew(int members, Body&& body) noexcept {
    if (members > 1) {
        Crew crew(members);
        bool result = false;
        if (forBandsTogether(members, members, [&](std::int32_t, std::int32_t, int band) noexcept {
                if (band == 0) {
                    result = body(&crew);
                    crew.finish();
                } else {
                    crew.serve();
                }
            }))
            return result;
    }
    return body(static_cast<Crew*>(nullptr));
}

}  // namespace fine
}  // namespace vesk

// A crew: threads kept for one call whose many short passes would otherwise
// pay for a thread start each (a palette refinement makes some hundred, a
// spot absorption two a window). A pass is cut into chunks that whichever
// member is running claims, the caller's thread too, so a member that the
// system keeps waiting holds up no more than the chunk it took. What a chunk
// does depends on its number alone, never on the member that runs it; the
// member's number only picks its own scratch.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/parallel.h"
#include "core/simd.h"

namespace vesk {

class Crew {
public:
    // spins: pauses a waiting member makes before it yields its core, for
    // passes that follow each other within microseconds.
    explicit Crew(int members, int spins = 0) noexcept : members_(members), spins_(spins) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    int members() const noexcept { return members_; }

    // Runs work(chunk) or work(chunk, member) for every chunk of [0, chunks),
    // chunks below 2^16, this thread (member 0) among the members; returns
    // when every chunk is done.
    template <class Work>
    void run(int chunks, Work&& work) noexcept {
        using W = typename std::remove_reference<Work>::type;
        // Read by a member only after it claimed a chunk of this pass; not
        // written again before every claim of the pass has been finished.
        context_ = const_cast<void*>(static_cast<const void*>(&work));
        call_ = [](void* c, int chunk, int member) noexcept {
            if constexpr (std::is_invocable<W&, int, int>::value)
                (*static_cast<W*>(c))(chunk, member);
            else
                (*static_cast<W*>(c))(chunk);
        };
        finished_.store(0, std::memory_order_relaxed);
        const std::uint32_t pass = ++pass_;
        state_.store(std::uint64_t(pass) << 32 | std::uint64_t(chunks) << 16, std::memory_order_release);
        std::uint32_t chunk;
        while (claim(pass, chunk)) finishClaim(chunk, 0);
        // Every chunk is claimed; wait for the members' ones.
        for (int waited = 0; finished_.load(std::memory_order_acquire) != static_cast<std::uint32_t>(chunks);
             ++waited)
            wait(waited);
    }

    // A member's part: the chunks it can claim, pass after pass, until finish.
    void serve(int member) noexcept {
        std::uint32_t seen = 0;
        for (int waited = 0;; ++waited) {
            const std::uint32_t pass = static_cast<std::uint32_t>(state_.load(std::memory_order_acquire) >> 32);
            if (pass == seen) {
                wait(waited);
                continue;
            }
            waited = 0;
            seen = pass;
            if (quit_.load(std::memory_order_acquire)) return;
            std::uint32_t chunk;
            while (claim(pass, chunk)) finishClaim(chunk, member);
        }
    }

    // Lets the members leave; the caller's last call.
    void finish() noexcept {
        quit_.store(true, std::memory_order_release);
        state_.store(std::uint64_t(++pass_) << 32, std::memory_order_release);
    }

private:
    void wait(int waited) const noexcept {
        if (waited < spins_) {
#ifdef VESK_SSE2
            _mm_pause();
#endif
        } else {
            yieldWhileWaiting();
        }
    }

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

    void finishClaim(std::uint32_t chunk, int member) noexcept {
        call_(context_, static_cast<int>(chunk), member);
        finished_.fetch_add(1, std::memory_order_release);
    }

    int members_;
    int spins_;
    std::uint32_t pass_ = 0;  // the caller's alone
    void* context_ = nullptr;
    void (*call_)(void*, int, int) noexcept = nullptr;
    std::atomic<std::uint64_t> state_{0};  // pass << 32 | chunks << 16 | next chunk
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<bool> quit_{false};
};

}  // namespace vesk

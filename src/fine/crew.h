// A crew: threads kept for one palette choice, so that its many short
// passes over the bins (a refinement makes some hundred) pay for no thread
// start each. The members wait for work between the passes; a pass gives
// every member the same work, told apart by the member's number, and the
// caller, member 0, returns from it when all have finished.
#pragma once

#include <atomic>
#include <type_traits>

#include "core/parallel.h"

namespace vesk {
namespace fine {

// Bins a member takes at least: below, a pass is quicker on one thread.
constexpr std::int32_t crewGrain = 8192;

class Crew {
public:
    explicit Crew(int members) noexcept : members_(members) {}
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    int members() const noexcept { return members_; }

    // Runs work(member) for every member, this thread as member 0.
    template <class Work>
    void run(Work&& work) noexcept {
        using W = typename std::remove_reference<Work>::type;
        // The members read these only after the generation below moves on,
        // and all of them have left the last pass before they are written.
        context_ = const_cast<void*>(static_cast<const void*>(&work));
        call_ = [](void* c, int member) noexcept { (*static_cast<W*>(c))(member); };
        pending_.store(members_ - 1, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        call_(context_, 0);
        while (pending_.load(std::memory_order_acquire) != 0) yieldWhileWaiting();
    }

    // Member `member`'s part (1 to members - 1): every pass until finish.
    void serve(int member) noexcept {
        unsigned seen = 0;
        for (;;) {
            unsigned now;
            while ((now = generation_.load(std::memory_order_acquire)) == seen) yieldWhileWaiting();
            seen = now;
            if (finished_) return;
            call_(context_, member);
            pending_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    // Lets the members leave; member 0's last call.
    void finish() noexcept {
        finished_ = true;
        generation_.fetch_add(1, std::memory_order_release);
    }

private:
    int members_;
    void* context_ = nullptr;
    void (*call_)(void*, int) noexcept = nullptr;
    bool finished_ = false;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> pending_{0};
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
                    crew.serve(band);
                }
            }))
            return result;
    }
    return body(static_cast<Crew*>(nullptr));
}

}  // namespace fine
}  // namespace vesk

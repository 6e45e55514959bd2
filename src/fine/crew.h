// The fine method's crew: the threads of one palette choice, for its many
// short passes over the bins (a refinement makes some hundred).
#pragma once

#include <cstdint>

#include "core/crew.h"
#include "core/parallel.h"

namespace vesk {
namespace fine {

// Bins a member takes at least: below, a pass is quicker on one thread.
constexpr std::int32_t kCrewGrain = 8192;

using vesk::Crew;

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

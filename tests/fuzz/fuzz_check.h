// The check of the fuzz targets: a broken invariant stops the run with a
// message, which libFuzzer reports as a crash and saves the input of.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fz

#define FUZZ_CHECK(condition)                                          \
    do {                                                               \
        if (!(condition)) ::fz::fail(#condition, __FILE__, __LINE__); \
    } while (0)

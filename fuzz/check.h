// The checks of the fuzz targets: a failed one names its place, then aborts as the fuzzer (and
// the replay) expects of a finding.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vesk::fuzzing {

inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at %s:%d\n", file, line);
    std::abort();
}

}  // namespace vesk::fuzzing

// The byte cap on what is collected of a child's output, one rule for every collection of the
// process modules (process_posix.cpp, process_win32.cpp).
#pragma once

#include <algorithm>
#include <cstddef>

namespace vesk::platform {

// Whether `more` bytes added to the `held` bytes of one stream take it past `cap`. Never
// overflows, however large the cap.
constexpr bool passes_output_cap(std::size_t held, std::size_t more, std::size_t cap) {
    return more > cap - std::min(cap, held);
}

}  // namespace vesk::platform

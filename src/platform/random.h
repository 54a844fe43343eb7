// The operating system's random source.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace vesk::platform {

// Fills `out` with `size` bytes from the kernel's generator (getrandom), or, when that fails,
// from the second generator (/dev/urandom). Fails only when both fail.
Result<void> system_random(unsigned char* out, std::size_t size);

}  // namespace vesk::platform

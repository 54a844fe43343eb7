// The process from its arguments to its exit status: the early answers (help, version, parse
// errors), the log-file redirection of `serve` and `relay run`, the async runtime, the
// command's body on the main thread, and the report of its outcome.
#pragma once

#include <cstdint>

namespace vesk {

// Everything `main` does; answers the exit status.
std::int32_t run_main(int argc, const char* const* argv);

}  // namespace vesk

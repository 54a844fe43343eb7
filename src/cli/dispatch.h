// The body of every subcommand: one arm per variant of the parsed command line, its answer
// passed on unchanged. Nothing runs before the arm: each arm opens what it needs itself.
#pragma once

#include <string_view>

#include "async/async.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/args.h"

namespace vesk {

// Runs exactly one arm and answers its exit status or its error.
awaitable<Result<int>> run_command(CliCommand command, Console& console = std_console());

}  // namespace vesk

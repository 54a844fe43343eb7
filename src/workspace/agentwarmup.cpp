#include "workspace/agentwarmup.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "async/taskguard.h"
#include "runtime/runtime.h"
#include "workspace/agentkinds.h"

namespace vesk {

namespace {

awaitable<void> scan_once() {
    auto scan = spawn_blocking([] { (void)agent_kinds(); });
    auto scanned = co_await std::move(scan);
    (void)scanned;  // a scan that could not run leaves the first request a cold cache, no more
}

}  // namespace

void start_agent_kinds_warmup() {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return;
    spawn_detached(runtime->executor(), scan_once());
}

}  // namespace vesk

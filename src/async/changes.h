// The process-wide signals of "something changed": one change counter that long-poll answers
// carry as their version, a wake-all for the long-poll waiters, and a wake-up for the
// agent-status watcher. The long-poll and watcher code install their wake-ups here when they
// start; until then only the counter moves. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk {

// The current value of the change counter (starts at 0, only grows).
std::uint64_t state_change_counter();

// Adds 1 to the change counter, then runs the installed wake-all, if any.
void notify_state_changed();

// Installs (or, with an empty function, removes) what notify_state_changed runs after the
// increment: the wake-all of the long-poll waiters. It must not block.
void set_state_change_waker(std::function<void()> wake_all);

// Installs (or removes) the agent-status watcher's wake-up: notify-one semantics, a wake-up
// while the watcher is busy is kept for its next wait. It must not block.
void set_agent_watcher_waker(std::function<void()> wake);

// Runs the installed watcher wake-up; nothing when none is installed.
void wake_agent_watcher();

}  // namespace vesk

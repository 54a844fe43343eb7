// The agent-status annotation that the state and agent answers put on tavro's agent list
// before it goes to the phone.
//
// For now this is the part of it that needs no stop snapshots: with none recorded there is
// no status to add, so every object of the list only gets the generation it was read under.
// The stop-gate annotation (per-pane status map, stop snapshots, Claude's held stops) will
// take this function's place with the same signature.
#pragma once

#include <string>

#include "base/json.h"
#include "tavro/events.h"  // SocketTime

namespace vesk {

// Writes "tavro_generation" (the generation in decimal, as a JSON text) into every object of
// `agents` when `generation` is not 0, replacing the member in its place or appending it.
// Elements that are not objects, and anything but a list, are left as they are. Never fails.
void recent_stop_snapshots(Json& agents, SocketTime generation);

// The decimal text of a socket time.
std::string socket_time_text(SocketTime time);

}  // namespace vesk

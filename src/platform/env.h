// The process environment, read at the moment of each call (nothing is cached).
#pragma once

#include <optional>
#include <string>

namespace vesk::platform {

// The variable's value, or none when it is not set. An empty value is a value.
std::optional<std::string> get_env(const char* name);

// The computer's name, for every place that shows it (the state answer's host, the push host
// label): COMPUTERNAME when it is set, even to the empty text (Windows always sets it);
// otherwise the node name uname(2) gives. None only when neither can be had.
std::optional<std::string> computer_name();

}  // namespace vesk::platform

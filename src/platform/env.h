// The process environment, read at the moment of each call (nothing is cached).
#pragma once

#include <optional>
#include <string>

namespace vesk::platform {

// The variable's value, or none when it is not set. An empty value is a value.
std::optional<std::string> get_env(const char* name);

}  // namespace vesk::platform

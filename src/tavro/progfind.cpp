// find_program: see progfind.h.
#include "tavro/progfind.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "state/paths.h"

namespace vesk {

std::optional<std::string> find_program(const char* env_var, std::span<const std::string_view> names) {
    if (auto configured = platform::get_env(env_var);
        configured && !configured->empty() && !utf8_validate(*configured)) {
        if (is_plain_file(*configured)) return configured;
        return std::nullopt;
    }
    for (std::string_view name : names) {
        if (auto found = which(name)) return found;
        // Joined with "/" exactly so, whatever the home text ends with.
        std::string local = home_dir_string() + "/.local/bin/" + std::string(name);
        if (is_plain_file(local)) return local;
    }
    return std::nullopt;
}

}  // namespace vesk

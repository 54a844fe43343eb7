// The environment of a program in a pseudo terminal: the session's own list (the gateway's
// environment with the terminal settings on top) and the four-layer merge that gives the
// child's environment block. Pure functions on plain data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

using EnvPair = std::pair<std::string, std::string>;  // (name, value)
using EnvList = std::vector<EnvPair>;

inline constexpr std::string_view kPtyTerm = "xterm-256color";
inline constexpr std::string_view kPtyColorTerm = "truecolor";
inline constexpr std::string_view kPtyDefaultLang = "en_US.UTF-8";

// "NAME=value" entries as pairs; the name ends at the first "=" after its first byte, and an
// entry without one is skipped.
EnvList env_pairs(const std::vector<std::string>& entries);
// Pairs as "NAME=value" entries.
std::vector<std::string> env_entries(const EnvList& pairs);

// Names compared byte for byte: the first entry of that name gets the value in place, else
// the pair is appended.
void set_env_entry(EnvList& env, std::string_view name, std::string_view value);

// The session's list: `gateway` with TERM, COLORTERM, LANG (kept when set and not empty),
// HOME (appended as `home` only when absent), VESK=1, then each extra pair, in that order.
EnvList session_environment(EnvList gateway, std::string_view home, const EnvList& extra);

// One value of a registry environment key.
enum class RegistryValueType { String, ExpandString, MultiString, Other };
struct RegistryValue {
    std::string name;
    RegistryValueType type = RegistryValueType::String;
    std::string data;  // as stored, trailing NULs included
};
// The two registry layers; none where the key cannot be opened (always none on Linux).
struct RegistryEnvironment {
    std::optional<std::vector<RegistryValue>> machine;  // system-wide key
    std::optional<std::vector<RegistryValue>> user;     // the user's key
};

// The comparison key of a variable name: its Unicode lower case when it is valid UTF-8,
// else the bytes as they are.
std::string env_name_key(std::string_view name);

// "%NAME%" replaced with the variable's value (names without regard to case); a reference
// to a variable that is not set stays as written (scanning goes on after its closing "%"),
// and so does a lone "%".
std::string expand_environment_strings(std::string_view text, const EnvList& env);

// The child's environment block: `gateway`, then the machine layer (no USERNAME), then the
// user layer (Path appended after ";"), then `session`. Names compared through
// env_name_key; a later setting replaces an earlier one and gives the name its letter case.
// Ordered by comparison key.
EnvList merge_child_environment(const EnvList& gateway, const RegistryEnvironment& registry,
                                const EnvList& session);

}  // namespace vesk

// The coding agents whose slash commands, prompts, workflows and skills the phone can list:
// the names a request may give them, and the folders each keeps them in (its own under the
// home directory, and the ones inside a project), with how each folder is read. Nothing here
// touches the disk: the folders come from the environment and the home directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class AgentKind : std::uint8_t {
    Claude = 0,
    Codex = 1,
    Opencode = 2,
    Kiro = 3,
    Agy = 4,
    Pi = 5,
    Kimi = 6,
    Qodercli = 7,
    Qwen = 8,
    Mcode = 9,
    Dsh = 10,
    Unknown = 255,
};

// The agent's name in answers ("claude", ..., "qodercli", "mcode", "dsh"); "" for Unknown.
std::string_view agent_kind_name(AgentKind kind);

// The kind a spelling names: trimmed of Unicode white space, A to Z lower-cased (nothing else),
// then compared in full with the accepted spellings; Unknown for anything else. Pure.
AgentKind parse_agent_kind(std::string_view text);

enum class RootKind : std::uint8_t {
    Nested = 0,  // a tree of markdown commands; sub-folders are namespaces
    Skills = 1,  // one skill per sub-folder holding SKILL.md
    Flat = 2,    // markdown prompts or workflows directly in the folder
};

struct CommandRoot {
    std::string path;                    // slash text
    std::optional<std::string> project;  // the project a project root belongs to
    RootKind kind = RootKind::Nested;
    // Nested: a sub-folder holding SKILL.md is one skill and SKILL.md is never a command.
    // Skills: markdown files directly in the folder are skills too.
    bool mixed = false;
    // Skills: listed only with a valid front-matter name and a description.
    bool strict = false;
    // Nested: the separator between a name's parts (":" or "/"); Skills and Flat: put before
    // every name ("skill:", "prompts:" or "").
    std::string prefix;
    bool operator==(const CommandRoot&) const = default;
};

// The folders to scan for `kind` (not Unknown), in the order whose first command of a name
// wins: the project roots first (qodercli: the user's first), the project roots only when a
// project is given. Reads the environment at each call.
std::vector<CommandRoot> agent_command_roots(AgentKind kind, const std::optional<std::string>& project);

// The variable's value when it is set, valid UTF-8 and not empty, as it stands; else the home
// directory joined with `default_rel`.
std::string env_dir_or_home(const char* variable, std::string_view default_rel);

}  // namespace vesk

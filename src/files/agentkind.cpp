// Agent kinds and their command folders; see agentkind.h. The folders are the agents' own
// conventions, held here as one table.
#include "files/agentkind.h"

#include <array>
#include <span>

#include "base/text.h"
#include "platform/env.h"
#include "state/paths.h"

namespace vesk {

namespace {

struct Spelling {
    std::string_view text;
    AgentKind kind;
};

constexpr Spelling kSpellings[] = {
    {"claude", AgentKind::Claude},        {"claude-code", AgentKind::Claude},
    {"codex", AgentKind::Codex},          {"opencode", AgentKind::Opencode},
    {"kiro", AgentKind::Kiro},            {"kiro-cli", AgentKind::Kiro},
    {"agy", AgentKind::Agy},              {"antigravity", AgentKind::Agy},
    {"antigravity-cli", AgentKind::Agy},  {"pi", AgentKind::Pi},
    {"pi-coding-agent", AgentKind::Pi},   {"kimi", AgentKind::Kimi},
    {"kimi-cli", AgentKind::Kimi},        {"kimi-code", AgentKind::Kimi},
    {"qoder", AgentKind::Qodercli},       {"qcoder", AgentKind::Qodercli},
    {"qodercli", AgentKind::Qodercli},    {"qoder-cli", AgentKind::Qodercli},
    {"qwen", AgentKind::Qwen},            {"qwen-code", AgentKind::Qwen},
    {"mcode", AgentKind::Mcode},          {"minimax", AgentKind::Mcode},
    {"minimax-code", AgentKind::Mcode},   {"dsh", AgentKind::Dsh},
    {"deepseek", AgentKind::Dsh},         {"deepseek-harness", AgentKind::Dsh},
};

constexpr std::array<std::string_view, 11> kCanonicalNames = {
    "claude", "codex", "opencode", "kiro", "agy", "pi", "kimi", "qodercli", "qwen", "mcode", "dsh"};

// Where a user root's folder starts.
enum class Base : std::uint8_t { Home, UserHome, ClaudeHome, CodexHome };

struct RootSpec {
    Base base;  // project roots: ignored, the folder is inside the project
    std::string_view rel;
    RootKind kind;
    bool mixed = false;
    bool strict = false;
    std::string_view prefix = "";
};

// The agent's home: its gateway variable (taken as it stands), else the first of the agent's
// own variables that is an absolute path (joined with `agent_var_suffix`), else `default_rel`
// under the home directory.
struct HomeSpec {
    const char* own_variable;
    std::array<const char*, 2> agent_variables;  // null: none
    std::string_view agent_var_suffix;
    std::string_view default_rel;
};

struct AgentSpec {
    HomeSpec home;
    std::span<const RootSpec> user;
    std::span<const RootSpec> project;
};

constexpr RootKind N = RootKind::Nested;
constexpr RootKind S = RootKind::Skills;
constexpr RootKind F = RootKind::Flat;

// Project roots ignore `base`; Home stands in.
constexpr Base P = Base::Home;
constexpr Base H = Base::Home;

constexpr RootSpec kClaudeUser[] = {{H, "commands", N, false, false, ":"}, {H, "skills", S}};
constexpr RootSpec kClaudeProject[] = {{P, ".claude/commands", N, false, false, ":"}, {P, ".claude/skills", S}};
constexpr RootSpec kCodexUser[] = {{H, "prompts", F, false, false, "prompts:"}};
constexpr RootSpec kOpencodeUser[] = {{H, "commands", N, false, false, "/"}, {H, "command", N, false, false, "/"}};
constexpr RootSpec kOpencodeProject[] = {{P, ".opencode/commands", N, false, false, "/"},
                                         {P, ".opencode/command", N, false, false, "/"}};
constexpr RootSpec kKiroUser[] = {{H, "prompts", F}, {H, "skills", S}, {Base::UserHome, ".agents/skills", S}};
constexpr RootSpec kKiroProject[] = {{P, ".kiro/prompts", F}, {P, ".kiro/skills", S}, {P, ".agents/skills", S}};
constexpr RootSpec kAgyUser[] = {{H, "skills", S}, {H, "global_workflows", F}, {H, "workflows", F}};
constexpr RootSpec kAgyProject[] = {
    {P, ".agents/skills", S},    {P, ".agent/skills", S},    {P, "_agents/skills", S},    {P, "_agent/skills", S},
    {P, ".agents/workflows", F}, {P, ".agent/workflows", F}, {P, "_agents/workflows", F}, {P, "_agent/workflows", F}};
constexpr RootSpec kPiUser[] = {{H, "prompts", F}, {H, "skills", S, true, true, "skill:"},
                                {Base::UserHome, ".agents/skills", S, true, true, "skill:"}};
constexpr RootSpec kPiProject[] = {{P, ".pi/prompts", F}, {P, ".pi/skills", S, true, true, "skill:"},
                                   {P, ".agents/skills", S, true, true, "skill:"}};
constexpr RootSpec kKimiUser[] = {{H, "skills", S, true, false, "skill:"},
                                  {Base::UserHome, ".kimi/skills", S, true, false, "skill:"},
                                  {Base::UserHome, ".agents/skills", S, true, false, "skill:"}};
constexpr RootSpec kKimiProject[] = {{P, ".kimi-code/skills", S, true, false, "skill:"},
                                     {P, ".kimi/skills", S, true, false, "skill:"},
                                     {P, ".agents/skills", S, true, false, "skill:"}};
constexpr RootSpec kQoderUser[] = {{H, "commands", N, true, false, ":"}, {H, "skills", S, false, true}};
constexpr RootSpec kQoderProject[] = {{P, ".qoder/commands", N, true, false, ":"}, {P, ".qoder/skills", S, false, true}};
constexpr RootSpec kQwenUser[] = {{H, "commands", N, false, false, ":"}, {H, "skills", S, false, true},
                                  {Base::UserHome, ".agents/skills", S, false, true}};
constexpr RootSpec kQwenProject[] = {{P, ".qwen/commands", N, false, false, ":"}, {P, ".qwen/skills", S, false, true},
                                     {P, ".agents/skills", S, false, true}};
constexpr RootSpec kMcodeUser[] = {{H, "skills", S, false, true}, {Base::ClaudeHome, "skills", S, false, true},
                                   {Base::CodexHome, "skills", S, false, true},
                                   {Base::UserHome, ".agents/skills", S, false, true}};
constexpr RootSpec kMcodeProject[] = {{P, ".minimax/skills", S, false, true}, {P, ".claude/skills", S, false, true},
                                      {P, ".agents/skills", S, false, true}};
constexpr RootSpec kDshUser[] = {{H, "skills", S, true, true}, {Base::UserHome, ".agents/skills", S, true, true}};
constexpr RootSpec kDshProject[] = {{P, ".dsh/skills", S, true, true}, {P, ".agents/skills", S, true, true}};

// In the order of AgentKind.
constexpr AgentSpec kSpecs[] = {
    {{"VESK_CLAUDE_HOME", {}, "", ".claude"}, kClaudeUser, kClaudeProject},
    {{"VESK_CODEX_HOME", {}, "", ".codex"}, kCodexUser, {}},
    {{"VESK_OPENCODE_HOME", {"XDG_CONFIG_HOME"}, "opencode", ".config/opencode"}, kOpencodeUser, kOpencodeProject},
    {{"VESK_KIRO_HOME", {}, "", ".kiro"}, kKiroUser, kKiroProject},
    {{"VESK_AGY_HOME", {}, "", ".gemini/config"}, kAgyUser, kAgyProject},
    {{"VESK_PI_HOME", {"PI_CODING_AGENT_DIR"}, "", ".pi/agent"}, kPiUser, kPiProject},
    {{"VESK_KIMI_HOME", {"KIMI_CODE_HOME"}, "", ".kimi-code"}, kKimiUser, kKimiProject},
    {{"VESK_QODER_HOME", {"QODER_CONFIG_DIR"}, "", ".qoder"}, kQoderUser, kQoderProject},
    {{"VESK_QWEN_HOME", {}, "", ".qwen"}, kQwenUser, kQwenProject},
    {{"VESK_MINIMAX_HOME", {"MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}, "", ".minimax"}, kMcodeUser, kMcodeProject},
    {{"VESK_DSH_HOME", {"DSH_HOME"}, "", ".dsh"}, kDshUser, kDshProject},
};

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable_env(const char* name) {
    auto value = platform::get_env(name);
    if (!value || value->empty() || utf8_validate(*value)) return std::nullopt;
    return value;
}

std::string agent_home(const HomeSpec& spec) {
    if (auto own = usable_env(spec.own_variable)) return *own;
    for (const char* variable : spec.agent_variables) {
        if (variable == nullptr) break;
        auto value = usable_env(variable);
        if (!value || value->front() != '/') continue;
        return spec.agent_var_suffix.empty() ? *value : posix_join(*value, spec.agent_var_suffix);
    }
    return posix_join(expand_home(), spec.default_rel);
}

CommandRoot root_of(const RootSpec& spec, std::string path, std::optional<std::string> project) {
    return CommandRoot{std::move(path), std::move(project), spec.kind, spec.mixed, spec.strict,
                       std::string(spec.prefix)};
}

}  // namespace

std::string_view agent_kind_name(AgentKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kCanonicalNames.size() ? kCanonicalNames[index] : std::string_view();
}

AgentKind parse_agent_kind(std::string_view text) {
    const std::string key = ascii_lower(unicode_trim(text));
    for (const Spelling& spelling : kSpellings)
        if (spelling.text == key) return spelling.kind;
    return AgentKind::Unknown;
}

std::string env_dir_or_home(const char* variable, std::string_view default_rel) {
    if (auto value = usable_env(variable)) return *value;
    return posix_join(expand_home(), default_rel);
}

std::vector<CommandRoot> agent_command_roots(AgentKind kind, const std::optional<std::string>& project) {
    if (agent_kind_name(kind).empty()) return {};
    const AgentSpec& spec = kSpecs[static_cast<std::size_t>(kind)];
    const std::string home = agent_home(spec.home);
    std::vector<CommandRoot> user;
    for (const RootSpec& root : spec.user) {
        std::string base;
        switch (root.base) {
            case Base::Home: base = home; break;
            case Base::UserHome: base = expand_home(); break;
            case Base::ClaudeHome: base = env_dir_or_home("VESK_CLAUDE_HOME", ".claude"); break;
            case Base::CodexHome: base = env_dir_or_home("VESK_CODEX_HOME", ".codex"); break;
        }
        user.push_back(root_of(root, posix_join(base, root.rel), std::nullopt));
    }
    std::vector<CommandRoot> in_project;
    if (project) {
        for (const RootSpec& root : spec.project)
            in_project.push_back(root_of(root, posix_join(*project, root.rel), *project));
    }
    std::vector<CommandRoot>& first = kind == AgentKind::Qodercli ? user : in_project;
    std::vector<CommandRoot>& second = kind == AgentKind::Qodercli ? in_project : user;
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    return std::move(first);
}

}  // namespace vesk

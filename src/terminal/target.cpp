// Terminal targets: see target.h.
#include "terminal/target.h"

#include "base/text.h"
#include "base/unicode_alphabetic.h"
#include "base/unicode_tables.h"
#include "tavro/phoneid.h"
#include "tavro/progfind.h"
#include "terminal/ptysession.h"

namespace vesk {

namespace {

bool is_pane_id_char(char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

std::optional<std::string> parse_pane_target(std::string_view target) {
    if (target.size() < kPaneTargetPrefix.size() || target.substr(0, kPaneTargetPrefix.size()) != kPaneTargetPrefix)
        return std::nullopt;
    std::string id;
    // Bytes of a non-ASCII character are never allowed characters, so skipping byte by byte
    // skips the character whole.
    for (char c : target.substr(kPaneTargetPrefix.size())) {
        if (id.size() == kPaneIdMaxChars) break;
        if (is_pane_id_char(c)) id.push_back(c);
    }
    if (id.empty() || id.front() == '-') return std::nullopt;
    return id;
}

std::vector<std::string> os_string_args(const std::vector<std::string>& args) { return args; }

bool core_terminal_id_valid(std::string_view id) { return is_scoped_name(id); }

Result<std::vector<std::string>> require_tavro_core(std::string_view id) {
    auto core = find_program(kCorePathEnv, kCoreProgramNames);
    if (!core) return fail("tavro-core is not installed on this host");
    if (!core_terminal_id_valid(id)) return fail("bad terminal");
    return std::vector<std::string>{*core, "attach", std::string(id), "--history",
                                    std::string(kCoreHistoryLines)};
}

std::string clean_session_name(std::string_view session) {
    std::string name;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < session.size() && kept < kSessionNameMaxChars;) {
        const std::size_t start = pos;
        const char32_t cp = utf8_next(session, pos);
        const bool keep = cp == '-' || cp == '_' || cp == '.' || unicode::is_alphabetic(cp) ||
                          unicode::is_numeric(cp);
        // U+FFFD stands for an invalid sequence here and is no letter, so it is never kept.
        if (!keep) continue;
        name.append(session.substr(start, pos - start));
        ++kept;
    }
    return name;
}

std::vector<std::string> resolve_terminal_target_with(const std::optional<std::string>& tavro,
                                                      std::string_view session,
                                                      const std::string& shell) {
    if (!tavro || session == "shell") return {shell};
    if (session.empty() || session == "default") return {*tavro};
    std::string name = clean_session_name(session);
    if (name.empty() || name.front() == '-') return {*tavro};
    return {*tavro, "session", "attach", std::move(name)};
}

std::vector<std::string> resolve_terminal_target(const TavroLocator& tavro, std::string_view session) {
    return resolve_terminal_target_with(tavro_binary_path(tavro), session, default_shell());
}

}  // namespace vesk

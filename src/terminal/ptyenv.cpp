// The session environment and the child's environment block; see ptyenv.h.
#include "terminal/ptyenv.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

#include "base/text.h"

namespace vesk {

namespace {

bool is_path_name(std::string_view name) { return env_name_key(name) == "path"; }

}  // namespace

EnvList env_pairs(const std::vector<std::string>& entries) {
    EnvList pairs;
    pairs.reserve(entries.size());
    for (const auto& entry : entries) {
        auto eq = entry.empty() ? std::string::npos : entry.find('=', 1);
        if (eq == std::string::npos) continue;
        pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return pairs;
}

std::vector<std::string> env_entries(const EnvList& pairs) {
    std::vector<std::string> entries;
    entries.reserve(pairs.size());
    for (const auto& [name, value] : pairs) entries.push_back(name + "=" + value);
    return entries;
}

void set_env_entry(EnvList& env, std::string_view name, std::string_view value) {
    for (auto& entry : env) {
        if (entry.first == name) {
            entry.second = std::string(value);
            return;
        }
    }
    env.emplace_back(std::string(name), std::string(value));
}

EnvList session_environment(EnvList env, std::string_view home, const EnvList& extra) {
    set_env_entry(env, "TERM", kPtyTerm);
    set_env_entry(env, "COLORTERM", kPtyColorTerm);
    auto lang = std::find_if(env.begin(), env.end(), [](const EnvPair& e) { return e.first == "LANG"; });
    if (lang == env.end() || lang->second.empty()) set_env_entry(env, "LANG", kPtyDefaultLang);
    if (std::none_of(env.begin(), env.end(), [](const EnvPair& e) { return e.first == "HOME"; })) {
        env.emplace_back("HOME", std::string(home));
    }
    set_env_entry(env, "VESK", "1");
    for (const auto& [name, value] : extra) set_env_entry(env, name, value);
    return env;
}

std::string env_name_key(std::string_view name) {
    if (utf8_validate(name)) return std::string(name);
    return unicode_lower(name);
}

std::string expand_environment_strings(std::string_view text, const EnvList& env) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find('%', pos);
        if (open == std::string_view::npos) break;
        auto close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        auto name = text.substr(open + 1, close - open - 1);
        const EnvPair* found = nullptr;
        if (!name.empty()) {
            auto key = env_name_key(name);
            for (const auto& entry : env) {
                if (env_name_key(entry.first) == key) {
                    found = &entry;
                    break;
                }
            }
        }
        if (found) {
            out += found->second;
        } else {
            out.append(text.substr(open, close - open + 1));  // "%NAME%" as written
        }
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

EnvList merge_child_environment(const EnvList& gateway, const RegistryEnvironment& registry,
                                const EnvList& session) {
    // key -> (name in the letter case of its last setting, value)
    std::map<std::string, EnvPair> merged;
    auto set = [&merged](const std::string& name, std::string value) {
        merged.insert_or_assign(env_name_key(name), EnvPair(name, std::move(value)));
    };
    auto registry_text = [&gateway](const RegistryValue& v) -> std::optional<std::string> {
        std::string text;
        switch (v.type) {
        case RegistryValueType::String:
        case RegistryValueType::MultiString:
            text = v.data;
            break;
        case RegistryValueType::ExpandString:
            text = expand_environment_strings(v.data, gateway);
            break;
        case RegistryValueType::Other:
            return std::nullopt;
        }
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
    };

    for (const auto& [name, value] : gateway) set(name, value);
    if (registry.machine) {
        for (const auto& v : *registry.machine) {
            if (env_name_key(v.name) == "username") continue;
            if (auto text = registry_text(v)) set(v.name, std::move(*text));
        }
    }
    if (registry.user) {
        for (const auto& v : *registry.user) {
            auto text = registry_text(v);
            if (!text) continue;
            if (is_path_name(v.name)) {
                auto current = merged.find("path");
                if (current != merged.end()) *text = current->second.second + ";" + *text;
            }
            set(v.name, std::move(*text));
        }
    }
    for (const auto& [name, value] : session) set(name, value);

    EnvList block;
    block.reserve(merged.size());
    for (auto& [key, pair] : merged) block.push_back(std::move(pair));
    return block;
}

}  // namespace vesk

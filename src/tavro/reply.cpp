// Reshaping tavro's replies for the phone.
#include "tavro/reply.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/text.h"

namespace vesk {

namespace {

const Json& member(const Json& record, const char* key) { return py_get(record, key); }

// The first truthy of the given values, else `fallback`.
Json first_truthy(std::initializer_list<const Json*> values, const Json& fallback) {
    for (const Json* v : values)
        if (py_bool(*v)) return *v;
    return fallback;
}

Json pane_node(const Json& pane, const Json& agent) {
    Json node = Json::object();
    node["pane_id"] = member(pane, "pane_id");
    node["label"] = first_truthy({&member(pane, "label"), &member(pane, "title")}, json_string(""));
    node["focused"] = py_bool(member(pane, "focused"));
    node["agent"] = member(agent, "agent");
    node["agent_status"] = member(agent, "agent_status");
    node["cwd"] = first_truthy({&member(pane, "cwd")}, member(agent, "cwd"));
    return node;
}

std::string joined_lines(const Json& list) { return py_join("\n", py_str_list(list)); }

// Characters a link may hold after its scheme: printable ASCII but for space, '"', '\'', '<',
// '>', '`' and '|'.
bool is_link_char(char c) {
    return c > ' ' && c < 0x7F && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`' &&
           c != '|';
}

// The length of a match of "https?://[set]+" starting at `at`, or 0.
std::size_t link_match_at(std::string_view text, std::size_t at) {
    std::string_view rest = text.substr(at);
    std::size_t head;
    if (rest.substr(0, 8) == "https://") {
        head = 8;
    } else if (rest.substr(0, 7) == "http://") {
        head = 7;
    } else {
        return 0;
    }
    std::size_t end = head;
    while (end < rest.size() && is_link_char(rest[end])) ++end;
    return end > head ? end : 0;
}

std::string_view trim_link(std::string_view link) {
    constexpr std::string_view kTrailing = ".,;:!?*";
    for (;;) {
        if (link.empty()) return link;
        const char last = link.back();
        if (kTrailing.find(last) != std::string_view::npos) {
            link.remove_suffix(1);
            continue;
        }
        char open = 0;
        if (last == ')') open = '(';
        if (last == ']') open = '[';
        if (last == '}') open = '{';
        if (open != 0 && std::count(link.begin(), link.end(), last) >
                             std::count(link.begin(), link.end(), open)) {
            link.remove_suffix(1);
            continue;
        }
        return link;
    }
}

// Bytes one character takes in a JSON string written with ASCII-only escaping.
std::size_t escaped_char_len(char32_t cp) {
    if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t')
        return 2;
    if (cp >= 0x20 && cp < 0x7F) return 1;
    if (cp < 0x10000) return 6;  // \uXXXX, control characters and U+007F included
    return 12;                   // a surrogate pair
}

}  // namespace

Json reply_result_object(const Json& reply) {
    if (reply.is_object()) {
        auto result = reply.find("result");
        if (result != reply.end() && result->is_object()) return *result;
        return reply;
    }
    return Json::object();
}

Json reply_result_list(const Json& reply, std::string_view key) {
    const Json object = reply_result_object(reply);
    auto found = object.find(key);
    if (found != object.end() && found->is_array()) return *found;
    return Json::array();
}

Json running_sessions(const Json& reply) {
    Json running = Json::array();
    const Json& sessions = member(reply, "sessions");
    if (!sessions.is_array()) return running;
    for (const Json& session : sessions)
        if (py_bool(member(session, "running"))) running.push_back(session);
    return running;
}

Json workspace_tree_node(const Json& workspace, const Json& tabs, const Json& panes,
                         const Json& agents) {
    static const Json kNoAgent;
    Json tab_nodes = Json::array();
    for (const Json& tab : tabs) {
        Json pane_nodes = Json::array();
        const Json& tab_id = member(tab, "tab_id");
        for (const Json& pane : panes) {
            if (member(pane, "tab_id") != tab_id) continue;
            const Json* agent = &kNoAgent;
            const Json& pane_id = member(pane, "pane_id");
            for (const Json& record : agents)
                if (member(record, "pane_id") == pane_id) agent = &record;
            pane_nodes.push_back(pane_node(pane, *agent));
        }
        Json node = Json::object();
        node["tab_id"] = tab_id;
        node["label"] = first_truthy({&member(tab, "label"), &member(tab, "title")}, tab_id);
        node["focused"] = py_bool(member(tab, "focused"));
        node["panes"] = std::move(pane_nodes);
        tab_nodes.push_back(std::move(node));
    }
    const Json& workspace_id = member(workspace, "workspace_id");
    Json node = Json::object();
    node["workspace_id"] = workspace_id;
    node["label"] = first_truthy({&member(workspace, "label")}, workspace_id);
    node["number"] = member(workspace, "number");
    node["focused"] = py_bool(member(workspace, "focused"));
    node["agent_status"] = member(workspace, "agent_status");
    node["tabs"] = std::move(tab_nodes);
    return node;
}

std::string pane_reply_text(const Json& reply) {
    const Json obj = reply_result_object(reply);
    for (const char* key : {"text", "content", "output", "raw"}) {
        const Json& value = member(obj, key);
        if (value.is_string()) return value.get<std::string>();
        if (value.is_array()) return joined_lines(value);
    }
    const Json& lines = member(obj, "lines");
    if (lines.is_array()) return joined_lines(lines);
    return std::string();
}

std::vector<std::string> pane_text_links(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = link_match_at(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        std::string_view link = trim_link(text.substr(at, length));
        if (link.size() >= kPaneLinkMinBytes) kept.push_back(link);
        at += length;
    }
    std::vector<std::string> links;
    std::unordered_set<std::string_view> seen;
    for (auto it = kept.rbegin(); it != kept.rend() && links.size() < kPaneTextMaxLinks; ++it) {
        if (seen.insert(*it).second) links.emplace_back(*it);
    }
    return links;
}

std::size_t json_string_dump_len(std::string_view text) {
    std::size_t length = 2;
    for (std::size_t pos = 0; pos < text.size();) length += escaped_char_len(utf8_next(text, pos));
    return length;
}

std::size_t pane_text_cut(std::string_view text) {
    // Sizes of every suffix starting at a character: the measure falls as the start moves on,
    // so the first start whose suffix fits is the smallest one.
    std::vector<std::size_t> starts;
    std::vector<std::size_t> lengths;
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        lengths.push_back(escaped_char_len(utf8_next(text, pos)));
    }
    std::size_t rest = 2;
    for (std::size_t n : lengths) rest += n;
    if (rest <= kPaneTextBudgetBytes) return 0;
    std::size_t start = text.size();
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (rest <= kPaneTextBudgetBytes) {
            start = starts[i];
            break;
        }
        rest -= lengths[i];
    }
    const std::size_t newline = text.find('\n', start);
    if (newline != std::string_view::npos && newline + 1 < text.size()) start = newline + 1;
    return start;
}

}  // namespace vesk

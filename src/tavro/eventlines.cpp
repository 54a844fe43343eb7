#include "tavro/eventlines.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "base/termtext.h"
#include "base/text.h"

namespace vesk {

namespace {

// serde-style compact text: no spaces, characters beyond ASCII as they are.
constexpr JsonDumpOptions kCompactText{",", ":", false};

constexpr std::string_view kSubscribeId = "vesk-events";
constexpr std::string_view kSubscribeMethod = "events.subscribe";
constexpr std::string_view kGeneralEvents[] = {"pane.created", "pane.closed", "pane.exited",
                                               "pane.agent_detected"};

// Events after which the pane list is out of date: the subscription is renewed.
constexpr std::string_view kPaneListEvents[] = {"pane.created", "pane.closed", "pane.exited"};

bool is_pane_list_event(std::string_view name) {
    return std::find(std::begin(kPaneListEvents), std::end(kPaneListEvents), name) !=
           std::end(kPaneListEvents);
}

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> next_pane_id(const Json& panes, std::size_t& index) {
    if (!panes.is_array()) return std::nullopt;
    while (index < panes.size()) {
        const Json& pane = panes[index++];
        const Json* id = member(pane, "pane_id");
        if (!id || !py_bool(*id)) continue;
        if (id->is_string()) return id->get<std::string>();
        return json_dumps(*id, kCompactText);
    }
    return std::nullopt;
}

std::vector<std::string> snapshot_pane_ids(const Json& reply) {
    static const Json kEmptyObject = Json::object();
    const Json* result = member(reply, "result");
    const Json& r = (result && result->is_object()) ? *result
                    : reply.is_object()             ? reply
                                                    : kEmptyObject;
    const Json* snapshot = member(r, "snapshot");
    const Json& s = (snapshot && py_bool(*snapshot)) ? *snapshot : kEmptyObject;
    std::vector<std::string> ids;
    const Json* panes = member(s, "panes");
    if (!panes || !panes->is_array()) return ids;
    std::size_t index = 0;
    while (auto id = next_pane_id(*panes, index)) ids.push_back(std::move(*id));
    return ids;
}

const Json* truthy_subfield(const Json& value, std::string_view key, std::string_view sub) {
    const Json* inner = member(value, key);
    if (!inner || !py_bool(*inner)) return nullptr;
    return member(*inner, sub);
}

std::string text_or_default(const Json* value, std::string_view fallback) {
    if (!value || !py_bool(*value)) return std::string(fallback);
    if (value->is_string()) return value->get<std::string>();
    return json_dumps(*value, kCompactText);
}

std::string events_subscribe_line(const std::vector<std::string>& pane_ids) {
    Json subscriptions = Json::array();
    for (const auto& id : pane_ids) {
        Json entry = Json::object();
        entry["type"] = json_string(kPaneStatusEvent);
        entry["pane_id"] = json_string(id);
        subscriptions.push_back(std::move(entry));
    }
    for (std::string_view type : kGeneralEvents) {
        Json entry = Json::object();
        entry["type"] = json_string(type);
        subscriptions.push_back(std::move(entry));
    }
    Json request = Json::object();
    request["id"] = json_string(kSubscribeId);
    request["method"] = json_string(kSubscribeMethod);
    request["params"] = Json::object();
    request["params"]["subscriptions"] = std::move(subscriptions);
    std::string line = json_dumps(request, kJsonPythonDefault);
    line.push_back('\n');
    return line;
}

std::string event_error_text(const Error& error) {
    std::string text;
    if (error.os_code() != 0) {
        std::string_view message = error.root_message();
        auto cut = message.find(" (os error");
        if (cut != std::string_view::npos) message = message.substr(0, cut);
        text = "[Errno " + std::to_string(error.os_code()) + "] " + std::string(message);
    } else {
        text = error.chain().empty() ? std::string() : error.chain().front();
    }
    // tavro's messages reach the log: no control character of theirs is written raw.
    text = terminal_safe_text(text);
    if (utf8_length(text) > kEventErrorTextMaxChars) {
        text.resize(utf8_prefix_bytes(text, kEventErrorTextMaxChars - 2));
        text += "...";
    }
    return text;
}

Result<void> read_subscription_reply(std::string_view line) {
    auto reply = parse_json(line);
    if (!reply) return reply.release_error();
    const Json* started = truthy_subfield(*reply, "result", "type");
    if (!started || !started->is_string() || started->get_ref<const std::string&>() != "subscription_started") {
        return fail(text_or_default(truthy_subfield(*reply, "error", "message"), "subscription refused"));
    }
    return ok();
}

EventLine read_event_line(std::string_view line) {
    auto message = parse_json(line);
    if (!message) return {};
    if (!message->is_object()) return {EventLine::Kind::End, "unexpected event stream message"};
    if (message->contains("error")) {
        return {EventLine::Kind::End, text_or_default(truthy_subfield(*message, "error", "message"), "event stream error")};
    }
    const std::string name = text_or_default(member(*message, "event"), "");
    if (is_pane_list_event(name)) return {EventLine::Kind::PaneListChanged, {}};
    if (name == "pane.agent_detected" || name == kPaneStatusEvent) return {EventLine::Kind::Changed, {}};
    std::string dotted = name;
    std::replace(dotted.begin(), dotted.end(), '_', '.');
    if (is_pane_list_event(dotted)) return {EventLine::Kind::Changed, {}};
    return {};
}

}  // namespace vesk

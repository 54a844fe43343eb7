#include "agents/subagenttail.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vesk {

namespace {

bool is_blank(std::string_view piece) {
    return piece.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> file_name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

TailVerdict last_entry_verdict(std::string_view bytes, bool drop_first) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t feed = bytes.find('\n', from);
        pieces.push_back(bytes.substr(from, feed == std::string_view::npos ? feed : feed - from));
        if (feed == std::string_view::npos) break;
        from = feed + 1;
    }
    if (drop_first && !pieces.empty()) pieces.erase(pieces.begin());
    bool parsed_any = false;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (is_blank(*it)) continue;
        auto entry = parse_json(*it);
        if (!entry) {
            if (!parsed_any) return TailVerdict::Working;
            continue;
        }
        parsed_any = true;
        if (!entry->is_object()) continue;
        auto type = entry->find("type");
        if (type == entry->end() || !type->is_string()) continue;
        const auto& name = type->get_ref<const std::string&>();
        if (name == "user") return TailVerdict::Working;
        if (name != "assistant") continue;
        auto message = entry->find("message");
        if (message == entry->end() || !message->is_object()) return TailVerdict::Working;
        auto reason = message->find("stop_reason");
        if (reason == message->end() || !reason->is_string()) return TailVerdict::Working;
        const auto& why = reason->get_ref<const std::string&>();
        return (why == "end_turn" || why == "refusal" || why == "stop_sequence") ? TailVerdict::Finished
                                                                                 : TailVerdict::Working;
    }
    return TailVerdict::Undecided;
}

}  // namespace vesk

// libFuzzer target for the readers of a relayed API request's arguments and its long-poll wait.
//
// The input is JSON (anything else is taken as a text). Checks, beyond "no crash": a reader of
// a non-object fails only with "'<type>' object has no attribute 'get'" and of an object gives
// the member or the default; list() of a value fails only for true and non-zero numbers, with
// "'<type>' object is not iterable", and otherwise has one text per character, element or key;
// a tavro id holds only the kept characters, at most 64, never a leading "-", and cleaning it
// again changes nothing; a wait is none or within [0, 25 s].
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/pytext.h"
#include "base/text.h"
#include "gateway/waitarg.h"
#include "relay/apireaders.h"

#include "../tests/support/json_same.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;
using support::same_value;

bool kept_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == ':';
}

void check_object_readers(const Json& args) {
    const std::string no_get = "'" + std::string(py_type_name(args)) + "' object has no attribute 'get'";
    auto got = json_arg(args, "pane", Json("fallback"));
    auto tab = read_tab_arg(args);
    auto action = read_action_args(args);
    if (!args.is_object()) {
        check(!got && got.error().text() == no_get);
        check(!tab && tab.error().text() == no_get);
        check(!action && action.error().text() == no_get);
        return;
    }
    check(got.ok() && tab.ok() && action.ok());
    const auto pane = args.find("pane");
    check(same_value(*got, pane == args.end() ? Json("fallback") : *pane));
    const auto tab_member = args.find("tab");
    check(tab_member == args.end() ? *tab == nullptr : *tab == &*tab_member);
    const auto inner = args.find("args");
    if (inner != args.end() && py_bool(*inner)) {
        check(same_value(*action, *inner));
    } else {
        check(action->is_object() && action->empty());
    }
}

void check_text_list(const Json& value) {
    auto list = text_list_arg(value);
    if (!list) {
        check(value.is_boolean() || value.is_number());
        check(py_bool(value));
        check(list.error().text() == "'" + std::string(py_type_name(value)) + "' object is not iterable");
        return;
    }
    std::size_t expected = 0;
    if (!py_bool(value)) {
        expected = 0;
    } else if (value.is_string()) {
        expected = utf8_length(value.get_ref<const std::string&>());
    } else {
        check(value.is_array() || value.is_object());
        expected = value.size();
    }
    check(list->size() == expected);
}

void check_tavro_id(const Json& value) {
    const std::string id = tavro_id_arg(value);
    check(id.size() <= kSanitisedNameMaxChars);
    check(id.empty() || id.front() != '-');
    for (char c : id) check(kept_id_char(c));
    check(sanitise_session_name(id) == id);
    check(id == sanitise_session_name(py_str(value)));
}

void check_wait(const Json& value) {
    const auto wait = wait_duration(value);
    // A positive wait below half a nanosecond rounds to 0: still a wait, of no length.
    if (wait) check(wait->count() >= 0 && *wait <= kLongpollMaxWait);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json_document(bytes);
    const Json value = std::holds_alternative<Json>(parsed) ? std::get<Json>(parsed) : Json(utf8_lossy(bytes));
    check_object_readers(value);
    check_text_list(value);
    check_tavro_id(value);
    check_wait(value);
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            check_text_list(member);
            check_tavro_id(member);
            check_wait(member);
        }
    }
    return 0;
}

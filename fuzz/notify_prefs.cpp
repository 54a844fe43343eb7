// libFuzzer target for a phone's notification preferences and the agent-kind keys they hold.
//
// The input is JSON (anything else is taken as a text). Checks, beyond "no crash": the
// preferences always have exactly the two categories, each of at most the kept number of
// valid keys mapped to false; normalising again changes nothing; notify_allows answers false
// exactly for a kept key; an agent kind key is a valid key or "shell", and a key maps to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "gateway/apiargs.h"
#include "state/notifyprefs.h"

#include "../tests/support/json_same.h"

#include "check.h"

namespace {

using namespace vesk;
using support::same_value;
using fuzzing::check;

void check_prefs(const Json& prefs) {
    check(prefs.is_object() && prefs.size() == 2);
    for (const char* category : {"blocked", "done"}) {
        const Json& kinds = prefs.at(category);
        check(kinds.is_object() && kinds.size() <= kNotifyEntriesKept);
        for (const auto& [key, value] : kinds.items()) {
            check(matches_agent_kind_regex(key) && value == false);
            check(!notify_allows(prefs, category, key));
            check(agent_kind_key(Json(key)) == key);
        }
    }
}

void check_kind_key(const Json& value) {
    const std::string key = agent_kind_key(value);
    check(key == "shell" || matches_agent_kind_regex(key));
    check(agent_kind_key(Json(key)) == key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json_document(bytes);
    const Json value = std::holds_alternative<Json>(parsed) ? std::get<Json>(parsed) : Json(utf8_lossy(bytes));

    const Json prefs = normalise_notify_prefs(value);
    check_prefs(prefs);
    check(same_value(normalise_notify_prefs(prefs), prefs));
    // The raw value as preferences: a category that is not an object allows everything.
    for (const char* category : {"blocked", "done"}) {
        const bool raw_object = value.is_object() && value.contains(category) && value[category].is_object();
        if (!raw_object) check(prefs[category].empty());
    }

    check_kind_key(value);
    const std::string text = utf8_lossy(bytes);
    check_kind_key(Json(text));
    check(notify_allows(prefs, "done", text) == !prefs["done"].contains(text));
    return 0;
}

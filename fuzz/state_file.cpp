// libFuzzer target for reading state.json: any bytes merged into the document in memory, as a
// reload does, and the document written back as a save writes it.
//
// Checks, beyond "no crash": bytes that cannot be used leave the document as it was and say
// why (the UTF-8 fault, or the JSON error with its place); a document read is still an object
// with the file's keys, in place or appended; reading the same bytes again changes nothing;
// the saved text reads back as a document that saves as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "state/statedoc.h"

#include "../tests/support/json_same.h"

#include "check.h"

namespace {

using namespace vesk;
using support::same_value;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Json document = initial_state();
    document["settings"]["public_host"] = "127.0.0.1";
    const Json before = document;

    const auto merged = merge_state_bytes(document, bytes);
    if (!merged) {
        check(same_value(document, before));
        const std::string why = merged.error().text();
        if (const auto fault = utf8_validate(bytes)) {
            check(why == fault->text());
        } else {
            const auto parsed = parse_json_document(bytes);
            check(std::holds_alternative<JsonSyntaxError>(parsed) &&
                  why == std::get<JsonSyntaxError>(parsed).located_text());
        }
        return 0;
    }
    check(document.is_object());
    const auto parsed = parse_json_document(bytes);
    const Json& file = std::get<Json>(parsed);
    if (!file.is_object()) {
        check(same_value(document, before));
    } else {
        // The initial keys keep their places; every key of the file holds the file's value.
        auto it = document.begin();
        for (const auto& [key, value] : before.items()) check((it++).key() == key);
        for (const auto& [key, value] : file.items()) check(same_value(document[key], value) || file.count(key) > 1);
    }

    Json again = document;
    check(merge_state_bytes(again, bytes).ok() && same_value(again, document));

    const std::string text = state_text(document);
    Json reread = initial_state();
    const auto back = merge_state_bytes(reread, text);
    check(back.ok() && state_text(reread) == text);
    return 0;
}

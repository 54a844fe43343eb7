#include "workspace/history.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pytext.h"
#include "tavro/phoneid.h"
#include "tavro/run.h"
#include "workspace/compress.h"

namespace vesk {

std::string history_reply_text(const Json& reply) {
    if (!reply.is_object()) return {};
    for (const char* key : {"raw", "text", "content"}) {
        const Json& value = py_get(reply, key);
        if (value.is_string()) return value.get<std::string>();
    }
    const Json result = reply_result_object(reply);
    const Json& text = py_get(result, "text");
    return text.is_string() ? text.get<std::string>() : std::string();
}

awaitable<ValueOr<Json, std::string>> tui_pane_history(TavroLocator locator, Json pane, Json lines) {
    if (auto bad = check_phone_id_value("pane", pane)) co_return *bad;
    const auto asked = py_int(lines);
    const std::int64_t count = asked ? std::clamp<std::int64_t>(*asked, 1, kHistoryMaxLines) : kHistoryDefaultLines;
    std::vector<std::string> args = {"pane", "read", pane.get<std::string>(), "--source", "recent-unwrapped",
                                     "--lines", std::to_string(count), "--format", "ansi"};
    auto run = run_tavro(kTavroCallTimeout, std::move(locator), std::move(args));
    auto reply = co_await std::move(run);
    if (!reply) co_return reply.error().message();
    const std::string text = history_reply_text(*reply);
    co_return compressed_text_json(compress_pane_text(text, kHistoryBudgetChars));
}

}  // namespace vesk

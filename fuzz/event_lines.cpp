// libFuzzer target for the lines of tavro's event stream: each event line, the subscription's
// reply, a snapshot's pane list, and the subscribe request made from it.
//
// The input is one line; its pieces between NUL bytes are also taken as pane ids. Checks,
// beyond "no crash": an end always says why, and the reply and the event line agree on an
// error line; pane ids listed in a snapshot come back in order, and the subscribe request
// made from them reads back as one subscription per pane before the general ones; the text of
// a failed subscription fits its limit and holds no control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "tavro/eventlines.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const EventLine event = read_event_line(line);
    check((event.kind == EventLine::Kind::End) == !event.error.empty());
    const auto reply = read_subscription_reply(line);
    auto parsed = parse_json(line);
    if (!parsed) check(event.kind == EventLine::Kind::Ignore && !reply);
    if (parsed && parsed->is_object() && parsed->contains("error") && !reply) {
        check(event.kind == EventLine::Kind::End);
        if (reply.error().text() != "subscription refused") check(reply.error().text() == event.error);
    }
    if (reply) check(parsed && (*parsed)["result"]["type"] == "subscription_started");
    if (parsed) {
        for (const auto& id : snapshot_pane_ids(*parsed)) check(!id.empty());
    }

    std::vector<std::string> ids;
    Json panes = Json::array();
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t end = std::min(line.find('\0', start), line.size());
        std::string id = utf8_lossy(line.substr(start, end - start));
        start = end + 1;
        if (id.empty()) continue;
        panes.push_back({{"pane_id", id}});
        ids.push_back(std::move(id));
    }
    Json snapshot = Json::object();
    snapshot["result"]["snapshot"]["panes"] = panes;
    check(snapshot_pane_ids(snapshot) == ids);
    const std::string request = events_subscribe_line(ids);
    check(request.ends_with('\n') && request.find('\n') == request.size() - 1);
    const auto back = parse_json(request);
    check(back.ok());
    const Json& subscriptions = (*back)["params"]["subscriptions"];
    check(subscriptions.size() == ids.size() + 4);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        check(subscriptions[i]["type"] == kPaneStatusEvent && subscriptions[i]["pane_id"] == ids[i]);
    }

    const std::string why = event_error_text(Error(utf8_lossy(line)));
    check(utf8_length(why) <= kEventErrorTextMaxChars + 1);  // 157 characters and "..."
    for (unsigned char c : why) check(c >= 0x20 && c != 0x7F);
    return 0;
}

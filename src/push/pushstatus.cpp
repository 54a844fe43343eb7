#include "push/pushstatus.h"

#include <limits>
#include <vector>

#include "base/text.h"
#include "push/httpreply.h"

namespace vesk {

Result<std::string> push_status_line(std::string_view gathered) {
    gathered = gathered.substr(0, kPushStatusLineMaxBytes);
    if (const std::size_t lf = gathered.find('\n'); lf != std::string_view::npos) gathered = gathered.substr(0, lf + 1);
    if (utf8_validate(gathered)) return fail("stream did not contain valid UTF-8");
    return std::string(gathered);
}

PushOutcome push_outcome_of_line(std::string_view line) {
    line = line.substr(0, kPushStatusLineMaxBytes);
    const std::vector<std::string_view> pieces = white_space_pieces(line);
    if (pieces.size() < 2 || pieces[0].substr(0, 7) != "HTTP/1.") return PushFailed{"push service sent no HTTP status"};
    auto status = parse_plus_decimal(pieces[1], std::numeric_limits<std::uint16_t>::max());
    if (!status) return PushFailed{"push service sent no HTTP status"};
    const auto code = static_cast<std::uint16_t>(*status);
    if (code >= 200 && code <= 299) return PushDelivered{};
    if (code == 401 || code == 410 || code == 503) return PushGone{code};
    return PushRejected{"push service answered " + std::to_string(code)};
}

}  // namespace vesk

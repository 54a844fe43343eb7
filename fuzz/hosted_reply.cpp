// libFuzzer target for the hosted relay client's answer reader: parse_http_reply over an
// answer that arrives in pieces.
//
// Checks, beyond "no crash": an ended answer is never "read on"; every failure text is one of
// the reader's own; a body is never longer than the bytes it came from; and an answer found
// complete before the end stays the same answer whatever bytes follow it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "push/httpreply.h"

namespace {

using namespace vesk;

void check(bool ok) {
    if (!ok) std::abort();
}

bool known_text(std::string_view text) {
    return text == "its answer ended before its headers did" || text == "it did not answer in HTTP" ||
           text == "its answer ended in the middle of its body" || text == "its answer has a malformed chunk";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const ReplyProgress ended = parse_http_reply(input, true);
    check(ended.state != ReplyState::NeedMore);
    if (ended.state == ReplyState::Broken) check(known_text(ended.broken));
    if (ended.state == ReplyState::Complete) check(ended.reply.body.size() <= input.size());

    // The first prefix that is complete while the connection is open decides the answer.
    for (std::size_t n = 0; n <= input.size(); ++n) {
        const ReplyProgress early = parse_http_reply(input.substr(0, n), false);
        if (early.state == ReplyState::NeedMore) continue;
        if (early.state == ReplyState::Broken) {
            check(known_text(early.broken));
            break;
        }
        const ReplyProgress later = parse_http_reply(input, false);
        check(later.state == ReplyState::Complete);
        check(later.reply.status == early.reply.status && later.reply.body == early.reply.body &&
              later.reply.retry_after == early.reply.retry_after);
        break;
    }
    return 0;
}

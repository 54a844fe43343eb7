// libFuzzer target for the push service's answer to one notification: the bytes read until
// the first line feed, and the outcome their status line gives.
//
// Checks, beyond "no crash": the line is UTF-8, ends at its first line feed and never passes
// the read limit; bytes after the line change nothing; every outcome has its own text or
// status; a status line written for any code reads as that code's outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "push/pushstatus.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

bool same(const PushOutcome& a, const PushOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* gone = std::get_if<PushGone>(&a)) return gone->status == std::get<PushGone>(b).status;
    if (const auto* rejected = std::get_if<PushRejected>(&a)) return rejected->text == std::get<PushRejected>(b).text;
    if (const auto* failed = std::get_if<PushFailed>(&a)) return failed->text == std::get<PushFailed>(b).text;
    return true;
}

void check_outcome(const PushOutcome& outcome) {
    if (const auto* gone = std::get_if<PushGone>(&outcome)) {
        check(gone->status == 401 || gone->status == 410 || gone->status == 503);
    } else if (const auto* rejected = std::get_if<PushRejected>(&outcome)) {
        constexpr std::string_view kHead = "push service answered ";
        check(rejected->text.starts_with(kHead));
        const int code = std::stoi(rejected->text.substr(kHead.size()));
        check(code >= 0 && code <= 65535 && !(code >= 200 && code <= 299) && code != 401 && code != 410 && code != 503);
        check(std::to_string(code) == rejected->text.substr(kHead.size()));
    } else if (const auto* failed = std::get_if<PushFailed>(&outcome)) {
        check(failed->text == "push service sent no HTTP status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view gathered(reinterpret_cast<const char*>(data), size);
    const auto line = push_status_line(gathered);
    if (!line) {
        check(line.error().text() == "stream did not contain valid UTF-8");
    } else {
        check(line->size() <= kPushStatusLineMaxBytes && !utf8_validate(*line));
        const std::size_t lf = line->find('\n');
        check(lf == std::string::npos || lf == line->size() - 1);
        check(gathered.starts_with(*line));
        const PushOutcome outcome = push_outcome_of_line(*line);
        check_outcome(outcome);
        if (lf != std::string::npos) {
            const auto longer = push_status_line(std::string(gathered) + "HTTP/1.1 200 OK\r\n");
            check(longer && *longer == *line && same(push_outcome_of_line(*longer), outcome));
        }
    }
    check_outcome(push_outcome_of_line(gathered));

    // A well-formed line for the code of the first two bytes.
    if (size >= 2) {
        const unsigned code = static_cast<unsigned>(data[0]) << 8 | data[1];
        const PushOutcome outcome = push_outcome_of_line("HTTP/1.1 " + std::to_string(code) + " Whatever\r\n");
        if (code >= 200 && code <= 299) {
            check(std::holds_alternative<PushDelivered>(outcome));
        } else if (code == 401 || code == 410 || code == 503) {
            check(std::get<PushGone>(outcome).status == code);
        } else {
            check(std::get<PushRejected>(outcome).text == "push service answered " + std::to_string(code));
        }
    }
    return 0;
}

// libFuzzer target for the tail check of a team member's transcript, and the extension test
// of its file name.
//
// The input is a transcript tail, then (after its first NUL) older lines. Checks, beyond "no
// crash": a tail that decides is not changed by any lines before it, whether or not the first
// piece is dropped as possibly cut; dropping the first piece of a tail that starts with a line
// feed changes nothing; a known finished entry after the tail decides Finished, a user entry
// Working; an extension holds no "." and ends the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/subagenttail.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(input.find('\0'), input.size());
    const std::string tail(input.substr(0, cut));
    const std::string older(cut < input.size() ? input.substr(cut + 1) : std::string_view());

    const TailVerdict whole = last_entry_verdict(tail, false);
    (void)last_entry_verdict(tail, true);
    if (whole != TailVerdict::Undecided) {
        check(last_entry_verdict(older + "\n" + tail, false) == whole);
        check(last_entry_verdict(older + "\n" + tail, true) == whole);
    }
    check(last_entry_verdict("\n" + tail, true) == whole);

    const std::string finished = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
    check(last_entry_verdict(tail + "\n" + finished + "\n", false) == TailVerdict::Finished);
    check(last_entry_verdict(tail + "\n{\"type\":\"user\"}", true) == TailVerdict::Working);

    if (const auto extension = file_name_extension(tail)) {
        check(extension->find('.') == std::string_view::npos);
        check(tail.size() > extension->size() + 1 && tail.ends_with("." + std::string(*extension)));
    }
    return 0;
}
